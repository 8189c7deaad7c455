// The job queue at scale through the real orreryd (SQLite in WAL mode): jq.import_jobs of many jobs
// and jq.get_jobs of them over the local socket, while simulated nodes (driver processes of the
// bench's own) schedule jobs through the legacy requests into a suspended queue. Printed with their
// floors measured in the same run: the import's time against bare SQLite inserting the same job and
// task rows in one transaction; the listing's time against bare SQLite reading those rows; the
// nodes' scheduling rate during the import and during listings against their rate alone.
//   jq_scale [-j jobs (20000)] [-n nodes (8)] [-p driver processes (2)] [-d seconds per window (5)]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace {

// One simulated node, run inside a driver process. It schedules one job at a time and looks at the
// reply before sending the next, so its rate includes the full round trip. The deadline is checked
// only between requests, so a request begun just before it still completes and counts. A failed
// login adds one failure and ends the loop.
void schedule_loop(int node, const std::string& endpoint, benchdrive::Clock::time_point until,
                   benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    nodesim::LegacyNode peer(context, endpoint, 30000);
    if (!peer.login("jq-" + std::to_string(node))) {
        ++totals.failures;
        return;
    }
    long n = 0;
    while (benchdrive::Clock::now() < until) {
        // The node number and a counter of its own keep the strings distinct across nodes: node
        // 3's second job is "n3-2".
        const auto attrs = nodesim::jqHttpJob(std::string("nodes"), "n" + std::to_string(node) + "-" + std::to_string(++n),
                                              "http://127.0.0.1:9/none");
        const auto reply = peer.jobQueue(nodesim::SCHEDULE_JOB, nodesim::jqAttrList(attrs));
        ++totals.messages;
        // The reply can be empty, so it is tested before its type is read. An empty reply and a
        // reply of another type both count as failures.
        if (reply && reply->type() == nodesim::JQ_JOB)
            ++totals.requests;
        else
            ++totals.failures;
    }
}

// A system session on the local socket, as orreryctl talks to the daemon.
class Client
{
public:
    // The handshake is strictly alternating: the greeting is read before IDENT goes out, and its
    // ACK before JSONRPC. The comparison with "ACK\n" includes the line break because line()
    // leaves it on. On false, main() sleeps and calls this again on the same socket.
    bool connect(const QString& path, const QByteArray& user)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000) || !line().startsWith("READY"))
            return false;
        send("IDENT " + user + "\n");
        if (line() != "ACK\n")
            return false;
        send("JSONRPC\n");
        return line().startsWith("SID ");
    }

    // Sends one request and blocks until the message with the same id arrives; messages with other
    // ids are dropped. The result is the whole message, so callers still take "result" from it. An
    // empty object means that no answer came.
    QJsonObject call(const QString& method, const QJsonObject& params)
    {
        // Counting up before use makes the first id 1. A message without an id reads as 0 in the
        // comparison below, so it can't be mistaken for an answer.
        QJsonObject request{{"id", ++m_id}, {"method", method}};
        if (!params.isEmpty())
            request.insert("params", params);
        // Compact JSON has no line breaks of its own, which lets the blank line mark the end of
        // the request.
        send(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n\n");
        for (;;) {
            QByteArray text;
            // A message ends at a blank line, but the loop also ends when line() gives up and
            // returns nothing. If no text was gathered by then, call() returns empty instead of
            // waiting again.
            for (QByteArray l = line(); !l.isEmpty() && l != "\n"; l = line())
                text += l;
            if (text.isEmpty())
                return {};
            const QJsonObject message = QJsonDocument::fromJson(text).object();
            if (message.value("id").toInt() == m_id)
                return message;
        }
    }

private:
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        // No event loop runs in this client. What flush() can't hand over at once, as with a large
        // import request, goes out while line() waits for the answer.
        m_socket.flush();
    }
    QByteArray line()
    {
        // Newly arrived data may hold only part of a line, hence the loop. The 120 s limit applies
        // to each wait, not to the whole line. An empty result means a timeout or a closed
        // connection, since even a blank line comes back as "\n".
        while (!m_socket.canReadLine())
            if (!m_socket.waitForReadyRead(120000))
                return {};
        return m_socket.readLine();
    }

    QLocalSocket m_socket;
    int m_id = 0;
};

// The index gives both texts, so job(7) is "bulk-7" with a URL ending in /bulk/7. bare() builds
// the same strings and cron expression; change them together or the two sides no longer store the
// same rows.
QJsonObject job(int i)
{
    return {{"name", QStringLiteral("bulk-%1").arg(i)},
            {"url", QStringLiteral("http://127.0.0.1:9/bulk/%1").arg(i)},
            {"schedule", QJsonObject{{"cron", "0 0 0 1 1 *"}}}};
}

// Bare SQLite on a copy of the daemon's empty job-queue database: the job and task rows of an import
// in one transaction, then the same rows read back; seconds each.
std::pair<double, double> bare(const QString& path, int jobs)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // Set so that the floor also commits through a write-ahead log, as the daemon does.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* job_insert = nullptr;
    sqlite3_stmt* task_insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO jobqueue_jobs (queue_id, type, status, priority, target, timeout_sec, "
                       "max_retry_count, retry_delay_algo, retry_delay_sec, persist, persist_output, "
                       "creation_time_usec, name, http_method, http_content_type, validate_ssl, cron_schedule, "
                       "timezone) VALUES (1, 0, 1, 1, ?, 60, 0, 0, 60, 1, 0, 1700000000000000, ?, 0, 0, 1, "
                       "'0 0 0 1 1 *', 'UTC')",
                       -1, &job_insert, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO jobqueue_tasks (job_id, queue_id, type, status, flags, target, "
                       "scheduled_time_usec, cron_schedule) VALUES (?, 1, 0, 1, 0, ?, 1700000000000000, "
                       "'0 0 0 1 1 *')",
                       -1, &task_insert, nullptr);
    QElapsedTimer clock;
    clock.start();
    // One transaction around all inserts: 20000 jobs make 40000 rows and a single commit. Without
    // it SQLite would commit after each statement, and the floor would measure commits instead of
    // inserts.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < jobs; ++i) {
        const QByteArray url = QStringLiteral("http://127.0.0.1:9/bulk/%1").arg(i).toUtf8();
        const QByteArray name = QStringLiteral("bulk-%1").arg(i).toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The byte arrays die at the
        // end of each pass, while a binding stays in the statement until it is replaced.
        sqlite3_bind_text(job_insert, 1, url.constData(), int(url.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(job_insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_step(job_insert);
        // A statement that has been stepped must be reset before new values can be bound to it in
        // the next pass.
        sqlite3_reset(job_insert);
        // Has to be read between the two inserts: here it is the id of the job just added, and the
        // task insert below replaces it.
        sqlite3_bind_int64(task_insert, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(task_insert, 2, url.constData(), int(url.size()), SQLITE_TRANSIENT);
        sqlite3_step(task_insert);
        sqlite3_reset(task_insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double insert_s = double(clock.nsecsElapsed()) / 1e9;
    // sqlite3_close() refuses while a statement is still open, so each of the three is finalized
    // before it.
    sqlite3_finalize(job_insert);
    sqlite3_finalize(task_insert);

    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT j.*, t.scheduled_time_usec, t.retry_count, t.completion_time_usec, t.output, t.id "
                       "FROM jobqueue_jobs j INNER JOIN jobqueue_tasks t ON t.job_id = j.id WHERE j.queue_id = 1 "
                       "ORDER BY j.id, t.id DESC",
                       -1, &read, nullptr);
    clock.restart();
    long rows = 0;
    while (sqlite3_step(read) == SQLITE_ROW) {
        // Fetching each column as text makes SQLite decode and convert the values. Stepping alone
        // would leave that work out of the floor.
        for (int c = 0; c < sqlite3_column_count(read); ++c)
            (void)sqlite3_column_text(read, c);
        ++rows;
    }
    const double read_s = double(clock.nsecsElapsed()) / 1e9;
    sqlite3_finalize(read);
    sqlite3_close(db);
    return {insert_s, read_s};
}

} // namespace

int main(int argc, char** argv)
{
    // The bench starts its own executable again as driver processes. This test comes before the
    // bench's option parsing because a driver's command line is not the bench's.
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv,
                                      [](const std::string&) { return benchdrive::NodeLoop(schedule_loop); });

    QCoreApplication app(argc, argv);
    int jobs = 20000, nodes = 8, processes = 2, seconds = 5;
    benchdrive::parse_load_options(argc, argv, "usage: jq_scale [-j jobs (20000)] [-n nodes (8)] [-p driver processes (2)] "
                                   "[-d seconds per window (5)]", nodes,
                                   processes, seconds, &jobs);

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    const QString socket_path = dir.filePath("orreryd.sock");
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, build, dir, {"ox_sess", "ox_sock", "ox_conf", "ox_zmq", "ox_jq"}, socket_path,
                                  rep, pub))
        return 1;
    const QByteArray user = getpwuid(getuid())->pw_name;
    Client client;
    bool connected = false;
    // Up to 100 attempts with 100 ms after each failed one, so about 10 s if connections are
    // refused at once. The loop ends early if the daemon has exited.
    for (int i = 0; i < 100 && !connected && daemon.state() == QProcess::Running; ++i) {
        connected = client.connect(socket_path, user);
        if (!connected)
            QThread::msleep(100);
    }
    if (!connected) {
        std::fprintf(stderr, "orreryd does not answer on %s\n", qPrintable(socket_path));
        return 1;
    }
    // The nodes schedule into this queue by name, so it must exist before the first call of
    // rate().
    client.call("jq.create_queue", {{"name", "nodes"}, {"suspended", true}});
    {
        // The copy is taken before any node or import adds jobs, so bare() starts with the
        // daemon's tables and no job rows. VACUUM INTO writes a consistent copy that includes what
        // still sits in the write-ahead log, which copying the file could miss.
        sqlite3* db = nullptr;
        sqlite3_open_v2(dir.filePath("jobqueue.db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, QStringLiteral("VACUUM INTO '%1'").arg(dir.filePath("bare.db")).toUtf8().constData(), nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    const QString self = QCoreApplication::applicationFilePath();
    // Runs `meanwhile` on this thread while the driver processes schedule, then waits for their
    // totals. The result is accepted jobs over the configured window: 10000 jobs in a 5 s window
    // give 2000 jobs/s. How long `meanwhile` took goes to busy_s and has no part in the rate.
    const auto rate = [&](const std::function<void()>& meanwhile, double* busy_s) {
        benchdrive::Drivers drivers(self, QStringLiteral("schedule"), endpoint, processes, nodes / processes, seconds);
        QElapsedTimer clock;
        clock.start();
        meanwhile();
        *busy_s = double(clock.nsecsElapsed()) / 1e9;
        bool complete = false;
        const benchdrive::Totals t = drivers.wait(&complete);
        return double(t.requests) / double(seconds);
    };

    double idle = 0;
    // Measured first, with nothing else asked of the daemon; both later ratios divide by it.
    const double alone = rate([] {}, &idle);

    QJsonArray array;
    for (int i = 0; i < jobs; ++i)
        array.append(job(i));
    double import_s = 0;
    bool imported = false;
    const double during_import = rate(
        [&] {
            QElapsedTimer clock;
            clock.start();
            // The import goes to another queue than the nodes use, so the listing can be compared
            // with the number of jobs imported. A call without an answer has no "OK" in it and
            // counts as refused.
            imported = client.call("jq.import_jobs", {{"queue", "__default__"}, {"jobs", array}}).value("result") == "OK";
            import_s = double(clock.nsecsElapsed()) / 1e9;
        },
        &idle);

    QElapsedTimer clock;
    clock.start();
    // This listing is timed after rate() has returned, with no drivers at work. The time includes
    // receiving and parsing the reply.
    const QJsonObject first = client.call("jq.get_jobs", {{"queue", "__default__"}});
    const double list_s = double(clock.nsecsElapsed()) / 1e9;
    const qsizetype listed = first.value("result").toArray().size();
    int listings = 0;
    double listing_busy = 0;
    const double during_listing = rate(
        [&] {
            const auto until = benchdrive::Clock::now() + std::chrono::seconds(seconds);
            // The time is checked between listings, so the last one may run past the window.
            while (benchdrive::Clock::now() < until) {
                client.call("jq.get_jobs", {{"queue", "__default__"}});
                ++listings;
            }
        },
        &listing_busy);

    // The daemon is stopped before bare() runs, so that its work doesn't slow the floor.
    daemon.terminate();
    daemon.waitForFinished(60000);
    const auto [bare_insert_s, bare_read_s] = bare(dir.filePath("bare.db"), jobs);

    std::printf("jobs: %d, nodes: %d in %d driver processes, %d s per scheduling window\n", jobs, nodes, processes,
                seconds);
    std::printf("import:  %8.2f s%s; bare SQLite inserting the same rows in one transaction %.2f s; ratio %.1f "
                "(target < 10 s)\n",
                import_s, imported ? "" : " (refused)", bare_insert_s, import_s / bare_insert_s);
    std::printf("listing: %8.2f s for %lld jobs; bare SQLite reading the same rows %.2f s; ratio %.1f (target < 2 s)\n",
                list_s, qlonglong(listed), bare_read_s, list_s / bare_read_s);
    std::printf("node scheduling alone:          %8.0f jobs/s\n", alone);
    std::printf("node scheduling during import:  %8.0f jobs/s (ratio %.2f to alone)\n", during_import,
                during_import / alone);
    std::printf("node scheduling during listings: %7.0f jobs/s (ratio %.2f to alone; %d listings; target >= 500 "
                "jobs/s)\n",
                during_listing, during_listing / alone, listings);
    // The exit status tells whether the import was accepted and the listing returned as many jobs
    // as were imported. The time and rate targets are only printed.
    return imported && listed == jobs ? 0 : 1;
}
