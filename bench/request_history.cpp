// Request history: requests stored per second by kite_db's storage (the daemon's code path, on
// its SQLite handler in WAL mode) against bare SQLite doing the same transactions with the same
// statements in the same run; then one request with a 16 MiB response body and 16 MiB of post data
// read back by kiteh.get_request against bare SQLite reading its row; then the largest request the
// history stores (every part that the request-data bound cuts past the bound, as the node link's
// records keep it), as long texts and as floods of the smallest headers and variables, read back by
// kiteh.get_request with its JSON text as the read thread makes it, against bare SQLite reading the
// rows' text; then request ids handed out per second from another thread, and how far the stored
// next id lags behind the ids handed out; last, requests with 4 MB response bodies posted as fast
// as the bound on what waits for storage (kite_db.max_pending_size) lets them, as the node link
// takes them, against the same requests posted without a bound and bare SQLite storing them: the
// rate and the peak memory each costs.

#include "bench_options.h"
#include "kite_request_record.h"
#include "../tests/orrery/ext/kite_db/kite_db_application.h"

#include <kite_db_args.h>
#include <kite_db_php_request.h>
#include <kite_db_queue.h>
#include <kite_db_schema.h>
#include <kite_db_session.h>

#include "data/records.h"
#include "vorn/kite.pb.h"

#include <ox_data_bound.h>
#include <ox_pending_bytes.h>
#include <vconfigfile.h>
#include <vdb.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include <sys/resource.h>

using namespace orrery::data;

namespace {

using kitebench::pairs;
using kitebench::request;
using kitebench::str;

// A header list past the bound: one long line, or lines of one-letter names without values.
php::VornArray largest_headers(qsizetype bound, bool flood, char fill)
{
    vorn::protobuf::Kite::RequestHeaders lines;
    if (flood) {
        for (qsizetype i = 0; i <= bound / 17; ++i)
            lines.add_header("a: ");
    } else {
        lines.add_header("X-Long: " + std::string(size_t(bound) + (1 << 20), fill));
    }
    return php::RequestHeaders(lines, 1, bound)->headers;
}

// Superglobals past the bound: one long variable, or many short ones; at the end the same
// variables changed, with their start values as the old ones.
std::pair<php::VornArray, php::VornArray> largest_superglobals(qsizetype bound, bool flood)
{
    vorn::protobuf::Kite::Superglobals sent;
    auto* entry = sent.add_entry();
    entry->set_name(flood ? "_GET" : "_SERVER");
    auto add = [&](const std::string& name, std::string start, std::string end) {
        auto* v = entry->add_variable();
        v->set_name(name);
        v->mutable_old_value()->set_type(3);
        v->mutable_old_value()->set_string_value(std::move(start));
        v->mutable_value()->set_type(3);
        v->mutable_value()->set_string_value(std::move(end));
    };
    if (flood) {
        for (qsizetype i = 0; i <= bound / 16; ++i)
            add("k" + std::to_string(i), "", "");
    } else {
        add("HTTP_X", std::string(size_t(bound) + (1 << 20), 's'), std::string(size_t(bound) + (1 << 20), 'e'));
    }
    return {php::Superglobals(sent, 1, php::Superglobals::init_t{}, bound)->variables,
            php::Superglobals(sent, 1, php::Superglobals::change_t{}, bound)->variables};
}

// The request of `request` with every part that the bound cuts past it, as the node link keeps it.
KiteDB::Queue::Messages largest_request(qint64 id, qsizetype bound, bool flood)
{
    KiteDB::Queue::Messages m = request(id);
    auto* headers = new php::detail::RequestHeaders;
    headers->request_id = id;
    headers->headers = largest_headers(bound, flood, 'q');
    m.request_headers = php::RequestHeaders(headers);
    auto* response = new php::detail::ResponseHeaders;
    response->request_id = id;
    response->headers = largest_headers(bound, flood, 'r');
    m.response_headers = php::ResponseHeaders(response);
    vorn::protobuf::Kite::RawPostData post;
    post.set_data(std::string(size_t(bound) + (1 << 20), 'p'));
    m.post_data = php::PostData(post, id, bound);
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(size_t(bound) + (1 << 20), 'b'));
    m.response_body = php::ResponseBody(body, id, bound);
    std::tie(m.superglobals, m.superglobals_changed) = largest_superglobals(bound, flood);
    return m;
}

// Every text column of the statements' rows (each bound to the request id) into text, with bare
// SQLite: the least a reader does. The characters read; `seconds` the time taken.
qsizetype bare_read(const QString& file, qint64 id, std::initializer_list<const char*> statements, double& seconds)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    QElapsedTimer t;
    t.start();
    qsizetype chars = 0;
    for (const char* sql : statements) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s: %s\n", sql, sqlite3_errmsg(db));
            std::abort();
        }
        sqlite3_bind_int64(stmt, 1, id);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int col = 0; col < sqlite3_column_count(stmt); ++col)
                chars += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                                           sqlite3_column_bytes(stmt, col))
                             .size();
        }
        sqlite3_finalize(stmt);
    }
    seconds = double(t.nsecsElapsed()) / 1e9;
    sqlite3_close(db);
    return chars;
}

// The same transaction with bare SQLite: the same statements, prepared once, bound and stepped.
class BareSqlite
{
public:
    explicit BareSqlite(const QString& path)
    {
        sqlite3_open(path.toUtf8().constData(), &m_db);
        exec("PRAGMA journal_mode=WAL");
    }
    ~BareSqlite()
    {
        for (auto& [sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }

    void exec(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

    // Binds the values in order, steps to the end; the id of an inserted row.
    template <typename... Values> qint64 run(const char* sql, const Values&... values)
    {
        sqlite3_stmt*& stmt = m_statements[sql];
        if (!stmt && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s: %s\n", sql, sqlite3_errmsg(m_db));
            std::abort();
        }
        int i = 0;
        (bind(stmt, ++i, values), ...);
        (void)i;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        return sqlite3_last_insert_rowid(m_db);
    }

    void store(const KiteDB::Queue::Messages& m)
    {
        const qint64 id = m.request_id.value();
        exec("BEGIN");
        run("SELECT TRUE FROM kite_requests WHERE request_id=?", id);
        const QByteArray hash = QCryptographicHash::hash(m.rinit->target.toUtf8(), QCryptographicHash::Sha1);
        run("SELECT id, url FROM kite_targets WHERE url_hash=?", hash);
        const qint64 target = run("INSERT INTO kite_targets (url_hash, url) VALUES (?, ?)", hash, m.rinit->target);
        run("SELECT id FROM kite_nodes WHERE name=?", m.rinit->node_name);
        const qint64 node = run("INSERT OR IGNORE INTO kite_nodes (name) VALUES (?)", m.rinit->node_name);
        run("INSERT INTO kite_requests (request_id, time_usec, method, target_id, node_id, pid) VALUES (?, ?, ?, ?, ?, ?)",
            id, qint64(m.rinit->time.toMicroseconds()), m.rinit->method, target, node, qint64(m.rinit->pid));
        for (const auto& [k, v] : m.request_headers->headers)
            run("INSERT INTO kite_request_headers (request_id, header) VALUES (?, ?)", id,
                k.as_string() + ": " + v.as_string());
        run("UPDATE kite_requests SET raw_post_data=? WHERE request_id=?", m.post_data->data, id);
        const qint64 sg = run("INSERT INTO kite_superglobals (request_id, name) VALUES (?, ?)", id, QString("_SERVER"));
        run("INSERT INTO kite_superglobal_values (superglobal_id, key, string_value) VALUES (?, ?, ?)", sg,
            QString("REQUEST_URI"), QString("/checkout.php?step=2"));
        const qint64 trace = run("INSERT INTO kite_stacktraces DEFAULT VALUES");
        for (const php::Function& f : *m.errors[0]->stack_trace)
            run("INSERT INTO kite_stacktrace_frames (strace_id, frame_id, function_name, file_name, line_no) "
                "VALUES (?, ?, ?, ?, ?)",
                trace, qint64(f.frame_id), f.function_name, f.location->file_name, qint64(f.location->line_start));
        run("INSERT INTO kite_errors (request_id, strace_id, time_usec, severity, error_type, error_type_str, message) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            id, trace, qint64(0), qint64(0), qint64(0), QString("EXCEPTION"), m.errors[0]->message);
        run("INSERT INTO kite_response_headers (request_id, header) VALUES (?, ?)", id,
            QString("Content-Type: text/html; charset=UTF-8"));
        run("UPDATE kite_requests SET response_body=?, content_type=? WHERE request_id=?", m.response_body->body,
            m.response_body->content_type, id);
        const kite::FunctionStats& f = m.functions->functions[0];
        run("INSERT INTO kite_function_stats (request_id, function_type, function_name, times_called, "
            "duration_inclusive, duration_exclusive, file_name, line_start, line_end) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, qint64(1), f.function_name, qint64(f.times_called), 0.0, 0.0, f.location->file_name,
            qint64(f.location->line_start), qint64(f.location->line_end));
        run("INSERT INTO kite_user_data (request_id, name_space, key, data) VALUES (?, ?, ?, ?)", id,
            QString("session"), QString("cart"), QString("3 items"));
        const qint64 conn = run("INSERT INTO kite_sql_connections (type, dsn) VALUES (?, ?)", qint64(0),
                                QString("mysql:host=db;dbname=shop"));
        const qint64 tx = run("INSERT INTO kite_sql_transactions (parent_id, rows, duration) VALUES (NULL, ?, ?)",
                              qint64(1), 0.0);
        run("INSERT INTO kite_sql_queries (request_id, connection_id, transaction_id, type, status, flags, sql_query, "
            "rows, duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, conn, tx, qint64(0), qint64(0), qint64(0), m.sql_queries->queries[0]->sql_query, qint64(1), 0.0);
        run("UPDATE kite_requests SET http_response_code=?, total_time=?, memory_usage=?, memory_peak_usage=?, "
            "memory_limit=? WHERE request_id=?",
            qint64(200), 0.0, qint64(0), qint64(0), qint64(0), id);
        exec("COMMIT");
    }

private:
    static void bind(sqlite3_stmt* s, int i, qint64 v) { sqlite3_bind_int64(s, i, v); }
    static void bind(sqlite3_stmt* s, int i, double v) { sqlite3_bind_double(s, i, v); }
    static void bind(sqlite3_stmt* s, int i, const QString& v)
    {
        const QByteArray bytes = v.toUtf8();
        sqlite3_bind_text(s, i, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    static void bind(sqlite3_stmt* s, int i, const QByteArray& v)
    {
        sqlite3_bind_blob(s, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
    }

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
};


// A figure of this process's /proc/self/status in MiB ("VmHWM", "VmRSS").
qint64 status_mib(const char* figure)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(figure) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

// Starts the peak resident size (VmHWM) again from the current one.
void reset_peak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Requests with a body of `body` bytes, posted as the node link takes them: each while the bytes
// held are under `bound` (the request's records carry their charge until stored), else again a
// moment later, as the node sends a refused message again. Requests per second until all are
// stored, and the peak resident size the run added.
struct FloodFigures {
    double rate = 0;
    qint64 peak_mib = 0;
    qint64 after_mib = 0;
    qint64 refused = 0;
};
FloodFigures flood(KiteDB::Queue& queue, qint64 first_id, int requests, const std::string& body, qint64 bound)
{
    Orrery::PendingBytes pending(QStringLiteral("inspected requests"), bound);
    const qint64 start_rss = status_mib("VmRSS");
    reset_peak();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < requests; ++i) {
        Orrery::Charge charge;
        while (!(charge = pending.admit(qint64(body.size()), true)))
            QThread::usleep(200);
        KiteDB::Queue::Messages m = request(first_id + i);
        vorn::protobuf::Kite::ResponseBody sent;
        sent.set_body(body);
        m.response_body = php::ResponseBody(sent, first_id + i);
        m.response_body.hold(charge);
        queue.post_messages(m);
    }
    queue.flush();
    FloodFigures figures;
    figures.rate = double(requests) / (double(t.nsecsElapsed()) / 1e9);
    figures.peak_mib = status_mib("VmHWM") - start_rss;
    figures.after_mib = status_mib("VmRSS") - start_rss;
    figures.refused = pending.refused();
    return figures;
}
} // namespace

// `request_history psql|mysql [requests]`: requests stored per second by the storage thread (batches
// as under load) on the PostgreSQL or MariaDB server of the tests' ORRERY_TEST_PG_* or
// ORRERY_TEST_MYSQL_* settings.
double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int server_rate(bool mysql, int requests)
{
    const std::string server = mysql ? "ORRERY_TEST_MYSQL_" : "ORRERY_TEST_PG_";
    auto var = [&server](const char* suffix) { return qEnvironmentVariable((server + suffix).c_str()); };
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", mysql ? "mysql" : "psql");
    if (!mysql)
        config.add_value("database.sslmode", "disable");
    config.add_value("database.hostname", var("HOST"));
    config.add_value("database.port", var("PORT"));
    config.add_value("database.username", var("USER"));
    config.add_value("database.password", var("PASSWORD"));
    config.add_value("database.dbname", var("DB"));
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return 1;
    VDb::Handler* handler =
        manager->create_handler("k_ite", QStringLiteral("rhbench%1").arg(QCoreApplication::applicationPid()));
    if (!handler || !KiteDB::Schema::create(handler))
        return 1;
    KiteDB::Args args;
    kitetest::Application app;
    KiteDB::Queue queue(args);
    if (!queue.init(&app, handler))
        return 1;
    std::vector<KiteDB::Queue::Messages> all;
    for (int i = 1; i <= requests; ++i)
        all.push_back(request(i));
    // The process's CPU time is the storage thread's, but for the posting (a copy of handles per request).
    const double cpu_before = process_cpu_seconds();
    QElapsedTimer t;
    t.start();
    for (const auto& m : all)
        queue.post_messages(m);
    queue.flush();
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    const double cpu = process_cpu_seconds() - cpu_before;
    VDb::Query count(handler->connection(QString()));
    count.exec(QStringLiteral("SELECT COUNT(*) FROM %1_requests").arg(handler->prefix()));
    const qint64 stored = count.next() ? count.value(0).toLongLong() : 0;
    std::printf("%s storage thread: %.0f requests/s (%lld of %d stored in %.2f s), CPU %.0f us per request\n",
                mysql ? "MariaDB" : "PostgreSQL", double(stored) / seconds, qlonglong(stored), requests, seconds,
                stored > 0 ? cpu * 1e6 / double(stored) : 0.0);
    queue.finalize(&app);
    return 0;
}

int main(int argc, char** argv)
{
    const char* usage = "usage: request_history [requests (2000, at least 20)]\n"
                        "       request_history psql|mysql [requests (4000)]   (the storage on a test server, with the\n"
                        "       environment that tests/services/start.sh writes)";
    const std::vector<std::string> words = benchopt::parse(argc, argv, usage, {}, true);
    const bool server = !words.empty() && (words[0] == "psql" || words[0] == "mysql");
    if (words.size() > (server ? 2u : 1u))
        benchopt::refuse(usage, "unexpected argument '" + words.back() + "'");
    const std::size_t count_at = server ? 1 : 0;
    // Rounds of an equal share: fewer requests than rounds would store none.
    const int requests =
        words.size() > count_at ? benchopt::at_least(usage, words[count_at], "requests", 20) : (server ? 4000 : 2000);
    QCoreApplication qapp(argc, argv);
    if (server)
        return server_rate(words[0] == "mysql", requests);
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path() + "/ours");
    config.add_value("database.journal_mode", "WAL");
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return 1;
    VDb::Handler* handler = manager->create_handler("k_ite", QStringLiteral("kite"));
    if (!handler || !KiteDB::Schema::create(handler))
        return 1;
    KiteDB::Args args;
    kitetest::Application app;
    KiteDB::Queue queue(args);
    if (!queue.init(&app, handler))
        return 1;

    // The floor gets the same tables and indexes: a copy of the fresh schema.
    {
        VDb::Query(handler->connection(QString())).exec(QStringLiteral("VACUUM INTO '%1/bare.db'").arg(dir.path()));
    }
    BareSqlite bare(dir.path() + "/bare.db");
    // The floor syncs as the daemon's connection does (WAL with synchronous=NORMAL): both figures
    // then hold the same flushes, and the difference is the work of building and running statements.
    {
        VDb::Query sync(handler->connection(QString()));
        sync.exec(QStringLiteral("PRAGMA synchronous"));
        const int level = sync.next() ? sync.value(0).toInt() : 2;
        bare.exec(QStringLiteral("PRAGMA synchronous=%1").arg(level).toUtf8().constData());
        std::printf("synchronous: %d on both sides\n", level);
    }

    std::vector<KiteDB::Queue::Messages> batch;
    batch.reserve(std::size_t(requests));
    for (int i = 1; i <= requests; ++i)
        batch.push_back(request(i));

    // Alternate rounds so that both sides see the same disk and cache conditions.
    double ours_ms = 0, bare_ms = 0;
    const int rounds = 20;
    const int per_round = requests / rounds;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        for (int i = r * per_round; i < (r + 1) * per_round; ++i)
            queue.store_messages(batch[std::size_t(i)]);
        ours_ms += double(t.nsecsElapsed()) / 1e6;
        t.restart();
        for (int i = r * per_round; i < (r + 1) * per_round; ++i)
            bare.store(batch[std::size_t(i)]);
        bare_ms += double(t.nsecsElapsed()) / 1e6;
    }
    const double stored = double(per_round * rounds);
    const double ours_rate = stored / (ours_ms / 1000.0);
    const double bare_rate = stored / (bare_ms / 1000.0);
    std::printf("requests stored: %.0f\n", stored);
    std::printf("kite_db storage:   %10.0f requests/s\n", ours_rate);
    std::printf("bare SQLite (WAL): %10.0f requests/s\n", bare_rate);
    std::printf("ratio:             %10.2f (target >= 0.90)\n", ours_rate / bare_rate);

    // A big request read back whole, against bare SQLite reading the same row's text columns.
    {
        constexpr qint64 big_id = 1000000000;
        const QByteArray big(16 << 20, 'x');
        KiteDB::Queue::Messages m = request(big_id);
        auto* body = new php::detail::ResponseBody(*m.response_body);
        body->body = big;
        m.response_body = php::ResponseBody(body);
        auto* post = new php::detail::PostData(*m.post_data);
        post->data = big;
        m.post_data = php::PostData(post);
        if (!queue.store_messages(m))
            return 1;
        KiteDB::Session session(&args);
        if (!session.init(&app, handler))
            return 1;
        QElapsedTimer t;
        t.start();
        const auto reply = session.get_request(
            {}, QStringLiteral("get_request"),
            QJsonObject{{"id", 1}, {"params", QJsonObject{{"request_id", big_id}}}});
        const double ours_s = double(t.nsecsElapsed()) / 1e9;
        const qsizetype got = reply->value("result").toObject().value("response_body").toObject().value("body").toString().size();
        const QString file = handler->connection(QString())->database().databaseName();
        double bare_s = 0;
        const qsizetype bare_bytes =
            bare_read(file, big_id, {"SELECT response_body, raw_post_data FROM kite_requests WHERE request_id=?"}, bare_s);
        std::printf("16 MiB body + 16 MiB post data, kiteh.get_request: %.3f s (%s); bare SQLite reading the row: "
                    "%.3f s (%lld characters); ratio %.1f\n",
                    ours_s, got == big.size() ? "whole" : "NOT WHOLE", bare_s, qlonglong(bare_bytes), ours_s / bare_s);

        // The largest request: each cut part at the bound, the superglobals with their old values.
        const qsizetype bound = qsizetype(Orrery::DataBound::DefaultMiB) << 20;
        qint64 id = big_id;
        for (const bool flood : {false, true}) {
            ++id;
            t.restart();
            if (!queue.store_messages(largest_request(id, bound, flood)))
                return 1;
            const double store_s = double(t.nsecsElapsed()) / 1e9;
            t.restart();
            auto largest = session.get_request({}, QStringLiteral("get_request"),
                                               QJsonObject{{"id", 1}, {"params", QJsonObject{{"request_id", id}}}});
            const QByteArray json = QJsonDocument(*largest).toJson(QJsonDocument::Compact);
            const double read_s = double(t.nsecsElapsed()) / 1e9;
            const bool whole = largest->value("result").toObject().contains("variables");
            largest.reset();
            double floor_s = 0;
            const qsizetype chars = bare_read(
                file, id,
                {"SELECT response_body, raw_post_data FROM kite_requests WHERE request_id=?",
                 "SELECT header FROM kite_request_headers WHERE request_id=?",
                 "SELECT header FROM kite_response_headers WHERE request_id=?",
                 "SELECT v.key, v.string_value, v.old_string_value FROM kite_superglobal_values v "
                 "JOIN kite_superglobals s ON s.id = v.superglobal_id WHERE s.request_id=?"},
                floor_s);
            std::printf("largest request at the %lld MiB bound, %s: stored in %.2f s; kiteh.get_request with its "
                        "JSON text: %.3f s (%lld MiB%s); bare SQLite reading the rows' text: %.3f s (%lld MiB of "
                        "characters); ratio %.1f\n",
                        qlonglong(bound >> 20), flood ? "floods" : "long texts", store_s, read_s,
                        qlonglong(json.size() >> 20), whole ? "" : ", NO VARIABLES", floor_s, qlonglong(chars >> 20),
                        read_s / floor_s);
        }
    }
    // Ids from the node link's side, with the main thread's event loop storing the next id.
    KiteDB::PhpRequest* ids = queue.php_request();
    std::atomic<bool> done{false};
    std::atomic<qint64> taken{0};
    QThread* worker = QThread::create([&] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1000) {
            ids->nextRequestId();
            taken.fetch_add(1, std::memory_order_relaxed);
        }
        done = true;
    });
    const qint64 start_next = ids->next_id();
    VDb::Connection c = handler->connection(QString());
    qint64 max_lag = 0, samples = 0, lag_sum = 0;
    QElapsedTimer wall;
    wall.start();
    worker->start();
    while (!done) {
        QCoreApplication::processEvents();
        VDb::Query q(c);
        q.prepare_named_query("get-request-id").exec();
        const qint64 stored_next = q.next() ? q.value(0).toLongLong() : 0;
        const qint64 lag = qint64(ids->next_id()) - stored_next;
        max_lag = std::max(max_lag, lag);
        lag_sum += lag;
        ++samples;
    }
    worker->wait();
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    delete worker;
    QCoreApplication::processEvents();
    VDb::Query q(c);
    q.prepare_named_query("get-request-id").exec();
    const qint64 final_stored = q.next() ? q.value(0).toLongLong() : 0;
    std::printf("request ids:       %10.0f ids/s (%lld in %.2f s)\n", double(taken) / seconds, qlonglong(taken.load()),
                seconds);
    std::printf("stored next id lag: mean %.0f, max %lld ids over %lld samples; after draining %lld\n",
                samples ? double(lag_sum) / double(samples) : 0.0, qlonglong(max_lag), qlonglong(samples),
                qlonglong(qint64(ids->next_id()) - final_stored));
    (void)start_next;

    // 4 MB bodies: with the bound, without it, and bare SQLite storing the same requests.
    {
        const int flood_requests = 200;
        const std::string body(4000000, 'b');
        const qint64 bound = qint64(KiteDB::Args().max_pending_size) << 20;
        const FloodFigures bounded = flood(queue, 2000000000, flood_requests, body, bound);
        const FloodFigures unbounded = flood(queue, 2000100000, flood_requests, body, std::numeric_limits<qint64>::max() / 4);
        reset_peak();
        const qint64 bare_start = status_mib("VmRSS");
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < flood_requests; ++i) {
            KiteDB::Queue::Messages m = request(2000200000 + i);
            vorn::protobuf::Kite::ResponseBody sent;
            sent.set_body(body);
            m.response_body = php::ResponseBody(sent, 2000200000 + i);
            bare.store(m);
        }
        const double floor_rate = double(flood_requests) / (double(t.nsecsElapsed()) / 1e9);
        const qint64 bare_peak = status_mib("VmHWM") - bare_start;
        std::printf("4 MB bodies, %d requests posted as taken, %lld MiB bound: %.1f requests/s, peak +%lld MiB, "
                    "+%lld MiB after, %lld refusals\n",
                    flood_requests, qlonglong(bound >> 20), bounded.rate, qlonglong(bounded.peak_mib),
                    qlonglong(bounded.after_mib), qlonglong(bounded.refused));
        std::printf("4 MB bodies, without a bound:                  %.1f requests/s, peak +%lld MiB, +%lld MiB after\n",
                    unbounded.rate, qlonglong(unbounded.peak_mib), qlonglong(unbounded.after_mib));
        std::printf("4 MB bodies, bare SQLite (WAL):                %.1f requests/s, peak +%lld MiB\n", floor_rate,
                    qlonglong(bare_peak));
        std::printf("ratio with the bound / floor: %.2f; without / floor: %.2f\n", bounded.rate / floor_rate,
                    unbounded.rate / floor_rate);
    }
    queue.finalize(&app);
    return 0;
}
