// The runner base: attempts, timeouts, both retry modes, the retry-delay algorithms with their
// overflow branches and cap, the per-thread registry and the two job checks.

#include "jq_engine_support.h"

#include <ox_jq_runner.h>

#include <thread>
#include <unistd.h>

using namespace jqtest;
using JQ::Job::Status;
using JQ::RetryDelayAlgo;

namespace {

// The target is the script that ScriptedRunner plays: a comma-separated entry per attempt, so
// "fail,complete" fails once and then succeeds. max_retries counts the retries after the first
// attempt, so 1 allows two attempts in all.
JQ::JobDef make_job(const QString& target, int max_retries = 0, JQ::RetryMode mode = JQ::RetryMode::Blocking)
{
    JQ::JobDef job = JQ::JobDef::create();
    job->id = 7;
    job->name = QStringLiteral("job");
    job->target = target;
    job->max_retry_count = max_retries;
    job->retry_mode = mode;
    // With no delay a blocking retry follows without a real wait. Tests that look at the state
    // between two attempts set their own delay.
    job->retry_delay = 0;
    job->timeout = 60;
    job->status = Status::Scheduled;
    return job;
}

// What a runner reported, in order.
struct Outcomes {
    // One word per signal in order of arrival, so a test can compare the whole sequence at once
    // and notice a signal too many.
    QStringList seen;
    // The status is copied when the signal arrives, because the task is shared and its status
    // moves on with the next step. An index here counts the "updated" words alone, not all of
    // seen.
    QList<Status> updates;

    // The lambdas keep a pointer to this object and nothing disconnects them, so it has to stay
    // where it is while the runner can still emit. Watching a runner with a second object leaves
    // the first one connected, and both then record.
    void watch(JQ::Runner& runner)
    {
        QObject::connect(&runner, &JQ::Runner::task_updated, [this](const JQ::Task& t) {
            seen << "updated";
            updates << t->status;
        });
        QObject::connect(&runner, &JQ::Runner::task_completed, [this](const JQ::Task&) { seen << "completed"; });
        QObject::connect(&runner, &JQ::Runner::task_failed, [this](const JQ::Task&) { seen << "failed"; });
        QObject::connect(&runner, &JQ::Runner::task_retry, [this](const JQ::Task&) { seen << "retry"; });
    }
    // An update is not an end. "retry" counts as one because a rescheduled task leaves the runner,
    // while a blocking retry adds no word but "updated", so waiting on this runs through all of
    // its attempts.
    bool ended() const
    {
        return seen.contains("completed") || seen.contains("failed") || seen.contains("retry");
    }
};

class JqRunner : public ::testing::Test
{
protected:
    // Timers and queued calls are delivered by Qt's event loop, which needs an application object
    // before the first runner is used.
    void SetUp() override { ensure_app(); }

    JQ::Args args;
    // The tests compare the static counters of ScriptedRunner with absolute numbers, such as 2
    // stops after two timeouts, so they rely on each test starting from zero.
    ScriptedRunner::Install install;
};

TEST_F(JqRunner, AttemptThatCompletes)
{
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    const JQ::Task task = JQ::Task::create(make_job("complete"));
    // True means that the attempt has started, not that it has finished: the status is still
    // Running here, and the result arrives once wait_until lets the event loop turn.
    EXPECT_TRUE(runner.exec(task));
    EXPECT_EQ(task->status, Status::Running);
    ASSERT_TRUE(wait_until([&] { return out.ended(); }));
    // An attempt gives two updates, one for its start and one for its result, and the closing
    // signal comes after both.
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated", "completed"}));
    EXPECT_EQ(out.updates, (QList<Status>{Status::Running, Status::Completed}));
    EXPECT_EQ(task->job_copy->status, Status::Completed);
    EXPECT_TRUE(task->job_copy->start_time);
    EXPECT_TRUE(task->job_copy->completion_time);
    // The runner has let go of the task by the time the closing signal has been handled, which is
    // what lets the same runner take another one.
    EXPECT_FALSE(runner.holds_task());
}

TEST_F(JqRunner, NoRetryLeftFailsAtOnce)
{
    vdbtest::LogCapture log;
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    const JQ::Task task = JQ::Task::create(make_job("fail"));
    runner.exec(task);
    ASSERT_TRUE(wait_until([&] { return out.ended(); }));
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated", "failed"}));
    EXPECT_EQ(task->status, Status::FailedWorkerError);
    EXPECT_EQ(task->job_copy->status, Status::FailedWorkerError);
    // The delay is worked out when a retry is planned, so with none allowed it stays unset.
    EXPECT_FALSE(task->job_copy->last_retry_delay);
    EXPECT_FALSE(log.contains("Retrying task"));
    EXPECT_TRUE(log.contains("Task 7:-1 ('job') reached the maximum retry count 0"));

    // A start that fails ends the attempt inside exec.
    Outcomes refused;
    // The first Outcomes is still connected and records these signals as well. A fresh one keeps
    // the second task's sequence apart from the first.
    refused.watch(runner);
    const JQ::Task other = JQ::Task::create(make_job("refuse"));
    // The signals have been emitted before exec returns false, so they can be compared without
    // waiting. FailedNoWorker tells a refused start from a worker that ran and failed.
    EXPECT_FALSE(runner.exec(other));
    EXPECT_EQ(refused.seen, (QStringList{"updated", "updated", "failed"}));
    EXPECT_EQ(other->status, Status::FailedNoWorker);
}

TEST_F(JqRunner, BlockingRetryKeepsTheTaskOnTheRunner)
{
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    JQ::JobDef job = make_job("fail,complete", 2);
    // One second between the attempts leaves a window in which the state of the waiting task can
    // be checked.
    job->retry_delay = 1;
    const JQ::Task task = JQ::Task::create(job);
    runner.exec(task);
    // Two words are the start and the failure of the first attempt. Waiting for ended() here would
    // run past the pause.
    ASSERT_TRUE(wait_until([&] { return out.seen.size() == 2; }));
    // Only an update: the task shows the failure until the next attempt starts.
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated"}));
    EXPECT_EQ(task->status, Status::FailedWorkerError);
    // The job copy counts as running for the whole series of attempts, while the task itself shows
    // the last failure.
    EXPECT_EQ(task->job_copy->status, Status::Running);
    // The count goes up when the retry is planned, not when it starts, so it is already 1 during
    // the pause.
    EXPECT_EQ(task->job_copy->retry_count, 1);
    EXPECT_EQ(task->job_copy->last_retry_delay, 1);
    EXPECT_TRUE(runner.holds_task());
    ASSERT_TRUE(wait_until([&] { return out.ended(); }));
    // Two updates for each of the two attempts, then a single closing signal for the series.
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated", "updated", "updated", "completed"}));
    EXPECT_EQ(task->status, Status::Completed);
    // A retry time belongs to tasks that are handed back. A blocking retry waits on the runner and
    // leaves the flag clear.
    EXPECT_FALSE(task->flags & JQ::TaskFlagRetryTimeSet);
}

TEST_F(JqRunner, RescheduledRetryHandsTheTaskBack)
{
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    JQ::JobDef job = make_job("fail", 3, JQ::RetryMode::Reschedule);
    job->retry_delay = 5;
    const JQ::Task task = JQ::Task::create(job);
    // Taken before exec, so that the retry time must lie between this moment plus 5 seconds and
    // the time of the check plus 5 seconds, however slow the machine is.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    runner.exec(task);
    ASSERT_TRUE(wait_until([&] { return out.ended(); }));
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated", "retry"}));
    // The task goes back as Scheduled, ready to be picked up again, and the failure does not stay
    // in its status.
    EXPECT_EQ(task->status, Status::Scheduled);
    EXPECT_TRUE(task->flags & JQ::TaskFlagRetryTimeSet);
    EXPECT_GE(task->retry_time, before.addSecs(5));
    EXPECT_LE(task->retry_time, QDateTime::currentDateTimeUtc().addSecs(5));
    EXPECT_EQ(task->job_copy->retry_count, 1);
    EXPECT_FALSE(runner.holds_task());

    // A huge delay stops at the 2147483-second limit.
    JQ::JobDef huge = make_job("fail", 3, JQ::RetryMode::Reschedule);
    // The planned retry is number 2, and 2 x 2147483647 overflows, so the algorithm yields
    // 2147483647, which the limit then cuts to 2147483. That is the largest number of whole
    // seconds whose milliseconds, 2147483000, still fit a signed 32-bit integer.
    huge->retry_delay = 2147483647;
    huge->retry_delay_algo = RetryDelayAlgo::LinearBackoff;
    const JQ::Task second = JQ::Task::create(huge);
    // Pretends that one retry has been made. With a count of 0 the linear factor would be 1 and
    // nothing would overflow.
    second->job_copy->retry_count = 1;
    Outcomes more;
    more.watch(runner);
    runner.exec(second);
    ASSERT_TRUE(wait_until([&] { return more.ended(); }));
    EXPECT_EQ(second->job_copy->retry_count, 2);
    EXPECT_EQ(second->job_copy->last_retry_delay, 2147483);
}

TEST_F(JqRunner, TimeoutsEndAttemptsAndTheLastOneGivesTheReason)
{
    vdbtest::LogCapture log;
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    JQ::JobDef job = make_job("hang", 1);
    job->timeout = 0; // expires once control is back in the event loop
    const JQ::Task task = JQ::Task::create(job);
    runner.exec(task);
    ASSERT_TRUE(wait_until([&] { return out.ended(); }));
    // Both attempts end by timeout, each with a start and a result. The failure signal comes once,
    // after the last.
    EXPECT_EQ(out.seen, (QStringList{"updated", "updated", "updated", "updated", "failed"}));
    EXPECT_EQ(out.updates[1], Status::Timeout); // the blocking retry shows the timeout
    EXPECT_EQ(task->status, Status::Timeout);
    EXPECT_EQ(task->job_copy->error, "Job execution timeout after 0 seconds");
    // An expired attempt has its worker stopped, including the one that is followed by a retry.
    EXPECT_EQ(ScriptedRunner::stopped.load(), 2);
    EXPECT_EQ(log.count("Task 7:-1 ('job') timed out"), 2);
    // The total is the retry limit plus the first attempt: 1 + 1 = 2.
    EXPECT_TRUE(log.contains("Running the task 7:-1 ('job') (attempt 2/2)"));
}

TEST_F(JqRunner, LongTimeoutIsHeldInFullAndNeverExpiresAtOnce)
{
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    JQ::JobDef job = make_job("hang");
    job->timeout = 2147483647; // more milliseconds than one timer interval holds
    const JQ::Task task = JQ::Task::create(job);
    runner.exec(task);
    // Two turns of the event loop give a timer with a wrapped or zero interval the chance to fire
    // before the check.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.ended());
    const std::optional<qint64> left = runner.timeout_remaining_ms();
    ASSERT_TRUE(left);
    // The full time is 2147483647 x 1000 ms, computed in 64 bits. The 60000 ms of slack cover the
    // time the test itself has used.
    EXPECT_GT(*left, 2147483647LL * 1000 - 60000);
    // A hanging attempt has nothing else to end it, so it is aborted before the runner goes out of
    // scope.
    runner.abort();
}

TEST_F(JqRunner, AbortDropsTheTaskWithoutASignal)
{
    vdbtest::LogCapture log;
    ScriptedRunner runner(&args);
    Outcomes out;
    out.watch(runner);
    runner.abort(); // idle: only marks the runner
    EXPECT_EQ(ScriptedRunner::stopped.load(), 0);
    const JQ::Task task = JQ::Task::create(make_job("hang"));
    runner.exec(task);
    // Drops the update from the start of the attempt, so that whatever is in the list afterwards
    // comes from abort.
    out.seen.clear();
    runner.abort();
    // A count of 1 also shows that the idle abort above did not keep the later attempt from
    // starting.
    EXPECT_EQ(ScriptedRunner::stopped.load(), 1);
    EXPECT_FALSE(runner.holds_task());
    EXPECT_TRUE(out.seen.isEmpty());
    EXPECT_TRUE(log.contains("Task 7:-1 ('job') aborted"));
}

// The start of an attempt writes the task's status under the task's write lock.
TEST_F(JqRunner, AttemptStartTakesTheTaskWriteLock)
{
    const JQ::Task task = JQ::Task::create(make_job("hang"));
    QThread thread;
    thread.start();
    // The runner has no parent, because Qt refuses to move an object with a parent to another
    // thread. It works there, so that exec can block on the lock while this thread watches.
    auto* runner = new ScriptedRunner(&args);
    runner->moveToThread(&thread);

    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    // Holds the read lock until told to let go. As long as it does, a writer can ask for the lock
    // but cannot get it.
    std::thread reader([&] {
        task.lock_for_read();
        // Set after the lock is taken, so the test does not start the attempt before the lock is
        // really held.
        holding = true;
        while (!release.load())
            QThread::msleep(1);
        task.unlock();
    });
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    // The runner lives in the other thread, so the call is queued and returns at once. The lambda
    // holds its own task handle.
    QMetaObject::invokeMethod(runner, [runner, task] { runner->exec(task); });
    // Readers are turned away once a writer waits for the lock.
    const bool writer_waits = wait_until([&] {
        // The reader still holds its lock, so a refused read cannot mean that a writer has the
        // lock; it means that one is waiting. A read that succeeds must be given back at once, or
        // this probe would itself hold the writer up.
        if (!task->lock.tryLockForRead())
            return true;
        task.unlock();
        return false;
    });
    EXPECT_TRUE(writer_waits);
    // Read without a lock of its own: the reader thread still holds one, so the status cannot be
    // written here.
    EXPECT_EQ(task->status, Status::Scheduled);
    // Must come before the join, since the reader loops until it sees this.
    release = true;
    reader.join();
    EXPECT_TRUE(wait_until([&] {
        // The runner's thread may be writing the status at this moment, so each poll reads it
        // under the lock.
        task.lock_for_read();
        const bool running = task->status == Status::Running;
        task.unlock();
        return running;
    }));
    // The runner and its timers belong to the other thread, so they are stopped and destroyed
    // there.
    QMetaObject::invokeMethod(runner, [runner] {
        runner->abort();
        delete runner;
    });
    thread.quit();
    // A QThread must not be destroyed while it is still running.
    thread.wait();
}

struct DelayCase {
    RetryDelayAlgo algo;
    int n;  // the retry being made
    int d;  // base delay
    // The delay used last time, which DecorrelatedJitter builds on: it draws from the base to
    // three times this value, so base 10 and last 25 give 10 to 75. Without one the base stands
    // in, giving 10 to 30. When the product is below the base the ends swap: base 5 and last 1
    // give 3 to 5.
    std::optional<int> last;
    std::optional<int> cap;
    // Both ends are inclusive. An algorithm without chance has the same number in both.
    qint64 lo;
    qint64 hi;
};

TEST(JqRetryDelay, AlgorithmsWithTheirOverflowBranchesAndCap)
{
    constexpr qint64 M = 2147483647;
    // Half of M, rounded down, so 2 * H is 2147483646, one below M.
    constexpr qint64 H = 1073741823;
    // LinearBackoff multiplies: 3 x 10 = 30, and 2 x 1073741824 is one more than M, so it stops at
    // M. ExponentialBackoff doubles per retry: 10, 20, 40, with the power held at 2^30.
    // ExponentialJitter draws from half of that value up to the whole: retry 3 with base 10 gives
    // 20 to 40. With base 1, retry 30 gives 2^28 to 2^29, and from retry 31 on the range stays at
    // H to 2 * H. For DecorrelatedJitter, 3 x 715827883 exceeds M and stops there, while 3 x
    // 715827882 still fits.
    const DelayCase cases[] = {
        {RetryDelayAlgo::FixedDelay, 3, 7, {}, {}, 7, 7},
        {RetryDelayAlgo::FixedDelay, 1, -7, {}, {}, 7, 7}, // absolute values
        {RetryDelayAlgo::LinearBackoff, 3, 10, {}, {}, 30, 30},
        {RetryDelayAlgo::LinearBackoff, 2, 2147483647, {}, {}, M, M},
        {RetryDelayAlgo::LinearBackoff, 2, 1073741824, {}, {}, M, M},
        {RetryDelayAlgo::LinearBackoff, 2, 1073741823, {}, {}, 2147483646, 2147483646},
        {RetryDelayAlgo::ExponentialBackoff, 1, 10, {}, {}, 10, 10},
        {RetryDelayAlgo::ExponentialBackoff, 2, 10, {}, {}, 20, 20},
        {RetryDelayAlgo::ExponentialBackoff, 3, 10, {}, {}, 40, 40},
        {RetryDelayAlgo::ExponentialBackoff, 40, 1, {}, {}, 1073741824, 1073741824}, // 2^30 at most
        {RetryDelayAlgo::ExponentialBackoff, 31, 2, {}, {}, M, M},
        {RetryDelayAlgo::ExponentialBackoff, 5, 10, {}, 100, 100, 100}, // 160, capped
        {RetryDelayAlgo::ExponentialJitter, 1, 10, {}, {}, 5, 10},
        {RetryDelayAlgo::ExponentialJitter, 2, 10, {}, {}, 10, 20},
        {RetryDelayAlgo::ExponentialJitter, 3, 10, {}, {}, 20, 40},
        {RetryDelayAlgo::ExponentialJitter, 1, 0, {}, {}, 0, 1},
        {RetryDelayAlgo::ExponentialJitter, 40, 0, {}, {}, 0, 1},
        {RetryDelayAlgo::ExponentialJitter, 100, 0, {}, {}, 0, 1}, // no shift past 63 bits
        {RetryDelayAlgo::ExponentialJitter, 30, 1, {}, {}, 268435456, 536870912},
        {RetryDelayAlgo::ExponentialJitter, 31, 1, {}, {}, H, 2 * H},
        {RetryDelayAlgo::ExponentialJitter, 32, 1, {}, {}, H, 2 * H},
        {RetryDelayAlgo::ExponentialJitter, 2, 1073741823, {}, {}, H, 2 * H},
        {RetryDelayAlgo::DecorrelatedJitter, 1, 10, {}, {}, 10, 30},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 10, 25, {}, 10, 75},
        {RetryDelayAlgo::DecorrelatedJitter, 1, 0, {}, {}, 0, 1},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 5, 1, {}, 3, 5},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 3, 1, {}, 3, 3},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 5, 715827883, {}, 5, M},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 5, 715827882, {}, 5, 2147483646},
        {RetryDelayAlgo::DecorrelatedJitter, 2, 10, 25, 12, 10, 12},
        {RetryDelayAlgo(9), 2, 4, {}, {}, 4, 4}, // unknown: fixed
    };
    // The fixed seed repeats the same draws on each run. The generator is shared by all rows, so a
    // new row shifts the draws of those after it.
    std::mt19937 rng(12345);
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.algo) << " n=" << c.n << " d=" << c.d);
        JQ::JobDefData job;
        job.retry_delay_algo = c.algo;
        // This is the number of the retry being planned, already counted, so the first retry has 1
        // and not 0.
        job.retry_count = c.n;
        job.retry_delay = c.d;
        job.last_retry_delay = c.last;
        job.retry_delay_cap = c.cap;
        // Starting values outside the possible range, one above M and one below zero, so the first
        // draw replaces both.
        qint64 low = M + 1;
        qint64 high = -1;
        // Enough draws that a capped range shows its low end too.
        for (int i = 0; i < 2000; ++i) {
            // Were a cap of 12 applied after a draw from 10 to 75, the value 10 would come up
            // about once in 66 draws, or some 30 times in 2000.
            const qint64 delay = JQ::Runner::retry_delay(job, rng);
            low = std::min(low, delay);
            high = std::max(high, delay);
        }
        // Wide ranges are checked for their bounds alone, because 2000 draws will hardly hit the
        // exact ends.
        EXPECT_GE(low, c.lo);
        EXPECT_LE(high, c.hi);
        // Small ranges are drawn whole.
        if (c.hi - c.lo <= 20) {
            EXPECT_EQ(low, c.lo);
            EXPECT_EQ(high, c.hi);
        }
    }
}

TEST(JqRetryDelay, DrawsCoverTheirClosedRangeEvenly)
{
    std::mt19937 rng(7);
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < 30000; ++i)
        ++counts[JQ::Runner::draw(rng, 4, 6) - 4];
    // Each of the three values is expected 10000 times with a standard deviation of about 82, so
    // 600 is more than seven deviations: loose enough for chance, but tight enough to notice a
    // skewed end.
    for (const int count : counts)
        EXPECT_NEAR(count, 10000, 600);
    // A range of a single value is valid and gives that value.
    EXPECT_EQ(JQ::Runner::draw(rng, 9, 9), 9);
    const qint64 wide = JQ::Runner::draw(rng, 1073741823, 2147483646);
    EXPECT_GE(wide, 1073741823);
    EXPECT_LE(wide, 2147483646);
}

TEST_F(JqRunner, RegistryGivesOneRunnerPerThreadAndType)
{
    const JQ::Runner::Handle first = JQ::Runner::runner_for(&args, JQ::JobType::Http);
    EXPECT_EQ(JQ::Runner::runner_for(&args, JQ::JobType::Http), first);
    JQ::Runner::Handle other;
    // The thread fetches its own runner and clears its own registry entries before it ends. The
    // handle outlives the thread because it is stored in a variable outside.
    std::thread([&] {
        other = JQ::Runner::runner_for(&args, JQ::JobType::Http);
        JQ::Runner::release_thread_runners();
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(other.use_count(), 1); // the other thread's entry is gone
    JQ::Runner::release_thread_runners();
    // The old runner is still held by first, so its address cannot be reused and the comparison
    // really shows a new object.
    EXPECT_NE(JQ::Runner::runner_for(&args, JQ::JobType::Http), first);

    // The first two are known types without a runner. The last lies outside the known values and
    // is named 'undef', with its number kept in the message.
    const std::pair<JQ::JobType, std::string> refused[] = {
        {JQ::JobType::PhpCli, "No runner for the Job Type 'php-cli' (2)"},
        {JQ::JobType::Ext, "No runner for the Job Type 'ext' (3)"},
        {JQ::JobType(7), "No runner for the Job Type 'undef' (7)"},
    };
    for (const auto& [type, message] : refused) {
        // A new capture per type, so that the count of 1 belongs to this refusal.
        vdbtest::LogCapture log;
        int kind = 0;
        EXPECT_EQ(failure([&] { JQ::Runner::runner_for(&args, type); }, &kind), message);
        EXPECT_EQ(kind, JQ::Exception::OperationFailed);
        EXPECT_EQ(log.count(message), 1);
    }
}

TEST_F(JqRunner, CliRunnersAsRootOnlyWhenAllowed)
{
    // The factory table outlives the test, so the previous entry is kept and put back at the end.
    const auto previous = JQ::Runner::set_factory(JQ::JobType::Cli, [](const JQ::Args* a, QObject* parent) {
        return std::make_shared<ScriptedRunner>(a, parent);
    });
    const std::string message = "CLI runners are NOT available when running with root privileges";
    // The outcome depends on the user running the test: root is refused, and anyone else gets a
    // runner.
    if (::geteuid() == 0)
        EXPECT_EQ(failure([&] { JQ::Runner::runner_for(&args, JQ::JobType::Cli); }), message);
    else
        EXPECT_TRUE(JQ::Runner::runner_for(&args, JQ::JobType::Cli));
    // The runner code reads args through the pointer at the time of the call, so the change counts
    // at once.
    args.enable_cli_jobs_as_root = true;
    EXPECT_TRUE(JQ::Runner::runner_for(&args, JQ::JobType::Cli));
    JQ::Runner::set_factory(JQ::JobType::Cli, previous);
}

TEST_F(JqRunner, JobChecksInOrder)
{
    // Starts from a valid job each time and applies one change. Returns the message and the
    // exception kind, or an empty text and 0 when the job passes.
    const auto check = [&](const std::function<void(JQ::JobDef&)>& change) {
        JQ::JobDef job = make_job("complete");
        change(job);
        int kind = 0;
        const std::string message = failure([&] { JQ::Runner::validate_job(&args, job); }, &kind);
        return std::make_pair(message, kind);
    };
    const auto ok = std::make_pair(std::string(), 0);
    EXPECT_EQ(check([](JQ::JobDef& j) { j->type = JQ::JobType(4); }),
              std::make_pair(std::string("No Job type attribute"), 1));
    EXPECT_EQ(check([](JQ::JobDef& j) {
                  j->type = JQ::JobType(4);
                  j->cron_schedule = CronSchedule("* * * * * *", true);
              }).first,
              "No Job type attribute");
    EXPECT_EQ(check([](JQ::JobDef& j) {
                  j->exec_time = QDateTime::currentDateTimeUtc();
                  j->cron_schedule = CronSchedule("* * * * * *", true);
              }),
              std::make_pair(std::string("Cannot have both scheduled execution time and cron schedule"), 1));
    // Seconds end at 59, so 61 makes the schedule invalid, and the job check must pass on the
    // schedule's own error text.
    const CronSchedule bad("61 * * * * *", true);
    ASSERT_FALSE(bad.isValid());
    EXPECT_EQ(check([&](JQ::JobDef& j) { j->cron_schedule = bad; }), std::make_pair(bad.errorText(), 1));
    EXPECT_EQ(check([](JQ::JobDef& j) {
                  j->retry_delay = 10;
                  j->retry_delay_cap = 9;
              }),
              std::make_pair(std::string("Retry delay cannot be greater than the maximum retry delay"), 1));
    // A cap equal to the delay is allowed; the refusal above starts one below it.
    EXPECT_EQ(check([](JQ::JobDef& j) {
                  j->retry_delay = 10;
                  j->retry_delay_cap = 10;
              }),
              ok);
    // Kind 4 is OperationFailed, the same failure the registry gives for this type, unlike the
    // kind 1 of the bad job definitions.
    EXPECT_EQ(check([](JQ::JobDef& j) { j->type = JQ::JobType::PhpCli; }),
              std::make_pair(std::string("No runner for the Job Type 'php-cli' (2)"), 4));
    EXPECT_EQ(check([](JQ::JobDef& j) { j->target = "invalid"; }), std::make_pair(std::string("Invalid target"), 1));
    // The runner's own validation is reached by two jobs: the one with equal delay and cap, and
    // the one with the invalid target. The others were refused earlier.
    EXPECT_EQ(ScriptedRunner::validated.load(), 2);

    // A job is prepared once; a failed check leaves it unprepared.
    JQ::JobDef job = make_job("complete");
    JQ::Runner::prepare_job(&args, job);
    // The second call sees the prepared flag and does not reach the runner again, so the count
    // stays at 1.
    JQ::Runner::prepare_job(&args, job);
    EXPECT_TRUE(job->prepared);
    EXPECT_EQ(ScriptedRunner::prepared.load(), 1);
    JQ::JobDef untyped = make_job("complete");
    untyped->type = JQ::JobType(4);
    EXPECT_EQ(failure([&] { JQ::Runner::prepare_job(&args, untyped); }), "No Job type attribute");
    EXPECT_FALSE(untyped->prepared);
}

} // namespace
