/*
 * Decides whether a queue, job or task notification concerns a subscriber: each test first checks
 * for the unrestricted case and then looks the queue up by ID or by name.
 */
#include "ox_jq_subscription_filter.h"

namespace JQ {

bool SubscriptionFilter::names_queue(qint64 id, const QString& name) const
{
    return (queue_ids && queue_ids->contains(id)) || (queue_names && queue_names->contains(name));
}

bool SubscriptionFilter::matches_queue(qint64 id, const QString& name) const
{
    const bool no_ids = !queue_ids || queue_ids->isEmpty();
    const bool no_names = !queue_names || queue_names->isEmpty();
    if (no_ids && no_names)
        return true;
    return names_queue(id, name);
}

bool SubscriptionFilter::matches_member(qint64 queue_id, const QString& queue_name,
                                        const std::optional<QList<qint64>>& ids) const
{
    // Lists that are present but empty get past this test and match nothing, whereas matches_queue
    // treats them as absent.
    if (!queue_ids && !queue_names)
        return true;
    return names_queue(queue_id, queue_name) && ids.has_value();
}

bool SubscriptionFilter::matches_job(qint64 queue_id, const QString& queue_name) const
{
    return matches_member(queue_id, queue_name, job_ids);
}

bool SubscriptionFilter::matches_task(qint64 queue_id, const QString& queue_name) const
{
    return matches_member(queue_id, queue_name, task_ids);
}

} // namespace JQ
