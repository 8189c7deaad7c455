// Ingest: simulated nodes (driver processes of the bench's own) send whole PHP requests, each with
// one monitoring event of every PHP type, through the real orreryd (the sample rules) for a while,
// on SQLite in WAL mode or on the tests' PostgreSQL or MariaDB server (ORRERY_TEST_PG_* and
// ORRERY_TEST_MYSQL_*, as tests/services/start.sh writes them). Printed: events acknowledged and
// stored per second over the load window, the events the daemon dropped (its mon.version count), the
// backlog at the end of the load and how long it took to drain, the longest a node waited for the
// replies of one request (a bound on its wait for any one reply), and the latency of a new
// local-socket connection that calls mon.version (p50, p99, max) during the load. The ceiling: what
// the same nodes get answered by a bare REQ/REP echo after the daemon stopped. The floor, in the
// same run: the bare client library writing the same rows in batched transactions (SQLite: prepared
// statements; libpq and the MariaDB C client: many rows per statement, ids by RETURNING or from the
// first insert id).
//   ingest [-e sqlite|psql|mysql] [-n nodes (32)] [-p driver processes (4)] [-d seconds (20)]

#include "bench_options.h"
#include "db_bench_support.h"
#include "node_drivers.h"
#include "node_sim.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <pwd.h>
#include <unistd.h>
#include <variant>

namespace {

using benchdrive::percentile;

struct EventKind {
    uint16_t message;
    int type;
    const char* rule;
    std::optional<int64_t> measure;
};

// One event of every PHP type, each matched by a rule of the sample rules.
const EventKind k_events[] = {
    {nodesim::MON_PHP_ERROR, 4, "PHP Error", 2},
    {nodesim::MON_REQUEST_SLOW_EXEC, 2, "Slow Request Execution", 3000},
    {nodesim::MON_REQUEST_HIGH_MEM_USAGE, 3, "High Memory Usage", 256 << 20},
    {nodesim::MON_FUNCTION_SLOW_EXEC, 0, "Slow Function Execution", 2000},
    {nodesim::MON_FUNCTION_ERROR, 1, "Function Error", std::nullopt},
    {nodesim::MON_CUSTOM, 5, "Custom Event", std::nullopt},
};
constexpr long k_events_per_request = long(std::size(k_events));

std::vector<nodesim::Step> request_steps()
{
    std::vector<nodesim::Step> steps;
    for (uint16_t type : {nodesim::GET_REQUEST_ID, nodesim::RINIT, nodesim::RINIT_DATA, nodesim::MON_SERVER_VARS})
        steps.push_back({type, nodesim::defaultPayload(type), std::nullopt, std::nullopt});
    for (const EventKind& e : k_events)
        steps.push_back({e.message, nodesim::monitorPayload(e.type, e.rule, e.measure), std::nullopt, std::nullopt});
    steps.push_back({nodesim::RSHUTDOWN, {}, std::nullopt, std::nullopt});
    return steps;
}

// Plays whole requests until the deadline: what the node got answered goes to `totals`.
void play_requests(nodesim::LegacyNode& peer, benchdrive::Clock::time_point until, benchdrive::Totals& totals)
{
    const auto steps = request_steps();
    while (benchdrive::Clock::now() < until) {
        const auto start = benchdrive::Clock::now();
        const auto replies = peer.play(steps);
        totals.longest_us = std::max(totals.longest_us, long(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                 benchdrive::Clock::now() - start)
                                                                 .count()));
        bool all = true;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const bool ok = replies[i] && replies[i]->type() != nodesim::NACK;
            all = all && ok;
            if (ok && steps[i].type >= nodesim::MON_FUNCTION_ERROR && steps[i].type <= nodesim::MON_CUSTOM)
                ++totals.events;
        }
        totals.messages += long(replies.size());
        if (all)
            ++totals.requests;
        else
            ++totals.failures;
    }
}

// A node logs in, then plays whole requests until the deadline. Against the echo, which sends the
// login back rather than answering it, the login only needs a reply.
void run_node(int node, const std::string& endpoint, benchdrive::Clock::time_point until, benchdrive::Totals& totals,
              bool echo)
{
    zmq::context_t context(1);
    nodesim::LegacyNode peer(context, endpoint, 10000);
    const std::string host = "ingest-" + std::to_string(node);
    const bool in = echo ? peer.exchange(nodesim::buildFrame(nodesim::LOGIN, {}, nodesim::defaultPayload(nodesim::LOGIN, host)))
                               .has_value()
                         : peer.login(host).has_value();
    if (!in) {
        ++totals.failures;
        return;
    }
    play_requests(peer, until, totals);
}

// A read-only view of the daemon's monitoring database.
class Observer
{
public:
    Observer(const DbBench::Engine& engine, const QString& sqlite_path) : m_name(QStringLiteral("observer"))
    {
        if (engine.prefix.isEmpty()) {
            m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            m_db.setDatabaseName(sqlite_path);
            m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
            m_tables = QStringLiteral("monitor");
        } else {
            const char* server = engine.mysql ? "MYSQL" : "PG";
            const auto var = [server](const char* suffix) { return QString::fromStdString(DbBench::server_var(server, suffix)); };
            m_db = QSqlDatabase::addDatabase(engine.mysql ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"), m_name);
            m_db.setHostName(var("HOST"));
            m_db.setPort(var("PORT").toInt());
            m_db.setUserName(var("USER"));
            m_db.setPassword(var("PASSWORD"));
            m_db.setDatabaseName(var("DB"));
            m_tables = engine.prefix + QStringLiteral("_monitor");
        }
        if (!m_db.open())
            std::fprintf(stderr, "observer: %s\n", qPrintable(m_db.lastError().text()));
    }

    long value(const QString& sql)
    {
        QSqlQuery query(m_db);
        return query.exec(sql) && query.next() ? long(query.value(0).toLongLong()) : 0;
    }
    // Ids are handed out in order from 1: the largest is the number of rows.
    long events() { return value(QStringLiteral("SELECT MAX(id) FROM %1_events").arg(m_tables)); }
    long requests() { return value(QStringLiteral("SELECT MAX(id) FROM %1_requests").arg(m_tables)); }

private:
    QString m_name;
    QSqlDatabase m_db;
    QString m_tables;
};

// CPU seconds (user and system) of the daemon's monitoring storage thread, found by its name; -1
// when it is not there.
double storage_thread_cpu(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("monitoring"))
            continue;
        QFile stat(tasks.filePath(tid + "/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray line = stat.readAll();
        // After the name in parentheses: state is field 3, utime and stime fields 14 and 15.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return -1;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// Requests in one transaction of a floor: about as many events as a batch of the daemon's storage
// thread holds.
constexpr long k_floor_batch = 4000 / k_events_per_request;

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds()
{
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
}

// The same rows as the store writes for `requests` requests, with bare SQLite: statements prepared
// once, bound and stepped, one transaction per batch. Events per second.
class Floor
{
public:
    explicit Floor(const QString& path)
    {
        sqlite3_open(path.toUtf8().constData(), &m_db);
        // As the daemon sets up its SQLite connections with a write-ahead log.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA temp_store=MEMORY");
    }
    ~Floor()
    {
        for (auto& [sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }

    double run(long requests)
    {
        const double cpu_start = thread_cpu_seconds();
        QElapsedTimer clock;
        clock.start();
        const long per_batch = k_floor_batch;
        const QByteArray url = "/index.php";
        const QByteArray hash = QCryptographicHash::hash(url, QCryptographicHash::Md5).toHex();
        for (long r = 0; r < requests; ++r) {
            if (r % per_batch == 0)
                exec("BEGIN IMMEDIATE");
            const qint64 request_id = 1000000 + r;
            const qint64 time = 1700000000000000 + r;
            qint64 target = step("SELECT id, url FROM monitor_targets WHERE url_hash=?", {hash});
            if (target == 0)
                target = step("INSERT INTO monitor_targets (url_hash, url) VALUES (?, ?)", {hash, url});
            qint64 node = step("SELECT id FROM monitor_nodes WHERE name=?", {QByteArray("ingest-1")});
            if (node == 0)
                node = step("INSERT INTO monitor_nodes (name) VALUES (?)", {QByteArray("ingest-1")});
            step("INSERT INTO monitor_requests (request_id, php_major_version, php_minor_version, php_release, "
                 "time_usec, method, target_id, node_id, pid, traceparent) VALUES (?, 8, 2, 7, ?, 'GET', ?, ?, 42, NULL)",
                 {request_id, time, target, node});
            const qint64 global = step("INSERT INTO monitor_superglobals (request_id, name) VALUES (?, '_SERVER')",
                                       {request_id});
            step("INSERT INTO monitor_superglobal_values (superglobal_id, key, string_value) VALUES (?, "
                 "'REQUEST_METHOD', 'POST')",
                 {global});
            for (const EventKind& e : k_events) {
                const qint64 issue =
                    step("INSERT INTO monitor_issues (agg_key, rule_name, event_type, severity, first_time_usec, "
                         "last_time_usec, count) VALUES (NULL, ?, ?, 0, ?, ?, 1)",
                         {QByteArray(e.rule), qint64(e.type), time, time});
                const qint64 event = step("INSERT INTO monitor_events (request_id, issue_id, time_usec, "
                                          "codetrace_status) VALUES (?, ?, ?, -1)",
                                          {request_id, issue, time});
                step("INSERT INTO monitor_functions (event_id, function_name, file_name, line_no) VALUES (?, "
                     "'handle', '/srv/app/index.php', 12)",
                     {event});
                switch (e.type) {
                case 0:
                case 2:
                case 3:
                    step("INSERT INTO monitor_event_data (event_id, int_value) VALUES (?, ?)", {event, qint64(2000000)});
                    break;
                case 4:
                    step("INSERT INTO monitor_php_errors (event_id, error_type, error_type_str, file_name, line_no, "
                         "message) VALUES (?, 2, 'E_WARNING', '/srv/app/index.php', 12, 'Division by zero')",
                         {event});
                    break;
                case 5:
                    step("INSERT INTO monitor_custom_events (event_id, type, text) VALUES (?, 'checkout', "
                         "'cart abandoned')",
                         {event});
                    break;
                default:
                    break;
                }
            }
            if ((r + 1) % per_batch == 0 || r + 1 == requests)
                exec("COMMIT");
        }
        m_cpu_seconds = thread_cpu_seconds() - cpu_start;
        return double(requests * k_events_per_request) / (double(clock.nsecsElapsed()) / 1e9);
    }

    // CPU seconds of the last run.
    double cpu_seconds() const { return m_cpu_seconds; }

private:
    using Value = std::variant<qint64, QByteArray>;

    void exec(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

    // Binds and steps; the first column of a row, else the id of an inserted row, else 0.
    qint64 step(const char* sql, std::initializer_list<Value> values)
    {
        sqlite3_stmt*& stmt = m_statements[sql];
        if (!stmt && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s: %s\n", sql, sqlite3_errmsg(m_db));
            std::abort();
        }
        int i = 0;
        for (const Value& v : values) {
            ++i;
            if (const auto* n = std::get_if<qint64>(&v))
                sqlite3_bind_int64(stmt, i, *n);
            else {
                const QByteArray& b = std::get<QByteArray>(v);
                sqlite3_bind_text(stmt, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            }
        }
        qint64 result = 0;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            result = sqlite3_column_int64(stmt, 0);
        else if (sqlite3_stmt_readonly(stmt) == 0)
            result = sqlite3_last_insert_rowid(m_db);
        sqlite3_reset(stmt);
        return result;
    }

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    double m_cpu_seconds = 0;
};

// The same rows into the daemon's own tables (after the daemon stopped) with the bare client library
// of a server: libpq or the MariaDB C client, one transaction per batch, up to 1,000 rows per
// INSERT, the ids of new rows from RETURNING (PostgreSQL) or from the first insert id (MariaDB
// gives a multi-row insert consecutive ids). Events per second.
class ServerFloor
{
public:
    explicit ServerFloor(const DbBench::Engine& engine) : m_mysql(engine.mysql), m_tables(engine.prefix.toStdString() + "_monitor")
    {
        const char* server = m_mysql ? "MYSQL" : "PG";
        const auto var = [server](const char* suffix) { return DbBench::server_var(server, suffix); };
        if (m_mysql) {
            m_my = mysql_init(nullptr);
            if (!mysql_real_connect(m_my, var("HOST").c_str(), var("USER").c_str(), var("PASSWORD").c_str(),
                                    var("DB").c_str(), unsigned(std::stoi(var("PORT"))), nullptr, 0))
                fail(mysql_error(m_my));
        } else {
            const std::string info = "host=" + var("HOST") + " port=" + var("PORT") + " user=" + var("USER") +
                                     " password=" + var("PASSWORD") + " dbname=" + var("DB") + " sslmode=disable";
            m_pg = PQconnectdb(info.c_str());
            if (PQstatus(m_pg) != CONNECTION_OK)
                fail(PQerrorMessage(m_pg));
        }
    }
    ~ServerFloor()
    {
        if (m_my)
            mysql_close(m_my);
        if (m_pg)
            PQfinish(m_pg);
    }

    double run(long requests)
    {
        const double cpu_start = thread_cpu_seconds();
        QElapsedTimer clock;
        clock.start();
        const std::string url = "/index.php";
        const std::string hash = QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Md5).toHex().toStdString();
        const qint64 target = insert("_targets (url_hash, url)", {"('" + hash + "', '" + url + "')"}, true).at(0);
        const qint64 node = insert("_nodes (name)", {"('ingest-floor-" + std::to_string(::getpid()) + "')"}, true).at(0);
        for (long first = 0; first < requests; first += k_floor_batch) {
            const long count = std::min(k_floor_batch, requests - first);
            exec("BEGIN");
            std::vector<std::string> rows;
            auto request_id = [&](long r) { return std::to_string(1000000000 + first + r); };
            auto time = [&](long r) { return std::to_string(1700000000000000 + first + r); };
            for (long r = 0; r < count; ++r)
                rows.push_back("(" + request_id(r) + ", 8, 2, 7, " + time(r) + ", 'GET', " + std::to_string(target) +
                               ", " + std::to_string(node) + ", 42, NULL)");
            insert("_requests (request_id, php_major_version, php_minor_version, php_release, time_usec, method, "
                   "target_id, node_id, pid, traceparent)",
                   rows, false);
            rows.clear();
            for (long r = 0; r < count; ++r)
                rows.push_back("(" + request_id(r) + ", '_SERVER')");
            const std::vector<qint64> globals = insert("_superglobals (request_id, name)", rows, true);
            rows.clear();
            for (const qint64 global : globals)
                rows.push_back("(" + std::to_string(global) + ", 'REQUEST_METHOD', 'POST')");
            insert("_superglobal_values (superglobal_id, value_key, string_value)", rows, false);
            rows.clear();
            for (long r = 0; r < count; ++r)
                for (const EventKind& e : k_events)
                    rows.push_back("(NULL, '" + std::string(e.rule) + "', " + std::to_string(e.type) + ", 0, " + time(r) +
                                   ", " + time(r) + ", 1)");
            const std::vector<qint64> issues =
                insert("_issues (agg_key, rule_name, event_type, severity, first_time_usec, last_time_usec, count)", rows,
                       true);
            rows.clear();
            for (long r = 0; r < count; ++r)
                for (long e = 0; e < k_events_per_request; ++e)
                    rows.push_back("(" + request_id(r) + ", " + std::to_string(issues[size_t(r * k_events_per_request + e)]) +
                                   ", " + time(r) + ", -1)");
            const std::vector<qint64> events = insert("_events (request_id, issue_id, time_usec, codetrace_status)", rows, true);
            std::vector<std::string> functions, data, errors, customs;
            for (size_t i = 0; i < events.size(); ++i) {
                const std::string event = std::to_string(events[i]);
                functions.push_back("(" + event + ", 'handle', '/srv/app/index.php', 12)");
                switch (k_events[i % size_t(k_events_per_request)].type) {
                case 0:
                case 2:
                case 3:
                    data.push_back("(" + event + ", 2000000)");
                    break;
                case 4:
                    errors.push_back("(" + event + ", 2, 'E_WARNING', '/srv/app/index.php', 12, 'Division by zero')");
                    break;
                case 5:
                    customs.push_back("(" + event + ", 'checkout', 'cart abandoned')");
                    break;
                default:
                    break;
                }
            }
            insert("_functions (event_id, function_name, file_name, line_no)", functions, false);
            insert("_event_data (event_id, int_value)", data, false);
            insert("_php_errors (event_id, error_type, error_type_str, file_name, line_no, message)", errors, false);
            insert("_custom_events (event_id, type, text)", customs, false);
            exec("COMMIT");
        }
        m_cpu_seconds = thread_cpu_seconds() - cpu_start;
        return double(requests * k_events_per_request) / (double(clock.nsecsElapsed()) / 1e9);
    }

    double cpu_seconds() const { return m_cpu_seconds; }

private:
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "floor: %s\n", what);
        std::exit(1);
    }

    void exec(const std::string& sql)
    {
        if (m_mysql) {
            if (mysql_real_query(m_my, sql.data(), sql.size()) != 0)
                fail(mysql_error(m_my));
            return;
        }
        PGresult* result = PQexec(m_pg, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            fail(PQerrorMessage(m_pg));
        PQclear(result);
    }

    // "INSERT INTO <tables><table and columns> VALUES <rows>", 1,000 rows per statement; the new ids
    // in the order of the rows when asked for.
    std::vector<qint64> insert(const std::string& into, const std::vector<std::string>& rows, bool ids)
    {
        std::vector<qint64> result;
        for (size_t first = 0; first < rows.size(); first += 1000) {
            const size_t count = std::min<size_t>(1000, rows.size() - first);
            std::string sql = "INSERT INTO " + m_tables + into + " VALUES ";
            for (size_t i = 0; i < count; ++i)
                sql += (i ? "," : "") + rows[first + i];
            if (m_mysql) {
                exec(sql);
                const qint64 id = qint64(mysql_insert_id(m_my));
                if (mysql_affected_rows(m_my) != count)
                    fail("affected rows differ from the rows sent");
                for (size_t i = 0; ids && i < count; ++i)
                    result.push_back(id + qint64(i));
                continue;
            }
            if (ids)
                sql += " RETURNING id";
            PGresult* res = PQexec(m_pg, sql.c_str());
            if (PQresultStatus(res) != (ids ? PGRES_TUPLES_OK : PGRES_COMMAND_OK))
                fail(PQerrorMessage(m_pg));
            std::vector<qint64> batch;
            for (int i = 0; ids && i < PQntuples(res); ++i)
                batch.push_back(std::atoll(PQgetvalue(res, i, 0)));
            PQclear(res);
            std::sort(batch.begin(), batch.end());
            result.insert(result.end(), batch.begin(), batch.end());
        }
        return result;
    }

    bool m_mysql;
    std::string m_tables;
    PGconn* m_pg = nullptr;
    MYSQL* m_my = nullptr;
    double m_cpu_seconds = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv, [](const std::string& mode) {
            return benchdrive::NodeLoop([echo = mode == "echo"](int node, const std::string& endpoint,
                                                                 benchdrive::Clock::time_point until,
                                                                 benchdrive::Totals& totals) {
                run_node(node, endpoint, until, totals, echo);
            });
        });

    QCoreApplication app(argc, argv);
    int nodes = 32, processes = 4, seconds = 20;
    std::string engine_name = "sqlite";
    const char* usage = "usage: ingest [-e sqlite|psql|mysql (sqlite)] [-n nodes (32)] [-p driver processes (4)] "
                        "[-d seconds (20)]";
    benchdrive::parse_load_options(argc, argv, usage, nodes, processes, seconds, nullptr, &engine_name);
    DbBench::Engine engine{};
    if (engine_name != "sqlite" && engine_name != "psql" && engine_name != "mysql")
        benchopt::refuse(usage, "unknown engine '" + engine_name + "'");
    if (!DbBench::engine(engine_name.c_str(), engine)) {
        std::fprintf(stderr, "no %s server: export the environment of tests/services/start.sh\n", engine_name.c_str());
        return 2;
    }
    QString settings = QStringLiteral("orreryd.monitor.aggregate_events=no\n");
    for (const QString& directive : engine.directives)
        settings += QStringLiteral("orreryd.") + directive + QLatin1Char('\n');

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    const QString socket_path = dir.filePath("orreryd.sock");
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, build, dir, {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "ox_zmq", "kite_db"},
                                  socket_path, rep, pub, settings))
        return 1;
    // The server's tables of this run go at the end, whatever the outcome.
    struct Tables {
        const DbBench::Engine& engine;
        QString dir;
        ~Tables() { DbBench::drop(engine, dir); }
    } tables{engine, dir.path()};
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return 1;
    const QByteArray user = getpwuid(getuid())->pw_name;
    if (benchdrive::login_and_call(socket_path, user) < 0) {
        std::fprintf(stderr, "orreryd does not answer mon.version on %s\n", qPrintable(socket_path));
        return 1;
    }
    Observer observer(engine, dir.filePath("monitor.db"));
    // SQLite's floor writes a copy of the schema, empty; a server's writes the daemon's own tables
    // after the daemon stopped.
    if (engine.prefix.isEmpty()) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(dir.filePath("monitor.db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        for (const char* name : {"floor.db", "floor-traffic.db"})
            sqlite3_exec(db, QStringLiteral("VACUUM INTO '%1'").arg(dir.filePath(name)).toUtf8().constData(), nullptr,
                         nullptr, nullptr);
        sqlite3_close(db);
    }

    const long events_before = observer.events(), requests_before = observer.requests();
    const double cpu_before = storage_thread_cpu(daemon.processId());
    benchdrive::Drivers drivers(QCoreApplication::applicationFilePath(), QStringLiteral("ingest"), endpoint, processes,
                                nodes / processes, seconds);
    QElapsedTimer clock;
    clock.start();
    std::vector<double> latencies;
    int failed_logins = 0;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const double ms = benchdrive::login_and_call(socket_path, user);
        if (ms < 0)
            ++failed_logins;
        else
            latencies.push_back(ms);
        QThread::msleep(20);
    }
    bool complete = false;
    const benchdrive::Totals sent = drivers.wait(&complete);
    const double load_seconds = double(clock.nsecsElapsed()) / 1e9;
    const long events_at_end = observer.events() - events_before;

    // The backlog drains: until every acknowledged event is stored or counted as dropped by the
    // daemon, or nothing moves for 5 s.
    QElapsedTimer drain, still;
    drain.start();
    still.start();
    long events_stored = events_at_end, dropped = 0;
    benchdrive::login_and_call(socket_path, user, &dropped);
    while (events_stored + std::max(0L, dropped) < sent.events && still.elapsed() < 5000) {
        QThread::msleep(5);
        const long now = observer.events() - events_before;
        if (now != events_stored)
            still.restart();
        events_stored = now;
        if (events_stored + std::max(0L, dropped) < sent.events && still.elapsed() > 100)
            benchdrive::login_and_call(socket_path, user, &dropped);
    }
    const double drain_ms = events_stored == events_at_end ? 0.0 : double(drain.nsecsElapsed()) / 1e6;
    const long requests_stored = observer.requests() - requests_before;
    benchdrive::login_and_call(socket_path, user, &dropped);
    const double storage_cpu = storage_thread_cpu(daemon.processId()) - cpu_before;

    daemon.terminate();
    daemon.waitForFinished(60000);
    if (events_stored < sent.events) {
        // What the daemon said about it.
        QFile log(dir.filePath("orreryd.log"));
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "orreryd.log, last lines:\n%s\n", log.readAll().right(3000).constData());
    }

    // What the same nodes' round trips carry on this machine when nothing is done with them: the
    // most that any daemon could be sent, whatever it stores.
    const int echo_seconds = std::min(seconds, 5);
    benchdrive::Totals echoed;
    bool echo_complete = false;
    {
        const std::string at = "tcp://127.0.0.1:" + std::to_string(benchdrive::free_port());
        benchdrive::Echo echo(at);
        benchdrive::Drivers echo_drivers(QCoreApplication::applicationFilePath(), QStringLiteral("echo"), at, processes,
                                         nodes / processes, echo_seconds);
        echoed = echo_drivers.wait(&echo_complete);
    }
    const double ceiling_rate = double(echoed.events) / echo_seconds;

    const long floor_requests = std::max(1000L, requests_stored);
    double floor_rate = 0, floor_cpu = 0;
    // SQLite's floor once more while the same nodes load the machine with their round trips to a
    // bare echo, as they did while the storage thread ran: its CPU time then also pays for the
    // wake-ups and preemptions that their traffic brings (-1 when not measured).
    double traffic_floor_cpu = -1;
    if (engine.prefix.isEmpty()) {
        Floor floor(dir.filePath("floor.db"));
        floor_rate = floor.run(floor_requests);
        floor_cpu = floor.cpu_seconds();
        const double floor_seconds = double(floor_requests * k_events_per_request) / std::max(1.0, floor_rate);
        const int traffic_seconds = std::min(60, int(floor_seconds * 2) + 3);
        const std::string at = "tcp://127.0.0.1:" + std::to_string(benchdrive::free_port());
        benchdrive::Echo echo(at);
        benchdrive::Drivers traffic(QCoreApplication::applicationFilePath(), QStringLiteral("echo"), at, processes,
                                    nodes / processes, traffic_seconds);
        // Until the nodes' round trips are under way.
        QThread::msleep(1000);
        Floor under_traffic(dir.filePath("floor-traffic.db"));
        under_traffic.run(floor_requests);
        bool traffic_complete = false;
        const benchdrive::Totals carried = traffic.wait(&traffic_complete);
        // Only when the traffic lasted for the whole of the floor's run.
        if (traffic_complete && carried.messages > 0)
            traffic_floor_cpu = under_traffic.cpu_seconds();
    } else {
        ServerFloor floor(engine);
        floor_rate = floor.run(floor_requests);
        floor_cpu = floor.cpu_seconds();
    }
    const double floor_cpu_us = floor_cpu * 1e6 / double(floor_requests * k_events_per_request);
    const double storage_cpu_us = events_stored > 0 ? storage_cpu * 1e6 / double(events_stored) : 0;
    // Over the load window: what the storage thread kept up with while the nodes were sending.
    const double stored_rate = double(events_at_end) / load_seconds;
    const double acknowledged_rate = double(sent.events) / load_seconds;
    const double requests_rate = double(requests_stored) / (load_seconds + drain_ms / 1000.0);

    std::printf("nodes: %d in %d driver processes, %.1f s of load, %ld events per request\n", nodes, processes,
                load_seconds, k_events_per_request);
    std::printf("acknowledged:  %ld events, %ld requests (%ld failed requests)%s; %.0f events/s\n", sent.events,
                sent.requests, sent.failures, complete ? "" : " (a driver did not report)", acknowledged_rate);
    std::printf("stored:        %ld events, %ld requests; %ld events by the end of the load\n", events_stored,
                requests_stored, events_at_end);
    std::printf("stored rate:   %10.0f events/s over the load, %.0f requests/s until drained\n", stored_rate,
                requests_rate);
    std::printf("dropped:       %ld events by the daemon's count (mon.version), %ld acknowledged and not stored\n",
                dropped, sent.events - events_stored);
    std::printf("backlog at the end of the load: %ld events, drained in %.0f ms\n", sent.events - events_at_end,
                drain_ms);
    std::printf("longest a node waited for its request's %zu replies: %.1f ms\n", request_steps().size(),
                double(sent.longest_us) / 1000.0);
    std::printf("new local-socket connection + mon.version during the load: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
                "(%zu calls, %d failed)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size(),
                failed_logins);
    std::printf("floor, %s: %10.0f events/s\n",
                engine.prefix.isEmpty() ? "bare SQLite (WAL, batched)"
                : engine.mysql          ? "MariaDB C client (multi-row, batched)"
                                        : "libpq (multi-row, batched)",
                floor_rate);
    std::printf("ceiling, bare REQ/REP echo of the same nodes: %10.0f events/s (%.0f node messages/s); stored "
                "%.2f of it, ceiling %.2f of the floor%s\n",
                ceiling_rate, double(echoed.messages) / echo_seconds, ceiling_rate > 0 ? stored_rate / ceiling_rate : 0.0,
                floor_rate > 0 ? ceiling_rate / floor_rate : 0.0,
                echo_complete && echoed.failures == 0 ? "" : " (some unanswered)");
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("engine %s; load average %.2f %.2f %.2f\n", engine.name, load[0], load[1], load[2]);
    // When the nodes, not the storage, bound the load, the stored rate is the acknowledged rate;
    // CPU time per event tells the storage thread's capacity apart from the machine's load.
    std::printf("CPU per event: storage thread %.1f us, floor %.1f us; capacity ratio %.2f\n", storage_cpu_us,
                floor_cpu_us, storage_cpu_us > 0 ? floor_cpu_us / storage_cpu_us : 0.0);
    if (traffic_floor_cpu >= 0) {
        const double traffic_floor_us = traffic_floor_cpu * 1e6 / double(floor_requests * k_events_per_request);
        std::printf("CPU per event under the same nodes' traffic (to a bare echo): floor %.1f us; capacity ratio %.2f\n",
                    traffic_floor_us, storage_cpu_us > 0 ? traffic_floor_us / storage_cpu_us : 0.0);
    }
    // What the daemon could at best store: the lower of what the database takes and what the nodes'
    // round trips carry.
    const double bound_rate = std::min(floor_rate, ceiling_rate > 0 ? ceiling_rate : floor_rate);
    std::printf("stored rate against the lower of the floor and the echo: %.0f of %.0f events/s, ratio %.2f; "
                "%ld acknowledged and not stored\n",
                stored_rate, bound_rate, bound_rate > 0 ? stored_rate / bound_rate : 0.0, sent.events - events_stored);
    std::printf("targets: ratio >= 0.70 (servers 0.50), dropped 0, drained within 1000 ms, p99 < 100 ms\n");
    std::printf("ingest: stored %.0f/s, floor %.0f/s, ratio %.2f, dropped %ld, drained %.0f ms\n", stored_rate,
                floor_rate, stored_rate / floor_rate, std::max(0L, dropped), drain_ms);
    return complete && events_stored == sent.events ? 0 : 1;
}
