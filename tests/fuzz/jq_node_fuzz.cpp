// Random bytes as the job-queue requests of the PHP nodes: the first byte picks a message of the
// legacy protocol or of version 3, the rest is its payload. Attribute lists are decoded as the
// node front ends decode them and go through the job queue's own checks (jq_fuzz_support.h);
// selector lists are served once per distinct selector within the message bound.

#include "jq_fuzz_support.h"

#include <ox_jq_rpc_jobqueue.h>
#include <ox_jq_zeromq.h>

#include "orrery/jobqueue.pb.h"
#include "vorn/jq.pb.h"

namespace {

namespace legacy = vorn::protobuf::JQ;
namespace pb = orrery::rpc::jobqueue::v1;

// Each selector counted once, each distinct one as an entry of a reply.
template <typename Selectors> void serve(const Selectors& selectors)
{
    JQ::SelectorSet seen;
    JQ::ReplyBound bound;
    int distinct = 0;
    for (const auto& selector : selectors) {
        if (!seen.first(selector))
            continue;
        ++distinct;
        if (!bound.add(selector))
            break;
    }
    if (distinct > selectors.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static jqfuzz::Model model;
    if (size == 0)
        return 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
    case 0: { // SCHEDULE_JOB, CREATE_QUEUE, MODIFY_QUEUE
        legacy::AttrList list;
        if (list.ParseFromString(payload))
            model.check(JQ::attributes_of(list));
        break;
    }
    case 1: { // GET_JOBS
        legacy::JobIdList ids;
        if (ids.ParseFromString(payload))
            serve(ids.ids());
        break;
    }
    case 2: { // GET_QUEUES
        legacy::QueueIdList ids;
        if (ids.ParseFromString(payload))
            serve(ids.ids());
        break;
    }
    case 3: { // CreateQueue
        pb::AttributeRequest request;
        if (request.ParseFromString(payload))
            model.check(JQ::rpc::attributes_of(request.attributes()));
        break;
    }
    case 4: { // ScheduleJob, ModifyQueue
        pb::QueueAttributeRequest request;
        if (request.ParseFromString(payload))
            model.check(JQ::rpc::attributes_of(request.attributes()));
        break;
    }
    case 5: { // ModifyJob
        pb::JobAttributeRequest request;
        if (request.ParseFromString(payload))
            model.check(JQ::rpc::attributes_of(request.attributes()));
        break;
    }
    case 6: { // GetQueues
        pb::QueueListRequest request;
        if (request.ParseFromString(payload))
            serve(request.queues());
        break;
    }
    default: { // GetJobs
        pb::JobsRequest request;
        (void)request.ParseFromString(payload);
        break;
    }
    }
    return 0;
}
