/*
 * Brings the trace catalogue's database to the state that the statements below expect. The handler
 * first gets the variables, the table definitions and the named statements, and then connects.
 * With a connection, an older database is upgraded step by step from the version stored in it. The
 * failure column is looked for last, also when the version is already current, because it came
 * without a version of its own. Database errors on this path travel as VDb::Exception up to init,
 * which logs them and answers false.
 */
#include "ox_ct_db_schema.h"

#include <vdb.h>

#include <QHash>

#include <VLogger.h>
#include <fmt/format.h>

namespace CT {

namespace {

// Targets and nodes come before traces, whose foreign keys refer to them. The unique index on
// request_id lets at most one row hold a request id, while the one on url_hash is not unique: URLs
// that share a hash are told apart by url. processed_size starts at 0 because a sum with NULL is
// NULL: an unprocessed trace of 500 bytes counts as 500 + 0. IF NOT EXISTS leaves an old table as
// it is, so a column added here reaches existing databases only through an upgrade. The null pair
// ends the list.
const VDb::NamedStatement k_init_tables[] = {
    {"01", "CREATE TABLE IF NOT EXISTS {prefix}_targets ("
           "id {serial}, "
           "url_hash VARCHAR(255) NOT NULL, "
           "url {mediumtext} NOT NULL)"},
    {"02", "CREATE INDEX {if not exists} {prefix}_targets_url_hash_idx ON {prefix}_targets (url_hash)"},
    {"03", "CREATE TABLE IF NOT EXISTS {prefix}_nodes ("
           "id {serial}, "
           "name VARCHAR(255) NOT NULL)"},
    {"04", "CREATE UNIQUE INDEX {if not exists} {prefix}_nodes_name_idx ON {prefix}_nodes (name)"},
    {"05", "CREATE TABLE IF NOT EXISTS {prefix}_traces ("
           "id {serial}, "
           "request_id INTEGER NOT NULL, "
           "dump_reason INTEGER NOT NULL, "
           "php_major_version INTEGER, "
           "php_minor_version INTEGER, "
           "php_release INTEGER, "
           "php_api_version INTEGER, "
           "time_usec {bigint} NOT NULL, "
           "method VARCHAR(16), "
           "target_id {bigint} NOT NULL, "
           "node_id {bigint} NOT NULL, "
           "status INTEGER NOT NULL, "
           "filename TEXT NOT NULL, "
           "size INTEGER NOT NULL, "
           "processed_filename TEXT, "
           "processed_size INTEGER DEFAULT 0, "
           "failure TEXT, "
           "CONSTRAINT {prefix}_traces_target_fk FOREIGN KEY (target_id) REFERENCES {prefix}_targets (id), "
           "CONSTRAINT {prefix}_traces_node_fk FOREIGN KEY (node_id) REFERENCES {prefix}_nodes (id))"},
    {"06", "CREATE UNIQUE INDEX {if not exists} {prefix}_traces_request_id_idx ON {prefix}_traces (request_id)"},
    {"07", "CREATE INDEX {if not exists} {prefix}_traces_time_idx ON {prefix}_traces (time_usec)"},
    {nullptr, nullptr},
};

// Inserts whose new row id is read end in {returning id}.
const VDb::NamedStatement k_statements[] = {
    {"count-traces", "SELECT COUNT(*) FROM {prefix}_traces"},
    {"count-traces-less-than-time", "SELECT COUNT(*) FROM {prefix}_traces WHERE time_usec < :time_usec"},
    // The limit comes in bytes, bound as 64 bits: megabytes times 1024 * 1024 in the statement
    // would be a 32-bit product on PostgreSQL, out of range from 2048 MB.
    {"count-traces-less-than-running-size-desc",
     "WITH running_total AS (SELECT SUM(size + processed_size) OVER (ORDER BY id DESC) as running_total "
     "FROM {prefix}_traces) SELECT COUNT(*) FROM running_total WHERE running_total < :bytes"},
    {"get-oldest-request-id-values", "SELECT request_id FROM {prefix}_traces ORDER BY time_usec LIMIT :cnt"},
    {"get-id-and-filenames-by-request-id",
     "SELECT id, filename, processed_filename FROM {prefix}_traces WHERE request_id=:request_id"},
    {"delete-trace", "DELETE FROM {prefix}_traces WHERE id=:id"},
    {"update-trace-by-request-id",
     "UPDATE {prefix}_traces SET status=:status, processed_filename=:path, processed_size=:size, failure=NULL "
     "WHERE request_id=:request_id"},
    {"update-trace-failure-by-request-id",
     "UPDATE {prefix}_traces SET status=:status, failure=:failure WHERE request_id=:request_id AND status=:stored"},
    {"get-target-id", "SELECT id,url FROM {prefix}_targets WHERE url_hash=:hash"},
    {"store-target", "INSERT INTO {prefix}_targets (url, url_hash) VALUES (:url, :hash){returning id}"},
    {"get-node-id", "SELECT id FROM {prefix}_nodes WHERE name=:name"},
    {"store-node", "INSERT INTO {prefix}_nodes (name) VALUES (:name){returning id}"},
    {"store-trace",
     "INSERT INTO {prefix}_traces (request_id, dump_reason, method, target_id, node_id, php_major_version, "
     "php_minor_version, php_release, php_api_version, time_usec, status, filename, size) VALUES (:request_id, "
     ":dump_reason, :method, :target_id, :node_id, :php_major_version, :php_minor_version, :php_release, "
     ":php_api_version, :time_usec, :status, :filename, :size)"},
    {"get-request-id-and-filename-by-status",
     "SELECT request_id, filename FROM {prefix}_traces WHERE status=:status ORDER BY request_id"},
    {"get-request-id-and-filename-to-process",
     "SELECT request_id, filename FROM {prefix}_traces WHERE status=:stored OR status=:failed ORDER BY request_id"},
    {"has-trace", "SELECT TRUE FROM {prefix}_traces WHERE request_id=:request_id"},
    {"get-request-ids", "SELECT request_id FROM {prefix}_traces"},
    {"get-last-traces",
     "SELECT request_id, dump_reason, t.url AS url, n.name AS node_name, time_usec, status, "
     "size + processed_size AS trace_size, processed_size FROM {prefix}_traces tr "
     "INNER JOIN {prefix}_targets t ON tr.target_id=t.id INNER JOIN {prefix}_nodes n ON tr.node_id=n.id "
     "ORDER BY request_id DESC LIMIT :cnt"},
    {"get-trace-by-request-id",
     "SELECT dump_reason, t.url AS url, n.name AS node_name, time_usec, status, size + processed_size AS trace_size "
     "FROM {prefix}_traces tr INNER JOIN {prefix}_targets t ON tr.target_id=t.id "
     "INNER JOIN {prefix}_nodes n ON tr.node_id=n.id WHERE request_id=:request_id"},
    {"get-trace-by-request-id-and-status",
     "SELECT dump_reason, t.url AS url, n.name AS node_name, time_usec, processed_filename, "
     "size + processed_size AS trace_size FROM {prefix}_traces tr INNER JOIN {prefix}_targets t "
     "ON tr.target_id=t.id INNER JOIN {prefix}_nodes n ON tr.node_id=n.id "
     "WHERE request_id=:request_id AND status=:status"},
    {"get-trace-size-by-request-id", "SELECT size FROM {prefix}_traces WHERE request_id=:request_id"},
    {"get-trace-status-by-request-id", "SELECT status from {prefix}_traces WHERE request_id=:request_id"},
    // For the start of whatever hands out request ids (the unique index answers it).
    {"get-highest-request-id", "SELECT MAX(request_id) FROM {prefix}_traces WHERE request_id BETWEEN :from AND :to"},
    {nullptr, nullptr},
};

// Names of key columns that depend on the engine; the statements written out above use neither
// placeholder. SQLite has plain key for both, while KEY is a reserved word in MySQL and could not
// stand there unquoted.
QHash<QString, QString> schema_vars(VDb::Type type)
{
    const bool sqlite = type == VDb::Type::Sqlite;
    return {
        {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
        {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
    };
}

// Records one finished upgrade step. It is called after each step and not once at the end, so that
// an upgrade which breaks off between two steps goes on from the last version recorded.
void store_version(const VDb::Connection& connection, const QString& version)
{
    VDb::Query query(connection);
    // This statement is not among k_statements, so the common statements must be registered before
    // an upgrade runs. Setting the same version a second time changes nothing, which is what the
    // policy asks for.
    query.prepare_named_query("update-schema-version")
        .bind(QStringLiteral(":version"), version)
        .exec(VDb::ExecPolicy::RunTwiceSafe);
    VLOG(VLogger::Info, "Upgraded Orrery Code Tracing database schema to version {}", version);
}

// Walks the database from its stored version to k_version, one step per turn of the loop. Whenever
// it returns, the answer is true; a failed statement or a version without a step throws instead.
bool upgrade(VDb::Handler* handler, const VDb::Connection& connection)
{
    const QString current = QString::fromLatin1(DbSchema::k_version);
    QString version = VDb::stored_schema_version(connection, current);
    VLOG(VLogger::Notice, "Orrery Code Tracing database schema version {}", version);
    if (version == current)
        return true;

    VLOG(VLogger::Info, "Upgrading Orrery Code Tracing database schema from version {} to version {}", version,
         current);
    // Each turn moves the version forward or throws, so the loop ends. A database at 1.0 takes two
    // turns, to 2.0 and then to 2.1, and its version is stored after each.
    while (version != current) {
        if (version == QLatin1String("1.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Code Tracing database schema from version 1.0 to version 2.0");
            // Version 1.0 has an upgrade path on SQLite alone. The other engines are refused
            // before a statement of this step has run, so the stored version stays 1.0.
            if (handler->type() != VDb::Type::Sqlite)
                throw VDb::Exception(fmt::format("Unsupported database type {} for upgrading schema version from {} to 2.0",
                                                 VDb::type_name(handler->type()), version));
            // Version 1.0 named its tables and indexes with the fixed prefix, whatever the directive.
            VDb::Query query(connection);
            // In SQLite a blob never equals a text, so lookups by name or url_hash could miss rows
            // stored with another type; the casts turn them into text. The statements can be
            // repeated after a broken run: the updates pick just the values that are not text yet,
            // and the drops pass over indexes already gone. The indexes under their present names
            // come from k_init_tables.
            for (const char* sql : {"UPDATE codetracing_nodes SET name = CAST(name AS TEXT) WHERE typeof(name) != 'text'",
                                    "UPDATE codetracing_targets SET url_hash = CAST(url_hash AS TEXT) "
                                    "WHERE typeof(url_hash) != 'text'",
                                    "DROP INDEX IF EXISTS idx_codetracing_traces_request_id",
                                    "DROP INDEX IF EXISTS idx_codetracing_targets_url_hash",
                                    "DROP INDEX IF EXISTS idx_codetracing_nodes_name"})
                query.exec(QString::fromLatin1(sql));
            version = QStringLiteral("2.0");
        } else if (version == QLatin1String("2.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Code Tracing database schema from version 2.0 to version 2.1");
            // Other engines have no column to change here; for them the step only moves the
            // version number.
            if (handler->type() == VDb::Type::Mysql)
                VDb::Query(connection).exec(QStringLiteral("ALTER TABLE {prefix}_targets MODIFY COLUMN url {mediumtext}"),
                                            handler->vars());
            // This ends at k_version, not at a literal 2.1. When k_version is raised, this step
            // has to end at 2.1 and the new version needs a branch of its own, or a 2.0 database
            // would skip the new step.
            version = current;
        } else {
            // A version newer than k_version ends here too: a stored 3.0 matches no branch, and
            // init answers false.
            throw VDb::Exception(fmt::format("Unsupported database schema version {}", version));
        }
        store_version(connection, version);
    }
    VLOG(VLogger::Notice, "Orrery Code Tracing database schema version is upgraded to {}", current);
    return true;
}

// Catalogues made before failed processing was recorded lack the column of its reason. The
// column is optional to every reader and writer of version 2.1 (orreryctl's export and import name
// their columns), so it is added in place, once, without a new version.
void add_failure_column(VDb::Handler* handler, const VDb::Connection& connection)
{
    // Asked of the engine's own catalogue, so that an old table costs no failed statement.
    QString probe;
    // Each probe counts the columns named failure in the traces table, so 0 means that it is
    // missing.
    switch (handler->type()) {
    case VDb::Type::Sqlite:
        probe = QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('{prefix}_traces') WHERE name='failure'");
        break;
    case VDb::Type::Psql:
        // PostgreSQL folds unquoted names to lower case: with the prefix Ct the table is
        // ct_traces, and a lookup of Ct_traces would find nothing and lead to adding the column
        // again.
        probe = QStringLiteral("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=current_schema() "
                               "AND table_name=lower('{prefix}_traces') AND column_name='failure'");
        break;
    default:
        // DATABASE() keeps the search to the database in use; a table of the same name elsewhere
        // on the server would otherwise be counted.
        probe = QStringLiteral("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() "
                               "AND table_name='{prefix}_traces' AND column_name='failure'");
        break;
    }
    VDb::Query query(connection);
    // The probes hold {prefix} inside string literals, so it is filled in as text from the
    // handler's variables, not bound as a value.
    query.exec(probe, handler->vars());
    // New databases leave here, since k_init_tables already gives them the column.
    if (query.next() && query.value(0).toLongLong() > 0)
        return;
    // Existing rows get NULL, the same value that a newly stored trace has and that a successful
    // processing sets.
    VDb::Query(connection).exec(QStringLiteral("ALTER TABLE {prefix}_traces ADD COLUMN failure TEXT"), handler->vars());
    VLOG(VLogger::Notice, "Added the column of processing failures to the Orrery Code Tracing database");
}

} // namespace

bool DbSchema::init(VDb::Handler* handler)
{
    // Writers of the catalogue take the handler's lock where the engine needs one (SQLite's WAL).
    handler->locking_enabled = true;
    // Variables and statements are registered before the connection is made, because the table
    // definitions need the placeholders and the upgrade already runs a named statement.
    handler->add_vars(schema_vars(handler->type()));
    handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
    handler->add_init_statements(k_init_tables, VDb::Type::Any);
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->add_named_statements(k_statements, VDb::Type::Any);

    VDb::Connection connection = handler->init_and_connect();
    if (!connection)
        return false;
    // Only VDb::Exception turns into a false answer; an exception of another type would leave
    // init.
    try {
        // Run again as a whole when the database loses it, as a start's other steps are.
        return VDb::StartStep("The code tracing schema's upgrade was lost").run([&] {
            // A repeated run reads the stored version afresh and so skips the steps already
            // recorded, and the column is probed again before it is added.
            if (!upgrade(handler, connection))
                return false;
            add_failure_column(handler, connection);
            return true;
        });
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
}

} // namespace CT
