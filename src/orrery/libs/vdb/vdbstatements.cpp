#include "vdbstatements.h"

#include "vdbquery.h"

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
    // Reading, then storing only where none is: both are run again after a lost connection or a
    // deadlock outside a transaction.
    Query query(connection);
    query.exec_named_query("get-schema-version");
    if (query.next())
        return query.value(QStringLiteral("value")).toString();
    Query store(connection);
    store.prepare_named_query("store-schema-version")
        .bind(QStringLiteral(":version"), initial)
        .exec(ExecPolicy::RunTwiceSafe);
    return initial;
}

} // namespace VDb
