// Live-feed subscribers over the real daemon's transports, fed by simulated nodes: readers that stop
// reading are closed by the keep-alive and give their memory back; a notification larger than the
// bound still reaches a reader that reads; drops not told yet are told at the stop.

#include "../kite_mq/call_prober.h"
#include "../ox_sock/raw_api_client.h"
#include "../ox_sock/transport_daemon.h"
#include "../ox_zmq/daemon_harness.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;
using TransportTest::RawApiClient;

namespace {

const char* const k_password = "live-feed-Secret";

// Plays `count` inspected requests for the token whose response body is `body`; how many were
// acknowledged to their end.
long play(const std::string& endpoint, const std::string& token, const std::string& body, long count)
{
    vorn::protobuf::Kite::ResponseBody message;
    message.set_content_type("text/plain");
    message.set_body(body);
    std::vector<nodesim::Step> steps;
    for (const auto& [type, bytes] :
         {std::pair{nodesim::GET_REQUEST_ID, std::string()}, std::pair{nodesim::RINIT, std::string()},
          std::pair{nodesim::RINIT_DATA, nodesim::rinitData("web1", token)},
          std::pair{nodesim::KITE_RESPONSE_BODY, message.SerializeAsString()},
          std::pair{nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
          std::pair{nodesim::RSHUTDOWN, std::string()}})
        steps.push_back(nodesim::Step{type, bytes, std::nullopt, std::nullopt});
    zmq::context_t context;
    nodesim::LegacyNode node(context, endpoint, 60000);
    long done = 0;
    for (long i = 0; i < count; ++i) {
        const auto replies = node.play(steps);
        done += !replies.empty() && replies.back() ? 1 : 0;
    }
    return done;
}

class LiveFeedE2E : public ::testing::Test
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

    std::unique_ptr<RawApiClient> subscriber(RawApiClient::Kind kind)
    {
        auto client = std::make_unique<RawApiClient>(kind);
        EXPECT_TRUE(client->open(daemon.path("orreryd.sock"), kind == RawApiClient::Kind::WebSocket ? ws_port : tcp_port));
        EXPECT_FALSE(client->login(QStringLiteral("admin"), QLatin1String(k_password)).isEmpty())
            << daemon.log().toStdString();
        EXPECT_EQ(client->call(QStringLiteral("kite.subscribe")).value("result").toString(), QStringLiteral("OK"));
        return client;
    }

    qint64 status_kib(const char* field) const { return TransportTest::procStatusKiB(daemon.process.processId(), field); }
};

// Three WebSocket subscribers stop reading with their 64 MiB each waiting for them. The keep-alive
// (a ping 20 s after their last message, the end 20 s later) closes them at once, dropping what
// waits, and the memory goes back; a reader sees what reached its socket, then the end.
TEST_F(LiveFeedE2E, PausedWebSocketReadersAreClosedByTheKeepAliveAndTheirMemoryGoesBack)
{
    start();
    std::vector<std::unique_ptr<RawApiClient>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(subscriber(RawApiClient::Kind::WebSocket));
    const qint64 start_kib = status_kib("VmRSS");

    std::vector<std::thread> nodes;
    std::atomic<long> done{0};
    for (const auto& reader : readers)
        nodes.emplace_back([&, token = reader->sid.toStdString()] {
            done += play(daemon.endpoint(), token, std::string(size_t(4) << 20, 'b'), 20);
        });
    for (auto& t : nodes)
        t.join();
    EXPECT_EQ(done, 60);
    const qint64 held_kib = status_kib("VmRSS");

    EXPECT_TRUE(waitFor([&] { return daemon.log().count(QRegularExpression(
                                         QStringLiteral("Websocket client 127\\.0\\.0\\.1:\\d+ timeout"))) == 3; },
                        90000))
        << daemon.log().right(4000).toStdString();
    // A waited condition, not a time: on a busy machine the node link and the live feed let go of
    // the burst's last records, and the trimming passes follow, seconds later than on an idle one.
    qint64 after_kib = -1;
    EXPECT_TRUE(waitFor([&] { return (after_kib = status_kib("VmRSS")) < start_kib + 100 * 1024; }, 120000))
        << "resident " << after_kib / 1024 << " MiB, " << start_kib / 1024 << " MiB at the start";
    std::printf("daemon RSS at the start %lld MiB, with the readers paused %lld MiB, after their timeout %lld MiB, "
                "peak %lld MiB\n",
                (long long)start_kib / 1024, (long long)held_kib / 1024, (long long)after_kib / 1024,
                (long long)status_kib("VmHWM") / 1024);
    // What waited in the daemon is gone: a reader finds less than the bound, then the end.
    for (const auto& reader : readers) {
        qint64 bytes = 0;
        while (const auto message = reader->next(5000))
            bytes += message->size();
        EXPECT_TRUE(reader->ended());
        EXPECT_LT(bytes, qint64(48) << 20);
    }
}

// A 12 MiB body of control bytes is about 72 MiB of escaped JSON, larger than the default bound of
// 64 MiB: it reaches a subscriber that reads, over WebSocket and TCP. (What comes right behind it
// finds it waiting, and may be dropped.)
TEST_F(LiveFeedE2E, ANotificationLargerThanTheBoundReachesAReadingSubscriber)
{
    start();
    for (const auto kind : {RawApiClient::Kind::WebSocket, RawApiClient::Kind::Tcp}) {
        SCOPED_TRACE(kind == RawApiClient::Kind::WebSocket ? "WebSocket" : "TCP");
        const auto reader = subscriber(kind);
        const qint64 before_kib = status_kib("VmHWM");
        std::thread node([&] {
            EXPECT_EQ(play(daemon.endpoint(), reader->sid.toStdString(), std::string(size_t(12) << 20, '\x01'), 1), 1);
        });
        qsizetype body = -1;
        while (body < 0) {
            const auto message = reader->next(60000);
            if (!message)
                break;
            const QJsonObject object = QJsonDocument::fromJson(*message).object();
            if (object.value("event").toString() == QLatin1String("kite.RESPONSE_BODY"))
                body = object.value("params").toObject().value("body").toString().size();
        }
        node.join();
        EXPECT_EQ(body, qsizetype(12) << 20) << daemon.log().right(2000).toStdString();
        std::printf("peak RSS %lld MiB before, %lld MiB after the notification\n", (long long)before_kib / 1024,
                    (long long)status_kib("VmHWM") / 1024);
    }
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("larger than the bound")));
}

// The drops after a warning are told when no later drop comes: at the stop, with their count.
TEST_F(LiveFeedE2E, DropsNotToldYetAreToldAtTheStop)
{
    start({QStringLiteral("socket.max_unsent_size=1")});
    const auto reader = subscriber(RawApiClient::Kind::Tcp);
    EXPECT_EQ(play(daemon.endpoint(), reader->sid.toStdString(), std::string(size_t(1) << 20, 'b'), 16), 16);
    const QRegularExpression told(QStringLiteral(
        "TCP/IP socket clients that do not read: (\\d+) notifications dropped since the last warning"));
    ASSERT_TRUE(waitFor([&] { return daemon.log().contains(told); })) << daemon.log().right(4000).toStdString();
    daemon.stop();
    qint64 warnings = 0;
    qint64 counted = 0;
    for (auto it = told.globalMatch(daemon.log()); it.hasNext();) {
        ++warnings;
        counted += it.next().captured(1).toLongLong();
    }
    EXPECT_EQ(warnings, 2) << daemon.log().right(4000).toStdString();
    EXPECT_GT(counted, 2);
}

} // namespace
