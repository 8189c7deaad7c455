// Request-history retention: one cleanup run over what a period between two runs leaves behind (the
// limit and the period's arrivals; every request with headers, superglobals, function statistics,
// an error with its stack trace and three SQL queries in nested transactions), through the
// plug-in's own cleanup (its thread and connections, its passes one after another), while a writer
// of the bench's own goes on adding requests at the arrival rate. Against it, the floors: the same rows, made again,
// deleted by bare set-based DELETE statements per table in one transaction, and on a server also
// split in as many runs of ids on as many connections at once as the cleanup uses. Prints the
// requests deleted per second of each, the ratios, and the run's rate over the arrival rate.
// With -d, a soak instead: the plug-in's storage (KiteDB::Queue) takes the arrivals, each request
// stored at its end with the id and time of its start, so out of id order as the nodes end them:
// most 0 to 3 s after their start, one in a hundred 30 to 120 s after (a long report or upload),
// whose ids lie among those that the cleanup deletes. The plug-in's cleanup runs every -m minutes
// for -d seconds. Prints, per cleanup run, the history at its
// start, how soon it was back under 1.5 times the limit and where it ended; the peak; the deadlocks
// (the server's count on MariaDB, and the log's lines), the retried passes and sets; the runs' rate
// against the floors. Run one per engine at once for engines beside each other.
// The engine is SQLite in a temporary folder, or PostgreSQL or MariaDB from the ORRERY_TEST_PG_* or
// ORRERY_TEST_MYSQL_* variables (tests/services/start.sh).
//   kite_retention [-e sqlite|psql|mysql (psql)] [-l limit (5000)] [-m minutes between runs (3)]
//                  [-a arrivals/s (190)] [-s longest run in seconds (300)] [-d soak seconds (0: one run)]

#include "bench_options.h"
#include "db_bench_support.h"
#include "kite_request_record.h"
#include "../tests/orrery/ext/kite_db/kite_db_application.h"
#include "../tests/orrery/ext/kite_db/kite_db_backlog.h"

#include <log_capture.h>

#include <kite_db_args.h>
#include <kite_db_cleanup.h>
#include <kite_db_queue.h>
#include <kite_db_schema.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <VLogger.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <queue>
#include <random>
#include <regex>
#include <thread>
#include <vector>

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

// The bare deletion of requests first..last with every row they own, by key ranges, in one
// transaction on the calling thread's connection.
void floor_delete(VDb::Handler* h, qint64 first, qint64 last)
{
    VDb::Connection c = h->connection(QString());
    VDb::Connection::Transaction t(c);
    VDb::Query q(c);
    // Rows of request g have ids from k * g up to k * (g + 1) in each table.
    const auto range = [&](const char* table, const char* column, int k) {
        return QStringLiteral("DELETE FROM {prefix}_%1 WHERE %2 >= %3 AND %2 < %4")
            .arg(QLatin1String(table), QLatin1String(column))
            .arg(k * first)
            .arg(k * (last + 1));
    };
    const QStringList statements = {
        range("superglobal_values", "superglobal_id", 1), range("superglobals", "request_id", 1),
        range("response_headers", "request_id", 1),       range("request_headers", "request_id", 1),
        range("user_data", "request_id", 1),              range("errors", "request_id", 1),
        range("function_stats", "request_id", 1),         range("sql_queries", "request_id", 1),
        range("jobqueue_jobs", "request_id", 1),          range("requests", "request_id", 1),
        range("stacktrace_args", "frame_id", 8),          range("stacktrace_frames", "strace_id", 4),
        range("stacktraces", "id", 4),                    range("sql_connections", "id", 2),
        range("sql_transactions", "id", 4),
    };
    for (const QString& s : statements)
        q.exec(s, h->vars());
    t.commit();
}

// The same for requests 1..last split into `connections` runs of ids, each deleted on its own
// connection and thread at once, as the cleanup splits its passes; the seconds until all committed.
double floor_delete(VDb::Handler* h, qint64 last, int connections)
{
    QElapsedTimer f;
    f.start();
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int i = 0; i < connections; ++i) {
        const qint64 first = 1 + last * i / connections;
        const qint64 end = last * (i + 1) / connections;
        threads.emplace_back([h, first, end, &failed] {
            try {
                floor_delete(h, first, end);
            } catch (const VDb::Exception& e) {
                std::fprintf(stderr, "floor failed: %s\n", e.what());
                failed = true;
            }
            h->remove_connection(h->connection(QString()));
        });
    }
    for (std::thread& t : threads)
        t.join();
    return failed ? -1.0 : f.nsecsElapsed() / 1e9;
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


// The server's count of deadlocks since it started (MariaDB), -1 elsewhere.
qint64 server_deadlocks(VDb::Handler* h)
{
    if (h->type() != VDb::Type::Mysql)
        return -1;
    VDb::Query q(h->connection(QString()));
    q.exec(QStringLiteral("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'"));
    return q.next() ? q.value(1).toLongLong() : -1;
}

// The cleanup's passes as its debug lines tell them: when each ended (seconds from `clock`'s start),
// how long it took and how many requests it deleted. Only these lines are kept.
class PassLog
{
public:
    struct Pass {
        double end = 0;
        double ms = 0;
        long deleted = 0;
    };

    explicit PassLog(const QElapsedTimer& clock) : m_name("kite-retention-passes")
    {
        VLogger::addSink(std::make_unique<Sink>(this, clock, m_name), VLogger::Debug);
    }
    ~PassLog() { VLogger::removeSink(m_name); }

    // The passes that ended between `from` and `to`.
    std::vector<Pass> between(double from, double to) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Pass> found;
        for (const Pass& p : m_passes)
            if (p.end >= from && p.end <= to)
                found.push_back(p);
        return found;
    }

private:
    class Sink : public VLogger::Sink
    {
    public:
        Sink(PassLog* owner, const QElapsedTimer& clock, const std::string& name)
            : VLogger::Sink(name), m_owner(owner), m_clock(clock)
        {
        }
        void write(int, std::string_view line) override
        {
            static const std::regex deleted("Deleted ([0-9]+) oldest Kite request");
            static const std::regex took("Kite cleanup took ([0-9]+) msec");
            std::match_results<std::string_view::const_iterator> m;
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            if (std::regex_search(line.begin(), line.end(), m, deleted)) {
                m_deleted = std::stol(m[1].str());
            } else if (std::regex_search(line.begin(), line.end(), m, took)) {
                m_owner->m_passes.push_back({double(m_clock.elapsed()) / 1000.0, std::stod(m[1].str()), m_deleted});
                m_deleted = 0;
            }
        }
        void flush() override {}

    private:
        PassLog* m_owner;
        const QElapsedTimer& m_clock;
        long m_deleted = 0;
    };

    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<Pass> m_passes;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One cleanup run as the soak saw it, times from the soak's start in seconds.
struct Run {
    double start = 0;
    double end = -1;
    long from = 0;        // rows when it started
    long peak = 0;        // the most rows while it ran
    double under = -1;    // when the rows were first back under 1.5 times the limit
    long to = 0;          // rows when it ended
};

int soak(VDb::Handler* handler, const char* engine_name, int limit, int minutes, int rate, int seconds)
{
    OrreryTest::LogCapture warnings(VLogger::Warning);
    reset(handler);
    {
        // The storage's targets and nodes take ids after those that reset() gave.
        VDb::Connection c = handler->connection(QString());
        Backlog::advance_sequences(c);
    }
    kitetest::Application app;
    KiteDB::Args args;
    args.history_time = 0;
    args.history_requests = limit;
    args.cleanup_frequency = minutes;
    KiteDB::Queue queue(args);
    if (!queue.init(&app, handler)) {
        std::fprintf(stderr, "the storage did not start\n");
        return 1;
    }
    KiteDB::Cleanup cleanup(args);
    const qint64 deadlocks_before = server_deadlocks(handler);
    if (!cleanup.start(handler)) {
        std::fprintf(stderr, "the cleanup did not start\n");
        return 1;
    }
    VDb::Connection observer = handler->connection(QStringLiteral("observer"));
    const auto rows = [&] {
        VDb::Query q(observer);
        q.exec(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests"), handler->vars());
        return q.next() ? long(q.value(0).toLongLong()) : -1L;
    };

    // Requests end 0 to 3 s after they start, one in a hundred 30 to 120 s after, in an order of
    // their own: each is stored at its end with the time and id of its start.
    struct Pending {
        qint64 end_ms, id, start_ms;
        bool operator>(const Pending& o) const { return end_ms > o.end_ms; }
    };
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> duration(0, 3000);
    std::uniform_int_distribution<int> long_duration(30000, 120000);
    const VTime::Timestamp epoch = VTime::now();
    QElapsedTimer clock;
    clock.start();
    const PassLog pass_log(clock);
    qint64 started = 0, posted = 0;
    std::vector<Run> runs;
    long peak = 0;
    bool was_running = false;
    qint64 next_sample = 0;
    const double over = 1.5 * limit;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const qint64 now = clock.elapsed();
        for (; started * 1000 / std::max(rate, 1) <= now; ++started)
            pending.push({now + (started % 100 == 99 ? long_duration(random) : duration(random)), started + 1, now});
        while (!pending.empty() && pending.top().end_ms <= now) {
            const Pending p = pending.top();
            pending.pop();
            queue.post_messages(kitebench::request(p.id, epoch + VTime::Duration(p.start_ms / 1000, (p.start_ms % 1000) * 1000000)));
            ++posted;
        }
        // A run is the passes from the timer's until the timer waits again.
        const bool running = cleanup.running() || (cleanup.timer().isActive() && cleanup.timer().interval() == 0);
        if (now >= next_sample || running != was_running) {
            next_sample = now + 100;
            const long n = rows();
            const double t = double(now) / 1000.0;
            peak = std::max(peak, n);
            if (running && !was_running)
                runs.push_back(Run{t, -1, n, n, n < over ? t : -1, 0});
            if (!runs.empty() && runs.back().end < 0) {
                Run& r = runs.back();
                r.peak = std::max(r.peak, n);
                if (r.under < 0 && n < over)
                    r.under = t;
                if (!running) {
                    r.end = t;
                    r.to = n;
                }
            }
            was_running = running;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!pending.empty()) {
        const Pending p = pending.top();
        pending.pop();
        queue.post_messages(kitebench::request(p.id, epoch + VTime::Duration(p.start_ms / 1000, (p.start_ms % 1000) * 1000000)));
        ++posted;
    }
    queue.flush();
    cleanup.stop();
    const long left = rows();
    const qint64 deadlocks = deadlocks_before < 0 ? -1 : server_deadlocks(handler) - deadlocks_before;
    const qint64 stored_max = [&] {
        VDb::Query q(observer);
        q.exec(QStringLiteral("SELECT MAX(request_id) FROM {prefix}_requests"), handler->vars());
        return q.next() ? q.value(0).toLongLong() : -1;
    }();
    handler->remove_connection(std::move(observer));
    queue.finalize(&app);

    std::printf("%s soak: %d s, %d requests/s arriving, stored 0 to 3 s after their start, 1 in 100 30 to 120 s "
                "after (out of id order), limit %d, cleanup every %d minute(s)\n",
                engine_name, seconds, rate, limit, minutes);
    std::printf("  %lld requests posted (%lld dropped by the storage's bound), newest stored id %lld, %ld rows at the end\n",
                (long long)posted, (long long)queue.dropped(), (long long)stored_max, left);
    int within = 0;
    std::vector<double> unders;
    long run_deleted = 0;
    double run_seconds = 0;
    std::vector<double> run_sizes;
    for (const Run& r : runs) {
        if (r.end < 0) {
            std::printf("  run at %6.1f s: %ld rows, cut by the end of the soak\n", r.start, r.from);
            continue;
        }
        const double after = r.under < 0 ? -1 : r.under - r.start;
        if (r.from < over) {
            std::printf("  run at %6.1f s: %ld rows, under 1.5 x limit already, ended at %ld rows after %.1f s\n", r.start,
                        r.from, r.to, r.end - r.start);
            continue;
        }
        unders.push_back(after < 0 ? 1e9 : after);
        within += after >= 0 && after <= 2.0 ? 1 : 0;
        std::printf("  run at %6.1f s: %ld rows (at most %ld), under %.0f after %s, ended at %ld rows after %.1f s\n",
                    r.start, r.from, r.peak, over, after < 0 ? "never" : qPrintable(QString::number(after, 'f', 1) + " s"),
                    r.to, r.end - r.start);
        // Where the run's time went: its passes, and what lay between them.
        const std::vector<PassLog::Pass> passes = pass_log.between(r.start, r.end + 0.2);
        std::vector<double> ms, sizes;
        double busy = 0;
        long deleted = 0;
        for (const PassLog::Pass& p : passes) {
            ms.push_back(p.ms);
            sizes.push_back(double(p.deleted));
            busy += p.ms / 1000.0;
            deleted += p.deleted;
        }
        std::printf("      %zu passes, %ld deleted; requests per pass median %.0f, max %.0f; pass median %.0f ms, max"
                    " %.0f ms, the first %.0f ms; %.1f s in passes, %.1f s between them\n",
                    passes.size(), deleted, median(sizes), sizes.empty() ? 0.0 : *std::max_element(sizes.begin(), sizes.end()),
                    median(ms), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), ms.empty() ? 0.0 : ms.front(), busy,
                    std::max(0.0, r.end - r.start - busy));
        run_deleted += deleted;
        run_seconds += r.end - r.start;
        run_sizes.push_back(double(deleted));
    }
    std::sort(unders.begin(), unders.end());
    std::printf("  history at most %ld rows (%.2f x limit); %d of %zu runs over 1.5 x limit back under it within 2 s",
                peak, double(peak) / limit, within, unders.size());
    if (!unders.empty())
        std::printf(" (median %.1f s, slowest %s)", unders[unders.size() / 2],
                    unders.back() >= 1e9 ? "never" : qPrintable(QString::number(unders.back(), 'f', 1) + " s"));
    std::printf("\n  deadlocks: %s by the server's count; log lines naming one %d, retried passes %d, retried sets %d,"
                " errors %d\n",
                deadlocks < 0 ? "n/a" : qPrintable(QString::number(deadlocks)), warnings.count(QStringLiteral("eadlock")),
                warnings.count(QStringLiteral("; the cleanup runs again")),
                warnings.count(QStringLiteral("; the set goes again")),
                int(std::count_if(warnings.lines().cbegin(), warnings.lines().cend(),
                                  [](const QString& l) { return l.contains(QLatin1String(" ERROR ")); })));
    int shown = 0;
    for (const QString& line : warnings.lines())
        if ((line.contains(QLatin1String(" ERROR ")) || line.contains(QLatin1String("eadlock"))) && shown++ < 5)
            std::printf("    %s\n", qPrintable(line.left(300)));
    // The storage's transactions that the server gave up (a deadlock, a lock wait), each with its
    // requests, which the storage then stores again.
    static const QRegularExpression given_up(QStringLiteral("A transaction of ([0-9]+) inspected requests was given up"));
    long rolled_back = 0;
    for (const QString& line : warnings.lines())
        if (const QRegularExpressionMatch m = given_up.match(line); m.hasMatch())
            rolled_back += m.captured(1).toLong();
    std::printf("  requests rolled back and stored again: %ld\n", rolled_back);

    // The floors in the same run: as many requests as the median run deleted, made again and
    // deleted by bare DELETE statements by key, in one transaction per connection, nothing
    // arriving meanwhile; on one connection, and on as many as the cleanup deletes on at once.
    const qint64 floor_count = qint64(median(run_sizes));
    const int connections = handler->type() == VDb::Type::Sqlite ? 1 : KiteDB::Cleanup::k_connections;
    if (floor_count > 0 && run_seconds > 0) {
        const double ours = double(run_deleted) / run_seconds;
        std::printf("  runs: %ld deleted in %.1f s, %.0f requests/s\n", run_deleted, run_seconds, ours);
        for (const int n : {1, connections}) {
            reset(handler);
            fill(handler, 1, floor_count);
            if (handler->type() == VDb::Type::Mysql)
                wait_for_purge(handler);
            const double floor_seconds = floor_delete(handler, floor_count, n);
            const double bare = double(floor_count) / floor_seconds;
            std::printf("  bare DELETE on %d connection(s): %lld in %.2f s, %.0f requests/s; ratio ours/floor %.3f\n", n,
                        (long long)floor_count, floor_seconds, bare, ours / bare);
            if (connections == 1)
                break;
        }
    }
    return deadlocks <= 0 && within == int(unders.size()) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string engine_name = "psql";
    int limit = 5000;
    int minutes = 3;
    int rate = 190;
    int longest = 300;
    int soak_seconds = 0;
    benchopt::parse(argc, argv,
                    "usage: kite_retention [-e sqlite|psql|mysql (psql)] [-l limit (5000)] [-m minutes between runs (3)]\n"
                    "                      [-a arrivals/s (190)] [-s longest run in seconds (300)]\n"
                    "                      [-d soak seconds (0: one run)]",
                    {benchopt::text("-e", engine_name), benchopt::integer("-l", limit), benchopt::integer("-m", minutes),
                     benchopt::integer("-a", rate, 0), benchopt::integer("-s", longest),
                     benchopt::integer("-d", soak_seconds, 0)});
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
    if (soak_seconds > 0) {
        int soaked = 1;
        try {
            soaked = soak(handler, engine_name.c_str(), limit, minutes, rate, soak_seconds);
        } catch (const VDb::Exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        DbBench::drop(engine, tmp.path());
        return soaked;
    }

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
        floor_delete(handler, 1, last_deleted);
        const double floor_seconds = f.nsecsElapsed() / 1e9;
        const double purge_seconds = engine.mysql ? wait_for_purge(handler) : 0.0;
        // And on as many connections at once as the cleanup deletes on.
        const int connections = handler->type() == VDb::Type::Sqlite ? 1 : KiteDB::Cleanup::k_connections;
        double split_seconds = 0;
        if (connections > 1) {
            reset(handler);
            fill(handler, 1, stored);
            if (engine.mysql)
                wait_for_purge(handler);
            split_seconds = floor_delete(handler, last_deleted, connections);
        }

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
        if (split_seconds > 0)
            std::printf("  set-based DELETE on %d connections: %7lld deleted in %8.2f s  %9.0f requests/s; ratio"
                        " ours/that %.3f\n",
                        connections, (long long)last_deleted, split_seconds, last_deleted / split_seconds,
                        ours_rate / (last_deleted / split_seconds));
        status = finished && (rate <= 0 || ours_rate >= 10.0 * rate) ? 0 : 1;
    } catch (const VDb::Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        status = 1;
    }
    DbBench::drop(engine, tmp.path());
    return status;
}
