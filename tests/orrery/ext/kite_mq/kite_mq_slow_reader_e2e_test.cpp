// A live-feed subscriber that stops reading, end to end: the real orreryd with the node link, the
// sessions, the local socket, TCP and WebSocket transports and kite_mq; simulated nodes play
// inspected requests with large response bodies whose Kite token is that subscriber's session.
// What waits for the stalled reader stays within its transport's bound: the notifications past it
// are dropped, counted and told in a warning, whole, so that the reader finds whole messages when it
// reads again; a reader that does not read its replies is closed; other callers are served all along.

#include "../ox_sock/raw_api_client.h"
#include "../ox_sock/transport_daemon.h"
#include "../ox_zmq/daemon_harness.h"
#include "../../../tools/test_time.h"
#include "call_prober.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;
using TransportTest::RawApiClient;

namespace {

const char* const k_password = "slow-reader-Secret";

// The steps of one inspected request for the token whose response body is `body`.
std::vector<nodesim::Step> request_with_body(const std::string& token, const std::string& body)
{
    vorn::protobuf::Kite::ResponseBody message;
    message.set_content_type("text/plain");
    message.set_body(body);
    const std::string payload = message.SerializeAsString();
    std::vector<nodesim::Step> steps;
    for (const auto& [type, bytes] : {std::pair{nodesim::GET_REQUEST_ID, std::string()},
                                      std::pair{nodesim::RINIT, std::string()},
                                      std::pair{nodesim::RINIT_DATA, nodesim::rinitData("web1", token)},
                                      std::pair{nodesim::KITE_RESPONSE_BODY, payload},
                                      std::pair{nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                                      std::pair{nodesim::RSHUTDOWN, std::string()}})
        steps.push_back(nodesim::Step{type, bytes, std::nullopt, std::nullopt});
    return steps;
}

// Nodes that play such requests as fast as the daemon takes them, until `requests` are done (or
// the deadline, on a machine too loaded to get there).
long flood(const std::string& endpoint, const std::string& token, int nodes, long requests, qsizetype body,
           int deadline_s)
{
    zmq::context_t context;
    const std::vector<nodesim::Step> steps = request_with_body(token, std::string(size_t(body), 'b'));
    std::atomic<long> started{0};
    std::atomic<long> done{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    std::vector<std::thread> threads;
    for (int i = 0; i < nodes; ++i) {
        threads.emplace_back([&] {
            nodesim::LegacyNode node(context, endpoint, TestTime::scaled(30000));
            while (started++ < requests && std::chrono::steady_clock::now() < until) {
                const auto replies = node.play(steps);
                if (!replies.empty() && replies.back())
                    ++done;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    return done;
}

// What the reader finds when it reads again: every message up to the notification that ends the
// request played after the flood, each a whole JSON-RPC notification of the feed.
struct ReadBack {
    long messages = 0;
    long bodies = 0;
    long broken = 0;
    bool marker = false;
};

ReadBack read_back(RawApiClient& reader, const std::string& endpoint)
{
    ReadBack seen;
    std::set<qint64> markers;
    auto look = [&](const QByteArray& message) {
        ++seen.messages;
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(message, &error).object();
        const QString event = object.value("event").toString();
        if (error.error != QJsonParseError::NoError || !event.startsWith(QLatin1String("kite.")) ||
            !object.value("params").isObject()) {
            ++seen.broken;
            return;
        }
        const QJsonObject params = object.value("params").toObject();
        if (event == QLatin1String("kite.RESPONSE_BODY") && params.value("body").toString().size() > 1000)
            ++seen.bodies;
        if (event == QLatin1String("kite.RSHUTDOWN") && markers.count(params.value("request_id").toInteger()))
            seen.marker = true;
    };
    // The first message makes room for more; the request that marks the end comes after it. Its
    // notifications can still find the output full when the daemon has not yet written what that
    // read made room for (a loaded machine): once all that waited has been read, another is played.
    // A daemon that still stores the burst answers late on a loaded machine: the waits stretch.
    const std::optional<QByteArray> first = reader.next(TestTime::scaled(30000));
    if (!first)
        return seen;
    look(*first);
    zmq::context_t context;
    nodesim::LegacyNode node(context, endpoint, TestTime::scaled(30000));
    for (int attempt = 0; attempt < 6 && !seen.marker; ++attempt) {
        const auto replies = node.play(request_with_body(reader.sid.toStdString(), "marker"));
        if (replies.empty() || !replies[0])
            return seen;
        markers.insert(replies[0]->requestId());
        while (!seen.marker) {
            const std::optional<QByteArray> message = reader.next(TestTime::scaled(5000));
            if (!message)
                break;
            look(*message);
        }
    }
    return seen;
}

struct Transport {
    const char* name;
    RawApiClient::Kind kind;
    const char* client; // how the transport's log lines name a client
};

const Transport k_transports[] = {
    {"Tcp", RawApiClient::Kind::Tcp, "TCP/IP socket client 127.0.0.1:"},
    {"WebSocket", RawApiClient::Kind::WebSocket, "Websocket client 127.0.0.1:"},
    {"LocalSocket", RawApiClient::Kind::Local, "Local socket client"},
};

class SlowReaderE2E : public ::testing::Test
{
protected:
    DaemonRun daemon;
    quint16 tcp_port = 0;
    quint16 ws_port = 0;

    void start(const QStringList& directives = {})
    {
        daemon.plugins = QStringList{QStringLiteral("test_conf")};
        daemon.laterPlugins = QStringList{QStringLiteral("test_needs_user")};
        tcp_port = OxZmqTest::freePort();
        ws_port = OxZmqTest::freePort();
        for (const char* name : {"ox_sock", "ox_ws", "kite_mq"})
            daemon.directives << "extension=" + extension(name);
        daemon.directives << "log_verbosity_level=2"
                          << "socket.listen=" + daemon.path("orreryd.sock")
                          << QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcp_port)
                          << QStringLiteral("websocket.interface=127.0.0.1:%1").arg(ws_port) << directives;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QLatin1String(k_password));
        daemon.process.setProcessEnvironment(env);
        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    }

    // A subscriber of the feed on the transport, logged in (TCP, WebSocket) or a system session.
    std::unique_ptr<RawApiClient> subscriber(RawApiClient::Kind kind)
    {
        auto client = std::make_unique<RawApiClient>(kind);
        EXPECT_TRUE(client->open(daemon.path("orreryd.sock"), kind == RawApiClient::Kind::WebSocket ? ws_port : tcp_port));
        if (kind != RawApiClient::Kind::Local) {
            EXPECT_FALSE(client->login(QStringLiteral("admin"), QLatin1String(k_password)).isEmpty())
                << daemon.log().toStdString();
        }
        EXPECT_EQ(client->call(QStringLiteral("kite.subscribe")).value("result").toString(), QStringLiteral("OK"));
        return client;
    }

    qint64 status_kib(const char* field) const { return TransportTest::procStatusKiB(daemon.process.processId(), field); }
};

// The case of the report: a logged-in TCP subscriber stops reading while nodes send 4 MiB response
// bodies for its session as fast as the daemon takes them, 1.6 GB in all. The daemon's peak stays far
// below that; the drops are told; another caller is answered all along; when the reader reads again
// it finds whole messages up to the next request's end; and then the daemon's memory goes back near
// its start.
TEST_F(SlowReaderE2E, AStalledTcpSubscriberDoesNotGrowTheDaemon)
{
    start();
    const auto reader = subscriber(RawApiClient::Kind::Tcp);
    ASSERT_FALSE(reader->sid.isEmpty());
    const qint64 start_kib = status_kib("VmRSS");

    kitetest::Prober prober(daemon.path("orreryd.sock"));
    prober.start();
    const auto from = kitetest::Prober::Clock::now();
    const long requests = 400;
    const long done = flood(daemon.endpoint(), reader->sid.toStdString(), 4, requests, 4 << 20, 240);
    const auto to = kitetest::Prober::Clock::now();
    EXPECT_EQ(done, requests) << "the nodes' requests were not all acknowledged";
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains(QStringLiteral(" that do not read: ")); }))
        << daemon.log().right(4000).toStdString();
    const qint64 peak_kib = status_kib("VmHWM");
    prober.stop();
    std::printf("daemon RSS at the start %lld MiB, peak %lld MiB over %ld requests of 4 MiB\n",
                (long long)start_kib / 1024, (long long)peak_kib / 1024, done);
    ASSERT_TRUE(prober.connected());
    EXPECT_GT(prober.count(from, to), 0);
    EXPECT_EQ(prober.unanswered(from, to), 0);
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 1536 * 1024) << "peak RSS in KiB";
    const QString log = daemon.log();
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("TCP/IP socket clients that do not read: [1-9]\\d* notifications dropped since the last warning "
                       "\\(the bound is 64 MiB\\); the last for TCP/IP socket client 127\\.0\\.0\\.1:\\d+, \\d+ bytes "
                       "wait for it"))))
        << log.right(4000).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("does not read its replies")));

    const ReadBack seen = read_back(*reader, daemon.endpoint());
    EXPECT_TRUE(seen.marker) << seen.messages << " messages read";
    EXPECT_EQ(seen.broken, 0);
    EXPECT_GT(seen.bodies, 0);
    EXPECT_LT(seen.bodies, done) << "nothing was dropped";
    // The reader is served as before once it reads.
    EXPECT_EQ(reader->call(QStringLiteral("kite.version"), QJsonValue(QJsonValue::Undefined), TestTime::scaled(20000))
                  .value("result")
                  .toObject()
                  .value("minor")
                  .toInt(),
              7);
    // What the burst took goes back to the system once the reader has taken everything.
    qint64 after_kib = -1;
    // Kept without the return: 177 MiB over the start; with the allocator's thresholds left to
    // grow, up to 109 MiB stayed in the threads' arenas. Now about what it was at the start.
    EXPECT_TRUE(waitFor([&] { return (after_kib = status_kib("VmRSS")) < start_kib + 100 * 1024; }, 30000))
        << "resident " << after_kib / 1024 << " MiB, " << start_kib / 1024 << " MiB at the start";
    std::printf("daemon RSS after the reader read again %lld MiB\n", (long long)after_kib / 1024);
}

// The same bound on every transport, here at 4 MiB with 1 MiB bodies: the stalled subscriber's drops
// are told under its name and it reads whole messages later; then, stalled again, a reader that
// keeps calling without reading its replies is closed once its replies reach the bound.
class SlowReaderPerTransport : public SlowReaderE2E, public ::testing::WithParamInterface<Transport>
{
};

TEST_P(SlowReaderPerTransport, NotificationsAreDroppedAndRepliesCloseTheReader)
{
    start({QStringLiteral("socket.max_unsent_size=4"), QStringLiteral("websocket.max_unsent_size=4")});
    const Transport transport = GetParam();
    const auto reader = subscriber(transport.kind);
    ASSERT_FALSE(reader->sid.isEmpty());

    const long requests = 60;
    EXPECT_EQ(flood(daemon.endpoint(), reader->sid.toStdString(), 2, requests, 1 << 20, 120), requests);
    const QString dropped = QLatin1String(transport.client);
    const QRegularExpression told(QStringLiteral(" that do not read: [1-9]\\d* notifications dropped[^\\n]* the last for ") +
                                  QRegularExpression::escape(dropped));
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains(told); })) << daemon.log().right(4000).toStdString();
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("(the bound is 4 MiB)")));

    const ReadBack seen = read_back(*reader, daemon.endpoint());
    EXPECT_TRUE(seen.marker) << seen.messages << " messages read";
    EXPECT_EQ(seen.broken, 0);
    EXPECT_GT(seen.bodies, 0);
    EXPECT_LT(seen.bodies, requests) << "nothing was dropped";

    // Calls whose replies (60 KiB each: the method's name comes back) the reader does not read. Small
    // enough to be parsed at once (a 64 KiB name would cost its parse past the pool's threshold): a
    // message parsed on the pool waits until the reader has taken the replies before it, as a batch
    // does, and such a reader is closed only as one that does not read at all.
    const QString name = QStringLiteral("probe.") + QString(60 * 1024, 'm');
    bool refused = false;
    for (int i = 0; i < 1024 && !refused; ++i)
        refused = !reader->send(QJsonDocument(QJsonObject{{"id", 1000 + i}, {"method", name}}).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(waitFor([&] { return daemon.log().contains(QStringLiteral(" does not read its replies: ")); }))
        << daemon.log().right(4000).toStdString();
    EXPECT_TRUE(daemon.log().contains(dropped));
    // What the kernel held still arrives; then the connection ends.
    while (reader->next(5000)) {
    }
    EXPECT_TRUE(reader->ended());
    // The daemon goes on serving the others.
    const auto other = subscriber(transport.kind);
    EXPECT_FALSE(other->sid.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Transports, SlowReaderPerTransport, ::testing::ValuesIn(k_transports),
                         [](const ::testing::TestParamInfo<Transport>& param) { return std::string(param.param.name); });

} // namespace
