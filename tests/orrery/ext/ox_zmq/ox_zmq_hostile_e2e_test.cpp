// The node link against hostile peers, end to end: the real orreryd with ox_zmq and the test
// plug-ins, and simulated legacy and version-3 nodes that send what a broken or malicious PHP
// node could send.

#include "daemon_harness.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include "vorn/kite.pb.h"
#include "vorn/login.pb.h"
#include "vorn/monitor.pb.h"

#include <gtest/gtest.h>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

// Deep enough that releasing a chain this long by recursion overflows a thread's stack.
constexpr int kChainLength = 1000000;
constexpr int kNestedLength = 300000;
// Building and releasing a million records takes the daemon a while.
constexpr int kSlowReplyMs = 30000;

std::string describe(const std::optional<nodesim::Reply>& reply)
{
    return reply ? reply->describe() : "no reply";
}

// Every entry names the id they all share as its parent, as the issue reproduced it.
std::string selfParentTransactions()
{
    vorn::protobuf::Kite::SqlTransactions msg;
    for (int i = 0; i < kChainLength; ++i) {
        auto* t = msg.add_transaction();
        t->set_id(5);
        t->set_parent_id(5);
    }
    return msg.SerializeAsString();
}

// Each entry nests in the one before it.
std::string nestedTransactions()
{
    vorn::protobuf::Kite::SqlTransactions msg;
    for (int i = 1; i <= kNestedLength; ++i) {
        auto* t = msg.add_transaction();
        t->set_id(uint32_t(i));
        if (i > 1)
            t->set_parent_id(uint32_t(i - 1));
    }
    return msg.SerializeAsString();
}

std::string loginPayload(const std::string& host)
{
    vorn::protobuf::Login::Login login;
    login.set_hostname(host);
    return login.SerializeAsString();
}

// Starts a legacy request whose SQL transactions are the self-parent chain; its id.
std::optional<int32_t> requestHoldingAChain(nodesim::LegacyNode& node)
{
    // Built before the request starts: building it takes long enough on a loaded machine for the
    // request to expire in between.
    const std::string transactions = selfParentTransactions();
    const auto id = node.getRequestId();
    if (!id)
        return std::nullopt;
    EXPECT_EQ(describe(node.send(nodesim::RINIT, *id)), "ACK");
    EXPECT_EQ(describe(node.send(nodesim::KITE_SQL_TRANSACTIONS, *id, transactions)), "ACK");
    return id;
}

// Whether the consumers saw the request end, waiting for it: a million entries take a while to
// decode and release on a loaded two-core machine.
bool ended(const DaemonRun& daemon, qint64 id)
{
    return waitFor([&] { return daemon.feed().contains(QStringLiteral("IPhpReal.rshutdown %1").arg(id)); }, 90000);
}

// The log lines that begin with the text: a forged line would.
int linesStartingWith(const QString& log, const QString& text)
{
    int n = 0;
    for (const QString& line : log.split(QLatin1Char('\n')))
        n += line.startsWith(text) ? 1 : 0;
    return n;
}

} // namespace

TEST(NodeLinkHostileE2E, LegacyTransactionChainsAreReleasedWithoutCrash)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), kSlowReplyMs);

    const auto id = requestHoldingAChain(node);
    ASSERT_TRUE(id);
    // The second message replaces the first: its records are released here.
    EXPECT_EQ(describe(node.send(nodesim::KITE_SQL_TRANSACTIONS, *id, nestedTransactions())), "ACK");
    // Queries resolve against the nested chain, which the request end then releases.
    EXPECT_EQ(describe(node.send(nodesim::KITE_SQL_QUERIES, *id, nodesim::defaultPayload(nodesim::KITE_SQL_QUERIES))),
              "ACK");
    EXPECT_EQ(describe(node.send(nodesim::RSHUTDOWN, *id)), "ACK");

    const auto next = node.getRequestId();
    ASSERT_TRUE(next) << daemon.log().toStdString();
    EXPECT_EQ(*next, *id + 1);
    EXPECT_TRUE(ended(daemon, *id));
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkHostileE2E, LegacyTransactionChainIsReleasedWhenTheRequestTimesOut)
{
    DaemonRun daemon;
    // The expiry check then runs every second.
    daemon.directives << "php_request_timeout=5s";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), kSlowReplyMs);

    const auto id = requestHoldingAChain(node);
    ASSERT_TRUE(id);
    ASSERT_TRUE(ended(daemon, *id)) << daemon.log().toStdString();
    EXPECT_TRUE(node.getRequestId()) << daemon.log().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkHostileE2E, RpcTransactionChainIsReleasedWithoutCrash)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint(), kSlowReplyMs);
    ASSERT_TRUE(node.connect("web1", "host1").isOk());

    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_TRUE(node.rinit(*id).isOk());
    orrery::rpc::kite::v1::NotifyRequest kite;
    kite.mutable_request_id()->set_value(*id);
    auto* sql = kite.mutable_sql_queries();
    for (int i = 0; i < kChainLength; ++i) {
        auto* t = sql->add_transaction();
        t->set_id(5);
        t->set_parent_id(5);
    }
    sql->add_query()->set_transaction_id(5);
    EXPECT_TRUE(node.kite(kite).isOk());
    EXPECT_TRUE(node.rshutdown(*id).isOk()) << daemon.log().toStdString();

    // The record crossed to the main thread and was released there too.
    ASSERT_TRUE(ended(daemon, *id)) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.feed().contains(QStringLiteral("IKiteReal.sql_queries %1").arg(*id)));
    const auto next = node.getRequestId();
    ASSERT_TRUE(next) << daemon.log().toStdString();
    EXPECT_EQ(*next, *id + 1);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkHostileE2E, PeerTextCannotForgeLogLines)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;

    // Legacy: the LOGIN host name, also with a wrong API number, and a monitoring event's name.
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    const std::string host = "web1\nFORGED legacy login\x1b[2J";
    EXPECT_TRUE(legacy.login(host));
    const std::string wrongApi = nodesim::buildFrame(nodesim::LOGIN, std::nullopt, loginPayload(host),
                                                      nodesim::kHeaderVersion, nodesim::kApiVersion + 1);
    EXPECT_EQ(describe(legacy.exchange(wrongApi)), "NACK 'Invalid API version'");
    const auto id = legacy.getRequestId();
    ASSERT_TRUE(id);
    EXPECT_EQ(describe(legacy.send(nodesim::RINIT, *id)), "ACK");
    vorn::protobuf::Monitor::Event event;
    event.set_name("custom\r\nFORGED monitoring event");
    event.set_type(9);
    EXPECT_EQ(describe(legacy.send(nodesim::MON_CUSTOM, *id, event.SerializeAsString())), "ACK");

    // Version 3: node and host names at negotiation, at login and in the registry's lines.
    nodesim::RpcNode node(context, daemon.endpoint());
    const std::string name = "web2\nFORGED rpc node\x1b]0;title\x07";
    EXPECT_EQ(node.connect(name, "host\nFORGED rpc host", 20260101, 20260312).code, 7);
    ASSERT_TRUE(node.connect(name, "host\nFORGED rpc host").isOk());
    ASSERT_TRUE(node.login(name).isOk());
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains(QStringLiteral("' registered")); }));
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();

    const QString log = daemon.log();
    EXPECT_EQ(linesStartingWith(log, QStringLiteral("FORGED")), 0) << log.toStdString();
    EXPECT_FALSE(log.contains(QChar(0x1b))) << log.toStdString();
    EXPECT_FALSE(log.contains(QChar(0x07))) << log.toStdString();
    for (const char* shown : {
             R"(PHP node (hostname: 'web1\nFORGED legacy login\x1b[2J') connected using legacy zeromq API)",
             R"(Received zeromq LOGIN message with wrong API version 20250604 (expected 20250603); node 'web1\nFORGED legacy login\x1b[2J')",
             R"(Invalid type of the monitoring event "custom\r\nFORGED monitoring event")",
             R"(PHP node 'web2\nFORGED rpc node\x1b]0;title\x07' requested vorn-rpc API 20260101..20260312)",
             R"(PHP node 'web2\nFORGED rpc node\x1b]0;title\x07' (hostname: 'host\nFORGED rpc host') connected)",
             R"(PHP node 'web2\nFORGED rpc node\x1b]0;title\x07' (hostname: 'host\nFORGED rpc host') logged in)",
             R"(PHP node 'web2\nFORGED rpc node\x1b]0;title\x07' registered)",
         })
        EXPECT_TRUE(log.contains(QString::fromUtf8(shown))) << shown;
}

TEST(NodeLinkHostileE2E, NodeWithoutClientRecordStillDeliversRequestData)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;

    // Never negotiated, and an id the daemon never gave (as after a daemon restart).
    nodesim::RpcNode never(context, daemon.endpoint());
    nodesim::RpcNode stale(context, daemon.endpoint());
    stale.client().setClientId(999);
    for (nodesim::RpcNode* node : {&never, &stale}) {
        const auto id = node->playRequest();
        ASSERT_TRUE(id) << daemon.log().toStdString();
        EXPECT_TRUE(ended(daemon, *id));
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkHostileE2E, ClientIdsOfOneRunAreNeverValidInTheNext)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    zmq::context_t context;
    const orrery::rpc::v1::UpdateNodeDataRequest data;
    uint32_t earlier = 0;
    {
        nodesim::RpcNode node(context, daemon.endpoint());
        ASSERT_TRUE(node.connect("web1", "host1").isOk());
        earlier = node.client().clientId();
        EXPECT_TRUE(node.updateNodeData(data).isOk());
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();

    // After the restart another node connects first; the id of the earlier run, and a guessed
    // small one, change nothing.
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    nodesim::RpcNode fresh(context, daemon.endpoint());
    ASSERT_TRUE(fresh.connect("web2", "host2").isOk());
    nodesim::RpcNode stale(context, daemon.endpoint());
    stale.client().setClientId(earlier);
    nodesim::RpcNode guessing(context, daemon.endpoint());
    guessing.client().setClientId(1);
    for (nodesim::RpcNode* node : {&stale, &guessing}) {
        const orrery::rpc::Status status = node->updateNodeData(data);
        EXPECT_EQ(std::make_pair(status.code, status.message), std::make_pair(3, std::string("Client is not authenticated")))
            << node->client().clientId();
    }
    EXPECT_TRUE(fresh.updateNodeData(data).isOk());
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}
