#pragma once
// The configuration database: tables, named statements and schema upgrades.

namespace VDb {
class Handler;
}

namespace Conf {

class DbSchema
{
public:
    // The schema version this store writes.
    static constexpr const char* k_version = "2.1";

    // Prepares a fresh handler (variables, statements, locking), creates the tables and brings the
    // stored schema to the current version. False after logging the reason.
    static bool upgrade(VDb::Handler* handler);
};

} // namespace Conf
