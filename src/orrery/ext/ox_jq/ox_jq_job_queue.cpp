/*
 * Turns the manager's record signals into signals of plain numbers. Each relay slot copies the ids
 * and the status out of the shared record under its read lock, unlocks, and only then emits, so no
 * listener is called with a record locked. Statistics are passed on from the manager.
 */
#include "ox_jq_job_queue.h"

#include "ox_jq_manager.h"

namespace JQ {

JobQueue::JobQueue(Manager* manager) : m_manager(manager) {}

VornPHPX::IJobQueue::Statistics JobQueue::statistics()
{
    return m_manager->statistics();
}

void JobQueue::queue_status_has_changed(const QueueAttr& queue)
{
    queue->lock_for_read();
    const qint64 id = queue->id;
    const Queue::Status status = queue->status;
    queue->unlock();
    emit queue_status_changed(id, status);
}

void JobQueue::task_has_finished(const Task& task)
{
    // The task's lock is taken before its job's and released after it, since the queue and job ids
    // come from the job record.
    task.lock_for_read();
    const qint64 task_id = task->id;
    const Job::Status status = task->status;
    task.lock_job_for_read();
    const qint64 queue_id = task->job->queue_id;
    const qint64 job_id = task->job->id;
    task.unlock_job();
    task.unlock();
    emit task_finished(queue_id, job_id, task_id, status);
}

void JobQueue::job_status_has_changed(const JobDef& job)
{
    job->lock_for_read();
    const qint64 queue_id = job->queue_id;
    const qint64 id = job->id;
    const Job::Status status = job->status;
    job->unlock();
    emit job_status_changed(queue_id, id, status);
}

void JobQueue::job_has_finished(const JobDef& job)
{
    job->lock_for_read();
    const qint64 queue_id = job->queue_id;
    const qint64 id = job->id;
    const Job::Status status = job->status;
    job->unlock();
    emit job_finished(queue_id, id, status);
}

} // namespace JQ
