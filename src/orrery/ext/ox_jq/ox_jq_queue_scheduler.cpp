/*
 * Runs one queue: it turns job attributes into stored jobs and tasks, passes the tasks to a worker
 * on a thread of its own, and writes what the worker reports back to the database. A new job and
 * its first task are committed together before the worker sees the task. The worker's signals
 * arrive as queued calls, and finish_task closes the circle by creating the next task of a
 * recurring job. After a restart, reload_jobs rebuilds the worker's lists from the stored rows.
 * The queue record is shared with other holders, so values are mostly copied out under its lock
 * and used after the unlock.
 */
#include "ox_jq_queue_scheduler.h"

#include "ox_jq_args.h"
#include "ox_jq_db.h"
#include "ox_jq_exception.h"
#include "ox_jq_manager.h"
#include "ox_jq_queue_worker.h"
#include "ox_jq_refusal_warnings.h"
#include "ox_jq_runner.h"
#include "ox_jq_utils.h"

#include <iapplication.h>
#include <vdbstartstep.h>
#include <otel_trace_context.h>
#include <ox_utils.h>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <QDataStream>
#include <QIODevice>
#include <QThread>

#include <cmath>

namespace JQ {

namespace {

// The priority applies to the queue's whole worker thread, not to a single task.
QThread::Priority thread_priority(JobPriority priority)
{
    switch (priority) {
    case JobPriority::Low:
        return QThread::LowestPriority;
    case JobPriority::Normal:
        return QThread::NormalPriority;
    case JobPriority::High:
        return QThread::HighestPriority;
    case JobPriority::Urgent:
        return QThread::TimeCriticalPriority;
    }
    // Reached only by a value outside the enumeration; such a queue runs at normal priority.
    return QThread::NormalPriority;
}

// Splits epoch milliseconds into seconds and the rest: 1700000000123 gives {1700000000, 123}. An
// invalid time gives a default-constructed value instead of a made-up moment.
Monitor::JobQueueEvent::MsecTime msec_time(const QDateTime& time)
{
    if (!time.isValid())
        return {};
    const qint64 ms = time.toMSecsSinceEpoch();
    return {ms / 1000, int32_t(ms % 1000)};
}

// The identity bytes of an event: the job id, and for a failure the task's status.
QByteArray event_data(const Monitor::JobQueueEvent& event, int kind)
{
    // The result has 8 bytes for a delay and 12 for a failure, so the same job failing with two
    // different statuses yields two different identities. The fixed byte order keeps the bytes
    // equal on every host.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly); // big-endian by default
    out << qint64(event->job_id);
    if (kind == 7)
        out << qint32(event->status);
    return bytes;
}

// A stored task counts only with both of its job records loaded.
bool task_present(const Task& task)
{
    // Each handle is tested before it is followed, so an empty task, or one without its job
    // records, gives false rather than a null access.
    return task && task->job && task->job->valid && task->job_copy && task->job_copy->valid;
}

} // namespace

// The worker gets no parent, because Qt refuses to move an object with a parent to another thread.
// The thread object itself is a child of the scheduler.
QueueScheduler::QueueScheduler(const QueueAttr& queue, Manager* manager, Db* db)
    : m_manager(manager), m_args(manager ? &manager->args() : nullptr), m_db(db), m_queue(queue),
      m_worker(new QueueWorker(queue, m_args)), m_thread(new QThread(this))
{
    m_worker->moveToThread(m_thread);
    // Slots run in the order of connection, so terminate() comes before the deletion is requested.
    // From here on the ending thread owns the worker's deletion, which is why the destructor frees
    // it by hand only when the thread never started.
    connect(m_thread, &QThread::finished, m_worker, &QueueWorker::terminate);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // The queued type is spelled out so that these slots run from the scheduler's event loop and
    // not inside the worker's emit, where the worker could still hold locks that they need. Queued
    // calls also keep the order of emission, on which retire() relies.
    connect(m_worker, &QueueWorker::task_delayed, this, &QueueScheduler::report_task_delay, Qt::QueuedConnection);
    connect(m_worker, &QueueWorker::task_updated, this, &QueueScheduler::update_task, Qt::QueuedConnection);
    connect(m_worker, &QueueWorker::task_modified, this, &QueueScheduler::modify_task, Qt::QueuedConnection);
    connect(m_worker, &QueueWorker::task_finished, this, &QueueScheduler::finish_task, Qt::QueuedConnection);
    connect(m_worker, &QueueWorker::queue_suspended, this, &QueueScheduler::queue_status_changed, Qt::QueuedConnection);
    connect(m_worker, &QueueWorker::queue_resumed, this, &QueueScheduler::queue_status_changed, Qt::QueuedConnection);

    // In init-only mode the worker exists but its thread does not run, and m_started is not set.
    // Without a manager the thread starts as usual.
    const VornPHPX::IApplication* app = manager ? manager->application() : nullptr;
    if (app && app->isInitOnly())
        return;
    queue->lock_for_read();
    const JobPriority priority = queue->priority;
    const bool suspended = queue->status == Queue::Suspended;
    const qint64 id = queue->id;
    const std::string name = log_name(queue->name);
    queue->unlock();
    m_thread->start(thread_priority(priority));
    m_started = true;
    VLOG(VLogger::Info, "Job Queue scheduler '{}' (ID: {}) created and {}", name, id,
         suspended ? "suspended" : "running");
}

QueueScheduler::~QueueScheduler()
{
    if (!m_started) {
        // The thread never ran (init-only mode): nothing else could delete the worker.
        delete m_worker;
        m_worker = nullptr;
        return;
    }
    VLOG(VLogger::Info, "Job Queue scheduler '{}' (ID: {}) terminating", log_name(m_queue->name), m_queue->id);
    // The worker is deleted through the connections to finished, so only the pointer is dropped
    // here. wait() must follow quit(): destroying a QThread that still runs aborts the program.
    m_worker = nullptr;
    m_thread->quit();
    m_thread->wait();
}

// The worker's own answer wins while there is one. Without it the record decides, and any status
// other than Running, Deleted included, counts as suspended.
bool QueueScheduler::is_suspended() const
{
    if (m_worker)
        return m_worker->is_suspended();
    m_queue->lock_for_read();
    const bool suspended = m_queue->status != Queue::Running;
    m_queue->unlock();
    return suspended;
}

// The caller must not hold the record's lock. The read lock stays on during the database write, so
// the requested status cannot change while it is being stored, and it is released before an
// exception goes on.
void QueueScheduler::store_queue_status()
{
    m_queue->lock_for_read();
    try {
        m_db->update_queue_status(m_queue);
    } catch (...) {
        m_queue->unlock();
        throw;
    }
    m_queue->unlock();
}

bool QueueScheduler::request_status(Queue::Status from, Queue::Status to, bool force)
{
    m_queue->lock_for_write();
    // Without `force` the change must start from the expected status. A second suspend() finds
    // Suspended where Running is expected, returns false, and so neither writes the row nor calls
    // the worker.
    if (!force && m_queue->requested_status != from) {
        m_queue->unlock();
        return false;
    }
    m_queue->requested_status = to;
    // Must come before store_queue_status(), which locks the same record for reading; with the
    // write lock still held the thread would wait for itself.
    m_queue->unlock();
    try {
        store_queue_status();
    } catch (const Exception&) {
        // Logged by the database object; the worker is not told.
        return false;
    }
    return true;
}

void QueueScheduler::suspend(bool force)
{
    if (request_status(Queue::Running, Queue::Suspended, force) && m_worker)
        m_worker->suspend();
}

void QueueScheduler::resume(bool force)
{
    if (request_status(Queue::Suspended, Queue::Running, force) && m_worker)
        m_worker->resume();
}

// Tries the attributes on a private copy first, then writes the database, then changes the shared
// record. A bad value or a failed write thus leaves the record as it was. The write lock spans all
// three steps, so other holders see either the old settings or the new ones, not a mixture.
void QueueScheduler::modify(const Attributes& attrs)
{
    m_queue->lock_for_write();
    // At first this is only a second handle on the same payload; detach() makes it a clone with
    // its own lock, so the copy can be changed without locking it.
    QueueAttr copy = m_queue;
    copy.detach();
    const QString old_name = copy->name;
    const JobPriority old_priority = copy->priority;
    const RetryMode old_mode = copy->retry_mode;
    // The queue's own name in the set is no change.
    Attributes changes = attrs;
    // Only a string equal to the current name is dropped. A name of another type stays in the set
    // and is left to apply_attributes to judge.
    if (const QVariant name = changes.value(Queue::name);
        name.typeId() == QMetaType::QString && name.toString() == old_name)
        changes.values.remove(Queue::name);
    try {
        if (!copy->apply_attributes(changes)) {
            m_queue->unlock();
            return;
        }
        // Gets the record with its old values and the changes apart from it, so it has to run
        // before copy_values.
        m_db->modify_queue(m_queue, changes);
    } catch (...) {
        m_queue->unlock();
        throw;
    }
    // Copies into the shared payload instead of swapping the handle; a swap would leave the other
    // holders, the worker among them, with the old settings.
    m_queue->copy_values(*copy);
    const JobPriority priority = m_queue->priority;
    const RetryMode mode = m_queue->retry_mode;
    const qint64 id = m_queue->id;
    m_queue->unlock();

    // The worker's lock is never taken while a record lock is held.
    if (priority != old_priority) {
        // setPriority() has an effect only on a running thread, so it is skipped when the thread
        // was not started.
        if (m_started)
            m_thread->setPriority(thread_priority(priority));
        if (m_worker)
            m_worker->change_priority(int(priority));
    }
    if (mode != old_mode && m_worker)
        m_worker->set_retry_mode(mode);
    VLOG(VLogger::Info, "Job Queue queue '{}' with ID {} modified", log_name(old_name), id);
}

// Needs a suspended queue, so that no further task starts while its jobs are removed. The jobs go
// first and the record is marked afterwards.
void QueueScheduler::delete_queue()
{
    m_queue->lock_for_read();
    const QString name = m_queue->name;
    const qint64 id = m_queue->id;
    m_queue->unlock();
    VLOG(VLogger::Info, "Job Queue queue '{}' with ID {} deleting all the jobs in the queue", log_name(name), id);
    if (!is_suspended())
        refuse(Exception::OperationFailed, "Queue {} is not suspended", name);
    require_worker();
    // Works on the list that collect_tasks returned, so the deletions do not disturb the loop.
    for (const Task& task : m_worker->collect_tasks(JobFilter{std::nullopt, true}))
        delete_job(task->job);
    m_queue->lock_for_write();
    m_queue->status = Queue::Deleted;
    m_queue->requested_status = Queue::Deleted;
    m_queue->unlock();
    // Emitted directly and not through status_changed(), so listeners get the deletion at once
    // instead of at a later pass of the event loop.
    emit queue_status_changed(m_queue);
    store_queue_status();
}

void QueueScheduler::retire()
{
    // Without a running worker thread the `drained` signal would not come, and the scheduler would
    // wait for it forever; it is deleted straight away instead.
    if (!m_worker || !m_thread->isRunning()) {
        deleteLater();
        return;
    }
    // The worker answers after the deletions asked before; its reports come first, in order.
    connect(m_worker, &QueueWorker::drained, this, &QObject::deleteLater, Qt::QueuedConnection);
    m_worker->drain();
}

// Throws when there is no worker. Methods that cannot do their work without one call this before
// they store or change anything.
void QueueScheduler::require_worker() const
{
    if (!m_worker)
        refuse(Exception::OperationFailed, "Not initialized");
}

void QueueScheduler::delete_all_tasks()
{
    require_worker();
    m_worker->delete_all_tasks();
}

int QueueScheduler::task_count() const
{
    return m_worker ? m_worker->task_count() : 0;
}

void QueueScheduler::status_changed()
{
    // exchange() returns the old value, so only the first change of a burst posts a call. Adding
    // 100 jobs in one pass of the event loop gives one signal, not 100.
    if (m_status_pending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the emit: a change made by a listener then posts a new call. Cleared
            // afterwards, that change would go unreported.
            m_status_pending = false;
            emit queue_status_changed(m_queue);
        },
        Qt::QueuedConnection);
}

void QueueScheduler::add_task(const Task& task)
{
    require_worker();
    m_worker->add_task(task);
    m_queue->lock_for_write();
    // Counts a task taken over by the worker; finish_task takes it off again. Code that only moves
    // a task between the worker's lists must call the worker directly, or the job is counted
    // twice.
    ++m_queue->jobs_count;
    m_queue->unlock();
    status_changed();
}

void QueueScheduler::add_suspended_task(const Task& task)
{
    require_worker();
    m_worker->add_suspended_task(task);
    m_queue->lock_for_write();
    ++m_queue->jobs_count;
    m_queue->unlock();
    status_changed();
}

// Leaves jobs_count alone. It is lowered only in finish_task, once the worker reports the task.
void QueueScheduler::delete_job(const JobDef& job)
{
    require_worker();
    m_worker->delete_task(job);
}

// Takes no lock on the job, because modify_job calls this while it holds the job's write lock.
void QueueScheduler::log_job_change(const char* verb, const JobDef& job) const
{
    m_queue->lock_for_read();
    const qint64 id = m_queue->id;
    const std::string name = log_name(m_queue->name);
    m_queue->unlock();
    const std::string text = log_name(job->to_string());
    if (job->exec_time)
        VLOG(VLogger::Info, "Queue scheduler {} ('{}') {} the job {} with exec time {}", id, name, verb, text,
             job->exec_time->toString(Qt::ISODateWithMs).toStdString());
    else if (job->cron_schedule)
        VLOG(VLogger::Info, "Queue scheduler {} ('{}') {} the job {} with cron schedule '{}'", id, name, verb, text,
             VUtils::log_escape(job->cron_schedule->expression(), 256));
    else
        VLOG(VLogger::Info, "Queue scheduler {} ('{}') {} the job {} with exec time 'now'", id, name, verb, text);
}

// Builds a job in memory only. Validation and preparation may throw, and since nothing has been
// stored by then, there is nothing to undo.
JobDef QueueScheduler::make_job(const Attributes& attrs) const
{
    JobDef job = JobDef::create(m_queue, attrs);
    Runner::validate_job(m_args, job);
    Runner::prepare_job(m_args, job);
    job->status = Job::Created;
    return job;
}

// Returns tasks that are stored but not yet known to the worker; the caller passes each of them to
// hand_over().
QList<Task> QueueScheduler::store_jobs(const QList<Attributes>& sets)
{
    require_worker();
    QList<JobDef> jobs;
    jobs.reserve(sets.size());
    // All sets are turned into jobs before the first write, so with three sets of which the last
    // is invalid none of the three is stored.
    for (const Attributes& attrs : sets)
        jobs.append(make_job(attrs));
    QList<Task> tasks;
    tasks.reserve(jobs.size());
    // A job never without its task: a crash in between would leave it "created" for good.
    Db::Batch batch(*m_db);
    for (JobDef& job : jobs) {
        m_db->store_job(job);
        tasks.append(store_new_task(job, false));
    }
    batch.commit();
    // Logged after the commit, so that a job whose batch failed is not reported as created.
    for (const JobDef& job : std::as_const(jobs))
        log_job_change("created", job);
    return tasks;
}

JobDef QueueScheduler::add_job(const Attributes& attrs)
{
    // One attribute set gives exactly one task, so first() has an element. The worker gets it only
    // after the commit and therefore cannot run a task without a row.
    const Task task = store_jobs({attrs}).first();
    hand_over(task, false);
    return task->job;
}

namespace {

// Pauses a worker for as long as it lives: every way out of a change resumes the schedule.
class WorkerPause
{
public:
    explicit WorkerPause(QueueWorker* worker) : m_worker(worker)
    {
        if (m_worker)
            m_worker->pause();
    }
    ~WorkerPause() { release(); }
    WorkerPause(const WorkerPause&) = delete;
    WorkerPause& operator=(const WorkerPause&) = delete;
    // Clears the pointer, so the destructor does not unpause a second time after an explicit
    // release. A null worker makes the whole object do nothing.
    void release()
    {
        if (m_worker)
            m_worker->unpause();
        m_worker = nullptr;
    }

private:
    QueueWorker* m_worker;
};

} // namespace

// Changes a detached copy, checks it, stores it, and only then copies it into the shared job, so a
// failure at any step leaves the job as it was. The job's write lock is held from the status check
// to the copy back, which keeps the status from changing in between.
JobDef QueueScheduler::modify_job(JobDef& job, const Attributes& attrs)
{
    // Created before the job is locked, so each way out unlocks the job first and lets the worker
    // go on afterwards.
    WorkerPause pause(m_started ? m_worker : nullptr);
    job->lock_for_write();
    try {
        // A running one-off job has no later run that a change could affect. A running recurring
        // job does, so it may be modified.
        if (job->status == Job::Deleted || (!job->cron_schedule && job->status == Job::Running))
            refuse(Exception::OperationFailed, "The job {} cannot be modified", job->to_string());
        const bool was_recurring = job->cron_schedule.has_value();
        JobDef copy = job;
        copy.detach();
        if (!copy->apply_attributes(attrs)) {
            job->unlock();
            return job;
        }
        copy->keep_masked_secrets(*job, attrs);
        const QVariant zone = attrs.value(Job::timezone);
        const bool zone_given = attrs.contains(Job::timezone);
        // A timezone given as null or as an empty string asks for the queue's zone; it is not the
        // same as leaving the attribute out, which keeps the job's zone.
        const bool zone_empty = zone_given && (!is_given(zone) || zone.toString().isEmpty());
        if (!copy->cron_schedule) {
            if (zone_given && !zone_empty)
                throw_invalid("The 'timezone' attribute applies to recurring jobs only");
            // Drops the zone of a job that has just stopped being recurring, for instance when a
            // cron schedule was replaced by a fixed time.
            copy->timezone.reset();
        } else if (zone_empty || (!was_recurring && !copy->timezone)) {
            // Reached when the zone was reset or when a job becomes recurring without naming one.
            // The queue's lock is taken inside the job's lock here, so code that needs both must
            // not take them the other way round.
            m_queue->lock_for_read();
            copy->timezone = m_queue->job_timezone;
            m_queue->unlock();
        }
        // While a run is in progress its scheduled time stays. The new schedule takes effect when
        // finish_task creates the next task, which computes the time afresh.
        if (job->status != Job::Running)
            update_scheduled_time(copy);
        Runner::validate_job(m_args, copy);
        // The copy inherited this flag from the old values; it is cleared so that the changed
        // values are prepared in their turn.
        copy->prepared = false;
        Runner::prepare_job(m_args, copy);
        // Needs the old and the new job side by side, so it runs before copy_values makes them
        // equal.
        m_db->modify_job(job, copy);
        if (!job.same(copy))
            job->copy_values(*copy);
        log_job_change("modified", job);
    } catch (...) {
        job->unlock();
        throw;
    }
    job->unlock();
    pause.release();
    if (m_worker)
        m_worker->modify_task(job);
    emit job_status_changed(job);
    return job;
}

void QueueScheduler::run_now(const JobDef& job)
{
    require_worker();
    m_queue->lock_for_read();
    // Looks at the requested status as well, so a suspension that has been asked for but is not
    // yet in effect already blocks the run.
    const bool suspended = m_queue->status == Queue::Suspended || m_queue->requested_status == Queue::Suspended;
    const QString name = m_queue->name;
    m_queue->unlock();
    if (suspended || m_worker->is_suspended())
        refuse(Exception::OperationFailed, "Queue {} is suspended; activate the queue first", name);
    // The lock covers only the making of the task, which takes its own copy of the job. The
    // changes below touch that copy, so the job's regular schedule is not moved.
    job->lock_for_read();
    Task task = Task::create(job);
    job->unlock();
    task->flags |= TaskFlagRunNow;
    // One millisecond in the past, so the task is already due when the worker compares it with the
    // clock: at 12:00:00.000 it is set to 11:59:59.999.
    const QDateTime when = QDateTime::currentDateTimeUtc().addMSecs(-1);
    task->job_copy->scheduled_time = when;
    m_db->store_task(task);
    VLOG(VLogger::Notice, "Running the task {} now at {}", log_name(task.to_string()),
         when.toString(Qt::ISODateWithMs).toStdString());
    // A run-now task is no job of the queue's: jobs_count stays.
    m_worker->add_task(task);
}

namespace {

// Compares ids, not handles, so it also matches a task that was loaded with a job record of its
// own.
bool task_of(const Task& task, const JobDef& job)
{
    return task && task->job_copy && task->job_copy->id == job->id;
}

// The first task of the job in the list, taken out of it.
Task take_task(QList<Task>& tasks, const JobDef& job)
{
    // The list belongs to the worker, so the caller must hold the worker's write lock. If no task
    // matches, the empty result is turned into a refusal by task_present().
    for (qsizetype i = 0; i < tasks.size(); ++i)
        if (task_of(tasks[i], job))
            return tasks.takeAt(i);
    return {};
}

} // namespace

// What happens depends on where the job's task is. A queued task moves to the suspended list. The
// running task of a recurring job is only marked, and finish_task then creates the next task as
// suspended. A running one-off job and a job suspended already are refused.
void QueueScheduler::suspend_job(const JobDef& job)
{
    require_worker();
    const QString text = job->to_string();
    Task taken;
    {
        // One lock spans the look at the running task and at both lists; otherwise a task could go
        // from queued to running between two checks and be found in neither place.
        QWriteLocker lock(&m_worker->lock());
        const Task current = m_worker->current_task();
        if (task_of(current, job)) {
            if (!current->job_copy->cron_schedule)
                refuse(Exception::InvalidArgument, "Job with ID {} is running and cannot be suspended",
                       QString::number(job->id));
            VLOG(VLogger::Debug, "Requesting currently running task {} to be suspended", log_name(current.to_string()));
            current.lock_for_write();
            // The outcome is kept in a variable because the task's lock has no guard object: it
            // must be released by hand before refuse() throws.
            const bool already = current->status == Job::Suspended || current->job_status == Job::Suspended;
            if (!already)
                current->job_status = Job::Suspended;
            current.unlock();
            if (already)
                refuse(Exception::InvalidArgument, "Job with ID {} is already being suspended", text);
            return;
        }
        for (const Task& task : m_worker->suspended_tasks())
            if (task_of(task, job))
                refuse(Exception::InvalidArgument, "Job with ID {} is already suspended", text);
        taken = take_task(m_worker->queued_tasks(), job);
    }
    if (!task_present(taken))
        refuse(Exception::InvalidArgument, "No scheduled job with ID {}", text);
    VLOG(VLogger::Debug, "Suspending task {}", log_name(taken.to_string()));
    // Calls the worker directly, since the job is counted in jobs_count already.
    m_worker->add_suspended_task(taken);
}

// The counterpart of suspend_job. For a running task it only takes back a pending suspension, so
// that finish_task schedules the next run normally; a waiting task is moved back to the queued
// ones.
void QueueScheduler::resume_job(const JobDef& job)
{
    require_worker();
    const QString text = job->to_string();
    Task taken;
    {
        QWriteLocker lock(&m_worker->lock());
        const Task current = m_worker->current_task();
        if (task_of(current, job)) {
            VLOG(VLogger::Debug, "Requesting task {} to be resumed", log_name(current.to_string()));
            current.lock_for_write();
            const bool pending = current->job_status == Job::Suspended;
            if (pending)
                current->job_status = Job::Scheduled;
            current.unlock();
            if (!pending)
                refuse(Exception::InvalidArgument, "Job with ID {} is not suspended", text);
            return;
        }
        taken = take_task(m_worker->suspended_tasks(), job);
        QueueWorker::sort_tasks(m_worker->suspended_tasks(), QDateTime::currentDateTimeUtc());
    }
    if (!task_present(taken))
        refuse(Exception::InvalidArgument, "No suspended job with ID {}", text);
    VLOG(VLogger::Debug, "Resuming task {}", log_name(taken.to_string()));
    taken.lock_for_write();
    // Changes only the status meant for the job; the task's own status is left for the worker to
    // set when it takes the task.
    if (taken->status == Job::Suspended || taken->job_status == Job::Suspended)
        taken->job_status = Job::Scheduled;
    taken.unlock();
    m_worker->add_task(taken);
}

QList<qint64> QueueScheduler::job_ids(const JobFilter& filter) const
{
    QList<qint64> ids;
    // Unlike the methods that change something, this one gives an empty list without a worker
    // instead of throwing. Ids are not made unique: a job with two matching tasks appears twice.
    if (!m_worker)
        return ids;
    for (const Task& task : m_worker->collect_tasks(filter)) {
        task.lock_for_read();
        ids.append(task->job_copy->id);
        task.unlock();
    }
    return ids;
}

// A fixed time wins over a cron schedule; a job with neither keeps the time it has, or gets the
// current time if it has none. The caller holds the job's write lock or passes a private copy.
// Throws when the schedule yields no next time.
void QueueScheduler::update_scheduled_time(JobDef& job)
{
    if (job->exec_time) {
        job->scheduled_time = *job->exec_time;
        return;
    }
    if (job->cron_schedule) {
        const QTimeZone zone = Orrery::timezone_from_id(job->timezone.value_or(QString()));
        CronSchedule schedule = *job->cron_schedule;
        const std::optional<QDateTime> next =
            Orrery::cron_next_in_tz(schedule, QDateTime::currentDateTimeUtc(), zone);
        if (!next) {
            const QString zone_id = zone.isValid() ? QString::fromUtf8(zone.id()) : QStringLiteral("<invalid>");
            // A caller can ask for such a job again and again: told once per interval.
            if (RefusalWarnings::admits("Failed to schedule job {} in timezone '{}': {}"))
                VLOG(VLogger::Warning, "Failed to schedule job {} in timezone '{}': {}", log_name(job->to_string()),
                     log_name(zone_id), job->cron_schedule->errorText());
            throw Exception(fmt::format("Failed to schedule job {} in timezone '{}': {}", job->to_string(), zone_id,
                                        job->cron_schedule->errorText()),
                            Exception::OperationFailed);
        }
        job->scheduled_time = *next;
        return;
    }
    if (job->scheduled_time.isNull())
        job->scheduled_time = QDateTime::currentDateTimeUtc();
}

// Stores first and hands over second, like add_job, but for a job whose row exists already: the
// next run of a recurring job, or a reloaded job without a usable task.
void QueueScheduler::create_task(JobDef& job, bool suspended)
{
    require_worker();
    bool job_changed = false;
    const Task task = store_new_task(job, suspended, &job_changed);
    hand_over(task, suspended, job_changed);
}

Task QueueScheduler::store_new_task(JobDef& job, bool suspended, bool* job_changed_out)
{
    // The time is computed and the task made under one lock, so the task's copy of the job matches
    // that time.
    job->lock_for_write();
    Task task;
    try {
        update_scheduled_time(job);
        task = Task::create(job);
    } catch (...) {
        job->unlock();
        throw;
    }
    job->unlock();
    // Stored as the worker will hold it, so that taking it over needs no second write.
    const Job::Status status = suspended ? Job::Suspended : Job::Scheduled;
    task->status = status;
    task->job_copy->status = status;
    // Covers the task's row and the job's new status together. When called from store_jobs it lies
    // inside that method's batch.
    Db::Batch batch(*m_db);
    m_db->store_task(task);
    task.lock_for_read();
    // The job's lock is taken inside the task's, as in update_task; both places must keep this
    // order or they could block each other. It is needed because sync_job_status() writes to the
    // job that other holders share.
    task.lock_job_for_write();
    const bool job_changed = task.sync_job_status();
    task.unlock_job();
    try {
        if (job_changed)
            m_db->update_job_status(job);
    } catch (...) {
        task.unlock();
        throw;
    }
    task.unlock();
    batch.commit();
    if (job_changed_out)
        *job_changed_out = job_changed;
    return task;
}

void QueueScheduler::hand_over(const Task& task, bool suspended, bool job_changed)
{
    if (suspended)
        add_suspended_task(task);
    else
        add_task(task);
    // Emitted last, so a listener that asks about the job finds its task with the worker already.
    if (job_changed)
        emit job_status_changed(task->job);
}

// Returns false only if the jobs cannot be read at all. A single job that fails to come back is
// left out of `jobs` and does not stop the rest.
bool QueueScheduler::reload_jobs(QHash<qint64, JobDef>& jobs)
{
    m_queue->lock_for_read();
    const QString name = m_queue->name;
    const qint64 id = m_queue->id;
    m_queue->unlock();
    VLOG(VLogger::Info, "Job Queue scheduler '{}' (ID: {}) reloading jobs", log_name(name), id);
    QList<JobDef> stored;
    try {
        stored = VDb::StartStep("Failed to reload jobs").run([&] { return m_db->reload_jobs_in_queue(id); });
    } catch (const Exception& e) {
        VLOG(VLogger::Warning, "Failed to reload jobs for the queue '{}' (ID: {}): {}", log_name(name), id, e.what());
        return false;
    }
    // Nothing runs while the tasks come back.
    const bool was_suspended = is_suspended();
    // Suspends the worker directly and not through suspend(), so the pause is not written to the
    // queue's row; if the daemon stops in the middle, the queue does not come back suspended.
    if (!was_suspended && m_worker)
        m_worker->suspend();
    for (JobDef& job : stored)
        if (reload_job(job))
            jobs.insert(job->id, job);
    if (!was_suspended && m_worker)
        m_worker->resume();
    return true;
}

namespace {

Job::Status task_status(const Task& task)
{
    task.lock_for_read();
    const Job::Status status = task->status;
    task.unlock();
    return status;
}

} // namespace

bool QueueScheduler::reload_job(JobDef& job)
{
    const std::string text = log_name(job->to_string());
    VLOG(VLogger::Info, "Reloading job {} with status \"{}\"", text, status_name(job->status));
    m_queue->lock_for_read();
    // The job follows the queue's present retry mode, whatever mode it was loaded with.
    job->retry_mode = m_queue->retry_mode;
    m_queue->unlock();
    try {
        Runner::prepare_job(m_args, job);
    } catch (const Exception& e) {
        // Kind 4: no runner for its type on this daemon (CLI jobs as root without the setting).
        // The job stays, to be listed, run and deleted; the worker fails each of its tasks with
        // failed-no-worker, as it fails any task whose type has no runner.
        if (e.kind() == Exception::OperationFailed) {
            VLOG(VLogger::Warning,
                 "Failed to prepare job {}: {}; its tasks will fail with failed-no-worker until a runner is available",
                 text, e.what());
        } else {
            VLOG(VLogger::Warning, "Failed to prepare job {}: {}", text, e.what());
            return false;
        }
    }
    Task task;
    try {
        task = m_db->get_last_task_for_job(job);
    } catch (const Exception& e) {
        // A job stored without its task (by a version that stored them apart) gets its first one.
        if (e.kind() == Exception::InvalidArgument && job->status == Job::Created) {
            VLOG(VLogger::Warning, "Job {} with status \"created\" has no task; scheduling it", text);
            return schedule_job(job);
        }
        VLOG(VLogger::Warning, "Failed to load task data for the job {}: {}", text, e.what());
        return false;
    }
    task.dump(VLogger::Debug, __FILE__, __LINE__);
    // A recurring job takes the path that falls back to a new task. A deleted one must not, so it
    // goes to reload_single_job, whose default case drops it.
    if (job->cron_schedule && job->status != Job::Deleted)
        return reload_recurring_job(job, task);
    return reload_single_job(job, task);
}

bool QueueScheduler::reload_single_job(JobDef& job, const Task& task)
{
    switch (job->status) {
    case Job::Created:
        return reload_created_job(job, task);
    case Job::Scheduled:
        return reload_scheduled_job(job, task);
    case Job::Running:
        return reload_running_job(job, task);
    case Job::Suspended:
        return reload_suspended_job(job, task);
    default:
        VLOG(VLogger::Warning, "Ignoring job {} with status \"{}\"", log_name(job->to_string()),
             status_name(job->status));
        return false;
    }
}

// A recurring job must not end because its last task cannot be continued, so each case that fails
// ends in a new task. Example: job and task were both Running when the daemon stopped;
// reload_running_job marks the task Unknown and returns false, and schedule_job below creates the
// next one.
bool QueueScheduler::reload_recurring_job(JobDef& job, const Task& task)
{
    switch (job->status) {
    case Job::Created:
        if (reload_created_job(job, task))
            return true;
        break;
    case Job::Scheduled:
        if (reload_scheduled_job(job, task))
            return true;
        break;
    case Job::Running:
        if (reload_running_job(job, task))
            return true;
        if (job->status == Job::Suspended && reload_suspended_job(job, task))
            return true;
        break;
    case Job::Suspended:
        if (reload_suspended_job(job, task))
            return true;
        break;
    default:
        break;
    }
    const std::string text = log_name(job->to_string());
    if (task) {
        const Job::Status status = task_status(task);
        // Warns only if the task is incomplete or disagrees with its job. After a matching pair
        // the re-scheduling is just logged as information.
        if (!task_present(task) || status != job->status)
            VLOG(VLogger::Warning,
                 "Re-scheduling recurring job {} with status \"{}\" and ignoring task {} with status \"{}\"", text,
                 status_name(job->status), log_name(task.to_string()), status_name(status));
    } else {
        VLOG(VLogger::Warning, "Re-scheduling recurring job {} with status \"{}\" and no task", text,
             status_name(job->status));
    }
    VLOG(VLogger::Info, "Re-scheduling job {} with status \"{}\"", text, status_name(job->status));
    return schedule_job(job);
}

// Turns a failure into false, so that one job that cannot be scheduled does not end the reload of
// the others.
bool QueueScheduler::schedule_job(JobDef& job)
{
    try {
        create_task(job, false);
    } catch (const Exception& e) {
        if (RefusalWarnings::admits("Failed to schedule job {}: {}"))
            VLOG(VLogger::Warning, "Failed to schedule job {}: {}", log_name(job->to_string()), e.what());
        return false;
    }
    return true;
}

// Takes a task loaded from the database back as it is, without a new row. The add methods also
// raise jobs_count, so the count grows again as the tasks return.
bool QueueScheduler::requeue_task(const Task& task, bool suspended)
{
    try {
        if (suspended)
            add_suspended_task(task);
        else
            add_task(task);
    } catch (const Exception& e) {
        VLOG(VLogger::Warning, "Failed to queue task {}: {}", log_name(task.to_string()), e.what());
        return false;
    }
    return true;
}

bool QueueScheduler::reload_created_job(JobDef& job, const Task& task)
{
    if (task_present(task)) {
        const Job::Status status = task_status(task);
        if (status == Job::Created)
            return requeue_task(task, false);
        // The old task stays in the database as it was; the job gets a new one.
        VLOG(VLogger::Warning, "Ignoring task {} with status \"{}\" for a job with status \"{}\"",
             log_name(task.to_string()), status_name(status), status_name(job->status));
    }
    return schedule_job(job);
}

// Continues a task only if its status equals `expected`. A Scheduled job with a Suspended task
// gives false: a one-off job is then dropped from the reload, while a recurring one gets a new
// task.
bool QueueScheduler::reload_waiting_job(JobDef& job, const Task& task, Job::Status expected)
{
    if (!task_present(task)) {
        VLOG(VLogger::Warning, "Job {} with status \"{}\" has no task instance", log_name(job->to_string()),
             status_name(job->status));
        return false;
    }
    const Job::Status status = task_status(task);
    if (status == expected)
        return requeue_task(task, expected == Job::Suspended);
    VLOG(VLogger::Warning, "Job {} with status \"{}\" has a task {} with invalid status \"{}\"",
         log_name(job->to_string()), status_name(job->status), log_name(task.to_string()), status_name(status));
    return false;
}

bool QueueScheduler::reload_scheduled_job(JobDef& job, const Task& task)
{
    return reload_waiting_job(job, task, Job::Scheduled);
}

bool QueueScheduler::reload_suspended_job(JobDef& job, const Task& task)
{
    return reload_waiting_job(job, task, Job::Suspended);
}

bool QueueScheduler::reload_running_job(JobDef& job, const Task& task)
{
    recover_run_now_tasks(job);
    if (!task_present(task)) {
        VLOG(VLogger::Warning, "Job {} with status \"{}\" has no task instance", log_name(job->to_string()),
             status_name(job->status));
        return false;
    }
    const std::string text = log_name(task.to_string());
    const Job::Status status = task_status(task);
    // The job was marked as running but its last task was not, so the task has not been cut off
    // and can go back to the worker, among the suspended ones if that was its status.
    if (status != Job::Running) {
        VLOG(VLogger::Info, "Re-queuing task {} with status \"{}\"", text, status_name(status));
        requeue_task(task, status == Job::Suspended);
        return true;
    }
    // The daemon stopped while the task ran: its outcome is unknown.
    const bool once = !job->cron_schedule;
    // An interrupted one-off job ends as Unknown together with its task. For a recurring job only
    // the task does; the job keeps its status, and the caller schedules the next run.
    bool job_changed = false;
    task.lock_for_write();
    task->status = Job::Unknown;
    if (once)
        task->job_copy->status = Job::Unknown;
    // The real moment of the interruption is not known, so the time of the reload is recorded.
    task->job_copy->completion_time = QDateTime::currentDateTimeUtc();
    if (once)
        job_changed = task.sync_job_status();
    try {
        m_db->update_task_status(task, job_changed);
    } catch (const Exception& e) {
        task.unlock();
        VLOG(VLogger::Warning, "Failed to update task {}: {}", text, e.what());
        return false;
    }
    // Must come before report_task_failure(), which locks the task itself.
    task.unlock();
    VLOG(VLogger::Warning, "Task {} has been interrupted; status changed to '{}'", text, "unknown");
    report_task_failure(task);
    return false;
}

// Marks run-now tasks that were cut off as Unknown and leaves their job alone, as such a task is
// an extra run beside the job's schedule. A failed write is logged and the loop goes on with the
// next task.
void QueueScheduler::recover_run_now_tasks(const JobDef& job)
{
    QList<Task> tasks;
    try {
        tasks = m_db->get_interrupted_run_now_tasks(job);
    } catch (const Exception&) {
        VLOG(VLogger::Warning, "Failed to load interrupted tasks");
        return;
    }
    for (const Task& task : tasks) {
        const std::string text = log_name(task.to_string());
        task.lock_for_write();
        task->status = Job::Unknown;
        task->job_copy->completion_time = QDateTime::currentDateTimeUtc();
        task.unlock();
        VLOG(VLogger::Warning, "Task {} was interrupted while running with 'run-now' flag; status changed to '{}'",
             text, "unknown");
        task.lock_for_read();
        try {
            m_db->update_task_status(task, false);
        } catch (const Exception&) {
            VLOG(VLogger::Warning, "Failed to update task {} status in the database", text);
        }
        task.unlock();
    }
}

// The caller holds the task's lock. The values come from the task's own copy of the job, so the
// event shows what this run used even if the job has been modified since. Status, retry count,
// error and output are filled in for kind 7 alone, the failure event.
Monitor::JobQueueEvent QueueScheduler::make_event(int kind, const Task& task)
{
    Monitor::JobQueueEvent event;
    const JobDefData& job = *task->job_copy;
    event->task_id = task->id;
    event->job_id = job.id;
    event->queue_id = job.queue_id;
    event->queue_name = job.queue_name;
    event->job_type = quint8(job.type);
    // Stored with the event and shown to every reader of monitoring: no password.
    event->target = job.type == JobType::Http ? Orrery::url_with_masked_password(job.target) : job.target;
    event->scheduled_time = msec_time(job.scheduled_time);
    if (job.name)
        event->job_name = *job.name;
    if (kind == 7) {
        event->status = task->status;
        event->retry_count = job.retry_count;
        if (job.error)
            event->reason = *job.error;
        if (job.output)
            event->output = *job.output;
    }
    if (job.start_time)
        event->start_time = msec_time(*job.start_time);
    // Only a job run at once belongs to the trace of the request that scheduled it.
    if (job.traceparent && !job.exec_time && !job.cron_schedule)
        event->trace_context = Orrery::OTel::TraceContext(*job.traceparent);
    return event;
}

void QueueScheduler::report_task_delay(const Task& task, double delay) const
{
    task.lock_for_read();
    Monitor::JobQueueEvent event = make_event(6, task);
    task.unlock();
    double whole = 0;
    // Splits the delay into whole seconds and a fraction: 1.25 gives 1 second and 250000000
    // nanoseconds.
    const double fraction = std::modf(delay, &whole);
    qint64 seconds = qint64(whole);
    qint64 nanoseconds = std::llround(fraction * 1e9);
    // Rounding can reach a full second: 2.9999999999 gives 2 seconds and 1000000000 nanoseconds,
    // which is carried over to 3 seconds and 0.
    if (nanoseconds >= 1000000000) {
        ++seconds;
        nanoseconds -= 1000000000;
    }
    event->exec_delay = VTime::Duration(seconds, int32_t(nanoseconds));
    event->agg_data = event_data(event, 6);
    if (m_manager)
        m_manager->trigger_monitor_event(6, event);
}

void QueueScheduler::report_task_failure(const Task& task) const
{
    task.lock_for_read();
    Monitor::JobQueueEvent event = make_event(7, task);
    task.unlock();
    event->agg_data = event_data(event, 7);
    if (m_manager)
        m_manager->trigger_monitor_event(7, event);
}

// Brings the job's status in line with the task's and writes both; the job's part is written only
// if it changed. A database error is logged and not passed on, because this runs as a slot and Qt
// does not support exceptions that leave one.
void QueueScheduler::update_task(const Task& task)
{
    task.lock_for_read();
    task.lock_job_for_write();
    const bool job_changed = task.sync_job_status();
    task.unlock_job();
    try {
        m_db->update_task_status(task, job_changed);
    } catch (const Exception&) {
        VLOG(VLogger::Error, "Failed to update task {} in the database", log_name(task.to_string()));
    }
    task.unlock();
    // Sent after both locks are released, so a directly connected listener can lock the task or
    // the job itself.
    if (job_changed)
        emit job_status_changed(task->job);
}

void QueueScheduler::modify_task(const Task& task)
{
    task.lock_for_read();
    try {
        m_db->modify_task(task);
    } catch (const Exception&) {
        VLOG(VLogger::Error, "Failed to modify task {} in the database", log_name(task.to_string()));
    }
    task.unlock();
}

// Closes a task: reports it if it did not complete, lowers the job count, and gives a recurring
// job its next task. The fields it needs are read once under the lock, since the methods called
// later take that lock themselves.
void QueueScheduler::finish_task(const Task& task)
{
    emit task_finished(task);
    const std::string text = log_name(task.to_string());
    task.lock_for_read();
    const Job::Status status = task->status;
    const Job::Status pending = task->job_status;
    const bool run_now = task->flags & TaskFlagRunNow;
    // A job is over if it has no cron schedule or was deleted during the run; any other job gets
    // another task below.
    const bool ended = !task->job_copy->cron_schedule || task->job_copy->status == Job::Deleted;
    task.unlock();
    if (status != Job::Completed) {
        if (status == Job::Unknown)
            VLOG(VLogger::Warning, "Task {} has been interrupted; status changed to \"{}\"", text, "unknown");
        report_task_failure(task);
    }
    // A run-now task was not counted when it was added and has no successor, so it must leave
    // before the count is lowered and the job re-scheduled.
    if (run_now) {
        VLOG(VLogger::Notice, "\"Run Now\" task {} finished with status {}", text, status_name(status));
        finish_run_now_task(task);
        return;
    }
    JobDef job = task->job;
    if (ended) {
        VLOG(VLogger::Info, "Job {} finished", log_name(job->to_string()));
        emit job_finished(job);
    }
    m_queue->lock_for_write();
    // The counter is unsigned: lowering it at 0 would wrap it round to 4294967295.
    if (m_queue->jobs_count > 0)
        --m_queue->jobs_count;
    m_queue->unlock();
    status_changed();
    // For a recurring job the count goes, say, from 5 to 4 above and back to 5 in create_task.
    if (ended)
        return;
    // Either the task itself ended as suspended, or suspend_job left its request in job_status
    // while the task was running.
    const bool suspended = status == Job::Suspended || pending == Job::Suspended;
    VLOG(VLogger::Info, "Re-scheduling job {}{}", log_name(job->to_string()), suspended ? " as suspended" : "");
    try {
        create_task(job, suspended);
    } catch (const Exception&) {
        VLOG(VLogger::Error, "Failed to re-schedule job {}", log_name(job->to_string()));
    }
}

// Carries over a status that was requested for the job during the extra run, for example by
// suspend_job. If the job has that status already, nothing is written or emitted.
void QueueScheduler::finish_run_now_task(const Task& task)
{
    JobDef job = task->job;
    task.lock_for_read();
    const Job::Status pending = task->job_status;
    task.unlock();
    job->lock_for_read();
    const Job::Status current = job->status;
    job->unlock();
    if (current == pending)
        return;
    job->lock_for_write();
    job->status = pending;
    job->unlock();
    try {
        m_db->update_job_status(job);
    } catch (const Exception&) {
        VLOG(VLogger::Error, "Failed to update job {} status in the database", log_name(job->to_string()));
    }
    emit job_status_changed(job);
}

} // namespace JQ
