#pragma once
// The centre of the job queue: the live queues (one scheduler each) with their name and ID
// indexes, the registry of unfinished jobs, the database object and the history cleanup, the
// "IJobQueue" object, and the signals that carry every change of a queue, job or task. One
// non-recursive read/write lock guards the tables; the public operations take it for their whole
// run, the _unlocked bodies expect the caller to hold it. Lock order for the whole job queue: this
// lock, then a worker's, then a task's, then a job's, then a queue record's.

#include "ox_jq_attributes.h"
#include "ox_jq_job_data.h"
#include "ox_jq_queue_data.h"
#include "ox_jq_refusal_warnings.h"
#include "ox_jq_task_data.h"

#include <data/php_request_id.h>
#include <ijobqueue.h>
#include <imonitor.h>
#include <iopentelemetry.h>
#include <monitor_jobqueue_event.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

namespace VornPHPX {
class IApplication;
}
namespace VDb {
class Handler;
}

namespace JQ {

class Args;
class Cleanup;
struct HistoryFilter;
class Db;
class JobQueue;
class QueueScheduler;
class ZeroMQ;
namespace rpc {
class JobQueue;
}
class Session;

// One queue of an import: its attributes, whether it is the default queue, and its jobs in file
// order.
struct QueueImport {
    Attributes attrs;
    bool is_default = false;
    QList<Attributes> jobs;
};

// "name '<text>'" for a text selector, "ID <value>" for any other.
QString describe_queue_id(const QVariant& selector);

class Manager : public QObject
{
    Q_OBJECT

public:
    explicit Manager(const Args& args, QObject* parent = nullptr);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The life cycle, on the main thread; each copes with what an earlier failure left.
    bool init(VornPHPX::IApplication* app, VDb::Handler* handler);
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize(VornPHPX::IApplication* app);

    // Queued tasks of all live queues, and the live queues that run and that are suspended.
    VornPHPX::IJobQueue::Statistics statistics();
    // Hands a job-queue event to monitoring when it is there.
    void trigger_monitor_event(unsigned int type, const Monitor::JobQueueEvent& event);

    // Queue operations, each under the lock. A selector is a queue name (text) or a queue ID (any
    // other value that converts to an integer; 0 is the default queue). Refusals throw JQ::Exception.
    bool has_queue(const QVariant& selector);
    bool is_queue_suspended(const QVariant& selector);
    bool are_queues_suspended();
    // A live queue's record, or a stored one (a deleted queue) by ID.
    QueueAttr get_queue(const QVariant& selector);
    QList<QueueAttr> get_queues();
    void suspend_queue(const QVariant& selector);
    void resume_queue(const QVariant& selector);
    void suspend_queues();
    void resume_queues();
    QueueAttr create_queue(const Attributes& attrs);
    QueueAttr modify_queue(const Attributes& attrs);
    void delete_queue(const QVariant& selector);

    // Job operations, each under the lock. Live jobs are found in the registry; reads of jobs and
    // tasks go to the database. Refusals throw JQ::Exception.
    // A queue name that no queue has yet makes a queue, unless `may_create_queue` is false (a caller
    // that may not create queues): then the job is refused, in the same step as the lookup.
    JobDef schedule_job(const Attributes& attrs, bool may_create_queue = true);
    JobDef modify_job(const Attributes& attrs);
    void delete_job(qint64 job_id, std::optional<qint64> queue_id = std::nullopt);
    void suspend_job(qint64 job_id);
    void resume_job(qint64 job_id);
    void run_job_now(qint64 job_id);
    bool is_job_suspended(qint64 job_id);
    // Finished jobs too, with their two latest tasks.
    JobDef get_job(qint64 job_id, std::optional<qint64> queue_id = std::nullopt);
    // The jobs of one live queue (a selector with a value) or of every live queue.
    QList<JobDef> get_jobs(const QVariant& selector, const std::optional<QString>& name = std::nullopt);
    Task get_task(qint64 task_id);
    QList<Task> get_job_history(HistoryFilter filter);

    // Exports hand back copies of the queue records with their jobs filled in; the live records
    // stay as they are.
    QueueAttr export_queue(const QVariant& selector);
    QList<QueueAttr> export_queues();
    // Imports replace what a suspended queue (or the whole suspended set) held.
    void import_jobs(const QVariant& selector, const QList<Attributes>& jobs);
    void import_queue(const QueueImport& entry);
    void import_queues(const QList<QueueImport>& entries);

    // Under the caller's write lock.
    void import_jobs_unlocked(QueueScheduler* scheduler, const QList<Attributes>& jobs);
    QueueScheduler* import_queue_unlocked(const QueueImport& entry);
    void import_queues_unlocked(const QList<QueueImport>& entries);
    JobDef schedule_job_unlocked(const Attributes& attrs, bool may_create_queue = true);
    JobDef modify_job_unlocked(const Attributes& attrs);
    void delete_job_unlocked(qint64 job_id, std::optional<qint64> queue_id);
    void suspend_job_unlocked(qint64 job_id);
    void resume_job_unlocked(qint64 job_id);
    void run_job_now_unlocked(qint64 job_id);

    // Under the caller's lock (reading suffices for the finds).
    QueueScheduler* find_scheduler(qint64 queue_id) const;
    QueueScheduler* find_scheduler_by_name(const QString& name) const;
    QueueScheduler* find_scheduler(const QVariant& selector) const;
    qint64 queue_id(qint64 queue_id) const;
    qint64 queue_id(const QString& name) const;
    // Under the caller's write lock.
    QueueScheduler* create_queue_unlocked(const QString& name, const Attributes& attrs);
    QueueScheduler* modify_queue_attributes(QueueScheduler* scheduler, const Attributes& attrs);
    void delete_queue_unlocked(const QVariant& selector);
    QueueScheduler* add_scheduler(const QueueAttr& queue);
    bool reload_queues();
    // The default queue as the database holds it, made there first when it is missing.
    QueueScheduler* make_default_queue();

    const Args& args() const { return m_args; }
    VornPHPX::IApplication* application() const { return m_app; }
    Db* db() const { return m_db; }
    QReadWriteLock& lock() { return m_lock; }
    // The unfinished jobs by ID; under the lock.
    const QHash<qint64, JobDef>& jobs() const { return m_jobs; }
    QueueScheduler* default_scheduler() const { return m_default_scheduler; }
    JobQueue* job_queue() const { return m_job_queue; }
    // The front ends of the PHP nodes: the legacy requests and the version-3 service.
    ZeroMQ* zeromq() const { return m_zeromq.get(); }
    rpc::JobQueue* rpc_service() const { return m_rpc_service.get(); }
    Session* session() const { return m_session; }

signals:
    void queue_status_changed(const JQ::QueueAttr& queue);
    void job_status_changed(const JQ::JobDef& job);
    void task_finished(const JQ::Task& task);
    void job_finished(const JQ::JobDef& job);
    void job_scheduled_by_php(orrery::data::php::RequestId request_id, qlonglong job_id);

private slots:
    void do_finish_job(const JQ::JobDef& job);

private:
    void export_job_event(const Task& task);
    QueueScheduler* require_scheduler(const QVariant& selector) const;
    JobDef require_job(qint64 job_id) const;
    // A copy of the queue's record and the ids of its jobs, taken under the lock; the jobs are read
    // after it.
    using Exported = std::pair<QueueAttr, QList<qint64>>;
    Exported export_unlocked(QueueScheduler* scheduler);
    void read_exported(QList<Exported>& exported);
    // The live scheduler of the job's queue; "No queue with the ID {}" (kind 4) when there is none.
    QueueScheduler* job_scheduler(const JobDef& job) const;
    void delete_schedulers();

    const Args& m_args;
    // The refusals of this manager's calls, told once per interval for each kind.
    RefusalWarnings m_refusals;
    VornPHPX::IApplication* m_app = nullptr;
    QPointer<VornPHPX::IOpenTelemetry> m_otel;
    Db* m_db = nullptr;
    Cleanup* m_cleanup = nullptr;
    QReadWriteLock m_lock; // not recursive
    std::vector<QueueScheduler*> m_schedulers;
    QHash<QString, QueueScheduler*> m_schedulers_by_name;
    QHash<qint64, QueueScheduler*> m_schedulers_by_id;
    QHash<qint64, JobDef> m_jobs;
    QueueScheduler* m_default_scheduler = nullptr;
    QPointer<VornPHPX::IMonitor> m_monitor;
    JobQueue* m_job_queue = nullptr;
    std::unique_ptr<ZeroMQ> m_zeromq;
    std::unique_ptr<rpc::JobQueue> m_rpc_service;
    Session* m_session = nullptr; // the `jq` namespace
    // Deleted queues whose schedulers wait for their worker's last reports.
    QList<QPointer<QueueScheduler>> m_retiring;
};

} // namespace JQ
