// The node link end to end: the real orreryd with ox_zmq and the test plug-ins, and a simulated
// legacy PHP node on a real ZeroMQ socket.

#include "daemon_harness.h"
#include "node_sim.h"

#include "vorn/config.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string describe(const std::optional<nodesim::Reply>& reply)
{
    return reply ? reply->describe() : "no reply";
}

TEST(NodeLinkE2E, LegacyNodePlaysARequest)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint());

    // The login answers with the publish endpoint, and every legacy login is told to upgrade.
    EXPECT_EQ(node.login("web1"), daemon.pubEndpoint());
    EXPECT_TRUE(waitFor([&] {
        return daemon.log().contains("PHP node (hostname: 'web1') connected using legacy zeromq API 20250603. Please "
                                     "upgrade Orrery extension on this node to version 3.0.0 or later.");
    }));

    // Without a request-id source the node link counts itself.
    EXPECT_EQ(node.getRequestId(), 1);
    EXPECT_EQ(node.getRequestId(), 2);

    // The configuration as the store holds it (the recorder stored test.answer = 42).
    const auto confId = node.send(nodesim::GET_CONF_ID);
    ASSERT_TRUE(confId);
    vorn::protobuf::Config::Set set;
    ASSERT_TRUE(set.ParseFromString(std::string(confId->payload())));
    // Two changes so far: the node link's shipped INI directive list and the recorder's value.
    EXPECT_EQ(set.conf_id(), 2u);
    EXPECT_EQ(set.namespaces_size(), 0);
    const auto conf = node.send(nodesim::GET_CONF);
    ASSERT_TRUE(conf);
    ASSERT_TRUE(set.ParseFromString(std::string(conf->payload())));
    ASSERT_EQ(set.namespaces_size(), 2);
    const auto test = std::find_if(set.namespaces().begin(), set.namespaces().end(),
                                   [](const auto& ns) { return ns.name() == "test"; });
    ASSERT_NE(test, set.namespaces().end());
    ASSERT_EQ(test->value_size(), 1);
    EXPECT_EQ(test->value(0).key(), "answer");
    EXPECT_EQ(test->value(0).value_type(), 2);
    EXPECT_EQ(test->value(0).int_value(), 42);

    const auto steps = nodesim::fullRequest();
    const auto replies = node.play(steps);
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_EQ(describe(replies[i]), "ACK") << nodesim::typeName(steps[i].type);
    ASSERT_TRUE(replies[0]);
    EXPECT_EQ(replies[0]->requestId(), 3);

    ASSERT_TRUE(waitFor([&] { return daemon.feed().contains("IPhpReal.rshutdown 3"); }));
    const QStringList expected{
        "IPhpReal.rinit 3",
        "IPhpReal.rinit_data 3",
        "IPhpReal.request_headers 3",
        "IPhpReal.superglobals 3",
        "IPhpReal.superglobals_changed 3",
        "IPhpReal.post_data 3",
        "IKiteReal.functions 3",
        "IKiteReal.storage 3",
        "IKiteReal.sql_queries 3",
        "IPhpReal.php_error 3",
        "IMonitorReal.monitor_event 3",
        "ICodeTracingReal.requested 3",
        "ICodeTracingReal.header 3",
        "ICodeTracingReal.data 3",
        "ICodeTracingReal.add_data 3",
        "IPhpReal.response_headers 3",
        "IPhpReal.response_body 3",
        "IPhpReal.rshutdown_data 3",
        "IPhpReal.rshutdown 3",
    };
    EXPECT_EQ(daemon.feed(), expected) << daemon.record().join('\n').toStdString();

    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkE2E, RequestIdsFromTheRequestIdSource)
{
    DaemonRun daemon;
    // A source whose first id is 0 (not loaded yet), then 1.
    daemon.plugins = QStringList{"test_conf", "test_reqid"};
    daemon.directives << "test_reqid.start=0";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint());
    EXPECT_EQ(describe(node.send(nodesim::GET_REQUEST_ID)), "NACK 'No request ID'");
    EXPECT_EQ(node.getRequestId(), 1);
    EXPECT_TRUE(daemon.log().contains("Using the IPhpRequest interface for request ID values"));
    EXPECT_EQ(daemon.logCount("0MQ socket worker failed to get a valid request ID"), 1);
}

TEST(NodeLinkE2E, MalformedMessagesGetTheirNack)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint());
    using nodesim::buildFrame;
    const std::string emptyPayload;

    struct Case {
        const char* what;
        std::string frame;
        std::string reply;
    };
    const std::string loginPayload = nodesim::defaultPayload(nodesim::LOGIN, "web9");
    const Case cases[] = {
        {"header version 2", buildFrame(nodesim::GET_REQUEST_ID, {}, {}, 2), "NACK 'Invalid message version'"},
        {"API one below", buildFrame(nodesim::GET_REQUEST_ID, {}, {}, 3, 20250602), "NACK 'Invalid API version'"},
        {"type 54", buildFrame(54, {}, {}), "NACK 'Unknown message type'"},
        {"type 4095", buildFrame(4095, {}, {}), "NACK 'Unknown message type'"},
        {"a reply type", buildFrame(nodesim::REQUEST_ID, {}, {}), "NACK 'Unknown 0mq message 5'"},
        {"job queue without its plug-in", buildFrame(nodesim::HAS_QUEUE, {}, {}), "NACK 'Unknown 0mq message 36'"},
        {"request id 0", buildFrame(nodesim::RINIT, 0, {}), "NACK 'Invalid request ID'"},
        {"request id with top bit", buildFrame(nodesim::RINIT, int32_t(0x80000001u), {}), "NACK 'Invalid request ID'"},
        {"request-scoped without id", buildFrame(nodesim::RSHUTDOWN, {}, {}).substr(0, 12), "NACK 'Invalid message'"},
        {"untracked request data", buildFrame(nodesim::KITE_FUNCTIONS, 999, nodesim::defaultPayload(14)),
         "NACK 'Unknown request ID'"},
        {"untracked monitoring data", buildFrame(nodesim::MON_CUSTOM, 999, nodesim::defaultPayload(31)),
         "NACK 'Unknown request ID'"},
        {"a request started", buildFrame(nodesim::RINIT, 5, {}), "ACK"},
        {"payload that does not parse", buildFrame(nodesim::RINIT_DATA, 5, "\xff\xff\xff"),
         "NACK 'Invalid RINIT_DATA message'"},
        {"login that does not parse", buildFrame(nodesim::LOGIN, {}, "\xff\xff\xff"),
         "NACK 'Invalid LOGIN request'"},
        {"RPC magic with flags 2 is legacy", std::string("OR\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12),
         "NACK 'Invalid message version'"},
        {"empty frame", std::string(), "NACK 'Empty message'"},
        {"untracked RSHUTDOWN", buildFrame(nodesim::RSHUTDOWN, 777, {}), "ACK"},
        {"untracked code trace", buildFrame(nodesim::CT_HEADER, 778, nodesim::defaultPayload(33)),
         "NACK 'Unknown request ID'"},
        {"wrong API login", buildFrame(nodesim::LOGIN, {}, loginPayload, 3, 20250602), "NACK 'Invalid API version'"},
        {"wrong API login again", buildFrame(nodesim::LOGIN, {}, loginPayload, 3, 20250602),
         "NACK 'Invalid API version'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(node.exchange(c.frame)), c.reply) << c.what;

    // None of them rebuilt the sockets; the wrong-API login of one host warns once, then informs.
    EXPECT_EQ(daemon.logCount("re-connecting"), 0);
    // An id with the top bit set is named as such, not as a zero id.
    EXPECT_EQ(daemon.logCount("with zero request ID"), 1);
    EXPECT_EQ(daemon.logCount("0MQ socket worker received a message 10 with the request ID 2147483649 outside 1 to "
                              "2147483647"),
              1);
    const QString wrongLogin("Received zeromq LOGIN message with wrong API version 20250602 (expected 20250603); node 'web9'");
    const QStringList lines = daemon.log().split('\n');
    EXPECT_EQ(lines.filter(wrongLogin).filter("WARN").size(), 1);
    EXPECT_EQ(lines.filter(wrongLogin).filter("INFO").size(), 1);
    // A code-trace header of a request that never started opens nothing.
    EXPECT_FALSE(daemon.feed().contains("ICodeTracingReal.header 778"));
    EXPECT_FALSE(daemon.feed().contains("IPhpReal.rshutdown 777"));
}

TEST(NodeLinkE2E, FrameShorterThanTheHeaderIsRefusedAndTheSocketsStay)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), 2500);
    ASSERT_EQ(node.getRequestId(), 1);
    ASSERT_EQ(describe(node.send(nodesim::RINIT)), "ACK");

    // Eleven bytes: refused, and the same sockets go on with the request in progress.
    const auto refused = node.exchange(std::string(11, '\x30'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->describe(), "NACK 'Invalid message'");
    EXPECT_EQ(node.getRequestId(), 2);
    node.setCurrentRequestId(1);
    EXPECT_EQ(describe(node.send(nodesim::KITE_FUNCTIONS, 1, nodesim::defaultPayload(nodesim::KITE_FUNCTIONS))),
              "ACK");
    EXPECT_EQ(describe(node.send(nodesim::RSHUTDOWN, 1)), "ACK");
    EXPECT_TRUE(waitFor([&] { return daemon.feed().contains("IPhpReal.rshutdown 1"); }));
    EXPECT_EQ(daemon.logCount("re-connecting"), 0);
    EXPECT_EQ(daemon.logCount("0MQ REP socket is listening"), 1);
}

TEST(NodeLinkE2E, BusyPortFailsTheStart)
{
    DaemonRun daemon;
    zmq::context_t context;
    zmq::socket_t squatter(context, zmq::socket_type::rep);
    squatter.bind(daemon.endpoint());

    const QString failure = QStringLiteral("Failed to bind 0MQ REP socket to %1 : (98) Address already in use")
                                .arg(q(daemon.endpoint()));
    EXPECT_EQ(daemon.runToEnd(), 1) << daemon.output.toStdString();
    EXPECT_TRUE(daemon.log().contains(failure)) << daemon.log().toStdString();
    EXPECT_FALSE(daemon.log().contains("0MQ PUB socket is listening"));

    // Daemonised, the parent reports the failure as well.
    DaemonRun detached;
    detached.repPort = daemon.repPort;
    EXPECT_EQ(detached.runToEnd({"-D", "-p", detached.path("orreryd.pid")}), 1) << detached.output.toStdString();
    EXPECT_TRUE(waitFor([&] { return detached.log().contains(failure); }));
}

// The node link listens on an IPv6 endpoint and answers a node that comes over it.
TEST(NodeLinkE2E, ListensOnAnIPv6Endpoint)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "this machine has no ::1";
    probe.close();
    DaemonRun daemon;
    daemon.host = "[::1]";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("0MQ REP socket is listening on %1").arg(q(daemon.endpoint()))));

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint());
    EXPECT_EQ(node.login("web6"), daemon.pubEndpoint());
    EXPECT_EQ(node.getRequestId(), 1);
    EXPECT_EQ(describe(node.send(nodesim::RINIT)), "ACK");
    EXPECT_TRUE(waitFor([&] { return daemon.feed().contains("IPhpReal.rinit 1"); })) << daemon.log().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST(NodeLinkE2E, PeerOutsideTheAllowListIsRefused)
{
    DaemonRun daemon;
    daemon.directives << "daemon_allowed_peers=10.9.9.9, fd00::/8";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), 1500);
    EXPECT_FALSE(node.login("intruder"));
    EXPECT_TRUE(waitFor([&] {
        return daemon.log().contains("Refused a 0MQ connection from 127.0.0.1: the address is not in "
                                     "daemon_allowed_peers");
    }));
    EXPECT_FALSE(daemon.log().contains("intruder"));
}

TEST(NodeLinkE2E, SilentRequestEndsAfterTheTimeout)
{
    DaemonRun daemon;
    daemon.directives << "php_request_timeout=2s";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint());
    ASSERT_EQ(node.getRequestId(), 1);
    ASSERT_EQ(describe(node.send(nodesim::RINIT)), "ACK");

    ASSERT_TRUE(waitFor([&] { return daemon.feed().contains("IPhpReal.rshutdown 1"); }, 10000));
    EXPECT_EQ(daemon.feed(), (QStringList{"IPhpReal.rinit 1", "IPhpReal.rshutdown 1"}));
    EXPECT_TRUE(daemon.log().contains("PHP request with ID 1 ended after "));

    // The late end data of the dropped request is refused (nothing would keep it); its end is
    // acknowledged and not announced again.
    EXPECT_EQ(describe(node.send(nodesim::RSHUTDOWN_DATA, 1, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))),
              "NACK 'Unknown request ID'");
    EXPECT_EQ(describe(node.send(nodesim::RSHUTDOWN, 1)), "ACK");
    EXPECT_EQ(describe(node.send(nodesim::KITE_ERROR, 1, nodesim::defaultPayload(nodesim::KITE_ERROR))),
              "NACK 'Unknown request ID'");
    daemon.stop();
    EXPECT_EQ(daemon.feed(), (QStringList{"IPhpReal.rinit 1", "IPhpReal.rshutdown 1"}));
}

// One node's large messages are decoded off the socket worker, in the order the node sent them,
// while another node's small requests are answered all along. The first node pipelines a request's
// data on one connection (a dealer socket, as a request socket would frame it): three large frames
// and three small ones behind them. A worker that decoded them itself would answer the other node
// once between two large frames at most.
TEST(NodeLinkE2E, LargeFramesOfOneNodeHoldUpNoOtherNode)
{
    DaemonRun daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    zmq::context_t context;
    nodesim::LegacyNode setup(context, daemon.endpoint(), 60000);
    const auto id = setup.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(describe(setup.send(nodesim::RINIT, *id)), "ACK");

    // 24 MB of one-byte entries each: far past the data bound, which is decoded whole.
    const std::size_t size = std::size_t(24) << 20;
    const std::string headers = nodesim::repeatedTo(nodesim::lengthField(1, "a"), size);
    const std::string superglobals = nodesim::lengthField(
        1, nodesim::lengthField(1, "_SERVER") +
               nodesim::repeatedTo(nodesim::lengthField(2, nodesim::lengthField(1, "a")), size));
    const std::vector<std::string> frames{
        nodesim::buildFrame(nodesim::KITE_REQUEST_HEADERS, *id, headers),
        nodesim::buildFrame(nodesim::KITE_SUPERGLOBALS, *id, superglobals),
        nodesim::buildFrame(nodesim::KITE_RESPONSE_HEADERS, *id, headers),
        nodesim::buildFrame(nodesim::KITE_RAW_POST_DATA, *id, nodesim::defaultPayload(nodesim::KITE_RAW_POST_DATA)),
        nodesim::buildFrame(nodesim::RSHUTDOWN_DATA, *id, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)),
        nodesim::buildFrame(nodesim::RSHUTDOWN, *id, {}),
    };

    // The other node asks for request ids one after the other all along.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread other([&] {
        nodesim::LegacyNode node(context, daemon.endpoint(), 60000);
        while (!done)
            if (node.getRequestId())
                ++answered;
    });

    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 120000);
    dealer.connect(daemon.endpoint());
    for (const std::string& frame : frames) {
        dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(frame), zmq::send_flags::none);
    }
    // From the moment the first large frame is being handled...
    const bool started = waitFor([&] { return daemon.log().contains("RECV message 19"); }, 120000);
    const int before = answered;
    std::vector<std::string> replies;
    int duringLarge = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        zmq::message_t delimiter, reply;
        if (!dealer.recv(delimiter) || !dealer.recv(reply))
            break;
        replies.push_back(nodesim::Reply{reply.to_string()}.describe());
        // ...until the last large one is answered.
        if (i == 2)
            duringLarge = answered - before;
    }
    done = true;
    other.join();
    ASSERT_TRUE(started) << daemon.log().toStdString();
    EXPECT_EQ(replies, std::vector<std::string>(frames.size(), "ACK"));
    EXPECT_GE(duringLarge, 10) << "the other node was answered " << duringLarge << " times";

    // Handed on in the order the node sent them: the small frames waited for the large ones.
    ASSERT_TRUE(waitFor([&] { return daemon.feed().contains(QString("IPhpReal.rshutdown %1").arg(*id)); }));
    QStringList expected;
    for (const char* name : {"rinit", "request_headers", "superglobals", "superglobals_changed", "response_headers",
                             "post_data", "rshutdown_data", "rshutdown"})
        expected << QString("IPhpReal.%1 %2").arg(name).arg(*id);
    EXPECT_EQ(daemon.feed(), expected) << daemon.record().join('\n').toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

} // namespace
