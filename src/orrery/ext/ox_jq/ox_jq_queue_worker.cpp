/*
 * Runs one queue's tasks one at a time, each when it falls due. A task waits in m_tasks or
 * m_suspended_tasks or is the single m_current_task, and m_lock guards the moves between them.
 * Adding work leads through request_reschedule and reschedule to arm_timer, whose one-shot timer
 * fires exec_timer; that takes the first due task and gives it to a runner for its type. The
 * runner's report comes back to task_ended or task_retry, which frees the current slot and
 * reschedules, so the cycle goes on. Locks are taken in the order m_lock, task, job, and signals
 * about a task are emitted after m_lock is released.
 */
#include "ox_jq_queue_worker.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace JQ {

namespace {

// The worker wakes at least once an hour, whatever it waits for.
constexpr qint64 k_max_wait_ms = 3600 * 1000;

// Trades wake-up accuracy for fewer wake-ups: Qt keeps a very coarse timer to whole seconds only,
// which is why timer_delay rounds the delay of a Low queue as well. The return after the switch
// covers a value outside the enum.
Qt::TimerType timer_type(JobPriority priority)
{
    switch (priority) {
    case JobPriority::Low:
        return Qt::VeryCoarseTimer;
    case JobPriority::Normal:
        return Qt::CoarseTimer;
    case JobPriority::High:
    case JobPriority::Urgent:
        return Qt::PreciseTimer;
    }
    return Qt::CoarseTimer;
}

const char* queue_status_name(Queue::Status status)
{
    switch (status) {
    case Queue::Running:
        return "running";
    case Queue::Suspended:
        return "suspended";
    case Queue::Deleted:
        return "deleted";
    }
    return "undef";
}

// What the task order reads of a task, taken under the task's lock.
struct OrderKey {
    QDateTime time;
    int priority = 0;
    qint64 job_id = 0;
};

// The caller holds the task's lock. A retry flag without a valid retry time falls back to the
// scheduled time, so the order does not rest on an invalid date.
QDateTime effective_time_locked(const Task& task)
{
    if ((task->flags & TaskFlagRetryTimeSet) && task->retry_time.isValid())
        return task->retry_time;
    return task->job_copy->scheduled_time;
}

// Takes the task's read lock itself, so it is called before the caller locks the task for writing.
OrderKey order_key(const Task& task)
{
    task.lock_for_read();
    OrderKey key{effective_time_locked(task), int(task->job_copy->priority), task->job_copy->id};
    task.unlock();
    return key;
}

// Due tasks come before those still to come. Among due ones priority decides first: at 12:00 a
// task from 11:59 with priority 2 runs before one from 11:00 with priority 1. Among later ones
// time decides first, so 12:05 with priority 1 stays ahead of 12:10 with priority 3. The job id
// breaks ties. One sort must use one value of now, or a task could change groups halfway through
// and the order would contradict itself.
bool key_before(const OrderKey& a, const OrderKey& b, const QDateTime& now)
{
    const bool a_due = a.time <= now;
    const bool b_due = b.time <= now;
    if (a_due != b_due)
        return a_due;
    if (a_due) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.time != b.time)
            return a.time < b.time;
    } else {
        if (a.time != b.time)
            return a.time < b.time;
        if (a.priority != b.priority)
            return a.priority > b.priority;
    }
    return a.job_id < b.job_id;
}

QString iso_ms(const QDateTime& time)
{
    return time.toString(Qt::ISODateWithMs);
}

bool is_run_now(const Task& task)
{
    task.lock_for_read();
    const bool run_now = task->flags & TaskFlagRunNow;
    task.unlock();
    return run_now;
}

bool has_retry_flag(const Task& task)
{
    task.lock_for_read();
    const bool retry = task->flags & TaskFlagRetryTimeSet;
    task.unlock();
    return retry;
}

} // namespace

QueueWorker::QueueWorker(const QueueAttr& queue, const Args* args)
    : m_args(args), m_queue(queue), m_queue_id(queue->id), m_queue_name(queue->name),
      m_log_name(log_name(queue->name)), m_timer(new QTimer(this))
{
    // One shot per arming: each firing ends in a run, a new arming or nothing, and a repeating
    // timer would keep waking a suspended queue.
    m_timer->setSingleShot(true);
    m_timer->setTimerType(timer_type(queue->priority));

    // Queued, so that the caller's thread only posts the request and the slot runs from the event
    // loop of the worker's thread, where the timer and the runners may be touched.
    connect(this, &QueueWorker::queue_delete_task, this, &QueueWorker::do_delete_task, Qt::QueuedConnection);
    connect(this, &QueueWorker::queue_abort_task, this, &QueueWorker::do_abort_task, Qt::QueuedConnection);
    connect(this, &QueueWorker::queue_change_priority, this, &QueueWorker::do_change_priority, Qt::QueuedConnection);
    // Connected to the drained signal itself. Qt delivers queued calls to one object in the order
    // they were posted, so drained is emitted after the requests posted before it were handled.
    connect(this, &QueueWorker::queue_drain, this, &QueueWorker::drained, Qt::QueuedConnection);
    connect(m_timer, &QTimer::timeout, this, &QueueWorker::exec_timer);

    if (queue->status == Queue::Suspended) {
        m_suspended = true;
        VLOG(VLogger::Info, "Queue worker {} ('{}'): created in suspended state", m_queue_id, m_log_name);
    }
}

QueueWorker::~QueueWorker()
{
    // Deleted on its own thread once that has run: its runners go with it.
    if (QThread::currentThread() == thread())
        Runner::release_thread_runners();
}

// Unlike suspend, this leaves the queue's status alone, emits nothing and lets a running task go
// on. Pauses are not counted: one unpause ends any number of them.
void QueueWorker::pause()
{
    // The worker's thread takes a task only under the lock and only while not paused.
    QWriteLocker lock(&m_lock);
    if (m_paused.load())
        return;
    m_paused = true;
    VLOG(VLogger::Info, "Queue worker {} ('{}'): paused", m_queue_id, m_log_name);
}

void QueueWorker::unpause()
{
    {
        QWriteLocker lock(&m_lock);
        if (!m_paused.load())
            return;
        m_paused = false;
    }
    VLOG(VLogger::Info, "Queue worker {} ('{}'): un-paused", m_queue_id, m_log_name);
    // The timer may have fired during the pause, and exec_timer then returns without arming it
    // again; without this call the waiting tasks would stay asleep.
    request_reschedule();
}

// Takes effect at once when nothing runs. Otherwise the request is only noted, and the queue
// counts as suspended once the running task has left the current slot. Repeated calls change
// nothing.
void QueueWorker::suspend()
{
    QWriteLocker lock(&m_lock);
    if (m_suspended.load() || m_suspend_requested)
        return;
    if (m_current_task) {
        m_suspend_requested = true;
        VLOG(VLogger::Debug, "Queue worker {} ('{}'): suspend requested", m_queue_id, m_log_name);
        return;
    }
    set_suspended_locked(true);
}

void QueueWorker::resume()
{
    {
        QWriteLocker lock(&m_lock);
        // The suspension had not taken effect yet, so there is no state to restore and no signal
        // to send. The task still running will reschedule when it ends.
        if (m_suspend_requested) {
            m_suspend_requested = false;
            VLOG(VLogger::Debug, "Queue worker {} ('{}'): suspend canceled", m_queue_id, m_log_name);
            return;
        }
        if (!m_suspended.load())
            return;
        set_suspended_locked(false);
    }
    request_reschedule();
}

// The caller holds m_lock for writing, and the signals leave while it is still held. Both status
// and requested_status are set, so the queue's record shows no change as outstanding afterwards.
void QueueWorker::set_suspended_locked(bool suspended)
{
    m_suspend_requested = false;
    const Queue::Status status = suspended ? Queue::Suspended : Queue::Running;
    m_queue->lock_for_write();
    m_queue->status = status;
    m_queue->requested_status = status;
    m_queue->unlock();
    // Set before the report leaves, so that whoever receives it reads the worker's new state.
    m_suspended = suspended;
    if (suspended) {
        emit queue_suspended(m_queue);
        VLOG(VLogger::Info, "Queue worker {} ('{}'): suspended", m_queue_id, m_log_name);
    } else {
        emit queue_resumed(m_queue);
        VLOG(VLogger::Info, "Queue worker {} ('{}'): resumed with {} tasks", m_queue_id, m_log_name, m_tasks.size());
    }
}

// Call this in the same locked section that clears m_current_task. If it were left out there, a
// suspension asked for during the run would stay pending and the next task would start.
void QueueWorker::suspend_if_requested_locked()
{
    if (m_suspend_requested)
        set_suspended_locked(true);
}

void QueueWorker::request_reschedule()
{
    // Folds a burst of requests into one: while a call is posted and has not run, further requests
    // return here.
    if (m_reschedule_pending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the work, not after it: a request that arrives during reschedule then
            // posts another call instead of being lost.
            m_reschedule_pending = false;
            reschedule();
        },
        Qt::QueuedConnection);
}

// May be called from another thread: the list changes under m_lock, and touching the timer is left
// to the posted reschedule. While the worker is suspended or paused the task just waits in the
// list.
void QueueWorker::add_task(const Task& task)
{
    QDateTime scheduled;
    qint64 effective_ms = 0;
    bool changed = false;
    {
        QWriteLocker lock(&m_lock);
        m_tasks.append(task);
        task.lock_for_write();
        const bool retrying = task->flags & TaskFlagRetryTimeSet;
        // A retrying task keeps the status in its run's copy, so for such a task only its own
        // status is compared and set.
        changed = task->status != Job::Scheduled || (!retrying && task->job_copy->status != Job::Scheduled);
        task->status = Job::Scheduled;
        if (!retrying)
            task->job_copy->status = Job::Scheduled;
        // The copy may already say scheduled while the shared job still differs; the update must
        // then be reported all the same. A task may also have no job, hence the test.
        if (!changed && task->job) {
            task.lock_job_for_read();
            changed = task->job->status != task->job_copy->status;
            task.unlock_job();
        }
        scheduled = task->job_copy->scheduled_time;
        effective_ms = effective_time_locked(task).toMSecsSinceEpoch();
        task.unlock();
    }
    // A task stored as scheduled already needs no write.
    if (changed)
        emit task_updated(task);
    VLOG(VLogger::Info, "Queue worker {} ('{}'): added the task {} with exec time {} to the schedule", m_queue_id,
         m_log_name, log_name(task.to_string()), iso_ms(scheduled));
    // A reschedule sorts every task under the lock that adding takes: an import of thousands of
    // later jobs would otherwise wait on one sort per job.
    const qint64 wake_at = m_wake_at_ms.load();
    // The wake-up time is read after the task is in the list; zero means none is armed. With a
    // wake-up armed for 12:00, a task for 12:30 is left for that firing to sort in, while one for
    // 11:50 or for 12:00 itself reschedules now.
    if (wake_at == 0 || effective_ms <= wake_at)
        request_reschedule();
}

void QueueWorker::add_suspended_task(const Task& task)
{
    bool changed = false;
    {
        QWriteLocker lock(&m_lock);
        // In order, without sorting the whole list for each task.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Read before the write lock below, since order_key locks the task itself.
        const OrderKey key = order_key(task);
        const auto at = std::upper_bound(m_suspended_tasks.begin(), m_suspended_tasks.end(), key,
                                         [&now](const OrderKey& k, const Task& t) { return key_before(k, order_key(t), now); });
        m_suspended_tasks.insert(at, task);
        task.lock_for_write();
        changed = task->status != Job::Suspended || task->job_copy->status != Job::Suspended;
        task->status = Job::Suspended;
        task->job_copy->status = Job::Suspended;
        if (!changed && task->job) {
            task.lock_job_for_read();
            changed = task->job->status != task->job_copy->status;
            task.unlock_job();
        }
        task.unlock();
    }
    if (changed)
        emit task_updated(task);
    VLOG(VLogger::Info, "Queue worker {} ('{}'): suspended the task {}", m_queue_id, m_log_name,
         log_name(task.to_string()));
}

// Empties both lists in one locked step, then reports the tasks outside the lock, so that
// receivers may call back into the worker. The running task is not reported here but by
// do_abort_task.
void QueueWorker::delete_all_tasks()
{
    Task running;
    QList<Task> waiting;
    {
        QWriteLocker lock(&m_lock);
        running = m_current_task;
        waiting = m_tasks + m_suspended_tasks;
        m_tasks.clear();
        m_suspended_tasks.clear();
    }
    for (const Task& task : std::as_const(waiting))
        finish_deleted(task, false);
    // Only the worker's thread may stop its runner.
    if (running)
        emit queue_abort_task(running, QPrivateSignal());
    VLOG(VLogger::Info, "Queue worker {} ('{}'): deleted all tasks", m_queue_id, m_log_name);
}

void QueueWorker::do_abort_task(const Task& task)
{
    Runner::Handle runner;
    {
        QWriteLocker lock(&m_lock);
        // The task may have ended by itself between the posting of the request and its handling;
        // it was reported then and must not be reported twice.
        if (!is_current(task))
            return;
        // Cleared before the runner is aborted: should the abort make the runner report the task
        // as ended, is_current turns that report away and finish_deleted stays the one final
        // report.
        m_current_task = Task();
        runner.swap(m_current_runner);
        suspend_if_requested_locked();
    }
    if (runner)
        runner->abort();
    finish_deleted(task, true);
    reschedule();
}

int QueueWorker::task_count() const
{
    QReadLocker lock(&m_lock);
    return int(m_tasks.size() + m_suspended_tasks.size() + (m_current_task ? 1 : 0));
}

// A read lock is enough, because the lists themselves do not change and each task is written under
// its own lock. The running task keeps the mode it started with.
void QueueWorker::set_retry_mode(RetryMode mode)
{
    QReadLocker lock(&m_lock);
    for (const QList<Task>* list : {&m_tasks, &m_suspended_tasks})
        for (const Task& task : *list) {
            task.lock_for_write();
            task->job_copy->retry_mode = mode;
            task.unlock();
        }
}

// Lists the running task first, then the scheduled and the suspended ones. Run-now tasks are left
// out, though task_count does count them. The running task of a job without a cron schedule is
// included only when the filter asks for running ones.
QList<Task> QueueWorker::collect_tasks(const JobFilter& filter) const
{
    const auto matches = [&filter](const Task& task) {
        if (!filter.name)
            return true;
        task.lock_for_read();
        const bool same = task->job_copy->name == filter.name;
        task.unlock();
        return same;
    };
    QList<Task> found;
    QReadLocker lock(&m_lock);
    if (m_current_task && !is_run_now(m_current_task) && matches(m_current_task)) {
        m_current_task.lock_for_read();
        const bool recurring = bool(m_current_task->job_copy->cron_schedule);
        m_current_task.unlock();
        if (recurring || filter.include_running)
            found.append(m_current_task);
    }
    for (const QList<Task>* list : {&m_tasks, &m_suspended_tasks})
        for (const Task& task : *list)
            if (!is_run_now(task) && matches(task))
                found.append(task);
    return found;
}

QDateTime QueueWorker::effective_time(const Task& task)
{
    task.lock_for_read();
    const QDateTime time = effective_time_locked(task);
    task.unlock();
    return time;
}

bool QueueWorker::runs_before(const Task& a, const Task& b, const QDateTime& now)
{
    return key_before(order_key(a), order_key(b), now);
}

void QueueWorker::sort_tasks(QList<Task>& tasks, const QDateTime& now)
{
    // Each task's lock is taken once, not for every comparison.
    std::vector<std::pair<OrderKey, Task>> keyed;
    keyed.reserve(size_t(tasks.size()));
    for (const Task& task : std::as_const(tasks))
        keyed.emplace_back(order_key(task), task);
    // The keys are a snapshot, so a task changed by another thread meanwhile cannot make the
    // comparisons contradict each other, which std::sort does not allow.
    std::sort(keyed.begin(), keyed.end(),
              [&now](const auto& a, const auto& b) { return key_before(a.first, b.first, now); });
    for (qsizetype i = 0; i < tasks.size(); ++i)
        tasks[i] = keyed[size_t(i)].second;
}

// For a Low queue 1500 ms becomes 2000 and 2000 becomes 3000, while 0 stays 0 and fires at once. A
// time already past gives a negative delay and counts as 0. For any priority 7200000 is cut to
// 3600000, and exec_timer arms the rest when it wakes.
qint64 QueueWorker::timer_delay(JobPriority priority, qint64 delay_ms)
{
    delay_ms = std::max<qint64>(delay_ms, 0);
    // Low-priority queues wake on whole seconds: a whole number of seconds gains one more.
    if (priority == JobPriority::Low && delay_ms > 0)
        delay_ms = (delay_ms / 1000 + 1) * 1000;
    return std::min(delay_ms, k_max_wait_ms);
}

JobPriority QueueWorker::queue_priority() const
{
    m_queue->lock_for_read();
    const JobPriority priority = m_queue->priority;
    m_queue->unlock();
    return priority;
}

bool QueueWorker::is_current(const Task& task) const
{
    if (!m_current_task || !task)
        return false;
    // Matches the same object or the same id. Negative ids are not compared, so two different
    // tasks that both carry one are not taken for each other.
    return &*m_current_task == &*task || (task->id >= 0 && m_current_task->id == task->id);
}

// Needs the write lock although it only returns a task, because it sorts m_tasks in place. The
// task stays in the list; exec_timer is what removes it.
std::optional<Task> QueueWorker::first_task(const QDateTime& now)
{
    QWriteLocker lock(&m_lock);
    sort_tasks(m_tasks, now);
    if (m_tasks.isEmpty())
        return std::nullopt;
    return m_tasks.first();
}

void QueueWorker::reschedule()
{
    // Nothing is armed in these states. Each of them ends with a new reschedule: resume, unpause,
    // or the running task leaving the current slot.
    if (!m_suspended.load() && !m_paused.load() && !m_current_task) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (const std::optional<Task> first = first_task(now))
            arm_timer(now, effective_time(*first));
    }
    dump_schedule(VLogger::Debug, __FILE__, __LINE__);
}

void QueueWorker::arm_timer(const QDateTime& from, const QDateTime& to)
{
    const qint64 delay = timer_delay(queue_priority(), from.msecsTo(to));
    // The wake-up only ever moves earlier. With 2000 ms remaining, a delay of 5000 keeps the timer
    // and one of 500 restarts it. A wake-up that proves too early costs little, since exec_timer
    // looks at the due time again and arms anew.
    if (m_timer->isActive() && m_timer->remainingTime() <= delay)
        return;
    VLOG(VLogger::Debug, "Queue worker {} ('{}'): scheduler wakeup in {:.3f} sec", m_queue_id, m_log_name,
         double(delay) / 1000.0);
    // The narrowing cannot overflow: timer_delay returns at most one hour, 3600000 ms.
    m_timer->start(int(delay));
    m_wake_at_ms = from.toMSecsSinceEpoch() + delay;
}

void QueueWorker::exec_timer()
{
    // Before the sort below: a task added from now on either is in it or sees no timer armed.
    m_wake_at_ms = 0;
    // A quick way out before sorting. The same conditions are tested again under the lock, since
    // another thread may suspend or pause in between.
    if (m_suspended.load() || m_paused.load() || m_current_task)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Task task;
    {
        QWriteLocker lock(&m_lock);
        // Other threads suspend and pause under the lock.
        if (m_tasks.isEmpty() || m_suspended.load() || m_paused.load() || m_current_task)
            return;
        // Tasks added for after the timer did not reschedule.
        sort_tasks(m_tasks, now);
        const QDateTime due = effective_time(m_tasks.first());
        // Reached when the wait was cut to one hour, or when the timer was armed for a task that
        // has since been removed or moved to a later time.
        if (due > now) {
            lock.unlock();
            arm_timer(now, due);
            return;
        }
        task = m_tasks.takeFirst();
        // Taken from the list and made current in the same locked section, so that a count or a
        // deletion from elsewhere finds the task in one place or the other.
        m_current_task = task;
    }
    dump_schedule(VLogger::Debug, __FILE__, __LINE__);
    const std::string text = log_name(task.to_string());
    VLOG(VLogger::Info, "Queue worker {} ('{}'): running the task {}", m_queue_id, m_log_name, text);
    emit task_started(task);

    task.lock_for_read();
    const bool retry = task->flags & TaskFlagRetryTimeSet;
    const qint64 late_ms = task->job_copy->scheduled_time.msecsTo(now);
    const JobType type = task->job_copy->type;
    task.unlock();
    // Retries are exempt, as their scheduled time is that of the first attempt. Whole seconds are
    // compared: with 60 allowed, 60999 ms counts as 60 and passes, while 61000 ms is reported. A
    // limit of zero or less turns the check off.
    if (!retry && m_args && m_args->allowed_exec_delay > 0 && late_ms / 1000 > m_args->allowed_exec_delay) {
        VLOG(VLogger::Warning, "Task {} started {} later than scheduled", text,
             VUtils::format_time_interval(late_ms / 1000));
        emit task_delayed(task, double(late_ms) / 1000.0);
    }

    const Runner::Handle runner = runner_for_type(type);
    {
        QWriteLocker lock(&m_lock);
        // Stored before exec, so that a report or a deletion that comes during the run finds the
        // runner to release or abort.
        m_current_runner = runner;
    }
    if (runner) {
        runner->exec(task);
        return;
    }
    VLOG(VLogger::Warning, "No runner for the task {}", text);
    task.lock_for_write();
    task->status = Job::FailedNoWorker;
    task->job_copy->status = Job::FailedNoWorker;
    task->job_copy->error = QStringLiteral("No runner for the job type '%1'").arg(QLatin1String(job_type_name(type)));
    task->job_copy->completion_time = QDateTime::currentDateTimeUtc();
    task.unlock();
    emit task_updated(task);
    // Ends the task along the same path as a runner's failure. Without it m_current_task would
    // stay set and the queue would start nothing more.
    task_failed(task);
}

// Keeps one runner per job type for the worker's life. A failed lookup returns null and is not
// stored, so exec_timer fails that one task and the queue goes on.
Runner::Handle QueueWorker::runner_for_type(JobType type)
{
    if (const auto it = m_runners.find(type); it != m_runners.end())
        return it->second;
    Runner::Handle runner;
    try {
        runner = Runner::runner_for(m_args, type);
    } catch (const Exception&) {
        // Logged by the registry; the next task of the type asks again.
        return nullptr;
    }
    // Connected once, when the runner is first obtained; connecting for each task would deliver
    // every report several times.
    connect(runner.get(), &Runner::task_updated, this, &QueueWorker::task_updated);
    connect(runner.get(), &Runner::task_completed, this, &QueueWorker::task_completed);
    connect(runner.get(), &Runner::task_failed, this, &QueueWorker::task_failed);
    connect(runner.get(), &Runner::task_retry, this, &QueueWorker::task_retry);
    m_runners[type] = runner;
    return runner;
}

void QueueWorker::task_completed(const Task& task)
{
    task_ended(task, false);
}

void QueueWorker::task_failed(const Task& task)
{
    task_ended(task, true);
}

void QueueWorker::task_ended(const Task& task, bool failed)
{
    // A runner may still report a task that was deleted or aborted meanwhile. Acting on it would
    // free the slot of whatever task runs now.
    if (!is_current(task))
        return;
    const Task current = m_current_task;
    const std::string text = log_name(current.to_string());
    if (failed) {
        current.lock_for_read();
        const Job::Status status = current->status;
        current.unlock();
        VLOG(VLogger::Warning, "Queue worker {} ('{}'): task {} failed with status \"{}\"", m_queue_id, m_log_name,
             text, status_name(status));
    } else {
        VLOG(VLogger::Info, "Queue worker {} ('{}'): task {} completed", m_queue_id, m_log_name, text);
    }
    // Emitted before the slot is cleared, so that the end of the last task is reported ahead of
    // the suspension that may follow below.
    emit task_finished(current);
    Runner::Handle runner;
    {
        QWriteLocker lock(&m_lock);
        m_current_task = Task();
        runner.swap(m_current_runner);
        suspend_if_requested_locked();
    }
    reschedule();
}

void QueueWorker::task_retry(const Task& task)
{
    if (!is_current(task))
        return;
    task.lock_for_read();
    const QString at = iso_ms(task->retry_time);
    task.unlock();
    VLOG(VLogger::Info, "Queue worker {} ('{}'): rescheduling task {} for retry at {}", m_queue_id, m_log_name,
         log_name(task.to_string()), at);
    Runner::Handle runner;
    {
        QWriteLocker lock(&m_lock);
        // Back among the scheduled tasks in the same step that frees the slot, with the retry time
        // now deciding its place. If a suspension was pending, the task waits there until the
        // queue is resumed.
        m_tasks.append(m_current_task);
        m_current_task = Task();
        runner.swap(m_current_runner);
        suspend_if_requested_locked();
    }
    emit task_updated(task);
    reschedule();
}

// Copies the changed job into its waiting task. A running task or one waiting for a retry keeps
// the values its run started with.
void QueueWorker::modify_task(const JobDef& job)
{
    Task task;
    {
        // In the order of the scheduler's other requests, which take effect under the lock too.
        QWriteLocker lock(&m_lock);
        if (m_current_task && m_current_task->job_copy->id == job->id) {
            VLOG(VLogger::Info, "Not modifying the running task {}", log_name(m_current_task.to_string()));
            return;
        }
        for (const QList<Task>* list : {&m_tasks, &m_suspended_tasks}) {
            const auto it = std::find_if(list->cbegin(), list->cend(),
                                         [&job](const Task& t) { return t->job_copy->id == job->id; });
            if (it != list->cend()) {
                task = *it;
                break;
            }
        }
    }
    if (!task) {
        VLOG(VLogger::Info, "No tasks for the job {}", log_name(job->to_string()));
        return;
    }
    if (has_retry_flag(task)) {
        VLOG(VLogger::Info, "Not modifying the retrying task {}", log_name(task.to_string()));
        return;
    }
    // The run's copy is written under the task's lock: other threads read it under that lock. Its
    // status is the run's own.
    task.lock_for_write();
    task.lock_job_for_read();
    const Job::Status status = task->job_copy->status;
    task.sync_job();
    task->job_copy->status = status;
    const QDateTime scheduled = task->job_copy->scheduled_time;
    task.unlock_job();
    task.unlock();
    emit task_modified(task);
    VLOG(VLogger::Info, "Queue worker {} ('{}'): modified the task {} with exec time {}", m_queue_id, m_log_name,
         log_name(task.to_string()), iso_ms(scheduled));
    // Always asked for, since the new time may lie before the armed wake-up. If it lies later, the
    // earlier wake-up is kept and finds the task not yet due.
    request_reschedule();
}

// Called without m_lock, once the task has left the lists and the current slot. The job's copy
// becomes deleted in both cases, but the task itself gets Unknown when it was cut off while
// running and Deleted when it never started.
void QueueWorker::finish_deleted(const Task& task, bool was_running)
{
    task.lock_for_write();
    task->job_copy->status = Job::Deleted;
    task->status = was_running ? Job::Unknown : Job::Deleted;
    task->job_copy->completion_time = QDateTime::currentDateTimeUtc();
    task.unlock();
    emit task_updated(task);
    emit task_finished(task);
}

// Finds the task by the job id in its run's copy, looking at the running task first, then the
// scheduled and the suspended ones.
void QueueWorker::do_delete_task(const JobDef& job)
{
    Task task;
    Runner::Handle runner;
    bool was_running = false;
    {
        QWriteLocker lock(&m_lock);
        if (m_current_task && m_current_task->job_copy->id == job->id) {
            task = m_current_task;
            m_current_task = Task();
            runner.swap(m_current_runner);
            was_running = true;
            suspend_if_requested_locked();
        } else {
            for (QList<Task>* list : {&m_tasks, &m_suspended_tasks}) {
                const auto it =
                    std::find_if(list->begin(), list->end(), [&job](const Task& t) { return t->job_copy->id == job->id; });
                if (it != list->end()) {
                    task = *it;
                    list->erase(it);
                    break;
                }
            }
        }
    }
    // Aborted after the lock is released and the slot is cleared, as in do_abort_task.
    if (runner)
        runner->abort();
    if (!task) {
        VLOG(VLogger::Warning, "No queued tasks for the job {}", log_name(job->to_string()));
        return;
    }
    finish_deleted(task, was_running);
    VLOG(VLogger::Info, "Queue worker {} ('{}'): deleted the task {}", m_queue_id, m_log_name,
         log_name(task.to_string()));
    if (was_running) {
        reschedule();
    } else {
        // A timer still armed for the removed task finds the next one when it fires.
        dump_schedule(VLogger::Debug, __FILE__, __LINE__);
    }
}

void QueueWorker::do_change_priority(int priority)
{
    // The priority arrives as a plain number, so values outside 0 to 3 are ignored before the
    // cast. Only the timer type changes here; timer_delay gets the priority from the queue's
    // record.
    if (priority >= 0 && priority <= 3)
        m_timer->setTimerType(timer_type(JobPriority(priority)));
}

// Call it on the worker's own thread, as a QTimer cannot be stopped from another one. The running
// task is aborted but neither cleared nor reported as deleted here.
void QueueWorker::terminate()
{
    VLOG(VLogger::Info, "Queue worker {} ('{}') terminating", m_queue_id, m_log_name);
    m_timer->stop();
    m_wake_at_ms = 0;
    if (m_current_runner)
        m_current_runner->abort();
}

void QueueWorker::dump_schedule(int level, const char* file, int line) const
{
    // Tested first, so that a level which is not logged costs no locks and no formatting.
    if (!VLogger::admits(level))
        return;
    m_queue->lock_for_read();
    const Queue::Status status = m_queue->status;
    m_queue->unlock();
    // The names are escaped one by one: the line breaks are the dump's own.
    std::string text = fmt::format("Queue {} - '{}' ({}) schedule:\n", m_queue_id, m_log_name, queue_status_name(status));
    // Shows the scheduled time even for a task waiting for a retry, so the printed times need not
    // follow the order of the lines.
    const auto add = [&text](const char* mark, const Task& task) {
        task.lock_for_read();
        const QString at = task->job_copy->scheduled_time.toString(Qt::ISODate);
        task.unlock();
        text += fmt::format("{}{}: {}\n", mark, at, log_name(task.to_string()));
    };
    {
        // Taken here, so callers must have released m_lock. The text is built under it and printed
        // after it is released, which keeps slow output from holding up other threads.
        QReadLocker lock(&m_lock);
        if (m_current_task)
            add("   *", m_current_task);
        for (const Task& task : m_tasks)
            add("    ", task);
        for (const Task& task : m_suspended_tasks)
            add("   !", task);
    }
    VLogger::printf(level, file, line, "{}", text);
}

} // namespace JQ
