// The `mon` namespace on a real database of each engine: documents of stored events and issues,
// lists with paging and filters, the refusals, deletions in one transaction, and notifications.

#include "../ox_conf/conf_neighbours.h"
#include "../test_plugins/feed_objects.h"
#include "../test_plugins/memory_config.h"
#include "monitor_test_support.h"

#include <ox_monitor_queue.h>
#include <ox_monitor_rule.h>
#include <ox_monitor_session.h>
#include <rpcwire_exception.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

using namespace montest;

namespace {

using orrery::data::php::SourceLocation;

// Keeps what is sent to each session; with `taken` set, the namespace belongs to another plug-in.
class RecordingSessions : public conftest::SessionManager
{
public:
    bool registerHandler(const QString& ns, unsigned serviceId, Handler h, int f) override
    {
        return !taken && conftest::SessionManager::registerHandler(ns, serviceId, std::move(h), f);
    }
    bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) override
    {
        sent.append({session->sid, message});
        return true;
    }
    QList<QPair<QByteArray, QJsonObject>> sent;
    bool taken = false;
};

std::shared_ptr<Monitor::Rule> make_rule(const char* type, const char* name, int id)
{
    auto r = Monitor::Rule::create(type);
    r->set_name(name);
    r->set_id(id);
    return r;
}

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

class MonSession : public DbFixture
{
protected:
    TestPlugins::MemoryConfig store_config;
    conftest::Application app;
    conftest::UserManager users;
    RecordingSessions sessions;
    TestPlugins::PhpFeed php;
    TestPlugins::MonitorFeed feed;
    std::unique_ptr<Monitor::Queue> queue;
    VornPHPX::Session alice;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Monitor::DbSchema::init(handler)) << log.all();
        app.registerInterface("IConfig", &store_config);
        app.registerInterface("IPhpReal", &php);
        app.registerInterface("IMonitorReal", &feed);
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        users.bits = VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Write | VornPHPX::IUserManager::Execute;
        args.aggregate_events = true;
        queue = std::make_unique<Monitor::Queue>(&args);
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
        ASSERT_TRUE(queue->postInit(&app)) << log.all();
        alice = user_session("alice", "sid-alice");
    }

    void TearDown() override
    {
        if (queue) {
            queue->preFinalize(&app);
            queue->finalise(&app);
        }
        queue.reset();
        DbFixture::TearDown();
    }

    static VornPHPX::Session user_session(const char* name, const char* sid)
    {
        VornPHPX::Session s;
        VornPHPX::Auth::User user;
        user->kind = VornPHPX::Auth::UserData::Local;
        user->uid = 3;
        user->name = QString::fromUtf8(name);
        s->user = user;
        s->sid = sid;
        return s;
    }

    Monitor::Db& store() { return *queue->store(); }

    QJsonObject call(const QString& method, const QJsonObject& params = QJsonObject(), bool with_params = true,
                     const VornPHPX::Session* as = nullptr)
    {
        QJsonObject request{{"id", 1}, {"method", "mon." + method}};
        if (with_params)
            request.insert("params", params);
        return *sessions.handler(as ? *as : alice, method, request);
    }

    static QJsonValue result(const QJsonObject& reply) { return reply.value("result"); }
    static QString error(const QJsonObject& reply)
    {
        const QJsonObject e = reply.value("error").toObject();
        return QString::number(e.value("code").toInt()) + " " + e.value("message").toString();
    }

    // A request with superglobals and one event of each PHP type; the ids of the stored events.
    QList<Monitor::EventIds> store_php_events()
    {
        Monitor::Request req = request(41, QStringLiteral("/shop/cart.php?id=1"), {1700000000, 0});
        EXPECT_TRUE(store().store_request(req));
        QList<Monitor::EventIds> ids;
        const SourceLocation at{QStringLiteral("/srv/app/index.php"), 12};
        ids << store().store_event(req, event(41, "Slow Function", EventData::SlowFunctionExec{VTime::Duration(0, 1500000)},
                                              function("slow_fn", at)), 0);
        ids << store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(2, 0)), 1);
        ids << store().store_event(req, event(41, "High Memory", EventData::HighMemoryUsage{123456789}), 0);
        ids << store().store_event(req, php_error(41, "PHP Error", 2, at), 1);
        for (const auto& i : ids)
            EXPECT_TRUE(i.stored()) << log.all();
        return ids;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, MonSession, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

TEST_P(MonSession, VersionDispatchAndRefusals)
{
    EXPECT_EQ(sessions.name, "mon");
    EXPECT_EQ(sessions.flags, 5);
    users.bits = 0;
    EXPECT_EQ(result(call("version", {}, false)).toObject(), parse(R"({"major":1,"minor":4,"dropped":0})"));
    EXPECT_EQ(error(call("get_issues", {}, false)), "-32000 Not authorized");
    EXPECT_TRUE(log.contains("Authorization failed; user"));
    users.bits = VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Write;
    EXPECT_EQ(error(call("delete_issue", parse(R"({"issue_id":1})"))), "-32000 Not authorized");
    EXPECT_EQ(error(call("Get_issue", parse(R"({"issue_id":1})"))), "-32601 Method not found");
    EXPECT_FALSE(call("Get_issue").value("error").toObject().contains("data"));

    VornPHPX::Session temporary;
    EXPECT_EQ(error(call("version", {}, false, &temporary)), "-32000 Invalid session");

    users.bits = VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Execute;
    struct Case {
        const char* method;
        const char* params; // null: no params
        const char* error;
    };
    for (const Case& c : {Case{"get_issue", nullptr, "-32602 Invalid parameter(s)"},
                          Case{"get_issue", "[1]", "-32602 Invalid parameter(s)"},
                          Case{"get_issue", R"({"issue_id":-1})", "-32602 Invalid parameter(s)"},
                          Case{"get_issue", R"({"issue_id":"5"})", "-32602 Invalid parameter(s)"},
                          Case{"get_issue", R"({"issue_id":1e300})", "-32602 Invalid parameter(s)"},
                          Case{"get_issue", R"({"issue_id":99})", "-32603 Invalid issue"},
                          Case{"get_event", R"({"event_id":0})", "-32602 No such event"},
                          Case{"get_events", "{}", "-32602 Invalid parameter(s)"},
                          Case{"get_events", R"({"issue_id":3,"count":0})", "-32602 Invalid count"},
                          Case{"get_issues", R"({"count":1000})", "-32602 Invalid count"},
                          Case{"get_issues", R"({"count":2.5})", "-32602 Invalid count"},
                          Case{"get_issues", R"({"last_id":0})", "-32602 Invalid last_id"},
                          Case{"get_issues", R"({"last_id":1e300})", "-32602 Invalid last_id"},
                          Case{"get_issues", R"({"request_id":0})", "-32602 Invalid request_id"},
                          Case{"get_issues", R"({"filter":[]})", "-32602 Invalid filter object"},
                          Case{"delete_issue", R"({"issue_id":[]})", "-32602 Invalid parameter(s)"},
                          Case{"unsubscribe", nullptr, "-32000 Invalid session"}}) {
        QJsonObject request{{"id", 1}, {"method", QString("mon.") + c.method}};
        if (c.params)
            request.insert("params", QJsonDocument::fromJson(c.params).isArray()
                                         ? QJsonValue(QJsonDocument::fromJson(c.params).array())
                                         : QJsonValue(QJsonDocument::fromJson(c.params).object()));
        EXPECT_EQ(error(*sessions.handler(alice, c.method, request)), c.error) << c.method << " " << (c.params ? c.params : "");
    }
    EXPECT_TRUE(result(call("get_events", parse(R"({"issue_id":3,"count":5000})"))).isArray());
    EXPECT_EQ(result(call("get_issues", parse(R"({"count":999})"))).toArray().size(), 0);
}

TEST_P(MonSession, VersionCountsTheEventsThatAFullStorageQueueDropped)
{
    if (GetParam() != Type::Sqlite)
        GTEST_SKIP() << "the storage thread is held up by SQLite's file lock";
    // Another connection holds the write lock, so the storage thread cannot begin and its queue fills.
    VDb::Connection other = handler->connection(QStringLiteral("holder"));
    VDb::Query(other).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    const auto req = std::make_shared<const Monitor::Request>(request(7));
    qint64 refused = 0;
    const qint64 posted = 60000; // past the queue's 50,000 and one batch the thread holds
    for (qint64 i = 0; i < posted; ++i)
        refused += store().post_event(req, slow_request(7, "Slow Request", VTime::Duration(2, 0)), 0, {}) ? 0 : 1;
    VDb::Query(other).exec(QStringLiteral("COMMIT"));
    store().flush();
    ASSERT_GT(refused, 0);
    EXPECT_EQ(result(call("version", {}, false)).toObject().value("dropped").toInteger(), refused);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events"), posted - refused);
    EXPECT_TRUE(log.contains("The storage queue of monitoring events is full (50000 items)"));
}

TEST_P(MonSession, DocumentsOfEveryType)
{
    const QList<Monitor::EventIds> ids = store_php_events();
    const SourceLocation at{QStringLiteral("/srv/app/index.php"), 12};
    auto delay = jobqueue_event(QByteArray("job-7"));
    const Monitor::EventIds d = store().store_jobqueue_event(delay, *make_rule("jq-exec-delay", "Delay", 6), 0);
    auto failure = jobqueue_event(QByteArray("job-8"));
    failure->exec_delay.reset();
    failure->job_type = 1;
    // A target that begins with backslash and x reads back as written.
    failure->target = QStringLiteral("\\x2f/usr/bin/report");
    failure->status = JQ::Job::FailedWorkerError;
    failure->reason = QStringLiteral("worker crashed");
    const Monitor::EventIds f = store().store_jobqueue_event(failure, *make_rule("jq-exec-failure", "Failure", 7), 1);
    ASSERT_TRUE(d.stored() && f.stored()) << log.all();

    const QString request = R"("request":{"url":"/shop/cart.php?id=1","pid":4242,"node_name":"web-1","php_version":"8.2.7"})";
    auto golden = [&](qint64 event, qint64 issue, const char* name, const char* type, const char* severity,
                      const QString& rest) {
        return QJsonDocument::fromJson(QString(R"({"event_id":%1,"request_id":41,"issue_id":%2,"name":"%3","type":"%4","severity":"%5","time_sec":1700000000,%6})")
                                           .arg(event).arg(issue).arg(name, type, severity, rest)
                                           .toUtf8())
            .object();
    };
    const QString fn = R"("function":{"function_name":"slow_fn","file_name":"/srv/app/index.php","line_no":12})";
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", ids[0].event_id}})).toObject(),
              golden(ids[0].event_id, ids[0].issue_id, "Slow Function", "function-slow-exec", "warning",
                     request + "," + fn + R"(,"exec_time_msec":1.5)"));
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", ids[1].event_id}})).toObject(),
              golden(ids[1].event_id, ids[1].issue_id, "Slow Request", "request-slow-exec", "critical",
                     request + R"(,"exec_time_msec":2000)"));
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", ids[2].event_id}})).toObject(),
              golden(ids[2].event_id, ids[2].issue_id, "High Memory", "request-high-mem-usage", "warning",
                     request + R"(,"memory_usage_bytes":123456789)"));
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", ids[3].event_id}})).toObject(),
              golden(ids[3].event_id, ids[3].issue_id, "PHP Error", "php-error", "critical",
                     request + R"(,"error":{"message":"Division by zero","error_type":2,"error_type_str":"E_WARNING","file_name":"/srv/app/index.php","line_no":12})"));

    // A function error with its stack trace (a frame without a file has only its name) and a custom
    // event without a function, its user data a double.
    Monitor::Request req = montest::request(41, QStringLiteral("/shop/cart.php?id=1"), {1700000000, 0});
    orrery::data::php::StackTrace trace;
    trace << function("caller", at) << function("{main}");
    const Monitor::EventIds e =
        store().store_event(req, event(41, "Function Error", EventData::FunctionError{}, function("fail_fn", at), trace), 0);
    const Monitor::EventIds c = store().store_event(
        req, event(41, "Custom", EventData::CustomEvent{QStringLiteral("checkout"), QStringLiteral("cart abandoned"), value_of(2.5), 1}),
        1);
    ASSERT_TRUE(e.stored() && c.stored()) << log.all();
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", e.event_id}})).toObject(),
              golden(e.event_id, e.issue_id, "Function Error", "function-error", "warning",
                     request + R"(,"function":{"function_name":"fail_fn","file_name":"/srv/app/index.php","line_no":12})"
                               R"(,"stack_trace":[{"function_name":"caller","file_name":"/srv/app/index.php","line_no":12},)"
                               R"({"function_name":"{main}"}])"));
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", c.event_id}})).toObject(),
              golden(c.event_id, c.issue_id, "Custom", "custom", "critical",
                     request + R"(,"custom":{"type":"checkout","text":"cart abandoned","user_data":2.5})"));

    // Job-queue events have no request; on the servers their NULL request id reads as 0.
    EXPECT_EQ(result(call("get_event", QJsonObject{{"event_id", d.event_id}})).toObject(),
              QJsonDocument::fromJson(QString(R"({"event_id":%1,"issue_id":%2,"name":"Delay","type":"jq-exec-delay","severity":"warning","time_sec":1700000100,"task_id":70,"exec_delay_sec":90.5,"job":{"job_id":7,"job_name":"nightly report","queue_id":3,"queue_name":"reports","type":"http","url":"https://intranet.example/report"}})")
                                          .arg(d.event_id).arg(d.issue_id).toUtf8()).object());
    const QJsonObject failure_doc = QJsonDocument::fromJson(QString(R"({"issue_id":%1,"name":"Failure","type":"jq-exec-failure","severity":"critical","time_sec":1700000100,"time_first_sec":1700000100,"count":1,"task_id":70,"exec_failure":"failed-worker-error","job":{"job_id":7,"job_name":"nightly report","queue_id":3,"queue_name":"reports","type":"cli","script":"\\x2f/usr/bin/report","reason":"worker crashed"}})")
                                                                .arg(f.issue_id).toUtf8()).object();
    EXPECT_EQ(result(call("get_issue", QJsonObject{{"issue_id", f.issue_id}})).toObject(), failure_doc);

    // Issue documents: the latest event's details, the counts of all.
    const QJsonObject issue = result(call("get_issue", QJsonObject{{"issue_id", ids[1].issue_id}})).toObject();
    EXPECT_EQ(issue.value("count").toInt(), 1);
    EXPECT_EQ(issue.value("time_first_sec").toVariant().toLongLong(), 1700000000);
    EXPECT_EQ(issue.value("exec_time_msec").toDouble(), 2000.0);
    EXPECT_FALSE(issue.contains("event_id"));
}

// A PHP error whose message holds NUL characters is stored on every engine and read back as sent.
TEST_P(MonSession, MessagesWithNulCharactersReadBackAsSent)
{
    Monitor::Request req = request(43, QStringLiteral("/nul.php"), {1700000000, 0});
    ASSERT_TRUE(store().store_request(req));
    const QString message = QString::fromUtf8("bad\0byte\0", 10);
    const Monitor::EventIds ids = store().store_event(
        req, event(43, "PHP Error", EventData::PhpError{2, QStringLiteral("E_WARNING"), message, std::nullopt}), 1);
    ASSERT_TRUE(ids.stored()) << log.all();
    const QJsonObject doc = result(call("get_event", QJsonObject{{"event_id", ids.event_id}})).toObject();
    EXPECT_EQ(doc.value("error").toObject().value("message").toString(), message);
}

TEST_P(MonSession, ListsPageNewestFirstAndFilter)
{
    const QList<Monitor::EventIds> ids = store_php_events();
    const Monitor::Request req = request(41, QStringLiteral("/shop/cart.php?id=1"), {1700000000, 0});
    const Monitor::EventIds again = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(3, 0)), 1);
    ASSERT_EQ(again.issue_id, ids[1].issue_id);

    auto issue_ids = [&](const QJsonObject& params) {
        QList<qint64> out;
        const QJsonObject reply = call("get_issues", params);
        for (const QJsonValue& v : result(reply).toArray())
            out << v.toObject().value("issue_id").toInteger();
        if (reply.contains("error"))
            out << -1;
        return out;
    };
    const QList<qint64> all{ids[3].issue_id, ids[2].issue_id, ids[1].issue_id, ids[0].issue_id};
    EXPECT_EQ(issue_ids({}), all);
    EXPECT_EQ(issue_ids(parse(R"({"count":2})")), all.mid(0, 2));
    EXPECT_EQ(issue_ids(QJsonObject{{"count", 2}, {"last_id", double(all[1])}}), all.mid(2, 2));
    EXPECT_EQ(issue_ids(parse(R"({"request_id":41})")), all);
    EXPECT_EQ(issue_ids(parse(R"({"request_id":41, "filter":{"severity":"critical"}})")),
              (QList<qint64>{ids[3].issue_id, ids[1].issue_id}));
    EXPECT_EQ(issue_ids(parse(R"({"filter":{"name":"Slow"}})")), (QList<qint64>{ids[1].issue_id, ids[0].issue_id}));
    EXPECT_EQ(issue_ids(parse(R"({"filter":{"type":["php-error","REQUEST-HIGH-MEM-USAGE"]}})")),
              (QList<qint64>{ids[3].issue_id, ids[2].issue_id}));
    EXPECT_EQ(issue_ids(parse(R"({"filter":{"time_from":1700000001}})")), QList<qint64>{});
    EXPECT_EQ(issue_ids(parse(R"({"filter":{"time_to":1700000000, "severity":["WARNING"]}})")),
              (QList<qint64>{ids[2].issue_id, ids[0].issue_id}));
    // A list as long as one message allows binds each value once.
    QJsonArray many;
    for (int i = 0; i < 100000; ++i)
        many.append(i % 2 ? "critical" : "warning");
    EXPECT_EQ(issue_ids(QJsonObject{{"filter", QJsonObject{{"severity", many}}}}),
              (QList<qint64>{ids[3].issue_id, ids[2].issue_id, ids[1].issue_id, ids[0].issue_id}));

    const QJsonArray summaries = result(call("get_issues", parse(R"({"count":1, "filter":{"name":"Slow Request"}})"))).toArray();
    ASSERT_EQ(summaries.size(), 1);
    const QJsonObject summary = summaries[0].toObject();
    EXPECT_EQ(summary.value("count").toInt(), 2);
    EXPECT_EQ(summary.value("severity").toString(), "critical");
    EXPECT_TRUE(summary.value("time_sec").isDouble());

    const QJsonArray events = result(call("get_events", QJsonObject{{"issue_id", double(ids[1].issue_id)}})).toArray();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].toObject().value("event_id").toInteger(), again.event_id);
    EXPECT_EQ(events[0].toObject().value("request_id").toInt(), 41);
    EXPECT_EQ(result(call("get_events", parse(R"({"request_id":41,"count":3})"))).toArray().size(), 3);
}

// An issue with two events in one request is listed once for that request, also when the count
// would be filled by its second event and when a filter follows the request's join.
TEST_P(MonSession, RequestListNamesEachIssueOnce)
{
    Monitor::Request req = request(41, QStringLiteral("/"), {1700000000, 0});
    ASSERT_TRUE(store().store_request(req));
    const Monitor::EventIds older = store().store_event(req, php_error(41, "PHP Error", 2), 0);
    const Monitor::EventIds first = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(2, 0)), 1);
    const Monitor::EventIds second = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(3, 0)), 1);
    ASSERT_EQ(first.issue_id, second.issue_id) << log.all();
    ASSERT_NE(first.event_id, second.event_id);

    auto listed = [&](const char* params) {
        QList<qint64> out;
        for (const QJsonValue& v : result(call("get_issues", parse(params))).toArray())
            out << v.toObject().value("issue_id").toInteger();
        return out;
    };
    EXPECT_EQ(listed(R"({"request_id":41})"), (QList<qint64>{first.issue_id, older.issue_id}));
    EXPECT_EQ(listed(R"({"request_id":41,"count":2})"), (QList<qint64>{first.issue_id, older.issue_id}));
    EXPECT_EQ(listed(R"({"request_id":41,"filter":{"severity":"critical"}})"), QList<qint64>{first.issue_id});
    EXPECT_EQ(listed(R"({"request_id":41,"last_id":99999,"filter":{"name":"Slow"}})"), QList<qint64>{first.issue_id});
    const QJsonArray summaries = result(call("get_issues", parse(R"({"request_id":41,"count":1})"))).toArray();
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries[0].toObject().value("count").toInt(), 2);
}

// Times past 2038 (more than 31 bits of seconds) reach every document and list whole.
TEST_P(MonSession, TimesAreSentAs64BitSeconds)
{
    const qint64 late = 4102444800; // 2100-01-01
    ASSERT_GT(late, qint64(std::numeric_limits<qint32>::max()));
    Monitor::Request req = request(41, QStringLiteral("/"), {late, 0});
    ASSERT_TRUE(store().store_request(req));
    const Monitor::EventIds ids = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(2, 0)), 1);
    const Monitor::EventIds job = store().store_jobqueue_event(jobqueue_event(QByteArray("job-7"), {late + 60, 0}),
                                                               *make_rule("jq-exec-delay", "Delay", 6), 0);
    ASSERT_TRUE(ids.stored() && job.stored()) << log.all();

    auto seconds = [](const QJsonObject& o, const char* member) {
        const QJsonValue v = o.value(QLatin1String(member));
        return v.isDouble() ? v.toInteger() : -1;
    };
    const QJsonObject event = result(call("get_event", QJsonObject{{"event_id", double(ids.event_id)}})).toObject();
    EXPECT_EQ(seconds(event, "time_sec"), late);
    const QJsonObject issue = result(call("get_issue", QJsonObject{{"issue_id", double(ids.issue_id)}})).toObject();
    EXPECT_EQ(seconds(issue, "time_sec"), late);
    EXPECT_EQ(seconds(issue, "time_first_sec"), late);
    const QJsonObject job_issue = result(call("get_issue", QJsonObject{{"issue_id", double(job.issue_id)}})).toObject();
    EXPECT_EQ(seconds(job_issue, "time_sec"), late + 60);
    const QJsonArray issues = result(call("get_issues")).toArray();
    ASSERT_EQ(issues.size(), 2);
    EXPECT_EQ(seconds(issues[0].toObject(), "time_sec"), late + 60);
    EXPECT_EQ(seconds(issues[1].toObject(), "time_sec"), late);
    const QJsonArray events = result(call("get_events", QJsonObject{{"issue_id", double(ids.issue_id)}})).toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(seconds(events[0].toObject(), "time_sec"), late);
    // The filter's bounds are 64-bit too.
    EXPECT_EQ(result(call("get_issues", QJsonObject{{"filter", QJsonObject{{"time_from", double(late + 1)}}}})).toArray().size(),
              1);

    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    ASSERT_TRUE(queue->session()->send_issue_notification(ids.issue_id));
    ASSERT_EQ(sessions.sent.size(), 1);
    EXPECT_EQ(seconds(sessions.sent[0].second.value("params").toObject(), "time_sec"), late);
}

// Session ids grant access: every line of the namespace that names a session shows its fingerprint.
TEST_P(MonSession, LogLinesNameSessionsByFingerprint)
{
    VornPHPX::Session nobody;
    nobody->sid = "sid-without-user-0123456789";
    EXPECT_EQ(error(call("version", {}, false, &nobody)), "-32000 Invalid session");
    const std::string fingerprint = nobody.sid_fingerprint().toStdString();
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_TRUE(log.contains("Invalid session '" + fingerprint + "'")) << log.all();

    const std::string alice_print = alice.sid_fingerprint().toStdString();
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    EXPECT_TRUE(log.contains("Session '" + alice_print + "' subscribed")) << log.all();
    EXPECT_EQ(result(call("unsubscribe", {}, false)), "OK");
    EXPECT_TRUE(log.contains("Session '" + alice_print + "' unsubscribed")) << log.all();
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    emit sessions.sessionDestroyed(alice);
    EXPECT_TRUE(log.contains("Removed session '" + alice_print + "'")) << log.all();

    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    Monitor::Request req = request(41, QStringLiteral("/"), {1700000000, 0});
    ASSERT_TRUE(store().store_request(req));
    const Monitor::EventIds ids = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(2, 0)), 1);
    users.bits = VornPHPX::IUserManager::Write;
    EXPECT_TRUE(queue->session()->send_issue_notification(ids.issue_id));
    EXPECT_TRUE(log.contains("Session '" + alice_print + "' may no longer read 'mon'")) << log.all();

    EXPECT_FALSE(log.contains("sid-without-user"));
    EXPECT_FALSE(log.contains("sid-alice"));
}

// Another plug-in holds "mon": monitoring still starts, and its end leaves that handler in place.
TEST_P(MonSession, TakenNamespaceKeepsItsHandler)
{
    queue->preFinalize(&app);
    queue->finalise(&app);
    queue.reset();
    sessions.taken = true;
    sessions.name = QStringLiteral("mon");
    sessions.handler = [](const VornPHPX::Session&, const QString&, const QJsonObject&) {
        return std::make_unique<QJsonObject>(QJsonObject{{"result", "other"}});
    };
    queue = std::make_unique<Monitor::Queue>(&args);
    ASSERT_TRUE(queue->init(&app, handler)) << log.all();
    EXPECT_TRUE(queue->postInit(&app)) << log.all();
    EXPECT_TRUE(log.contains("Failed to register the session handler for the namespace 'mon'"));
    queue->preFinalize(&app);
    EXPECT_EQ(sessions.name, "mon");
    ASSERT_TRUE(sessions.handler);
    EXPECT_EQ(result(*sessions.handler(alice, "version", QJsonObject())), "other");
    queue->finalise(&app);
    queue.reset();
}

TEST(MonIssueFilter, BuildsBoundConditionsAndRefusesBadMembers)
{
    VDb::QueryBuilder b(QStringLiteral("WHERE"));
    b.and_().lt(QStringLiteral("i.id"), 100);
    Monitor::Session::build_issue_filter(parse(R"({"name":"x%","severity":["warning","critical"]})"), b);
    EXPECT_EQ(b.filter(), "WHERE i.id < :vdbqbld_0 AND rule_name LIKE :vdbqbld_1 AND severity IN (:vdbqbld_2,:vdbqbld_3)");
    EXPECT_EQ(b.values(), (QList<QVariant>{100, QStringLiteral("%%x%%%"), 0, 1}));

    VDb::QueryBuilder empty(QStringLiteral("WHERE"));
    Monitor::Session::build_issue_filter({}, empty);
    EXPECT_EQ(empty.filter(), "");

    VDb::QueryBuilder edge(QStringLiteral("WHERE"));
    Monitor::Session::build_issue_filter(parse(R"({"time_from":9223372036853,"time_to":0})"), edge);
    EXPECT_EQ(edge.values(), (QList<QVariant>{qint64(9223372036853000000), qint64(999999)}));

    struct Case {
        const char* filter;
        const char* message;
    };
    for (const Case& c : {Case{R"({"name":5,"severity":"warning"})", "Invalid name value"},
                          Case{R"({"time_from":-1})", "Invalid time_from value"},
                          Case{R"({"time_from":"10"})", "Invalid time_from value"},
                          Case{R"({"time_from":9223372036854})", "Invalid time_from value"},
                          Case{R"({"time_to":1e300})", "Invalid time_to value"},
                          Case{R"({"severity":[]})", "Empty severity array"},
                          Case{R"({"severity":["warning",1]})", "Invalid severity value"},
                          Case{R"({"severity":"none"})", "Invalid severity value"},
                          Case{R"({"severity":1})", "Invalid severity"},
                          Case{R"({"type":["custom",5]})", "Invalid type value"},
                          Case{R"({"type":[]})", "Empty type array"},
                          Case{R"({"type":{}})", "Invalid type"}}) {
        VDb::QueryBuilder builder(QStringLiteral("WHERE"));
        try {
            Monitor::Session::build_issue_filter(parse(c.filter), builder);
            ADD_FAILURE() << c.filter;
        } catch (const RpcWire::Exception& e) {
            EXPECT_EQ(e.code(), -32602);
            EXPECT_EQ(e.message(), c.message) << c.filter;
        }
    }
}

TEST_P(MonSession, DeletesInOneTransaction)
{
    const QList<Monitor::EventIds> ids = store_php_events();
    auto issues = [&] { return count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_issues")); };
    // One bad element undoes the deletions before it.
    EXPECT_EQ(error(call("delete_issue", QJsonObject{{"issue_id", QJsonArray{double(ids[0].issue_id), -1}}})),
              "-32602 Invalid parameter(s)");
    EXPECT_EQ(issues(), 4);
    // A missing id is skipped.
    EXPECT_EQ(result(call("delete_issue", QJsonObject{{"issue_id", QJsonArray{double(ids[0].issue_id), 9999}}})), "OK");
    EXPECT_TRUE(log.contains("No monitoring issue with ID 9999"));
    EXPECT_EQ(issues(), 3);
    EXPECT_EQ(result(call("delete_event", QJsonObject{{"event_id", double(ids[1].event_id) + 0.9}})), "OK");
    EXPECT_EQ(issues(), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests")), 1);

    // A deletion that the cleanup reports as failed rolls everything back.
    exec(QStringLiteral("DROP TABLE {prefix}_actions"));
    EXPECT_EQ(error(call("delete_issue", QJsonObject{{"issue_id", QJsonArray{double(ids[2].issue_id)}}})), "-32603 SQL error");
    EXPECT_EQ(issues(), 2);
}

TEST_P(MonSession, NotificationsFollowSubscriptionsAndPermissions)
{
    VornPHPX::Session bob = user_session("bob", "sid-bob");
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    EXPECT_EQ(result(call("subscribe", {}, false, &bob)), "OK");
    EXPECT_EQ(queue->session()->subscriber_count(), 2);

    // The queue's road: each stored event notifies every subscriber once, with the same summary.
    Monitor::Request req = request(41, QStringLiteral("/"), {1700000000, 0});
    ASSERT_TRUE(store().store_request(req));
    const Monitor::EventIds ids = store().store_event(req, slow_request(41, "Slow Request", VTime::Duration(2, 0)), 1);
    EXPECT_TRUE(queue->session()->monitor_event(*make_rule("request-slow-exec", "Slow Request", 3),
                                                Monitor::Condition{}, req, slow_request(41, "Slow Request", VTime::Duration(2, 0)),
                                                1, ids));
    ASSERT_EQ(sessions.sent.size(), 2);
    EXPECT_EQ(sessions.sent[0].second, sessions.sent[1].second);
    EXPECT_EQ(sessions.sent[0].second.value("event").toString(), "mon.issue");
    EXPECT_EQ(sessions.sent[0].second.value("params").toObject().value("issue_id").toInteger(), ids.issue_id);
    EXPECT_FALSE(sessions.sent[0].second.contains("id"));

    // Unsubscribed and ended sessions hear nothing more.
    EXPECT_EQ(result(call("unsubscribe", {}, false)), "OK");
    EXPECT_EQ(error(call("unsubscribe", {}, false)), "-32000 Invalid session");
    sessions.sent.clear();
    queue->session()->send_issue_notification(ids.issue_id);
    ASSERT_EQ(sessions.sent.size(), 1);
    EXPECT_EQ(sessions.sent[0].first, "sid-bob");

    // A subscriber who lost the read bit is dropped.
    sessions.sent.clear();
    users.bits = VornPHPX::IUserManager::Write;
    EXPECT_TRUE(queue->session()->send_issue_notification(ids.issue_id));
    EXPECT_TRUE(sessions.sent.isEmpty());
    EXPECT_EQ(queue->session()->subscriber_count(), 0);
    EXPECT_TRUE(log.contains("may no longer read 'mon'"));

    users.bits = VornPHPX::IUserManager::Read;
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    emit sessions.sessionDestroyed(alice);
    EXPECT_EQ(queue->session()->subscriber_count(), 0);

    // With nobody listening a missing issue costs nothing; with a listener it is an error.
    EXPECT_TRUE(queue->session()->send_issue_notification(99999));
    EXPECT_EQ(result(call("subscribe", {}, false)), "OK");
    EXPECT_FALSE(queue->session()->send_issue_notification(99999));
    // A database failure while building it is logged and sends nothing.
    sessions.sent.clear();
    exec(QStringLiteral("DROP TABLE {prefix}_actions"));
    exec(QStringLiteral("ALTER TABLE {prefix}_issues RENAME TO {prefix}_issues_gone"));
    EXPECT_FALSE(queue->session()->send_issue_notification(ids.issue_id));
    EXPECT_TRUE(sessions.sent.isEmpty());
    EXPECT_TRUE(log.contains("for a notification"));
    exec(QStringLiteral("ALTER TABLE {prefix}_issues_gone RENAME TO {prefix}_issues"));
}

} // namespace

