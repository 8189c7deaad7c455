/*
 * Gives one component its own SQL texts, table prefix, connections and lock on top of a shared
 * manager. Statement tables are filtered by database type and have their variables expanded as
 * they are registered. init() then runs the initialization statements over a connection from the
 * manager and forgets them, while named statements stay for lookup. The lock calls do something
 * only when the owner has switched locking on and the policy has the matching bit.
 */
#include "vdbhandler.h"

#include "vdbdriver.h"
#include "vdbmanager.h"

#include <QSet>

#include <VLogger.h>

namespace VDb {

namespace {

// How often a schema statement is tried while its connection keeps being lost.
constexpr int k_schema_attempts = 5;

// Tables may come in either order: an entry for the handler's own type overwrites a Type::Any
// entry of the same name, and a Type::Any entry is skipped when the name is there. If a name
// repeats within one table, the last entry wins for the own type, the first for Type::Any.
template <typename Table>
void add_statements(const Handler& handler, Table& target, const NamedStatement* table, Type type,
                    const char* duplicate_warning, const char* registered_line)
{
    if (!table)
        return;
    QSet<QString> seen;
    for (const NamedStatement* e = table; e->name; ++e) {
        const QString name = QString::fromUtf8(e->name);
        if (seen.contains(name))
            VLOG(VLogger::Warning, duplicate_warning, name, type_name(type));
        seen.insert(name);

        if (type == handler.type()) {
            // registered below, replacing an earlier one
        } else if (type == Type::Any) {
            if (target.contains(name))
                continue;
        } else {
            continue;
        }
        Statement statement(e->sql ? QString::fromUtf8(e->sql) : QString());
        handler.expand_vars(statement);
        VLOG(VLogger::Debug, registered_line, name, statement.sql());
        target.insert(name, std::move(statement));
    }
}

} // namespace

// m_prefix reads m_name, not the moved-from parameter, which works because m_name is declared
// before m_prefix. Without a prefix the name serves: the name "files" under a global prefix "app"
// gives "app_files".
Handler::Handler(Manager& manager, QString name, const std::optional<QString>& prefix)
    : m_manager(manager),
      m_type(manager.type()),
      m_name(std::move(name)),
      m_prefix(manager.get_prefix(prefix ? *prefix : m_name)),
      m_vars(manager.get_vars()),
      m_locking_policy(manager.locking_policy())
{
    m_vars.insert(QStringLiteral("{prefix}"), m_prefix);
    VLOG(VLogger::Info, "Database handler {}.{} created", m_manager.instance_name(), m_name);
}

Handler::~Handler()
{
    VLOG(VLogger::Info, "Database handler {}.{} destroyed", m_manager.instance_name(), m_name);
}

// A key that is already there gets the new value, and this includes built-in ones such as
// {prefix}; prefix() itself does not change then.
Handler& Handler::add_vars(const QHash<QString, QString>& vars)
{
    if (m_vars.isEmpty()) {
        m_vars = vars;
        return *this;
    }
    for (auto it = vars.cbegin(); it != vars.cend(); ++it)
        m_vars.insert(it.key(), it.value());
    return *this;
}

Handler& Handler::add_named_statements(const NamedStatement* table, Type type)
{
    add_statements(*this, m_named_statements, table, type, "Duplicate SQL statement name '{}' for the DB type {}",
                   "Named statement '{}' => '{}'");
    return *this;
}

Handler& Handler::add_init_statements(const NamedStatement* table, Type type)
{
    add_statements(*this, m_init_statements, table, type, "Duplicate SQL init statement name '{}' for the DB type {}",
                   "Initialization statement '{}' => '{}'");
    return *this;
}

void Handler::init(const QString& connection_name)
{
    VLOG(VLogger::Debug, "Initializing DB handler {}.{}", m_manager.instance_name(), m_name);
    {
        // Only a handler that brings its schema up to date (the daemon's plug-ins) converts old
        // tables: one that merely reads, such as the control tool's, leaves the database as it is.
        const bool upgrades_schema = !m_init_statements.isEmpty();
        const Driver* driver = m_manager.driver();
        const QString table_options = driver ? driver->get_table_options() : QString();
        const Connection handle = connection(connection_name);
        for (auto it = m_init_statements.cbegin(); it != m_init_statements.cend(); ++it) {
            // The options go at the very end of the text, so a CREATE TABLE statement must not end
            // with a semicolon of its own. Other statements, such as CREATE INDEX, run unchanged.
            QString sql = it.value().sql();
            if (!table_options.isEmpty() && sql.trimmed().startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive))
                sql += table_options;
            VLOG(VLogger::Debug, "Executing '{}'", sql);
            // Every statement of a schema can run again (what exists passes), so one whose
            // connection was lost again on its run again, or while opening, gets a few more tries.
            for (int attempt = 1;; ++attempt) {
                try {
                    Query(handle).exec(sql, {}, ExecPolicy::IgnoreDupKeyName);
                    break;
                } catch (const ConnectionLost& e) {
                    // The first four losses lead to another try and the fifth is passed on. Once
                    // the stop's bound is over, even the first loss ends init(). Errors other than
                    // ConnectionLost are not caught here at all.
                    if (attempt >= k_schema_attempts || m_manager.stop_bound_over())
                        throw;
                    VLOG(VLogger::Warning, "The connection was lost while making the schema: {}; trying again",
                         e.what());
                }
            }
        }
        if (driver && upgrades_schema)
            driver->upgrade_tables(*this, connection_name);
    }
    // Reached only when no statement has thrown; after a failure the list is kept and a later
    // init() runs it again from its start. After success a second init() finds an empty map and so
    // also skips upgrade_tables.
    m_init_statements.clear();
    VLOG(VLogger::Info, "DB handler {}.{} initialized", m_manager.instance_name(), m_name);
}

Statement Handler::named_statement(const char* name) const
{
    const QString key = QString::fromUtf8(name);
    const auto it = m_named_statements.constFind(key);
    if (it == m_named_statements.cend()) {
        VLOG(VLogger::Trace, "SQL statement '{}' => null", key);
        throw Exception(fmt::format("No SQL statement with the name '{}'", key));
    }
    VLOG(VLogger::Trace, "SQL statement '{}' => '{}'", key, it.value().sql());
    return it.value();
}

// QHash iterates in no fixed order, so the value of one variable must not count on another
// variable being expanded after it.
void Handler::expand_vars(Statement& statement) const
{
    for (auto it = m_vars.cbegin(); it != m_vars.cend(); ++it)
        statement.expand(it.key(), it.value());
}

Connection Handler::connection(const QString& name)
{
    return m_manager.connection(*this, name);
}

Connection Handler::init_and_connect()
{
    try {
        init(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", m_name, e.what());
        return {};
    }
    try {
        return connection(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return {};
    }
}

void Handler::remove_connection(Connection&& connection)
{
    m_manager.remove_connection(std::move(connection));
}

void Handler::set_connection_error() const
{
    m_manager.set_connection_error();
}

QString Handler::get_db_name() const
{
    return m_manager.driver()->get_db_name(*this);
}

QString Handler::location() const
{
    return m_type == Type::Sqlite ? get_db_name() : m_manager.get_dsn();
}

QString Handler::get_reset_seq_sql(const QString& table, const QString& column, qint64 value) const
{
    return m_manager.driver()->get_reset_seq_sql(*this, table, column, value);
}

// The unlock calls test the same two conditions again, so locking_enabled must not change while a
// lock is held: otherwise a taken lock stays taken, or one never taken is released.
void Handler::lock_for_reading() const
{
    if (!locking_enabled || !(int(m_locking_policy) & int(LockingPolicy::Read)))
        return;
    m_lock.lockForRead();
    VLOG(VLogger::Trace, "DB handler for {}.{} locked for reading", m_manager.instance_name(), m_name);
}

void Handler::unlock_for_reading() const
{
    if (!locking_enabled || !(int(m_locking_policy) & int(LockingPolicy::Read)))
        return;
    m_lock.unlock();
    VLOG(VLogger::Trace, "DB handler for {}.{} unlocked", m_manager.instance_name(), m_name);
}

// The lock is QReadWriteLock's default, non-recursive kind: a thread that holds it for reading and
// asks for it for writing waits for itself.
void Handler::lock_for_writing() const
{
    if (!locking_enabled || !(int(m_locking_policy) & int(LockingPolicy::Write)))
        return;
    m_lock.lockForWrite();
    VLOG(VLogger::Trace, "DB handler for {}.{} locked for writing", m_manager.instance_name(), m_name);
}

void Handler::unlock_for_writing() const
{
    if (!locking_enabled || !(int(m_locking_policy) & int(LockingPolicy::Write)))
        return;
    m_lock.unlock();
    VLOG(VLogger::Trace, "DB handler for {}.{} unlocked", m_manager.instance_name(), m_name);
}

} // namespace VDb
