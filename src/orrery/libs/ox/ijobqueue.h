#pragma once
// Job-queue statistics and status signals, registered as "IJobQueue" by the job-queue plug-in.

#include "data/php_request_id.h"
#include "jq_status.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT IJobQueue : public QObject
{
    Q_OBJECT
public:
    struct Statistics {
        qint64 queued_tasks = 0; // summed over all queues
        qint64 active_queues = 0;
        qint64 suspended_queues = 0;
    };

    using QObject::QObject;

    // Taken under the job-queue manager's read lock.
    virtual Statistics statistics() = 0;

signals:
    void queue_status_changed(qlonglong queue_id, JQ::Queue::Status status);
    void task_finished(qlonglong queue_id, qlonglong job_id, qlonglong task_id, JQ::Job::Status status);
    void job_status_changed(qlonglong queue_id, qlonglong job_id, JQ::Job::Status status);
    void job_finished(qlonglong queue_id, qlonglong job_id, JQ::Job::Status status);
    void job_scheduled_by_php(orrery::data::php::RequestId request_id, qlonglong job_id);
};

} // namespace VornPHPX

#define VornPHPX_IJobQueue_iid ORRERY_IID_PREFIX "VornPHPX.IJobQueue/1.3"
Q_DECLARE_INTERFACE(VornPHPX::IJobQueue, VornPHPX_IJobQueue_iid)
