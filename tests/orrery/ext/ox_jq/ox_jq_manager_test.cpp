// The manager on each engine: the default queue at start and after restarts, the queue operations
// with their limits, renames and refusals, deletion of suspended queues, tasks driven through the
// queues by the scripted runner, monitoring events, the exporter and the IJobQueue object.

#include "jq_engine_support.h"
#include "jq_session_support.h"

#include <ox_jq_db.h>
#include <ox_jq_job_queue.h>
#include <ox_jq_manager.h>
#include <ox_jq_queue_scheduler.h>
#include <ox_jq_queue_worker.h>
#include <ox_refusal_log.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>

#include <memory>
#include <thread>

using namespace jqtest;
using JQ::Job::Status;
namespace Queue = JQ::Queue;

namespace {

class InitOnlyApplication : public kitetest::Application
{
public:
    bool isInitOnly() const override { return true; }
};

class JqManager : public ManagerFixture
{
protected:
    Neighbours neighbours; // what the `jq` namespace looks up in post_init

    void SetUp() override
    {
        ManagerFixture::SetUp();
        neighbours.register_with(app);
    }

    // A job stored in the queue with its first task handed to the worker.
    JQ::JobDef add_job(const QVariant& queue, const QString& name, const QString& target, qint64 offset_ms = 0,
                       const std::function<void(JQ::JobDef&)>& change = {})
    {
        JQ::QueueScheduler* s = scheduler(queue);
        JQ::JobDef job = JQ::JobDef::create(s->queue(), attrs({{JQ::Job::target, target}, {JQ::Job::name, name}}));
        job->retry_delay = 0;
        job->max_retry_count = 0;
        job->status = Status::Created;
        job->scheduled_time = QDateTime::currentDateTimeUtc().addMSecs(offset_ms);
        if (change)
            change(job);
        db->store_job(job);
        s->create_task(job, false);
        return job;
    }

    // The stored tasks of a job: status and retry count.
    QStringList task_rows(const JQ::JobDef& job)
    {
        VDb::Query q(connection());
        q.exec(QStringLiteral("SELECT status, retry_count FROM {prefix}_tasks WHERE job_id=%1").arg(job->id),
               handler->vars());
        QStringList out;
        while (q.next())
            out << QStringLiteral("%1/%2").arg(q.value(0).toInt()).arg(q.value(1).toInt());
        out.sort();
        return out;
    }
};

TEST_P(JqManager, FirstStartStoresTheDefaultQueueAndRestartsReloadIt)
{
    ASSERT_TRUE(start()) << log.all();
    const qint64 id = id_of(0);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(manager->default_scheduler()->queue()->is_default);
    EXPECT_TRUE(log.contains(fmt::format("Created Job Queue queue '__default__' with ID value {}", id)));
    EXPECT_EQ(log.count("No IMonitor interface; Job Queue monitoring events disabled"), 1);
    EXPECT_NE(app.getInterface("IJobQueue"), nullptr);
    const auto stats = manager->statistics();
    EXPECT_EQ(std::make_tuple(stats.queued_tasks, stats.active_queues, stats.suspended_queues),
              std::make_tuple(qint64(0), qint64(1), qint64(0)));
    stop();
    EXPECT_EQ(app.getInterface("IJobQueue"), nullptr);

    log.clear();
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(id_of(0), id);
    EXPECT_TRUE(manager->default_scheduler()->queue()->is_default);
    EXPECT_TRUE(log.contains("Reloaded 0 Job Queue jobs in 1 queues"));
    EXPECT_FALSE(log.contains("Created Job Queue queue"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_queues").toInt(), 1);
}

TEST_P(JqManager, TheDefaultQueueComesFromTheStoredQueues)
{
    // The limit is reached by the reloaded queues: no default queue can be made.
    args.max_queues = 2;
    queue("a");
    queue("b");
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.contains("Failed to create default queue: Maximum number of Job Queue queues reached"));
    stop();

    // A stored queue with the default name, suspended, becomes the default and stays suspended.
    args.max_queues = 12;
    JQ::QueueAttr stored = queue("__default__");
    stored->requested_status = Queue::Suspended;
    db->update_queue_status(stored);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(id_of(0), stored->id);
    EXPECT_TRUE(manager->is_queue_suspended(0));
    EXPECT_TRUE(manager->default_scheduler()->queue()->is_default);
    stop();

    // Once it is deleted, a new default queue is made (the cleanup may have freed the old ID).
    stored->requested_status = Queue::Deleted;
    db->update_queue_status(stored);
    log.clear();
    ASSERT_TRUE(start()) << log.all();
    EXPECT_TRUE(log.contains("Created Job Queue queue '__default__' with ID value"));
    EXPECT_FALSE(manager->is_queue_suspended(0));
    EXPECT_EQ(manager->get_queue(0)->name, "__default__");
}

TEST_P(JqManager, QueueOperationsAndTheirRefusals)
{
    args.max_queues = 3;
    ASSERT_TRUE(start()) << log.all();
    const qint64 default_id = id_of(0);
    const auto refusal = [&](const std::function<void()>& f) {
        int kind = 0;
        const std::string message = failure(f, &kind);
        return std::make_pair(message, kind);
    };
    using R = std::pair<std::string, int>;

    EXPECT_EQ(refusal([&] { manager->create_queue(attrs({})); }), R("Missing queue name attribute", 1));
    EXPECT_EQ(refusal([&] { manager->create_queue(attrs({{Queue::name, ""}})); }), R("Empty queue name attribute", 1));
    const JQ::QueueAttr a = manager->create_queue(attrs({{Queue::name, "a"}, {Queue::priority, 2}}));
    EXPECT_EQ(a->priority, JQ::JobPriority::High);
    manager->create_queue(attrs({{Queue::name, "b"}, {Queue::suspended, true}}));
    EXPECT_TRUE(manager->is_queue_suspended("b")); // started suspended
    // A name in use is reported before the limit.
    EXPECT_EQ(refusal([&] { manager->create_queue(attrs({{Queue::name, "a"}})); }),
              R("A Job Queue queue with the name 'a' already exists", 1));
    EXPECT_EQ(refusal([&] { manager->create_queue(attrs({{Queue::name, "c"}})); }),
              R("Maximum number of Job Queue queues reached", 4));
    EXPECT_EQ(refusal([&] { manager->create_queue(attrs({{Queue::name, "a"}})); }).second, 1);

    // Selectors: 0 is the default queue, a text of digits is a name.
    EXPECT_TRUE(manager->has_queue(0));
    EXPECT_TRUE(manager->has_queue(a->id));
    EXPECT_FALSE(manager->has_queue(QVariant()));
    EXPECT_FALSE(manager->has_queue("0"));
    EXPECT_FALSE(manager->has_queue(QVariantList{1}));
    EXPECT_EQ(manager->queue_id(0), default_id);
    EXPECT_EQ(manager->queue_id(QStringLiteral("a")), a->id);
    EXPECT_EQ(manager->queue_id(999999), -1);
    EXPECT_EQ(refusal([&] { manager->get_queue("nope"); }), R("No queue with the name 'nope'", 1));
    EXPECT_EQ(refusal([&] { manager->get_queue(999999); }), R("No queue with the ID 999999", 1));
    EXPECT_EQ(refusal([&] { manager->suspend_queue(999999); }), R("No queue with the ID 999999", 1));

    // Changes and renames.
    EXPECT_EQ(refusal([&] { manager->modify_queue(attrs({{Queue::priority, 1}})); }),
              R("Missing queue name or ID attribute", 1));
    EXPECT_EQ(refusal([&] { manager->modify_queue(attrs({{Queue::id, default_id}, {Queue::name, "other"}})); }),
              R("Default queue name cannot be changed", 1));
    manager->modify_queue(attrs({{Queue::id, default_id}, {Queue::name, "__default__"}, {Queue::priority, 3}}));
    EXPECT_EQ(manager->get_queue(0)->priority, JQ::JobPriority::Urgent);
    log.clear();
    manager->modify_queue(attrs({{Queue::name, "a"}})); // selects a; changes nothing
    EXPECT_FALSE(log.contains("modified"));
    EXPECT_EQ(refusal([&] { manager->modify_queue(attrs({{Queue::id, a->id}, {Queue::name, "b"}})); }),
              R("A queue with the name 'b' already exists", 1));
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(refusal([&] { manager->modify_queue(attrs({{Queue::name, "a"}, {Queue::priority, 9}})); }).second, 1);
    manager->modify_queue(attrs({{Queue::id, a->id}, {Queue::name, "a2"}, {Queue::job_timeout, 5}}));
    EXPECT_TRUE(log.contains("Job Queue queue 'a' with ID"));
    EXPECT_TRUE(manager->has_queue("a2"));
    EXPECT_FALSE(manager->has_queue("a"));
    EXPECT_EQ(a->job_timeout_sec, 5);
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM {prefix}_queues WHERE id=%1").arg(a->id)).toString(), "a2");

    // Deletion: never the default queue, and only a suspended queue.
    manager->suspend_queue(0);
    ASSERT_TRUE(wait_until([&] { return manager->is_queue_suspended(0); }));
    EXPECT_EQ(refusal([&] { manager->delete_queue(0); }), R("Default queue cannot be deleted", 1));
    EXPECT_EQ(refusal([&] { manager->delete_queue("a2"); }), R("Queue with the name 'a2' is not suspended", 4));
    EXPECT_FALSE(manager->are_queues_suspended());
    manager->suspend_queue("a2");
    manager->suspend_queue("a2"); // already stored as suspended: nothing changes
    ASSERT_TRUE(wait_until([&] { return manager->are_queues_suspended(); }));
    const auto stats = manager->statistics();
    EXPECT_EQ(std::make_tuple(stats.active_queues, stats.suspended_queues), std::make_tuple(qint64(0), qint64(3)));
    manager->delete_queue(a->id);
    EXPECT_TRUE(log.contains(fmt::format("Deleted Job Queue queue 'a2' with the ID value {}", a->id)));
    EXPECT_FALSE(manager->has_queue("a2"));
    EXPECT_EQ(manager->get_queue(a->id)->status, Queue::Deleted);
    EXPECT_EQ(refusal([&] { manager->get_queue("a2"); }), R("No queue with the name 'a2'", 1));
    // Its place is free again.
    manager->create_queue(attrs({{Queue::name, "a2"}}));
    manager->resume_queues();
    ASSERT_TRUE(wait_until([&] { return !manager->is_queue_suspended(0) && !manager->is_queue_suspended("b"); }));
    EXPECT_EQ(manager->get_queues().size(), 3);
}

// A caller may repeat a refused call as fast as it likes: each kind of refusal (its text without
// the values) is told once per interval, the others counted and told at the stop, while each call
// still gets its own refusal; a new manager starts with no count.
TEST_P(JqManager, RefusalsAreToldOncePerIntervalForEachKindWithTheirCountAtTheStop)
{
    constexpr int calls = 100;
    // The refusals that the log tells of one kind: lines in full and the counts of the count lines.
    const auto told = [&](const QString& line, const QString& key, int* full) {
        const QRegularExpression count(QRegularExpression::escape(key) + QStringLiteral(": ([0-9,]+) more since"));
        qint64 sum = 0;
        *full = 0;
        for (const QString& l : QString::fromStdString(log.all()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch m = count.match(l);
            if (m.hasMatch()) {
                sum += m.captured(1).remove(QLatin1Char(',')).toLongLong();
            } else if (l.contains(line)) {
                ++*full;
                ++sum;
            }
        }
        return sum;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(start()) << log.all();
        log.clear();
        // The refusals' boundary, as the daemon's dispatcher holds it; its counts told at its end.
        auto refusals = std::make_unique<Orrery::RefusalLog>();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < calls; ++i) {
            EXPECT_EQ(failure([&] { manager->get_queue(QStringLiteral("absent-%1").arg(i)); }),
                      fmt::format("No queue with the name 'absent-{}'", i));
            EXPECT_EQ(failure([&] { manager->delete_job(1000 + i, 7); }), fmt::format("No job with ID {}", 1000 + i));
        }
        const qint64 allowed = 1 + clock.elapsed() / Orrery::RateWarning::DEFAULT_INTERVAL_MS;
        stop();
        refusals.reset();
        int full = 0;
        EXPECT_EQ(told(QStringLiteral("No queue with the name 'absent-"), QStringLiteral("No queue with the \u2026"), &full),
                  calls);
        EXPECT_GE(full, 1);
        EXPECT_LE(full, allowed);
        EXPECT_EQ(told(QStringLiteral("No job with ID 1"), QStringLiteral("No job with ID \u2026"), &full), calls);
        EXPECT_GE(full, 1);
        EXPECT_LE(full, allowed);
    }
}

TEST_P(JqManager, AQueueIsDeletedOnlyOnceItsWorkerHasSuspended)
{
    ASSERT_TRUE(start()) << log.all();
    manager->create_queue(attrs({{Queue::name, "q"}}));
    const JQ::JobDef gated = add_job("q", "gated", "gate");
    ASSERT_TRUE(wait_until([&] { return ScriptedRunner::started().contains("gated"); }));
    manager->suspend_queue("q");
    EXPECT_EQ(failure([&] { manager->delete_queue("q"); }), "Queue with the name 'q' is not suspended");
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(wait_until([&] { return manager->is_queue_suspended("q"); }));
    ASSERT_TRUE(finished_count(1));
    manager->delete_queue("q");
    EXPECT_FALSE(manager->has_queue("q"));
    EXPECT_EQ(task_rows(gated), QStringList{"9/0"});
}

// The worker's reports of the deleted tasks reach the database before the scheduler goes.
TEST_P(JqManager, ADeletedQueueLosesNoUpdate)
{
    ASSERT_TRUE(start()) << log.all();
    const JQ::QueueAttr q = manager->create_queue(attrs({{Queue::name, "many"}}));
    QList<JQ::JobDef> jobs;
    for (int i = 0; i < 25; ++i)
        jobs << add_job("many", QStringLiteral("j%1").arg(i), "complete", 600000);
    manager->suspend_queue("many");
    ASSERT_TRUE(wait_until([&] { return manager->is_queue_suspended("many"); }));
    const QPointer<JQ::QueueScheduler> retiring = scheduler("many");

    // The worker's thread is held busy, so that its reports of the deletions come late; a
    // scheduler that went away now would wait for that thread, and the watcher lets it go.
    std::atomic<bool> release{false};
    QMetaObject::invokeMethod(retiring->worker(), [&release] {
        while (!release.load())
            QThread::msleep(1);
    });
    std::thread watcher([&] {
        while (!release.load()) {
            if (log.contains("Job Queue scheduler 'many'") && log.contains(") terminating"))
                release = true;
            QThread::msleep(1);
        }
    });
    manager->delete_queue("many");
    // A few rounds of the event loop: a deferred deletion would have run by then.
    QObject context;
    int rounds = 0;
    std::function<void()> round = [&] {
        if (++rounds < 10)
            QMetaObject::invokeMethod(&context, round, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(&context, round, Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return rounds == 10; }));
    EXPECT_FALSE(retiring.isNull());
    release = true;
    watcher.join();
    ASSERT_TRUE(wait_until([&] { return retiring.isNull(); }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_tasks WHERE queue_id=%1").arg(q->id)).toInt(), 25);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_tasks WHERE queue_id=%1 AND status=%2")
                         .arg(q->id)
                         .arg(int(Status::Deleted)))
                  .toInt(),
              25);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_jobs WHERE queue_id=%1 AND status=%2")
                         .arg(q->id)
                         .arg(int(Status::Deleted)))
                  .toInt(),
              25);
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM {prefix}_queues WHERE id=%1").arg(q->id)).toInt(),
              int(Queue::Deleted));
}

TEST_P(JqManager, ScriptedTasksCompleteFailTimeOutAndRetry)
{
    ASSERT_TRUE(start()) << log.all();
    const JQ::JobDef done = add_job(0, "done", "complete");
    const JQ::JobDef failed = add_job(0, "failed", "fail", 0, [](JQ::JobDef& j) { j->max_retry_count = 1; });
    const JQ::JobDef rescheduled = add_job(0, "rescheduled", "fail,complete", 0, [](JQ::JobDef& j) {
        j->max_retry_count = 2;
        j->retry_mode = JQ::RetryMode::Reschedule;
    });
    const JQ::JobDef timed_out = add_job(0, "timed-out", "hang", 0, [](JQ::JobDef& j) { j->timeout = 0; });
    ASSERT_TRUE(finished_count(4)) << log.all();
    EXPECT_EQ(task_rows(done), QStringList{"9/0"});
    EXPECT_EQ(task_rows(failed), QStringList{"7/1"});
    EXPECT_EQ(task_rows(rescheduled), QStringList{"9/1"});
    EXPECT_EQ(task_rows(timed_out), QStringList{"5/0"});
    for (const JQ::JobDef& job : {done, failed, rescheduled, timed_out})
        EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM {prefix}_jobs WHERE id=%1").arg(job->id)).toInt(),
                  int(job->status));
    EXPECT_EQ(done->status, Status::Completed);
    EXPECT_EQ(timed_out->status, Status::Timeout);
    EXPECT_TRUE(log.contains("Queue worker"));
    EXPECT_TRUE(log.contains("rescheduling task"));
    // Finished one-time jobs leave the registry; the queue counts nothing.
    EXPECT_TRUE(wait_until([&] { return manager->default_scheduler()->queue()->jobs_count == 0; }));
    EXPECT_EQ(manager->statistics().queued_tasks, 0);
}

TEST_P(JqManager, RecurringJobsGetTheirNextTask)
{
    ASSERT_TRUE(start()) << log.all();
    JQ::JobDef job = add_job(0, "every", "gate", 0, [](JQ::JobDef& j) {
        j->cron_schedule = CronSchedule("0 0 0 1 1 *", true); // far away: the next task waits
        j->timezone = QStringLiteral("UTC");
    });
    // The first task was made for the next cron time; run it now.
    ASSERT_TRUE(wait_until([&] { return manager->statistics().queued_tasks == 1; }));
    JQ::QueueWorker* worker = manager->default_scheduler()->worker();
    const JQ::Task first = worker->collect_tasks({}).value(0);
    ASSERT_TRUE(first);
    EXPECT_GT(first->job_copy->scheduled_time, QDateTime::currentDateTimeUtc());
    // A pending suspension makes the next task start suspended.
    first.lock_for_write();
    first->job_status = Status::Suspended;
    first.unlock();
    job->lock_for_write();
    job->scheduled_time = QDateTime::currentDateTimeUtc();
    job->unlock();
    worker->modify_task(job);
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(finished_count(1)) << log.all();
    EXPECT_TRUE(wait_until([&] { return log.contains(fmt::format("Re-scheduling job {} ('every') as suspended", job->id)); }));
    EXPECT_TRUE(wait_until([&] { return task_rows(job).size() == 2; }));
    EXPECT_TRUE(wait_until([&] { return task_rows(job).contains(QStringLiteral("4/0")); })) << task_rows(job).join(' ').toStdString();
    EXPECT_FALSE(log.contains("Job " + std::to_string(job->id) + " ('every') finished"));
}

// Stored jobs and their last tasks, as a stop of the daemon may leave them, and what a start makes
// of each: put back, replaced, ended as interrupted or ignored, with the log line that says so.
TEST_P(JqManager, ReloadDecidesFromTheJobAndItsLastTask)
{
    ASSERT_TRUE(start()) << log.all();
    JQ::QueueAttr queue = scheduler(0)->queue();
    stop();

    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    // A stored job in the given status; with a task status, its last task too.
    const auto stored = [&](const QString& name, Status job_status, std::optional<Status> task_status,
                            bool recurring = false, quint64 flags = 0) {
        JQ::JobDef job = JQ::JobDef::create(queue, attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, name}}));
        if (recurring) {
            job->cron_schedule = CronSchedule("0 0 0 1 1 *", true);
            job->timezone = QStringLiteral("UTC");
        } else {
            job->exec_time = later;
        }
        job->scheduled_time = later;
        job->status = job_status;
        db->store_job(job);
        if (task_status) {
            JQ::Task task = JQ::Task::create(job);
            task->status = *task_status;
            task->job_copy->status = *task_status;
            task->flags = flags;
            db->store_task(task);
        }
        return job;
    };
    const auto text = [](const JQ::JobDef& j) { return fmt::format("{} ('{}')", j->id, j->name->toStdString()); };
    const auto job_status = [&](const JQ::JobDef& j) {
        return Status(scalar(QStringLiteral("SELECT status FROM {prefix}_jobs WHERE id=%1").arg(j->id)).toInt());
    };

    const JQ::JobDef created = stored("created", Status::Created, Status::Created);
    const JQ::JobDef created_stale = stored("created-stale", Status::Created, Status::Completed);
    const JQ::JobDef scheduled = stored("scheduled", Status::Scheduled, Status::Scheduled);
    const JQ::JobDef scheduled_bad = stored("scheduled-bad", Status::Scheduled, Status::Completed);
    const JQ::JobDef suspended = stored("suspended", Status::Suspended, Status::Suspended);
    const JQ::JobDef no_task = stored("no-task", Status::Scheduled, std::nullopt);
    const JQ::JobDef waiting = stored("waiting", Status::WaitingOnParent, Status::WaitingOnParent);
    const JQ::JobDef interrupted = stored("interrupted", Status::Running, Status::Running);
    const JQ::JobDef between = stored("between", Status::Running, Status::Scheduled);
    const JQ::JobDef every_done = stored("every-done", Status::Completed, Status::Completed, true);
    const JQ::JobDef every_bad = stored("every-bad", Status::Scheduled, Status::Completed, true);
    const JQ::JobDef every_running = stored("every-running", Status::Running, Status::Running, true);
    // A run-now task still running beside the job's interrupted one.
    const JQ::JobDef run_now = stored("run-now", Status::Running, Status::Scheduled, false, JQ::TaskFlagRunNow);
    JQ::Task last = JQ::Task::create(run_now);
    last->status = Status::Scheduled;
    db->store_task(last);
    JQ::Task hurried = JQ::Task::create(run_now);
    hurried->status = Status::Running;
    hurried->job_copy->status = Status::Running;
    hurried->flags = JQ::TaskFlagRunNow;
    db->store_task(hurried);
    const qint64 old_task = scalar(QStringLiteral("SELECT MAX(id) FROM {prefix}_tasks WHERE job_id=%1")
                                       .arg(created_stale->id))
                                .toLongLong();

    log.clear();
    ASSERT_TRUE(start()) << log.all();
    const auto reloaded = [&](const JQ::JobDef& j) { return manager->jobs().contains(j->id); };
    EXPECT_TRUE(log.contains(fmt::format("Reloading job {} with status \"created\"", text(created))));

    EXPECT_TRUE(reloaded(created));
    EXPECT_TRUE(reloaded(scheduled));
    EXPECT_TRUE(reloaded(suspended));

    // A created job whose task moved on gets a new task; the old one stays as it was.
    EXPECT_TRUE(reloaded(created_stale));
    EXPECT_TRUE(log.contains(fmt::format("Ignoring task {}:{} ('created-stale') with status \"completed\" for a job "
                                         "with status \"created\"",
                                         created_stale->id, old_task)));
    EXPECT_EQ(task_rows(created_stale), (QStringList{"1/0", "9/0"}));

    EXPECT_FALSE(reloaded(scheduled_bad));
    EXPECT_TRUE(log.contains(fmt::format("Job {} with status \"scheduled\" has a task", text(scheduled_bad))));
    EXPECT_TRUE(log.contains("('scheduled-bad') with invalid status \"completed\""));

    EXPECT_FALSE(reloaded(no_task));
    EXPECT_TRUE(log.contains(fmt::format("Failed to load task data for the job {}: No such task", text(no_task))));

    EXPECT_FALSE(reloaded(waiting));
    EXPECT_TRUE(log.contains(fmt::format("Ignoring job {} with status \"waiting-on-parent\"", text(waiting))));

    // Interrupted one-time job: unknown, reported, not put back.
    EXPECT_FALSE(reloaded(interrupted));
    EXPECT_EQ(job_status(interrupted), Status::Unknown);
    EXPECT_EQ(task_rows(interrupted), QStringList{"10/0"});
    EXPECT_TRUE(log.contains("('interrupted') has been interrupted; status changed to 'unknown'"));

    EXPECT_TRUE(reloaded(between));
    EXPECT_TRUE(log.contains("('between') with status \"scheduled\""));
    EXPECT_TRUE(log.contains("Re-queuing task"));

    // The run-now task ends unknown; the job's own task goes back.
    EXPECT_TRUE(reloaded(run_now));
    EXPECT_TRUE(log.contains(fmt::format("Task {}:{} ('run-now') was interrupted while running with 'run-now' flag; "
                                         "status changed to 'unknown'",
                                         run_now->id, hurried->id)));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM {prefix}_tasks WHERE id=%1").arg(hurried->id)).toInt(),
              int(Status::Unknown));

    // Recurring jobs get a fresh task; only a task whose status differs from the job's is named.
    EXPECT_TRUE(reloaded(every_done));
    EXPECT_FALSE(log.contains("Re-scheduling recurring job " + text(every_done)));
    EXPECT_TRUE(log.contains(fmt::format("Re-scheduling job {} with status \"completed\"", text(every_done))));
    EXPECT_TRUE(reloaded(every_bad));
    EXPECT_TRUE(log.contains(fmt::format("Re-scheduling recurring job {} with status \"scheduled\" and ignoring task",
                                         text(every_bad))));
    EXPECT_TRUE(reloaded(every_running));
    // Its new task is stored as scheduled, and the job with it.
    EXPECT_EQ(job_status(every_running), Status::Scheduled);
    EXPECT_TRUE(log.contains("('every-running') has been interrupted; status changed to 'unknown'"));
    EXPECT_TRUE(log.contains(fmt::format("Re-scheduling recurring job {} with status \"running\" and ignoring task",
                                         text(every_running))));
    EXPECT_EQ(task_rows(every_running).size(), 2);

    EXPECT_TRUE(log.contains("Reloaded 9 Job Queue jobs in 1 queues")) << log.all();
    // Every reloaded job has its task with the worker, the suspended one among them.
    EXPECT_TRUE(wait_until([&] { return scheduler(0)->task_count() == 9; })) << scheduler(0)->task_count();
    EXPECT_TRUE(finished.isEmpty());
}

// The scheduler's job operations: creation, changes with the worker paused and their time-zone
// rules, run-now, suspension and resumption of queued and running jobs, and every refusal.
TEST_P(JqManager, SchedulerJobOperationsAndTheirRefusals)
{
    ASSERT_TRUE(start()) << log.all();
    JQ::QueueScheduler* s = scheduler(0);
    JQ::QueueWorker* worker = s->worker();
    const auto refusal = [&](const std::function<void()>& f) {
        int kind = 0;
        const std::string message = failure(f, &kind);
        return std::make_pair(message, kind);
    };
    using R = std::pair<std::string, int>;
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    // The status of the worker's only task; undefined while the task is handed over.
    const auto first_status = [&] {
        const JQ::Task task = worker->collect_tasks({}).value(0);
        if (!task)
            return Status::Undefined;
        task.lock_for_read();
        const Status status = task->status;
        task.unlock();
        return status;
    };
    int changes = 0;
    QObject::connect(s, &JQ::QueueScheduler::job_status_changed, [&](const JQ::JobDef&) { ++changes; });

    JQ::JobDef once = s->add_job(attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, "once"}, {JQ::Job::exec_time, later}}));
    EXPECT_GT(once->id, 0);
    EXPECT_EQ(once->scheduled_time, later);
    EXPECT_TRUE(log.contains(fmt::format("created the job {} ('once') with exec time {}", once->id,
                                         later.toString(Qt::ISODateWithMs).toStdString())));
    const std::string text = fmt::format("{} ('once')", once->id);
    // The new job became scheduled with its task.
    EXPECT_EQ(changes, 1);
    changes = 0;

    // A set that changes nothing stores nothing and tells no one.
    EXPECT_TRUE(s->modify_job(once, attrs({})).same(once));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(refusal([&] { s->modify_job(once, attrs({{JQ::Job::timezone, "Europe/Paris"}})); }),
              R("The 'timezone' attribute applies to recurring jobs only", 1));
    EXPECT_FALSE(worker->is_paused());
    // A one-time job turned recurring takes the queue's job time zone.
    s->modify_job(once, attrs({{JQ::Job::cron_schedule, "0 0 0 1 1 *"}}));
    EXPECT_EQ(once->timezone, QStringLiteral("UTC"));
    EXPECT_GT(once->scheduled_time, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(log.contains("modified the job " + text + " with cron schedule '0 0 0 1 1 *'"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT timezone FROM {prefix}_jobs WHERE id=%1").arg(once->id)).toString(), "UTC");
    s->modify_job(once, attrs({{JQ::Job::timezone, "Europe/Paris"}}));
    EXPECT_EQ(once->timezone, QStringLiteral("Europe/Paris"));
    s->modify_job(once, attrs({{JQ::Job::timezone, QVariant()}}));
    EXPECT_EQ(once->timezone, QStringLiteral("UTC"));

    // A queued job moves to the suspended tasks and back.
    s->suspend_job(once);
    EXPECT_TRUE(wait_until([&] { return first_status() == Status::Suspended; }));
    EXPECT_EQ(refusal([&] { s->suspend_job(once); }), R("Job with ID " + text + " is already suspended", 1));
    s->resume_job(once);
    EXPECT_TRUE(wait_until([&] { return first_status() == Status::Scheduled; }));
    EXPECT_EQ(refusal([&] { s->resume_job(once); }), R("No suspended job with ID " + text, 1));

    // The listing reads the jobs afresh; run-now tasks are not listed.
    s->run_now(once);
    EXPECT_TRUE(log.contains("Running the task " + std::to_string(once->id)));
    ASSERT_TRUE(wait_until([&] { return ScriptedRunner::started().contains("once"); })) << log.all();
    // While the run-now task runs, the job's own task is listed once.
    const QList<JQ::JobDef> listed = manager->get_jobs(0);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]->id, once->id);
    EXPECT_FALSE(listed[0].same(once));

    // A running one-time job can neither change nor be suspended; a running recurring one can.
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(finished_count(1)) << log.all();
    ScriptedRunner::gate_open = false;
    JQ::JobDef now = s->add_job(attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, "now"}}));
    ASSERT_TRUE(wait_until([&] { return ScriptedRunner::started().contains("now"); })) << log.all();
    ASSERT_TRUE(wait_until([&] { return now->status == Status::Running; }));
    const std::string now_text = fmt::format("{} ('now')", now->id);
    EXPECT_EQ(refusal([&] { s->modify_job(now, attrs({{JQ::Job::timeout, 5}})); }),
              R("The job " + now_text + " cannot be modified", 4));
    EXPECT_FALSE(worker->is_paused());
    EXPECT_EQ(refusal([&] { s->suspend_job(now); }),
              R("Job with ID " + std::to_string(now->id) + " is running and cannot be suspended", 1));
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(finished_count(2)) << log.all();

    // A suspended queue runs nothing at once.
    manager->suspend_queue(0);
    EXPECT_EQ(refusal([&] { s->run_now(once); }), R("Queue __default__ is suspended; activate the queue first", 4));
}

// The manager's job operations: the queue a job goes to, the registry they act on, the reads from
// the database, and each refusal before any change.
TEST_P(JqManager, ManagerJobOperationsAndTheirRefusals)
{
    args.max_queues = 2;
    ASSERT_TRUE(start()) << log.all();
    const auto refusal = [&](const std::function<void()>& f) {
        int kind = 0;
        const std::string message = failure(f, &kind);
        return std::make_pair(message, kind);
    };
    using R = std::pair<std::string, int>;
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    const auto job_attrs = [&](const QString& name, const QVariant& queue = QVariant()) {
        JQ::Attributes a = attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, name}, {JQ::Job::exec_time, later}});
        if (queue.isValid())
            a.values.insert(JQ::Job::queue, queue);
        return a;
    };
    const qint64 default_id = id_of(0);

    const JQ::JobDef first = manager->schedule_job(job_attrs("first"));
    const JQ::JobDef zero = manager->schedule_job(job_attrs("zero", qint64(0)));
    EXPECT_EQ(std::make_pair(first->queue_id, zero->queue_id), std::make_pair(default_id, default_id));
    // A name of no live queue makes the queue; an ID never does.
    const JQ::JobDef named = manager->schedule_job(job_attrs("named", "5"));
    EXPECT_TRUE(log.contains("Created Job Queue queue '5' with ID value"));
    EXPECT_EQ(named->queue_name, "5");
    EXPECT_EQ(refusal([&] { manager->schedule_job(job_attrs("x", "other")); }),
              R("Maximum number of Job Queue queues reached", 4));
    EXPECT_EQ(refusal([&] { manager->schedule_job(job_attrs("x", qint64(987654))); }), R("No queue with the ID 987654", 1));
    // For a caller that may not make queues, a name of no live queue is refused in the same step.
    EXPECT_EQ(refusal([&] { manager->schedule_job(job_attrs("x", "gone"), false); }),
              R("No queue with the name 'gone'", 1));
    EXPECT_FALSE(manager->has_queue(QVariant("gone")));
    EXPECT_EQ(refusal([&] { manager->schedule_job(job_attrs("x", QVariant(QMetaType::fromType<QString>()))); }),
              R("Invalid 'queue' attribute", 1));
    EXPECT_EQ(manager->jobs().size(), 3);

    // The queue of a job cannot change; its own name or ID is no change.
    JQ::Attributes change = attrs({{JQ::Job::timeout, 7}, {JQ::Job::queue, "__default__"}});
    change.id = first->id;
    EXPECT_EQ(manager->modify_job(change)->timeout, 7);
    change.values[JQ::Job::queue] = default_id;
    manager->modify_job(change);
    for (const QVariant& other : {QVariant("5"), QVariant(qint64(0))}) {
        change.values[JQ::Job::queue] = other;
        EXPECT_EQ(refusal([&] { manager->modify_job(change); }), R("Queue identifier cannot be modified", 1));
    }
    change.id = 424242;
    EXPECT_EQ(refusal([&] { manager->modify_job(change); }), R("No job with ID 424242", 1));

    manager->suspend_job(first->id);
    EXPECT_TRUE(wait_until([&] { return manager->is_job_suspended(first->id); }));
    manager->resume_job(first->id);
    EXPECT_TRUE(wait_until([&] { return !manager->is_job_suspended(first->id); }));

    // Listing: every live queue in order, or one queue, by name when asked.
    const auto names = [](const QList<JQ::JobDef>& jobs) {
        QStringList out;
        for (const JQ::JobDef& j : jobs)
            out << *j->name;
        out.sort();
        return out;
    };
    EXPECT_TRUE(wait_until([&] { return names(manager->get_jobs(QVariant())) == QStringList({"first", "named", "zero"}); }));
    EXPECT_EQ(names(manager->get_jobs("5")), QStringList{"named"});
    EXPECT_EQ(names(manager->get_jobs(0, QStringLiteral("zero"))), QStringList{"zero"});
    EXPECT_EQ(refusal([&] { manager->get_jobs("none"); }), R("No queue with the name 'none'", 1));

    EXPECT_EQ(refusal([&] { manager->delete_job(zero->id, named->queue_id); }),
              R(fmt::format("No job with ID {} in the queue with ID {}", zero->id, named->queue_id), 1));
    manager->delete_job(zero->id);
    EXPECT_FALSE(manager->jobs().contains(zero->id));
    EXPECT_EQ(refusal([&] { manager->delete_job(zero->id); }), R(fmt::format("No job with ID {}", zero->id), 1));
    // A finished job is still read from the database.
    EXPECT_TRUE(wait_until([&] { return manager->get_job(zero->id)->status == Status::Deleted; }));
    EXPECT_EQ(manager->get_job(first->id, default_id)->id, first->id);

    // Run now, and refused while the job runs.
    manager->run_job_now(named->id);
    ASSERT_TRUE(wait_until([&] { return ScriptedRunner::started().contains("named"); })) << log.all();
    const auto job_status = [&](qint64 id) {
        QReadLocker lock(&manager->lock());
        const JQ::JobDef job = manager->jobs().value(id);
        job->lock_for_read();
        const Status status = job->status;
        job->unlock();
        return status;
    };
    ASSERT_TRUE(wait_until([&] { return job_status(named->id) == Status::Running; })) << log.all();
    EXPECT_EQ(refusal([&] { manager->run_job_now(named->id); }),
              R(fmt::format("Job with the ID {} ('named') is already running", named->id), 1));
    EXPECT_EQ(refusal([&] { manager->run_job_now(424242); }), R("No job with ID 424242", 1));
    manager->schedule_job(attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, "nightly"}}));
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(finished_count(2)) << log.all();

    // History by queue: a 64-bit ID (0 is the default queue) or a name; other types are refused.
    JQ::HistoryFilter filter;
    filter.queue = qint64(0);
    // A finished task reaches the history through the queue's thread: wait for it.
    QList<JQ::Task> page;
    EXPECT_TRUE(wait_until([&] { return !(page = manager->get_job_history(filter)).isEmpty(); }));
    for (const JQ::Task& t : page)
        EXPECT_EQ(t->job_copy->queue_id, default_id);
    filter.queue = "5";
    EXPECT_TRUE(wait_until([&] { return manager->get_job_history(filter).size() == 1; }));
    filter.queue = 0;
    EXPECT_EQ(refusal([&] { manager->get_job_history(filter); }), R("Invalid queue value", 1));
    filter.queue = "none";
    EXPECT_EQ(refusal([&] { manager->get_job_history(filter); }), R("No queue with the name 'none'", 1));
    EXPECT_EQ(manager->get_task(manager->get_job_history(JQ::HistoryFilter()).value(0)->id)->job->id > 0, true);
}

// A queue set exports and imports back: refused sets change nothing, an accepted one replaces the
// jobs, keeps the IDs of queues it names, creates the others and deletes the rest.
TEST_P(JqManager, QueueSetsExportAndImportBack)
{
    ASSERT_TRUE(start()) << log.all();
    const auto refusal = [&](const std::function<void()>& f) {
        int kind = 0;
        const std::string message = failure(f, &kind);
        return std::make_pair(message, kind);
    };
    using R = std::pair<std::string, int>;
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    const auto job_attrs = [&](const QString& name) {
        return attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, name}, {JQ::Job::exec_time, later}});
    };
    manager->create_queue(attrs({{Queue::name, "keep"}}));
    manager->create_queue(attrs({{Queue::name, "drop"}}));
    const qint64 keep_id = id_of("keep");
    const qint64 default_id = id_of(0);
    const JQ::JobDef old = manager->schedule_job(job_attrs("old"));
    manager->import_jobs("keep", {job_attrs("k1")});
    // A new task reaches its queue's worker through the worker's thread; the export reads the worker.
    ASSERT_TRUE(wait_until([&] {
        return scheduler(0)->worker()->task_count() == 1 && scheduler("keep")->worker()->task_count() == 1;
    }));

    // The export holds the queued jobs in copies of the records.
    const QList<JQ::QueueAttr> exported = manager->export_queues();
    ASSERT_EQ(exported.size(), 3);
    EXPECT_EQ(exported[0]->jobs.size(), 1);
    EXPECT_TRUE(scheduler(0)->queue()->jobs.isEmpty());
    EXPECT_EQ(manager->export_queue("keep")->jobs.value(0)->name, QStringLiteral("k1"));

    JQ::QueueImport def{attrs({{Queue::job_retry_count, 5}}), true, {job_attrs("new")}};
    JQ::QueueImport keep{attrs({{Queue::name, "keep"}, {Queue::suspended, true}}), false, {job_attrs("k2")}};
    JQ::QueueImport fresh{attrs({{Queue::name, "fresh"}}), false, {}};
    JQ::QueueImport unnamed{attrs({}), false, {}};
    JQ::QueueImport empty{attrs({{Queue::name, ""}}), false, {}};
    using Set = QList<JQ::QueueImport>;
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{def, def}); }), R("Only one queue can be marked as default", 1));
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{def, unnamed}); }),
              R("All the non-default queues must have names", 1));
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{def, empty}); }), R("Empty queue name attribute", 1));
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{def, keep, keep}); }), R("Duplicate queue name 'keep'", 1));
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{keep}); }), R("At least one queue must be marked as default", 1));
    EXPECT_EQ(refusal([&] { manager->import_queues(Set{def, keep}); }), R("All the existing queues must be suspended", 4));
    EXPECT_EQ(refusal([&] { manager->import_queue(keep); }),
              R("The existing queue with the name keep must be suspended", 4));
    // A default entry with another name is refused before the default queue loses a job.
    manager->suspend_queues();
    ASSERT_TRUE(wait_until([&] { return manager->statistics().suspended_queues == 3; }));
    JQ::QueueImport renamed = def;
    renamed.attrs.values.insert(Queue::name, "other");
    EXPECT_EQ(refusal([&] { manager->import_queue(renamed); }), R("Default queue name cannot be changed", 1));
    EXPECT_TRUE(manager->jobs().contains(old->id));
    EXPECT_EQ(manager->get_queues().size(), 3);

    manager->import_queues(Set{def, keep, fresh});
    EXPECT_EQ(id_of(0), default_id);
    EXPECT_EQ(id_of("keep"), keep_id);
    EXPECT_FALSE(manager->has_queue("drop"));
    EXPECT_TRUE(manager->has_queue("fresh"));
    EXPECT_TRUE(log.contains("Deleted Job Queue queue 'drop' with the ID value"));
    EXPECT_TRUE(log.contains(fmt::format("Imported Job Queue queue 'keep' with the ID value {}", keep_id)));
    EXPECT_EQ(scheduler(0)->queue()->job_retry_count, 5);
    // The worker resumes on its own thread.
    EXPECT_TRUE(wait_until([&] { return !manager->is_queue_suspended(0); }));
    EXPECT_TRUE(manager->is_queue_suspended("keep"));
    // The old jobs end as deleted once the worker has handled the deletion.
    EXPECT_TRUE(wait_until([&] {
        QReadLocker lock(&manager->lock());
        return !manager->jobs().contains(old->id);
    }));
    EXPECT_TRUE(wait_until([&] { return manager->get_job(old->id)->status == Status::Deleted; }));
    const auto names = [](const QList<JQ::JobDef>& jobs) {
        QStringList out;
        for (const JQ::JobDef& j : jobs)
            out << *j->name;
        return out;
    };
    EXPECT_TRUE(wait_until([&] { return names(manager->get_jobs(0)) == QStringList{"new"}; }));
    EXPECT_TRUE(wait_until([&] { return names(manager->get_jobs("keep")) == QStringList{"k2"}; }));
}

// A job is stored with its first task or not at all; a job that an older version left without its
// task gets one at the next start.
TEST_P(JqManager, AJobIsStoredWithItsFirstTaskOrNotAtAll)
{
    ASSERT_TRUE(start()) << log.all();
    const auto job_attrs = [](const QString& name) {
        return attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, name},
                      {JQ::Job::exec_time, QDateTime::currentDateTimeUtc().addSecs(3600)}});
    };
    const QString tasks = table("tasks");
    exec(QStringLiteral("ALTER TABLE %1 RENAME TO %1_away").arg(tasks));
    EXPECT_THROW(manager->schedule_job(job_attrs("lost")), JQ::Exception);
    exec(QStringLiteral("ALTER TABLE %1_away RENAME TO %1").arg(tasks));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_jobs").toInt(), 0);
    EXPECT_TRUE(manager->jobs().isEmpty());

    JQ::QueueAttr queue = scheduler(0)->queue();
    stop();
    JQ::JobDef orphan = JQ::JobDef::create(queue, job_attrs("orphan"));
    orphan->status = Status::Created;
    orphan->scheduled_time = QDateTime::currentDateTimeUtc().addSecs(3600);
    db->store_job(orphan);
    log.clear();
    ASSERT_TRUE(start()) << log.all();
    EXPECT_TRUE(log.contains(fmt::format("Job {} ('orphan') with status \"created\" has no task; scheduling it",
                                         orphan->id)))
        << log.all();
    EXPECT_TRUE(manager->jobs().contains(orphan->id));
    EXPECT_EQ(task_rows(orphan), QStringList{"1/0"});
}

// What an operation does is done when it returns, also while the queue's thread is busy (a child
// that ignores TERM, a long step): a new job is listed and exported, a change of it returns, and a
// queue without a running task is suspended.
TEST_P(JqManager, OperationsAreDoneWhenTheyReturnWhileTheQueuesThreadIsBusy)
{
    ASSERT_TRUE(start()) << log.all();
    JQ::QueueWorker* worker = scheduler(0)->worker();
    // Shared with the worker's call, which must end whenever it runs: the stop waits for its thread.
    struct Gate {
        std::atomic<bool> busy{false}, release{false};
    };
    const auto gate = std::make_shared<Gate>();
    const auto let_go = qScopeGuard([gate] { gate->release = true; });
    QMetaObject::invokeMethod(worker, [gate] {
        gate->busy = true;
        while (!gate->release.load())
            QThread::msleep(1);
    });
    // The worker may still be busy with the start's own work on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return gate->busy.load(); }, 60000));

    std::atomic<bool> done{false};
    qint64 job_id = -1;
    QStringList listed, exported;
    bool suspended = false;
    std::thread caller([&] {
        const JQ::JobDef job = manager->schedule_job(attrs({{JQ::Job::target, "gate"}, {JQ::Job::name, "new"},
                                                            {JQ::Job::exec_time, QDateTime::currentDateTimeUtc().addSecs(3600)}}));
        job_id = job->id;
        for (const JQ::JobDef& j : manager->get_jobs(0))
            listed << *j->name;
        const JQ::QueueAttr queue = manager->export_queue(0);
        for (const JQ::JobDef& j : queue->jobs)
            exported << *j->name;
        JQ::Attributes change = attrs({{JQ::Job::timeout, 7}});
        change.id = job->id;
        manager->modify_job(change);
        manager->suspend_queue(0);
        suspended = manager->is_queue_suspended(0);
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); }, 5000);
    gate->release = true;
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(listed, QStringList{"new"});
    EXPECT_EQ(exported, QStringList{"new"});
    EXPECT_TRUE(suspended);
    EXPECT_EQ(scalar(QStringLiteral("SELECT timeout_sec FROM {prefix}_jobs WHERE id=%1").arg(job_id)).toInt(), 7);
}

// An import is one transaction: a refused job leaves none of the others. The queue's status is told
// once for the whole import.
TEST_P(JqManager, AnImportIsOneTransactionAndToldOnce)
{
    ASSERT_TRUE(start()) << log.all();
    const auto job_attrs = [](const QString& name, const char* target = "gate") {
        return attrs({{JQ::Job::target, target}, {JQ::Job::name, name},
                      {JQ::Job::exec_time, QDateTime::currentDateTimeUtc().addSecs(3600)}});
    };
    EXPECT_THROW(manager->import_jobs(0, {job_attrs("a"), job_attrs("b"), job_attrs("c", "invalid")}), JQ::Exception);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_jobs").toInt(), 0);
    EXPECT_TRUE(manager->jobs().isEmpty());

    QCoreApplication::processEvents();
    int told = 0;
    QObject::connect(manager.get(), &JQ::Manager::queue_status_changed, [&](const JQ::QueueAttr&) { ++told; });
    QList<JQ::Attributes> many;
    for (int i = 0; i < 50; ++i)
        many << job_attrs(QStringLiteral("j%1").arg(i));
    manager->import_jobs(0, many);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_jobs").toInt(), 50);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_tasks").toInt(), 50);
    EXPECT_EQ(manager->jobs().size(), 50);
    EXPECT_EQ(manager->get_jobs(0).size(), 50);
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 1);
}

// A task that fails at once and retries without delay pauses between its attempts.
TEST_P(JqManager, RetriesWithoutDelayPauseBetweenAttempts)
{
    ASSERT_TRUE(start()) << log.all();
    QElapsedTimer clock;
    clock.start();
    add_job(0, "again", "fail", 0, [](JQ::JobDef& j) { j->max_retry_count = 3; });
    ASSERT_TRUE(finished_count(1)) << log.all();
    EXPECT_EQ(ScriptedRunner::started().count("again"), 4);
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), 3 * JQ::Runner::MinRetryPauseMs * 9 / 10);
}

TEST_P(JqManager, LateAndFailedTasksReachMonitoringAndEveryTaskTheExporter)
{
    RecordingMonitor monitor;
    RecordingTelemetry telemetry;
    app.registerInterface("IMonitor", &monitor);
    app.registerInterface("IOpenTelemetry", &telemetry);
    ASSERT_TRUE(start()) << log.all();
    ASSERT_TRUE(manager->post_init(&app));
    EXPECT_TRUE(log.contains("OpenTelemetry exporter for Job Queue events enabled"));
    EXPECT_FALSE(log.contains("No IMonitor interface"));

    const JQ::JobDef late = add_job(0, "late", "complete", -20000);
    ASSERT_TRUE(finished_count(1));
    const JQ::JobDef failing = add_job(0, "failing", "fail", 0, [](JQ::JobDef& j) {
        j->traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    });
    ASSERT_TRUE(finished_count(2));
    ASSERT_TRUE(wait_until([&] { return monitor.records().size() == 2; }));
    const auto records = monitor.records();

    const auto expected_data = [](qint64 job_id, std::optional<qint32> status) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << job_id;
        if (status)
            out << *status;
        return bytes;
    };
    EXPECT_EQ(records[0].type, 6);
    const Monitor::JobQueueEvent& delay = records[0].event;
    EXPECT_EQ(delay->job_id, late->id);
    EXPECT_EQ(delay->job_name, "late");
    EXPECT_EQ(delay->queue_name, "__default__");
    ASSERT_TRUE(delay->exec_delay);
    EXPECT_GE(delay->exec_delay->sec, 20);
    EXPECT_LT(delay->exec_delay->sec, 40);
    EXPECT_EQ(delay->agg_data, expected_data(late->id, std::nullopt));
    EXPECT_EQ(delay->agg_data->left(8), QByteArray::fromHex(QByteArray::number(late->id, 16).rightJustified(16, '0')));

    EXPECT_EQ(records[1].type, 7);
    const Monitor::JobQueueEvent& failure_event = records[1].event;
    EXPECT_EQ(failure_event->job_id, failing->id);
    EXPECT_EQ(failure_event->status, Status::FailedWorkerError);
    EXPECT_EQ(failure_event->retry_count, 0);
    EXPECT_TRUE(failure_event->start_time);
    EXPECT_FALSE(failure_event->exec_delay);
    ASSERT_TRUE(failure_event->trace_context);
    EXPECT_TRUE(failure_event->trace_context->valid);
    EXPECT_EQ(failure_event->agg_data, expected_data(failing->id, qint32(Status::FailedWorkerError)));

    ASSERT_EQ(telemetry.events.size(), 2u);
    EXPECT_EQ(telemetry.events[0].job_id, late->id);
    EXPECT_EQ(telemetry.events[0].queue_id, id_of(0));
    EXPECT_EQ(telemetry.events[0].queue_name, "__default__");
    EXPECT_EQ(telemetry.events[0].task_id, finished[0]->id);
    EXPECT_EQ(telemetry.events[0].status, quint8(Status::Completed));
    EXPECT_EQ(telemetry.events[1].status, quint8(Status::FailedWorkerError));

    // After pre_finalize nothing more is exported.
    manager->pre_finalize();
    add_job(0, "after", "complete");
    ASSERT_TRUE(finished_count(3));
    EXPECT_EQ(telemetry.events.size(), 2u);
    stop();
    app.unregisterInterface("IMonitor", &monitor);
    app.unregisterInterface("IOpenTelemetry", &telemetry);
}

TEST_P(JqManager, IJobQueueReportsOutsideTheManagerLock)
{
    ASSERT_TRUE(start()) << log.all();
    auto* jobs = static_cast<VornPHPX::IJobQueue*>(app.getInterface("IJobQueue")->qt_metacast(VornPHPX_IJobQueue_iid));
    ASSERT_NE(jobs, nullptr);
    EXPECT_NE(app.getInterface("IJobQueue")->qt_metacast("JQ::JobQueue"), nullptr);
    QStringList seen;
    bool lock_was_free = true;
    QObject context;
    QObject::connect(jobs, &VornPHPX::IJobQueue::queue_status_changed, &context,
                     [&](qlonglong id, JQ::Queue::Status status) {
                         // A listener may ask for the statistics: the manager's lock is free here.
                         if (manager->lock().tryLockForRead())
                             manager->lock().unlock();
                         else
                             lock_was_free = false;
                         seen << QStringLiteral("queue %1 %2").arg(id).arg(int(status));
                     });
    QObject::connect(jobs, &VornPHPX::IJobQueue::task_finished, &context,
                     [&](qlonglong queue, qlonglong job, qlonglong task, JQ::Job::Status status) {
                         seen << QStringLiteral("task %1 %2 %3 %4").arg(queue).arg(job).arg(task).arg(int(status));
                     });
    QObject::connect(jobs, &VornPHPX::IJobQueue::job_finished, &context,
                     [&](qlonglong queue, qlonglong job, JQ::Job::Status status) {
                         seen << QStringLiteral("finished %1 %2 %3").arg(queue).arg(job).arg(int(status));
                     });
    const JQ::QueueAttr q = manager->create_queue(attrs({{Queue::name, "watched"}}));
    ASSERT_TRUE(wait_until([&] { return seen.contains(QStringLiteral("queue %1 0").arg(q->id)); }));
    EXPECT_TRUE(lock_was_free);

    const JQ::JobDef job = add_job("watched", "slow", "hang", 0, [](JQ::JobDef& j) { j->timeout = 0; });
    ASSERT_TRUE(finished_count(1));
    const qint64 task_id = finished[0]->id;
    ASSERT_TRUE(wait_until([&] {
        return seen.contains(QStringLiteral("finished %1 %2 5").arg(q->id).arg(job->id));
    })) << seen.join('\n').toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("task %1 %2 %3 5").arg(q->id).arg(job->id).arg(task_id)));

    manager->suspend_queue(0);
    ASSERT_TRUE(wait_until([&] { return jobs->statistics().suspended_queues == 1; }));
    const auto stats = jobs->statistics();
    EXPECT_EQ(std::make_tuple(stats.queued_tasks, stats.active_queues, stats.suspended_queues),
              std::make_tuple(qint64(0), qint64(1), qint64(1)));
}

TEST_P(JqManager, InitOnlyModeStartsNoQueueThread)
{
    InitOnlyApplication init_only;
    ASSERT_TRUE(start(&init_only)) << log.all();
    EXPECT_TRUE(manager->has_queue(0));
    EXPECT_FALSE(log.contains("Job Queue scheduler '__default__'"));
    stop(&init_only);
    EXPECT_FALSE(log.contains("terminating"));
}

INSTANTIATE_TEST_SUITE_P(Engines, JqManager, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
