#include "vdbstatements.h"

#include "vdbexception.h"
#include "vdbquery.h"

#include <VLogger.h>

namespace VDb {

const NamedStatement properties_init_statement[] = {
    {"00", "CREATE TABLE IF NOT EXISTS {prefix}_properties ("
           "{prop_key} VARCHAR(32) NOT NULL PRIMARY KEY, "
           "value TEXT)"},
    {nullptr, nullptr},
};

const NamedStatement common_named_statements[] = {
    {"ping", "SELECT 1"},
    {"get-property", "SELECT value FROM {prefix}_properties WHERE {prop_key}=:key"},
    {"store-property", "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES (:key, :value)"},
    {"update-property", "UPDATE {prefix}_properties SET value=:value WHERE {prop_key}=:key"},
    {"get-schema-version", "SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'"},
    // Stored only where none is: run again after a lost connection, it finds the row of the lost run.
    {"store-schema-version",
     "INSERT INTO {prefix}_properties ({prop_key}, value) SELECT 'SCHEMA_VERSION', :version\n"
     "    FROM (SELECT 1 AS one) o\n"
     "    WHERE NOT EXISTS (SELECT 1 FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION')"},
    {"update-schema-version", "UPDATE {prefix}_properties SET value=:version WHERE {prop_key}='SCHEMA_VERSION'"},
    {nullptr, nullptr},
};

QString stored_schema_version(const Connection& connection, const QString& initial)
{
    // A deadlock ends only its own statement outside a transaction (a MariaDB session that the
    // server ended may still hold its locks while it rolls back), and reading, then storing only
    // where none is, is harmless to run again: run again a few times. Inside a transaction, the
    // owner runs the whole again.
    constexpr int k_runs = 5;
    for (int run = 1;; ++run) {
        try {
            Query query(connection);
            query.exec_named_query("get-schema-version");
            if (query.next())
                return query.value(QStringLiteral("value")).toString();
            Query store(connection);
            store.prepare_named_query("store-schema-version")
                .bind(QStringLiteral(":version"), initial)
                .exec(ExecPolicy::RunTwiceSafe);
            return initial;
        } catch (const Deadlock& e) {
            if (connection->in_transaction() || run >= k_runs)
                throw;
            VLOG(VLogger::Warning, "Reading the schema version met a deadlock: {}; reading it again", e.what());
        }
    }
}

} // namespace VDb
