#pragma once
// The job-queue database: its schema (created and upgraded once at start-up) and the object
// through which the engine reads and writes queues, jobs and tasks.

#include <QObject>
#include <QString>

namespace VDb {
class Connection;
class Handler;
} // namespace VDb

namespace JQ {

class Db : public QObject
{
    Q_OBJECT

public:
    // The schema version that this build writes.
    static constexpr const char* SchemaVersion = "2.5";

    // Prepares the "jobqueue" handler (variables, locking, statements), creates what is missing and
    // brings an older schema up to date. False after logging the reason.
    static bool init_schema(VDb::Handler* handler);
    // The stored version, or `initial` after storing it when there is none. Throws VDb::Exception.
    static void get_schema_version(const VDb::Connection& conn, const QString& initial, QString& version);
};

} // namespace JQ
