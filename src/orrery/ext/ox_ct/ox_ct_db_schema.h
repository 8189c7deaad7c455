#pragma once
// The code-tracing catalogue database: its tables, its named statements, the schema version and
// the upgrades of older databases.

namespace VDb {
class Handler;
}

namespace CT {

class DbSchema
{
public:
    // The schema version this plug-in writes.
    static constexpr const char* k_version = "2.1";

    // Registers the variables and statements, creates missing tables and indexes, and brings an
    // older database to the current version. False after logging the reason.
    static bool init(VDb::Handler* handler);
};

} // namespace CT
