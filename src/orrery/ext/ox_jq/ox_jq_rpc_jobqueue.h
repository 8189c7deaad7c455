#pragma once
// The job-queue service of the version-3 node protocol: 23 operations that turn their request into
// the arguments of one manager operation, call it on the node link's worker thread and answer the
// record (converted for the caller's API version) and a status. Registered with the node link's
// RPC server while the plug-in runs.

#include "ox_jq_attributes.h"

#include <vrpc_services.h>

namespace VornPHPX {
class IApplication;
class IVornRPC;
} // namespace VornPHPX

namespace JQ {

class Manager;

namespace rpc {

namespace pb = orrery::rpc::jobqueue::v1;
using orrery::rpc::CallContext;
using orrery::rpc::Status;

// The codes the operations answer.
namespace codes {
constexpr int32_t Ok = orrery::rpc::codes::Ok;
constexpr int32_t Invalid = orrery::rpc::codes::InvalidArgument; // a bad selector or attribute
constexpr int32_t Refused = 5;                                   // the manager refused (kind 1)
constexpr int32_t Failed = 9;                                    // any other failure
} // namespace codes

// Every entry converted under its code; an integer under code 0 is also the ID.
Attributes attributes_of(const pb::AttrList& list);

// The API version that a call without a client record is answered for.
inline constexpr int DefaultApiVersion = 20260811;

class JobQueue : public pb::JobQueueService
{
public:
    explicit JobQueue(Manager* manager) : m_manager(manager) {}
    ~JobQueue() override = default;
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    bool init(VornPHPX::IApplication*) { return true; }
    // Always true: without the node link the job queue runs on without this service.
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize() {}
    bool registered() const { return m_rpc != nullptr; }

    Status has_queue(CallContext& context, const pb::QueueRequest& request, pb::BooleanResponse& response) override;
    Status get_queue(CallContext& context, const pb::QueueRequest& request, pb::QueueResponse& response) override;
    Status get_default_queue(CallContext& context, const pb::Empty& request, pb::QueueResponse& response) override;
    Status get_queues(CallContext& context, const pb::QueueListRequest& request,
                      pb::QueueListResponse& response) override;
    Status is_queue_suspended(CallContext& context, const pb::QueueRequest& request,
                              pb::BooleanResponse& response) override;
    Status suspend_queue(CallContext& context, const pb::QueueRequest& request, pb::Empty& response) override;
    Status resume_queue(CallContext& context, const pb::QueueRequest& request, pb::Empty& response) override;
    Status are_queues_suspended(CallContext& context, const pb::Empty& request, pb::BooleanResponse& response) override;
    Status suspend_queues(CallContext& context, const pb::Empty& request, pb::Empty& response) override;
    Status resume_queues(CallContext& context, const pb::Empty& request, pb::Empty& response) override;
    Status create_queue(CallContext& context, const pb::AttributeRequest& request,
                        pb::QueueResponse& response) override;
    Status modify_queue(CallContext& context, const pb::QueueAttributeRequest& request,
                        pb::QueueResponse& response) override;
    Status delete_queue(CallContext& context, const pb::QueueRequest& request, pb::Empty& response) override;
    Status has_job(CallContext& context, const pb::JobRequest& request, pb::BooleanResponse& response) override;
    Status get_job(CallContext& context, const pb::JobRequest& request, pb::JobResponse& response) override;
    Status get_jobs(CallContext& context, const pb::JobsRequest& request, pb::JobListResponse& response) override;
    Status schedule_job(CallContext& context, const pb::QueueAttributeRequest& request,
                        pb::JobResponse& response) override;
    Status modify_job(CallContext& context, const pb::JobAttributeRequest& request,
                      pb::JobResponse& response) override;
    Status delete_job(CallContext& context, const pb::JobRequest& request, pb::Empty& response) override;
    Status suspend_job(CallContext& context, const pb::JobRequest& request, pb::Empty& response) override;
    Status resume_job(CallContext& context, const pb::JobRequest& request, pb::Empty& response) override;
    Status is_job_suspended(CallContext& context, const pb::JobRequest& request,
                            pb::BooleanResponse& response) override;
    Status run_job_now(CallContext& context, const pb::JobRequest& request, pb::Empty& response) override;

private:
    Manager* m_manager;
    VornPHPX::IVornRPC* m_rpc = nullptr;
};

} // namespace rpc
} // namespace JQ
