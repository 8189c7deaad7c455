// A task stored and its status updated three times, through JQ::Db (a transaction under the
// handler's write lock for each write, statements prepared by name) against the same statements
// run directly with QSqlQuery on the same SQLite connection, each in its own transaction.
// Prints both rates and their ratio.

#include "bench_options.h"

#include <ox_jq_args.h>
#include <ox_jq_db.h>
#include <ox_jq_task_data.h>

#include <vdb.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <VLogger.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vconfigfile.h>

namespace {

// Each task costs one insert and three updates, so a round of 2000 tasks makes 8000 writes on each
// side.
constexpr int k_tasks = 2000;
constexpr int k_rounds = 5;
// A fixed time, so both sides store the same value. direct() multiplies the milliseconds by 1000
// because its columns hold microseconds.
const QDateTime k_time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

// A failed statement ends the bench, because it would otherwise be timed as if it were a write.
void check(bool ok, const QSqlQuery& q)
{
    if (!ok) {
        std::fprintf(stderr, "query failed: %s\n", q.lastError().text().toUtf8().constData());
        std::exit(1);
    }
}

// Tasks per second through the database object.
double through_db(JQ::Db& db, const JQ::JobDef& job)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < k_tasks; ++i) {
        // Creating the task object is inside the timed loop and so part of this side's cost.
        JQ::Task task = JQ::Task::create(job);
        task->job_copy->scheduled_time = k_time;
        db.store_task(task);
        task->job_copy->start_time = k_time;
        task->job_copy->output = QByteArrayLiteral("output");
        // The same three statuses as in direct(). The two lists must stay alike, or the sides no
        // longer do equal work.
        for (const JQ::Job::Status s : {JQ::Job::Running, JQ::Job::Running, JQ::Job::Completed}) {
            task->status = s;
            db.update_task_status(task, false);
        }
    }
    // The timer counts nanoseconds, hence the 1e9: 2000 tasks in 0.5 s give 4000 tasks/s.
    return k_tasks * 1e9 / double(timer.nsecsElapsed());
}

// Tasks per second with the same final statements on the same connection.
double direct(VDb::Handler* handler, const VDb::Connection& conn, const JQ::JobDef& job)
{
    VDb::Statement store = handler->named_statement("store-task");
    // The column and its placeholder are added in two places of the statement and must match, and
    // the loop must bind :http_method. Both statements are expanded before the clock starts, so
    // building their text isn't timed.
    store.expand("{fields}", ", http_method").expand("{values}", ", :http_method");
    VDb::Statement update = handler->named_statement("update-task-status");
    update.expand("{values}", ", start_time_usec=:start_time, output=:output");
    QSqlDatabase db = conn->database();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < k_tasks; ++i) {
        db.transaction();
        QSqlQuery insert(db);
        // A new query is prepared for each write, so SQLite's parsing of the statement counts in
        // the direct figure.
        insert.prepare(store.sql());
        insert.bindValue(":job_id", job->id);
        insert.bindValue(":queue_id", job->queue_id);
        insert.bindValue(":type", int(job->type));
        insert.bindValue(":status", int(job->status));
        insert.bindValue(":flags", qint64(0));
        insert.bindValue(":target", job->target);
        insert.bindValue(":scheduled_time", k_time.toMSecsSinceEpoch() * 1000);
        insert.bindValue(":http_method", int(job->http_method));
        check(insert.exec(), insert);
        // The id of the new row is what the three updates below use to find their task.
        const qint64 id = insert.lastInsertId().toLongLong();
        db.commit();
        for (const JQ::Job::Status s : {JQ::Job::Running, JQ::Job::Running, JQ::Job::Completed}) {
            db.transaction();
            QSqlQuery q(db);
            q.prepare(update.sql());
            q.bindValue(":status", int(s));
            q.bindValue(":flags", qint64(0));
            q.bindValue(":task_id", id);
            q.bindValue(":start_time", k_time.toMSecsSinceEpoch() * 1000);
            q.bindValue(":output", QStringLiteral("output"));
            check(q.exec(), q);
            db.commit();
        }
    }
    return k_tasks * 1e9 / double(timer.nsecsElapsed());
}

} // namespace

int main(int argc, char** argv)
{
    benchopt::parse(argc, argv, "usage: jq_task_writes", {});
    QCoreApplication app(argc, argv);
    VLogger::setMaxVerbosity(VLogger::Warning);
    // Declared before the manager and therefore destroyed after it: the database objects are gone
    // by the time the folder is removed.
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path());
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return 1;
    VDb::Handler* handler = manager->create_handler("jobqueue", QStringLiteral("jobqueue"));
    // The tables must exist before the queue and the job are stored below.
    if (!handler || !JQ::Db::init_schema(handler))
        return 1;
    const VDb::Connection conn = handler->connection(QString());
    // Keep the disk out of the figures: both sides share this connection and its settings.
    VDb::Query(conn).exec("PRAGMA synchronous=OFF");
    VDb::Query(conn).exec("PRAGMA journal_mode=MEMORY");

    JQ::Args args;
    JQ::Db db(args, handler);
    JQ::QueueAttr queue = JQ::QueueAttr::create(&args, "bench");
    // The order matters: the job is built on the queue, and both timed loops write tasks that
    // belong to the job. direct() binds job->id and job->queue_id, so the two are stored before
    // the first round.
    db.store_queue(queue);
    JQ::Attributes attrs;
    attrs.values.insert(JQ::Job::target, QStringLiteral("https://example.test/hook"));
    JQ::JobDef job = JQ::JobDef::create(queue, attrs);
    job->status = JQ::Job::Scheduled;
    db.store_job(job);

    double ours = 0;
    double floor = 0;
    // The two sides take turns within each round, so a slow spell of the machine is less likely to
    // hit only one of them. Each keeps its best round, which drops rounds disturbed from outside.
    for (int round = 0; round < k_rounds; ++round) {
        ours = std::max(ours, through_db(db, job));
        floor = std::max(floor, direct(handler, conn, job));
    }
    std::printf("jq_task_writes (SQLite, store + 3 status updates per task, best of %d rounds of %d tasks)\n", k_rounds,
                k_tasks);
    std::printf("  JQ::Db:            %10.0f tasks/s\n", ours);
    std::printf("  direct QSqlQuery:  %10.0f tasks/s\n", floor);
    // 8000 tasks/s against 10000 would print 0.80. The target is only printed; the exit status
    // doesn't depend on it.
    std::printf("  ratio:             %10.2f (target >= 0.80)\n", ours / floor);
    return 0;
}
