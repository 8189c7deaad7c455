// Live-feed subscribers over the real daemon's transports, fed by simulated nodes: readers that stop
// reading are closed by the keep-alive and give their memory back, and together are bound; one that
// reads slowly is not; a notification larger than the bound still reaches a reader that reads, and
// what follows it too; drops not told yet are told at the stop.

#include "../kite_mq/call_prober.h"
#include "../ox_sock/raw_api_client.h"
#include "../ox_sock/transport_daemon.h"
#include "../ox_zmq/daemon_harness.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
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
        if (!directives.join('\n').contains(QLatin1String("log_verbosity_level=")))
            daemon.directives << "log_verbosity_level=2";
        daemon.directives << "socket.listen=" + daemon.path("orreryd.sock")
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

    // One line for the address's first time-out, its count line for the others.
    const auto timed_out = [&] {
        const QString log = daemon.log();
        qint64 told = log.count(QRegularExpression(QStringLiteral("Websocket client 127\\.0\\.0\\.1:\\d+ timeout")));
        auto counts = QRegularExpression(QStringLiteral("Websocket clients timed out from 127\\.0\\.0\\.1: (\\d+) more"))
                          .globalMatch(log);
        while (counts.hasNext())
            told += counts.next().captured(1).toLongLong();
        return told;
    };
    EXPECT_TRUE(waitFor([&] { return timed_out() == 3; }, 90000))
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
// 64 MiB: it reaches a subscriber that reads, over WebSocket and TCP, and is held apart from what
// follows it: the request's end and the next requests' notifications come too, and a call made
// while it is on its way is answered rather than closing the reader.
TEST_F(LiveFeedE2E, ANotificationLargerThanTheBoundIsHeldApartFromWhatFollowsIt)
{
    start();
    for (const auto kind : {RawApiClient::Kind::WebSocket, RawApiClient::Kind::Tcp}) {
        SCOPED_TRACE(kind == RawApiClient::Kind::WebSocket ? "WebSocket" : "TCP");
        const auto reader = subscriber(kind);
        const qint64 before_kib = status_kib("VmHWM");
        std::thread node([&] {
            EXPECT_EQ(play(daemon.endpoint(), reader->sid.toStdString(), std::string(size_t(12) << 20, '\x01'), 1), 1);
            EXPECT_EQ(play(daemon.endpoint(), reader->sid.toStdString(), "small", 3), 3);
        });
        qsizetype body = -1;
        int ends = 0;
        bool asked = false;
        bool answered = false;
        while (ends < 4 || (asked && !answered)) {
            const auto message = reader->next(60000);
            if (!message)
                break;
            const QJsonObject object = QJsonDocument::fromJson(*message).object();
            const QString event = object.value("event").toString();
            if (event == QLatin1String("kite.RINIT") && !asked)
                asked = reader->send(R"({"id":7001,"method":"kite.version"})");
            else if (event == QLatin1String("kite.RESPONSE_BODY") && body < 0)
                body = object.value("params").toObject().value("body").toString().size();
            else if (event == QLatin1String("kite.RSHUTDOWN"))
                ++ends;
            else if (object.value("id").toInt() == 7001)
                answered = object.value("result").isObject();
        }
        node.join();
        EXPECT_EQ(body, qsizetype(12) << 20) << daemon.log().right(2000).toStdString();
        EXPECT_EQ(ends, 4) << daemon.log().right(2000).toStdString();
        EXPECT_TRUE(answered);
        EXPECT_EQ(reader->call(QStringLiteral("kite.version")).value("result").toObject().value("major").toInt(), 1);
        std::printf("peak RSS %lld MiB before, %lld MiB after the notification\n", (long long)before_kib / 1024,
                    (long long)status_kib("VmHWM") / 1024);
    }
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("larger than the bound")));
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("does not read its replies")));
}

// Eight logged-in TCP subscribers that never read, each fed past its bound (4 MiB here, so 16 MiB
// for all readers together): the largest are let go as the readers together reach that, and the
// keep-alive's time after their output stopped moving the others are closed; the memory goes back.
TEST_F(LiveFeedE2E, NeverReadingTcpReadersAreBoundTogetherAndClosed)
{
    // Info too: the let-go lines after the first of a minute.
    start({QStringLiteral("socket.max_unsent_size=4"), QStringLiteral("websocket.max_unsent_size=4"),
           QStringLiteral("log_verbosity_level=3")});
    std::vector<std::unique_ptr<RawApiClient>> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(subscriber(RawApiClient::Kind::Tcp));
    const qint64 start_kib = status_kib("VmRSS");

    std::vector<std::thread> nodes;
    std::atomic<long> done{0};
    for (const auto& reader : readers)
        nodes.emplace_back([&, token = reader->sid.toStdString()] {
            done += play(daemon.endpoint(), token, std::string(size_t(1) << 20, 'b'), 8);
        });
    for (auto& t : nodes)
        t.join();
    EXPECT_EQ(done, 8 * 8);
    const qint64 held_kib = status_kib("VmRSS");

    const QRegularExpression let_go(QStringLiteral(
        "TCP/IP socket client 127\\.0\\.0\\.1:\\d+ let go: \\d+ bytes wait for it(?: and its input read \\d+ bytes)?, the "
        "most of any reader, and all "
        "readers together hold (\\d+) bytes with (\\d+) more to come \\(their bound is 16 MiB\\)"));
    const QRegularExpression stalled(QStringLiteral(
        "TCP/IP socket client 127\\.0\\.0\\.1:\\d+ does not read: \\d+ bytes have waited for it for 40 s without "
        "moving; closing it"));
    // Let go or closed by the keep-alive, each once; the stalled ones 40 s after they stalled.
    EXPECT_TRUE(waitFor([&] { return daemon.log().count(let_go) + daemon.log().count(stalled) == 8; }, 90000))
        << daemon.log().right(4000).toStdString();
    EXPECT_GE(daemon.log().count(let_go), 1);
    for (const auto& reader : readers) {
        while (reader->next(5000)) {
        }
        EXPECT_TRUE(reader->ended());
    }
    qint64 after_kib = -1;
    EXPECT_TRUE(waitFor([&] { return (after_kib = status_kib("VmRSS")) < start_kib + 48 * 1024; }, 60000))
        << "resident " << after_kib / 1024 << " MiB, " << start_kib / 1024 << " MiB at the start";
    std::printf("daemon RSS at the start %lld MiB, with the readers stalled %lld MiB, after they went %lld MiB\n",
                (long long)start_kib / 1024, (long long)held_kib / 1024, (long long)after_kib / 1024);
}

// A WebSocket subscriber that reads steadily but slower than the feed comes (64 KiB a second against
// a bound of 4 MiB: a full backlog takes a minute, as 512 KiB a second does at the default bound)
// has its ping wait behind the backlog: its reading counts as alive, and it is not closed.
TEST_F(LiveFeedE2E, ASlowSteadyReaderOutlivesTheKeepAlive)
{
    start({QStringLiteral("websocket.max_unsent_size=4")});
    const auto reader = subscriber(RawApiClient::Kind::WebSocket);
    std::atomic<bool> stop{false};
    std::thread node([&] {
        for (int i = 0; i < 400 && !stop; ++i)
            play(daemon.endpoint(), reader->sid.toStdString(), std::string(size_t(256) << 10, 'b'), 5);
    });
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    while (clock.elapsed() < 55000) {
        const auto message = reader->next(10000);
        if (!message)
            break;
        bytes += message->size();
        // 64 KiB a second, steadily.
        const qint64 due = bytes * 1000 / (64 << 10);
        if (due > clock.elapsed())
            QThread::msleep(unsigned(due - clock.elapsed()));
    }
    stop = true;
    node.join();
    EXPECT_GE(clock.elapsed(), 55000) << "read " << bytes << " bytes";
    EXPECT_FALSE(reader->ended());
    EXPECT_EQ(reader->call(QStringLiteral("kite.version"), QJsonValue(QJsonValue::Undefined), 60000)
                  .value("result")
                  .toObject()
                  .value("major")
                  .toInt(),
              1)
        << daemon.log().right(4000).toStdString();
    EXPECT_FALSE(daemon.log().contains(QRegularExpression(QStringLiteral("Websocket client \\S+ timeout"))))
        << daemon.log().right(4000).toStdString();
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
