#include "ox_sess_harness.h"

#include <ox_sess_args.h>
#include <ox_sess_audit.h>
#include <ox_sess_manager.h>
#include <ox_sess_message_parser.h>
#include <ox_output_bound.h>
#include <rpcwire_message.h>
#include <rpcwire_message_cost.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

using namespace OxSessTest;

namespace {

// A session manager without user database: dispatch needs none.
class Dispatch : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = std::make_unique<Session::Manager>(args);
        ASSERT_TRUE(manager->init(&app));
        manager->addClient(&client, client.sender());
    }
    void TearDown() override { manager->finalize(&app); }

    Session::Args args;
    FakeApp app;
    std::unique_ptr<Session::Manager> manager;
    TestClient client;
};

} // namespace

TEST_F(Dispatch, MalformedRequestsGetTheirErrors)
{
    struct Case {
        const char* text;
        int code;
        const char* message;
        bool has_id;
    };
    const Case cases[] = {
        {"{}", -32600, "Invalid Request", false},
        {R"({"id": null, "method": "session.version"})", -32600, "Invalid Request", true},
        {R"({"id": true, "method": "session.version"})", -32600, "Invalid Request", true},
        {R"({"id": 1})", -32600, "Invalid Request", true},
        {R"({"id": 1, "method": 5})", -32600, "Invalid Request", true},
        {R"({"id": 1, "method": "session"})", -32601, "Method not found", true},
        {R"({"id": 1, "method": ""})", -32601, "Method not found", true},
        {R"({"id": 1, "method": ".version"})", -32601, "Method not found", true},
        {R"({"id": 1, "method": "nope.version"})", -32601, "Method not found", true},
        {R"({"id": "x", "method": "session.nope"})", -32601, "Method not found", true},
        {"42", -32700, "Parse error", false},
        {"\"text\"", -32700, "Parse error", false},
        {"{\"id\": 1,", -32700, "Parse error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QJsonObject reply = call_one(*manager, client, QString::fromUtf8(c.text));
        EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), c.code);
        EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QString::fromLatin1(c.message));
        EXPECT_FALSE(error_of(reply).contains(QLatin1String("data")));
        // Every response carries an id, null where the request's cannot be known (JSON-RPC 2.0).
        ASSERT_TRUE(reply.contains(QLatin1String("id")));
        if (!c.has_id) {
            EXPECT_TRUE(reply.value(QLatin1String("id")).isNull());
        }
        EXPECT_FALSE(reply.contains(QLatin1String("jsonrpc")));
    }
    // A null id is echoed as null, not dropped.
    const QJsonObject reply = call_one(*manager, client, QStringLiteral(R"({"id": null, "method": "session.version"})"));
    EXPECT_TRUE(reply.value(QLatin1String("id")).isNull());
}

TEST_F(Dispatch, BrokenMessageLogsNoPassword)
{
    LogCapture log;
    call_one(*manager, client,
             QStringLiteral(R"({"id": 1, "method": "session.create", "params": {"user": "admin", "token": "hun\"ter2")"));
    bool logged = false;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("ter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("admin"), std::string::npos) << line;
        logged |= line.find("Received an invalid JSON message") != std::string::npos &&
                  line.find(R"(\"method\": \"session.create\")") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Whatever shape a broken message has, only the id and method of a request survive in the log line.
TEST(LoggableMessage, MasksEveryStringButIdAndMethod)
{
    const struct {
        const char* in;
        const char* out; // after the log escaping, which puts a backslash before each double quote
    } cases[] = {
        {R"({"id": 1, "method": "session.create", "params": {"user": "admin", "token": "s1"})",
         R"({\"id\": 1, \"method\": \"session.create\", \"***\": {\"***\": \"***\", \"***\": \"***\"})"},
        {R"({'id': 'a', 'method': 'session.create', 'params': {'token': 's2'}})",
         R"({'id': 'a', 'method': 'session.create', '***': {'***': '***'}})"},
        {R"({"id": 1, "method": "session.create", "params": {"\u0074oken": "s3"},)",
         R"({\"id\": 1, \"method\": \"session.create\", \"***\": {\"***\": \"***\"},)"},
        {R"({"id": 1, "method": "session.create", "params": {"pass": "s4"})",
         R"({\"id\": 1, \"method\": \"session.create\", \"***\": {\"***\": \"***\"})"},
        {R"({"id": 1, "method": "session.create", "params": ["admin", "s5"], 7)",
         R"({\"id\": 1, \"method\": \"session.create\", \"***\": [\"***\", \"***\"], ***)"},
        {R"({"id": 2, "method": "session.restore", "params": {"sid": "s6"})",
         R"({\"id\": 2, \"method\": \"session.restore\", \"***\": {\"***\": \"***\"})"},
        // A string that lost a quote, with a password of digits: bare words are masked too.
        {R"({"id": 1, "method": "session.create", "params": {"token": 12345678"}})",
         R"({\"id\": 1, \"method\": \"session.create\", \"***\": {\"***\": ***\"***)"},
        // "id" and "method" count only as members of a request, not deeper and not as values.
        {R"({"id": 1, "method": "x.y", "params": {"id": "s8", "method": "s9"}, "id": "method": "s10")",
         R"({\"id\": 1, \"method\": \"x.y\", \"***\": {\"***\": \"***\", \"***\": \"***\"}, \"id\": \"method\": \"***\")"},
        {R"([{"id": 3, "method": "session.create", "params": {"token": "s11"}}, {"id": true, null)",
         R"([{\"id\": 3, \"method\": \"session.create\", \"***\": {\"***\": \"***\"}}, {\"id\": true, null)"},
        {"{\"id\": 1, \"method\": \"a\nb\", \x01", R"({\"id\": 1, \"method\": \"a\nb\", ***)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Session::loggable_message(QByteArrayView(c.in)).toStdString(), c.out) << c.in;
}

TEST(LoggableMessage, CutsLongMessagesAndSaysTheirLength)
{
    // A token of 20000 characters used to defeat the masking and fill the log.
    const QString token(20000, QLatin1Char('T'));
    const QString text = QStringLiteral(R"({"id": 1, "method": "session.create", "params": {"token": ")") + token;
    const QString line = Session::loggable_message(text.toUtf8());
    EXPECT_LT(line.size(), 400);
    EXPECT_FALSE(line.contains(QStringLiteral("TT")));
    EXPECT_TRUE(line.endsWith(QStringLiteral("\\\"***...(%1 bytes)").arg(text.toUtf8().size()))) << line.toStdString();

    // The cut falls between characters, never inside one.
    const QString wide = QStringLiteral("{\"method\": \"x") + QString(300, QChar(0x00E9));
    const QString cut = Session::loggable_message(wide.toUtf8());
    EXPECT_FALSE(cut.contains(QStringLiteral("\\x"))) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QStringLiteral("...(%1 bytes)").arg(wide.toUtf8().size())));
}

TEST_F(Dispatch, ParseErrorAnswersFalse)
{
    EXPECT_FALSE(manager->handleMessage(&client, QStringLiteral("42"), false));
    EXPECT_TRUE(manager->handleMessage(&client, QStringLiteral("{}"), false));
}

TEST_F(Dispatch, BatchesAnswerOneArray)
{
    EXPECT_EQ(client.texts.size(), 0u);
    auto docs = call(*manager, client, QStringLiteral("[]"));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0].isArray());
    EXPECT_TRUE(docs[0].array().isEmpty());

    LogCapture log;
    docs = call(*manager, client,
                QStringLiteral(R"([1, {"id": 2, "method": "session.version"}, {"id": 3, "method": "x"}, "s"])"));
    ASSERT_EQ(docs.size(), 1u);
    const QJsonArray replies = docs[0].array();
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0].toObject().value(QLatin1String("id")).toInt(), 2);
    EXPECT_EQ(replies[0].toObject().value(QLatin1String("result")).toObject(),
              (QJsonObject{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 15}}));
    EXPECT_EQ(replies[1].toObject().value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
              -32601);
    // The first of the two told, the other counted: every client can repeat it.
    int warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line.find("Invalid request object in the JSON message") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(Dispatch, RegistryKeepsTheFirstHandlerAndHonoursTheLoginBit)
{
    int calls = 0;
    QString seen_method;
    auto handler = [&](const VornPHPX::Session&, const QString& method, const QJsonObject& request) {
        ++calls;
        seen_method = method;
        return RpcWire::createResponse(request.value(QLatin1String("id")), QStringLiteral("first"));
    };
    EXPECT_TRUE(manager->registerHandler(QStringLiteral("mon"), 4, handler, VornPHPX::ISession::RequiresUser));
    EXPECT_FALSE(manager->registerHandler(
        QStringLiteral("mon"), 4,
        [](const VornPHPX::Session&, const QString&, const QJsonObject&) { return std::unique_ptr<QJsonObject>(); },
        0));
    EXPECT_TRUE(manager->registerHandler(QStringLiteral("kiteh"), 2, handler, VornPHPX::ISession::Informational));

    // A temporary session is refused where a user is needed, and admitted elsewhere.
    QJsonObject reply = call_one(*manager, client, QStringLiteral(R"({"id": 7, "method": "mon.issues.list"})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Temporary session"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32000);
    EXPECT_EQ(calls, 0);
    reply = call_one(*manager, client, QStringLiteral(R"({"id": 8, "method": "kiteh.a.b"})"));
    EXPECT_EQ(reply.value(QLatin1String("result")).toString(), QStringLiteral("first"));
    EXPECT_EQ(seen_method, QStringLiteral("a.b"));

    // namespaces: registry order, authorized and info flags.
    reply = call_one(*manager, client, QStringLiteral(R"({"id": 9, "method": "session.namespaces"})"));
    const QJsonArray list = reply.value(QLatin1String("result")).toArray();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].toObject().value(QLatin1String("namespace")).toString(), QStringLiteral("kiteh"));
    EXPECT_TRUE(list[0].toObject().value(QLatin1String("info")).toBool());
    EXPECT_EQ(list[1].toObject().value(QLatin1String("namespace")).toString(), QStringLiteral("mon"));
    EXPECT_FALSE(list[1].toObject().value(QLatin1String("authorized")).toBool());
    EXPECT_EQ(list[2].toObject().value(QLatin1String("namespace")).toString(), QStringLiteral("session"));
    EXPECT_TRUE(list[2].toObject().value(QLatin1String("authorized")).toBool());
    EXPECT_FALSE(list[2].toObject().contains(QLatin1String("permissions")));

    EXPECT_TRUE(manager->unregisterHandler(QStringLiteral("mon")));
    EXPECT_FALSE(manager->unregisterHandler(QStringLiteral("mon")));
}

TEST_F(Dispatch, SystemFlagNeedsASystemSession)
{
    LogCapture log;
    EXPECT_FALSE(manager->handleMessage(&client, QStringLiteral(R"({"id": 1, "method": "session.version"})"), true));
    EXPECT_TRUE(client.texts.empty());
    EXPECT_TRUE(log.contains("System message for a non-system or invalid session"));

    TestClient stranger;
    EXPECT_FALSE(manager->handleMessage(&stranger, QStringLiteral("{}"), false));
    EXPECT_TRUE(log.contains("Message from an unknown client"));
}

TEST_F(Dispatch, SessionMethodsWithoutLogin)
{
    QJsonObject reply = call_one(*manager, client, QStringLiteral(R"({"id": 1, "method": "session.id"})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Invalid Session"));

    reply = call_one(*manager, client, QStringLiteral(R"({"id": 2, "method": "session.system_uuid"})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32603);
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Not initialized"));

    FakeConfig config;
    manager->set_config(&config);
    reply = call_one(*manager, client, QStringLiteral(R"({"id": 3, "method": "session.system_uuid"})"));
    EXPECT_EQ(reply.value(QLatin1String("result")).toObject().value(QLatin1String("uuid")).toString(),
              config.systemUuid());

    reply = call_one(*manager, client, QStringLiteral(R"({"id": 4, "method": "session.destroy"})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Invalid Session"));

    // Without a user manager a well-formed login cannot start.
    reply = call_one(*manager, client, QStringLiteral(R"({"id": 5, "method": "session.create", "params": {"token": "x"}})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32001);
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QStringLiteral("Not initialized"));
}

TEST_F(Dispatch, CreateParameterProblems)
{
    struct Case {
        const char* params; // the JSON text after "params": , or null for none
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "No parameter(s)"},
        {"[]", "No parameter(s)"},
        {R"({"user": "u"})", "No token parameter"},
        {R"({"token": 5})", "Invalid token value"},
        {R"({"token": "t", "user": 5})", "Invalid user value"},
        {R"({"oauth2": "x"})", "Invalid oauth2 value"},
        {R"({"oauth2": {}})", "No provider parameter"},
        {R"({"oauth2": {"provider": 1}})", "Invalid provider value"},
        {R"({"oauth2": {"provider": "p"}})", "No id_token parameter"},
        {R"({"oauth2": {"provider": "p", "id_token": 2}})", "Invalid id_token value"},
        {R"({"token": "t", "duration": -1})", "Invalid duration value"},
        {R"({"token": "t", "duration": 1.5})", "Invalid duration value"},
        {R"({"token": "t", "duration": "60"})", "Invalid duration value"},
        {R"({"token": "t", "duration": 1e12})", "Invalid duration value"},
        {R"({"token": "t", "debug": 1})", "Invalid debug value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(none)");
        const QString text = c.params
                                 ? QStringLiteral(R"({"id": 1, "method": "session.create", "params": %1})")
                                       .arg(QString::fromUtf8(c.params))
                                 : QStringLiteral(R"({"id": 1, "method": "session.create"})");
        const QJsonObject reply = call_one(*manager, client, text);
        EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32602);
        EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QString::fromLatin1(c.message));
    }

    const Case restore_cases[] = {
        {nullptr, "No parameter(s)"},
        {R"({"token": "t"})", "No 'sid' parameter"},
        {R"({"sid": 4, "token": "t"})", "Invalid 'sid' value"},
        {R"({"sid": "s"})", "No token parameter"},
    };
    for (const Case& c : restore_cases) {
        SCOPED_TRACE(c.params ? c.params : "(none)");
        const QString text = c.params
                                 ? QStringLiteral(R"({"id": 1, "method": "session.restore", "params": %1})")
                                       .arg(QString::fromUtf8(c.params))
                                 : QStringLiteral(R"({"id": 1, "method": "session.restore"})");
        const QJsonObject reply = call_one(*manager, client, text);
        EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32602);
        EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(), QString::fromLatin1(c.message));
    }
}

// A batch that runs longer than a slice is answered over several turns of the event loop: the
// transport is told to hand over nothing more until it is done, a message sent meanwhile is answered
// after the batch's array, and the array holds every answer in order. Its answers count against the
// room the transport gives as they are built: past it the batch is given up unsent.
TEST_F(Dispatch, LongBatchesAreAnsweredInSlicesAndBoundedAsTheyAreBuilt)
{
    std::vector<int> order;
    ASSERT_TRUE(manager->registerHandler(
        QStringLiteral("slow"), 9,
        [&](const VornPHPX::Session&, const QString&, const QJsonObject& request) {
            QElapsedTimer spin;
            spin.start();
            while (spin.nsecsElapsed() < 20000) {
            }
            order.push_back(request.value(QLatin1String("id")).toInt());
            return RpcWire::createResponse(request.value(QLatin1String("id")), QStringLiteral("done"));
        },
        0));
    int busy = 0;
    int idle = 0;
    QObject::connect(manager.get(), &VornPHPX::ISession::clientBusy, [&](QObject* c) { busy += c == &client; });
    QObject::connect(manager.get(), &VornPHPX::ISession::clientIdle, [&](QObject* c) { idle += c == &client; });

    QString batch = QStringLiteral("[");
    for (int i = 0; i < 1000; ++i)
        batch += QStringLiteral("%1{\"id\":%2,\"method\":\"slow.x\"}").arg(i ? QStringLiteral(",") : QString()).arg(i);
    batch += QLatin1Char(']');
    manager->handleMessage(&client, batch, false);
    EXPECT_EQ(busy, 1);
    EXPECT_LT(order.size(), 1000u) << "a slice of 1 ms cannot run 1,000 calls of 20 us";
    EXPECT_TRUE(client.texts.empty());
    manager->handleMessage(&client, QStringLiteral(R"({"id":"after","method":"session.version"})"), false);
    QElapsedTimer clock;
    clock.start();
    while (idle == 0 && clock.elapsed() < 30000)
        QCoreApplication::processEvents();
    ASSERT_EQ(idle, 1);
    ASSERT_EQ(client.texts.size(), 2u);
    const QJsonArray replies = QJsonDocument::fromJson(client.texts[0].toUtf8()).array();
    ASSERT_EQ(replies.size(), 1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(replies[i].toObject().value(QLatin1String("id")).toInt(), i);
    EXPECT_EQ(QJsonDocument::fromJson(client.texts[1].toUtf8()).object().value(QLatin1String("id")).toString(),
              QStringLiteral("after"));

    // Room for 10 kB of answers: the batch stops where its answers pass it, and nothing is sent.
    client.texts.clear();
    order.clear();
    qint64 asked = 0;
    manager->setRoom(&client, [&](qint64 bytes) {
        asked = bytes;
        return bytes < 10000;
    });
    manager->handleMessage(&client, batch, false);
    clock.restart();
    while (asked < 10000 && clock.elapsed() < 30000)
        QCoreApplication::processEvents();
    clock.restart();
    while (clock.elapsed() < 100)
        QCoreApplication::processEvents();
    EXPECT_GE(asked, 10000);
    EXPECT_LT(order.size(), 1000u);
    EXPECT_TRUE(client.texts.empty());
}

// A message costly enough to be parsed on the pool, a batch or an object, keeps its place among the
// connection's messages: a call sent right after it is answered after it, a batch's array byte for
// byte the answers it would get one at a time; one that does not parse gets its single parse error,
// also in its place.
TEST_F(Dispatch, LargeMessagesParsedAwayFromTheMainThreadKeepTheirPlaceAndTheirBytes)
{
    int busy = 0;
    int idle = 0;
    QObject::connect(manager.get(), &VornPHPX::ISession::clientBusy, [&](QObject* c) { busy += c == &client; });
    QObject::connect(manager.get(), &VornPHPX::ISession::clientIdle, [&](QObject* c) { idle += c == &client; });
    QString batch = QStringLiteral(" [");
    QStringList singles;
    for (int i = 0; i < 3000; ++i) {
        const QString call = QStringLiteral(R"({"id":%1,"method":"session.version"})").arg(i);
        batch += (i ? QStringLiteral(",") : QString()) + call;
        // Answered at once: nothing of the connection waits.
        client.texts.clear();
        manager->handleMessage(&client, call, false);
        ASSERT_EQ(client.texts.size(), 1u);
        singles += client.texts.back();
    }
    batch += QLatin1Char(']');
    ASSERT_GE(RpcWire::MessageCost::of(batch.toUtf8()).held_bytes(), Session::MessageParser::POOL_COST);
    client.texts.clear();
    manager->handleMessage(&client, QStringLiteral("{\"id\": 1,"), false);
    ASSERT_EQ(client.texts.size(), 1u);
    const QString parse_error = client.texts.back();
    client.texts.clear();
    manager->handleMessage(&client, QStringLiteral(R"({"id":"big","method":"session.version"})"), false);
    ASSERT_EQ(client.texts.size(), 1u);
    const QString object_answer = client.texts.back();
    // Small containers, costly beside their text.
    QString object = QStringLiteral(R"({"id":"big","method":"session.version","params":{"pad":[)");
    for (int i = 0; i < 4000; ++i)
        object += (i ? QStringLiteral(",") : QString()) + QStringLiteral("[0]");
    object += QStringLiteral("]}}");
    ASSERT_GE(RpcWire::MessageCost::of(object.toUtf8()).held_bytes(), Session::MessageParser::POOL_COST);

    struct Case {
        QString text;
        QString answer;
    };
    const Case cases[] = {
        {batch, QLatin1Char('[') + singles.join(QLatin1Char(',')) + QLatin1Char(']')},
        {batch.left(batch.size() - 1), parse_error},
        {object, object_answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        client.texts.clear();
        busy = idle = 0;
        manager->handleMessage(&client, c.text, false);
        manager->handleMessage(&client, QStringLiteral(R"({"id":"after","method":"session.version"})"), false);
        EXPECT_EQ(busy, 1);
        QElapsedTimer clock;
        clock.start();
        while (client.texts.size() < 2 && clock.elapsed() < 30000)
            QCoreApplication::processEvents();
        ASSERT_EQ(client.texts.size(), 2u);
        EXPECT_EQ(client.texts[0], c.answer);
        EXPECT_EQ(QJsonDocument::fromJson(client.texts[1].toUtf8()).object().value(QLatin1String("id")).toString(),
                  QStringLiteral("after"));
        while (idle == 0 && clock.elapsed() < 30000)
            QCoreApplication::processEvents();
        EXPECT_EQ(idle, 1);
    }
}

// What a connection's batches hold counts in the bound on what all readers hold (4 MiB beside a
// transport bound of 1 MiB), with what waits: a batch that passes it lets the reader holding the most
// go first (another one here), and the batch is answered and its memory told back to nothing once
// freed; when the connection itself holds the most, it is let go, its batch dropped on the pool
// unanswered.
TEST_F(Dispatch, WhatBatchesHoldCountsInTheBoundOfAllReaders)
{
    using VornPHPX::OutputBound;
    constexpr qint64 MiB = qint64(1) << 20;
    OutputBound::Settings settings;
    settings.max_bytes = MiB;
    OutputBound bound(settings);
    ASSERT_EQ(OutputBound::Reader::total_max(), 4 * MiB);
    int closed = 0;
    OutputBound::Reader reader([&] { ++closed; }, QStringLiteral("client"));
    reader.attach(&client);
    // The bound on all readers, not the smaller share of those that have not logged in.
    reader.set_logged_in(true);
    int others_closed = 0;
    OutputBound::Reader other([&] { ++others_closed; }, QStringLiteral("other"));
    other.set_logged_in(true);
    other.set_waiting(3 * MiB);

    QString batch = QStringLiteral("[");
    for (int i = 0; i < 3000; ++i)
        batch += (i ? QStringLiteral(",") : QString()) + QStringLiteral(R"({"id":%1,"method":"session.version"})").arg(i);
    batch += QLatin1Char(']');
    const RpcWire::MessageCost cost = RpcWire::MessageCost::of(batch.toUtf8());
    ASSERT_GE(cost.held_bytes(), Session::MessageParser::POOL_COST);
    ASSERT_GT(cost.held_bytes(), MiB);

    manager->handleMessage(&client, batch, false);
    EXPECT_EQ(others_closed, 1);
    EXPECT_TRUE(other.released());
    EXPECT_EQ(reader.held(), cost.held_bytes());
    EXPECT_EQ(OutputBound::Reader::total(), reader.held());
    QElapsedTimer clock;
    clock.start();
    while ((client.texts.empty() || reader.held() > 0) && clock.elapsed() < 30000)
        QCoreApplication::processEvents();
    ASSERT_EQ(client.texts.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(client.texts[0].toUtf8()).array().size(), 3000);
    EXPECT_EQ(reader.held(), 0);

    // Now it holds the most: its own batch lets it go.
    client.texts.clear();
    reader.set_waiting(2 * MiB);
    OutputBound::Reader third([&] { ++others_closed; }, QStringLiteral("third"));
    third.set_logged_in(true);
    third.set_waiting(MiB + MiB / 2);
    manager->handleMessage(&client, batch, false);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(reader.released());
    EXPECT_EQ(others_closed, 1);
    EXPECT_EQ(OutputBound::Reader::total(), MiB + MiB / 2);
    // Nothing more of it is answered, the next message neither.
    manager->handleMessage(&client, batch, false);
    clock.restart();
    while (clock.elapsed() < 300)
        QCoreApplication::processEvents();
    EXPECT_TRUE(client.texts.empty());
}

// A message that comes in while the connection's answer is being made (a handler that hands the
// transport's next message on) waits for it: the replies keep the order of the requests, and the
// later one is not left waiting for a third message.
TEST_F(Dispatch, AMessageThatComesInWhileAnAnswerIsMadeIsAnsweredRightAfterIt)
{
    bool nested = false;
    EXPECT_TRUE(manager->registerHandler(
        QStringLiteral("echo"), 4,
        [&](const VornPHPX::Session&, const QString&, const QJsonObject& request) {
            if (!nested) {
                nested = true;
                manager->handleMessage(&client, QStringLiteral(R"({"id": 2, "method": "echo.x"})"), false);
                EXPECT_TRUE(client.texts.empty());
            }
            return RpcWire::createResponse(request.value(QLatin1String("id")), QStringLiteral("done"));
        },
        0));
    manager->handleMessage(&client, QStringLiteral(R"({"id": 1, "method": "echo.x"})"), false);
    const auto replies = client.take();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].object().value(QLatin1String("id")).toInt(), 1);
    EXPECT_EQ(replies[1].object().value(QLatin1String("id")).toInt(), 2);
}

// A message whose parse would pass the connection's bound (16 MiB before a login, 64 MiB after) is
// refused from the walk over its text, unparsed: a broken one is told "Message too large", not a
// parse error, with the id found at the top of an object; nothing of it is charged. Below the bound
// the same message is parsed (on the pool) and answered.
TEST_F(Dispatch, CostlyMessagesAreRefusedUnparsed)
{
    using VornPHPX::OutputBound;
    OutputBound::Settings settings;
    OutputBound bound(settings);
    OutputBound::Reader reader([] {}, QStringLiteral("client"));
    reader.attach(&client);
    QBuffer system; // the local socket's kind of connection: logged in from the start
    std::vector<QString> system_texts;
    manager->createSystemSession(VornPHPX::Auth::User(), &system,
                                 [&](QObject&, const QByteArray& json, VornPHPX::ISession::Delivery) {
                                     system_texts.push_back(QString::fromUtf8(json));
                                     return true;
                                 });

    // Tiny containers: about 160 bytes each once parsed, four characters of text.
    const auto costly = [](const QString& id, int containers) {
        QString text = QStringLiteral(R"({"method":"session.version","params":[)");
        for (int i = 0; i < containers; ++i)
            text += (i ? QStringLiteral(",") : QString()) + QStringLiteral("[0]");
        return text + QStringLiteral(R"(],"id":)") + id + QLatin1Char('}');
    };
    const QString anonymous_past = costly(QStringLiteral("\"a\""), 110'000);
    const QString logged_in_past = costly(QStringLiteral("42"), 430'000);
    ASSERT_GT(RpcWire::MessageCost::of(anonymous_past.toUtf8()).held_bytes(), Session::Manager::MAX_ANONYMOUS_MESSAGE_COST);
    ASSERT_LT(RpcWire::MessageCost::of(anonymous_past.toUtf8()).held_bytes(), Session::Manager::MAX_MESSAGE_COST);
    ASSERT_GT(RpcWire::MessageCost::of(logged_in_past.toUtf8()).held_bytes(), Session::Manager::MAX_MESSAGE_COST);

    const struct {
        const char* name;
        bool logged_in;
        QString text;
        QJsonValue id;
    } refused[] = {
        {"anonymous object", false, anonymous_past, QStringLiteral("a")},
        {"anonymous object, broken", false, anonymous_past.left(anonymous_past.size() - 1), QStringLiteral("a")},
        {"anonymous batch", false, QLatin1Char('[') + anonymous_past + QLatin1Char(']'), QJsonValue()},
        {"logged-in object", true, logged_in_past, 42},
        {"logged-in batch", true, QLatin1Char('[') + logged_in_past + QLatin1Char(']'), QJsonValue()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<QString>& texts = c.logged_in ? system_texts : client.texts;
        texts.clear();
        EXPECT_FALSE(manager->handleMessage(c.logged_in ? static_cast<QObject*>(&system) : &client, c.text,
                                            c.logged_in));
        ASSERT_EQ(texts.size(), 1u);
        const QJsonObject reply = QJsonDocument::fromJson(texts.back().toUtf8()).object();
        // A batch's refusal carries a null id, as JSON-RPC 2.0 asks of a response that no request's id fits.
        ASSERT_TRUE(reply.contains(QLatin1String("id")));
        EXPECT_EQ(reply.value(QLatin1String("id")), c.id);
        const QJsonObject error = reply.value(QLatin1String("error")).toObject();
        EXPECT_EQ(error.value(QLatin1String("code")).toInt(), -32600);
        EXPECT_EQ(error.value(QLatin1String("message")).toString(), QStringLiteral("Message too large"));
        EXPECT_GT(error.value(QLatin1String("data")).toObject().value(QLatin1String("cost")).toDouble(),
                  error.value(QLatin1String("data")).toObject().value(QLatin1String("bound")).toDouble());
        EXPECT_EQ(reader.held(), 0);
    }

    // Within a logged-in session's bound: parsed on the pool, answered.
    system_texts.clear();
    EXPECT_TRUE(manager->handleMessage(&system, anonymous_past, true));
    QElapsedTimer clock;
    clock.start();
    while (system_texts.empty() && clock.elapsed() < 30000)
        QCoreApplication::processEvents();
    ASSERT_EQ(system_texts.size(), 1u);
    const QJsonObject answer = QJsonDocument::fromJson(system_texts.back().toUtf8()).object();
    EXPECT_EQ(answer.value(QLatin1String("id")).toString(), QStringLiteral("a"));
    EXPECT_TRUE(answer.contains(QLatin1String("result")));
    manager->removeClient(&system);
}
