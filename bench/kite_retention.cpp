// Request-history retention: one cleanup run over what a period between two runs leaves behind (the
// limit and the period's arrivals; every request with headers, superglobals, function statistics,
// an error with its stack trace and three SQL queries in nested transactions), through the
// plug-in's own cleanup (its thread, its passes one after another), while a writer of the bench's
// own goes on adding requests at the arrival rate. Against it, the floor: the same rows, made again,
// deleted by bare set-based DELETE statements per table in one transaction. Prints the requests
// deleted per second of both, their ratio, and the run's rate over the arrival rate.
// The engine is SQLite in a temporary folder, or PostgreSQL or MariaDB from the ORRERY_TEST_PG_* or
// ORRERY_TEST_MYSQL_* variables (tests/services/start.sh).
//   kite_retention [-e sqlite|psql|mysql (psql)] [-l limit (5000)] [-m minutes between runs (3)]
//                  [-a arrivals/s (190)] [-s longest run in seconds (300)]

#include "bench_options.h"
#include "db_bench_support.h"
#include "../tests/orrery/ext/kite_db/kite_db_backlog.h"

#include <kite_db_args.h>
#include <kite_db_cleanup.h>
#include <kite_db_schema.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <VLogger.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using kitetest::Backlog;

qint64 scalar(VDb::Handler* h, const QString& sql)
{
    VDb::Query q(h->connection(QString()));
    q.exec(sql, h->vars());
    return q.next() ? q.value(0).toLongLong() : -1;
}

// Requests first..last with their rows, in one transaction.
void fill(VDb::Handler* h, qint64 first, qint64 last)
{
    VDb::Connection c = h->connection(QString());
    VDb::Connection::Transaction t(c);
    Backlog{first, last}.fill(c);
    t.commit();
}

// Every row of every table, targets and nodes made again.
void reset(VDb::Handler* h)
{
    VDb::Connection c = h->connection(QString());
    VDb::Connection::Transaction t(c);
    VDb::Query q(c);
    for (const char* table : {"superglobal_values", "superglobals", "response_headers", "request_headers", "user_data",
                              "errors", "function_stats", "sql_queries", "jobqueue_jobs", "requests", "stacktrace_args",
                              "stacktrace_frames", "stacktraces", "sql_connections", "sql_transactions", "targets",
                              "nodes"})
        q.exec(QStringLiteral("DELETE FROM {prefix}_%1").arg(QLatin1String(table)), h->vars());
    Backlog::fill_targets_and_nodes(c);
    t.commit();
}

// The writer that adds `rate` requests a second, a tenth at a time, after request `after`.
class Arrivals
{
public:
    Arrivals(VDb::Handler* h, qint64 after, int rate) : m_handler(h), m_next(after + 1), m_rate(rate) {}
    ~Arrivals() { stop(); }

    void start()
    {
        if (m_rate <= 0)
            return;
        m_thread = std::thread([this] {
            const qint64 step = std::max(1, m_rate / 10);
            auto due = std::chrono::steady_clock::now();
            try {
                while (!m_stop) {
                    // A batch that met a deadlock with the cleanup goes again, as the storage's do.
                    try {
                        fill(m_handler, m_next, m_next + step - 1);
                    } catch (const VDb::Deadlock&) {
                        ++m_deadlocks;
                        continue;
                    }
                    m_next += step;
                    due += std::chrono::milliseconds(100);
                    std::this_thread::sleep_until(due);
                }
            } catch (const VDb::Exception& e) {
                std::fprintf(stderr, "arrivals failed: %s\n", e.what());
            }
            m_handler->remove_connection(m_handler->connection(QString()));
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 next() const { return m_next; }
    int deadlocks() const { return m_deadlocks; }

private:
    VDb::Handler* m_handler;
    std::atomic<qint64> m_next;
    int m_rate;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_deadlocks{0};
    std::thread m_thread;
};

// The bare deletion of requests 1..last with every row they own, by key ranges, in one transaction.
void floor_delete(VDb::Handler* h, qint64 last)
{
    VDb::Connection c = h->connection(QString());
    VDb::Connection::Transaction t(c);
    VDb::Query q(c);
    const QString g = QString::number(last + 1);
    const QStringList statements = {
        "DELETE FROM {prefix}_superglobal_values WHERE superglobal_id < " + g,
        "DELETE FROM {prefix}_superglobals WHERE request_id < " + g,
        "DELETE FROM {prefix}_response_headers WHERE request_id < " + g,
        "DELETE FROM {prefix}_request_headers WHERE request_id < " + g,
        "DELETE FROM {prefix}_user_data WHERE request_id < " + g,
        "DELETE FROM {prefix}_errors WHERE request_id < " + g,
        "DELETE FROM {prefix}_function_stats WHERE request_id < " + g,
        "DELETE FROM {prefix}_sql_queries WHERE request_id < " + g,
        "DELETE FROM {prefix}_jobqueue_jobs WHERE request_id < " + g,
        "DELETE FROM {prefix}_requests WHERE request_id < " + g,
        "DELETE FROM {prefix}_stacktrace_args WHERE frame_id < 8 * " + g,
        "DELETE FROM {prefix}_stacktrace_frames WHERE strace_id < 4 * " + g,
        "DELETE FROM {prefix}_stacktraces WHERE id < 4 * " + g,
        "DELETE FROM {prefix}_sql_connections WHERE id < 2 * " + g,
        "DELETE FROM {prefix}_sql_transactions WHERE id < 4 * " + g,
    };
    for (const QString& s : statements)
        q.exec(s, h->vars());
    t.commit();
}

// MariaDB purges the rows that a transaction deleted after it commits, on threads of its own: the
// passes of a run pay for the purge of the passes before them as they go, the floor's one
// transaction only after its clock stopped. The undo logs not yet purged, to wait for that.
// -1 where the server does not tell (its user lacks the PROCESS privilege).
qint64 unpurged(VDb::Handler* h)
{
    try {
        return scalar(h, QStringLiteral("SELECT COUNT FROM information_schema.INNODB_METRICS WHERE NAME='trx_rseg_history_len'"));
    } catch (const VDb::Exception&) {
        return -1;
    }
}

// Waits until the server purged what committed so far (at most a minute); the seconds it took, or
// a negative number where the server does not tell.
double wait_for_purge(VDb::Handler* h)
{
    QElapsedTimer t;
    t.start();
    qint64 left = 0;
    while ((left = unpurged(h)) > 0 && t.elapsed() < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return left < 0 ? -1.0 : t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    std::string engine_name = "psql";
    int limit = 5000;
    int minutes = 3;
    int rate = 190;
    int longest = 300;
    benchopt::parse(argc, argv,
                    "usage: kite_retention [-e sqlite|psql|mysql (psql)] [-l limit (5000)] [-m minutes between runs (3)]\n"
                    "                      [-a arrivals/s (190)] [-s longest run in seconds (300)]",
                    {benchopt::text("-e", engine_name), benchopt::integer("-l", limit), benchopt::integer("-m", minutes),
                     benchopt::integer("-a", rate, 0), benchopt::integer("-s", longest)});
    QCoreApplication app(argc, argv);

    DbBench::Engine engine{};
    if (!DbBench::engine(engine_name.c_str(), engine)) {
        std::printf("%s: skipped (no database server in the environment)\n", engine_name.c_str());
        return 0;
    }
    QTemporaryDir tmp;
    {
        QFile ini(tmp.filePath(QStringLiteral("orreryd.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            return 1;
        ini.write(QStringLiteral("orreryd.database.path=%1\n").arg(tmp.path()).toUtf8());
        for (const QString& d : std::as_const(engine.directives))
            ini.write(("orreryd." + d + "\n").toUtf8());
    }
    const VornPHPX::ConfigFile config = VornPHPX::ConfigFile::load(tmp.filePath(QStringLiteral("orreryd.ini")), "orreryd");
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, QStringLiteral("retentionbench"), &manager))
        return 1;
    VDb::Handler* handler = manager->create_handler(QStringLiteral("k_ite"), QStringLiteral("kite"));
    if (!handler || !KiteDB::Schema::create(handler))
        return 1;
    // The database manager sets the console's level as its configuration says.
    VLogger::setMaxVerbosity(VLogger::Error);

    const qint64 stored = limit + qint64(rate) * 60 * minutes;
    int status = 0;
    try {
        reset(handler);
        fill(handler, 1, stored);
        {
            VDb::Connection c = handler->connection(QString());
            Backlog::advance_sequences(c);
        }

        // Ours: the plug-in's cleanup run, the writer adding requests meanwhile.
        KiteDB::Args args;
        args.history_time = 0;
        args.history_requests = limit;
        args.cleanup_frequency = minutes;
        KiteDB::Cleanup cleanup(args);
        Arrivals arrivals(handler, stored, rate);
        arrivals.start();
        QElapsedTimer t;
        t.start();
        bool finished = cleanup.start(handler);
        while (finished && (cleanup.running() || (cleanup.timer().isActive() && cleanup.timer().interval() == 0))) {
            if (t.elapsed() > qint64(longest) * 1000) {
                finished = false;
                break;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        const double seconds = t.nsecsElapsed() / 1e9;
        arrivals.stop();
        cleanup.stop();
        const qint64 arrived = arrivals.next() - stored - 1;
        const qint64 left = scalar(handler, QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests"));
        const qint64 deleted = stored + arrived - left;
        const qint64 last_deleted = scalar(handler, QStringLiteral("SELECT MIN(request_id) FROM {prefix}_requests")) - 1;

        // The floor: the same requests made again, deleted by key ranges.
        reset(handler);
        fill(handler, 1, stored);
        if (engine.mysql)
            wait_for_purge(handler);
        QElapsedTimer f;
        f.start();
        floor_delete(handler, last_deleted);
        const double floor_seconds = f.nsecsElapsed() / 1e9;
        const double purge_seconds = engine.mysql ? wait_for_purge(handler) : 0.0;

        const double ours_rate = deleted / seconds;
        const double floor_rate = last_deleted / floor_seconds;
        std::printf("%s: %lld requests stored, limit %d, %d requests/s arriving (%lld during the run, %d batches"
                    " again after a deadlock)\n",
                    engine_name.c_str(), (long long)stored, limit, rate, (long long)arrived, arrivals.deadlocks());
        std::printf("  KiteDB::Cleanup run:  %7lld deleted in %8.2f s  %9.0f requests/s%s\n", (long long)deleted,
                    seconds, ours_rate, finished ? "" : " (stopped unfinished)");
        std::printf("  set-based DELETE:     %7lld deleted in %8.2f s  %9.0f requests/s\n", (long long)last_deleted,
                    floor_seconds, floor_rate);
        if (purge_seconds >= 0 && engine.mysql) {
            const double purged_rate = last_deleted / (floor_seconds + purge_seconds);
            std::printf("  the same and its purge: %7lld deleted in %8.2f s  %9.0f requests/s (ratio ours/that %.3f)\n",
                        (long long)last_deleted, floor_seconds + purge_seconds, purged_rate, ours_rate / purged_rate);
        }
        std::printf("  ratio ours/floor %.3f; ours / arrival rate %.1f (target >= 10)\n", ours_rate / floor_rate,
                    rate > 0 ? ours_rate / rate : 0.0);
        status = finished && (rate <= 0 || ours_rate >= 10.0 * rate) ? 0 : 1;
    } catch (const VDb::Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        status = 1;
    }
    DbBench::drop(engine, tmp.path());
    return status;
}
