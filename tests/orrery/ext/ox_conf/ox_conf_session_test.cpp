// The `conf` namespace in process: registration, methods, permissions and error replies, over a
// store on SQLite.

#include "conf_neighbours.h"
#include "conf_test_support.h"

#include <ox_conf_args.h>
#include <ox_conf_session.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

using namespace conftest;

namespace {

// Undefined and null are different things here: call() leaves the params member out for Undefined,
// while a plain QJsonValue() is sent as JSON null. The `get` method tells them apart, giving all
// entries for absent params and "Invalid parameter(s)" for null.
const QJsonValue k_absent = QJsonValue(QJsonValue::Undefined);

// Runs a Conf::Session against in-process user and session managers. Its init() hands a handler to
// `sessions`, and call() sends requests through that handler, so a test sees whole reply objects
// as a client would. The `users.bits` field decides what the user of `session` may do, and `log`
// shows the reasons that the replies leave out.
class ConfNamespace : public StoreFixture
{
protected:
    Application app;
    UserManager users;
    SessionManager sessions;
    Conf::Args args;
    std::unique_ptr<Conf::Session> conf;
    VornPHPX::Session session;

    void SetUp() override
    {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be asked for here before the store is opened.
        if (IsSkipped() || HasFatalFailure())
            return;
        open_store();
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        // The session is built but not initialised. Tests of init() call it themselves; for the
        // others the first call() does it.
        conf = std::make_unique<Conf::Session>(&args, store);
        VornPHPX::Auth::User user;
        user->kind = VornPHPX::Auth::UserData::Local;
        user->uid = 3;
        user->name = QStringLiteral("alice");
        session->user = user;
    }

    // The session goes first because it was built on the fixture's store, which the base class
    // looks after.
    void TearDown() override
    {
        conf.reset();
        StoreFixture::TearDown();
    }

    // Sends one request and returns the reply. The handler gets the bare method name as an
    // argument and the full "conf." name inside the request; log lines such as "Unknown method
    // 'conf.Get'" show the full one.
    QJsonObject call(const QString& method, const QJsonValue& params = k_absent)
    {
        if (!sessions.handler) {
            EXPECT_TRUE(conf->init(&app));
        }
        QJsonObject request{{"id", 42}, {"method", "conf." + method}};
        if (!params.isUndefined())
            request.insert("params", params);
        // An empty reply is recorded as a failure and becomes an empty object, so the comparison
        // in the test fails too instead of dereferencing nothing.
        auto reply = sessions.handler(session, method, request);
        EXPECT_TRUE(reply);
        return reply ? *reply : QJsonObject();
    }

    // Takes JSON text with an object or array at the top. Malformed text quietly becomes an empty
    // object, so a typing error in a test's literal shows up as an unexpected reply.
    static QJsonValue parse(const char* json)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }

    static std::string text(const QJsonObject& reply)
    {
        return QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
    }

    // Builds the complete error reply for the fixed id 42 that call() sends. Tests compare whole
    // objects, so an extra or missing member in a reply fails them as well.
    static QJsonObject error(int code, const char* message)
    {
        return QJsonObject{{"id", 42}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
    }

    static QJsonObject result(const QJsonValue& value) { return QJsonObject{{"id", 42}, {"result", value}}; }
};

TEST_P(ConfNamespace, RegistersWithBothManagersAndLeaves)
{
    ASSERT_TRUE(conf->init(&app));
    EXPECT_EQ(sessions.name, "conf");
    EXPECT_EQ(users.service_name, "conf");
    // The id under which the user manager knows the service must be the one passed on to the
    // session manager.
    EXPECT_EQ(sessions.service_id, users.service_id);
    EXPECT_EQ(sessions.flags, 1 | 4);
    conf->preFinalize(&app);
    EXPECT_TRUE(sessions.name.isEmpty());
}

// Each case offers both interfaces and then takes one thing away. The log is not cleared between
// cases, which works because the three expected lines differ.
TEST_P(ConfNamespace, InitFailsWithoutItsNeighbours)
{
    struct Case {
        const char* missing;
        const char* line;
    };
    for (const Case& c : {Case{"IUserManager", "No IUserManager interface"}, Case{"ISession", "No ISession interface"},
                          Case{"service", "Failed to register service"}}) {
        Application partial;
        partial.registerInterface("IUserManager", &users);
        partial.registerInterface("ISession", &sessions);
        // "service" is no registered interface, so erasing it removes nothing; that case fails
        // through the refused grant set on the next line.
        partial.registry.erase(c.missing);
        users.grant_service = std::string(c.missing) != "service";
        Conf::Session s(&args, store);
        EXPECT_FALSE(s.init(&partial)) << c.missing;
        EXPECT_TRUE(log.contains(c.line)) << c.missing;
    }
    users.grant_service = true;
    // Used before init, the handler answers an internal error.
    EXPECT_EQ(*conf->handle(session, "id", QJsonObject{{"id", 42}}), error(-32603, "Internal error"));
}

TEST_P(ConfNamespace, SetThenGetGivesTheValueBack)
{
    // The first write to a new store takes id 1. The reply to `get` is an array even when a single
    // key was asked for.
    EXPECT_EQ(call("set", parse(R"({"ns":"a","key":"b","value":[1,2]})")), result(QJsonObject{{"cid", 1}}));
    EXPECT_EQ(call("get", parse(R"({"ns":"a","key":"b"})")), result(parse(R"([{"ns":"a","key":"b","value":[1,2]}])")));
    EXPECT_EQ(store->getJsonValue("a", "b"), "[1,2]");

    // Every JSON kind comes back as it went in; only objects and arrays are kept as JSON text.
    const QJsonArray kinds = parse(R"([{"o":{"x":[true,null]}}, "text", 12, 2.5, true, null, [] ])").toArray();
    for (qsizetype i = 0; i < kinds.size(); ++i) {
        // The entry serves twice: as the params of `set` and, unchanged, as the one element
        // expected back from `get`. The index is the key, so the seven kinds get keys "0" to "6".
        const QJsonObject entry{{"ns", "kinds"}, {"key", QString::number(i)}, {"value", kinds[i]}};
        const QJsonObject reply = call("set", entry);
        ASSERT_TRUE(reply.contains("result")) << text(reply);
        EXPECT_EQ(call("get", QJsonObject{{"ns", "kinds"}, {"key", QString::number(i)}}), result(QJsonArray{entry}))
            << i;
    }
    // JSON text that is neither an object nor an array reads as null.
    store->setJsonValue("a", "scalar", "5");
    EXPECT_EQ(call("get", parse(R"({"ns":"a","key":"scalar"})")),
              result(parse(R"([{"ns":"a","key":"scalar","value":null}])")));

    // The id is an unsigned 32-bit number, which QJsonValue has no constructor for; qint64 holds
    // its whole range.
    EXPECT_EQ(call("id"), result(QJsonObject{{"cid", qint64(store->confId())}}));
    // The keys are "b" and "scalar"; the namespaces below are "a" and "kinds".
    EXPECT_EQ(call("keys", parse(R"({"ns":"a"})")).value("result").toArray().size(), 2);
    QJsonArray names = call("namespaces").value("result").toArray();
    EXPECT_EQ(names.size(), 2);
}

// Three entries are stored, two in n1 and one in n2. Absent params and an empty object both ask
// for all of them, and an array of filters is answered filter by filter: 2 + 2 + 1 = 5.
TEST_P(ConfNamespace, GetForms)
{
    call("set", parse(R"([{"ns":"n1","key":"a","value":1},{"ns":"n1","key":"b","value":2},
                          {"ns":"n2","key":"a","value":3}])"));
    EXPECT_EQ(call("get").value("result").toArray().size(), 3);
    EXPECT_EQ(call("get", QJsonObject{}).value("result").toArray().size(), 3);
    EXPECT_EQ(call("get", parse(R"({"ns":"n1"})")).value("result").toArray().size(), 2);
    // The same namespace twice yields its values twice.
    EXPECT_EQ(call("get", parse(R"([{"ns":"n1"},{"ns":"n1"},{"ns":"n2","key":"a"}])")).value("result").toArray().size(),
              5);
    // A missing key is delivered with a null value.
    EXPECT_EQ(call("get", parse(R"({"ns":"monitor","key":"rules"})")),
              result(parse(R"([{"ns":"monitor","key":"rules","value":null}])")));
}

TEST_P(ConfNamespace, ErrorReplies)
{
    call("set", parse(R"({"ns":"a","key":"b","value":1})"));
    // `message` is what the client gets, while `line` is the more exact reason expected in the
    // log; a null `line` leaves the log unchecked.
    struct Case {
        const char* method;
        const char* params; // null: no params member; "null": JSON null
        int code;
        const char* message;
        const char* line;
    };
    // Bad params of `keys` and `get` are answered with -32602. For `set`, that code covers params
    // of the wrong kind, while a faulty entry gives -32603, worded "value" for an object and
    // "values" for an array.
    const Case cases[] = {
        {"Get", nullptr, -32601, "Method not found", "Unknown method 'conf.Get'"},
        {"drop", nullptr, -32601, "Method not found", "Unknown method 'conf.drop'"},
        {"keys", nullptr, -32602, "Invalid parameter(s)", "Missing params"},
        {"keys", "[]", -32602, "Invalid parameter(s)", "Invalid params"},
        {"keys", R"({"ns":1})", -32602, "Invalid parameter(s)", "No 'ns'"},
        {"get", "null", -32602, "Invalid parameter(s)", "Invalid params"},
        {"get", R"({"key":"rules"})", -32602, "Invalid parameter(s)", "A 'key' without a 'namespace' is not allowed"},
        {"get", R"({"ns":5})", -32602, "Invalid parameter(s)", "Invalid 'ns'"},
        {"get", R"({"ns":"a","key":5})", -32602, "Invalid parameter(s)", "Invalid 'key'"},
        {"get", "[]", -32602, "Invalid parameter(s)", nullptr},
        {"get", R"([{"ns":"a"},5])", -32602, "Invalid parameter(s)", "Invalid params"},
        {"set", nullptr, -32602, "Invalid parameter(s)", "Missing params"},
        {"set", "\"x\"", -32602, "Invalid parameter(s)", "Invalid params"},
        {"set", R"({"ns":"a","key":"b"})", -32603, "Failed to set value", "No 'value'"},
        {"set", R"({"ns":"a","value":1})", -32603, "Failed to set value", "No 'key'"},
        {"set", R"({"ns":1,"key":"b","value":1})", -32603, "Failed to set value", "No 'ns'"},
        {"set", R"([{"ns":"a","key":"c","value":1},{"ns":"a","key":"d","value":2},{"ns":"a","value":3}])", -32603,
         "Failed to set values", "No 'key'"},
        {"set", R"([{"ns":"a","key":"c","value":1},7])", -32603, "Failed to set values",
         "config.set method requires a valid object"},
    };
    const auto id_before = store->confId();
    // Each states its reason; the dispatcher rates them (called directly here, each is told).
    for (const Case& c : cases) {
        // Several cases expect the same line, such as "Invalid params", so an earlier case's line
        // must not satisfy a later one.
        log.clear();
        QJsonValue params = k_absent;
        // QJsonDocument takes no bare scalar, so the text is wrapped in an array and its first
        // element taken: "\"x\"" is parsed as ["x"] and yields the string.
        if (c.params)
            params = std::string(c.params) == "null" ? QJsonValue() : QJsonDocument::fromJson(
                QByteArray("[") + c.params + "]").array().at(0);
        EXPECT_EQ(call(c.method, params), error(c.code, c.message)) << c.method << " " << (c.params ? c.params : "-");
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
    // None of the failed writes stored anything.
    EXPECT_EQ(store->confId(), id_before);
    // Two of the failed batches had valid entries "c" and "d" ahead of the bad one; finding "b"
    // alone shows that they were not kept.
    EXPECT_EQ(store->keys("a"), QStringList{"b"});
    // An empty batch still takes a new id.
    EXPECT_EQ(call("set", QJsonArray()), result(QJsonObject{{"cid", qint64(id_before + 1)}}));
}

// Goes from no rights to write rights to no user at all. `version` needs no permission but does
// need a valid session, which is why it is the method asked at both ends.
TEST_P(ConfNamespace, PermissionsAndSessions)
{
    users.bits = 0;
    EXPECT_EQ(call("version"), result(QJsonObject{{"major", 1}, {"minor", 0}}));
    EXPECT_EQ(call("set", parse(R"({"ns":"a","key":"b","value":1})")), error(-32000, "Not authorized"));
    EXPECT_TRUE(log.contains("Authorization failed; user local://"));

    users.bits = VornPHPX::IUserManager::Write;
    // The id is 1, so the refused write before it used none up.
    EXPECT_EQ(call("set", parse(R"({"ns":"a","key":"b","value":1})")), result(QJsonObject{{"cid", 1}}));
    // The right to write does not include reading, not even of the current id.
    for (const char* method : {"id", "namespaces", "keys", "get"})
        EXPECT_EQ(call(method, parse(R"({"ns":"a"})")), error(-32000, "Not authorized")) << method;

    session = VornPHPX::Session();
    EXPECT_EQ(call("version"), error(-32000, "Invalid session"));
}

TEST_P(ConfNamespace, NothingStoredYetMeansIdZero)
{
    // Id 0 stands for a store without any write; the first write gives 1.
    EXPECT_EQ(call("id"), result(QJsonObject{{"cid", 0}}));
    // Reading a store that was never written is no failure: nothing, or the key without a value.
    EXPECT_EQ(call("get"), result(QJsonArray()));
    EXPECT_EQ(call("get", parse(R"({"ns":"a","key":"b"})")),
              result(QJsonArray{QJsonObject{{"ns", "a"}, {"key", "b"}, {"value", QJsonValue::Null}}}));
    EXPECT_EQ(call("get", parse(R"({"key":"b"})")), error(-32602, "Invalid parameter(s)"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ConfNamespace, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
