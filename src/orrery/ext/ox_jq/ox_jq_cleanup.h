#pragma once
// The job-queue history cleanup: on the main thread, deletes finished tasks older than the history
// times, then final jobs left without a task (with their variable sets), then deleted queues left
// without a job. Persistent jobs and their tasks stay. One pass at start-up, the timer two seconds
// later, then a pass every cleanup_frequency minutes after the end of the previous one.

#include <vdbconnection.h>

#include <QObject>
#include <QSet>

namespace VornPHPX {
class LongTimer;
}

namespace VDb {
class Handler;
}

namespace JQ {

class Args;

class Cleanup : public QObject
{
    Q_OBJECT

public:
    Cleanup(const Args& args, VDb::Handler* handler, QObject* parent = nullptr);
    ~Cleanup() override;

    // Takes the connection and runs the first pass; false when either fails.
    bool init();
    void finalize();

    // One pass; false after logging the step that failed.
    bool cleanup() const;
    bool timer_active() const;

private:
    void start_timer();
    void on_timer();

    bool delete_old_tasks(int days, const QList<int>& statuses) const;
    bool delete_jobs_without_tasks(const QList<int>& statuses) const;
    bool delete_queues_without_jobs(const QList<int>& statuses) const;
    bool delete_task(qint64 task_id) const;
    bool delete_job(qint64 job_id, qint64 body_vars_id, qint64 env_vars_id, qint64 arg_vars_id) const;
    bool delete_queue(qint64 queue_id) const;
    void delete_vars(qint64 var_id) const;

    const Args& m_args;
    VDb::Handler* m_handler;
    VDb::Connection m_connection;
    VornPHPX::LongTimer* m_timer;
};

} // namespace JQ
