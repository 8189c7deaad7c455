#pragma once
// The job-queue database: its schema (created and upgraded once at start-up) and the object
// through which the engine reads and writes queues, jobs and tasks. Every write is one
// transaction under the handler's write lock; reads hold its read lock. Each thread uses its own
// pooled connection. The records' own locks are the callers' business.

#include "ox_jq_attributes.h"
#include "ox_jq_job_data.h"
#include "ox_jq_queue_data.h"
#include "ox_jq_task_data.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadStorage>
#include <QVariant>

#include <optional>
#include <utility>

#include <vdbconnection.h>

namespace VDb {
class Handler;
} // namespace VDb

namespace JQ {

class Args;

// What one page of the job history holds: finished tasks, newest first.
struct HistoryFilter {
    QVariant queue;                 // queue id; invalid or null for all queues
    std::optional<qint64> job_id;
    std::optional<bool> recurring;  // jobs with (true) or without (false) a cron schedule
    QSet<Job::Status> statuses;     // empty: any
    std::optional<qint64> time_from; // seconds: completed at or after the start of this second
    std::optional<qint64> time_to;   // seconds: completed up to the end of this second
    int count = 50;
    std::optional<qint64> last_id;  // id paging: tasks below this id
    bool use_cursor = false;        // cursor paging by (completion time, id)
    std::optional<std::pair<qint64, qint64>> cursor; // (completion time in microseconds, task id)
};

// The outcomes by which users filter the history, and the statuses each stands for.
enum class HistoryOutcome { Succeeded, Failed, Deleted, Unknown };
QSet<Job::Status> history_statuses(HistoryOutcome outcome);

class Db : public QObject
{
    Q_OBJECT

public:
    // Every write of the calling thread from here to commit() goes into one transaction (under the
    // handler's write lock, taken once): a job with its first task, a whole import. Without a
    // commit nothing of it stays; inside another batch it is a savepoint of that one. Throws
    // JQ::Exception (kind 4) when it cannot begin or commit.
    class Batch
    {
    public:
        explicit Batch(Db& db);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        void commit();

    private:
        VDb::Connection m_connection;
        bool m_locked = false;
        std::optional<VDb::Connection::Unit> m_unit;
    };

    // The schema version that this build writes.
    static constexpr const char* SchemaVersion = "2.5";

    // Prepares the "jobqueue" handler (variables, locking, statements), creates what is missing and
    // brings an older schema up to date. False after logging the reason.
    static bool init_schema(VDb::Handler* handler);
    // The stored version, or `initial` after storing it when there is none. Throws VDb::Exception.
    static void get_schema_version(const VDb::Connection& conn, const QString& initial, QString& version);

    Db(const Args& args, VDb::Handler* handler, QObject* parent = nullptr);
    ~Db() override;

    bool init() { return true; }
    // Releases this thread's connection.
    void finalize();

    // Writes; each throws JQ::Exception ("No database connection", "Database error": kind 4).
    qint64 store_queue(QueueAttr& queue);
    void modify_queue(const QueueAttr& queue, const Attributes& attributes);
    void update_queue_status(const QueueAttr& queue);
    qint64 store_job(JobDef& job);
    void modify_job(const JobDef& job, const JobDef& changed);
    void update_job_status(const JobDef& job);
    qint64 store_task(Task& task);
    void modify_task(const Task& task);
    // With update_job, the task's job status is written in the same transaction.
    void update_task_status(const Task& task, bool update_job);

    // Reads; a missing record throws JQ::Exception kind 1.
    QueueAttr get_queue(qint64 queue_id);
    QList<QueueAttr> get_running_or_suspended_queues();
    JobDef get_job(qint64 job_id, qint64 queue_id, bool check_queue);
    QList<JobDef> get_jobs_in_queue(qint64 queue_id, const QSet<Job::Status>& statuses);
    QList<JobDef> reload_jobs_in_queue(qint64 queue_id);
    // The jobs of the ids (jobs of the queue), each with its two newest tasks, in the order of the
    // ids, read in one go; ids the database no longer holds are left out.
    QList<JobDef> get_listed_jobs(qint64 queue_id, const QList<qint64>& ids);
    Task get_task(qint64 task_id);
    Task get_last_task_for_job(const JobDef& job);
    QList<Task> get_interrupted_run_now_tasks(const JobDef& job);
    QList<Task> get_job_history(const HistoryFilter& filter);

private:
    VDb::Connection connection();
    template <typename Work> void write(Work&& work, const std::string& failure);
    template <typename Work> auto read(Work&& work, const std::string& failure, bool lock = true);

    const Args& m_args;
    VDb::Handler* m_handler;
    // Each thread's connection stays open while the thread lives: the node link's thread would
    // otherwise open the database (and start its log anew) for every request of a node. Held by
    // pointer, so that finalize can empty the entry of the main thread, which outlives this object
    // (Qt complains at a thread's end about an entry of a storage that is gone).
    QThreadStorage<VDb::Connection*> m_connections;
};

} // namespace JQ
