// Database export throughput: "orreryctl database export -f" over the six databases made by the
// plug-ins' own schema code, with N requests and five headers each in the request-inspection
// database, against the engine's own dump of the same two tables in the same run (the sqlite3
// shell's .dump; psql's COPY ... TO STDOUT; the mariadb client's batch output). Prints rows per second of both, their ratio, and the
// export's peak resident size at each N (it streams, so the size should not grow with N).
//
// Usage: db_export [sqlite|psql|mysql]...   (default: all three; the servers need the
// ORRERY_TEST_PG_* and ORRERY_TEST_MYSQL_* environment that tests/services/start.sh writes)

#include "bench_options.h"
#include "db_bench_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

using namespace DbBench;

Child floor_dump(const Engine& e, const QString& dir)
{
    if (e.prefix.isEmpty())
        return run({"sqlite3", (dir + "/db/k_ite.db").toStdString(), ".dump kite_requests kite_request_headers"},
                   dir + "/floor.txt");
    const std::string table = e.prefix.toStdString() + "_kite_";
    if (e.mysql)
        return client(e, {"SELECT * FROM " + table + "requests ORDER BY id",
                          "SELECT * FROM " + table + "request_headers ORDER BY id"},
                      dir + "/floor.txt");
    return client(e, {"COPY (SELECT * FROM " + table + "requests ORDER BY id) TO STDOUT",
                      "COPY (SELECT * FROM " + table + "request_headers ORDER BY id) TO STDOUT"},
                  dir + "/floor.txt");
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: db_export [sqlite|psql|mysql ...]   (default: all three; the servers need the environment "
                        "that tests/services/start.sh writes)";
    std::vector<std::string> engines = benchopt::parse(argc, argv, usage, {}, true);
    for (const std::string& name : engines) {
        if (name != "sqlite" && name != "psql" && name != "mysql")
            benchopt::refuse(usage, "unknown engine '" + name + "'");
    }
    QCoreApplication app(argc, argv);
    const QString tool = QCoreApplication::applicationDirPath() + "/orreryctl";
    if (engines.empty())
        engines = {"sqlite", "psql", "mysql"};

    std::printf("%-7s %8s %9s %12s %12s %7s %10s\n", "engine", "requests", "rows", "export r/s", "floor r/s",
                "ratio", "peak KiB");
    for (const std::string& name : engines) {
        Engine e;
        if (!engine(name.c_str(), e)) {
            std::printf("%-7s skipped: no server configured\n", name.c_str());
            continue;
        }
        for (const int requests : {10000, 100000}) {
            QTemporaryDir dir;
            if (!prepare(e, dir.path(), requests)) {
                std::printf("%-7s preparing failed\n", e.name);
                drop(e, dir.path());
                continue;
            }
            const double rows = double(requests) * (1 + k_headers);
            const Child ours = run({tool.toStdString(), "-c", (dir.path() + "/orreryd.ini").toStdString(), "database",
                                    "export", "-f", (dir.path() + "/export.txt").toStdString()},
                                   dir.path() + "/stdout.txt");
            const Child floor = floor_dump(e, dir.path());
            if (ours.status != 0 || floor.status != 0)
                std::printf("%-7s export status %d, floor status %d\n", e.name, ours.status, floor.status);
            const double ours_rate = rows / ours.seconds, floor_rate = rows / floor.seconds;
            std::printf("%-7s %8d %9.0f %12.0f %12.0f %7.2f %10ld\n", e.name, requests, rows, ours_rate, floor_rate,
                        ours_rate / floor_rate, ours.peak_kib);
            std::fflush(stdout);
            drop(e, dir.path());
        }
    }
    return 0;
}
