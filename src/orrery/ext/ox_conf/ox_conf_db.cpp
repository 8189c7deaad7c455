/*
 * Holds the SQL of the configuration store and brings a database to the current schema. upgrade()
 * loads the handler with variables and statements, connects through it, logs the server version
 * and passes the connection to upgrade_schema(), which climbs one version at a time and records
 * each step. The statement texts are shared by the database types; the words that differ between
 * them stand in braces and are replaced from the handler's variables, among them those of
 * store_vars().
 */
#include "ox_conf_db.h"

#include <vdb.h>

#include <QHash>
#include <QSqlDatabase>

#include <VLogger.h>
#include <fmt/format.h>

namespace Conf {

namespace {

// Values refer to their namespace by id, so a write takes several statements: get-namespace-id or
// store-namespace yields the namespace id, get-value-id looks for an existing row, and then
// update-value or store-value writes it. Both writing statements set value and json_value
// together, so a change from a plain value to JSON leaves no stale half behind.
const VDb::NamedStatement k_store_statements[] = {
    {"get-system-uuid", "SELECT value FROM {prefix}_properties WHERE {prop_key}='system_uuid'"},
    {"store-system-uuid", "INSERT INTO {prefix}_properties ({prop_key}, value)\n    VALUES ('system_uuid', :uuid)"},
    {"get-conf-id", "SELECT value from {prefix}_properties WHERE {prop_key}='id'"},
    {"store-conf-id", "INSERT INTO {prefix}_properties ({prop_key}, value)\n    VALUES ('id', :id)"},
    {"update-conf-id", "UPDATE {prefix}_properties SET value=:id WHERE {prop_key}='id'"},
    {"get-namespaces", "SELECT namespace FROM {prefix}_namespaces"},
    {"get-namespace-id", "SELECT id FROM {prefix}_namespaces WHERE namespace=:ns"},
    {"store-namespace", "INSERT INTO {prefix}_namespaces (namespace) VALUES (:ns)"},
    {"get-keys", "SELECT v.{value_key} FROM {prefix}_values v\n    INNER JOIN {prefix}_namespaces n\n"
                 "    ON v.namespace_id=n.id\n    WHERE n.namespace=:ns"},
    {"get-value", "SELECT v.value FROM {prefix}_values v\n    INNER JOIN {prefix}_namespaces n\n"
                  "    ON v.namespace_id=n.id\n    WHERE n.namespace=:ns AND v.{value_key}=:key"},
    {"get-json-value", "SELECT v.json_value FROM {prefix}_values v\n    INNER JOIN {prefix}_namespaces n\n"
                       "    ON v.namespace_id=n.id\n    WHERE n.namespace=:ns AND v.{value_key}=:key"},
    {"get-values", "SELECT n.namespace, v.{value_key}, v.value, v.json_value FROM {prefix}_values v\n"
                   "    INNER JOIN {prefix}_namespaces n\n    ON v.namespace_id=n.id"},
    {"get-values-ns", "SELECT n.namespace, v.{value_key}, v.value, v.json_value FROM {prefix}_values v\n"
                      "    INNER JOIN {prefix}_namespaces n\n    ON v.namespace_id=n.id\n    WHERE n.namespace=:ns"},
    {"get-values-ns-key",
     "SELECT n.namespace, v.{value_key}, v.value, v.json_value  FROM {prefix}_values v\n"
     "    INNER JOIN {prefix}_namespaces n\n    ON v.namespace_id=n.id\n"
     "    WHERE n.namespace=:ns AND v.{value_key}=:key"},
    {"get-value-id", "SELECT id FROM {prefix}_values WHERE namespace_id=:ns_id AND {value_key}=:key"},
    {"store-value", "INSERT INTO {prefix}_values (namespace_id, {value_key}, value, json_value)\n"
                    "    VALUES (:ns_id, :key, :value, :json)"},
    {"update-value", "UPDATE {prefix}_values SET value=:value, json_value=:json WHERE id=:id"},
    {nullptr, nullptr},
};

// The value column uses {value_blob} rather than {tinyblob}: MySQL's TINYBLOB holds only 255 bytes,
// too few for real values such as the monitoring rules.
const VDb::NamedStatement k_init_tables[] = {
    {"01", "\nCREATE TABLE IF NOT EXISTS {prefix}_namespaces (\n    id {serial},\n"
           "    namespace VARCHAR(255) NOT NULL)\n"},
    {"02", "\nCREATE UNIQUE INDEX {if not exists} {prefix}_namespaces_namespace_idx\n"
           "    ON {prefix}_namespaces (namespace)\n"},
    {"03", "\nCREATE TABLE IF NOT EXISTS {prefix}_values (\n    id {serial},\n    namespace_id {bigint} NOT NULL,\n"
           "    {value_key} VARCHAR(255) NOT NULL,\n    value {value_blob},\n    json_value {mediumtext})\n"},
    {"04", "\nCREATE UNIQUE INDEX {if not exists} {prefix}_values_namespace_key_idx\n"
           "    ON {prefix}_values (namespace_id, {value_key})\n"},
    {nullptr, nullptr},
};

// Gives the placeholders whose text depends on the database type. On SQLite the key columns are
// both named key; elsewhere they are prop_key and value_key, as KEY is a reserved word in MySQL.
// The end of get-value-id thus becomes "AND key=:key" on SQLite and "AND value_key=:key" on MySQL.
QHash<QString, QString> store_vars(VDb::Type type)
{
    const bool sqlite = type == VDb::Type::Sqlite;
    QHash<QString, QString> vars;
    vars.insert(QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key"));
    vars.insert(QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key"));
    // BLOB serves SQLite. MySQL's own BLOB ends at 65,535 bytes, hence LONGBLOB there, and
    // PostgreSQL has no BLOB type but calls it BYTEA.
    QString blob = QStringLiteral("BLOB");
    if (type == VDb::Type::Mysql)
        blob = QStringLiteral("LONGBLOB");
    else if (type == VDb::Type::Psql)
        blob = QStringLiteral("BYTEA");
    vars.insert(QStringLiteral("{value_blob}"), blob);
    return vars;
}

// Serves the log only: a database exception here becomes a warning and the start goes on.
void log_server_version(VDb::Handler* handler, const VDb::Connection& connection)
{
    try {
        // SQLite has no version() function, while MySQL and PostgreSQL both answer to it.
        const QString sql = handler->type() == VDb::Type::Sqlite ? QStringLiteral("SELECT sqlite_version()")
                                                                   : QStringLiteral("SELECT version()");
        VDb::Query query(connection);
        query.exec(sql);
        if (query.next())
            VLOG(VLogger::Notice, "Database version ({}): {}", connection->database().driverName(),
                 query.value(0).toString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Warning, "{}", e.what());
    }
}

void store_version(const VDb::Connection& connection, const QString& version)
{
    VDb::Query query(connection);
    // The statement sets a fixed value, so running it a second time leaves the same result; that
    // is what allows the RunTwiceSafe policy.
    query.prepare_named_query("update-schema-version")
        .bind(QStringLiteral(":version"), version)
        .exec(VDb::ExecPolicy::RunTwiceSafe);
    VLOG(VLogger::Info, "Upgraded Orrery Config database schema to version {}", version);
}

// Returns true once the stored version equals k_version and throws when no step leads there. A
// SQLite database at 1.0 goes round three times: the first pass drops the old indexes and records
// 2.0, the second has no table to alter and records 2.1, the third finds the versions equal and
// returns.
bool upgrade_schema(VDb::Handler* handler, const VDb::Connection& connection)
{
    const QString current = QString::fromLatin1(DbSchema::k_version);
    QString version = VDb::stored_schema_version(connection, current);
    VLOG(VLogger::Notice, "Orrery Config database schema version {}", version);
    if (version == current)
        return true;

    VLOG(VLogger::Info, "Upgrading Orrery Config database schema from {} to {}", version, current);
    // Each pass returns, throws or completes one step and stores its version at the end. An
    // upgrade that breaks off therefore continues at the next start from the last recorded
    // version, which is why a step must bear being run again.
    for (;;) {
        if (version == current) {
            VLOG(VLogger::Notice, "Orrery Config database schema version is upgraded to {}", version);
            return true;
        }
        if (version == QLatin1String("1.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Config database schema from version 1.0 to version 2.0");
            // The step from 1.0 exists for SQLite alone; for another type the exception ends in
            // upgrade() and makes it return false.
            if (handler->type() != VDb::Type::Sqlite)
                throw VDb::Exception(fmt::format("Unsupported database type {} for upgrading schema version from {} to 2.0",
                                                 VDb::type_name(handler->type()), version));
            // The indexes of 1.0 had fixed names, whatever the table prefix.
            VDb::Query query(connection);
            // IF EXISTS lets this step be repeated after a partial run. The indexes that take over
            // are named after the table prefix and come from k_init_tables.
            query.exec(QStringLiteral("DROP INDEX IF EXISTS idx_conf_namespaces_namespace"));
            query.exec(QStringLiteral("DROP INDEX IF EXISTS idx_conf_values_namespace_key"));
            version = QStringLiteral("2.0");
        } else if (version == QLatin1String("2.0")) {
            VLOG(VLogger::Notice, "Upgrading Orrery Config database schema from version 2.0 to version 2.1");
            // CREATE TABLE IF NOT EXISTS does not touch the columns of a table that is already
            // there, so existing MySQL tables have to be altered. For the other types this step
            // only raises the version number.
            if (handler->type() == VDb::Type::Mysql) {
                VDb::Query query(connection);
                // These texts contain placeholders, so the handler's variables go along; the DROP
                // INDEX texts have none.
                query.exec(QStringLiteral("ALTER TABLE {prefix}_values MODIFY COLUMN json_value {mediumtext}"),
                           handler->vars());
                // Widen a value column created as TINYBLOB as well.
                query.exec(QStringLiteral("ALTER TABLE {prefix}_values MODIFY COLUMN value {value_blob}"),
                           handler->vars());
            }
            // This is the last step, so it ends at k_version itself. Once a later version is
            // added, it has to name 2.1 literally, or the new step would be passed over.
            version = current;
        } else {
            // Also reached by a version newer than this code knows, such as 2.2: the store then
            // refuses to start rather than work on an unknown layout.
            throw VDb::Exception(fmt::format("Unsupported database schema version {}", version));
        }
        store_version(connection, version);
    }
}

} // namespace

bool DbSchema::upgrade(VDb::Handler* handler)
{
    // Everything up to init_and_connect() must be set beforehand: the table statements use
    // {value_key} and {value_blob}, which store_vars() supplies.
    handler->use_locks = true;
    handler->add_vars(store_vars(handler->type()));
    handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
    handler->add_init_statements(k_init_tables, VDb::Type::Any);
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->add_named_statements(k_store_statements, VDb::Type::Any);

    VDb::Connection connection = handler->init_and_connect();
    if (!connection)
        return false;

    log_server_version(handler, connection);

    try {
        // Exceptions from the upgrade steps stop here and become false, which in turn makes
        // initPlugin() fail.
        return upgrade_schema(handler, connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
}

} // namespace Conf
