// The event loops of the fleet and monitoring clients on the core library against the fake daemon:
// Ctrl-C's handler only while a loop runs, restored also when the loop fails.

#include "jq_test_support.h"
#include "orreryctl_console.h"
#include "fleet/vctl_mod_fleet_rpc.h"
#include "monitoring/vctl_mod_mon_rpc.h"

#include <csignal>

using namespace OrreryCtlTest;
using FakeOrreryd::Reply;

namespace {

bool sigint_is_default()
{
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

QByteArray messages(std::initializer_list<const char*> list)
{
    QByteArray out;
    for (const char* m : list)
        out += QByteArray(m) + "\n\n";
    return out;
}

class EventLoop : public FakeDaemonTest
{
};

} // namespace

TEST_F(EventLoop, CtrlCEndsTheLoopAndFailuresRestoreTheDefault)
{
    fake->answer(QStringLiteral("mon.subscribe"),
                 Reply::raw_bytes(messages({R"({"id":1,"result":"OK"})", R"({"event":"mon.other"})",
                                            R"({"event":"mon.issue","params":{"issue_id":1}})",
                                            R"({"event":"mon.issue","params":{"issue_id":2}})", "not json"})));
    OrreryCtl::Mon::Rpc mon(&app());
    mon.subscribe();
    ASSERT_TRUE(sigint_is_default());

    // Ctrl-C in the middle: the loop ends after the message at hand, the default comes back.
    QList<qint64> seen;
    QObject::connect(&mon, &OrreryCtl::Mon::Rpc::issue, [&](const QJsonObject& params) {
        seen.append(params.value("issue_id").toInteger());
        EXPECT_FALSE(sigint_is_default());
        if (seen.size() == 1)
            std::raise(SIGINT);
    });
    mon.read_events();
    EXPECT_EQ(seen, QList<qint64>{1});
    EXPECT_TRUE(sigint_is_default());
    EXPECT_FALSE(OrreryCtl::sigint_received.load());

    // The next loop goes on with what is buffered, up to the message that is no JSON.
    EXPECT_EQ(thrown([&] { mon.read_events(); }), "Failed to parse monitoring event from Orrery daemon");
    EXPECT_EQ(seen, (QList<qint64>{1, 2}));
    EXPECT_TRUE(sigint_is_default());
    EXPECT_FALSE(OrreryCtl::sigint_received.load());
}

TEST_F(EventLoop, FleetLoopPassesOverWhatItDoesNotKnow)
{
    fake->answer(QStringLiteral("fleet.subscribe"),
                 Reply::raw_bytes(messages({R"({"id":1,"result":"OK"})", R"({"id":7})", R"({"event":"fleet.node_state"})",
                                            R"({"event":"FLEET.node_state","params":{"name":"a"}})",
                                            R"({"event":"fleet.node_state","params":[1]})",
                                            R"({"event":"fleet.node_status","params":{"name":"b"}})", "[]"})));
    OrreryCtl::Fleet::Rpc fleet(&app());
    fleet.subscribe();
    QStringList seen;
    QObject::connect(&fleet, &OrreryCtl::Fleet::Rpc::node_state,
                     [&](const QJsonObject& p) { seen.append("state " + p.value("name").toString()); });
    QObject::connect(&fleet, &OrreryCtl::Fleet::Rpc::node_status,
                     [&](const QJsonObject& p) { seen.append("status " + p.value("name").toString()); });
    EXPECT_EQ(thrown([&] { fleet.read_events(); }), "Failed to parse fleet event from Orrery daemon");
    // Params that are no object arrive as an empty one.
    EXPECT_EQ(seen, (QStringList{"state ", "status b"}));
    EXPECT_TRUE(sigint_is_default());
}
