#pragma once
// The task record: one run of a job. It ties the job it runs to a private copy of that job which
// carries the run's state. Tasks are shared, never detached: every holder sees the same record.
// The task's own lock guards status, job_status, flags and retry_time; the job has its own.

#include "ox_jq_job_data.h"

#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QMetaType>
#include <QReadWriteLock>
#include <QSharedData>
#include <QSqlQuery>
#include <QString>

namespace VDb {
class Connection;
class Query;
} // namespace VDb

namespace JQ {

// Bit 1 of a task's flags: retry_time holds the time of the next attempt.
inline constexpr quint64 TaskFlagRetryTimeSet = 2;

class TaskData : public QSharedData
{
public:
    TaskData() = default;
    TaskData(const TaskData&) = delete;
    TaskData& operator=(const TaskData&) = delete;
    ~TaskData();

    QReadWriteLock lock; // not recursive
    qint64 id = -1;
    Job::Status status = Job::Undefined;
    Job::Status job_status = Job::Undefined; // what the job becomes when this task finishes
    quint64 flags = 0;
    QDateTime retry_time;
    JobDef job;      // shared with the engine's queue
    JobDef job_copy; // this run's own copy of the job
};

class Task
{
public:
    Task() = default;

    // A new task for the job: its status, and a copy of the job without the last run's state.
    static Task create(const JobDef& job);
    // A task and its job read from a row of "get-task" or "get-job-history"; throws JQ::Exception kind 4.
    static Task create(VDb::Query& row);

    bool isNull() const { return !d; }
    explicit operator bool() const { return bool(d); }
    TaskData* operator->() const { return d.data(); }
    TaskData& operator*() const { return *d; }
    int ref_count() const { return d ? d->ref.loadRelaxed() : 0; }

    void lock_for_read() const { d->lock.lockForRead(); }
    void lock_for_write() const { d->lock.lockForWrite(); }
    void unlock() const { d->lock.unlock(); }
    void lock_job_for_read() const { d->job->lock_for_read(); }
    void lock_job_for_write() const { d->job->lock_for_write(); }
    void unlock_job() const { d->job->unlock(); }

    // Copies the run's status into the job; true when the job's status changed.
    bool sync_job_status() const;
    // Refreshes the run's copy from the job (keeping the copy's start time).
    void sync_job() const;

    // Fills a task made from its job from a row of the tasks table; throws JQ::Exception kind 4.
    void load(const QSqlQuery& row) const;
    // Fills an empty task and its job from a task row joined with its job; throws JQ::Exception kind 4.
    void load_with_job(VDb::Query& row) const;

    // Inserts the task and sets `id`; throws JQ::Exception kind 4 "Database error".
    void store(VDb::Connection& conn) const;
    // Rewrites the snapshot columns (type, target, schedule, method, variables).
    void modify(VDb::Connection& conn) const;
    // Writes status, flags and the run columns; the output column always.
    void update_status(VDb::Connection& conn) const;

    // "12:57 ('nightly')", or "12:57" for a job without a name.
    QString to_string() const;
    // The multi-line description, secrets masked, as one log line.
    void dump(int level, const char* file, int line) const;
    // The text that dump() logs.
    QString describe() const;

private:
    explicit Task(TaskData* data) : d(data) {}

    QExplicitlySharedDataPointer<TaskData> d;
};

} // namespace JQ

Q_DECLARE_METATYPE(JQ::Task)
