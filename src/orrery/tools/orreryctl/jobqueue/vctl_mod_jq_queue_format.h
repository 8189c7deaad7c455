#pragma once
// The queue table row and the queue detail block, for queues from the daemon, from export files
// and from the previews of the queue commands. Texts go through the printing helpers.

#include <QJsonObject>

namespace OrreryCtl::JQ {

// One row of the queue table on standard output; the header row for an empty object.
void format_queue_row(const QJsonObject& queue);
// The "DETAILS:" block, and "JOB DEFAULTS:" when the queue has job defaults; absent members are
// left out.
void print_queue_details(const QJsonObject& queue);
// "jobs_count", else the size of "jobs", else 0.
int queue_jobs_count(const QJsonObject& queue);

} // namespace OrreryCtl::JQ
