// The configuration service end to end: the real orreryd with the store, the session plug-in and
// the node link, and a simulated version-3 node on a real ZeroMQ socket.

#include "../ox_zmq/daemon_harness.h"
#include "node_sim_rpc.h"

#include <ox_conf_rpc.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using OxZmqTest::DaemonRun;
namespace pb = orrery::rpc::config::v1;
using Service = pb::ConfigService;

} // namespace

TEST(ConfRpcE2E, NodeReadsSetsAndPollsTheConfiguration)
{
    DaemonRun daemon;
    daemon.plugins = {OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/ox_conf.so")};
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    EXPECT_FALSE(daemon.log().contains("config RPC service will not be available"));
    EXPECT_FALSE(daemon.log().contains("Failed to register config RPC"));

    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    auto& client = node.client();

    pb::GetSystemUuidResponse uuid;
    ASSERT_TRUE(client.call(Service::ServiceName, Service::MethodGetSystemUuid, pb::GetSystemUuidRequest(), &uuid).isOk());
    EXPECT_FALSE(uuid.system_uuid().empty());

    // A node learns the current update id from every reply; nothing of topic 1 is newer yet.
    orrery::rpc::UpdatesReply updates;
    ASSERT_TRUE(node.pollUpdates(0, 1, updates).isOk());
    const uint64_t seen = client.updateId();
    client.setSeenUpdateId(seen);
    ASSERT_TRUE(node.pollUpdates(seen, 1, updates).isOk());
    EXPECT_EQ(client.changedTopics() & 1u, 0u);

    // A change of the configuration: the store answers the new id.
    pb::SetValueRequest set;
    set.mutable_ns()->set_name("app");
    set.mutable_key()->set_name("limit");
    set.mutable_value()->set_int_value(42);
    pb::SetValueResponse setReply;
    ASSERT_TRUE(client.call(Service::ServiceName, Service::MethodSetValue, set, &setReply).isOk());
    EXPECT_NE(setReply.conf_id(), 0u);

    // The change reaches the main thread and takes a fresh update id: the next poll carries the
    // whole configuration on topic 1.
    pb::Values values;
    ASSERT_TRUE(OxZmqTest::waitFor([&] {
        updates.Clear();
        if (!node.pollUpdates(seen, 1, updates).isOk())
            return false;
        for (const auto& update : updates.update()) {
            if (update.topic() == 1 && values.ParseFromString(update.data()))
                return true;
        }
        return false;
    }));
    EXPECT_GT(client.updateId(), seen);
    EXPECT_EQ(values.conf_id(), setReply.conf_id());
    // The whole configuration: the node link's shipped INI directive list and the new value.
    const auto app = std::find_if(values.entries().begin(), values.entries().end(),
                                  [](const auto& entry) { return entry.ns().name() == "app"; });
    ASSERT_NE(app, values.entries().end());
    ASSERT_EQ(app->values_size(), 1);
    EXPECT_EQ(app->values(0).key().name(), "limit");
    EXPECT_EQ(app->values(0).int_value(), 42);

    // The service answers the stored values, and a missing one with its status.
    pb::GetValueRequest get;
    get.mutable_ns()->set_name("app");
    get.mutable_key()->set_name("limit");
    pb::GetValueResponse got;
    ASSERT_TRUE(client.call(Service::ServiceName, Service::MethodGetValue, get, &got).isOk());
    EXPECT_EQ(got.value().int_value(), 42);
    get.mutable_key()->set_name("absent");
    const auto missing = client.call(Service::ServiceName, Service::MethodGetValue, get, &got);
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.message, "config value not found");

    pb::GetValuesResponse all;
    ASSERT_TRUE(client.call(Service::ServiceName, Service::MethodGetValues, pb::GetValuesRequest(), &all).isOk());
    EXPECT_EQ(all.values().SerializeAsString(), values.SerializeAsString());

    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// A peer that never negotiated, or names an id the daemon never gave, may read the configuration
// but not change it.
TEST(ConfRpcE2E, CallerWithoutClientRecordCannotChangeTheConfiguration)
{
    DaemonRun daemon;
    daemon.plugins = {OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/ox_conf.so")};
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;

    pb::SetValueRequest set;
    set.mutable_ns()->set_name("monitor");
    set.mutable_key()->set_name("rules");
    set.mutable_value()->set_json_value("[]");
    pb::GetValueRequest get;
    get.mutable_ns()->set_name("monitor");
    get.mutable_key()->set_name("rules");

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    pb::SetValueResponse setReply;
    ASSERT_TRUE(node.client().call(Service::ServiceName, Service::MethodSetValue, set, &setReply).isOk());
    const uint64_t confId = setReply.conf_id();

    nodesim::RpcNode never(context, daemon.endpoint());
    nodesim::RpcNode stale(context, daemon.endpoint());
    stale.client().setClientId(999);
    set.mutable_value()->set_json_value(R"([{"forged": true}])");
    for (nodesim::RpcNode* caller : {&never, &stale}) {
        pb::SetValueResponse refused;
        const auto status = caller->client().call(Service::ServiceName, Service::MethodSetValue, set, &refused);
        EXPECT_EQ(status.code, 3);
        EXPECT_EQ(status.message, "Client is not authenticated");
        EXPECT_EQ(refused.conf_id(), 0u);

        // Reading is still open to it.
        pb::GetValueResponse got;
        ASSERT_TRUE(caller->client().call(Service::ServiceName, Service::MethodGetValue, get, &got).isOk());
        EXPECT_EQ(got.value().json_value(), "[]");
        pb::GetConfIdResponse id;
        ASSERT_TRUE(
            caller->client().call(Service::ServiceName, Service::MethodGetConfId, pb::GetConfIdRequest(), &id).isOk());
        EXPECT_EQ(id.conf_id(), confId);
    }
    // Told once for the method in the interval, the other counted.
    EXPECT_EQ(daemon.logCount("Refused orrery.rpc.config.v1.ConfigService.SetValue from a PHP node"), 1)
        << daemon.log().toStdString();
    EXPECT_EQ(daemon.logCount("from a PHP node without a negotiated client (client id 0)"), 1);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}
