// Rights withdrawn while sessions live, end to end: the real orreryd with the node link, the
// sessions, the TCP transport, the configuration store, kite_db, kite_mq and the job queue. Users
// seeded in the user database hold single bits; what an administrator changes there behind the
// daemon's back (a withdrawn bit, a disabled or removed user, a group left) reaches the live feeds
// and the sessions opened before, without another login.

#include "../ox_jq/jq_api_e2e_support.h"

#include <node_sim.h>

using namespace jqtest;

namespace {

class LiveRightsE2E : public ApiDaemonFixture
{
protected:
    zmq::context_t context;

    void SetUp() override
    {
        more_plugins << extension("kite_db") << extension("kite_mq");
        ApiDaemonFixture::SetUp();
    }

    // A TCP client logged in as the seeded user, and its session id.
    std::pair<std::unique_ptr<JsonLineClient>, std::string> login(const QString& name)
    {
        auto client = std::make_unique<JsonLineClient>();
        EXPECT_TRUE(client->connect_tcp(tcp_port));
        const QJsonObject reply = client->login(name, name + "-pw");
        EXPECT_TRUE(reply.contains("result")) << shown(reply);
        return {std::move(client), reply.value("result").toObject().value("sid").toString().toStdString()};
    }

    // A whole inspected request for the session; true when the node got every answer.
    bool play_request(const std::string& sid)
    {
        nodesim::LegacyNode node(context, daemon.endpoint());
        for (const auto& reply : node.play(nodesim::fullRequest(sid)))
            if (!reply)
                return false;
        return true;
    }

    QString call_error(JsonLineClient& client, const char* method)
    {
        return error(client.call(QLatin1String(method)));
    }
};

TEST_P(LiveRightsE2E, FeedsDropASubscriberOnceItsReadBitIsGone)
{
    seed("watcher", Read);
    set_bits("watcher", Read, "kite");
    auto [watcher, sid] = login("watcher");
    EXPECT_EQ(watcher->call("kite.subscribe").value("result"), QJsonValue("OK"));
    EXPECT_EQ(watcher->call("jq.subscribe").value("result"), QJsonValue("OK"));
    ASSERT_TRUE(play_request(sid));
    EXPECT_FALSE(watcher->wait_event("kite.RSHUTDOWN").isEmpty()) << daemon.log().toStdString();
    auto admin = user("admin2");
    ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "seen"})")).value("result").isDouble());
    EXPECT_FALSE(watcher->wait_event("jq.queue_status").isEmpty());

    // Both bits withdrawn; a second login of the same user reads them at once.
    set_bits("watcher", None, "kite");
    set_bits("watcher", None);
    login("watcher");
    watcher->take_events();
    ASSERT_TRUE(play_request(sid));
    ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "unseen"})")).value("result").isDouble());
    ASSERT_TRUE(play_request(sid));
    ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "unseen2"})")).value("result").isDouble());
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("may no longer read 'kite'"); })) << daemon.log().toStdString();
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains("may no longer read 'jq'"); }));
    // The next message is the reply to the watcher's own call: no notification came before it.
    EXPECT_EQ(error(watcher->call("kite.subscribe")), "-32000 Not authorized");
    EXPECT_EQ(watcher->take_events(), QStringList());
    EXPECT_EQ(daemon.logCount("may no longer read 'kite'; its subscription is removed"), 1) << daemon.log().toStdString();
    EXPECT_EQ(daemon.logCount("may no longer read 'jq'; its subscription is removed"), 1) << daemon.log().toStdString();
}

TEST_P(LiveRightsE2E, DisabledRemovedOrRegroupedUsersLoseTheirRightsInLiveSessions)
{
    for (const char* name : {"carol", "dave", "erin"})
        seed(name, Read);
    auto [carol, carol_sid] = login("carol");
    auto [dave, dave_sid] = login("dave");
    auto [erin, erin_sid] = login("erin");
    for (JsonLineClient* c : {carol.get(), dave.get(), erin.get()}) {
        EXPECT_TRUE(c->call("jq.get_queues").value("result").isArray());
        EXPECT_EQ(c->call("jq.subscribe").value("result"), QJsonValue("OK"));
    }

    // Behind the daemon's back, as the control tool does it.
    user_sql("UPDATE {prefix}_users SET is_disabled=:on WHERE name='carol'", {{":on", true}});
    const QVariant dave_id = user_sql("SELECT id FROM {prefix}_users WHERE name='dave'");
    user_sql("DELETE FROM {prefix}_user_groups WHERE user_id=:u", {{":u", dave_id}});
    user_sql("DELETE FROM {prefix}_users WHERE id=:u", {{":u", dave_id}});
    const QVariant erin_id = user_sql("SELECT id FROM {prefix}_users WHERE name='erin'");
    user_sql("DELETE FROM {prefix}_user_groups WHERE user_id=:u", {{":u", erin_id}});
    const QVariant nobody_group = user_sql("SELECT id FROM {prefix}_groups WHERE name='nobody-group'");
    user_sql("INSERT INTO {prefix}_user_groups (user_id, group_id) VALUES (:u, :g)", {{":u", erin_id}, {":g", nobody_group}});

    // A disabled or removed user's sessions end: the connection must log in again.
    EXPECT_TRUE(waitFor([&] { return call_error(*carol, "jq.get_queues") == "-32000 Temporary session"; }, 10000))
        << daemon.log().toStdString();
    EXPECT_TRUE(waitFor([&] { return call_error(*dave, "jq.get_queues") == "-32000 Temporary session"; }, 10000));
    EXPECT_EQ(error(carol->login("carol", "carol-pw")), "-32001 User is disabled. Contact your administrator.");
    // A user who changed groups keeps the session with the new group's rights.
    EXPECT_TRUE(waitFor([&] { return call_error(*erin, "jq.get_queues") == "-32000 Not authorized"; }, 10000));
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("carol")) && daemon.log().contains(QStringLiteral("is disabled: its session")))
        << daemon.log().toStdString();

    // None of them hears of the job queue any more.
    auto admin = user("admin2");
    ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "after"})")).value("result").isDouble());
    auto [probe, probe_sid] = login("admin2");
    EXPECT_EQ(probe->call("jq.subscribe").value("result"), QJsonValue("OK"));
    ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "after2"})")).value("result").isDouble());
    EXPECT_FALSE(probe->wait_event("jq.queue_status").isEmpty());
    for (JsonLineClient* c : {carol.get(), dave.get(), erin.get()}) {
        c->call("jq.version");
        for (const QString& event : c->take_events())
            EXPECT_NE(event, "jq.queue_status");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LiveRightsE2E, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
