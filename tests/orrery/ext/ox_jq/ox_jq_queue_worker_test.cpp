// The queue worker on a thread of its own with the scripted runner: task order, timer rounding
// and its one-hour cap, suspension and pause, late starts, deletions, modifications and listings.

#include "jq_engine_support.h"

#include <ox_jq_queue_worker.h>

#include <thread>

using namespace jqtest;
using JQ::Job::Status;
using JQ::JobPriority;

namespace {

// Builds a scheduled job whose target steers the scripted runner: "complete" ends by itself,
// "gate" runs until gate_open is set. Retry count and delay are zero, so a test that wants a retry
// has to set the flag and time on the task itself.
JQ::JobDef make_job(qint64 id, const QString& name, const QString& target, const QDateTime& when,
                    JobPriority priority = JobPriority::Normal)
{
    JQ::JobDef job = JQ::JobDef::create();
    job->id = id;
    job->name = name;
    job->target = target;
    job->priority = priority;
    job->scheduled_time = when;
    job->retry_delay = 0;
    job->max_retry_count = 0;
    job->status = Status::Scheduled;
    return job;
}

// Read anew on each call, so two tasks made with now() lie slightly apart; tests that need exact
// gaps take one base time and add to it.
QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

// Due tasks come before future ones. Among due tasks priority decides, then age; among future
// tasks time decides, then priority; the job ID settles a full tie. The reference time is passed
// in and fixed, so no case can drift from future to due during the test.
TEST(JqTaskOrder, DueTasksByPriorityFutureTasksByTime)
{
    const QDateTime t = now();
    const auto task = [&](qint64 id, qint64 offset_s, JobPriority p) {
        return JQ::Task::create(make_job(id, "t", "complete", t.addSecs(offset_s), p));
    };
    struct Case {
        JQ::Task a;
        JQ::Task b;
        bool a_first;
    };
    // Scheduled 100 s ahead but with a retry time one second ago, so it counts as due and beats
    // even an urgent task 5 s ahead.
    JQ::Task retrying = task(9, 100, JobPriority::Low);
    retrying->flags |= JQ::TaskFlagRetryTimeSet;
    retrying->retry_time = t.addSecs(-1);
    const Case cases[] = {
        {task(1, -10, JobPriority::Low), task(2, -1, JobPriority::High), false}, // due: priority wins over age
        {task(1, -10, JobPriority::Normal), task(2, -1, JobPriority::Normal), true}, // due: then the older
        {task(1, 20, JobPriority::Urgent), task(2, 10, JobPriority::Low), false},   // future: the earlier
        {task(2, 10, JobPriority::Normal), task(1, 10, JobPriority::High), false},  // future tie: priority
        {task(2, -5, JobPriority::Normal), task(1, -5, JobPriority::Normal), false}, // full tie: job ID
        {task(1, 1, JobPriority::Urgent), task(2, -1, JobPriority::Low), false},    // due before not due
        {retrying, task(2, 5, JobPriority::Urgent), true},                          // the retry time counts
    };
    // Both directions are checked because a sort needs a strict order: for two different tasks
    // exactly one of the calls may return true.
    for (const Case& c : cases) {
        EXPECT_EQ(JQ::QueueWorker::runs_before(c.a, c.b, t), c.a_first);
        EXPECT_EQ(JQ::QueueWorker::runs_before(c.b, c.a, t), !c.a_first);
    }
    // Jobs 4 and 5 are due, and 5 wins by priority although 4 is older; job 3 is 30 s ahead and
    // goes last despite its high priority.
    QList<JQ::Task> list{task(3, 30, JobPriority::High), task(4, -3, JobPriority::Low), task(5, -2, JobPriority::High)};
    JQ::QueueWorker::sort_tasks(list, t);
    EXPECT_EQ(list[0]->job_copy->id, 5);
    EXPECT_EQ(list[1]->job_copy->id, 4);
    EXPECT_EQ(list[2]->job_copy->id, 3);
}

// For low priority a positive delay moves up to the next full second, even from a full second:
// 2000 becomes 3000 and 1 becomes 1000. Other priorities keep their milliseconds. Zero and
// negative delays give 0, and the limit of 3600000 ms applies to every priority.
TEST(JqTaskOrder, TimerDelaysRoundOnLowPriorityAndStopAtOneHour)
{
    const std::tuple<JobPriority, qint64, qint64> cases[] = {
        {JobPriority::Low, 2500, 3000},          {JobPriority::Low, 2000, 3000},
        {JobPriority::Low, 1, 1000},             {JobPriority::Low, 0, 0},
        {JobPriority::Low, -50, 0},              {JobPriority::Normal, 2500, 2500},
        {JobPriority::Urgent, 2500, 2500},       {JobPriority::Normal, 172800000, 3600000},
        {JobPriority::Low, 172800000, 3600000},  {JobPriority::Low, 3599500, 3600000},
        {JobPriority::High, 3600001, 3600000},
    };
    for (const auto& [priority, delay, armed] : cases)
        EXPECT_EQ(JQ::QueueWorker::timer_delay(priority, delay), armed) << int(priority) << " " << delay;
}

// A worker on its own thread; what it reports arrives here, queued.
class JqWorker : public ::testing::Test
{
protected:
    // Only prepares the queue; the worker is made in start(), so that a test can change the record
    // first, for example to begin suspended. The ID 5 and the name "work" turn up in the expected
    // log lines.
    void SetUp() override
    {
        ensure_app();
        queue = JQ::QueueAttr::create(&args, "work");
        queue->id = 5;
    }

    // Builds the worker, moves it to its thread and connects every signal before the thread
    // starts, so no early report is lost.
    void start()
    {
        // Created without a parent, since an object with one cannot be moved to another thread;
        // the deleteLater connection below frees it instead.
        worker = new JQ::QueueWorker(queue, &args);
        worker->moveToThread(&thread);
        // Connected ahead of deleteLater, so the worker shuts down first. Both run as the thread
        // ends, when Qt still handles deferred deletions.
        QObject::connect(&thread, &QThread::finished, worker, &JQ::QueueWorker::terminate);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        // The receiver belongs to the test's thread, so the lambda runs there and the lists need
        // no lock. They grow only while that thread processes events, which is why tests wait for
        // them instead of reading at once.
        QObject::connect(worker, &JQ::QueueWorker::task_finished, &receiver,
                         [this](const JQ::Task& t) { finished << t; });
        QObject::connect(worker, &JQ::QueueWorker::task_updated, &receiver,
                         [this](const JQ::Task& t) { updates << t->status; });
        QObject::connect(worker, &JQ::QueueWorker::queue_suspended, &receiver, [this] { ++suspended_reports; });
        QObject::connect(worker, &JQ::QueueWorker::queue_resumed, &receiver, [this] { ++resumed_reports; });
        QObject::connect(worker, &JQ::QueueWorker::task_delayed, &receiver,
                         [this](const JQ::Task&, double delay) { delays << delay; });
        QObject::connect(worker, &JQ::QueueWorker::task_modified, &receiver, [this] { ++modified; });
        thread.start();
    }

    // Waits until the thread has ended, and with it the worker's termination, before any member is
    // destroyed; destroying a running QThread aborts the program.
    void TearDown() override
    {
        thread.quit();
        thread.wait();
    }

    // True once the runner has started the named task, and it stays true after the end. Only a
    // "gate" task is sure to be still running when this returns.
    bool running(const char* name)
    {
        return wait_until([&] { return ScriptedRunner::started().contains(name); });
    }

    // Declared first and so destroyed last: the queue and the worker are both given its address.
    JQ::Args args;
    ScriptedRunner::Install install;
    vdbtest::LogCapture log;
    JQ::QueueAttr queue;
    QThread thread;
    JQ::QueueWorker* worker = nullptr;
    QObject receiver;
    QList<JQ::Task> finished;
    QList<Status> updates;
    QList<double> delays;
    int suspended_reports = 0;
    int resumed_reports = 0;
    int modified = 0;
};

// Collects four tasks in a suspended worker, then resumes it, so the run order shows the sorting
// and not the order of arrival.
TEST_F(JqWorker, RunsDueTasksOneAtATimeInTaskOrder)
{
    queue->status = JQ::Queue::Suspended; // created suspended: the tasks gather first
    start();
    EXPECT_TRUE(worker->is_suspended());
    EXPECT_TRUE(log.contains("Queue worker 5 ('work'): created in suspended state"));
    worker->add_task(JQ::Task::create(make_job(1, "old-low", "complete", now().addSecs(-30), JobPriority::Low)));
    worker->add_task(JQ::Task::create(make_job(2, "new-high", "complete", now().addSecs(-1), JobPriority::High)));
    worker->add_task(JQ::Task::create(make_job(3, "old-normal", "complete", now().addSecs(-20))));
    // Urgent, but two hours ahead: priority counts only among due tasks, so this one must not
    // start.
    worker->add_task(JQ::Task::create(make_job(4, "later", "complete", now().addSecs(7200), JobPriority::Urgent)));
    // Added tasks reach the worker's list with a delay; resuming before all four are there could
    // let an early one run ahead of a better one.
    ASSERT_TRUE(wait_until([&] { return worker->task_count() == 4; }));
    worker->resume();
    ASSERT_TRUE(wait_until([&] { return finished.size() == 3; }));
    // The high-priority task is only 1 s late yet goes first, then the normal one at 20 s and the
    // low one at 30 s.
    EXPECT_EQ(ScriptedRunner::started(), (QStringList{"new-high", "old-normal", "old-low"}));
    EXPECT_EQ(resumed_reports, 1);
    EXPECT_FALSE(worker->is_suspended());
    EXPECT_TRUE(log.contains("Queue worker 5 ('work'): resumed with 4 tasks"));
    // The task due in two hours keeps the worker waiting on its timer, for an hour at most.
    EXPECT_TRUE(wait_until([&] { return log.contains("scheduler wakeup in 3600.000 sec"); })) << log.all();
    // Only "later" remains; finished tasks leave the count.
    EXPECT_EQ(worker->task_count(), 1);
    for (const JQ::Task& t : finished)
        EXPECT_EQ(t->status, Status::Completed);
}

// Adding a task re-sorts the queue only when it may run before the armed timer; the others are
// sorted in when the timer fires, and still run in their order.
TEST_F(JqWorker, TasksAddedBeforeAndAfterTheArmedTimerRunInTheirOrder)
{
    start();
    // One base for all four tasks, so their gaps hold however long the calls take.
    const QDateTime base = now();
    worker->add_task(JQ::Task::create(make_job(1, "armed", "complete", base.addMSecs(700))));
    // The prefix "0." matches any wait below one second. Waiting for it makes sure the 700 ms
    // timer is armed before the other tasks arrive, which is the situation under test.
    ASSERT_TRUE(wait_until([&] { return log.contains("scheduler wakeup in 0."); })) << log.all();
    worker->add_task(JQ::Task::create(make_job(2, "earlier", "complete", base.addMSecs(300))));
    worker->add_task(JQ::Task::create(make_job(3, "after-urgent", "complete", base.addMSecs(1100), JobPriority::Urgent)));
    worker->add_task(JQ::Task::create(make_job(4, "after-low", "complete", base.addMSecs(900), JobPriority::Low)));
    ASSERT_TRUE(wait_until([&] { return finished.size() == 4; }));
    // The order follows the times 300, 700, 900 and 1100 ms, although the last task is the urgent
    // one.
    EXPECT_EQ(ScriptedRunner::started(), (QStringList{"earlier", "armed", "after-low", "after-urgent"}));
}

// A suspend request during a run is only noted: the worker is not suspended until the task ends,
// and a resume before that withdraws the request without any report.
TEST_F(JqWorker, SuspendWaitsForTheRunningTaskAndResumeCancelsIt)
{
    start();
    // The gated target keeps the task running, so the suspend below is certain to fall within its
    // run.
    worker->add_task(JQ::Task::create(make_job(1, "gated", "gate", now())));
    ASSERT_TRUE(running("gated"));
    worker->suspend();
    // The log line proves that the worker has taken the request; only then does resume() have
    // something to cancel.
    ASSERT_TRUE(wait_until([&] { return log.contains("Queue worker 5 ('work'): suspend requested"); }));
    EXPECT_FALSE(worker->is_suspended());
    worker->resume();
    ASSERT_TRUE(wait_until([&] { return log.contains("Queue worker 5 ('work'): suspend canceled"); }));
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(wait_until([&] { return finished.size() == 1; }));
    EXPECT_FALSE(worker->is_suspended());
    EXPECT_EQ(suspended_reports, 0);

    // Without the resume, the suspension takes effect when the task ends.
    ScriptedRunner::gate_open = false;
    worker->add_task(JQ::Task::create(make_job(2, "second", "gate", now())));
    ASSERT_TRUE(running("second"));
    worker->suspend();
    // The capture still holds the first request, so the second one brings the count to 2.
    ASSERT_TRUE(wait_until([&] { return log.count("suspend requested") == 2; }));
    EXPECT_FALSE(worker->is_suspended());
    // Due at once, but queued behind the gated task with a suspension pending, so it has to stay
    // in the list when that task ends.
    worker->add_task(JQ::Task::create(make_job(3, "waiting", "complete", now())));
    ScriptedRunner::gate_open = true;
    ASSERT_TRUE(wait_until([&] { return suspended_reports == 1; }));
    EXPECT_TRUE(worker->is_suspended());
    // Read only after the report has arrived; by then the worker has written both the status and
    // the requested status into the shared queue record.
    EXPECT_EQ(queue->status, JQ::Queue::Suspended);
    EXPECT_EQ(queue->requested_status, JQ::Queue::Suspended);
    EXPECT_FALSE(ScriptedRunner::started().contains("waiting"));
    EXPECT_EQ(worker->task_count(), 1);
}

// Pausing shows in is_paused() as soon as the call returns, without the wait that a suspension
// needs. Tasks are still accepted meanwhile and run after unpause().
TEST_F(JqWorker, PausedWorkerStartsNothingUntilUnpaused)
{
    start();
    worker->pause();
    EXPECT_TRUE(worker->is_paused());
    worker->pause(); // already paused: nothing changes
    worker->add_task(JQ::Task::create(make_job(1, "due", "complete", now())));
    // Shows that the due task has reached the worker and is being held, not merely that it has yet
    // to arrive.
    ASSERT_TRUE(wait_until([&] { return worker->task_count() == 1; }));
    EXPECT_EQ(log.count("Queue worker 5 ('work'): paused"), 1);
    worker->unpause();
    EXPECT_FALSE(worker->is_paused());
    ASSERT_TRUE(wait_until([&] { return finished.size() == 1; }));
    EXPECT_EQ(log.count("Queue worker 5 ('work'): un-paused"), 1);
}

// Lateness is measured from the scheduled time and reported through task_delayed. A retry is
// naturally past that time, so it is left out.
TEST_F(JqWorker, LateStartIsReportedButNotForARetry)
{
    start();
    worker->add_task(JQ::Task::create(make_job(1, "late", "complete", now().addSecs(-15))));
    ASSERT_TRUE(wait_until([&] { return finished.size() == 1; }));
    ASSERT_EQ(delays.size(), 1);
    // At least the 15 s built into the job; the upper bound leaves room for a slow machine.
    EXPECT_GE(delays[0], 15.0);
    EXPECT_LT(delays[0], 30.0);
    EXPECT_TRUE(log.contains("Task 1:-1 ('late') started 15s later than scheduled")) << log.all();

    // Scheduled 60 s ago but with its retry time at now: judged by the schedule it would add a
    // second entry to the delays.
    JQ::Task retry = JQ::Task::create(make_job(2, "retry", "complete", now().addSecs(-60)));
    retry->flags |= JQ::TaskFlagRetryTimeSet;
    retry->retry_time = now();
    worker->add_task(retry);
    ASSERT_TRUE(wait_until([&] { return finished.size() == 2; }));
    EXPECT_EQ(delays.size(), 1);
}

// A task that cannot be run still finishes, with an error text and a completion time, and the
// worker goes on to the next one.
TEST_F(JqWorker, JobTypeWithoutARunnerFailsItsTask)
{
    start();
    JQ::JobDef job = make_job(1, "php", "x", now());
    job->type = JQ::JobType::PhpCli;
    worker->add_task(JQ::Task::create(job));
    // Due 50 ms later, so the failing task is handled first and the indices into the finished list
    // are fixed.
    worker->add_task(JQ::Task::create(make_job(2, "next", "complete", now().addMSecs(50))));
    ASSERT_TRUE(wait_until([&] { return finished.size() == 2; }));
    EXPECT_EQ(finished[0]->status, Status::FailedNoWorker);
    EXPECT_EQ(finished[0]->job_copy->error, "No runner for the job type 'php-cli'");
    EXPECT_TRUE(finished[0]->job_copy->completion_time);
    EXPECT_EQ(finished[1]->status, Status::Completed);
    EXPECT_TRUE(log.contains("No runner for the Job Type 'php-cli' (2)"));
    EXPECT_TRUE(log.contains("No runner for the task 1:-1 ('php')"));
}

// Deletion reaches a task wherever it is: a running one has its runner stopped, a queued or held
// one is just removed. Each is reported as finished exactly once.
TEST_F(JqWorker, DeletingRunningAndQueuedTasks)
{
    start();
    const JQ::JobDef running_job = make_job(1, "running", "gate", now());
    // Ten minutes ahead, so it can leave the list only by being deleted.
    const JQ::JobDef queued_job = make_job(2, "queued", "complete", now().addSecs(600));
    worker->add_task(JQ::Task::create(running_job));
    worker->add_task(JQ::Task::create(queued_job));
    ASSERT_TRUE(running("running"));
    worker->delete_task(running_job);
    worker->delete_task(queued_job);
    worker->delete_task(queued_job); // nothing left of it
    ASSERT_TRUE(wait_until([&] { return finished.size() == 2; }));
    // The aborted run itself ends as Unknown, and only its job copy says Deleted; a task that
    // never started carries Deleted directly.
    EXPECT_EQ(finished[0]->status, Status::Unknown);
    EXPECT_EQ(finished[0]->job_copy->status, Status::Deleted);
    EXPECT_EQ(finished[1]->status, Status::Deleted);
    EXPECT_EQ(ScriptedRunner::stopped.load(), 1); // the runner was aborted
    EXPECT_TRUE(wait_until([&] { return log.contains("No queued tasks for the job 2 ('queued')"); }));
    EXPECT_EQ(worker->task_count(), 0);

    worker->add_task(JQ::Task::create(make_job(3, "a", "complete", now().addSecs(600))));
    // Held tasks are added by a separate call; delete_all_tasks() has to clear them as well as the
    // queued ones. The finished list is not reset, so these two land at indices 2 and 3.
    worker->add_suspended_task(JQ::Task::create(make_job(4, "b", "complete", now().addSecs(600))));
    worker->delete_all_tasks();
    ASSERT_TRUE(wait_until([&] { return finished.size() == 4; }));
    EXPECT_EQ(finished[2]->status, Status::Deleted);
    EXPECT_EQ(finished[3]->status, Status::Deleted);
    EXPECT_TRUE(wait_until([&] { return log.contains("Queue worker 5 ('work'): deleted all tasks"); }));
}

// The filter takes an optional name and a flag that adds the running task. A gated task occupies
// the worker meanwhile, so the lists stay still while they are compared.
TEST_F(JqWorker, ListingsAndRetryModeWorkOnTheLists)
{
    start();
    const JQ::JobDef once = make_job(1, "once", "gate", now());
    JQ::JobDef cron = make_job(2, "cron", "complete", now().addSecs(600));
    cron->cron_schedule = CronSchedule("0 0 * * * *", true);
    // Flagged to run now, it waits behind the gated task and counts towards the total of 4, yet it
    // appears in neither listing.
    JQ::Task run_now = JQ::Task::create(make_job(3, "now", "complete", now().addSecs(600)));
    run_now->flags |= JQ::TaskFlagRunNow;
    worker->add_task(JQ::Task::create(once));
    worker->add_task(JQ::Task::create(cron));
    worker->add_task(run_now);
    worker->add_suspended_task(JQ::Task::create(make_job(4, "held", "complete", now())));
    ASSERT_TRUE(running("once"));
    ASSERT_TRUE(wait_until([&] { return worker->task_count() == 4; }));

    const auto names = [&](const JQ::JobFilter& filter) {
        QStringList out;
        for (const JQ::Task& t : worker->collect_tasks(filter))
            out << *t->job_copy->name;
        return out;
    };
    EXPECT_EQ(names({}), (QStringList{"cron", "held"}));
    // The running task comes first, then the queued one, then the held one.
    EXPECT_EQ(names({std::nullopt, true}), (QStringList{"once", "cron", "held"}));
    EXPECT_EQ(names({QStringLiteral("held"), true}), (QStringList{"held"}));
    // Names are matched with regard to case.
    EXPECT_EQ(names({QStringLiteral("Held"), true}), QStringList());

    // Checked without a wait, so the new mode has to be in the job copies by the time
    // collect_tasks() returns them.
    worker->set_retry_mode(JQ::RetryMode::Reschedule);
    for (const JQ::Task& t : worker->collect_tasks({std::nullopt, false}))
        EXPECT_EQ(t->job_copy->retry_mode, JQ::RetryMode::Reschedule);
    // Lets the running task end instead of leaving it at the gate when TearDown() stops the
    // thread.
    ScriptedRunner::gate_open = true;
}

// The run's copy of a queued task is rewritten under the task's write lock.
TEST_F(JqWorker, ModifyingATaskTakesItsWriteLock)
{
    start();
    JQ::JobDef job = make_job(1, "job", "complete", now().addSecs(600));
    const JQ::Task task = JQ::Task::create(job);
    worker->add_task(task);
    ASSERT_TRUE(wait_until([&] { return worker->task_count() == 1; }));
    // The job definition has a lock of its own, apart from the task's. It is released before
    // modify_task(), so the wait observed below can only be for the task's lock.
    job->lock_for_write();
    job->scheduled_time = now().addSecs(900);
    job->target = "changed";
    job->unlock();

    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    // Stands in for a reader of the task: it keeps the read lock until told to let go.
    std::thread reader([&] {
        task.lock_for_read();
        holding = true;
        while (!release.load())
            QThread::msleep(1);
        task.unlock();
    });
    // The modifier may start only once the lock is held; otherwise it could finish before there is
    // anything to wait for.
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    // The change waits for the reader, on the scheduler's side.
    std::thread modifier([&] { worker->modify_task(job); });
    // A waiting writer can be seen from outside because QReadWriteLock turns new readers away
    // while a writer is blocked. The failing attempt is therefore the sign that modify_task() has
    // asked for the write lock.
    const bool writer_waits = wait_until([&] {
        if (!task->lock.tryLockForRead())
            return true;
        // A successful attempt has to be given back at once, or the probe itself would keep the
        // writer out.
        task.unlock();
        return false;
    });
    // Not a fatal assertion: returning here would leave two threads unjoined, and destroying a
    // joinable std::thread ends the program.
    EXPECT_TRUE(writer_waits);
    // Has to come before the joins: the reader loops until it sees this, and the modifier waits
    // for the reader.
    release = true;
    reader.join();
    modifier.join();
    ASSERT_TRUE(wait_until([&] { return modified == 1; }));
    // The handle shares the task with the worker, so the rewritten copy is visible here.
    EXPECT_EQ(task->job_copy->target, "changed");
}

} // namespace
