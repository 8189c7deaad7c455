// Database import throughput: "orreryctl database import -f" of the export of N requests with five
// headers each (the export benchmark's data) into the six databases made by the plug-ins' schema
// code, against the engine's own load of the same rows in the same run (the sqlite3 shell reading
// the .dump of the two tables into a new file; psql's \copy ... FROM and MariaDB's LOAD DATA into
// copies of the two tables). Prints rows per second of both and their ratio; then a SQLite to
// PostgreSQL migrate of the same data: its time and the size of its temporary file.
//
// Usage: db_import [requests]   (default 100000; the servers need the ORRERY_TEST_PG_* and
// ORRERY_TEST_MYSQL_* environment that tests/services/start.sh writes)

#include "bench_options.h"
#include "db_bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

namespace {

using namespace DbBench;

std::string ini(const QString& dir)
{
    return (dir + "/orreryd.ini").toStdString();
}

// The engine's own load of the two tables' rows, timed without the dump that feeds it: the
// sqlite3 shell reading the .dump into a new file, psql's \copy ... FROM, MariaDB's LOAD DATA.
Child floor_load(const Engine& e, const QString& dir)
{
    if (e.prefix.isEmpty()) {
        run({"sqlite3", (dir + "/db/k_ite.db").toStdString(), ".dump kite_requests kite_request_headers"},
            dir + "/floor.sql");
        return run({"sqlite3", (dir + "/floor.db").toStdString(), ".read " + (dir + "/floor.sql").toStdString()},
                   dir + "/floor.out");
    }
    const std::string kite = e.prefix.toStdString() + "_kite_";
    const std::string copy = e.prefix.toStdString() + "_floor_";
    const std::string requests = (dir + "/requests.copy").toStdString();
    const std::string headers = (dir + "/headers.copy").toStdString();
    if (e.mysql) {
        client(e, {"SELECT * FROM " + kite + "requests"}, dir + "/requests.copy");
        client(e, {"SELECT * FROM " + kite + "request_headers"}, dir + "/headers.copy");
        client(e, {"CREATE TABLE " + copy + "requests LIKE " + kite + "requests",
                   "CREATE TABLE " + copy + "request_headers LIKE " + kite + "request_headers"},
               dir + "/floor.out");
        return client(e, {"LOAD DATA LOCAL INFILE '" + requests + "' INTO TABLE " + copy + "requests",
                          "LOAD DATA LOCAL INFILE '" + headers + "' INTO TABLE " + copy + "request_headers"},
                      dir + "/floor.out");
    }
    client(e, {"\\copy (SELECT * FROM " + kite + "requests) TO '" + requests + "'",
               "\\copy (SELECT * FROM " + kite + "request_headers) TO '" + headers + "'",
               "CREATE TABLE " + copy + "requests (LIKE " + kite + "requests INCLUDING ALL)",
               "CREATE TABLE " + copy + "request_headers (LIKE " + kite + "request_headers INCLUDING ALL)"},
           dir + "/floor.out");
    return client(e, {"\\copy " + copy + "requests FROM '" + requests + "'",
                      "\\copy " + copy + "request_headers FROM '" + headers + "'"},
                  dir + "/floor.out");
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: db_import [requests (100000)]   (the servers need the environment that "
                        "tests/services/start.sh writes)";
    const std::vector<std::string> words = benchopt::parse(argc, argv, usage, {}, true);
    if (words.size() > 1)
        benchopt::refuse(usage, "unexpected argument '" + words[1] + "'");
    const int requests = words.empty() ? 100000 : benchopt::at_least(usage, words[0], "requests");
    QCoreApplication app(argc, argv);
    const std::string tool = (QCoreApplication::applicationDirPath() + "/orreryctl").toStdString();
    const double rows = double(requests) * (1 + k_headers);

    std::printf("%-7s %9s %12s %12s %7s\n", "engine", "rows", "import r/s", "floor r/s", "ratio");
    QTemporaryDir sqlite_dir;
    Engine sqlite;
    engine("sqlite", sqlite);
    for (const char* name : {"sqlite", "psql", "mysql"}) {
        Engine e;
        if (!engine(name, e)) {
            std::printf("%-7s skipped: no server configured\n", name);
            continue;
        }
        QTemporaryDir other;
        const QString dir = e.prefix.isEmpty() ? sqlite_dir.path() : other.path();
        if (!prepare(e, dir, requests)) {
            std::printf("%-7s preparing failed\n", name);
            drop(e, dir);
            continue;
        }
        const Child exported = run({tool, "-c", ini(dir), "database", "export", "-f", (dir + "/export.txt").toStdString()},
                                   dir + "/stdout.txt");
        const Child ours = run({tool, "-c", ini(dir), "database", "import", "-y", "-f", (dir + "/export.txt").toStdString()},
                               dir + "/stdout.txt");
        const Child floor = floor_load(e, dir);
        if (exported.status != 0 || ours.status != 0 || floor.status != 0)
            std::printf("%-7s export status %d, import status %d, floor status %d\n", name, exported.status,
                        ours.status, floor.status);
        const double ours_rate = rows / ours.seconds, floor_rate = rows / floor.seconds;
        std::printf("%-7s %9.0f %12.0f %12.0f %7.2f\n", name, rows, ours_rate, floor_rate, ours_rate / floor_rate);
        std::fflush(stdout);
        drop(e, dir);
    }

    // SQLite (the data imported above) to a new PostgreSQL set, the file kept to be measured.
    Engine psql;
    QTemporaryDir to;
    if (!engine("psql", psql) || !prepare(psql, to.path(), 0)) {
        std::printf("migrate skipped: no server configured\n");
        drop(psql, to.path());
        return 0;
    }
    const Child migrated = run({tool, "-c", ini(to.path()), "database", "migrate", "-y", "-k", ini(sqlite_dir.path())},
                               to.path() + "/stdout.txt", {"TMPDIR=" + to.path().toStdString()});
    qint64 size = 0;
    for (const QFileInfo& f : QDir(to.path()).entryInfoList({QStringLiteral("orrery_db_migration_*.txt")}, QDir::Files))
        size += f.size();
    std::printf("migrate sqlite to psql: status %d, %.1f s, %.0f rows/s, temporary file %.1f MiB\n", migrated.status,
                migrated.seconds, rows / migrated.seconds, double(size) / (1024.0 * 1024.0));
    drop(psql, to.path());
    return 0;
}
