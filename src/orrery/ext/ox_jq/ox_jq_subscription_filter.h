#pragma once
// What one `jq` subscriber asked to follow: queues by ID and by name, and whether it wants the
// jobs' and the tasks' notifications of those queues. An absent set differs from an empty one.

#include "ox_jq_job_data.h"
#include "ox_jq_queue_data.h"

#include <QList>
#include <QString>

#include <optional>

namespace JQ {

struct SubscriptionFilter {
    std::optional<QList<qint64>> queue_ids;
    std::optional<QList<QString>> queue_names;
    // Present turns on the job or the task notifications of the filter's queues.
    std::optional<QList<qint64>> job_ids;
    std::optional<QList<qint64>> task_ids;

    // "jq.queue_status": every queue while no queue is named (an empty queue array included).
    bool matches_queue(qint64 id, const QString& name) const;
    // "jq.job_status" and "jq.job_finished": every job without a "queue"; otherwise the named
    // queues' jobs, and only when job notifications were asked for.
    bool matches_job(qint64 queue_id, const QString& queue_name) const;
    // "jq.task_finished": the job rule with the task switch.
    bool matches_task(qint64 queue_id, const QString& queue_name) const;

    // Under the record's read lock.
    bool matches_job(const JobDef& job) const { return matches_job(job->queue_id, job->queue_name); }

private:
    bool names_queue(qint64 id, const QString& name) const;
    bool matches_member(qint64 queue_id, const QString& queue_name, const std::optional<QList<qint64>>& ids) const;
};

} // namespace JQ
