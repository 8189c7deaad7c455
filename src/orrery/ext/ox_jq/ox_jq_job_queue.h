#pragma once
// The job queue's face towards the other plug-ins, registered as "IJobQueue": the statistics of
// the live queues, and the manager's record signals re-emitted as plain numbers on the main thread.

#include "ox_jq_job_data.h"
#include "ox_jq_queue_data.h"
#include "ox_jq_task_data.h"

#include <ijobqueue.h>

namespace JQ {

class Manager;

class JobQueue : public VornPHPX::IJobQueue
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IJobQueue)

public:
    explicit JobQueue(Manager* manager);

    // Under the manager's read lock: callable from any thread.
    Statistics statistics() override;

public slots:
    void queue_status_has_changed(const JQ::QueueAttr& queue);
    void task_has_finished(const JQ::Task& task);
    void job_status_has_changed(const JQ::JobDef& job);
    void job_has_finished(const JQ::JobDef& job);

private:
    Manager* m_manager;
};

} // namespace JQ
