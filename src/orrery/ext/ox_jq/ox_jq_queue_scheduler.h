#pragma once
// One live queue as the manager sees it: owns the queue's thread and its worker, carries out on the
// caller's thread what the manager asks of the queue, hands the work to the worker as queued
// requests, and turns the worker's reports into database writes, monitoring events and the signals
// the manager relays. Lives on the manager's thread; its operations run under the manager's lock.

#include "ox_jq_attributes.h"
#include "ox_jq_job_data.h"
#include "ox_jq_queue_data.h"
#include "ox_jq_queue_worker.h"
#include "ox_jq_task_data.h"

#include <monitor_jobqueue_event.h>

#include <QHash>
#include <QObject>

#include <atomic>

class QThread;

namespace JQ {

class Args;
class Db;
class Manager;
class QueueWorker;

class QueueScheduler : public QObject
{
    Q_OBJECT

public:
    QueueScheduler(const QueueAttr& queue, Manager* manager, Db* db);
    ~QueueScheduler() override;

    const QueueAttr& queue() const { return m_queue; }
    // Null once the scheduler is going away.
    QueueWorker* worker() const { return m_worker; }

    // True once the worker has actually stopped taking tasks.
    bool is_suspended() const;
    // Without force a queue already stored with the asked status is left alone.
    void suspend(bool force);
    void resume(bool force);
    // Applies queue attributes, stores the changed columns and tells the worker; throws
    // JQ::Exception for a bad value or a database failure, leaving the record unchanged.
    void modify(const Attributes& attrs);
    // Deletes every job of a suspended queue and stores the queue as deleted; JQ::Exception kind 4
    // when the worker is not suspended.
    void delete_queue();
    // Deletes the scheduler once the worker has handled everything asked of it so far and its
    // reports are stored: a deleted queue loses none of its jobs' last updates.
    void retire();
    void delete_all_tasks();
    // Queued tasks, tasks of suspended jobs and the running one.
    int task_count() const;

    // Hand a task to the worker and count it in the queue's jobs_count.
    void add_task(const Task& task);
    void add_suspended_task(const Task& task);
    // The worker removes the job's task wherever it is and reports it deleted.
    void delete_job(const JobDef& job);

    // Job operations; the caller holds the manager's write lock (read lock for get_jobs). Each
    // refusal is logged and thrown as JQ::Exception.
    JobDef add_job(const Attributes& attrs);
    // Pauses the worker while the job changes, so no task of it starts half-changed.
    JobDef modify_job(JobDef& job, const Attributes& attrs);
    void run_now(const JobDef& job);
    void suspend_job(const JobDef& job);
    void resume_job(const JobDef& job);
    // The ids of the jobs of the worker's tasks, in the worker's order; the jobs themselves are read
    // from the database by whoever lists them, without the manager's lock.
    QList<qint64> job_ids(const JobFilter& filter) const;

    // Sets the job's next execution time: its execution time, the next cron time in its zone, or
    // now when it has neither and no time yet. Throws JQ::Exception kind 4 for a schedule without a
    // next time. The caller holds the job's write lock when other threads can see the job.
    static void update_scheduled_time(JobDef& job);
    // The job's next task, stored and handed to the worker; takes the job's write lock itself.
    void create_task(JobDef& job, bool suspended);
    // The two halves: the task stored already as the worker will hold it (scheduled or suspended,
    // the job's status with it), in the caller's transaction when it has one; then, once that is
    // committed, handed over, telling whether the job's status changed.
    Task store_new_task(JobDef& job, bool suspended, bool* job_changed = nullptr);
    void hand_over(const Task& task, bool suspended, bool job_changed = true);
    // A job built from the set and the queue's defaults, checked and prepared, not yet stored.
    JobDef make_job(const Attributes& attrs) const;
    // Jobs built from the sets (the first refused one refuses them all) and stored with their first
    // tasks in one transaction; the tasks still are to be handed over. Runs on the caller's thread
    // without the manager's lock.
    QList<Task> store_jobs(const QList<Attributes>& sets);
    // At start-up: the queue's stored jobs back into the registry; false when they cannot be read.
    bool reload_jobs(QHash<qint64, JobDef>& jobs);

    // A monitoring event of the given kind (6 late start, 7 failure) from the task and its run's
    // copy; the caller holds the task's read lock.
    static Monitor::JobQueueEvent make_event(int kind, const Task& task);
    void report_task_failure(const Task& task) const;

    // The queue's status changed: told once for any number of changes made before the main
    // thread's next turn (a burst of added jobs, an import).
    void status_changed();

signals:
    void queue_status_changed(const JQ::QueueAttr& queue);
    void job_status_changed(const JQ::JobDef& job);
    void task_finished(const JQ::Task& task);
    void job_finished(const JQ::JobDef& job);

private slots:
    void report_task_delay(const JQ::Task& task, double delay) const;
    void update_task(const JQ::Task& task);
    void modify_task(const JQ::Task& task);
    void finish_task(const JQ::Task& task);

private:
    void finish_run_now_task(const Task& task);
    // "Queue scheduler {} ('{}') <verb> the job {} with ..." for a new or changed job.
    void log_job_change(const char* verb, const JobDef& job) const;
    bool reload_job(JobDef& job);
    bool reload_recurring_job(JobDef& job, const Task& task);
    bool reload_single_job(JobDef& job, const Task& task);
    bool reload_created_job(JobDef& job, const Task& task);
    // A scheduled or suspended job's task goes back to the worker when it has the job's status.
    bool reload_waiting_job(JobDef& job, const Task& task, Job::Status expected);
    bool reload_scheduled_job(JobDef& job, const Task& task);
    bool reload_suspended_job(JobDef& job, const Task& task);
    bool reload_running_job(JobDef& job, const Task& task);
    void recover_run_now_tasks(const JobDef& job);
    // Puts a stored task back with the worker; false after logging a refusal.
    bool requeue_task(const Task& task, bool suspended);
    // A new task for a job at reload; false after logging the failure.
    bool schedule_job(JobDef& job);
    void require_worker() const;
    void store_queue_status();
    // Moves the requested status from `from` (any, when forced) to `to` and stores it; whether
    // the worker is to follow.
    bool request_status(Queue::Status from, Queue::Status to, bool force);

    Manager* m_manager;
    const Args* m_args;
    Db* m_db;
    QueueAttr m_queue;
    QueueWorker* m_worker;
    QThread* m_thread;
    bool m_started = false;
    std::atomic<bool> m_status_pending{false};
};

} // namespace JQ
