/*
 * Prepares the monitoring database at start-up: the SQL variables and statements are registered
 * with the handler, the handler is initialized, and the stored schema version is walked up to the
 * current one. Upgrade::run() repeats step(), which makes the changes for one version and returns
 * the next, and stores that version before going on. No transaction is opened around a step here,
 * so a step that failed halfway runs again from its start and must tolerate its own earlier work.
 * A VDb::Exception at any stage is logged and becomes false.
 */
#include "ox_monitor_db.h"

#include "ox_monitor_statements.h"

#include <vdb.h>
#include <vdbstatements.h>

#include <QSqlDatabase>
#include <QSqlRecord>

#include <VLogger.h>
#include <fmt/format.h>

namespace Monitor {

namespace {

// Values for the placeholders in the plug-in's SQL that depend on the database type. They must be
// registered before a statement that uses them is run.
QHash<QString, QString> schema_vars(VDb::Type type)
{
    // The two key columns have different names by database: "key" in SQLite, "prop_key" and
    // "value_key" elsewhere (KEY is a reserved word in MySQL). SQL that names these columns
    // directly instead of through the placeholders would work on one side only.
    const bool sqlite = type == VDb::Type::Sqlite;
    // A shared lock on the rows read, which waits for a transaction that deletes them (SQLite's
    // writers take turns anyway).
    const QString for_share = type == VDb::Type::Mysql  ? QStringLiteral(" LOCK IN SHARE MODE")
                              : type == VDb::Type::Psql ? QStringLiteral(" FOR KEY SHARE")
                                                        : QString();
    return {
        {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
        {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
        {QStringLiteral("{for share}"), for_share},
    };
}

class Upgrade
{
public:
    // Keeps the pointer and the reference without owning either, so the handler and the connection
    // must outlive the object.
    Upgrade(VDb::Handler* handler, const VDb::Connection& connection) : m_handler(handler), m_connection(connection)
    {
    }

    bool run()
    {
        const QString current = QString::fromLatin1(DbSchema::k_version);
        VLOG(VLogger::Info, "Checking Monitoring database schema version");
        QString version = VDb::stored_schema_version(m_connection, current);
        VLOG(VLogger::Notice, "Monitoring database schema version {}", version);
        if (version == current)
            return true;

        VLOG(VLogger::Info, "Upgrading Orrery Monitoring database schema from version {} to version {}", version,
             current);
        // Ends only by reaching the current version or by an exception from a step or a query. A
        // database at 2.1, for example, gets its index rebuilt and 2.2 stored, then the new column
        // and 2.3 stored, and the next pass returns true.
        for (;;) {
            if (version == current) {
                VLOG(VLogger::Notice, "Monitoring database schema version is upgraded to {}", version);
                return true;
            }
            // The changes come first and the version after them. Stored the other way round, a
            // failed step would count as done and its changes would be skipped for good.
            version = step(version);
            // The version each step reached, so that a start after a failed step resumes there.
            VDb::Query query(m_connection);
            // Sets a fixed value, so executing it twice leaves the same version as executing it
            // once.
            query.prepare_named_query("update-schema-version")
                .bind(QStringLiteral(":version"), version)
                .exec(VDb::ExecPolicy::RunTwiceSafe);
            VLOG(VLogger::Info, "Upgraded Orrery Monitoring database schema to version {}", version);
        }
    }

private:
    QString step(const QString& version)
    {
        // Nothing in the tables changes between these two versions; only the stored number moves
        // on.
        if (version == QLatin1String("1.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Monitoring database schema from version 1.0 to version 1.1");
            VLOG(VLogger::Info, "Upgraded Orrery Monitoring database schema to version {}", "1.1");
            return QStringLiteral("1.1");
        }
        if (version == QLatin1String("1.1")) {
            // Only SQLite databases can pass this step. A MySQL database at 1.0 still moves to
            // 1.1, which is stored, and is then refused here on this and later starts.
            if (m_handler->type() != VDb::Type::Sqlite)
                throw VDb::Exception(fmt::format(
                    "Unsupported database type {} for upgrading schema version from {} to 2.0",
                    VDb::type_name(m_handler->type()), version));
            VLOG(VLogger::Notice, "Upgrading Orrery Monitoring database schema from version 1.1 to version 2.0");
            upgrade_1_1();
            return QStringLiteral("2.0");
        }
        if (version == QLatin1String("2.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Monitoring database schema from version 2.0 to version 2.1");
            // On the other database types the step changes no column, yet the version advances so
            // that the later steps can follow.
            if (m_handler->type() == VDb::Type::Mysql)
                upgrade_2_0_mysql();
            return QStringLiteral("2.1");
        }
        if (version == QLatin1String("2.1")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Monitoring database schema from version 2.1 to 2.2");
            rebuild_agg_key_index();
            return QStringLiteral("2.2");
        }
        if (version == QLatin1String("2.2")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Monitoring database schema from version 2.2 to 2.3");
            add_column(QStringLiteral("requests"), QStringLiteral("traceparent"), QStringLiteral("VARCHAR(255)"));
            return QStringLiteral("2.3");
        }
        // Also reached by a version newer than this plug-in knows: such a database is refused, not
        // downgraded.
        throw VDb::Exception(fmt::format("Unsupported database schema version {}", version));
    }

    void exec(const QString& sql)
    {
        // The handler's variables replace placeholders such as {prefix} and {mediumtext}, so
        // callers write those and not the real names.
        VDb::Query query(m_connection);
        query.exec(sql, m_handler->vars());
    }

    // Schema 1.x had fixed table and index names, whatever the prefix; its text columns may hold
    // values stored as blobs.
    void upgrade_1_1()
    {
        // In SQLite a blob never equals a text, even with the same bytes, so a lookup by name or
        // hash would miss such rows until they are cast. The typeof conditions and IF EXISTS let
        // the whole list run again after a failure.
        static const char* const statements[] = {
            "UPDATE monitor_nodes SET name = CAST(name AS TEXT) WHERE typeof(name) != 'text'",
            "UPDATE monitor_targets SET url_hash = CAST(url_hash AS TEXT) WHERE typeof(url_hash) != 'text'",
            "DROP INDEX IF EXISTS idx_monitor_requests_id",
            "DROP INDEX IF EXISTS idx_monitor_targets_url_hash",
            "DROP INDEX IF EXISTS idx_monitor_nodes_name",
            "DROP INDEX IF EXISTS idx_monitor_superglobals_request_id",
            "DROP INDEX IF EXISTS idx_monitor_superglobal_values_superglobal_id",
            "DROP INDEX IF EXISTS idx_monitor_issuses_agg_key",
            "DROP INDEX IF EXISTS idx_monitor_events_issue_id",
            "DROP INDEX IF EXISTS idx_monitor_stacktrace_frames_event_id",
            "DROP INDEX IF EXISTS idx_monitor_functions_event_id",
            "DROP INDEX IF EXISTS idx_monitor_function_args_function_id",
            "DROP INDEX IF EXISTS idx_monitor_php_errors_event_id",
            "DROP INDEX IF EXISTS idx_monitor_custom_events_event_id",
            "DROP INDEX IF EXISTS idx_monitor_jobqueue_events_event_id",
            "DROP INDEX IF EXISTS idx_monitor_data_event_id",
            "DROP INDEX IF EXISTS idx_monitor_actions_event_id",
        };
        for (const char* sql : statements)
            exec(QString::fromLatin1(sql));
    }

    // Long texts became MEDIUMTEXT.
    void upgrade_2_0_mysql()
    {
        // Table (without the prefix) and column. MODIFY COLUMN replaces the column's whole
        // definition, so {mediumtext} has to carry everything the column needs; repeating it on a
        // converted column changes nothing.
        static const char* const columns[][2] = {
            {"targets", "url"},          {"superglobal_values", "string_value"}, {"superglobal_values", "json_value"},
            {"function_args", "string_value"}, {"function_args", "json_value"}, {"php_errors", "message"},
            {"custom_events", "text"},   {"custom_events", "string_user_data"}, {"custom_events", "json_user_data"},
            {"event_data", "string_value"}, {"event_data", "json_value"},   {"actions", "url"},
        };
        for (const auto& column : columns)
            exec(QStringLiteral("ALTER TABLE {prefix}_%1 MODIFY COLUMN %2 {mediumtext}")
                     .arg(QLatin1String(column[0]), QLatin1String(column[1])));
    }

    // MySQL knows no DROP INDEX IF EXISTS (MariaDB does): there the index is dropped only when the
    // server lists it, which works on both.
    void rebuild_agg_key_index()
    {
        // The names are bound as values, so the prefix is joined by hand here. DATABASE() keeps
        // out tables of the same name in other databases on the server. The server lists one row
        // per indexed column, hence the test for more than zero rather than for one.
        if (m_handler->type() == VDb::Type::Mysql) {
            VDb::Query listed(m_connection);
            listed
                .prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.statistics WHERE "
                                        "table_schema = DATABASE() AND table_name = :table AND index_name = :index"))
                .bind(QStringLiteral(":table"), m_handler->prefix() + QStringLiteral("_issues"))
                .bind(QStringLiteral(":index"), m_handler->prefix() + QStringLiteral("_issues_agg_key_idx"))
                .exec();
            if (listed.next() && listed.value(0).toLongLong() > 0)
                exec(QStringLiteral("DROP INDEX {prefix}_issues_agg_key_idx ON {prefix}_issues"));
        } else {
            exec(QStringLiteral("DROP INDEX IF EXISTS {prefix}_issues_agg_key_idx"));
        }
        // The drop has to come first: where the index still existed, an "if not exists" create
        // would keep its old definition.
        exec(QStringLiteral("CREATE INDEX {if not exists} {prefix}_issues_agg_key_idx ON {prefix}_issues(agg_key)"));
    }

    // Skips a column that is already there: a step that added it and then failed resumes.
    void add_column(const QString& table, const QString& column, const QString& type)
    {
        // The driver is asked for the table by its real name, since placeholders are filled in
        // only for SQL that goes through exec().
        const QString name = m_handler->prefix() + QLatin1Char('_') + table;
        if (m_connection->database().record(name).contains(column)) {
            VLOG(VLogger::Info, "Column {} of the table {} exists already", column, name);
            return;
        }
        exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(name, column, type));
    }

    VDb::Handler* m_handler;
    const VDb::Connection& m_connection;
};

} // namespace

bool DbSchema::init(VDb::Handler* handler)
{
    // All variables and statements are registered before handler->init(), which creates the
    // missing tables and indexes from them.
    handler->add_vars(schema_vars(handler->type()));
    handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
    handler->add_init_statements(Statements::init_tables, VDb::Type::Any);
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->add_named_statements(Statements::monitoring, VDb::Type::Any);

    // Each stage has its own handler so that the log tells which one failed. Only VDb::Exception
    // turns into false; other exceptions pass to the caller.
    try {
        handler->init(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", handler->name(), e.what());
        return false;
    }

    VDb::Connection connection;
    try {
        connection = handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to get database connection for '{}': {}", handler->name(), e.what());
        return false;
    }

    // The upgrade runs after the tables were created, so its steps may meet tables and indexes
    // that are already in their newest form.
    try {
        return Upgrade(handler, connection).run();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to check/upgrade database schema for '{}': {}", handler->name(), e.what());
        return false;
    }
}

} // namespace Monitor
