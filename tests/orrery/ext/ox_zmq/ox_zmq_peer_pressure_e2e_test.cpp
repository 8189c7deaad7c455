// Peers that press on the node socket itself, end to end against the real orreryd: a peer that
// pipelines (a DEALER) gets its replies in the order it sent its messages, and cannot make the
// daemon hold its frames past the socket's bound; node data and job-queue calls of many small
// entries are handled off the socket worker under a bound while another node is answered; frames
// shorter than the legacy header are refused without rebuilding the sockets; invalid frames in a
// flood are told once per kind with their count, not once each.

#include "../../../tools/test_time.h"
#include "daemon_harness.h"
#include "node_sim.h"
#include "node_sim_pipeliner.h"
#include "node_sim_rpc.h"

#include <vrpc_services.h>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using OxZmqTest::DaemonRun;
using nodesim::lengthField;
using nodesim::repeatedTo;

constexpr int kReplyWaitMs = 120000;

using nodesim::Pipeliner;

std::string describe(const std::optional<std::string>& body)
{
    return body ? nodesim::Reply{*body}.describe() : std::string("no reply");
}

// A version-3 call's frame; `clientId` names a connected node (0: none).
std::string callFrame(const char* service, uint32_t method, const std::string& body, uint32_t clientId = 0)
{
    orrery::rpc::frame::CallHeader header;
    header.set_client_id(clientId);
    header.set_service(service);
    header.set_method(method);
    return orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindCall, header, body);
}

// The status code of a version-3 reply; -1 for none.
int32_t statusOf(const std::optional<std::string>& reply)
{
    uint8_t kind = 0;
    orrery::rpc::frame::ReplyHeader header;
    std::string_view rest;
    if (!reply || !orrery::rpc::FrameCodec::decode(*reply, kind, header, rest))
        return -1;
    return header.status_code();
}

// Another node that asks for the configuration id again and again on a thread of its own, counting
// its answers and its slowest round trip, until stopped.
class SteadyNode {
public:
    SteadyNode(zmq::context_t& context, std::string endpoint)
        : m_thread([this, &context, endpoint] { run(context, endpoint); })
    {
    }
    ~SteadyNode() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int answers() const { return m_answers.load(); }
    int missed() const { return m_missed.load(); }
    qint64 slowestMs() const { return m_slowestMs.load(); }
    // Starts counting afresh.
    void restart()
    {
        m_answers = 0;
        m_slowestMs = 0;
    }

private:
    void run(zmq::context_t& context, const std::string& endpoint)
    {
        nodesim::LegacyNode node(context, endpoint, 30000);
        const std::string frame = nodesim::buildFrame(nodesim::GET_CONF_ID, std::nullopt, "");
        while (!m_stop) {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = node.exchange(frame);
            const qint64 ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (!reply || reply->type() != nodesim::CONF_ID) {
                ++m_missed;
                continue;
            }
            ++m_answers;
            if (ms > m_slowestMs)
                m_slowestMs = ms;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
    std::atomic<int> m_missed{0};
    std::atomic<qint64> m_slowestMs{0};
    std::thread m_thread;
};

class PeerPressureE2E : public ::testing::Test {
protected:
    DaemonRun daemon;
    zmq::context_t context;

    qint64 pid() const { return daemon.process.processId(); }
};

// A large request-data message goes to the decode pool; what the peer sends behind it without
// waiting is answered after it (the small ones were answered first).
TEST_F(PeerPressureE2E, APipeliningPeerGetsItsRepliesInOrder)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint(), kReplyWaitMs);
    const auto id = legacy.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(legacy.send(nodesim::RINIT, *id)->describe(), "ACK");

    const std::string headers =
        nodesim::buildFrame(nodesim::KITE_REQUEST_HEADERS, *id, repeatedTo(lengthField(1, ""), std::size_t(45) << 19));
    const std::string confId = nodesim::buildFrame(nodesim::GET_CONF_ID, std::nullopt, "");
    const std::string requestId = nodesim::buildFrame(nodesim::GET_REQUEST_ID, std::nullopt, "");
    Pipeliner peer(context, daemon.endpoint(), kReplyWaitMs);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        peer.send(headers);
        peer.send(confId);
        peer.send(requestId);
        const std::string first = describe(peer.receive());
        EXPECT_TRUE(first == "ACK" || first.rfind("NACK", 0) == 0) << first;
        EXPECT_EQ(describe(peer.receive()).rfind("CONF_ID", 0), 0u);
        EXPECT_EQ(describe(peer.receive()).rfind("REQUEST_ID", 0), 0u);
    }
    EXPECT_EQ(legacy.send(nodesim::RSHUTDOWN, *id)->describe(), "ACK");
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// One-byte frames every half second: each refused, the sockets kept, and another node answered
// all along.
TEST_F(PeerPressureE2E, ShortFramesAreRefusedWithoutRebuildingTheSockets)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    SteadyNode steady(context, daemon.endpoint());
    ASSERT_TRUE(OxZmqTest::waitFor([&] { return steady.answers() >= 20; }, 60000));
    const auto before = std::chrono::steady_clock::now();
    steady.restart();
    QThread::msleep(2000);
    const int answersBefore = steady.answers();
    const double secondsBefore = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();

    // A refusal is a quick answer: a missing one shows without a long wait.
    Pipeliner peer(context, daemon.endpoint(), 10000);
    steady.restart();
    const auto during = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        peer.send(std::string_view("x", 1));
        EXPECT_EQ(describe(peer.receive()), "NACK 'Invalid message'");
        QThread::msleep(500);
    }
    const int answersDuring = steady.answers();
    const double secondsDuring = std::chrono::duration<double>(std::chrono::steady_clock::now() - during).count();
    steady.stop();

    const double share = (answersDuring / secondsDuring) / std::max(answersBefore / secondsBefore, 1e-9);
    std::printf("[ figures  ] another node: %.0f answers/s before, %.0f during the short frames (%.2f), slowest %lld ms\n",
                answersBefore / secondsBefore, answersDuring / secondsDuring, share, (long long)steady.slowestMs());
    EXPECT_EQ(steady.missed(), 0);
    // The share is a figure, not a check: other work on the machine moves it (0.04 while each short
    // frame rebuilt the sockets, about 1 on a quiet machine). The rebuild itself is checked below.
    EXPECT_GT(answersDuring, 0);
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("re-connecting"))) << daemon.log().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// A peer pipelining 300 frames of 10 MB, while node-data calls of many small entries are handled
// (on the worker, they held it for seconds): ZeroMQ stops reading the peer at the socket's bound
// instead of queueing every frame.
TEST_F(PeerPressureE2E, APeerPipeliningLargeFramesStaysWithinTheSocketBound)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    const std::size_t size = std::size_t(10) << 20;
    const std::string nodeData = callFrame(orrery::rpc::v1::DaemonService::ServiceName,
                                           orrery::rpc::v1::DaemonService::UpdateNodeData,
                                           lengthField(2, repeatedTo(lengthField(1, ""), size)));
    std::vector<std::unique_ptr<zmq::socket_t>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<zmq::socket_t>(context, zmq::socket_type::req));
        holders.back()->set(zmq::sockopt::linger, 0);
        holders.back()->set(zmq::sockopt::rcvtimeo, kReplyWaitMs);
        holders.back()->connect(daemon.endpoint());
        holders.back()->send(zmq::buffer(nodeData), zmq::send_flags::none);
    }

    const std::string frame = nodesim::buildFrame(nodesim::GET_CONF_ID, std::nullopt, std::string(size, 'x'));
    Pipeliner peer(context, daemon.endpoint(), kReplyWaitMs);
    int replies = 0;
    for (int i = 0; i < 300; ++i) {
        peer.send(frame);
        while (peer.receive(false))
            ++replies;
    }
    while (replies < 300 && peer.receive())
        ++replies;
    for (auto& holder : holders) {
        zmq::message_t held;
        EXPECT_TRUE(holder->recv(held, zmq::recv_flags::none));
    }
    const qint64 peak = OxZmqTest::peakMib(pid());
    std::printf("[ figures  ] 300 pipelined frames of 10 MB: peak memory of the daemon %lld MiB\n", (long long)peak);
    EXPECT_EQ(replies, 300);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 1024);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// 10 MB of each node-data and job-queue kind, from a connected node: each answered (refused at the
// decode bound), the daemon's peak far below a parse of every entry, and another node answered
// meanwhile.
TEST_F(PeerPressureE2E, NodeDataAndJobQueueCallsOfManyEntriesAreBoundedOffTheWorker)
{
    QDir().mkpath(daemon.path(QStringLiteral("run")));
    daemon.directives << QStringLiteral("socket.listen=%1").arg(daemon.path(QStringLiteral("run/orreryd.sock")));
    daemon.laterPlugins << OxZmqTest::extension("ox_sock") << OxZmqTest::extension("ox_jq");
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    nodesim::RpcNode node(context, daemon.endpoint(), kReplyWaitMs);
    ASSERT_TRUE(node.connect("web1", "host1").isOk()) << daemon.log().toStdString();
    const uint32_t client = node.client().clientId();

    const std::size_t size = std::size_t(10) << 20;
    // Distinct attribute numbers, each with an empty value.
    std::string attributes;
    for (uint32_t key = 1; attributes.size() < size; ++key) {
        std::string entry("\x08", 1);
        for (uint32_t v = key; ; v >>= 7) {
            entry += char(v >= 0x80 ? (v & 0x7F) | 0x80 : v);
            if (v < 0x80)
                break;
        }
        entry += lengthField(2, "");
        attributes += lengthField(1, entry);
    }
    using Daemon = orrery::rpc::v1::DaemonService;
    using Jq = orrery::rpc::jobqueue::v1::JobQueueService;
    struct Kind {
        const char* name;
        const char* service;
        uint32_t method;
        std::string body;
    };
    const Kind kinds[] = {
        {"UpdateNodeData modules", Daemon::ServiceName, Daemon::UpdateNodeData,
         lengthField(1, repeatedTo(lengthField(1, ""), size))},
        {"UpdateNodeData INI directives", Daemon::ServiceName, Daemon::UpdateNodeData,
         lengthField(2, repeatedTo(lengthField(1, ""), size))},
        {"GetQueues", Jq::ServiceName, Jq::GetQueues, repeatedTo(lengthField(1, ""), size)},
        {"CreateQueue attributes", Jq::ServiceName, Jq::CreateQueue, lengthField(1, attributes)},
    };

    SteadyNode steady(context, daemon.endpoint());
    ASSERT_TRUE(OxZmqTest::waitFor([&] { return steady.answers() >= 20; }, 60000));
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(OxZmqTest::resetPeak(pid()));
        steady.restart();
        zmq::socket_t caller(context, zmq::socket_type::req);
        caller.set(zmq::sockopt::linger, 0);
        caller.set(zmq::sockopt::rcvtimeo, kReplyWaitMs);
        caller.connect(daemon.endpoint());
        caller.send(zmq::buffer(callFrame(kind.service, kind.method, kind.body, client)), zmq::send_flags::none);
        zmq::message_t reply;
        ASSERT_TRUE(caller.recv(reply, zmq::recv_flags::none)) << "no reply in time";
        const int answers = steady.answers();
        const qint64 slowest = steady.slowestMs();
        const qint64 peak = OxZmqTest::peakMib(pid());
        std::printf("[ figures  ] %-30s status %d, peak %lld MiB, another node: %d answers, slowest %lld ms\n", kind.name,
                    statusOf(reply.to_string()), (long long)peak, answers, (long long)slowest);
        EXPECT_EQ(statusOf(reply.to_string()), orrery::rpc::codes::Refused);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 300);
        // 500 ms on a quiet machine; generous for a busy one.
        EXPECT_LT(slowest, TestTime::scaled(2000));
    }
    steady.stop();
    EXPECT_EQ(steady.missed(), 0);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

} // namespace

// Four peers of an allowed address pipelining invalid frames of several kinds for a few seconds, at
// the shipped log level: each kind told once from the address, every other frame counted and the
// counts told at the stop, and the log and the console stay small (they grew 663 MB a minute).
TEST_F(PeerPressureE2E, AnAllowedPeersInvalidFramesAreToldOncePerKindWithTheirCount)
{
    daemon.directives << "log_verbosity_level=2";
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString() << daemon.output.toStdString();
    using nodesim::buildFrame;
    struct Kind {
        std::string frame;
        QString first; // the kind's own line
        QString key;   // its count line's name
    };
    const std::vector<Kind> kinds = {
        {buildFrame(nodesim::GET_CONF_ID, std::nullopt, "", 2),
         QStringLiteral("0MQ socket worker received a message with wrong version number"),
         QStringLiteral("Messages with a wrong version number")},
        {buildFrame(nodesim::GET_CONF_ID, std::nullopt, "", nodesim::kHeaderVersion, nodesim::kApiVersion + 1),
         QStringLiteral("Received zeromq message 6 with wrong API version"),
         QStringLiteral("Messages with a wrong API version")},
        {buildFrame(60, std::nullopt, ""), QStringLiteral("0MQ socket worker received a message with unknown type"),
         QStringLiteral("Messages of an unknown type")},
        {buildFrame(nodesim::KITE_FUNCTIONS, 0, ""),
         QStringLiteral("0MQ socket worker received a Kite message 14 with zero request ID"),
         QStringLiteral("Messages with zero request ID")},
        {buildFrame(nodesim::RINIT_DATA, 12345, ""),
         QStringLiteral("0MQ socket worker received a VornPHP message 11 for unknown request ID 12345"),
         QStringLiteral("Messages for an unknown request ID")},
    };
    std::vector<std::unique_ptr<Pipeliner>> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(std::make_unique<Pipeliner>(context, daemon.endpoint(), 30000));
    std::vector<qint64> sent(kinds.size(), 0);
    qint64 nacks = 0;
    qint64 total = 0;
    constexpr int kBatch = 20;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        for (auto& peer : peers)
            for (int i = 0; i < kBatch; ++i) {
                const std::size_t k = std::size_t(total++ % qint64(kinds.size()));
                peer->send(kinds[k].frame);
                ++sent[k];
            }
        for (auto& peer : peers)
            for (int i = 0; i < kBatch; ++i)
                nacks += describe(peer->receive()).rfind("NACK", 0) == 0 ? 1 : 0;
    }
    ASSERT_EQ(nacks, total);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();

    const QString log = daemon.log();
    std::printf("[ figures  ] %lld invalid frames from 4 peers: %lld bytes of log, %lld of console\n", (long long)total,
                (long long)log.toUtf8().size(), (long long)daemon.output.toUtf8().size());
    EXPECT_LT(log.toUtf8().size(), 1 << 20);
    EXPECT_LT(daemon.output.toUtf8().size(), 1 << 20);
    // Both unknown-id kinds share the last count: it is one kind of warning.
    qint64 told = 0;
    qint64 counted = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].key.toStdString());
        const int lines = log.count(kinds[k].first);
        EXPECT_GE(lines, 1);
        // One per interval at most: a few in a run of seconds on a slow machine.
        EXPECT_LE(lines, 3);
        told += lines;
        const QRegularExpression count(QRegularExpression::escape(kinds[k].key) +
                                       QStringLiteral(" from [^:\n]+: ([\\d,]+) more since the last warning"));
        qint64 more = 0;
        for (auto it = count.globalMatch(log); it.hasNext();)
            more += it.next().captured(1).remove(QLatin1Char(',')).toLongLong();
        EXPECT_GT(more, 0);
        counted += more;
    }
    // Every frame is either told or counted.
    EXPECT_EQ(told + counted, total) << log.toStdString().substr(0, 4000);
}
