#pragma once
// One component's view of its database: name, table prefix, statement variables, named and
// initialization statements, pooled connections and the read/write lock.

#include "vdb_export.h"
#include "vdbconnection.h"
#include "vdbquery.h"
#include "vdbtypes.h"

#include <QHash>
#include <QMap>
#include <QReadWriteLock>
#include <QString>

#include <optional>

namespace VDb {

class Manager;

// One entry of a statement table; a table ends with an entry whose name is null.
struct NamedStatement {
    const char* name;
    const char* sql; // null counts as empty
};

class VDB_EXPORT Handler
{
public:
    // Only Manager::create_handler builds handlers.
    Handler(Manager& manager, QString name, const std::optional<QString>& prefix);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Variables reach only statements registered afterwards.
    Handler& add_vars(const QHash<QString, QString>& vars);
    // A table for the handler's own type replaces; one for Type::Any fills only names not yet
    // registered; a table for another type registers nothing.
    Handler& add_named_statements(const NamedStatement* table, Type type);
    Handler& add_init_statements(const NamedStatement* table, Type type);

    // Runs the initialization statements in ascending name order, then forgets them. With any to
    // run, it also brings the handler's older tables to the driver's table options (utf8mb4 on
    // MySQL); without, it changes nothing.
    void init(const QString& connection_name);

    // Throws Exception "No SQL statement with the name '...'" for a name never registered.
    Statement named_statement(const char* name) const;
    void expand_vars(Statement& statement) const;

    Connection connection(const QString& name);
    // init() and then the default connection, as every store opens its database: a failure of
    // either is logged and gives an empty handle.
    Connection init_and_connect();
    void remove_connection(Connection&& connection);
    void set_connection_error() const;

    QString get_db_name() const;
    // Where the handler's tables are, for a message that names them: the file on SQLite, the
    // server's connection text (without the password) otherwise.
    QString location() const;
    QString get_reset_seq_sql(const QString& table, const QString& column, qint64 value) const;

    void lock_for_reading() const;
    void unlock_for_reading() const;
    void lock_for_writing() const;
    void unlock_for_writing() const;

    Manager& manager() const { return m_manager; }
    Type type() const { return m_type; }
    const QString& name() const { return m_name; }
    const QString& prefix() const { return m_prefix; }
    const QHash<QString, QString>& vars() const { return m_vars; }
    LockingPolicy locking_policy() const { return m_locking_policy; }

private:
    Manager& m_manager;
    Type m_type;
    QString m_name;
    QString m_prefix;
    QHash<QString, QString> m_vars;
    QMap<QString, Statement> m_init_statements;
    QHash<QString, Statement> m_named_statements;

public:
    // Set by the owning component, right after creating the handler, when its lock operations
    // should lock. use_locks is the same switch under another name.
    bool locking_enabled = false;
    bool& use_locks = locking_enabled;

private:
    LockingPolicy m_locking_policy;
    mutable QReadWriteLock m_lock;
};

} // namespace VDb
