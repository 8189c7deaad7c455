// Values read back as the node sent them, on each engine: the real orreryd with the node link, the
// request history, monitoring and the local socket; a version-3 node sends an inspected request
// with a monitoring event whose target and superglobal hold texts with noncharacters, JSON values
// of every kind and -0.0, and a client reads them back with kiteh.get_request, kiteh.get_requests
// and mon.get_event, compared on the reply's own text (a JSON parser keeps neither -0.0 nor a
// number past 64 bits).

#include "../ox_monitor/monitor_daemon.h"
#include "../ox_sock/json_line_client.h"
#include "kite_db_test_support.h"
#include "node_sim_rpc.h"

#include <QJsonArray>

#include <functional>
#include <string>

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;
using TransportTest::JsonLineClient;

namespace {

using orrery::rpc::php::v1::VVal;

// U+FFFE, U+FFFF, an astral character and U+FDD0 (the marker of libvdb's PostgreSQL texts) in UTF-8.
const std::string k_nonchars = "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xF0\x9F\x98\x80" "d\xEF\xB7\x90";
const std::string k_target = "/values.php?q=" + k_nonchars;
// Deeper than Qt's JSON parser goes.
const std::string k_deep = std::string(2000, '[') + std::string(2000, ']');

// A superglobal variable: how the node sends it, and the member the reply gives for it.
struct Variable {
    const char* key;
    std::function<void(VVal&)> set;
    std::string member;
};

const std::vector<Variable>& variables()
{
    auto json = [](std::string text) { return [text](VVal& v) { v.set_json_value(text); }; };
    static const std::vector<Variable> all = {
        {"text", [](VVal& v) { v.set_string_value(k_nonchars); }, "\"text\":\"" + k_nonchars + "\""},
        {"json_string", json("\"in quotes\""), "\"json_string\":\"in quotes\""},
        {"json_big", json("123456789012345678901234567890"), "\"json_big\":\"123456789012345678901234567890\""},
        {"json_nan", json("NaN"), "\"json_nan\":\"NaN\""},
        {"json_deep", json(k_deep), "\"json_deep\":\"" + k_deep + "\""},
        {"json_negative_zero", json("-0.0"), "\"json_negative_zero\":-0.0"},
        {"json_true", json("true"), "\"json_true\":true"},
        {"json_object", json("{\"a\":[1,-2.5]}"), "\"json_object\":{\"a\":[1,-2.5]}"},
        {"json_nested_zero", json("[-0.0]"), "\"json_nested_zero\":\"[-0.0]\""},
        {"json_text", json("\"" + k_nonchars + "\""), "\"json_text\":\"" + k_nonchars + "\""},
        {"double_negative_zero", [](VVal& v) { v.set_double_value(-0.0); }, "\"double_negative_zero\":-0.0"},
        {"double", [](VVal& v) { v.set_double_value(1.5); }, "\"double\":1.5"},
    };
    return all;
}

class ValuesE2E : public DbFixture
{
protected:
    DaemonRun daemon;
    JsonLineClient client;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        daemon.plugins = QStringList{montest::extension("ox_conf")};
        daemon.laterPlugins = QStringList{montest::extension("ox_sock"), montest::extension("ox_monitor")};
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives.removeIf([](const QString& d) { return d.startsWith("database.path="); });
        if (is(Type::Sqlite))
            daemon.directives << "database.path=" + tmp.path();
        daemon.directives << "socket.listen=" + daemon.path("orreryd.sock");
        ASSERT_TRUE(daemon.start(QStringList{"-e", montest::extension("kite_db")})) << daemon.log().toStdString();
        ASSERT_TRUE(client.connect_local(daemon.path("orreryd.sock"), "values-e2e")) << daemon.log().toStdString();
    }

    void TearDown() override
    {
        client.close();
        daemon.stop();
        DbFixture::TearDown();
    }

    // The reply's text as the daemon wrote it.
    QByteArray raw_call(const QString& method, const QJsonObject& params)
    {
        static int id = 1000;
        client.write(QJsonDocument(QJsonObject{{"id", ++id}, {"method", method}, {"params", params}})
                         .toJson(QJsonDocument::Compact) +
                     "\n\n");
        QByteArray text;
        for (QByteArray line = client.line(); !line.isEmpty() && line != "\n"; line = client.line())
            text += line;
        return text;
    }

    // A whole request: its start with the target and a "_GET" of the variables, a monitoring
    // event, its end; its id.
    std::optional<int64_t> play(nodesim::RpcNode& node)
    {
        const auto id = node.getRequestId();
        if (!id || !node.rinit(*id).isOk())
            return std::nullopt;
        auto start = nodesim::rinitNotification(*id, "values-session");
        start.mutable_rinit()->mutable_request()->set_target(k_target);
        start.mutable_rinit()->clear_superglobals();
        auto* get = start.mutable_rinit()->mutable_superglobals()->add_element();
        get->set_str_key("_GET");
        for (const Variable& variable : variables()) {
            auto* element = get->mutable_value()->mutable_array_value()->add_element();
            element->set_str_key(variable.key);
            variable.set(*element->mutable_value());
        }
        if (!node.notify(start).isOk() ||
            !node.monitor(nodesim::monitorNotification(*id, 2, "Slow Request Execution", 6000)).isOk() ||
            !node.notify(nodesim::rshutdownNotification(*id)).isOk() || !node.rshutdown(*id).isOk())
            return std::nullopt;
        return id;
    }

    // Every variable's member and the target are in the reply's text.
    static void expect_sent(const QByteArray& reply, const char* what)
    {
        SCOPED_TRACE(what);
        ASSERT_FALSE(QJsonDocument::fromJson(reply).isNull()) << reply.left(2000).toStdString();
        for (const Variable& variable : variables())
            EXPECT_TRUE(reply.contains(QByteArray::fromStdString(variable.member)))
                << variable.member.substr(0, 100) << " in " << reply.left(6000).toStdString();
    }
};

TEST_P(ValuesE2E, EveryValueComesBackAsTheNodeSentIt)
{
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto played = play(node);
    ASSERT_TRUE(played) << daemon.log().toStdString();
    const qint64 id = *played;
    const QByteArray target = "\"" + QByteArray::fromStdString(k_target) + "\"";

    ASSERT_TRUE(waitFor([&] { return client.call("kiteh.has_request", QJsonObject{{"request_id", id}}).value("result").toBool(); }))
        << daemon.log().toStdString();
    const QByteArray request = raw_call("kiteh.get_request", QJsonObject{{"request_id", id}});
    expect_sent(request, "kiteh.get_request");
    EXPECT_TRUE(request.contains("\"target\":" + target)) << request.left(2000).toStdString();

    const QByteArray list = raw_call("kiteh.get_requests", QJsonObject{});
    EXPECT_TRUE(list.contains("\"target\":" + target)) << list.left(2000).toStdString();

    qint64 event_id = -1;
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray events = client.call("mon.get_events", QJsonObject{{"request_id", id}}).value("result").toArray();
        event_id = events.isEmpty() ? -1 : events.first().toObject().value("event_id").toInteger(-1);
        return event_id > 0;
    })) << daemon.log().toStdString();
    const QByteArray event = raw_call("mon.get_event", QJsonObject{{"event_id", event_id}});
    expect_sent(event, "mon.get_event");
    EXPECT_TRUE(event.contains("\"url\":" + target)) << event.left(2000).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ValuesE2E, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
