// PHP nodes managing the job queue end to end: the real orreryd with the node link, the session
// plug-in, the local socket and the job queue; simulated nodes on real ZeroMQ sockets, on the
// legacy protocol and on version 3; HTTP jobs run against the local test server.

#include "../ox_zmq/daemon_harness.h"

#include <http_test_server.h>
#include <node_sim.h>
#include <node_sim_rpc.h>
#include <vrpc_services.h>

#include "vorn/jq.pb.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;
using nodesim::Reply;
namespace pb = orrery::rpc::jobqueue::v1;
using S = pb::JobQueueService;

QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

// The daemon with the local socket and the job queue after the node link.
void withJobQueue(DaemonRun& daemon)
{
    QDir().mkpath(daemon.path(QStringLiteral("run")));
    daemon.directives << QStringLiteral("socket.listen=%1").arg(daemon.path(QStringLiteral("run/orreryd.sock")));
    daemon.laterPlugins << extension("ox_sock") << extension("ox_jq");
}

// "<TYPE>" of a reply, "NACK <code> '<text>'" of a NACK, "no reply" without one.
std::string outcome(const std::optional<Reply>& reply)
{
    if (!reply)
        return "no reply";
    if (reply->type() == nodesim::NACK)
        return "NACK " + std::to_string(reply->nackCode()) + " '" + reply->nackText() + "'";
    return nodesim::typeName(reply->type());
}

TEST(JqNodeE2E, LegacyRequestsGetTheirRepliesAndAScheduledJobRuns)
{
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    web.route(QStringLiteral("/hook"), httptest::Response{});
    DaemonRun daemon;
    withJobQueue(daemon);
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains("Orrery Job Queue initialized"); }));

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), 5000);
    ASSERT_TRUE(node.login("web1"));

    // A job that the node schedules into a new queue runs against the web server.
    const auto scheduled = node.jobQueue(
        nodesim::SCHEDULE_JOB, nodesim::jqAttrList(nodesim::jqHttpJob("hooks", "hook", web.url("/hook").toStdString())));
    vorn::protobuf::JQ::Job job;
    ASSERT_TRUE(scheduled && scheduled->type() == nodesim::JQ_JOB && scheduled->parse(job)) << outcome(scheduled);
    EXPECT_EQ(job.queue_name(), "hooks");
    ASSERT_TRUE(web.wait_for_requests(1, 15000, QStringLiteral("/hook")));
    const QString finished = QStringLiteral("IJobQueue.job_finished %1 %2 9").arg(job.queue_id()).arg(job.job_id());
    EXPECT_TRUE(waitFor([&] { return daemon.record().contains(finished); })) << daemon.record().join('\n').toStdString();

    // Every request type gets its reply type, with the header of every reply.
    const nodesim::JqQueue web1("web1");
    const std::vector<std::tuple<uint16_t, std::string, std::string>> requests{
        {nodesim::HAS_QUEUE, nodesim::jqQueueId(nodesim::JqQueue("hooks")), "JQ_RESULT"},
        {nodesim::GET_QUEUES, nodesim::jqQueueIdList({}), "JQ_QUEUES"},
        {nodesim::CREATE_QUEUE, nodesim::jqAttrList({{1, "web1"}}), "JQ_QUEUE"},
        {nodesim::MODIFY_QUEUE, nodesim::jqAttrList({{1, "web1"}, {2, int64_t(2)}}), "JQ_QUEUE"},
        {nodesim::IS_QUEUE_SUSPENDED, nodesim::jqQueueId(web1), "JQ_RESULT"},
        {nodesim::SUSPEND_QUEUE, nodesim::jqQueueId(web1), "JQ_DONE"},
        {nodesim::RESUME_QUEUE, nodesim::jqQueueId(web1), "JQ_DONE"},
        {nodesim::GET_JOBS, nodesim::jqJobIdList({}), "JQ_JOBS"},
        {nodesim::DELETE_JOB, nodesim::jqJobId({std::nullopt, job.job_id(), std::nullopt}),
         "NACK 1 'No job with ID " + std::to_string(job.job_id()) + "'"},
        {nodesim::DELETE_QUEUE, nodesim::jqQueueId(web1), "NACK 4 'Queue with the name 'web1' is not suspended'"},
        {nodesim::HAS_QUEUE, std::string(), "NACK 1 'A queue name or ID value must be given'"},
        // Reply types sent by a node.
        {nodesim::JQ_QUEUES, std::string(), "NACK 4 'Not implemented'"},
        {nodesim::JQ_DONE, std::string(), "NACK 4 'Not implemented'"},
    };
    for (const auto& [type, payload, expected] : requests) {
        const qint64 before = qint64(::time(nullptr));
        const auto reply = node.jobQueue(type, payload);
        EXPECT_EQ(outcome(reply), expected) << nodesim::typeName(type);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->headerVersion(), 3);
        EXPECT_GE(reply->time(), before);
        EXPECT_LE(reply->time(), qint64(::time(nullptr)));
        EXPECT_EQ(reply->api(), 20250603u);
    }
    EXPECT_TRUE(waitFor([&] { return daemon.logCount("Unknown Job Queue 0mq request") == 2; }));

    // JOB_SCHEDULED_EVENT reaches the IJobQueue listeners with its request and job IDs.
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    EXPECT_EQ(outcome(node.jobQueue(nodesim::JOB_SCHEDULED_EVENT,
                                    nodesim::jqJobId({std::nullopt, job.job_id(), std::nullopt}))),
              "ACK");
    const QString linked = QStringLiteral("IJobQueue.job_scheduled_by_php %1 %2").arg(*id).arg(job.job_id());
    EXPECT_TRUE(waitFor([&] { return daemon.record().contains(linked); })) << daemon.record().join('\n').toStdString();

    // A type above the protocol's range gets the node link's own answer; so does a broken frame.
    EXPECT_EQ(outcome(node.send(60)), "NACK -1 'Unknown message type'");
    EXPECT_FALSE(node.exchange(std::string(11, '\x30')));
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("0MQ socket worker received an invalid message"); }));
    EXPECT_TRUE(waitFor([&] { return daemon.logCount("0MQ REP socket is listening") == 2; }));
    EXPECT_EQ(outcome(node.jobQueue(nodesim::HAS_QUEUE, nodesim::jqQueueId(web1))), "JQ_RESULT");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_TRUE(daemon.log().contains("Orrery Job Queue finalized"));
}

TEST(JqNodeE2E, VersionThreeNodesManageQueuesAndJobs)
{
    DaemonRun daemon;
    withJobQueue(daemon);
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains("Registered RPC service 'orrery.rpc.jobqueue.v1.JobQueueService'"); }))
        << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());

    pb::AttributeRequest create;
    *create.mutable_attributes() = nodesim::rpcAttrList({{1, "web1"}});
    pb::QueueResponse queue;
    ASSERT_TRUE(node.jobQueue(S::CreateQueue, create, &queue).isOk());
    EXPECT_EQ(queue.queue().queue().name(), "web1");
    const auto status = [&](uint32_t method, const google::protobuf::MessageLite& request) {
        const orrery::rpc::Status s = node.jobQueue(method, request);
        return std::to_string(s.code) + " " + s.message;
    };
    pb::QueueRequest nope;
    *nope.mutable_queue() = nodesim::rpcQueue("nope");
    pb::JobRequest unknown_job;
    *unknown_job.mutable_job() = nodesim::rpcJob(987654);
    pb::QueueAttributeRequest schedule;
    *schedule.mutable_queue() = nodesim::rpcQueue("web1");
    *schedule.mutable_attributes() = nodesim::rpcAttrList({{6, "http://127.0.0.1:9/"}, {8, "0 0 0 1 1 *"}});
    EXPECT_EQ(status(S::CreateQueue, create), "9 A Job Queue queue with the name 'web1' already exists");
    EXPECT_EQ(status(S::GetQueue, nope), "5 No queue with the name 'nope'");
    EXPECT_EQ(status(S::GetQueue, pb::QueueRequest()), "2 Queue selector must have either name or ID");
    EXPECT_EQ(status(S::DeleteQueue, nope), "5 No queue with the name 'nope'");
    EXPECT_EQ(status(S::GetJob, unknown_job), "9 No job with the ID value 987654");
    EXPECT_EQ(status(S::RunJobNow, unknown_job), "5 No job with ID 987654");
    EXPECT_EQ(status(S::ScheduleJob, pb::QueueAttributeRequest()), "2 Invalid queue selector");
    EXPECT_EQ(status(S::ScheduleJob, schedule), "1 ");
    pb::BooleanResponse has;
    ASSERT_TRUE(node.jobQueue(S::HasJob, unknown_job, &has).isOk());
    EXPECT_FALSE(has.result());

    // The time-zone attribute only for nodes above 20260810.
    nodesim::RpcNode older(context, daemon.endpoint());
    ASSERT_TRUE(older.connect("web2", "host2", 20260313, 20260810).isOk());
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("connected using vorn-rpc API version 20260810"); }));
    pb::QueueResponse fallback;
    ASSERT_TRUE(node.jobQueue(S::GetDefaultQueue, pb::Empty(), &fallback).isOk());
    EXPECT_TRUE(fallback.queue().attributes().attributes().contains(21));
    ASSERT_TRUE(older.jobQueue(S::GetDefaultQueue, pb::Empty(), &fallback).isOk());
    EXPECT_FALSE(fallback.queue().attributes().attributes().contains(21));
    EXPECT_TRUE(fallback.queue().is_default());

    // A node that never negotiated reads, and changes nothing.
    nodesim::RpcNode stranger(context, daemon.endpoint());
    pb::AttributeRequest other;
    *other.mutable_attributes() = nodesim::rpcAttrList({{1, "stranger"}});
    const orrery::rpc::Status refused = stranger.jobQueue(S::CreateQueue, other);
    EXPECT_EQ(std::make_pair(refused.code, refused.message), std::make_pair(3, std::string("Client is not authenticated")));
    pb::QueueListResponse queues;
    ASSERT_TRUE(stranger.jobQueue(S::GetQueues, pb::QueueListRequest(), &queues).isOk());
    EXPECT_EQ(queues.queues_size(), 2);
    EXPECT_TRUE(daemon.log().contains("Refused orrery.rpc.jobqueue.v1.JobQueueService.CreateQueue from a PHP node "
                                      "without a negotiated client"));
}

TEST(JqNodeE2E, PeersOutsideTheAllowListGetNoAnswer)
{
    DaemonRun daemon;
    withJobQueue(daemon);
    daemon.directives << "daemon_allowed_peers=10.9.9.9";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint(), 1500);
    EXPECT_FALSE(node.jobQueue(S::GetQueues, pb::QueueListRequest()).isOk());
    nodesim::LegacyNode legacy(context, daemon.endpoint(), 1500);
    EXPECT_FALSE(legacy.jobQueue(nodesim::GET_QUEUES, nodesim::jqQueueIdList({})));
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("Refused a 0MQ connection from 127.0.0.1"); }));
    EXPECT_EQ(daemon.logCount("Job Queue 0mq request"), 0);
}

} // namespace
