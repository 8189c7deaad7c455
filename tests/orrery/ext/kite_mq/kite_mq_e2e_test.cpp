// Request inspection end to end on each engine: the real orreryd with the node link, sessions, the
// local socket and WebSocket transports, kite_db and kite_mq. A local-socket client subscribes, a
// simulated node plays a request whose Kite token is that client's session id; the client receives
// the request's notifications in order, another subscribed client none; then `kiteh` finds, lists
// and deletes the stored request. A WebSocket client we did not write subscribes and receives too.

#include "../../../tools/test_time.h"
#include "../kite_db/kite_db_test_support.h"
#include "../kite_db/kite_node_replies.h"
#include "../ox_sock/json_line_client.h"
#include "../ox_zmq/daemon_harness.h"
#include "call_prober.h"
#include "node_sim.h"

#include "data/php_cut_budget.h"
#include "vorn/kite.pb.h"
#include "vorn/vornphp.pb.h"

#include <QJsonObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;
using TransportTest::JsonLineClient;

namespace {

const char* const k_password = "kite-e2e-Secret";

QStringList events_of(const QList<QJsonObject>& messages)
{
    QStringList names;
    for (const QJsonObject& m : messages)
        names << m.value("event").toString();
    return names;
}

// The notifications of one request: kite.RINIT first, when the record is made; the request's data
// as the node link raises it (kite.STORAGE once per stored text); at the request's end
// kite.SUPERGLOBALS, kite.JOB_QUEUE_JOBS (the job comes from the test plug-in that stands in for
// the job queue) and kite.RSHUTDOWN. The node link may interleave the PHP and the Kite data.
const QStringList k_data = {"kite.REQUEST_HEADERS", "kite.RAW_POST_DATA",     "kite.FUNCTIONS",
                            "kite.STORAGE",         "kite.SQL_QUERIES",       "kite.ERROR",
                            "kite.RESPONSE_HEADERS", "kite.RESPONSE_BODY"};
const QStringList k_end = {"kite.SUPERGLOBALS", "kite.JOB_QUEUE_JOBS", "kite.RSHUTDOWN"};

void expect_request_order(const QStringList& events)
{
    ASSERT_GE(events.size(), 1 + k_data.size() + k_end.size()) << events.join(' ').toStdString();
    EXPECT_EQ(events.first(), QStringLiteral("kite.RINIT"));
    EXPECT_EQ(events.mid(events.size() - k_end.size()), k_end) << events.join(' ').toStdString();
    const QStringList data = events.mid(1, events.size() - 1 - k_end.size());
    EXPECT_EQ(QSet<QString>(data.cbegin(), data.cend()), QSet<QString>(k_data.cbegin(), k_data.cend()))
        << events.join(' ').toStdString();
}

class KiteFeedE2E : public DbFixture
{
protected:
    DaemonRun daemon;
    quint16 ws_port = 0;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        daemon.plugins = QStringList{QStringLiteral("test_conf"), QStringLiteral("test_jobs")};
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives.removeIf([](const QString& d) { return d.startsWith("database.path="); });
        if (is(Type::Sqlite))
            daemon.directives << "database.path=" + tmp.path();
        ws_port = OxZmqTest::freePort();
        // After the session plug-in, which the harness loads with -e.
        for (const char* name : {"ox_sock", "ox_ws", "kite_db", "kite_mq"})
            daemon.directives << "extension=" + extension(name);
        daemon.directives << "socket.listen=" + daemon.path("orreryd.sock")
                          << QStringLiteral("websocket.interface=127.0.0.1:%1").arg(ws_port);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QLatin1String(k_password));
        daemon.process.setProcessEnvironment(env);
        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    }
};

TEST_P(KiteFeedE2E, TheSubscriberSeesItsRequestThenFindsListsAndDeletesIt)
{
    JsonLineClient watcher, other;
    ASSERT_TRUE(watcher.connect_local(daemon.path("orreryd.sock"), "kite-e2e")) << daemon.log().toStdString();
    ASSERT_TRUE(other.connect_local(daemon.path("orreryd.sock"), "kite-e2e"));
    ASSERT_NE(watcher.sid, other.sid);
    EXPECT_EQ(watcher.call("kite.subscribe").value("result").toString(), QStringLiteral("OK"));
    EXPECT_EQ(other.call("kite.subscribe").value("result").toString(), QStringLiteral("OK"));

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto replies = node.play(nodesim::fullRequest(watcher.sid.toStdString()));
    ASSERT_TRUE(replies[0]);
    const qint64 id = replies[0]->requestId();

    QList<QJsonObject> received;
    while (received.isEmpty() || received.last().value("event").toString() != QLatin1String("kite.RSHUTDOWN")) {
        const QJsonObject message = watcher.next();
        ASSERT_FALSE(message.isEmpty()) << events_of(received).join(' ').toStdString() << daemon.log().toStdString();
        received << message;
    }
    expect_request_order(events_of(received));
    for (const QJsonObject& m : received)
        EXPECT_EQ(m.value("params").toObject().value("request_id").toInteger(), id) << m.value("event").toString().toStdString();
    // The other subscriber's next message is the reply to its own call: nothing came before it.
    EXPECT_EQ(other.call("kite.version").value("result").toObject().value("minor").toInt(), 7);
    EXPECT_TRUE(other.notifications.isEmpty());

    // The history has it.
    ASSERT_TRUE(waitFor([&] { return watcher.call("kiteh.has_request", QJsonObject{{"request_id", id}}).value("result").toBool(); }))
        << daemon.log().toStdString();
    const QJsonObject doc = watcher.call("kiteh.get_request", QJsonObject{{"request_id", id}}).value("result").toObject();
    for (const char* member : {"rinit", "rshutdown", "errors", "functions", "user_data", "request_headers",
                               "raw_post_data", "response_headers", "variables", "sql_queries"})
        EXPECT_TRUE(doc.contains(QLatin1String(member))) << member << QJsonDocument(doc).toJson().toStdString();
    const QJsonObject rinit = doc.value("rinit").toObject();
    const int code = doc.value("rshutdown").toObject().value("http_response_code").toInt();
    const qint64 sec = rinit.value("time_sec").toInteger();
    const QString klass = QStringLiteral("%1xx").arg(code / 100);
    const QJsonObject filters[] = {
        {},
        {{"method", rinit.value("method")}},
        {{"method", QJsonArray{rinit.value("method")}}},
        {{"response_code", klass}},
        {{"time_sec_from", sec}, {"time_sec_to", sec + 1}},
    };
    for (const QJsonObject& filter : filters) {
        QList<qint64> ids;
        const QJsonObject reply = watcher.call("kiteh.get_requests", filter.isEmpty() ? QJsonObject{} : QJsonObject{{"filter", filter}});
        for (const QJsonValue& row : reply.value("result").toArray())
            ids << row.toObject().value("request_id").toInteger();
        EXPECT_TRUE(ids.contains(id)) << QJsonDocument(reply).toJson().toStdString();
    }
    EXPECT_EQ(watcher.call("kiteh.delete_request", QJsonObject{{"request_id", id}}).value("result").toString(), QStringLiteral("OK"));
    EXPECT_FALSE(watcher.call("kiteh.has_request", QJsonObject{{"request_id", id}}).value("result").toBool());
    // The session ids never reach the log.
    EXPECT_FALSE(daemon.log().contains(QString::fromLatin1(watcher.sid)));
}

TEST_P(KiteFeedE2E, AWebSocketClientWeDidNotWriteSubscribesAndReceives)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the transport does not depend on the engine";
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import websockets")});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        GTEST_SKIP() << "python3-websockets is not installed";

    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"),
                 {qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) +
                      QStringLiteral("/tests/orrery/ext/ox_ws/ws_client.py"),
                  QStringLiteral("feed"), QStringLiteral("ws://127.0.0.1:%1").arg(ws_port), QLatin1String(k_password)});
    QList<QJsonObject> lines;
    auto read = [&] {
        while (client.canReadLine())
            lines << QJsonDocument::fromJson(client.readLine()).object();
    };
    ASSERT_TRUE(waitFor([&] {
        client.waitForReadyRead(20);
        read();
        return lines.size() >= 2 || client.state() == QProcess::NotRunning;
    })) << client.readAllStandardError().toStdString();
    ASSERT_GE(lines.size(), 2) << client.readAllStandardError().toStdString() << daemon.log().toStdString();
    EXPECT_EQ(lines[1].value("subscribed").toString(), QStringLiteral("OK"));

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    ASSERT_TRUE(node.play(nodesim::fullRequest(lines[0].value("sid").toString().toStdString()))[0]);
    ASSERT_TRUE(client.waitForFinished(30000));
    read();
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    QStringList events;
    for (qsizetype i = 2; i < lines.size(); ++i)
        events << lines[i].value("event").toString();
    expect_request_order(events);
}

// The start data of an inspected request whose method is longer than the 16 characters of the
// method columns.
std::string long_method_start(const std::string& token)
{
    vorn::protobuf::VornPHP::RInitData start;
    start.ParseFromString(nodesim::rinitData("web1", token));
    start.set_method(std::string(40, 'X'));
    return start.SerializeAsString();
}

TEST_P(KiteFeedE2E, AnOverLongMethodIsStoredCutOnEveryEngine)
{
    JsonLineClient client;
    ASSERT_TRUE(client.connect_local(daemon.path("orreryd.sock"), "kite-e2e"));
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    for (const auto& [type, payload] : {std::pair{nodesim::RINIT, std::string()},
                                        std::pair{nodesim::RINIT_DATA, long_method_start(client.sid.toStdString())},
                                        std::pair{nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                                        std::pair{nodesim::RSHUTDOWN, std::string()}})
        ASSERT_EQ(reply_type(node.send(type, std::nullopt, payload)), nodesim::ACK) << nodesim::typeName(type);
    ASSERT_TRUE(waitFor([&] { return client.call("kiteh.has_request", QJsonObject{{"request_id", *id}}).value("result").toBool(); }))
        << daemon.log().toStdString();
    // Reading back 32 MiB can take long on a loaded machine; the bound here is on the others' calls.
    const QJsonObject doc =
        client.call("kiteh.get_request", QJsonObject{{"request_id", *id}}, 120000).value("result").toObject();
    EXPECT_EQ(doc.value("rinit").toObject().value("method").toString(), QString(16, 'X'));
    EXPECT_EQ(daemon.logCount("HTTP method of 40 characters from the node 'web1' cut to 16"), 1);
}

// 200 MiB of posted data and 200 MiB of response body: stored cut at the bound and marked, while
// another connection's calls go on being answered during the intake and the read-back. How soon is
// the benchmarks' figure (bench/node_link's huge requests); the bound here is one that a loaded
// machine keeps and that a main thread held through the intake or the read-back does not.
TEST_P(KiteFeedE2E, AHugeRequestIsStoredCutWithoutHoldingOthersUp)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the bound is the engine's neighbour, not the engine's";
    JsonLineClient client;
    ASSERT_TRUE(client.connect_local(daemon.path("orreryd.sock"), "kite-e2e"));
    std::string post_payload, body_payload;
    {
        const std::string huge(200 << 20, 'p');
        vorn::protobuf::Kite::RawPostData post;
        post.set_content_type("text/plain");
        post.set_data(huge);
        post_payload = post.SerializeAsString();
        vorn::protobuf::Kite::ResponseBody body;
        body.set_content_type("text/plain");
        body.set_body(huge);
        body_payload = body.SerializeAsString();
    }

    Prober prober(daemon.path("orreryd.sock"));
    prober.start();
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    const auto intake = Prober::Clock::now();
    for (const auto& [type, payload] :
         {std::pair{nodesim::RINIT, std::string()},
          std::pair{nodesim::RINIT_DATA, nodesim::rinitData("web1", client.sid.toStdString())},
          std::pair{nodesim::KITE_RAW_POST_DATA, post_payload},
          std::pair{nodesim::KITE_RESPONSE_BODY, body_payload},
          std::pair{nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
          std::pair{nodesim::RSHUTDOWN, std::string()}})
        ASSERT_EQ(reply_type(node.send(type, std::nullopt, payload)), nodesim::ACK) << nodesim::typeName(type);
    // Storing 400 MiB takes seconds alone and much longer beside a parallel test run: the wait
    // ends as soon as the request is stored.
    ASSERT_TRUE(waitFor([&] { return client.call("kiteh.has_request", QJsonObject{{"request_id", *id}}).value("result").toBool(); }, k_store_wait_ms))
        << daemon.log().toStdString();
    const auto stored = Prober::Clock::now();
    // Reading back 32 MiB can take long on a loaded machine; the bound here is on the others' calls.
    const QJsonObject doc =
        client.call("kiteh.get_request", QJsonObject{{"request_id", *id}}, 120000).value("result").toObject();
    const auto read = Prober::Clock::now();
    prober.stop();
    ASSERT_TRUE(prober.connected());

    const qsizetype bound = qsizetype(16) << 20;
    const QString marker = QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(bound).arg(200 << 20);
    const QJsonObject posted = doc.value("raw_post_data").toObject();
    const QJsonObject response = doc.value("response_body").toObject();
    EXPECT_TRUE(posted.value("cut").toBool());
    EXPECT_TRUE(response.value("cut").toBool());
    EXPECT_EQ(posted.value("data").toString().size(), bound + marker.size());
    EXPECT_TRUE(posted.value("data").toString().endsWith(marker));
    EXPECT_TRUE(response.value("body").toString().endsWith(marker));

    // The intake holds the main thread at no point. The answer of the read-back is made into text on
    // the read thread; the main thread holds it only while it encodes the text and hands it to the
    // socket, at its very end: nearly every call sent while the document is read is answered at once.
    struct Phase {
        const char* name;
        Prober::Clock::time_point from, to;
        double percentile;
    };
    for (const Phase& phase : {Phase{"intake", intake, stored, 95}, Phase{"read-back", stored, read, 75}}) {
        const qint64 p50 = prober.percentile(phase.from, phase.to, 50);
        const qint64 p95 = prober.percentile(phase.from, phase.to, 95);
        const qint64 worst = prober.percentile(phase.from, phase.to, 100);
        std::printf("%s: %lld ms, %lld calls, delay p50 %lld ms, p95 %lld ms, max %lld ms\n", phase.name,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(phase.to - phase.from).count(),
                    (long long)prober.count(phase.from, phase.to), (long long)p50, (long long)p95, (long long)worst);
        RecordProperty(std::string(phase.name) + "_p50_ms", int(p50));
        RecordProperty(std::string(phase.name) + "_p95_ms", int(p95));
        const qint64 bounded = prober.percentile(phase.from, phase.to, phase.percentile);
        EXPECT_GE(bounded, 0) << phase.name << ": no call";
        // A second on a quiet machine, stretched on a busy one, where the scheduler decides the tail.
        EXPECT_LT(bounded, TestTime::scaled(1000)) << phase.name << " at the percentile " << phase.percentile;
    }
}

// 200 MiB of request headers, two million lines, and 200 MiB of superglobals in one variable: the
// node link keeps 16 MiB of each, cut and marked, and the history gives them back so; another
// connection's calls are answered all along. The delays are printed, not judged: timing belongs to
// the benchmarks.
TEST_P(KiteFeedE2E, HugeHeadersAndSuperglobalsAreKeptCutWithoutHoldingOthersUp)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the bound is the node link's, not the engine's";
    const qsizetype bound = qsizetype(16) << 20;
    const qsizetype huge = qsizetype(200) << 20;
    auto marker = [](qsizetype at, qsizetype of) {
        return QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(at).arg(of);
    };
    // What each header and variable counts besides its texts.
    constexpr qsizetype E = orrery::data::php::CutBudget::EntryChars;
    const std::string flood_line = "X-Flood: " + std::string(90, 'f');
    const qsizetype flood_chars = E + 7 + 90;
    const qsizetype flood_lines = huge / qsizetype(flood_line.size() + 2);
    const qsizetype host_chars = E + 4 + 11;
    const qsizetype header_chars = host_chars + flood_lines * flood_chars;
    const qsizetype whole_lines = (bound - host_chars) / flood_chars;
    const qsizetype rest = bound - host_chars - whole_lines * flood_chars;
    ASSERT_GE(rest, E + 7) << "the cut falls in the value of a line";
    // _GET, a, _SERVER, REQUEST_URI: what comes before the huge variable.
    const qsizetype before_huge = (E + 4) + (E + 1) + (E + 7) + (E + 20);
    const qsizetype sg_chars = before_huge + (E + 9 + huge) + (E + 15) + (E + 7) + (E + 2);

    JsonLineClient client;
    ASSERT_TRUE(client.connect_local(daemon.path("orreryd.sock"), "kite-e2e"));
    Prober prober(daemon.path("orreryd.sock"));
    prober.start();
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    const auto intake = Prober::Clock::now();
    ASSERT_EQ(reply_type(node.send(nodesim::RINIT, std::nullopt, {})), nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", client.sid.toStdString()))),
              nodesim::ACK);
    {
        vorn::protobuf::Kite::RequestHeaders first;
        first.add_header("Host: example.org");
        // Repeated fields are their elements one after the other: the flood is one framed line
        // written again and again.
        std::string payload = first.SerializeAsString();
        const std::string framed = std::string(1, '\x0A') + char(flood_line.size()) + flood_line;
        payload.reserve(payload.size() + size_t(flood_lines) * framed.size());
        for (qsizetype i = 0; i < flood_lines; ++i)
            payload += framed;
        ASSERT_EQ(reply_type(node.send(nodesim::KITE_REQUEST_HEADERS, std::nullopt, payload)), nodesim::ACK);
    }
    {
        vorn::protobuf::Kite::Superglobals sent;
        auto add = [](vorn::protobuf::Kite::SuperglobalEntry* entry, const char* name, std::string text) {
            auto* v = entry->add_variable();
            v->set_name(name);
            v->mutable_value()->set_type(3);
            v->mutable_value()->set_string_value(std::move(text));
        };
        auto* get = sent.add_entry();
        get->set_name("_GET");
        get->add_variable()->set_name("a");
        get->mutable_variable(0)->mutable_value()->set_type(4);
        get->mutable_variable(0)->mutable_value()->set_int_value(1);
        auto* server = sent.add_entry();
        server->set_name("_SERVER");
        add(server, "REQUEST_URI", "/huge.php");
        add(server, "HTTP_HUGE", std::string(size_t(huge), 'v'));
        add(server, "SERVER_NAME", "web1");
        auto* cookie = sent.add_entry();
        cookie->set_name("_COOKIE");
        add(cookie, "c", "z");
        std::string payload = sent.SerializeAsString();
        sent.Clear();
        ASSERT_EQ(reply_type(node.send(nodesim::KITE_SUPERGLOBALS, std::nullopt, payload)), nodesim::ACK);
    }
    ASSERT_EQ(reply_type(node.send(nodesim::RSHUTDOWN_DATA, std::nullopt, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))),
              nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::RSHUTDOWN, std::nullopt, {})), nodesim::ACK);
    ASSERT_TRUE(waitFor([&] { return client.call("kiteh.has_request", QJsonObject{{"request_id", *id}}).value("result").toBool(); }, k_store_wait_ms))
        << daemon.log().toStdString();
    const auto stored = Prober::Clock::now();
    const QJsonObject doc =
        client.call("kiteh.get_request", QJsonObject{{"request_id", *id}}, 120000).value("result").toObject();
    const auto read = Prober::Clock::now();
    prober.stop();
    ASSERT_TRUE(prober.connected());

    const QJsonArray headers = doc.value("request_headers").toArray();
    ASSERT_EQ(headers.size(), 1 + whole_lines + 1);
    EXPECT_EQ(headers.first().toString(), QStringLiteral("Host: example.org"));
    EXPECT_EQ(headers[1].toString(), QString::fromStdString(flood_line));
    const QString last = headers.last().toString();
    EXPECT_TRUE(last == QStringLiteral("X-Flood: ") + QString(rest - E - 7, 'f') + marker(bound, header_chars))
        << last.right(80).toStdString();

    const QJsonObject variables = doc.value("variables").toObject();
    EXPECT_EQ(variables.keys(), (QStringList{"_GET", "_SERVER"})) << "_COOKIE came after the cut";
    EXPECT_FALSE(variables.value("_GET").toObject().contains("cut"));
    const QJsonObject server = variables.value("_SERVER").toObject();
    EXPECT_TRUE(server.value("cut").toBool());
    const QJsonObject values = server.value("values").toObject();
    EXPECT_EQ(values.keys(), (QStringList{"HTTP_HUGE", "REQUEST_URI"}));
    const QString kept = values.value("HTTP_HUGE").toString();
    EXPECT_TRUE(kept == QString(bound - before_huge - E - 9, 'v') + marker(bound, sg_chars))
        << kept.right(80).toStdString();

    // Every call of the other connection got its answer; how long each took is for the reader.
    for (const auto& [name, from, to] : {std::tuple{"intake", intake, stored}, std::tuple{"read-back", stored, read}}) {
        std::printf("%s: %lld ms, %lld calls, delay p50 %lld ms, p95 %lld ms, max %lld ms\n", name,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(),
                    (long long)prober.count(from, to), (long long)prober.percentile(from, to, 50),
                    (long long)prober.percentile(from, to, 95), (long long)prober.percentile(from, to, 100));
        EXPECT_EQ(prober.unanswered(from, to), 0) << name;
    }
    EXPECT_GT(prober.count(intake, stored), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteFeedE2E, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
