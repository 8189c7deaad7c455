#pragma once
// Enumerations shared by every part of the database library.

#include "vdb_export.h"

#include <QFlags>

namespace VDb {

enum class Type : int { Any = -1, Sqlite = 0, Mysql = 1, Psql = 2 };

// Bit 1: writers take the handler's lock; bit 2: readers take it.
enum class LockingPolicy : int { None = 0, Write = 1, Read = 2, ReadWrite = 3 };

namespace ExecPolicy {
// Database errors that a caller of Query::exec with SQL text wants to pass silently (MySQL only),
// and what a caller of Query::exec of a prepared statement says of it.
enum Flag : int {
    IgnoreDupKeyName = 1,         // 1061: the index already exists
    IgnoreCantDropFieldOrKey = 2, // 1091: the column or key to drop does not exist
    // A write whose second run changes nothing (an insert if absent, a value set outright): run
    // again after a lost connection outside a transaction, as reads are.
    RunTwiceSafe = 4,
};
Q_DECLARE_FLAGS(Flags, Flag)
} // namespace ExecPolicy

// "sqlite", "mysql", "psql"; "<undef>" for anything else (Any included).
VDB_EXPORT const char* type_name(Type type);
// "none", "write", "read", "readwrite"; "<undef>" for anything else.
VDB_EXPORT const char* locking_policy_name(LockingPolicy policy);

} // namespace VDb

Q_DECLARE_OPERATORS_FOR_FLAGS(VDb::ExecPolicy::Flags)
