#pragma once
// Named connections of one manager, held by weak reference: a connection lives exactly as long as
// some handle refers to it, the pool never keeps one open on its own.

#include "vdb_export.h"

#include <QMap>
#include <QMutex>
#include <QString>

#include <memory>

namespace VDb {

namespace Priv {
class Connection;
}

class VDB_EXPORT Pool
{
public:
    Pool();
    virtual ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The live connection of that full name, or a new one from add_database; never null.
    std::shared_ptr<Priv::Connection> get_pooled_connection(const QString& name);
    // Drops the entry (and the Qt connection) unless a handle still uses it.
    void remove_pooled_connection(const QString& name);
    // Forgets every entry; live connections stay with their handles.
    void clear_pool();

protected:
    virtual std::shared_ptr<Priv::Connection> add_database(const QString& name) = 0;
    virtual void remove_database(const QString& name) const = 0;

    QMap<QString, std::weak_ptr<Priv::Connection>> m_connections;
    mutable QMutex m_mutex;
};

} // namespace VDb
