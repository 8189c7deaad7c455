#pragma once
// Runs the tasks of one queue on the queue's own thread, one at a time: keeps the waiting tasks in
// order, sleeps on a single-shot timer until the first is due, hands it to the runner of its job
// type and reacts to the runner's verdict. The scheduler talks to it through the public methods:
// adding tasks, pausing, suspending and resuming take effect under the worker's lock before they
// return (a task added is listed at once, a queue suspended while no task runs is suspended), and
// the rest is queued to the worker's thread; the worker answers with signals queued back to the
// scheduler. Nothing here waits for the worker's thread, which may be busy with a task.

#include "ox_jq_queue_data.h"
#include "ox_jq_runner.h"
#include "ox_jq_task_data.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QReadWriteLock>

#include <atomic>
#include <map>
#include <optional>

class QTimer;

namespace JQ {

class Args;

// Which tasks a listing or an export collects from a worker.
struct JobFilter {
    std::optional<QString> name; // the job's name, exact
    bool include_running = false; // a running one-time job too
};

class QueueWorker : public QObject
{
    Q_OBJECT

public:
    QueueWorker(const QueueAttr& queue, const Args* args);
    ~QueueWorker() override;

    // No task starts while paused; one that runs goes on.
    void pause();
    void unpause();
    // A queue without a running task is suspended at once, else when that task has ended.
    void suspend();
    void resume();
    void add_task(const Task& task);
    void add_suspended_task(const Task& task);
    // The job's waiting task takes the job's changed values (a running one keeps its own).
    void modify_task(const JobDef& job);
    void delete_task(const JobDef& job) { emit queue_delete_task(job, QPrivateSignal()); }
    // The waiting tasks go at once; the running one is aborted on the worker's thread.
    void delete_all_tasks();
    void change_priority(int priority) { emit queue_change_priority(priority, QPrivateSignal()); }
    // Answered with `drained` once every request queued before it has been handled.
    void drain() { emit queue_drain(QPrivateSignal()); }

    // Queued, suspended and running tasks.
    int task_count() const;
    void set_retry_mode(RetryMode mode);
    // The running task (unless a one-time job and not asked for), then the queued, then the
    // suspended tasks; never run-now tasks.
    QList<Task> collect_tasks(const JobFilter& filter) const;

    bool is_suspended() const { return m_suspended.load(); }
    bool is_paused() const { return m_paused.load(); }

    // The worker's lock, for the scheduler's work on the lists (lock order: after the manager's,
    // before any record's).
    QReadWriteLock& lock() { return m_lock; }
    // The lists themselves, for a caller that holds the worker's lock.
    const Task& current_task() const { return m_current_task; }
    QList<Task>& queued_tasks() { return m_tasks; }
    QList<Task>& suspended_tasks() { return m_suspended_tasks; }

    // The order of tasks at `now`: due before not due; due by priority, then time; not due by time,
    // then priority; then by job id.
    static bool runs_before(const Task& a, const Task& b, const QDateTime& now);
    static void sort_tasks(QList<Task>& tasks, const QDateTime& now);
    // The retry time of a task waiting for a rescheduled retry, else its run's scheduled time.
    static QDateTime effective_time(const Task& task);
    // The timer interval towards a task due in `delay_ms` on a queue of this priority.
    static qint64 timer_delay(JobPriority priority, qint64 delay_ms);

    // The timer, for the tests' view of what the worker waits for.
    const QTimer* timer() const { return m_timer; }

signals:
    void queue_delete_task(const JQ::JobDef& job_def, QPrivateSignal);
    void queue_abort_task(const JQ::Task& task, QPrivateSignal);
    void queue_change_priority(int priority, QPrivateSignal);
    void queue_drain(QPrivateSignal);

    void queue_resumed(const JQ::QueueAttr& queue);
    void queue_suspended(const JQ::QueueAttr& queue);
    void task_delayed(const JQ::Task& task, double delay);
    void task_started(const JQ::Task& task);
    void task_updated(const JQ::Task& task);
    void task_modified(const JQ::Task& task);
    void task_finished(const JQ::Task& task);
    void drained();

public slots:
    // The thread has finished: nothing more runs.
    void terminate();

private slots:
    void do_delete_task(const JQ::JobDef& job);
    void do_abort_task(const JQ::Task& task);
    void do_change_priority(int priority);
    void exec_timer();
    void task_completed(const JQ::Task& task);
    void task_failed(const JQ::Task& task);
    void task_retry(const JQ::Task& task);

private:
    void task_ended(const Task& task, bool failed);
    // The running task left: a suspension asked for meanwhile takes effect; under the lock.
    void suspend_if_requested_locked();
    // Stores the queue's new status and tells the scheduler; under the lock.
    void set_suspended_locked(bool suspended);
    // One reschedule on the worker's thread for any number of requests made before it runs.
    void request_reschedule();
    void reschedule();
    std::optional<Task> first_task(const QDateTime& now);
    void arm_timer(const QDateTime& from, const QDateTime& to);
    Runner::Handle runner_for_type(JobType type);
    // Marks a task taken out of the worker as deleted and reports its end.
    void finish_deleted(const Task& task, bool was_running);
    void dump_schedule(int level, const char* file, int line) const;
    JobPriority queue_priority() const;
    bool is_current(const Task& task) const;

    const Args* m_args;
    QueueAttr m_queue;
    const qint64 m_queue_id;
    const QString m_queue_name;
    const std::string m_log_name; // the queue's name as log lines show it
    bool m_suspend_requested = false; // under the lock
    std::atomic<bool> m_suspended{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_reschedule_pending{false};
    // When the armed timer fires (ms since the epoch), 0 when none is armed: a task added for a
    // later time needs no reschedule, since the timer's run sorts the list again.
    std::atomic<qint64> m_wake_at_ms{0};
    QList<Task> m_tasks;
    QList<Task> m_suspended_tasks;
    mutable QReadWriteLock m_lock; // not recursive
    std::map<JobType, Runner::Handle> m_runners;
    Runner::Handle m_current_runner;
    Task m_current_task;
    QTimer* m_timer;
};

} // namespace JQ
