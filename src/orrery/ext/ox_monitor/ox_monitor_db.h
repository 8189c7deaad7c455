#pragma once
// The monitoring database: statement variables, tables, named statements and schema upgrades.

namespace VDb {
class Handler;
}

namespace Monitor {

class DbSchema
{
public:
    // The schema version this plug-in writes.
    static constexpr const char* k_version = "2.3";

    // Prepares the "monitor" handler (variables and every statement), creates the missing tables
    // and indexes and brings the stored schema to the current version, one recorded step at a
    // time. False after logging the reason.
    static bool init(VDb::Handler* handler);
};

} // namespace Monitor
