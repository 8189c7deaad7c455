/*
 * Carries one task at a time through its attempts and keeps a shared table of runners by thread
 * and job type. exec and the retry timer both enter run_attempt, which calls the subclass's
 * start(). The attempt ends in complete() or, after a failure or timeout, in handle_result(),
 * which retries on this runner, hands the task back for rescheduling or fails it for good. m_task
 * says whether the runner is occupied, and it is cleared before an outcome signal goes out. Task
 * state changes under the task's write lock, and signals are sent after its release.
 */
#include "ox_jq_runner.h"

#include "ox_jq_args.h"
#include "ox_jq_cli_runner.h"
#include "ox_jq_http_runner.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <QReadWriteLock>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <unistd.h>

namespace JQ {

namespace {

// Held as qint64, so that the comparisons and sums in retry_delay are done in 64 bits.
constexpr qint64 k_int_max = std::numeric_limits<int>::max(); // 2147483647
constexpr qint64 k_half_max = k_int_max / 2;                  // 1073741823
// Above this a tripled delay no longer fits in 32 bits.
constexpr qint64 k_decorrelated_max_base = k_int_max / 3; // 715827882
// A longer timeout is timed in intervals of a day, far from what a timer interval can hold.
constexpr qint64 k_timeout_interval_ms = 24 * 3600 * 1000;

template <class R> Runner::Handle make_runner(const Args* args, QObject* parent)
{
    return std::make_shared<R>(args, parent);
}

// The one lock guards both maps. Callers get shared handles, so a runner taken out of the map
// lives on while someone still holds it.
struct Registry {
    QReadWriteLock lock;
    std::map<long, std::map<JobType, Runner::Handle>> runners; // by thread, then job type
    // php-cli and ext jobs have no runner.
    std::map<JobType, Runner::Factory> factories{{JobType::Http, &make_runner<HttpRunner>},
                                                {JobType::Cli, &make_runner<CliRunner>}};
};

Registry& registry()
{
    static Registry r;
    return r;
}

// A negative type wraps to a high quint8, -1 to 255 for example, so the single comparison refuses
// values on both sides of the range.
bool has_type(const JobDef& job)
{
    return quint8(job->type) <= quint8(JobType::Ext);
}


} // namespace

Runner::Runner(const Args* args_, QObject* parent)
    : QObject(parent), args(args_), tid(VUtils::get_tid()), m_timeout_timer(new QTimer(this)),
      m_retry_timer(new QTimer(this)), m_rng(std::make_unique<std::mt19937>(std::random_device{}()))
{
    m_timeout_timer->setSingleShot(true);
    m_retry_timer->setSingleShot(true);
    connect(m_timeout_timer, &QTimer::timeout, this, &Runner::on_timeout);
    connect(m_retry_timer, &QTimer::timeout, this, [this] {
        if (m_task)
            run_attempt();
    });
}

Runner::~Runner() = default;

// The runner must be free: the timers of a former task are stopped here, but an attempt still in
// flight is not.
bool Runner::exec(const Task& task)
{
    m_task = task;
    m_aborted = false;
    m_timeout_timer->stop();
    m_retry_timer->stop();
    VLOG(VLogger::Debug, "Executing task {}", log_name(task.to_string()));
    return run_attempt();
}

void Runner::abort()
{
    // Set before stop(), so that a subclass can tell through aborted() that the end was asked for.
    // The task is dropped only after stop(), which may still need it.
    m_aborted = true;
    if (!m_task)
        return;
    m_timeout_timer->stop();
    m_retry_timer->stop();
    stop();
    VLOG(VLogger::Info, "Task {} aborted", log_name(m_task.to_string()));
    m_task = Task();
}

bool Runner::run_attempt()
{
    // A copy, because start() may end the attempt at once and clear m_task.
    const Task task = m_task;
    int attempt = 0;
    int attempts = 0;
    // Under the task's lock: other threads read the status and the run's copy.
    task.lock_for_write();
    {
        JobDefData& job = *task->job_copy;
        // With max_retry_count 3 the log counts from 1/4 on the first attempt to 4/4 on the last.
        attempt = job.retry_count + 1;
        attempts = job.max_retry_count + 1;
        m_status = Job::Running;
        task->status = Job::Running;
        job.status = Job::Running;
        // A retry on the same copy keeps the first attempt's start, so the time span covers the
        // whole run.
        if (!job.start_time)
            job.start_time = QDateTime::currentDateTimeUtc();
        job.clear_output();
    }
    task.unlock();
    VLOG(VLogger::Info, "Running the task {} (attempt {}/{})", log_name(task.to_string()), attempt, attempts);
    // Sent with the lock released: a directly connected slot runs inside the emit and may lock the
    // task itself.
    emit task_updated(task);

    const bool started = start();
    // Not when the attempt already ended inside start(), nor while a blocking retry waits.
    if (started && m_task && m_status == Job::Running && !m_retry_timer->isActive())
        arm_timeout();
    return started;
}

void Runner::arm_timeout()
{
    task().lock_for_read();
    const qint64 seconds = std::max(0, task()->job_copy->timeout);
    task().unlock();
    // 64-bit milliseconds: a timeout of up to 2147483647 s neither wraps nor expires at once.
    m_deadline = QDeadlineTimer(seconds * 1000);
    // A timeout of 176400 s (49 hours) runs as two intervals of 86400000 ms and one of 3600000 ms.
    // A zero or negative timeout gives a deadline that has already passed.
    m_timeout_timer->start(int(std::min(m_deadline.remainingTime(), k_timeout_interval_ms)));
}

std::optional<qint64> Runner::timeout_remaining_ms() const
{
    // A timer the event dispatcher refused reports no remaining time.
    if (!m_task || !m_timeout_timer->isActive() || m_timeout_timer->remainingTime() < 0)
        return std::nullopt;
    // Taken from the deadline, as the timer knows only its current interval of at most a day.
    return m_deadline.remainingTime();
}

void Runner::on_timeout()
{
    if (!m_task)
        return;
    // A timeout longer than one interval runs in several.
    if (const qint64 left = m_deadline.remainingTime(); left > 0) {
        // Coarse timers may also fire a little early; the few milliseconds left then get an
        // interval of their own.
        m_timeout_timer->start(int(std::min(left, k_timeout_interval_ms)));
        return;
    }
    VLOG(VLogger::Info, "Task {} timed out", log_name(m_task.to_string()));
    // handle_result copies this status into the task, so it must stand before that call. stop()
    // comes in between, so that a retry never overlaps the attempt it replaces.
    m_status = Job::Timeout;
    stop();
    handle_result();
}

void Runner::complete()
{
    if (!m_task) {
        VLOG(VLogger::Warning, "No task to complete");
        return;
    }
    const Task task = m_task;
    // Cleared before the signals, so that a slot may hand this runner its next task at once.
    m_task = Task();
    m_timeout_timer->stop();
    task.lock_for_write();
    VLOG(VLogger::Info, "Task {} completed", log_name(task.to_string()));
    m_status = Job::Completed;
    task->status = Job::Completed;
    task->job_copy->status = Job::Completed;
    task->job_copy->completion_time = QDateTime::currentDateTimeUtc();
    task->flags &= ~TaskFlagRetryTimeSet;
    task.unlock();
    emit task_updated(task);
    emit task_completed(task);
}

// To be called once per attempt. After a final failure or a rescheduling a second call finds no
// task, but during a blocking retry the task is still held and another retry would be counted.
void Runner::handle_result()
{
    if (!m_task) {
        VLOG(VLogger::Warning, "No task to fail");
        return;
    }
    const Task task = m_task;
    m_timeout_timer->stop();
    bool rescheduled = false;
    bool failed = false;
    task.lock_for_write();
    JobDefData& job = *task->job_copy;
    const std::string text = log_name(task.to_string());
    VLOG(VLogger::Info, "Task {} failed with status \"{}\"", text, status_name(m_status));
    if (job.retry_count < job.max_retry_count) {
        // Counted first, because retry_delay takes retry_count as the number of the coming retry,
        // 1 for the first.
        ++job.retry_count;
        // The limit keeps the later product within the timer's int: 2147483 s are 2147483000 ms,
        // below 2147483647.
        const qint64 delay = std::min<qint64>(retry_delay(job, *m_rng), MaxSeconds);
        // DecorrelatedJitter bases its next range on this value.
        job.last_retry_delay = int(delay);
        VLOG(VLogger::Info, "Retrying task {} in {} second(s) ({} of {})", text, delay, job.retry_count,
             job.max_retry_count);
        // A retry without delay still lets a moment pass: a task that fails at once would take
        // the main thread (which stores every attempt) and every client with it.
        const qint64 delay_ms = std::max<qint64>(delay * 1000, MinRetryPauseMs);
        if (job.retry_mode == RetryMode::Reschedule) {
            task->retry_time = QDateTime::currentDateTimeUtc().addMSecs(delay_ms);
            task->flags |= TaskFlagRetryTimeSet;
            task->status = Job::Scheduled;
            m_task = Task();
            rescheduled = true;
        } else {
            // The task shows the failure until the next attempt starts on this runner.
            task->status = m_status;
            // With this status back at Running, run_attempt can tell a waiting retry from a live
            // attempt only by the active retry timer.
            m_status = Job::Running;
            m_retry_timer->start(int(delay_ms));
        }
    } else {
        VLOG(VLogger::Notice, "Task {} reached the maximum retry count {}", text, job.max_retry_count);
        task->status = m_status;
        // Only a final failure is written to the run's copy; both retry branches leave its status
        // alone.
        job.status = m_status;
        if (m_status == Job::Timeout)
            job.error = QStringLiteral("Job execution timeout after %1 seconds").arg(job.timeout);
        job.completion_time = QDateTime::currentDateTimeUtc();
        task->flags &= ~TaskFlagRetryTimeSet;
        m_task = Task();
        failed = true;
    }
    task.unlock();
    emit task_updated(task);
    // A blocking retry sends neither signal, since the task has not left this runner.
    if (rescheduled)
        emit task_retry(task);
    else if (failed)
        emit task_failed(task);
}

// Needs hi not below lo and a span of at most 2^32; beyond that the limit becomes 0 and the loop
// would not end.
qint64 Runner::draw(std::mt19937& rng, qint64 lo, qint64 hi)
{
    // Rejection sampling on 32-bit outputs: the ranges here span at most 2^31 values.
    const quint64 span = quint64(hi - lo) + 1;
    if (span <= 1)
        return lo;
    constexpr quint64 outputs = quint64(1) << 32;
    // For a span of 3 the limit is 4294967295: only that one output is redrawn, and each remainder
    // keeps 1431655765 outputs.
    const quint64 limit = outputs - outputs % span;
    quint64 x = 0;
    do
        x = quint64(rng());
    while (x >= limit);
    return lo + qint64(x % span);
}

qint64 Runner::retry_delay(const JobDefData& job, std::mt19937& rng)
{
    const qint64 n = std::llabs(qint64(job.retry_count));
    const qint64 d = std::llabs(qint64(job.retry_delay));
    const qint64 k = std::max<qint64>(n - 1, 0);
    qint64 delay = d;
    switch (job.retry_delay_algo) {
    case RetryDelayAlgo::FixedDelay:
        break;
    case RetryDelayAlgo::LinearBackoff:
        // Dividing first avoids the overflow. A delay of 10 at retry 3 gives 30, and retry 0 gives
        // 0.
        delay = n > 0 && d > k_int_max / n ? k_int_max : d * n;
        break;
    case RetryDelayAlgo::ExponentialBackoff: {
        // The delay doubles from the second retry on: 10, 20, 40, 80. The shift stops at 30, where
        // a delay of 2 or more already saturates and a delay of 1 stays at 1073741824.
        const qint64 factor = qint64(1) << std::min<qint64>(k, 30);
        delay = d > k_int_max / factor ? k_int_max : d * factor;
        break;
    }
    case RetryDelayAlgo::ExponentialJitter:
        // Half of the exponential delay is fixed and half is drawn: a delay of 10 at retry 3 has h
        // = 20 and gives 20 to 40. The limit of 31 keeps the shift at 30 or less.
        if (d == 0 || (n <= 31 && d <= (k_half_max >> k))) {
            const qint64 h = d == 0 ? 0 : (d << k) / 2;
            delay = h + draw(rng, 0, std::max<qint64>(h, 1));
        } else {
            delay = k_half_max + draw(rng, 0, k_half_max);
        }
        break;
    case RetryDelayAlgo::DecorrelatedJitter: {
        const qint64 base = job.last_retry_delay ? qint64(*job.last_retry_delay) : d;
        const qint64 u = base > k_decorrelated_max_base ? k_int_max : 3 * base;
        // The draw lies between the job's delay and three times the last one: delay 10 gives 10 to
        // 30 at first, and 10 to 75 after a wait of 25. From 0 it draws 0 or 1, so the range can
        // grow.
        if (d == u)
            delay = d == 0 ? draw(rng, 0, 1) : d;
        else
            delay = draw(rng, std::min(d, u), std::max(d, u));
        break;
    }
    }
    if (job.retry_delay_cap)
        delay = std::min<qint64>(delay, *job.retry_delay_cap);
    return delay;
}

// args and parent count only when the runner is made; later calls on the same thread return the
// existing one.
Runner::Handle Runner::runner_for(const Args* args, JobType type, QObject* parent)
{
    Registry& r = registry();
    const long thread = VUtils::get_tid();
    // Copied out, so that it can be called after the lock is released even if set_factory replaces
    // the entry meanwhile.
    Factory factory;
    {
        QReadLocker lock(&r.lock);
        if (const auto t = r.runners.find(thread); t != r.runners.end())
            if (const auto it = t->second.find(type); it != t->second.end())
                return it->second;
        if (const auto it = r.factories.find(type); it != r.factories.end())
            factory = it->second;
    }
    if (type == JobType::Cli && ::geteuid() == 0 && !(args && args->enable_cli_jobs_as_root))
        refuse(Exception::OperationFailed, "CLI runners are NOT available when running with root privileges");
    if (!factory)
        refuse(Exception::OperationFailed,
               fmt::format("No runner for the Job Type '{}' ({})", job_type_name(type), int(type)));
    // Made outside the lock: a runner's constructor may take its time.
    Handle made = factory(args, parent);
    QWriteLocker lock(&r.lock);
    // Other threads use their own key, so a filled slot means that the factory call itself asked
    // for this runner; the earlier one is kept.
    Handle& slot = r.runners[thread][type];
    if (!slot)
        slot = std::move(made);
    return slot;
}

void Runner::validate_job(const Args* args, const JobDef& job)
{
    if (!has_type(job))
        throw_invalid("No Job type attribute");
    if (job->exec_time && job->cron_schedule)
        throw_invalid("Cannot have both scheduled execution time and cron schedule");
    if (job->cron_schedule && !job->cron_schedule->isValid())
        // The schedule's text may quote the expression: it reaches the log escaped.
        throw_invalid("{}", QString::fromStdString(job->cron_schedule->errorText()));
    // A cap equal to the delay passes; a delay of 60 with a cap of 30 does not.
    if (job->retry_delay_cap && *job->retry_delay_cap < job->retry_delay)
        throw_invalid("Retry delay cannot be greater than the maximum retry delay");
    runner_for(args, job->type)->validate(job);
}

void Runner::prepare_job(const Args* args, JobDef& job)
{
    if (!has_type(job))
        throw_invalid("No Job type attribute");
    if (job->prepared)
        return;
    runner_for(args, job->type)->prepare(job);
    // Set only after prepare returns, so a job whose preparation threw is tried again on the next
    // call.
    job->prepared = true;
}

void Runner::release_thread_runners()
{
    Registry& r = registry();
    // Dropping the last handle here destroys the runner on the thread that made it, as its timers
    // require.
    std::map<JobType, Handle> mine;
    {
        QWriteLocker lock(&r.lock);
        if (const auto it = r.runners.find(VUtils::get_tid()); it != r.runners.end()) {
            mine = std::move(it->second);
            r.runners.erase(it);
        }
    }
    // The runners go outside the lock.
}

// The remaining handles are dropped on the calling thread, so the other threads must have finished
// with their runners. The factories stay.
void Runner::release_all_runners()
{
    Registry& r = registry();
    std::map<long, std::map<JobType, Handle>> all;
    {
        QWriteLocker lock(&r.lock);
        all.swap(r.runners);
    }
}

// Runners made earlier stay in use until they are released. A type that had no maker returns an
// empty factory, and installing an empty one makes runner_for refuse the type.
Runner::Factory Runner::set_factory(JobType type, Factory factory)
{
    Registry& r = registry();
    QWriteLocker lock(&r.lock);
    Factory& slot = r.factories[type];
    std::swap(slot, factory);
    return factory;
}

} // namespace JQ
