#include "kite_db_php_request.h"

#include <vdb.h>

#include <VLogger.h>

#include <limits>

namespace KiteDB {

namespace {

constexpr int k_max_id = std::numeric_limits<int>::max();

int following(int id)
{
    return id >= k_max_id || id < 1 ? 1 : id + 1;
}

// Whether `stored` lies after `newest` on the circle of ids 1..2147483647, within half of it.
bool is_after(int stored, int newest)
{
    const qint64 distance = (qint64(stored) - qint64(newest) + k_max_id) % k_max_id;
    return distance > 0 && distance < k_max_id / 2;
}

} // namespace

unsigned int PhpRequest::nextRequestId()
{
    int current = 0;
    int next = 0;
    bool notify = false;
    {
        QMutexLocker lock(&m_mutex);
        current = m_next_id;
        m_next_id = next = following(current);
        notify = !m_store_pending;
        m_store_pending = true;
    }
    // Outside the lock: on the main thread the store runs at once and takes the value itself.
    // The store always writes the newest value, so the order of the signals does not matter.
    if (notify)
        emit storeRequestId(uint(next));
    return uint(current);
}

unsigned int PhpRequest::take_store_value()
{
    QMutexLocker lock(&m_mutex);
    m_store_pending = false;
    return uint(m_next_id);
}

unsigned int PhpRequest::next_id() const
{
    QMutexLocker lock(&m_mutex);
    return uint(m_next_id);
}

bool PhpRequest::load_request_id(VDb::Connection& connection)
{
    m_next_id = 0;
    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-request-id").exec();
        if (query.next()) {
            bool ok = false;
            const uint value = query.value(0).toUInt(&ok);
            m_next_id = ok && value <= uint(k_max_id) ? int(value) : 0;
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}", e.what());
        return false;
    }

    if (m_next_id == 0) {
        m_next_id = 1;
        try {
            VDb::Query query(connection);
            query.prepare_named_query("init-request-id").exec();
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to initialize the request ID in the database: {}", e.what());
            return false;
        }
    }

    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-newest-request-id").exec();
        if (query.next()) {
            bool ok = false;
            const qlonglong newest = query.value(0).toLongLong(&ok);
            if (ok && newest >= 1 && newest <= k_max_id && !is_after(m_next_id, int(newest))) {
                VLOG(VLogger::Warning,
                     "The stored next request ID {} is not past the newest stored request {}; resuming after it",
                     m_next_id, newest);
                m_next_id = following(int(newest));
            }
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}", e.what());
        return false;
    }
    VLOG(VLogger::Notice, "Next request ID value is {}", m_next_id);
    return true;
}

} // namespace KiteDB
