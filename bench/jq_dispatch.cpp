// One-time HTTP jobs due at once, scheduled through the job-queue manager into 1 and 4 queues on
// SQLite and run by the real HTTP runner, against a floor measured in the same run: a plain
// QNetworkAccessManager loop with as many requests in flight as there are queues, sending the same
// requests and writing the same rows with plain QSqlQuery in the same transactions (the job with
// its header variables; the task; then task and job status as scheduled, running and completed),
// each status written while the next request is already under way.
// Both sides talk to one local HTTP server on a thread of its own. Prints tasks per second, the
// floor and their ratio.

#include "bench_options.h"
#include "../tests/orrery/ext/ox_jq/jq_session_support.h"

#include <ox_jq_args.h>
#include <ox_jq_attributes.h>
#include <ox_jq_db.h>
#include <ox_jq_manager.h>
#include <ox_jq_task_data.h>

#include <http_test_server.h>
#include <ox_version.h>
#include <vdb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <VLogger.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vconfigfile.h>

namespace {

// Jobs per side in each round. Three rounds with one lane and three with four make 3000 jobs
// through the manager and 3000 through the floor.
constexpr int k_jobs = 500;
constexpr int k_rounds = 3;
// Limit for a single wait_for() call, not for the whole run, since each call starts a deadline of
// its own.
constexpr int k_deadline_ms = 120000;

// Ends the whole process, so callers need no error path of their own, and it can be called from
// inside a signal handler as well as from main.
[[noreturn]] void fail(const char* what, const QString& detail = QString())
{
    std::fprintf(stderr, "jq_dispatch: %s %s\n", what, detail.toUtf8().constData());
    std::exit(1);
}

// The query is passed along because its lastError() holds the text to print; call it straight
// after prepare or exec, before the query is used again.
void check(bool ok, const QSqlQuery& q)
{
    if (!ok)
        fail("query failed:", q.lastError().text());
}

// Runs the event loop until the condition holds; gives up after the deadline.
void wait_for(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(k_deadline_ms);
    // The condition is tested before any event is processed, so one that already holds returns at
    // once. It changes only through handlers run by processEvents, which makes this loop the
    // driver of both the manager and the floor.
    while (!done()) {
        if (deadline.hasExpired())
            fail("no end within the deadline");
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

// Microseconds since the epoch, as the _usec columns take them, but only in millisecond steps: the
// last three digits are zero.
qint64 usec_now()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// Tasks per second through the manager: every job scheduled into the queues in turn, timed until
// the last task finished.
double through_manager(JQ::Manager& manager, const QStringList& queues, const QString& url)
{
    int finished = 0;
    int completed = 0;
    // The slot captures finished and completed by reference, so this connection must be cut before
    // the function returns; otherwise tasks of a later round would write to dead locals.
    const QMetaObject::Connection counting =
        QObject::connect(&manager, &JQ::Manager::task_finished, [&](const JQ::Task& task) {
            ++finished;
            // The status is read under the task's own lock. A task that ends in another state
            // still counts as finished, so the wait ends and the shortfall is reported afterwards.
            task.lock_for_read();
            completed += task->status == JQ::Job::Completed;
            task.unlock();
        });
    // The clock starts before the first job is scheduled, so storing the jobs is part of the
    // figure, just as Floor::run times its store() calls.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < k_jobs; ++i) {
        JQ::Attributes attrs;
        attrs.values.insert(JQ::Job::target, url);
        // Round robin: with four queues, jobs 0 to 3 go to bench1 to bench4 and job 4 to bench1
        // again, 125 jobs for each queue.
        attrs.values.insert(JQ::Job::queue, queues[i % queues.size()]);
        attrs.values.insert(JQ::Job::persist_output, int(JQ::PersistOutput::Yes));
        manager.schedule_job(attrs);
    }
    wait_for([&] { return finished >= k_jobs; });
    const qint64 elapsed = timer.nsecsElapsed();
    QObject::disconnect(counting);
    // With 500 finished and 497 completed, the run stops and reports 3. A rate that includes
    // failed tasks would not be comparable, because the floor stops at its first failed request.
    if (completed != k_jobs)
        fail("tasks did not complete:", QString::number(k_jobs - completed));
    // Nanoseconds to a rate: 500 jobs in 250,000,000 ns give 2000 tasks per second.
    return k_jobs * 1e9 / double(elapsed);
}

// The floor: the same rows and requests with the bare libraries, `lanes` requests in flight.
class Floor
{
public:
    Floor(VDb::Handler* handler, qint64 queue_id, const QString& url)
        : m_connection(handler->connection(QStringLiteral("floor"))), m_queue_id(queue_id), m_url(url)
    {
        // The handler opens a connection at its first statement.
        VDb::Query(m_connection).exec(QStringLiteral("SELECT 1"));
        // Must come after the statement above, or there is no open database to take. All the plain
        // QSqlQuery work then runs on this handle.
        m_db = m_connection->database();
        // Takes the SQL text from the handler by name and fills in its placeholders once, so that
        // run() only has to prepare and bind. The column list and the value list of a statement
        // must be expanded in step, and every :name added here needs a bindValue where the
        // statement is used.
        const auto sql = [handler](const char* name, const QList<std::pair<QString, QString>>& vars) {
            VDb::Statement s = handler->named_statement(name);
            for (const auto& [from, to] : vars)
                s.expand(from, to);
            handler->expand_vars(s);
            return s.sql();
        };
        m_store_var = sql("store-var", {});
        m_store_value = sql("store-value", {{"{field}", "string_value"}});
        m_store_job = sql("store-job", {{"{fields}", ", http_method, http_content_type, validate_ssl, env_vars_id"},
                                        {"{values}", ", :http_method, :http_content_type, :validate_ssl, :env_vars_id"}});
        m_store_task = sql("store-task", {{"{fields}", ", env, http_method"}, {"{values}", ", :env, :http_method"}});
        m_scheduled = sql("update-task-status", {{"{values}", ", output=NULL"}});
        m_running = sql("update-task-status", {{"{values}", ", start_time_usec=:start_time, output=NULL"}});
        m_completed = sql("update-task-status", {{"{values}", ", start_time_usec=:start_time, "
                                                              "completion_time_usec=:completion_time, output=:output"}});
        m_update_job = sql("update-job-status", {});
        // The headers an HTTP job gets by default, kept as its variables and as the task's text.
        m_headers = {{"Accept", "*/*"},
                     {"Connection", "close"},
                     {"Content-Type", "application/json"},
                     {"User-Agent", "Orrery Job Queue/" ORRERY_RELEASE_VERSION},
                     {"X-Vorn-Job-Timeout", "120"}};
        QStringList lines;
        for (const auto& [name, value] : m_headers)
            lines << name + QStringLiteral(": ") + value;
        m_env = lines.join(QStringLiteral("\r\n"));
    }

    // Stores all jobs first, then starts one request per lane; each finished request starts the
    // next, which keeps the number in flight at lanes until the rows run out.
    double run(int lanes)
    {
        // The object is reused for every round. Without these resets m_done would still be 500 and
        // the second round would end at once.
        m_tasks.clear();
        m_next = 0;
        m_done = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < k_jobs; ++i)
            store();
        // Handlers hold a reference to this local. It is safe to leave scope only because the wait
        // below lasts until the last handler has counted its task.
        QNetworkAccessManager network;
        for (int lane = 0; lane < lanes; ++lane)
            start_next(network);
        wait_for([&] { return m_done >= k_jobs; });
        return k_jobs * 1e9 / double(timer.nsecsElapsed());
    }

private:
    // Ids of a stored job and its task; start_time stays 0 until start_next() picks the row, and
    // is written again with the completed status.
    struct Row {
        qint64 job_id;
        qint64 task_id;
        qint64 start_time = 0;
    };

    QSqlQuery prepared(const QString& sql)
    {
        QSqlQuery q(m_db);
        check(q.prepare(sql), q);
        return q;
    }

    // Writes a task's status and its job's status in one transaction, so the two never disagree on
    // disk. The callback binds the placeholders that only some statements have: none for
    // scheduled, the start time for running, and start, completion and output for completed. It
    // runs before this returns, so it may capture locals by reference.
    void status(qint64 job_id, qint64 task_id, JQ::Job::Status status, const std::function<void(QSqlQuery&)>& more,
                const QString& sql)
    {
        m_db.transaction();
        QSqlQuery task = prepared(sql);
        task.bindValue(":status", int(status));
        task.bindValue(":flags", qint64(0));
        task.bindValue(":task_id", task_id);
        if (more)
            more(task);
        check(task.exec(), task);
        QSqlQuery job = prepared(m_update_job);
        job.bindValue(":status", int(status));
        job.bindValue(":job_id", job_id);
        check(job.exec(), job);
        m_db.commit();
    }

    // The job with its variables, its task, and both set to scheduled.
    void store()
    {
        const qint64 now = usec_now();
        m_db.transaction();
        QSqlQuery var = prepared(m_store_var);
        var.bindValue(":comment", QStringLiteral("HTTP headers"));
        check(var.exec(), var);
        // The key has to be read before the header rows go in, as each of them and the job row
        // refer to it.
        const qint64 var_id = var.lastInsertId().toLongLong();
        for (const auto& [name, value] : m_headers) {
            QSqlQuery v = prepared(m_store_value);
            v.bindValue(":var_id", var_id);
            v.bindValue(":key", name);
            v.bindValue(":value", value);
            check(v.exec(), v);
        }
        QSqlQuery job = prepared(m_store_job);
        job.bindValue(":queue_id", m_queue_id);
        job.bindValue(":type", int(JQ::JobType::Http));
        job.bindValue(":status", int(JQ::Job::Created));
        job.bindValue(":priority", int(JQ::JobPriority::Normal));
        job.bindValue(":target", m_url);
        job.bindValue(":timeout_sec", 120);
        job.bindValue(":max_retry_count", 2);
        job.bindValue(":retry_delay_algo", 0);
        job.bindValue(":retry_delay_sec", 1);
        job.bindValue(":persist", true);
        job.bindValue(":persist_output", int(JQ::PersistOutput::Yes));
        job.bindValue(":creation_time_usec", now);
        job.bindValue(":http_method", int(JQ::HttpMethod::Get));
        job.bindValue(":http_content_type", int(JQ::HttpContentType::Json));
        job.bindValue(":validate_ssl", true);
        job.bindValue(":env_vars_id", var_id);
        check(job.exec(), job);
        const qint64 job_id = job.lastInsertId().toLongLong();
        m_db.commit();

        m_db.transaction();
        QSqlQuery task = prepared(m_store_task);
        task.bindValue(":job_id", job_id);
        task.bindValue(":queue_id", m_queue_id);
        task.bindValue(":type", int(JQ::JobType::Http));
        task.bindValue(":status", int(JQ::Job::Created));
        task.bindValue(":flags", qint64(0));
        task.bindValue(":target", m_url);
        task.bindValue(":scheduled_time", now);
        task.bindValue(":env", m_env);
        task.bindValue(":http_method", int(JQ::HttpMethod::Get));
        check(task.exec(), task);
        const qint64 task_id = task.lastInsertId().toLongLong();
        m_db.commit();

        // Called after the commit above because status() opens its own transaction, and SQLite
        // does not nest them.
        status(job_id, task_id, JQ::Job::Scheduled, {}, m_scheduled);
        m_tasks.append(Row{job_id, task_id});
    }

    void start_next(QNetworkAccessManager& network)
    {
        if (m_next >= m_tasks.size())
            return;
        // Taking the index first gives each lane a different row. The reference stays valid
        // because run() appends no rows once requests have begun.
        Row& row = m_tasks[m_next++];
        row.start_time = usec_now();
        QNetworkRequest request{QUrl(m_url)};
        for (const auto& [name, value] : m_headers)
            request.setRawHeader(name.toUtf8(), value.toUtf8());
        // The two ids differ per request, so they are added here and are not part of m_headers or
        // the stored header text.
        request.setRawHeader("X-Vorn-Job-ID", QByteArray::number(row.job_id));
        request.setRawHeader("X-Vorn-Task-ID", QByteArray::number(row.task_id));
        request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
        QNetworkReply* reply = network.get(request);
        // Written while the request is under way (the network work runs on Qt's own thread).
        status(row.job_id, row.task_id, JQ::Job::Running,
               [&row](QSqlQuery& q) { q.bindValue(":start_time", row.start_time); }, m_running);
        // Connecting after the status write loses nothing: finished is delivered through the event
        // loop, which does not run in between. The row is captured by value, with its start time
        // already set.
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, &network, row] {
            reply->deleteLater();
            // The next request leaves before this one's outcome is written.
            start_next(network);
            const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || code != 200)
                fail("request failed:", reply->errorString());
            // Rebuilds the response as text for the output column: status line, headers, an empty
            // line, then the body.
            QString text = QStringLiteral("HTTP/1.1 %1 %2\r\n")
                               .arg(code)
                               .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
            for (const auto& [name, value] : reply->rawHeaderPairs())
                text += QString::fromUtf8(name) + QStringLiteral(": ") + QString::fromUtf8(value) + QStringLiteral("\r\n");
            text += QStringLiteral("\r\n") + QString::fromUtf8(reply->readAll());
            status(row.job_id, row.task_id, JQ::Job::Completed,
                   [&](QSqlQuery& q) {
                       q.bindValue(":start_time", row.start_time);
                       q.bindValue(":completion_time", usec_now());
                       q.bindValue(":output", text);
                   },
                   m_completed);
            // Counted only after the commit, so the timed run includes the last outcome's write.
            ++m_done;
        });
    }

    VDb::Connection m_connection;
    QSqlDatabase m_db;
    qint64 m_queue_id;
    QString m_url;
    QString m_store_var, m_store_value, m_store_job, m_store_task, m_scheduled, m_running, m_completed, m_update_job;
    QList<std::pair<QString, QString>> m_headers;
    QString m_env;
    QList<Row> m_tasks;
    // Index of the next row to start, while m_done counts rows whose outcome is written; both
    // reach k_jobs at the end of a round.
    qsizetype m_next = 0;
    int m_done = 0;
};

} // namespace

int main(int argc, char** argv)
{
    benchopt::parse(argc, argv, "usage: jq_dispatch", {});
    QCoreApplication app(argc, argv);
    VLogger::setMaxVerbosity(VLogger::Warning);
    // Keep the disk out of the figures where memory can hold the database.
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    // Declared before the database objects and so destroyed after them; the folder is removed once
    // they are gone.
    QTemporaryDir dir(base + QStringLiteral("/jq_dispatch-XXXXXX"));
    if (!dir.isValid())
        fail("no temporary folder");
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path());
    std::unique_ptr<VDb::Manager> databases;
    if (!VDb::Manager::init(config, "BENCH", &databases))
        fail("no database");
    VDb::Handler* handler = databases->create_handler("jobqueue", QStringLiteral("jobqueue"));
    if (!handler || !JQ::Db::init_schema(handler))
        fail("no job-queue schema");

    httptest::Server server;
    if (server.port() == 0)
        fail("no HTTP server");
    server.route(QStringLiteral("/hook"), httptest::Response{200, "ok", {}, httptest::Response::Answer});
    const QString url = server.url(QStringLiteral("/hook"));

    // The neighbours the daemon gives the `jq` namespace, which relays every task's end to them.
    kitetest::Application registry;
    jqtest::Neighbours neighbours;
    neighbours.register_with(registry);
    JQ::Args args;
    // Created after the registry and the neighbours, so it is destroyed before them.
    auto manager = std::make_unique<JQ::Manager>(args);
    if (!manager->init(&registry, handler) || !manager->post_init(&registry))
        fail("the manager did not start");
    QStringList queues;
    for (int i = 1; i <= 4; ++i) {
        queues << QStringLiteral("bench%1").arg(i);
        JQ::Attributes attrs;
        attrs.values.insert(JQ::Queue::name, queues.last());
        manager->create_queue(attrs);
    }
    // The floor's job rows need a real queue id. No manager job is scheduled into this queue,
    // since through_manager() only gets the bench queues.
    const qint64 queue_id = manager->create_queue([] {
        JQ::Attributes attrs;
        attrs.values.insert(JQ::Queue::name, QStringLiteral("floor"));
        return attrs;
    }())->id;
    Floor floor(handler, queue_id, url);

    std::printf("jq_dispatch (SQLite in %s, one-time HTTP GET jobs due at once, best of %d rounds of %d jobs)\n",
                qUtf8Printable(base), k_rounds, k_jobs);
    double ratio_one = 0;
    for (const int lanes : {1, 4}) {
        double ours = 0;
        double bare = 0;
        for (int round = 0; round < k_rounds; ++round) {
            // The sides take turns within each round, so a slow spell of the machine tends to
            // touch both, and the maximum keeps each side's least disturbed round. With one lane,
            // mid(0, 1) passes bench1 alone.
            ours = std::max(ours, through_manager(*manager, queues.mid(0, lanes), url));
            bare = std::max(bare, floor.run(lanes));
        }
        if (lanes == 1)
            ratio_one = ours / bare;
        std::printf("  %d queue%s:\n", lanes, lanes == 1 ? "" : "s");
        std::printf("    JQ::Manager + HttpRunner:       %8.0f tasks/s\n", ours);
        std::printf("    QNetworkAccessManager + SQL:    %8.0f tasks/s (%d in flight)\n", bare, lanes);
        std::printf("    ratio:                          %8.2f%s\n", ours / bare, lanes == 1 ? " (target >= 0.70)" : "");
    }
    // Shutdown goes in this order while the registry and the database handler still exist.
    manager->pre_finalize();
    manager->finalize(&registry);
    // The exit code shows only that the one-queue pass gave a figure; a ratio below the printed
    // target still returns 0.
    return ratio_one > 0 ? 0 : 1;
}
