// Code-trace retention: one cleanup run over a catalogue of 1e5 traces, with the count, age and size
// limits each asking for a little (so all three counts run and ten traces go with their files),
// through the plug-in's cleanup against the same statements run with plain QSqlQuery on a
// connection of its own (counts, the oldest ids, then per trace its row read and deleted in one
// transaction, the files removed after the commit). The ten traces come back before every run.
// SQLite in a temporary folder, and PostgreSQL when the tests' server is named by the
// ORRERY_TEST_PG_* variables (tests/services/start.sh). Prints the best time of each and the
// ratio of the floor's time to ours (target >= 0.8).
//   ct_retention [-n traces (100000)] [-r runs (5)]

#include "bench_options.h"
#include "../tests/orrery/ext/ox_ct/ox_ct_neighbours.h"

#include <ox_ct_args.h>
#include <ox_ct_cleanup.h>
#include <ox_ct_db_schema.h>
#include <ox_ct_queue.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <VLogger.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// At 20 this exceeds the ten rows that floorRun() deletes in one go, so the cap on the batch, not
// the count limit, decides how many traces leave the table.
constexpr int k_over = 20;

struct Setup {
    VDb::Type type;
    QString prefix;
};

// One instance serves one database. start() must return true before ours() or floor() is called,
// since both need the planted rows and the ct-floor connection. The two sides work on the same
// tables, and restore() puts the missing rows back ahead of each timed run, so both find the same
// ten traces to delete.
class Bench
{
public:
    Bench(VDb::Type type, int traces) : m_type(type), m_traces(traces) {}

    bool start()
    {
        VornPHPX::ConfigFile config{QString(), QString()};
        if (m_type == VDb::Type::Sqlite) {
            config.add_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
            config.add_value(QStringLiteral("database.path"), m_tmp.path());
        } else {
            // An unset host ends the PostgreSQL round here; main() reports it as skipped and the
            // exit status is not affected.
            const QString host = qEnvironmentVariable("ORRERY_TEST_PG_HOST");
            if (host.isEmpty())
                return false;
            config.add_value(QStringLiteral("database.type"), QStringLiteral("psql"));
            config.add_value(QStringLiteral("database.sslmode"), QStringLiteral("disable"));
            config.add_value(QStringLiteral("database.hostname"), host);
            config.add_value(QStringLiteral("database.port"), qEnvironmentVariable("ORRERY_TEST_PG_PORT"));
            config.add_value(QStringLiteral("database.username"), qEnvironmentVariable("ORRERY_TEST_PG_USER"));
            config.add_value(QStringLiteral("database.password"), qEnvironmentVariable("ORRERY_TEST_PG_PASSWORD"));
            config.add_value(QStringLiteral("database.dbname"), qEnvironmentVariable("ORRERY_TEST_PG_DB"));
            // The process id in the prefix keeps two benchmark processes on one server apart, and
            // lets the destructor drop tables by name without touching another run's.
            config.add_value(QStringLiteral("database_prefix"), QStringLiteral("ctbench%1").arg(QCoreApplication::applicationPid()));
        }
        if (!VDb::Manager::init(config, QStringLiteral("ctbench"), &m_manager))
            return false;
        m_handler = m_manager->create_handler(QStringLiteral("codetracing"), m_args.database_prefix);
        m_args.path = m_tmp.filePath(QStringLiteral("traces"));
        // The limits stay at zero while the rows are planted and m_around starts; the working
        // values follow only when that has succeeded.
        m_args.history_traces = m_args.history_time = m_args.history_size = 0;
        QDir().mkpath(m_args.path);
        if (!m_handler || !CT::DbSchema::init(m_handler))
            return false;
        plant();
        if (!m_around.start(m_args, m_handler))
            return false;
        // Each limit asks for a little: the count for k_over, the age for the oldest few, the size
        // for one less than all.
        m_args.history_traces = m_traces - k_over;
        m_args.history_time = 30;
        m_args.history_size = int((qint64(m_traces - 1) * 1000 + (1 << 20) - 1) >> 20);
        return openFloor();
    }

    // Runs after a failed start() too, so m_around.stop() may be called without a successful
    // m_around.start(). SQLite needs no drops because its files lie under m_tmp and go with it.
    ~Bench()
    {
        m_around.stop();
        if (m_type != VDb::Type::Sqlite && m_manager) {
            VDb::Query q(m_handler->connection(QString()));
            for (const char* table : {"traces", "targets", "nodes", "properties"})
                q.exec(QStringLiteral("DROP TABLE IF EXISTS {prefix}_%1 CASCADE").arg(QLatin1String(table)), m_handler->vars());
        }
        // Connection names are global to the process and the next Bench registers this one again,
        // so it has to be removed here. The handle returned by database() is gone at the end of
        // this statement, before removeDatabase() runs.
        QSqlDatabase::database(QStringLiteral("ct-floor")).close();
        QSqlDatabase::removeDatabase(QStringLiteral("ct-floor"));
    }

    // The best time of the plug-in's run, and of the same statements through plain QSqlQuery, in
    // milliseconds; -1 when a run failed or deleted other than ten traces.
    double ours(int runs)
    {
        return best(runs, [this] { return bool(m_around.queue->cleanup()->cleanup()); });
    }
    double floor(int runs)
    {
        return best(runs, [this] { return floorRun(); });
    }

private:
    // Keeps the minimum, which is the figure least disturbed by other load. Restoring the rows and
    // checking the result stay outside the timed span.
    template <typename Run> double best(int runs, const Run& run)
    {
        double fastest = 1e300;
        for (int i = 0; i < runs; ++i) {
            restore();
            QElapsedTimer t;
            t.start();
            if (!run())
                return -1;
            fastest = std::min(fastest, t.nsecsElapsed() / 1e6);
            // Ten must agree with the cap in floorRun() and with the number of rows plant()
            // remembers. A failed count gives -1, which cannot match either, so it also ends the
            // measurement.
            if (table("traces") != m_traces - 10)
                return -1;
        }
        return fastest;
    }

    // Plain QSqlQuery knows nothing of the {prefix} placeholder, so it is replaced here with the
    // handler's prefix; both sides then address the same tables.
    QString sql(const char* text) const
    {
        QString s = QString::fromLatin1(text);
        return s.replace(QStringLiteral("{prefix}"), m_handler->prefix());
    }

    // Returns -1 when the query fails, which callers can tell from an empty table.
    qint64 table(const char* name)
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("ct-floor")));
        q.exec(sql("SELECT COUNT(*) FROM {prefix}_") + QLatin1String(name));
        return q.next() ? q.value(0).toLongLong() : -1;
    }

    // The traces: the oldest 5 beyond the age limit; each 1000 bytes of files.
    void plant()
    {
        VDb::Connection c = m_handler->connection(QString());
        VDb::Query(c).exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('x', '/bench')"), m_handler->vars());
        VDb::Query(c).exec(QStringLiteral("INSERT INTO {prefix}_nodes (name) VALUES ('bench')"), m_handler->vars());
        const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
        // A single transaction and a single prepared statement carry the whole catalogue; a commit
        // per row would make planting very slow.
        VDb::Connection::Transaction transaction(c);
        VDb::Query q(c);
        q.prepare(QStringLiteral("INSERT INTO {prefix}_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                                 "status, filename, size, processed_filename, processed_size) VALUES (:id, 2, 1, 1, :t, 3, "
                                 ":f, 600, :j, 400)"),
                  m_handler->vars());
        for (int i = 1; i <= m_traces; ++i) {
            // Times are in microseconds and rise with i, so ordering by time_usec gives the
            // request ids in order. Rows 1 to 5 lie 40 days back, beyond the 30-day limit; with
            // 100000 traces row 6 is only 99994 microseconds old.
            const qint64 time = i <= 5 ? now - qint64(40) * 86400000000 + i : now - m_traces + i;
            q.bind(QStringLiteral(":id"), i).bind(QStringLiteral(":t"), time);
            // Only the names and sizes are recorded here. No file is created for these rows;
            // restore() makes the files of the ten oldest.
            q.bind(QStringLiteral(":f"), m_args.dumpPath(uint(i))).bind(QStringLiteral(":j"), m_args.jsonPath(uint(i)));
            q.exec();
            if (i <= 10)
                m_oldest << std::tuple{i, time};
        }
        transaction.commit();
    }

    // The ten oldest traces back, with their files.
    void restore()
    {
        // Before the first run the rows are still present and only the files are made; after a run
        // that deleted them, the rows are inserted again. The files are created empty, since the
        // sizes that count are those in the table.
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("ct-floor")));
        for (const auto& [id, time] : m_oldest) {
            for (const QString& path : {m_args.dumpPath(uint(id)), m_args.jsonPath(uint(id))})
                QFile(path).open(QIODevice::WriteOnly);
            q.exec(sql("SELECT COUNT(*) FROM {prefix}_traces WHERE request_id=") + QString::number(id));
            if (q.next() && q.value(0).toInt() > 0)
                continue;
            // The original time is reused, so the same ten traces are the oldest again. The id
            // column is left to the database and differs from run to run, which is why rows are
            // recognised by request_id.
            q.exec(sql("INSERT INTO {prefix}_traces (request_id, dump_reason, target_id, node_id, time_usec, status, "
                       "filename, size, processed_filename, processed_size) VALUES (") +
                   QStringLiteral("%1, 2, 1, 1, %2, 3, '%3', 600, '%4', 400)")
                       .arg(id)
                       .arg(time)
                       .arg(m_args.dumpPath(uint(id)), m_args.jsonPath(uint(id))));
        }
    }

    // Comes last in start(): SQLite's file name is taken from the handler, and the tables must be
    // filled and committed before this second connection reads them. restore() and table() use it
    // as well, so even ours() depends on it.
    bool openFloor()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(m_type == VDb::Type::Sqlite ? QStringLiteral("QSQLITE")
                                                                                  : QStringLiteral("QPSQL"),
                                                    QStringLiteral("ct-floor"));
        if (m_type == VDb::Type::Sqlite) {
            db.setDatabaseName(m_handler->get_db_name());
        } else {
            db.setHostName(qEnvironmentVariable("ORRERY_TEST_PG_HOST"));
            db.setPort(qEnvironmentVariable("ORRERY_TEST_PG_PORT").toInt());
            db.setUserName(qEnvironmentVariable("ORRERY_TEST_PG_USER"));
            db.setPassword(qEnvironmentVariable("ORRERY_TEST_PG_PASSWORD"));
            db.setDatabaseName(qEnvironmentVariable("ORRERY_TEST_PG_DB"));
            db.setConnectOptions(QStringLiteral("sslmode=disable"));
        }
        return db.open();
    }

    // Runs a query for a single number, with at most one bound value, and reuses the caller's
    // query object. Any failure gives -1.
    qint64 count(QSqlQuery& q, const QString& text, const char* name = nullptr, const QVariant& value = QVariant())
    {
        q.prepare(text);
        if (name)
            q.bindValue(QString::fromLatin1(name), value);
        return q.exec() && q.next() ? q.value(0).toLongLong() : -1;
    }

    // Each limit yields a number of traces to delete and the largest wins, up to ten. With 100000
    // traces and a count limit of 99980 the count asks for 20 and the age for 5, so the cap leaves
    // 10.
    bool floorRun()
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("ct-floor"));
        QSqlQuery q(db);
        const qint64 traces = count(q, sql("SELECT COUNT(*) FROM {prefix}_traces"));
        qint64 to_delete = traces - m_args.history_traces;
        const qint64 bound = QDateTime::currentMSecsSinceEpoch() * 1000 - qint64(m_args.history_time) * 86400000000;
        to_delete = std::max(to_delete, count(q, sql("SELECT COUNT(*) FROM {prefix}_traces WHERE time_usec < :time_usec"),
                                              ":time_usec", bound));
        // Sums sizes from the newest row id downwards and counts the rows whose running total
        // stays below the limit; the others are due for deletion. With 1000-byte traces a limit of
        // 1 MiB keeps 1048 of them, as 1048000 is below 1048576 and 1049000 is not.
        const qint64 kept = count(q,
                                  sql("WITH running_total AS (SELECT SUM(size + processed_size) OVER (ORDER BY id DESC) "
                                      "as running_total FROM {prefix}_traces) SELECT COUNT(*) FROM running_total WHERE "
                                      "running_total < :bytes"),
                                  ":bytes", qint64(m_args.history_size) * 1024 * 1024);
        to_delete = std::max(to_delete, traces - kept);
        q.prepare(sql("SELECT request_id FROM {prefix}_traces ORDER BY time_usec LIMIT :cnt"));
        q.bindValue(QStringLiteral(":cnt"), int(std::min<qint64>(to_delete, 10)));
        if (!q.exec())
            return false;
        // The ids are read out first because the same query object is prepared anew for each trace
        // below, which discards this result.
        QList<qint64> ids;
        while (q.next())
            ids << q.value(0).toLongLong();
        QStringList files;
        if (!db.transaction())
            return false;
        for (const qint64 id : ids) {
            q.prepare(sql("SELECT id, filename, processed_filename FROM {prefix}_traces WHERE request_id=:request_id"));
            q.bindValue(QStringLiteral(":request_id"), id);
            if (!q.exec() || !q.next())
                return false;
            const qint64 row = q.value(0).toLongLong();
            files << q.value(1).toString() << q.value(2).toString();
            q.prepare(sql("DELETE FROM {prefix}_traces WHERE id=:id"));
            q.bindValue(QStringLiteral(":id"), row);
            if (!q.exec())
                return false;
        }
        if (!db.commit())
            return false;
        // Files go only after the commit, so a failed transaction cannot leave rows that name
        // missing files. The result of each removal is ignored.
        for (const QString& f : files)
            QFile::remove(f);
        return true;
    }

    VDb::Type m_type;
    int m_traces;
    // Members are destroyed in reverse order, so this folder outlives m_manager and the database
    // files still exist while the manager is torn down.
    QTemporaryDir m_tmp;
    // Holds the limits and file paths that floorRun() reads and that m_around is started with, so
    // both sides work from the same settings.
    CT::Args m_args;
    std::unique_ptr<VDb::Manager> m_manager;
    VDb::Handler* m_handler = nullptr;
    cttest::Neighbours m_around;
    // Request id and time of the ten oldest traces, filled by plant() and read by restore().
    QList<std::tuple<int, qint64>> m_oldest;
};

} // namespace

int main(int argc, char** argv)
{
    int traces = 100000;
    int runs = 5;
    // The minimum of 100 keeps the count limit well above zero: 100 - 20 leaves 80.
    benchopt::parse(argc, argv, "usage: ct_retention [-n traces (100000, at least 100)] [-r runs (5)]",
                    {benchopt::integer("-n", traces, 100), benchopt::integer("-r", runs)});
    QCoreApplication app(argc, argv);
    bool ok = true;
    for (const auto& [type, name] : {std::pair{VDb::Type::Sqlite, "SQLite"}, {VDb::Type::Psql, "PostgreSQL"}}) {
        Bench bench(type, traces);
        if (!bench.start()) {
            std::printf("%s: skipped (no database)\n", name);
            continue;
        }
        // The database manager sets the console's level as its configuration says.
        VLogger::setMaxVerbosity(VLogger::Error);
        const double floor = bench.floor(runs);
        const double ours = bench.ours(runs);
        // Above 1 the plug-in is the faster one: 8 ms for the floor against 10 ms for ours gives
        // 0.8, which just passes. A failed run reports -1, and the checks on both times then turn
        // the exit status to 1.
        const double ratio = ours > 0 ? floor / ours : 0;
        std::printf("%s, %d traces, one cleanup run deleting 10:\n", name, traces);
        std::printf("  CT::Cleanup:             %8.2f ms\n", ours);
        std::printf("  plain QSqlQuery:         %8.2f ms  ratio %.3f (target >= 0.8)\n", floor, ratio);
        ok = ok && ours > 0 && floor > 0 && ratio >= 0.8;
    }
    return ok ? 0 : 1;
}
