#pragma once
// The request-inspection database: variables, tables, named statements, the schema version and
// the upgrades of older databases.

#include <QString>

namespace VDb {
class Connection;
class Handler;
} // namespace VDb

namespace KiteDB {

class Schema
{
public:
    static constexpr const char* k_version = "2.1";

    // Registers the variables and statements, creates missing tables and indexes, and brings an
    // older database to the current version. False after logging the reason.
    static bool create(VDb::Handler* handler);

    // One upgrade step after another from `version` to the current one; throws VDb::Exception.
    static void upgrade(VDb::Connection& connection, QString version);

private:
    static void upgrade_1_0(VDb::Connection& connection);
    static void upgrade_1_1(VDb::Connection& connection);
    static void upgrade_1_2(VDb::Connection& connection);
    static void upgrade_1_3(VDb::Connection& connection);
    static void upgrade_2_0(VDb::Connection& connection);
};

} // namespace KiteDB
