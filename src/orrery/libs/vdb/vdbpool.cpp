/*
 * Hands out shared connections by name while holding only weak references to them. A lookup
 * returns the live connection or has the subclass make one through add_database; removing a name
 * calls remove_database once no handle is left. The mutex is held during these two calls as well,
 * so two threads cannot create the same name twice, and the overrides must not call back into the
 * pool, as QMutex is not recursive.
 */
#include "vdbpool.h"

#include "vdbconnection.h"

#include <QMutexLocker>

#include <VLogger.h>

namespace VDb {

Pool::Pool() = default;

Pool::~Pool() = default;

std::shared_ptr<Priv::Connection> Pool::get_pooled_connection(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_connections.find(name);
    if (it != m_connections.end()) {
        // lock() tests and takes the reference in one step, so the connection cannot go away in
        // between.
        if (auto connection = it.value().lock()) {
            VLOG(VLogger::Trace, "Re-using existing DB connection {} from the pool", name);
            return connection;
        }
        VLOG(VLogger::Trace, "DB connection {} is expired", name);
        m_connections.erase(it);
    }
    auto connection = add_database(name);
    m_connections.insert(name, connection);
    VLOG(VLogger::Debug, "Added DB connection {} to the pool", name);
    return connection;
}

void Pool::remove_pooled_connection(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_connections.find(name);
    if (it == m_connections.end()) {
        VLOG(VLogger::Warning, "DB connection {} does not exist", name);
        return;
    }
    if (!it.value().expired()) {
        VLOG(VLogger::Trace, "DB connection {} is still in use", name);
        return;
    }
    m_connections.erase(it);
    VLOG(VLogger::Debug, "Removed DB connection {} from the pool", name);
    remove_database(name);
}

void Pool::clear_pool()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (const auto connection = it.value().lock())
            VLOG(VLogger::Warning, "DB connection {} is still in use", connection->name());
    }
    m_connections.clear();
}

} // namespace VDb
