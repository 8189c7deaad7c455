// Soak: the real orreryd (SQLite in WAL mode, or PostgreSQL or MariaDB from the ORRERY_TEST_PG_*
// or ORRERY_TEST_MYSQL_* variables that tests/services/start.sh writes; small retention limits,
// every cleanup each minute or as chosen) under a steady mix for a chosen time. Simulated nodes (driver processes of the bench's own) send
// paced inspected requests, one PHP error event in ten requests and one code trace in fifty; a
// client on the local socket polls kiteh.get_requests, mon.get_issues, ct.get_traces and the
// namespaces' version calls each second. Printed every interval: the daemon's RSS and descriptors,
// the rows of the main tables, the database sizes and p50/p99 of each polled call; at the end the
// slopes after warm-up, the request history's peaks and how each cleanup brought it back.
//   soak [-d seconds (1200)] [-n nodes (8)] [-p driver processes (2)] [-r requests/s (192)]
//        [-i report interval in seconds (30)] [-l request-history limit (5000)]
//        [-t code-trace limit (50)] [-e sqlite|psql|mysql (sqlite)] [-c request-history cleanup minutes (1)]

#include "bench_options.h"
#include "db_bench_support.h"
#include "node_drivers.h"
#include "node_sim.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <pwd.h>
#include <unistd.h>

namespace {

using benchdrive::percentile;

// Requests per second of one node, handed to the drivers through the environment.
double node_rate()
{
    // The drivers and main share no options, so the rate reaches them by this variable. Text that
    // atof cannot read gives 0, which the floor raises to 0.1; the period of 1 / rate therefore
    // stays finite, at most 10 s. Without the variable a node sends 24 a second, which is what the
    // defaults work out to: 192 requests/s over 8 nodes.
    const char* value = std::getenv("ORRERY_SOAK_NODE_RATE");
    return value ? std::max(0.1, std::atof(value)) : 24.0;
}

nodesim::Step step(uint16_t type, std::string payload)
{
    return nodesim::Step{type, std::move(payload), std::nullopt, std::nullopt};
}

// One inspected request; every tenth with a PHP error and its monitoring event, every fiftieth
// with a code trace of its own.
std::vector<nodesim::Step> request_steps(long index, int32_t request_id)
{
    using namespace nodesim;
    // A plain request has 15 steps: these three, the eight of the loop below and the four that
    // close it. The order matters to the mix: the start comes first, the optional error and trace
    // go in between, and the shutdown pair ends the list.
    std::vector<Step> steps{step(RINIT, defaultPayload(RINIT)), step(RINIT_DATA, rinitData("node-sim", "soak")),
                            step(MON_SERVER_VARS, defaultPayload(MON_SERVER_VARS))};
    for (const uint16_t type : {KITE_REQUEST_HEADERS, KITE_SUPERGLOBALS, KITE_RAW_POST_DATA, KITE_FUNCTIONS,
                                KITE_STORAGE, KITE_SQL_CONNECTIONS, KITE_SQL_TRANSACTIONS, KITE_SQL_QUERIES})
        steps.push_back(step(type, defaultPayload(type)));
    if (index % 10 == 0) {
        steps.push_back(step(KITE_ERROR, defaultPayload(KITE_ERROR)));
        steps.push_back(step(MON_PHP_ERROR, monitorPayload(4, "PHP Error", 2)));
    }
    // 50 is a multiple of 10, so a request with a trace carries the PHP error as well. Index 0
    // passes both tests, so a node that starts there sends both in its first request.
    if (index % 50 == 0) {
        steps.push_back(step(CT_REQUESTED, defaultPayload(CT_REQUESTED)));
        // The dump is built from the id the daemon gave this request, so each trace belongs to the
        // request around it; nothing else in the list depends on the id.
        for (Step& s : codeTraceSteps(fixtureDump(uint32_t(request_id))))
            steps.push_back(std::move(s));
    }
    // These steps must stay last, since they hold the response data and then the shutdown of the
    // request opened above.
    for (const uint16_t type : {KITE_RESPONSE_HEADERS, KITE_RESPONSE_BODY, RSHUTDOWN_DATA, RSHUTDOWN})
        steps.push_back(step(type, defaultPayload(type)));
    return steps;
}

// Logs one simulated node in and sends requests at a fixed pace until the deadline, adding to the
// totals its driver process hands back. The deadline is tested between requests, so one that has
// begun is played to its end. A failed login counts as a single failure and ends the node.
void node_loop(int node, const std::string& endpoint, benchdrive::Clock::time_point until, benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    nodesim::LegacyNode peer(context, endpoint, 10000);
    if (!peer.login("soak-" + std::to_string(node))) {
        ++totals.failures;
        return;
    }
    // The period is computed in fractional seconds and cut to the clock's own ticks: 24 requests/s
    // give about 41.7 ms.
    const auto period = std::chrono::duration_cast<benchdrive::Clock::duration>(std::chrono::duration<double>(1.0 / node_rate()));
    // Nodes start spread over one period, so that the load is even.
    auto next = benchdrive::Clock::now() + period * node / 8;
    // The index starts at the node's number so that errors and traces do not fall on the same turn
    // for different nodes. Node 0 sends an error at once, while node 3 counts 3, 4 and so on, and
    // sends its first at index 10, its eighth request.
    for (long index = node; benchdrive::Clock::now() < until; index += 1) {
        // Turns are set on an absolute timeline, not measured from the end of the last request. A
        // node held up by slow replies finds its next turns already past, does not sleep, and
        // catches up, so the average rate holds as long as the daemon can keep pace.
        std::this_thread::sleep_until(next);
        next += period;
        const auto id = peer.getRequestId();
        // Without an id there is no request to play. The turn is spent all the same: the index and
        // the next start have their new values, so the pace and the mix go on.
        if (!id) {
            ++totals.failures;
            continue;
        }
        const auto steps = request_steps(index, *id);
        const auto replies = peer.play(steps);
        // One missing reply or one NACK makes the whole request a failure. The reply at i answers
        // the step at i, which is how the event steps are found below; an event is counted as sent
        // even if its request failed.
        bool all = true;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            all = all && replies[i] && replies[i]->type() != nodesim::NACK;
            if (steps[i].type == nodesim::MON_PHP_ERROR)
                ++totals.events;
        }
        // The extra one stands for the exchange that fetched the request id.
        totals.messages += long(replies.size()) + 1;
        ++(all ? totals.requests : totals.failures);
    }
}

// A JSON-RPC session on the daemon's local socket, logged in by the peer's user.
class Client
{
public:
    // Each step of the handshake waits for the answer to the one before: READY, then IDENT and
    // ACK, then JSONRPC and SID. An answer that times out comes back empty from line(), matches
    // none of these and ends in false.
    bool open(const QString& path, const QByteArray& user)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000) || !line().startsWith("READY"))
            return false;
        m_socket.write("IDENT " + user + "\n");
        m_socket.flush();
        if (line() != "ACK\n")
            return false;
        m_socket.write("JSONRPC\n");
        m_socket.flush();
        return line().startsWith("SID ");
    }

    // The round trip of one call in milliseconds; negative when it failed.
    double call(const QByteArray& method, const QByteArray& params)
    {
        // The time runs from before the write until the reply has been read and parsed, so the
        // client's own JSON parsing is part of the figure, and a large reply weighs more.
        QElapsedTimer clock;
        clock.start();
        // The id is raised before it is sent, so ids start at 1. The params are pasted in as they
        // are and must already be valid JSON; the empty line after the object ends the message.
        m_socket.write("{\"id\":" + QByteArray::number(++m_id) + ",\"method\":\"" + method + "\",\"params\":" + params +
                       "}\n\n");
        m_socket.flush();
        for (;;) {
            const QByteArray reply = line();
            // Empty means that no data came in time or the connection is gone; blank lines never
            // get this far, as line() skips them.
            if (reply.isEmpty())
                return -1;
            // Notifications carry no id of ours.
            const QJsonObject object = QJsonDocument::fromJson(reply).object();
            // A message without an id reads as 0, which no call uses. A late reply to a call that
            // had timed out has a lower id and is passed over too, so it cannot be taken for this
            // one's.
            if (object.value("id").toInteger() != m_id)
                continue;
            // An error reply has our id but no result; it counts as a failed call and its time is
            // dropped.
            return object.contains("result") ? double(clock.nsecsElapsed()) / 1e6 : -1;
        }
    }

private:
    QByteArray line()
    {
        // Replies end with an empty line; their text is one line.
        for (;;) {
            // The 10 s limit applies to each wait for more data, not to the whole line, so a long
            // reply that keeps arriving is not cut off.
            while (!m_socket.canReadLine())
                if (!m_socket.waitForReadyRead(10000))
                    return {};
            const QByteArray text = m_socket.readLine();
            if (text != "\n")
                return text;
        }
    }

    QLocalSocket m_socket;
    qint64 m_id = 0;
};

// Read-only counts from the daemon's databases: its SQLite files, or its tables on the server.
class Observer
{
public:
    Observer(const QString& dir, const DbBench::Engine& engine) : m_dir(dir), m_engine(engine)
    {
        // An empty prefix means SQLite: no server connection is made, and rows() opens the files
        // as they are first asked for.
        if (m_engine.prefix.isEmpty())
            return;
        const char* server = m_engine.mysql ? "MYSQL" : "PG";
        QSqlDatabase db = QSqlDatabase::addDatabase(m_engine.mysql ? "QMYSQL" : "QPSQL", QStringLiteral("soak-observer"));
        db.setHostName(QString::fromStdString(DbBench::server_var(server, "HOST")));
        db.setPort(std::stoi(DbBench::server_var(server, "PORT")));
        db.setUserName(QString::fromStdString(DbBench::server_var(server, "USER")));
        db.setPassword(QString::fromStdString(DbBench::server_var(server, "PASSWORD")));
        db.setDatabaseName(QString::fromStdString(DbBench::server_var(server, "DB")));
        if (!db.open())
            std::fprintf(stderr, "observer: cannot open the server's database\n");
    }
    ~Observer()
    {
        for (auto& [name, db] : m_dbs)
            sqlite3_close(db);
        if (!m_engine.prefix.isEmpty()) {
            // The temporary handle is gone at the end of this statement. Qt wants no handle on a
            // connection in use when it is removed, which is also why the class keeps the
            // connection's name and not a QSqlDatabase member.
            QSqlDatabase::database(QStringLiteral("soak-observer")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("soak-observer"));
        }
    }

    long rows(const QString& database, const char* table)
    {
        if (!m_engine.prefix.isEmpty())
            return long(server_value(QStringLiteral("SELECT COUNT(*) FROM %1_%2").arg(m_engine.prefix, table)));
        // A reference into the map, so the open below fills the slot itself and later counts reuse
        // the connection.
        sqlite3*& db = m_dbs[database];
        if (!db) {
            if (sqlite3_open_v2(QDir(m_dir).filePath(database + ".db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                                nullptr) != SQLITE_OK)
                return -1;
            // The daemon writes to the same file, so a count that meets a lock retries for up to 2
            // s before it fails.
            sqlite3_busy_timeout(db, 2000);
        }
        sqlite3_stmt* stmt = nullptr;
        // Stays -1 if the statement cannot be prepared or gives no row, which tells a failed count
        // from an empty table. Finalizing a null statement does nothing, so both paths can share
        // the call below.
        long value = -1;
        const QByteArray sql = QByteArray("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = long(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }

    // The database with its write-ahead log, or its tables with their indexes on the server, in MiB.
    double size_mib(const QString& database) const
    {
        if (!m_engine.prefix.isEmpty()) {
            // The tables of the handler, named by its prefix: the database's name but for k_ite.
            const QString tables = QStringLiteral("%1\\_%2\\_%%")
                                       .arg(m_engine.prefix, database == QLatin1String("k_ite") ? QStringLiteral("kite") : database);
            // SUM over no rows is NULL, which COALESCE turns into 0. In the PostgreSQL query only
            // ordinary tables are selected, because pg_total_relation_size already adds their
            // indexes, which would otherwise count twice.
            const QString sql = m_engine.mysql
                                    ? QStringLiteral("SELECT COALESCE(SUM(data_length + index_length), 0) FROM "
                                                     "information_schema.tables WHERE table_schema = DATABASE() AND "
                                                     "table_name LIKE '%1'")
                                    : QStringLiteral("SELECT COALESCE(SUM(pg_total_relation_size(c.oid)), 0) FROM pg_class c "
                                                     "WHERE c.relkind = 'r' AND c.relname LIKE '%1'");
            return double(server_value(sql.arg(tables))) / (1024.0 * 1024.0);
        }
        const QString base = QDir(m_dir).filePath(database + ".db");
        // QFileInfo gives size 0 for a file that does not exist, so a missing log adds nothing.
        return double(QFileInfo(base).size() + QFileInfo(base + "-wal").size()) / (1024.0 * 1024.0);
    }

private:
    qint64 server_value(const QString& sql) const
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("soak-observer")));
        return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
    }

    QString m_dir;
    DbBench::Engine m_engine;
    std::map<QString, sqlite3*> m_dbs;
};

// The kernel gives VmRSS in kB: a value of 204800 becomes 200 MiB. The result is -1 if the process
// has gone or the line is absent.
double rss_mib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return double(line.mid(6).trimmed().split(' ').first().toLongLong()) / 1024.0;
    return -1;
}

long descriptors(qint64 pid)
{
    return long(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Least-squares slope of `y` over `x`.
double slope(const std::vector<double>& x, const std::vector<double>& y)
{
    // Both vectors must have the same length, as y is read by x's indexes. For x = 1, 1.5, 2 and y
    // = 100, 101, 102 the sums give d = 3 * 7.25 - 4.5 * 4.5 = 1.5 and a numerator of 3 * 455.5 -
    // 4.5 * 303 = 3, so the slope is 2. Fewer than two points, or points that share one x, give 0.
    const double n = double(x.size());
    if (x.size() < 2)
        return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// A table's rows sampled each second: the peak, and each fall (a cleanup) with where it ended.
struct Falls {
    struct Fall {
        double at, seconds;
        long from, to;
    };
    long max = 0;
    // In this field -1 means that there is no sample yet; in the next one it means that no fall is
    // under way.
    long previous = -1;
    long falling_from = -1;
    double started = 0;
    std::vector<Fall> falls;

    void sample(double now, long rows)
    {
        max = std::max(max, rows);
        // A fall opens at the first lower sample and closes at the first that is not lower.
        // Samples of 5800, 5200, 5000 and 5050 at 11, 12, 13 and 14 s store one fall: begun at 12
        // s, 2 s long, from 5800 to 5000. While rows keep dropping neither branch runs. A fall
        // still open at the last sample is not stored.
        if (previous >= 0 && rows < previous && falling_from < 0) {
            falling_from = previous;
            started = now;
        } else if (falling_from >= 0 && rows >= previous) {
            falls.push_back({started, now - started, falling_from, previous});
            falling_from = -1;
        }
        previous = rows;
    }

    void print() const
    {
        for (const Fall& f : falls)
            std::printf("  cleanup at %6.0f s: %ld -> %ld rows in %.0f s\n", f.at, f.from, f.to, f.seconds);
    }
};

// The name is the key of the timing maps and the column's title; the method and params go into the
// message as they stand.
struct Call {
    const char* name;
    QByteArray method;
    QByteArray params;
};

const Call k_calls[] = {
    {"kiteh.get_requests", "kiteh.get_requests", "{}"},
    {"mon.get_issues", "mon.get_issues", "{}"},
    {"ct.get_traces", "ct.get_traces", "{\"count\":20}"},
    {"kiteh.version", "kiteh.version", "{}"},
    {"mon.version", "mon.version", "{}"},
    {"ct.version", "ct.version", "{}"},
};

// The database is the SQLite file's name without its ending. The table has no server prefix, which
// Observer adds.
struct Table {
    const char* database;
    const char* table;
};

// The order here is the order of the report's columns, for the header and the rows alike.
const Table k_tables[] = {
    {"k_ite", "kite_requests"},     {"k_ite", "kite_sql_queries"},  {"monitor", "monitor_events"},
    {"monitor", "monitor_issues"},  {"monitor", "monitor_requests"}, {"codetracing", "codetracing_traces"},
};

} // namespace

int main(int argc, char** argv)
{
    // The driver processes are this same program, started again by Drivers below, so this test
    // must come before the options are parsed and a daemon is started.
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv, [](const std::string&) { return benchdrive::NodeLoop(node_loop); });

    int seconds = 1200, nodes = 8, processes = 2, interval = 30, history = 5000, traces = 50, cleanup = 1;
    double rate = 192;
    std::string engine_name = "sqlite";
    benchopt::parse(argc, argv,
                    "usage: soak [-d seconds (1200)] [-n nodes (8)] [-p driver processes (2)] [-r requests/s (192)]\n"
                    "            [-i report interval in seconds (30)] [-l request-history limit (5000)]\n"
                    "            [-t code-trace limit (50)] [-e sqlite|psql|mysql (sqlite)]\n"
                    "            [-c request-history cleanup minutes (1)]",
                    {benchopt::integer("-d", seconds), benchopt::integer("-n", nodes), benchopt::integer("-p", processes),
                     benchopt::real("-r", rate, 1.0), benchopt::integer("-i", interval), benchopt::integer("-l", history),
                     benchopt::integer("-t", traces), benchopt::text("-e", engine_name), benchopt::integer("-c", cleanup)});
    QCoreApplication app(argc, argv);
    DbBench::Engine engine{};
    if (!DbBench::engine(engine_name.c_str(), engine)) {
        std::fprintf(stderr, "no %s server in the environment (tests/services/start.sh)\n", engine_name.c_str());
        return 2;
    }
    // Each process gets the same number of nodes, so the count is rounded down to a multiple: 10
    // nodes in 4 processes become 8, two in each. The first line keeps the quotient from being 0.
    processes = std::min(processes, nodes);
    nodes = nodes / processes * processes;
    // Set before the drivers start, as they inherit the environment. Dividing by the rounded count
    // keeps the total rate as asked.
    qputenv("ORRERY_SOAK_NODE_RATE", QByteArray::number(rate / nodes));

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    // Declared before the daemon and the observer, so it is destroyed after them and the directory
    // outlives both.
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("traces"));
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    // Each arg() fills the lowest marker left, whatever its place in the text. The calls below
    // must therefore keep the order history, path, traces, cleanup, though %4 stands in the first
    // line.
    QString settings = QStringLiteral("orreryd.kite_db.history_requests=%1\norreryd.kite_db.cleanup_frequency=%4\n"
                                      "orreryd.codetracing.path=%2\norreryd.codetracing.history_traces=%3\n"
                                      "orreryd.codetracing.cleanup_frequency=1\n"
                                      "orreryd.monitor.cleanup_frequency=1\norreryd.monitor.history_time=1\n")
                           .arg(history)
                           .arg(dir.filePath("traces"))
                           .arg(traces)
                           .arg(cleanup);
    // A server's directives come after the SQLite ones of the daemon's configuration, which they
    // override.
    for (const QString& d : std::as_const(engine.directives))
        settings += "orreryd." + d + "\n";
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, build, dir,
                                  {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "ox_zmq", "kite_db", "ox_ct"},
                                  socket_path, rep, pub, settings))
        return 1;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return 1;
    Client client;
    if (!client.open(socket_path, getpwuid(getuid())->pw_name)) {
        std::fprintf(stderr, "no JSON-RPC session on %s\n", qPrintable(socket_path));
        return 1;
    }
    Observer observer(dir.path(), engine);
    // Taken while the daemon runs, since processId() returns 0 once it has ended.
    const qint64 pid = daemon.processId();

    std::printf("soak on %s: %d s, %d nodes in %d processes, %.0f requests/s (1 PHP error in 10, 1 code trace in 50), "
                "kite_db.history_requests=%d, codetracing.history_traces=%d, request-history cleanup every %d "
                "minute(s), the others each minute\n",
                engine_name.c_str(), seconds, nodes, processes, rate, history, traces, cleanup);
    std::printf("%6s %7s %4s", "t/s", "RSS/MiB", "fds");
    for (const Table& t : k_tables)
        std::printf(" %s", t.table);
    std::printf(" | db MiB: k_ite monitor codetracing | p50/p99 ms:");
    for (const Call& c : k_calls)
        std::printf(" %s", c.name);
    std::printf("\n");
    std::fflush(stdout);

    benchdrive::Drivers drivers(QCoreApplication::applicationFilePath(), QStringLiteral("soak"), endpoint, processes,
                                nodes / processes, seconds);
    QElapsedTimer clock;
    clock.start();
    // The window holds the timings since the last report; each report prints its percentiles,
    // appends it to the whole and clears it.
    std::map<std::string, std::vector<double>> window, whole;
    std::map<std::string, long> failed;
    // Samples of the interval reports, for the slopes.
    std::vector<double> at, rss, fds, k_ite_mib, monitor_mib, ct_mib, history_rows, trace_rows;
    // The request history and the code traces each second: their peaks, and each cleanup's fall.
    Falls history_falls, trace_falls;
    qint64 next_report = qint64(interval) * 1000;
    // The loop also ends when the daemon dies, so that the summary is still printed.
    while (clock.elapsed() < qint64(seconds) * 1000 && daemon.state() == QProcess::Running) {
        const qint64 second_start = clock.elapsed();
        for (const Call& c : k_calls) {
            const double ms = client.call(c.method, c.params);
            if (ms < 0)
                ++failed[c.name];
            else
                window[c.name].push_back(ms);
        }
        const double now = double(clock.elapsed()) / 1000.0;
        const long rows = observer.rows("k_ite", "kite_requests");
        const long trace_count = observer.rows("codetracing", "codetracing_traces");
        history_falls.sample(now, rows);
        trace_falls.sample(now, trace_count);

        if (clock.elapsed() >= next_report) {
            // Moved on by a fixed step and not from the present time, so one late report does not
            // push back those after it.
            next_report += qint64(interval) * 1000;
            // Minutes, which makes the slopes at the end per minute.
            at.push_back(now / 60.0);
            rss.push_back(rss_mib(pid));
            fds.push_back(double(descriptors(pid)));
            k_ite_mib.push_back(observer.size_mib("k_ite"));
            monitor_mib.push_back(observer.size_mib("monitor"));
            ct_mib.push_back(observer.size_mib("codetracing"));
            history_rows.push_back(double(rows));
            trace_rows.push_back(double(trace_count));
            std::printf("%6.0f %7.1f %4.0f", now, rss.back(), fds.back());
            // Each count is padded to the length of its table's name and so lines up under the
            // header.
            for (const Table& t : k_tables)
                std::printf(" %*ld", int(std::strlen(t.table)), observer.rows(t.database, t.table));
            std::printf(" | %6.1f %6.1f %6.1f |", k_ite_mib.back(), monitor_mib.back(), ct_mib.back());
            for (const Call& c : k_calls) {
                std::vector<double>& w = window[c.name];
                std::printf(" %.1f/%.1f", percentile(w, 0.5), percentile(w, 0.99));
                whole[c.name].insert(whole[c.name].end(), w.begin(), w.end());
                w.clear();
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        // The calls and counts use up part of the second: after 180 ms the sleep is 820 ms. If
        // they took longer, the next round starts at once; msleep takes an unsigned value, so a
        // negative rest must not reach it.
        const qint64 rest = 1000 - (clock.elapsed() - second_start);
        if (rest > 0)
            QThread::msleep(rest);
    }
    bool complete = false;
    const benchdrive::Totals sent = drivers.wait(&complete);
    // Read before terminate(), or the stop asked for here would look like a crash.
    const bool alive = daemon.state() == QProcess::Running;
    QElapsedTimer term;
    term.start();
    daemon.terminate();
    daemon.waitForFinished(60000);
    const double stop_seconds = double(term.nsecsElapsed()) / 1e9;
    // Comes after the wait for the daemon's end, so that its tables are not dropped under it while
    // it shuts down.
    DbBench::drop(engine, dir.path());

    std::printf("\nsent: %ld requests (%ld failed), %ld PHP error events, %ld messages%s; daemon %s, stopped in %.2f s\n",
                sent.requests, sent.failures, sent.events, sent.messages, complete ? "" : " (a driver did not report)",
                alive ? "up to the end" : "DIED", stop_seconds);
    std::printf("request history: limit %d, at most %ld rows\n", history, history_falls.max);
    history_falls.print();
    std::printf("code traces: limit %d, at most %ld rows\n", traces, trace_falls.max);
    trace_falls.print();
    std::printf("p50/p99/max of the whole run (ms):\n");
    for (const Call& c : k_calls) {
        const std::vector<double>& w = whole[c.name];
        std::printf("  %-20s %6.1f %6.1f %7.1f (%zu calls, %ld failed, %zu over 100 ms)\n", c.name, percentile(w, 0.5),
                    percentile(w, 0.99), percentile(w, 1.0), w.size(), failed[c.name],
                    std::size_t(std::count_if(w.begin(), w.end(), [](double v) { return v > 100; })));
    }
    // The first two reports are the warm-up.
    const auto after = [&](const std::vector<double>& v) {
        // With fewer than two reports the minimum moves the start to the end, giving an empty
        // vector and a slope of 0. The times are cut in the same way as the values, which keeps
        // the pairs matched.
        return std::vector<double>(v.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(v.size())), v.end());
    };
    const std::vector<double> t = after(at);
    std::printf("slopes after warm-up, per minute: RSS %+.3f MiB, descriptors %+.3f, k_ite.db %+.3f MiB, monitor.db "
                "%+.3f MiB, codetracing.db %+.3f MiB, request-history rows %+.1f, code-trace rows %+.2f\n",
                slope(t, after(rss)), slope(t, after(fds)), slope(t, after(k_ite_mib)), slope(t, after(monitor_mib)),
                slope(t, after(ct_mib)), slope(t, after(history_rows)), slope(t, after(trace_rows)));
    // Success needs a report from each driver and a daemon that was still running. Failed
    // requests, slow calls and slopes are printed for the reader and do not change the exit code.
    return complete && alive ? 0 : 1;
}
