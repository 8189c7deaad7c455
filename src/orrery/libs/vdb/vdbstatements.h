#pragma once
// Statements that every database of the system shares: its properties table and the statements
// over it. The owning component defines the variable {prop_key} (the key column's name) before it
// registers them.

#include "vdb_export.h"
#include "vdbhandler.h"

namespace VDb {

// Init statement "00": the table {prefix}_properties ({prop_key} VARCHAR(32) primary key, value TEXT).
VDB_EXPORT extern const NamedStatement properties_init_statement[];

// "ping", "get-property", "store-property", "update-property", "get-schema-version",
// "store-schema-version", "update-schema-version"; bound values :key, :value and :version. Both
// schema-version writes may be run twice (ExecPolicy::RunTwiceSafe): the store adds the row only
// where there is none.
VDB_EXPORT extern const NamedStatement common_named_statements[];

// The schema version the database holds; a database that holds none yet (a fresh one) gets
// `initial` stored as its version, which is returned. Throws VDb::Exception.
VDB_EXPORT QString stored_schema_version(const Connection& connection, const QString& initial);

} // namespace VDb
