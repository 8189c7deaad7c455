#pragma once
// Many rows of one named single-row INSERT in one statement: a storage thread's batch on a database
// server sends its rows a table at a time instead of one round trip per row.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QList>
#include <QVariant>

#include <vector>

namespace VDb {

// Writes `rows` (each the values of the named statement's placeholders by position, as
// VDb::Prepared binds them) with up to 1,000 rows per statement, inside the caller's transaction.
// With `ids`, the ids of the new rows in the order of the rows: by RETURNING (the statement ends in
// "{returning id}"), or on MariaDB from the first insert id, which a multi-row insert gives
// consecutive ids from (unless the interleaved lock mode is set: the rows then go one by one).
// Throws Exception.
VDB_EXPORT std::vector<qint64> insert_rows(const Connection& connection, const char* name,
                                           const std::vector<QVariantList>& rows, bool ids);

// Takes `count` new ids for the id column of `table` from its sequence on PostgreSQL, in one
// statement, ascending: rows written with them need no id handed back. The ids of rows that are
// rolled back are gaps, as a sequence's are. Throws Exception.
VDB_EXPORT std::vector<qint64> reserve_ids(const Connection& connection, const QString& table, qsizetype count);

} // namespace VDb
