// Version-3 nodes end to end: the real orreryd with ox_zmq and the test plug-ins, and simulated
// RPC nodes on real ZeroMQ sockets.

#include "daemon_harness.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

// The feed lines with the request id taken out, sorted: what the consumers saw of one request.
QStringList kinds(const QStringList& feed, qint64 id)
{
    QStringList out;
    const QString suffix = QStringLiteral(" %1").arg(id);
    for (const QString& line : feed) {
        if (line.endsWith(suffix))
            out << line.left(line.size() - suffix.size());
    }
    // A version-3 node uploads a dump part in several frames, a legacy node in one.
    out.removeDuplicates();
    out.sort();
    return out;
}

} // namespace

TEST(NodeLinkRpcE2E, NegotiationLoginAndUpdates)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;

    // Versions outside the daemon's range get their status and text.
    nodesim::RpcNode old(context, daemon.endpoint());
    auto status = old.connect("old-node", "old-host", 20260101, 20260312);
    EXPECT_EQ(status.code, 7);
    EXPECT_EQ(status.message, "Unsupported API version");
    status = old.connect("old-node", "old-host", 0, 0);
    EXPECT_EQ(status.code, 7);
    EXPECT_EQ(status.message, "Client did not provide any supported API versions");

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1", 20260313, 30000000).isOk());
    // Each run counts from an unpredictable base of its own.
    EXPECT_NE(node.client().clientId(), 0u);
    EXPECT_TRUE(waitFor([&] {
        return daemon.log().contains("PHP node 'web1' (hostname: 'host1') connected using vorn-rpc API version 20260811");
    }));

    // The login enters the node registry and asks for the node data.
    orrery::rpc::v1::LoginReply reply;
    ASSERT_TRUE(node.login("web1", &reply).isOk());
    EXPECT_TRUE(reply.has_daemon_version());
    EXPECT_TRUE(reply.has_node_data_trigger());
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("PHP node 'web1' registered"); }));
    orrery::rpc::v1::UpdateNodeDataRequest data;
    data.mutable_modules()->add_module()->set_name("json");
    EXPECT_TRUE(node.updateNodeData(data).isOk());

    // A node that never connected is not authenticated for node data.
    nodesim::RpcNode stranger(context, daemon.endpoint());
    status = stranger.updateNodeData(data);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.message, "Client is not authenticated");

    // Update polls: a node that has seen nothing is told every topic changed; nothing to collect
    // while no topic provider has data.
    orrery::rpc::UpdatesReply updates;
    ASSERT_TRUE(node.pollUpdates(0, 0, updates).isOk());
    EXPECT_EQ(node.client().changedTopics(), 0xFFFFFFFFu);
    EXPECT_EQ(node.client().updateId(), 1u);
    EXPECT_EQ(updates.update_size(), 0);
    node.client().setSeenUpdateId(1);
    ASSERT_TRUE(node.pollUpdates(1, 0, updates).isOk());
    EXPECT_EQ(node.client().changedTopics(), 0u);

    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkRpcE2E, SameRequestOverBothPathsGivesTheSameFeed)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;

    nodesim::LegacyNode legacy(context, daemon.endpoint());
    const auto legacyReplies = legacy.play(nodesim::fullRequest());
    ASSERT_TRUE(legacyReplies[0]);
    const int32_t legacyId = legacyReplies[0]->requestId();

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto rpcId = node.playRequest();
    ASSERT_TRUE(rpcId);
    // One counter serves both paths: the second request does not reuse the first one's id.
    EXPECT_EQ(legacyId, 1);
    EXPECT_EQ(*rpcId, 2);

    ASSERT_TRUE(waitFor([&] { return daemon.feed().contains(QStringLiteral("IPhpReal.rshutdown %1").arg(*rpcId)); }));
    const QStringList feed = daemon.feed();
    const QStringList viaLegacy = kinds(feed, legacyId);
    EXPECT_TRUE(viaLegacy.contains("IKiteReal.sql_queries") && viaLegacy.contains("ICodeTracingReal.add_data") &&
                viaLegacy.contains("IPhpReal.superglobals_changed"))
        << viaLegacy.join(' ').toStdString();
    EXPECT_EQ(kinds(feed, *rpcId), viaLegacy) << daemon.record().join('\n').toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkRpcE2E, RequestDataRefusals)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());

    orrery::rpc::php::v1::NotifyRequest note = nodesim::rinitNotification(0);
    auto status = node.notify(note);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status.message, "Invalid request ID");
    note = nodesim::rinitNotification(4242);
    status = node.notify(note);
    EXPECT_EQ(status.code, 5);
    EXPECT_EQ(status.message, "Unknown request ID");
    EXPECT_EQ(node.rshutdown(4242).code, 5);

    orrery::rpc::codetrace::v1::UploadRequest up;
    up.mutable_request_id()->set_value(4242);
    up.set_frames(2);
    up.mutable_data();
    status = node.upload(up, {"a", "b", "c"});
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status.message, "Invalid number of attachment frames");

    // A legacy node goes on being served on the same socket.
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    EXPECT_TRUE(legacy.getRequestId());
}

TEST(NodeLinkRpcE2E, PeerOutsideTheAllowListGetsNoRpcAnswer)
{
    DaemonRun daemon;
    daemon.directives << "daemon_allowed_peers=10.9.9.9";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint(), 1500);
    EXPECT_FALSE(node.connect("intruder", "intruder").isOk());
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("Refused a 0MQ connection from 127.0.0.1"); }));
    EXPECT_FALSE(daemon.log().contains("intruder"));
}
