// PHP nodes managing the job queue end to end: the real orreryd with the node link, the session
// plug-in, the local socket and the job queue; simulated nodes on real ZeroMQ sockets, on the
// legacy protocol and on version 3; HTTP jobs run against the local test server.

#include "../ox_sock/json_line_client.h"
#include "../ox_zmq/daemon_harness.h"

#include <http_test_server.h>
#include <node_sim.h>
#include <node_sim_rpc.h>
#include <vrpc_services.h>

#include "vorn/jq.pb.h"

#include <QJsonArray>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;
using nodesim::Reply;
using TransportTest::JsonLineClient;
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

// The IDs of the queue's jobs as `jq.get_jobs` lists them over the local socket; none when the
// call got no answer.
std::optional<QList<qint64>> listedJobs(JsonLineClient& client, const QString& queue)
{
    const QJsonObject reply = client.call(QStringLiteral("jq.get_jobs"), QJsonObject{{"queue", queue}});
    if (!reply.contains("result"))
        return std::nullopt;
    QList<qint64> ids;
    for (const QJsonValue& job : reply.value("result").toArray())
        ids << job.toObject().value("id").toInteger();
    return ids;
}

// The "jobs_count" of the queue in the queue list; -1 when the list lacks it.
qint64 countedJobs(JsonLineClient& client, const QString& queue)
{
    for (const QJsonValue& entry : client.call(QStringLiteral("jq.get_queues")).value("result").toArray())
        if (entry.toObject().value("name").toString() == queue)
            return entry.toObject().value("jobs_count").toInteger();
    return -1;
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

    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(daemon.path(QStringLiteral("run/orreryd.sock")), "jq-node-e2e"));

    // A one-time job that the node schedules into a new queue, a few seconds ahead (enough for a
    // loaded two-core machine to list it before its time): the local socket lists it while it
    // waits, it runs against the web server and leaves the listing.
    nodesim::JqAttrs hook = nodesim::jqHttpJob("hooks", "hook", web.url("/hook").toStdString());
    hook.emplace_back(7, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(6));
    const auto scheduled = node.jobQueue(nodesim::SCHEDULE_JOB, nodesim::jqAttrList(hook));
    vorn::protobuf::JQ::Job job;
    ASSERT_TRUE(scheduled && scheduled->type() == nodesim::JQ_JOB && scheduled->parse(job)) << outcome(scheduled);
    EXPECT_EQ(job.queue_name(), "hooks");
    EXPECT_EQ(listedJobs(local, "hooks"), QList<qint64>{job.job_id()});
    EXPECT_EQ(countedJobs(local, "hooks"), 1);
    EXPECT_TRUE(web.requests(QStringLiteral("/hook")).isEmpty()) << "the job ran before its time";
    ASSERT_TRUE(web.wait_for_requests(1, 20000, QStringLiteral("/hook")));
    const QString finished = QStringLiteral("IJobQueue.job_finished %1 %2 9").arg(job.queue_id()).arg(job.job_id());
    EXPECT_TRUE(waitFor([&] { return daemon.record().contains(finished); })) << daemon.record().join('\n').toStdString();
    EXPECT_TRUE(waitFor([&] { return listedJobs(local, "hooks") == QList<qint64>{}; }));
    EXPECT_TRUE(waitFor([&] { return countedJobs(local, "hooks") == 0; }));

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
    EXPECT_EQ(outcome(node.exchange(std::string(11, '\x30'))), "NACK -1 'Invalid message'");
    EXPECT_EQ(outcome(node.jobQueue(nodesim::HAS_QUEUE, nodesim::jqQueueId(web1))), "JQ_RESULT");
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_TRUE(daemon.log().contains("Orrery Job Queue finalized"));
}

// A node that schedules jobs in a loop on its own thread, up to the allowance that the test
// raises round by round (so that the listings stay small), and what it got back.
struct SchedulingNode {
    std::atomic<bool> stop{false};
    std::atomic<int> allowance{0};
    std::atomic<int> scheduled{0};
    // Set by the test once its last import is done; the node notes where its jobs reached then.
    std::atomic<bool> importsDone{false};
    std::vector<int64_t> ids;
    size_t firstAfterImports = SIZE_MAX;
    // Written before `failed` is set, read after.
    std::string failure;
    std::atomic<bool> failed{false};

    void run(zmq::context_t& context, const std::string& endpoint)
    {
        nodesim::LegacyNode node(context, endpoint, 10000);
        if (!node.login("loop-node")) {
            failure = "login failed";
            failed = true;
            return;
        }
        while (!stop) {
            if (!waitFor([&] { return stop || scheduled < allowance; }, 60000) || stop)
                return;
            if (importsDone && firstAfterImports == SIZE_MAX)
                firstAfterImports = ids.size();
            const std::string name = "job-" + std::to_string(ids.size());
            const auto reply = node.jobQueue(nodesim::SCHEDULE_JOB,
                                             nodesim::jqAttrList(nodesim::jqHttpJob("loop", name, "http://127.0.0.1:9/")));
            vorn::protobuf::JQ::Job job;
            if (!reply || reply->type() != nodesim::JQ_JOB || !reply->parse(job)) {
                failure = name + ": " + outcome(reply);
                failed = true;
                return;
            }
            ids.push_back(job.job_id());
            ++scheduled;
        }
    }
};

TEST(JqNodeE2E, ImportsAndListingsAnswerWhileANodeSchedules)
{
    // Each import brings a fresh set of queues and deletes the one before: created and doomed
    // queues live side by side until the import ends.
    constexpr int bulk = 40;
    constexpr int rounds = 4;
    constexpr int perRound = 60;
    DaemonRun daemon;
    withJobQueue(daemon);
    daemon.directives << QStringLiteral("jobqueue.max_queues=%1").arg(2 * bulk + 4);
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains("Orrery Job Queue initialized"); }));
    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(daemon.path(QStringLiteral("run/orreryd.sock")), "jq-import"));

    // The node's queue waits suspended, so its jobs stay; an import wants every queue suspended.
    ASSERT_GT(local.call("jq.add_queue", QJsonObject{{"name", "loop"}, {"suspended", true}}).value("result").toInteger(), 0);
    ASSERT_EQ(local.call("jq.suspend_queues").value("result"), QJsonValue("OK"));
    ASSERT_TRUE(waitFor([&] { return local.call("jq.are_queues_suspended").value("result") == QJsonValue(true); }));

    zmq::context_t context;
    SchedulingNode node;
    std::thread thread([&] { node.run(context, daemon.endpoint()); });
    const auto joinNode = qScopeGuard([&] {
        node.stop = true;
        if (thread.joinable())
            thread.join();
    });

    const auto imported_set = [&](int round) {
        QJsonArray queues{QJsonObject{{"default", true}, {"suspended", true}},
                          QJsonObject{{"name", "loop"}, {"suspended", true}, {"jobs", QJsonArray()}}};
        for (int i = 0; i < bulk; ++i)
            queues.append(QJsonObject{{"name", QStringLiteral("bulk-%1-%2").arg(round % 2).arg(i)},
                                      {"priority", i % 2 ? "high" : "low"},
                                      {"suspended", true},
                                      {"job_defaults", QJsonObject{{"type", "http"}, {"timeout", 30 + i}}}});
        return QJsonObject{{"queues", queues}};
    };
    for (int round = 0; round < rounds; ++round) {
        // The node gets its next jobs and starts on them before the import goes in.
        node.allowance += perRound;
        const int before = node.scheduled;
        ASSERT_TRUE(waitFor([&] { return node.scheduled > before || node.failed; })) << "round " << round;
        const QJsonObject imported = local.call("jq.import_queues", imported_set(round));
        ASSERT_EQ(imported.value("result"), QJsonValue("OK"))
            << "round " << round << ": " << QJsonDocument(imported).toJson().toStdString();
        const QJsonArray queues = local.call("jq.get_queues").value("result").toArray();
        EXPECT_EQ(queues.size(), bulk + 2) << "round " << round;
        const QJsonArray exported = local.call("jq.export_queues").value("result").toObject().value("queues").toArray();
        EXPECT_EQ(exported.size(), bulk + 2) << "round " << round;
        EXPECT_TRUE(listedJobs(local, "loop")) << "round " << round;
        EXPECT_TRUE(local.call("jq.export_queue", QJsonObject{{"queue", "loop"}}).contains("result")) << "round " << round;
        ASSERT_FALSE(node.failed) << node.failure;
    }
    node.importsDone = true;
    node.allowance += perRound;
    ASSERT_TRUE(waitFor([&] { return node.scheduled == node.allowance || node.failed; }));
    node.stop = true;
    thread.join();
    ASSERT_FALSE(node.failed) << node.failure;
    ASSERT_NE(node.firstAfterImports, SIZE_MAX);

    // An import drops the jobs of the queues it brings back: once the queue's worker has taken
    // every change, the queue holds every job that the node scheduled after the last import took
    // the queue, and nothing else.
    std::vector<int64_t> held;
    std::vector<int64_t> suffix;
    const auto settled = [&] {
        const std::optional<QList<qint64>> listed = listedJobs(local, "loop");
        if (!listed)
            return false;
        held.assign(listed->cbegin(), listed->cend());
        std::sort(held.begin(), held.end());
        if (held.size() < node.ids.size() - node.firstAfterImports || held.size() > node.ids.size())
            return false;
        suffix.assign(node.ids.end() - qsizetype(held.size()), node.ids.end());
        std::sort(suffix.begin(), suffix.end());
        return held == suffix;
    };
    EXPECT_TRUE(waitFor(settled)) << "scheduled " << node.ids.size() << " jobs, " << node.firstAfterImports
                                  << " of them before the last import; the queue holds " << held.size();
    // The last import came in after the node's first job of that round: that one went.
    EXPECT_LT(held.size(), node.ids.size());
    EXPECT_EQ(countedJobs(local, "loop"), qint64(held.size()));
    EXPECT_EQ(daemon.stop(), 0);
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
