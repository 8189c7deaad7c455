// The job-queue service of the version-3 node protocol against a real manager: every operation
// called through the method table the node link dispatches to, with its statuses, the name and
// selector checks, the conversion by the caller's API version, the refusal of changes from a caller
// without a client record, the empty response of a failed call and the registration.

#include "jq_engine_support.h"

#include <ivornrpc.h>
#include <ox_jq_manager.h>
#include <ox_jq_rpc_jobqueue.h>

#include <node_sim_rpc.h>

using namespace jqtest;
namespace pb = orrery::rpc::jobqueue::v1;
using orrery::rpc::Status;
using S = pb::JobQueueService;
using nodesim::rpcAttrList;
using nodesim::rpcJob;
using nodesim::rpcQueue;

namespace {

// Yearly, so that no job of these tests comes due while they run.
constexpr char Yearly[] = "0 0 0 1 1 *";

// Each test talks to the service as a peer would: it builds a message, has it serialized, runs the
// handler registered under a method number and parses the bytes that come back. Effects on the
// manager are then read either through further calls or directly from its schedulers.
class JqRpc : public ManagerFixture
{
protected:
    std::shared_ptr<orrery::rpc::Registry> registry = orrery::rpc::Registry::make();
    // The caller that the overload taking a response by reference sends along. Tests that need
    // another caller pass a pointer themselves, and the conversion test copies this record and
    // lowers its api_version.
    orrery::rpc::Client node{1, "web1", "host1", 20260313, 20260811, 20260811, 0};

    void SetUp() override
    {
        ManagerFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked here before the manager is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // A manager that does not start ends the setup here, with its log as the failure text,
        // before any method is registered.
        ASSERT_TRUE(start()) << log.all();
        ASSERT_TRUE(manager->rpc_service()->register_methods(*registry));
    }

    // One call as the node link makes it; the response is parsed when given.
    Status call(uint32_t method, const google::protobuf::MessageLite& request,
                google::protobuf::MessageLite* response = nullptr, orrery::rpc::Client* client = nullptr,
                std::string* body = nullptr)
    {
        orrery::rpc::CallContext context;
        context.client = client;
        // A null client gives ID 0 along with the null pointer, which is how a caller without a
        // client record looks to a handler.
        context.client_id = client ? client->id : 0;
        std::string out;
        const Status status = registry->find(S::ServiceName, method)(context, request.SerializeAsString(), out);
        if (response) {
            // Parsing clears the message first, so tests can reuse one response object: after a
            // failed call with an empty body it holds defaults, not the previous answer.
            EXPECT_TRUE(response->ParseFromString(out));
        }
        if (body)
            *body = out;
        return status;
    }
    // Passing the response by reference picks this overload and so calls as node. Leaving the
    // response out, or passing its address without a client, goes to the overload above with a
    // null client.
    Status call(uint32_t method, const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response)
    {
        return call(method, request, &response, &node);
    }

    // The queue may be given as a name or as a numeric ID; the tests use both forms for the same
    // queue.
    static pb::QueueRequest queue_request(const nodesim::JqQueue& queue)
    {
        pb::QueueRequest request;
        *request.mutable_queue() = rpcQueue(queue);
        return request;
    }

    // Without a queue the selector carries the job ID alone, which is a different request from one
    // that names a queue: HasJob, for one, checks the job against a queue that is given.
    static pb::JobRequest job_request(int64_t id, const std::optional<nodesim::JqQueue>& queue = std::nullopt)
    {
        pb::JobRequest request;
        *request.mutable_job() = rpcJob(id, queue);
        return request;
    }

    // A yearly HTTP job scheduled through the service; its ID.
    qint64 schedule(const nodesim::JqQueue& queue, const std::string& name)
    {
        pb::QueueAttributeRequest request;
        *request.mutable_queue() = rpcQueue(queue);
        *request.mutable_attributes() =
            rpcAttrList({{JQ::Job::name, name}, {JQ::Job::target, "complete"}, {JQ::Job::cron_schedule, Yearly}});
        pb::JobResponse response;
        const Status status = call(S::ScheduleJob, request, response);
        // A function that returns a value cannot use the ASSERT macros, so a refused call is
        // reported here and the helper still runs on to its return.
        EXPECT_TRUE(status.isOk()) << status.message;
        const qint64 id = response.job().job().id();
        // The queue's worker learns of the job on its own thread: wait until the listing shows it
        // waiting, so that what a test reads next does not race the worker.
        EXPECT_TRUE(wait_until([&] {
            pb::JobListResponse jobs;
            // A failed listing counts as not ready yet, so the wait goes on until it succeeds or
            // gives up.
            if (!call(S::GetJobs, pb::JobsRequest(), jobs).isOk())
                return false;
            return std::any_of(jobs.jobs().begin(), jobs.jobs().end(), [&](const pb::Job& job) {
                return job.job().id() == id && job.status() == JQ::Job::Scheduled;
            });
        }));
        return id;
    }

    qint64 create(const std::string& name)
    {
        pb::AttributeRequest request;
        *request.mutable_attributes() = rpcAttrList({{JQ::Queue::name, name}});
        pb::QueueResponse response;
        const Status status = call(S::CreateQueue, request, response);
        EXPECT_TRUE(status.isOk()) << status.message;
        // The outer queue is the whole record and the inner one its selector, which holds the ID
        // and the name.
        return response.queue().queue().id();
    }

    // The names stay in the order of the response, so comparing them also checks the order in
    // which the service lists queues.
    static std::vector<std::string> names(const pb::QueueListResponse& response)
    {
        std::vector<std::string> out;
        for (const pb::Queue& queue : response.queues())
            out.push_back(queue.queue().name());
        return out;
    }

    static std::vector<qint64> ids(const pb::JobListResponse& response)
    {
        std::vector<qint64> out;
        for (const pb::Job& job : response.jobs())
            out.push_back(job.job().id());
        // Sorting makes comparisons independent of the order of the listing. An expected list with
        // several IDs must therefore be written in ascending order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Reads treat a missing queue in two ways: HasQueue succeeds with false, while calls that need the
// queue's record or state answer code 5. A selector with neither name nor ID is code 2 in both
// cases.
TEST_P(JqRpc, QueueReadsAnswerTheirRecordsAndStatuses)
{
    const qint64 q1 = create("q1");
    const qint64 q2 = create("q2");
    // Looked up apart from the service, so that GetDefaultQueue is compared with an independent
    // value.
    const qint64 fallback = id_of(0);

    pb::BooleanResponse yes;
    EXPECT_TRUE(call(S::HasQueue, queue_request("q1"), yes).isOk());
    EXPECT_TRUE(yes.result());
    EXPECT_TRUE(call(S::HasQueue, queue_request("nope"), yes).isOk());
    EXPECT_FALSE(yes.result());
    Status status = call(S::HasQueue, pb::QueueRequest(), yes);
    EXPECT_EQ(std::make_pair(status.code, status.message),
              std::make_pair(2, std::string("Queue selector must have either name or ID")));
    // The log line is worded differently from the message sent to the caller, so both texts are
    // checked.
    EXPECT_TRUE(log.contains("Invalid queue selector: must have either name or ID"));

    pb::QueueResponse queue;
    EXPECT_TRUE(call(S::GetQueue, queue_request(q2), queue).isOk());
    EXPECT_EQ(queue.queue().queue().name(), "q2");
    status = call(S::GetQueue, queue_request("nope"), queue);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(5, std::string("No queue with the name 'nope'")));
    EXPECT_TRUE(call(S::GetDefaultQueue, pb::Empty(), queue).isOk());
    EXPECT_EQ(queue.queue().queue().id(), fallback);
    EXPECT_TRUE(queue.queue().is_default());

    pb::QueueListResponse list;
    // A request without selectors lists every queue, the default one included.
    EXPECT_TRUE(call(S::GetQueues, pb::QueueListRequest(), list).isOk());
    EXPECT_EQ(names(list), (std::vector<std::string>{"__default__", "q1", "q2"}));
    pb::QueueListRequest two;
    *two.add_queues() = rpcQueue(q2);
    *two.add_queues() = rpcQueue("q1");
    EXPECT_TRUE(call(S::GetQueues, two, list).isOk());
    // With selectors the answer follows the request: q2 was asked for first, so it comes before q1
    // although it was created later.
    EXPECT_EQ(names(list), (std::vector<std::string>{"q2", "q1"}));
    // A failed call answers nothing but its status, not the queues found before the failure.
    *two.add_queues() = rpcQueue("nope");
    // Starts out non-empty so that the comparison with an empty string below cannot pass unless
    // the call has written to it.
    std::string body = "untouched";
    // The request now holds q2, q1 and nope, so two lookups succeed before the third fails. The
    // raw body is taken instead of a parsed message, because a parsed one would not tell an empty
    // body from default fields.
    status = call(S::GetQueues, two, nullptr, &node, &body);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(5, std::string("No queue with the name 'nope'")));
    EXPECT_EQ(body, "");
    *two.mutable_queues(2) = pb::QueueSelector();
    status = call(S::GetQueues, two, list);
    EXPECT_EQ(std::make_pair(status.code, status.message),
              std::make_pair(2, std::string("Each queue selector must have either name or ID")));

    EXPECT_TRUE(call(S::IsQueueSuspended, queue_request(q1), yes).isOk());
    EXPECT_FALSE(yes.result());
    // Unlike HasQueue, asking for the state of an unknown queue is an error, not a false result.
    status = call(S::IsQueueSuspended, queue_request(int64_t(987654)), yes);
    EXPECT_EQ(status.code, 5);
    EXPECT_TRUE(call(S::AreQueuesSuspended, pb::Empty(), yes).isOk());
    EXPECT_FALSE(yes.result());
}

// Follows a queue from creation to deletion. The order of the steps matters, since suspending and
// resuming take effect on another thread and deletion depends on the state reached.
TEST_P(JqRpc, QueueChangesCheckNamesAndSelectorsFirst)
{
    // Name checks before the manager: a 256-character name reaches it (and its column limit).
    struct Case {
        nodesim::JqAttrs attrs;
        int code;
        std::string message;
    };
    const std::string long_name(256, 'n');
    // Code 2 is a refusal by the service's own name checks, code 9 one by the manager. The length
    // limit shows the border: 257 characters are stopped by the service as too long, while 256
    // pass that check and are refused by the manager.
    const std::vector<Case> cases{
        {{{JQ::Queue::priority, int64_t(2)}}, 2, "Queue name must be provided"},
        {{{JQ::Queue::name, int64_t(12)}}, 2, "Queue name must be a string"},
        {{{JQ::Queue::name, long_name + "n"}}, 2, "Too long queue name"},
        {{{JQ::Queue::name, long_name}}, 9, "Invalid 'name' attribute value '" + long_name + "'"},
        {{{JQ::Queue::name, "__default__"}}, 9, "A Job Queue queue with the name '__default__' already exists"},
    };
    for (const Case& c : cases) {
        pb::AttributeRequest request;
        *request.mutable_attributes() = rpcAttrList(c.attrs);
        pb::QueueResponse response;
        const Status status = call(S::CreateQueue, request, response);
        EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(c.code, c.message));
    }
    const qint64 q1 = create("q1");
    const qint64 q2 = create("q2");

    // The selector names the queue; the list's code 0 is replaced.
    pb::QueueAttributeRequest modify;
    *modify.mutable_queue() = rpcQueue("q1");
    *modify.mutable_attributes() = rpcAttrList({{JQ::Queue::id, int64_t(q2)}, {JQ::Queue::priority, int64_t(3)}});
    pb::QueueResponse queue;
    ASSERT_TRUE(call(S::ModifyQueue, modify, queue).isOk());
    EXPECT_EQ(queue.queue().queue().id(), q1);
    // The list carries q2's ID but the selector names q1, so q1's priority becomes 3 and q2 stays
    // at 1.
    EXPECT_EQ(int(scheduler(q1)->queue()->priority), 3);
    EXPECT_EQ(int(scheduler(q2)->queue()->priority), 1);
    // The attribute list still holds q2's ID here, yet the call is refused: an ID in the list does
    // not stand in for a missing selector.
    modify.clear_queue();
    Status status = call(S::ModifyQueue, modify, queue);
    EXPECT_EQ(std::make_pair(status.code, status.message),
              std::make_pair(2, std::string("Queue selector must have either name or ID")));
    *modify.mutable_queue() = rpcQueue("nope");
    EXPECT_EQ(call(S::ModifyQueue, modify, queue).code, 5);
    *modify.mutable_attributes() = rpcAttrList({{JQ::Queue::name, true}});
    // The selector still names the unknown queue, which gave code 5 just above. Code 2 now shows
    // that the name's type is checked before the queue is looked up.
    status = call(S::ModifyQueue, modify, queue);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(2, std::string("Queue name must be a string")));

    pb::Empty done;
    pb::BooleanResponse yes;
    ASSERT_TRUE(call(S::SuspendQueue, queue_request("q1"), done).isOk());
    // A successful status means the request was taken, not that the scheduler has already changed
    // state, so the state is awaited before it is read through the service.
    ASSERT_TRUE(wait_until([&] { return scheduler(q1)->is_suspended(); }));
    EXPECT_TRUE(call(S::IsQueueSuspended, queue_request("q1"), yes).isOk());
    EXPECT_TRUE(yes.result());
    ASSERT_TRUE(call(S::ResumeQueue, queue_request(q1), done).isOk());
    ASSERT_TRUE(call(S::SuspendQueues, pb::Empty(), done).isOk());
    // The status of the polled call is not looked at; each call parses its answer into yes again,
    // so the result read is that of the latest call.
    ASSERT_TRUE(wait_until([&] {
        call(S::AreQueuesSuspended, pb::Empty(), yes);
        return yes.result();
    }));
    ASSERT_TRUE(call(S::ResumeQueues, pb::Empty(), done).isOk());
    // Both queues must be seen running again, because the first deletion of q2 below is expected
    // to fail for not being suspended.
    ASSERT_TRUE(wait_until([&] { return !scheduler(q1)->is_suspended() && !scheduler(q2)->is_suspended(); }));
    EXPECT_EQ(call(S::SuspendQueue, queue_request("nope"), done).code, 5);

    status = call(S::DeleteQueue, queue_request("nope"), done);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(5, std::string("No queue with the name 'nope'")));
    EXPECT_EQ(call(S::DeleteQueue, pb::QueueRequest(), done).code, 2);
    // Only a suspended queue goes; the manager's other refusals are failures.
    status = call(S::DeleteQueue, queue_request("q2"), done);
    EXPECT_EQ(std::make_pair(status.code, status.message),
              std::make_pair(9, std::string("Queue with the name 'q2' is not suspended")));
    ASSERT_TRUE(call(S::SuspendQueue, queue_request("q2"), done).isOk());
    // Deleting before the suspension shows would bring the same refusal as above, so the wait
    // comes first.
    ASSERT_TRUE(wait_until([&] { return scheduler(q2)->is_suspended(); }));
    ASSERT_TRUE(call(S::DeleteQueue, queue_request("q2"), done).isOk());
    EXPECT_TRUE(call(S::HasQueue, queue_request("q2"), yes).isOk());
    EXPECT_FALSE(yes.result());
}

// The same missing job or queue gets a different status depending on the operation, so the
// expected codes here cannot be carried over from one method to another.
TEST_P(JqRpc, JobOperationsFollowTheirStatusTables)
{
    const qint64 q1 = create("q1");
    // The selector's queue wins over the list's code 2.
    pb::QueueAttributeRequest request;
    *request.mutable_queue() = rpcQueue("q1");
    *request.mutable_attributes() = rpcAttrList({{JQ::Job::queue, int64_t(5)}, {JQ::Job::name, "nightly"},
                                                 {JQ::Job::target, "complete"}, {JQ::Job::cron_schedule, Yearly}});
    pb::JobResponse job;
    ASSERT_TRUE(call(S::ScheduleJob, request, job).isOk());
    // The list asks for queue 5 and the selector for q1; the job ends up in q1.
    EXPECT_EQ(job.job().job().queue().id(), q1);
    EXPECT_EQ(job.job().job().name(), "nightly");
    const qint64 nightly = job.job().job().id();
    // Into a queue that does not exist yet: the manager creates it.
    const qint64 fresh = schedule("fresh", "other");
    EXPECT_NE(scheduler("fresh"), nullptr);

    struct Refusal {
        std::optional<nodesim::JqQueue> queue;
        nodesim::JqAttrs attrs;
        int code;
        std::string message;
    };
    // Every refusal of ScheduleJob is code 2, even for an unknown queue ID, which other calls
    // answer with 5. An unknown name is no refusal at all, as the queue named fresh shows, but an
    // unknown ID is.
    const std::vector<Refusal> refusals{
        {std::nullopt, {{JQ::Job::target, "complete"}}, 2, "Invalid queue selector"},
        {"q1", {{JQ::Job::name, int64_t(3)}}, 2, "Job name must be a string"},
        {"q1", {{JQ::Job::name, std::string(257, 'j')}}, 2, "Too long job name"},
        // A refusal of the manager is an invalid request here.
        {"q1", {{JQ::Job::target, "invalid"}}, 2, "Invalid target"},
        {int64_t(987654), {{JQ::Job::target, "complete"}}, 2, "No queue with the ID 987654"},
    };
    for (const Refusal& r : refusals) {
        pb::QueueAttributeRequest bad;
        // Without a queue the field stays unset, which is what the first row tests.
        if (r.queue)
            *bad.mutable_queue() = rpcQueue(*r.queue);
        *bad.mutable_attributes() = rpcAttrList(r.attrs);
        const Status status = call(S::ScheduleJob, bad, job);
        EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(r.code, r.message));
    }

    // Reads.
    ASSERT_TRUE(call(S::GetJob, job_request(nightly, "q1"), job).isOk());
    EXPECT_EQ(job.job().job().name(), "nightly");
    Status status = call(S::GetJob, pb::JobRequest(), job);
    EXPECT_EQ(std::make_pair(status.code, status.message),
              std::make_pair(2, std::string("Job selector must have a numeric ID")));
    EXPECT_TRUE(log.contains("Invalid job selector: must have a numeric ID"));
    // For an unknown ID, GetJob answers 9 and HasJob succeeds with false; ModifyJob answers 2 and
    // the suspend, resume, run and delete calls answer 5.
    EXPECT_EQ(call(S::GetJob, job_request(987654), job).code, 9);
    pb::BooleanResponse yes;
    EXPECT_TRUE(call(S::HasJob, job_request(nightly), yes).isOk());
    EXPECT_TRUE(yes.result());
    EXPECT_TRUE(call(S::HasJob, job_request(987654), yes).isOk());
    EXPECT_FALSE(yes.result());
    // Checked against another queue: not there.
    EXPECT_TRUE(call(S::HasJob, job_request(nightly, "fresh"), yes).isOk());
    EXPECT_FALSE(yes.result());
    // A known queue that does not hold the job gives false, but an unknown queue is an error.
    status = call(S::HasJob, job_request(nightly, "nope"), yes);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(5, std::string("No queue with the name 'nope'")));

    pb::JobListResponse jobs;
    EXPECT_TRUE(call(S::GetJobs, pb::JobsRequest(), jobs).isOk());
    // The IDs are compared in ascending order, so this relies on the job scheduled first having
    // the lower ID.
    EXPECT_EQ(ids(jobs), (std::vector<qint64>{nightly, fresh}));
    pb::JobsRequest of_q1;
    *of_q1.mutable_selector()->mutable_queue() = rpcQueue(q1);
    EXPECT_TRUE(call(S::GetJobs, of_q1, jobs).isOk());
    EXPECT_EQ(ids(jobs), std::vector<qint64>{nightly});
    // Queue and name must both match: the job called other is in fresh, so asking for it in q1
    // finds nothing.
    of_q1.mutable_selector()->set_name("other");
    EXPECT_TRUE(call(S::GetJobs, of_q1, jobs).isOk());
    EXPECT_TRUE(ids(jobs).empty());
    // A name without a queue searches all queues and finds the job in fresh.
    pb::JobsRequest by_name;
    by_name.mutable_selector()->set_name("other");
    EXPECT_TRUE(call(S::GetJobs, by_name, jobs).isOk());
    EXPECT_EQ(ids(jobs), std::vector<qint64>{fresh});
    pb::JobsRequest empty_queue;
    // Calling the mutable accessor makes the queue field present though empty. That is an invalid
    // selector, unlike an absent queue, which means no restriction.
    empty_queue.mutable_selector()->mutable_queue();
    status = call(S::GetJobs, empty_queue, jobs);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(2, std::string("Invalid queue selector")));
    *empty_queue.mutable_selector()->mutable_queue() = rpcQueue("nope");
    EXPECT_EQ(call(S::GetJobs, empty_queue, jobs).code, 5);

    // Changes: the queue of a modified job's selector is not looked at.
    pb::JobAttributeRequest modify;
    *modify.mutable_job() = rpcJob(nightly, "nope");
    *modify.mutable_attributes() = rpcAttrList({{JQ::Job::name, "renamed"}});
    ASSERT_TRUE(call(S::ModifyJob, modify, job).isOk());
    EXPECT_EQ(job.job().job().name(), "renamed");
    *modify.mutable_job() = pb::JobSelector();
    status = call(S::ModifyJob, modify, job);
    EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(2, std::string("Invalid job selector")));
    *modify.mutable_job() = rpcJob(987654);
    // A job the manager does not know is reported as an invalid request here, as in ScheduleJob,
    // not as code 5.
    EXPECT_EQ(call(S::ModifyJob, modify, job).code, 2);

    pb::Empty done;
    // Serves as the polling condition for both directions, since suspending and resuming are not
    // visible at once.
    const auto suspended = [&] {
        EXPECT_TRUE(call(S::IsJobSuspended, job_request(nightly), yes).isOk());
        return yes.result();
    };
    ASSERT_TRUE(call(S::SuspendJob, job_request(nightly), done).isOk());
    ASSERT_TRUE(wait_until(suspended));
    ASSERT_TRUE(call(S::ResumeJob, job_request(nightly), done).isOk());
    ASSERT_TRUE(wait_until([&] { return !suspended(); }));
    ASSERT_TRUE(call(S::RunJobNow, job_request(nightly), done).isOk());
    // The yearly schedule brings no run of its own, so the one finished run comes from RunJobNow.
    EXPECT_TRUE(finished_count(1));
    // These five methods share their refusals: 5 for an unknown ID and 2 for a selector without
    // one. One Empty response serves them all because just the status is of interest.
    for (uint32_t method : {S::SuspendJob, S::ResumeJob, S::IsJobSuspended, S::RunJobNow, S::DeleteJob}) {
        EXPECT_EQ(call(method, job_request(987654), done).code, 5) << method;
        status = call(method, pb::JobRequest(), done);
        EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(2, std::string("Invalid job selector")))
            << method;
    }
    // DeleteJob does look up the queue in the selector, unlike ModifyJob. The refusal leaves the
    // job in place, so the deletion with the right queue can still succeed.
    EXPECT_EQ(call(S::DeleteJob, job_request(nightly, "nope"), done).code, 5);
    ASSERT_TRUE(call(S::DeleteJob, job_request(nightly, "q1"), done).isOk());
    EXPECT_TRUE(call(S::GetJobs, of_q1, jobs).isOk());
    EXPECT_TRUE(ids(jobs).empty());
}

TEST_P(JqRpc, RecordsAreConvertedForTheCallersApiVersion)
{
    const qint64 job = schedule("q1", "nightly");
    orrery::rpc::Client old_node = node;
    // The copy differs from node in this field alone, so any difference in the answers comes from
    // the API version.
    old_node.api_version = 20260810;
    struct Case {
        orrery::rpc::Client* client;
        bool with_zone;
    };
    // Without a client record a call is answered as for the newest version.
    for (const Case& c : {Case{&node, true}, Case{&old_node, false}, Case{nullptr, true}}) {
        pb::QueueResponse queue;
        ASSERT_TRUE(call(S::GetQueue, queue_request("q1"), &queue, c.client).isOk());
        // The check is for the presence of the key, not its value: a caller at 20260810 must not
        // receive the time zone attribute at all.
        EXPECT_EQ(queue.queue().attributes().attributes().contains(JQ::Queue::job_timezone), c.with_zone);
        pb::JobResponse record;
        ASSERT_TRUE(call(S::GetJob, job_request(job), &record, c.client).isOk());
        EXPECT_EQ(record.job().definition().attributes().attributes().contains(JQ::Job::timezone), c.with_zone);
    }
}

TEST_P(JqRpc, CallersWithoutAClientRecordOnlyRead)
{
    const qint64 job = schedule("q1", "nightly");
    // Kept as a snapshot, so that the job's status can be compared after the refused calls.
    pb::JobListResponse before;
    ASSERT_TRUE(call(S::GetJobs, pb::JobsRequest(), before).isOk());
    ASSERT_EQ(before.jobs_size(), 1);
    // Hides the fixture's create() within this test.
    pb::AttributeRequest create;
    *create.mutable_attributes() = rpcAttrList({{JQ::Queue::name, "q2"}});
    pb::QueueAttributeRequest schedule_request;
    *schedule_request.mutable_queue() = rpcQueue("q1");
    *schedule_request.mutable_attributes() = rpcAttrList({{JQ::Job::target, "complete"}});
    pb::QueueAttributeRequest modify_queue;
    *modify_queue.mutable_queue() = rpcQueue("q1");
    pb::JobAttributeRequest modify_job;
    *modify_job.mutable_job() = rpcJob(job);
    const pb::QueueRequest q1 = queue_request("q1");
    const pb::JobRequest the_job = job_request(job);
    const pb::Empty none;
    // The table holds pointers to the requests above, which have to stay alive until the loop is
    // done. One entry stands for each operation that changes something.
    const std::vector<std::pair<uint32_t, const google::protobuf::MessageLite*>> changes{
        {S::CreateQueue, &create},   {S::ModifyQueue, &modify_queue},       {S::DeleteQueue, &q1},
        {S::SuspendQueue, &q1},      {S::ResumeQueue, &q1},                 {S::SuspendQueues, &none},
        {S::ResumeQueues, &none},    {S::ScheduleJob, &schedule_request},   {S::ModifyJob, &modify_job},
        {S::DeleteJob, &the_job},    {S::SuspendJob, &the_job},             {S::ResumeJob, &the_job},
        {S::RunJobNow, &the_job},
    };
    for (const auto& [method, request] : changes) {
        // Called without a client, so the context carries a null record and ID 0.
        const Status status = call(method, *request);
        EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(3, std::string("Client is not authenticated")))
            << method;
    }
    // Nothing reached the manager.
    EXPECT_EQ(scheduler("q2"), nullptr);
    EXPECT_NE(scheduler("q1"), nullptr);
    EXPECT_FALSE(scheduler("q1")->is_suspended());
    pb::JobListResponse jobs;
    // Reading stays open to the same caller whose changes were refused.
    ASSERT_TRUE(call(S::GetJobs, pb::JobsRequest(), &jobs).isOk());
    ASSERT_EQ(jobs.jobs_size(), 1);
    EXPECT_EQ(jobs.jobs(0).job().name(), "nightly");
    EXPECT_EQ(jobs.jobs(0).status(), before.jobs(0).status());
    // An empty list shows that the refused RunJobNow did not start the job.
    EXPECT_TRUE(finished.isEmpty());
}

// Calls the conversion directly instead of through a method, to see the separate id field next to
// the stored values.
TEST_P(JqRpc, AttributeListsKeepTheirValuesAndOnlyAnIntegerIsTheId)
{
    JQ::Attributes a = JQ::rpc::attributes_of(rpcAttrList({{JQ::Queue::id, "12"}, {JQ::Queue::name, "q"}}));
    // The text "12" is not taken for a number: id stays at -1, and the value is still kept under
    // its code as a string.
    EXPECT_EQ(a.id, -1);
    EXPECT_EQ(a.value(JQ::Queue::id), QVariant(QStringLiteral("12")));
    EXPECT_EQ(a.value(JQ::Queue::name), QVariant(QStringLiteral("q")));
    a = JQ::rpc::attributes_of(rpcAttrList({{JQ::Queue::id, int64_t(12)}, {JQ::Queue::suspended, true}}));
    EXPECT_EQ(a.id, 12);
    EXPECT_EQ(a.value(JQ::Queue::suspended), QVariant(true));
}

// The node link's RPC interface, refusing or taking services.
class FakeRpc : public VornPHPX::IVornRPC
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IVornRPC)
public:
    bool accept = true;
    std::vector<std::string> services;

    bool registerService(orrery::rpc::Service* service) override
    {
        // A refused service is not recorded, so the list shows exactly what was taken. Names are
        // stored instead of pointers, which leaves the service's lifetime to its owner.
        if (accept)
            services.push_back(service->name());
        return accept;
    }
    bool unregisterService(orrery::rpc::Service* service) override
    {
        std::erase(services, service->name());
        return true;
    }
    // The update functions are there to complete the interface; they accept everything and keep
    // nothing.
    bool registerUpdateProvider(int, orrery::rpc::TopicUpdateProvider*) override { return true; }
    void unregisterUpdateProvider(int) override {}
    quint64 nextUpdateId() override { return 1; }
};

// Runs post_init three times on one service: without the interface, with one that refuses and with
// one that accepts. Neither failure keeps a later attempt from registering.
TEST_P(JqRpc, RegistersWithTheNodeLinkWhenItIsThere)
{
    JQ::rpc::JobQueue& service = *manager->rpc_service();
    // A missing interface is logged but still returns true, so the lack of a node link is not
    // reported as a failed initialization.
    EXPECT_TRUE(service.post_init(&app));
    EXPECT_TRUE(log.contains("No IVornRPC interface, job queue RPC service will not be available"));
    EXPECT_FALSE(service.registered());

    FakeRpc rpc;
    app.registerInterface("IVornRPC", &rpc);
    rpc.accept = false;
    // A refusal is handled like a missing interface: true is returned, and registered() tells that
    // the service is not available.
    EXPECT_TRUE(service.post_init(&app));
    EXPECT_TRUE(log.contains("Failed to register job queue RPC service"));
    EXPECT_FALSE(service.registered());

    rpc.accept = true;
    EXPECT_TRUE(service.post_init(&app));
    EXPECT_EQ(rpc.services, std::vector<std::string>{"orrery.rpc.jobqueue.v1.JobQueueService"});
    // Withdraws the service from the interface as well as clearing its own registered state; both
    // are checked.
    service.pre_finalize();
    EXPECT_TRUE(rpc.services.empty());
    EXPECT_FALSE(service.registered());
    // The fake is local to this test while app belongs to the fixture, so it is taken out before
    // it is destroyed.
    app.unregisterInterface("IVornRPC", &rpc);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqRpc, ::testing::Values(Type::Sqlite), engine_name);

} // namespace

#include "ox_jq_rpc_jobqueue_test.moc"
