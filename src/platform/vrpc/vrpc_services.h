/*
 * Connects numbered remote methods to virtual C++ handlers. A concrete service derives from one of
 * the bases and implements its handlers; register_methods then asks the object for its name and
 * method table and hands both to the registry. The table entries are made from `this`, so the
 * object has to stay alive while it is registered, and unregister_methods identifies it by name
 * alone. A method number has meaning only within its service: Notify is 3 in PhpService but 1 in
 * MonitorService.
 */
#pragma once
// Service bases of the node protocol's version-3 services: each names its service, enters its
// methods (numbered from 1 in declaration order) into a registry and leaves one virtual handler
// per method.

#include "vrpc.h"

#include "orrery/codetrace.pb.h"
#include "orrery/common.pb.h"
#include "orrery/jobqueue.pb.h"
#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"

namespace orrery::rpc {

// Shared registration for the bases below: the service's name and its method table.
class ServiceBase : public Service {
public:
    // Both arguments come from virtual calls, and methods() is pure here, so this needs a fully
    // constructed object and can't run from a base constructor. The table is built anew for each
    // call, and the registry's result is returned unchanged.
    bool register_methods(Registry& registry) override { return registry.add(name(), methods()); }
    // Passes just the name, so name() has to return the same string as at registration.
    bool unregister_methods(Registry& registry) override { return registry.remove(name()); }

protected:
    // The keys are method numbers. An unordered_map keeps one of two entries with the same key and
    // reports nothing, so a number used twice would silently lose a handler.
    virtual std::unordered_map<uint32_t, Registry::Handler> methods() = 0;
};

namespace v1 {
class DaemonService : public ServiceBase {
public:
    // Static, so a caller can name the service without an instance: RpcClient::call takes
    // ServiceName and an enumerator such as GetInfo, which converts to 2.
    static constexpr const char* ServiceName = "orrery.rpc.v1.DaemonService";
    // Unscoped so that the enumerators convert to the uint32_t keys of the table; an enum class
    // would need a cast in each entry.
    enum Method : uint32_t { Login = 1, GetInfo = 2, UpdateNodeData = 3 };
    std::string name() const override { return ServiceName; }

    virtual Status login(CallContext& context, const LoginRequest& request, LoginReply& reply) = 0;
    virtual Status getInfo(CallContext& context, const InfoRequest& request, InfoReply& reply) = 0;
    virtual Status updateNodeData(CallContext& context, const UpdateNodeDataRequest& request,
                                  UpdateNodeDataReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        // A pointer to a virtual member still calls the derived class's override, which lets this
        // base build the table although its handlers are pure.
        return {{Login, makeHandler(this, &DaemonService::login)},
                {GetInfo, makeHandler(this, &DaemonService::getInfo)},
                {UpdateNodeData, makeBoundedHandler(this, &DaemonService::updateNodeData)}};
    }
};
} // namespace v1

namespace php::v1 {
class PhpService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.php.v1.PhpService";
    // The values are explicit because callers send the number and not the name: an enumerator put
    // in the middle must not shift the ones after it.
    enum Method : uint32_t { GetRequestId = 1, HandleRinit = 2, Notify = 3, HandleRshutdown = 4 };
    std::string name() const override { return ServiceName; }

    virtual Status getRequestId(CallContext& context, const GetRequestIdRequest& request, GetRequestIdReply& reply) = 0;
    virtual Status handleRinit(CallContext& context, const RinitRequest& request, RinitReply& reply) = 0;
    // The bytes of a NotifyRequest, which carries a request's headers, superglobals and bodies:
    // the service decodes them itself, so that it can bound what they cost.
    virtual Status notify(CallContext& context, std::string_view request, NotifyReply& reply) = 0;
    virtual Status handleRshutdown(CallContext& context, const RshutdownRequest& request, RshutdownReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        // Notify needs the raw wrapper because its handler takes undecoded bytes; the other three
        // handlers take a message that is already parsed.
        return {{GetRequestId, makeHandler(this, &PhpService::getRequestId)},
                {HandleRinit, makeHandler(this, &PhpService::handleRinit)},
                {Notify, makeRawHandler(this, &PhpService::notify)},
                {HandleRshutdown, makeHandler(this, &PhpService::handleRshutdown)}};
    }
};
} // namespace php::v1

namespace monitor::v1 {
// One method, so one table entry. A second one needs an enumerator, a pure handler and a table
// line together: a handler left out of the table still compiles, but no remote call reaches it.
class MonitorService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.monitor.v1.MonitorService";
    enum Method : uint32_t { Notify = 1 };
    std::string name() const override { return ServiceName; }

    // NotifyRequest is looked up from monitor::v1 outwards, so the same name can mean another
    // message type in the kite and codetrace services.
    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Notify, makeHandler(this, &MonitorService::notify)}};
    }
};
} // namespace monitor::v1

namespace kite::v1 {
class KiteService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.kite.v1.KiteService";
    enum Method : uint32_t { Notify = 1 };
    std::string name() const override { return ServiceName; }

    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Notify, makeHandler(this, &KiteService::notify)}};
    }
};
} // namespace kite::v1

namespace codetrace::v1 {
class CodetraceService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.codetrace.v1.CodetraceService";
    enum Method : uint32_t { Notify = 1, Upload = 2 };
    std::string name() const override { return ServiceName; }

    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;
    virtual Status upload(CallContext& context, const UploadRequest& request, UploadReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        // Numbers and handlers are paired by hand: 1 leads to notify, 2 to upload. Swapping the
        // two handlers would still compile, since both become a Registry::Handler.
        return {{Notify, makeHandler(this, &CodetraceService::notify)},
                {Upload, makeHandler(this, &CodetraceService::upload)}};
    }
};
} // namespace codetrace::v1

namespace jobqueue::v1 {
// The job-queue service: 23 operations, numbered from 1 in this order. Every operation that
// changes a queue or a job is served only to callers with a negotiated client record.
class JobQueueService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.jobqueue.v1.JobQueueService";
    // Queue operations hold 1 to 13 and job operations 14 to 23, but a new operation of either
    // sort takes the next free number, 24: renumbering would send existing callers to other
    // handlers.
    enum Method : uint32_t {
        HasQueue = 1,
        GetQueue = 2,
        GetDefaultQueue = 3,
        GetQueues = 4,
        IsQueueSuspended = 5,
        SuspendQueue = 6,
        ResumeQueue = 7,
        AreQueuesSuspended = 8,
        SuspendQueues = 9,
        ResumeQueues = 10,
        CreateQueue = 11,
        ModifyQueue = 12,
        DeleteQueue = 13,
        HasJob = 14,
        GetJob = 15,
        GetJobs = 16,
        ScheduleJob = 17,
        ModifyJob = 18,
        DeleteJob = 19,
        SuspendJob = 20,
        ResumeJob = 21,
        IsJobSuspended = 22,
        RunJobNow = 23,
    };
    std::string name() const override { return ServiceName; }

    // The answer goes into response, while the Status tells whether the question could be
    // answered, so a "no" stays distinct from a failure.
    virtual Status has_queue(CallContext& context, const QueueRequest& request, BooleanResponse& response) = 0;
    virtual Status get_queue(CallContext& context, const QueueRequest& request, QueueResponse& response) = 0;
    virtual Status get_default_queue(CallContext& context, const Empty& request, QueueResponse& response) = 0;
    virtual Status get_queues(CallContext& context, const QueueListRequest& request, QueueListResponse& response) = 0;
    virtual Status is_queue_suspended(CallContext& context, const QueueRequest& request,
                                      BooleanResponse& response) = 0;
    virtual Status suspend_queue(CallContext& context, const QueueRequest& request, Empty& response) = 0;
    virtual Status resume_queue(CallContext& context, const QueueRequest& request, Empty& response) = 0;
    virtual Status are_queues_suspended(CallContext& context, const Empty& request, BooleanResponse& response) = 0;
    virtual Status suspend_queues(CallContext& context, const Empty& request, Empty& response) = 0;
    virtual Status resume_queues(CallContext& context, const Empty& request, Empty& response) = 0;
    virtual Status create_queue(CallContext& context, const AttributeRequest& request, QueueResponse& response) = 0;
    virtual Status modify_queue(CallContext& context, const QueueAttributeRequest& request,
                                QueueResponse& response) = 0;
    virtual Status delete_queue(CallContext& context, const QueueRequest& request, Empty& response) = 0;
    virtual Status has_job(CallContext& context, const JobRequest& request, BooleanResponse& response) = 0;
    virtual Status get_job(CallContext& context, const JobRequest& request, JobResponse& response) = 0;
    virtual Status get_jobs(CallContext& context, const JobsRequest& request, JobListResponse& response) = 0;
    // Takes the same request type as modify_queue, so a change made to that message for one of
    // them reaches the other.
    virtual Status schedule_job(CallContext& context, const QueueAttributeRequest& request, JobResponse& response) = 0;
    virtual Status modify_job(CallContext& context, const JobAttributeRequest& request, JobResponse& response) = 0;
    virtual Status delete_job(CallContext& context, const JobRequest& request, Empty& response) = 0;
    virtual Status suspend_job(CallContext& context, const JobRequest& request, Empty& response) = 0;
    virtual Status resume_job(CallContext& context, const JobRequest& request, Empty& response) = 0;
    virtual Status is_job_suspended(CallContext& context, const JobRequest& request, BooleanResponse& response) = 0;
    virtual Status run_job_now(CallContext& context, const JobRequest& request, Empty& response) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        using S = JobQueueService;
        // The wrapper follows from what the operation does: the ten queries use
        // makeBoundedHandler, the 13 that change a queue or a job use makeChangingHandler. A
        // changing operation entered with makeBoundedHandler would compile but bypass the wrapper
        // meant for the client-record rule stated above the class. The name passed as text is a
        // separate copy, so renaming an enumerator means editing it too.
        return {{HasQueue, makeBoundedHandler(this, &S::has_queue)},
                {GetQueue, makeBoundedHandler(this, &S::get_queue)},
                {GetDefaultQueue, makeBoundedHandler(this, &S::get_default_queue)},
                {GetQueues, makeBoundedHandler(this, &S::get_queues)},
                {IsQueueSuspended, makeBoundedHandler(this, &S::is_queue_suspended)},
                {SuspendQueue, makeChangingHandler(this, &S::suspend_queue, "SuspendQueue")},
                {ResumeQueue, makeChangingHandler(this, &S::resume_queue, "ResumeQueue")},
                {AreQueuesSuspended, makeBoundedHandler(this, &S::are_queues_suspended)},
                {SuspendQueues, makeChangingHandler(this, &S::suspend_queues, "SuspendQueues")},
                {ResumeQueues, makeChangingHandler(this, &S::resume_queues, "ResumeQueues")},
                {CreateQueue, makeChangingHandler(this, &S::create_queue, "CreateQueue")},
                {ModifyQueue, makeChangingHandler(this, &S::modify_queue, "ModifyQueue")},
                {DeleteQueue, makeChangingHandler(this, &S::delete_queue, "DeleteQueue")},
                {HasJob, makeBoundedHandler(this, &S::has_job)},
                {GetJob, makeBoundedHandler(this, &S::get_job)},
                {GetJobs, makeBoundedHandler(this, &S::get_jobs)},
                {ScheduleJob, makeChangingHandler(this, &S::schedule_job, "ScheduleJob")},
                {ModifyJob, makeChangingHandler(this, &S::modify_job, "ModifyJob")},
                {DeleteJob, makeChangingHandler(this, &S::delete_job, "DeleteJob")},
                {SuspendJob, makeChangingHandler(this, &S::suspend_job, "SuspendJob")},
                {ResumeJob, makeChangingHandler(this, &S::resume_job, "ResumeJob")},
                {IsJobSuspended, makeBoundedHandler(this, &S::is_job_suspended)},
                {RunJobNow, makeChangingHandler(this, &S::run_job_now, "RunJobNow")}};
    }
};
} // namespace jobqueue::v1

} // namespace orrery::rpc
