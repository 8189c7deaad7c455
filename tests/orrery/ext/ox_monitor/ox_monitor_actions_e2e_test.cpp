// Monitoring's way out, end to end: the real orreryd with the session, socket, configuration-store,
// node-link and monitoring plug-ins, rules set over the local socket, simulated PHP nodes and the
// job-queue stand-in; the URL actions reach real local HTTP and HTTPS servers (a test CA made by
// openssl), and a test OpenTelemetry provider writes every record it gets to a file.

#include "monitor_daemon.h"
#include "node_sim.h"

#include <http_test_server.h>
#include <test_ca.h>

#include <QJsonArray>
#include <QSqlError>

namespace {

using httptest::Response;
using OxZmqTest::waitFor;

using montest::k_traceparent;

QJsonObject url_action(int id, const QString& target, const char* content_type = "json")
{
    return QJsonObject{{"action_id", id}, {"action_type", "url"}, {"action_target", target},
                       {"action_content_type", content_type}};
}

class MonitorActionsE2E : public montest::MonitorDaemon
{
protected:
    QTemporaryDir certs;
    std::unique_ptr<httptest::TestCa> ca;
    std::unique_ptr<httptest::Server> plain;
    std::unique_ptr<httptest::Server> secure;
    std::unique_ptr<httptest::Server> untrusted;

    void SetUp() override
    {
        ca = std::make_unique<httptest::TestCa>(certs.path());
        const httptest::TlsFiles issued = ca->issue(QStringLiteral("server"));
        const httptest::TlsFiles self = ca->self_signed(QStringLiteral("self"));
        ASSERT_TRUE(ca->ok() && !issued.key.isEmpty() && !self.key.isEmpty()) << "openssl failed";
        plain = std::make_unique<httptest::Server>();
        secure = std::make_unique<httptest::Server>(issued);
        untrusted = std::make_unique<httptest::Server>(self);
        plain->route(QStringLiteral("/json"), Response{200, "thanks", {}, Response::Answer});
        plain->route(QStringLiteral("/none"), Response{204, {}, {}, Response::Answer});
        plain->route(QStringLiteral("/hang"), Response{200, {}, {}, Response::Hang});
        plain->route(QStringLiteral("/huge"), Response{200, {}, {}, Response::Endless});
        plain->route(QStringLiteral("/final"), Response{200, "ok", {}, Response::Answer});
        plain->route(QStringLiteral("/jq"), Response{200, "ok", {}, Response::Answer});
        secure->route(QStringLiteral("/form"), Response{500, "broken", {}, Response::Answer});
        secure->route(QStringLiteral("/down"), Response::redirect(302, plain->url("/final")));
        untrusted->route(QStringLiteral("/hook"), Response{200, "ok", {}, Response::Answer});

        start({QStringLiteral("test_otel")}, {QStringLiteral("test_jq")},
              {QStringLiteral("test_otel.file=%1").arg(daemon.path(QStringLiteral("otel.jsonl"))),
               QStringLiteral("monitor.url_action_ca_file=%1").arg(ca->ca_file()),
               QStringLiteral("monitor.url_action_timeout=5")});
    }

    QList<QJsonObject> records()
    {
        QList<QJsonObject> out;
        QFile file(daemon.path(QStringLiteral("otel.jsonl")));
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    out << QJsonDocument::fromJson(line).object();
        return out;
    }
};

TEST_F(MonitorActionsE2E, MatchedEventsArePostedRecordedAndExported)
{
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("OpenTelemetry exporter for Monitoring events enabled")));
    const QJsonArray actions{url_action(1, plain->url("/json")),
                             url_action(2, secure->url("/form"), "x-www-form-urlencoded"),
                             url_action(3, plain->url("/none")),
                             url_action(4, plain->url("/hang")),
                             url_action(5, untrusted->url("/hook")),
                             url_action(6, secure->url("/down"))};
    const QJsonArray rules{
        QJsonObject{{"rule_id", 1}, {"rule_type", "request-slow-exec"}, {"rule_name", "Slow Checkout"},
                    {"conditions", QJsonArray{QJsonObject{{"condition_id", 1}, {"severity", "critical"}, {"threshold", 100}}}},
                    {"actions", actions}},
        QJsonObject{{"rule_id", 2}, {"rule_type", "jq-exec-delay"}, {"rule_name", "Late Job"},
                    {"conditions", QJsonArray{QJsonObject{{"condition_id", 1}, {"severity", "warning"}, {"threshold", 10}}}},
                    {"actions", QJsonArray{url_action(1, plain->url("/jq")),
                                           url_action(2, QStringLiteral("http://ops:s3cret@127.0.0.1:%1/huge").arg(plain->port()))}}}};
    const QJsonObject set = call("conf.set", QJsonObject{{"ns", "monitor"}, {"key", "rules"}, {"value", rules}});
    ASSERT_TRUE(set.contains("result")) << QJsonDocument(set).toJson().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("Loaded monitoring rule \"Late Job\" with ID 2"))) << daemon.log().toStdString();

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const int64_t request_id = montest::playRequest(node, {{2, "Slow Checkout", 150}}, "/shop/cart.php?q=a+b");

    // The JSON and the form carry the one document; a '+' in it survives the form.
    ASSERT_TRUE(plain->wait_for_requests(1, 15000, QStringLiteral("/json"))) << daemon.log().toStdString();
    ASSERT_TRUE(secure->wait_for_requests(1, 15000, QStringLiteral("/form"))) << daemon.log().toStdString();
    const httptest::Request json = plain->requests(QStringLiteral("/json")).value(0);
    const httptest::Request form = secure->requests(QStringLiteral("/form")).value(0);
    EXPECT_EQ(json.header("User-Agent"), "Orrery");
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    const qint64 event_id = scalar(QStringLiteral("SELECT id FROM monitor_events")).toLongLong();
    const auto items = form.form();
    EXPECT_EQ(items.value(QStringLiteral("EVENT_ID")), QByteArray::number(event_id));
    EXPECT_EQ(items.value(QStringLiteral("EVENT_DATA")), json.body);
    const QJsonObject doc = QJsonDocument::fromJson(json.body).object();
    EXPECT_EQ(doc.value("event_id").toInteger(), event_id);
    EXPECT_EQ(doc.value("request_id").toInteger(), request_id);
    EXPECT_EQ(doc.value("name").toString(), "Slow Checkout");
    EXPECT_EQ(doc.value("severity").toString(), "critical");
    EXPECT_EQ(doc.value("type").toString(), "request-slow-exec");
    EXPECT_DOUBLE_EQ(doc.value("duration_sec").toDouble(), 0.15);
    EXPECT_EQ(doc.value("request").toObject().value("url").toString(), "/shop/cart.php?q=a+b");
    EXPECT_EQ(doc.value("variables").toObject().value("_SERVER").toObject().value("REQUEST_METHOD").toString(), "GET");

    // Each outcome: 200 and 500 recorded, nothing for a 204 without body, for the hung target, the
    // untrusted certificate or the refused redirect.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_actions WHERE status IS NOT NULL"), 2))
        << daemon.log().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("Error when executing the URL action '%1' : no answer within 5 seconds")
                            .arg(plain->url("/hang"))))
        << daemon.log().toStdString();
    QSqlQuery rows(db);
    ASSERT_TRUE(rows.exec(QStringLiteral("SELECT url, status FROM monitor_actions ORDER BY id")));
    QStringList seen;
    while (rows.next())
        seen << rows.value(0).toString() + QLatin1Char(' ') + (rows.value(1).isNull() ? QStringLiteral("NULL") : rows.value(1).toString());
    EXPECT_EQ(seen, (QStringList{plain->url("/json") + " 200", secure->url("/form") + " 500", plain->url("/none") + " NULL",
                                 plain->url("/hang") + " NULL", untrusted->url("/hook") + " NULL",
                                 secure->url("/down") + " NULL"}));
    const QString log = daemon.log();
    EXPECT_TRUE(log.contains(QStringLiteral("SSL error when executing the URL action '%1' : ").arg(untrusted->url("/hook"))));
    EXPECT_TRUE(log.contains(QStringLiteral("Error when executing the URL action '%1' : ").arg(secure->url("/down"))))
        << log.toStdString();
    EXPECT_TRUE(plain->requests(QStringLiteral("/final")).isEmpty());
    EXPECT_TRUE(untrusted->requests().isEmpty());

    // The job queue's late task: its document goes to its own target.
    EXPECT_EQ(call("testjq.trigger", QJsonObject{{"type", 6}, {"delay_sec", 90.5}, {"task_id", 70}, {"job_id", 7},
                                                  {"queue_name", "reports"}, {"target", "https://intranet.example/report"}})
                  .value("result"),
              "OK");
    ASSERT_TRUE(plain->wait_for_requests(1, 15000, QStringLiteral("/jq"))) << daemon.log().toStdString();
    const QJsonObject jq = QJsonDocument::fromJson(plain->requests(QStringLiteral("/jq")).value(0).body).object();
    EXPECT_EQ(jq.value("name").toString(), "Late Job");
    EXPECT_EQ(jq.value("type").toString(), "jq-exec-delay");
    EXPECT_EQ(jq.value("job").toObject(),
              (QJsonObject{{"exec_delay_sec", 90.5}, {"job_id", 7}, {"queue_id", 1}, {"queue_name", "reports"},
                           {"task_id", 70}, {"type", "http"}, {"url", "https://intranet.example/report"}}));

    // Its second target answers without end: cut off, its status kept, its password in no line of
    // monitoring's (the configuration store's debug line of the stored rules is its own matter).
    ASSERT_TRUE(waitLog(QStringLiteral("Error when executing the URL action '%1' : the answer exceeds 1048576 bytes")
                            .arg(plain->url("/huge"))))
        << daemon.log().toStdString();
    EXPECT_TRUE(waitScalar(QStringLiteral("SELECT status FROM monitor_actions WHERE url='%1'").arg(plain->url("/huge")), "200"));
    for (const QString& line : daemon.log().split(QLatin1Char('\n')))
        EXPECT_FALSE(line.contains(QStringLiteral("ox_monitor_")) && line.contains(QStringLiteral("s3cret"))) << line.toStdString();

    // The provider got both events, after their actions.
    ASSERT_TRUE(waitFor([&] { return records().size() == 2; })) << daemon.log().toStdString();
    const QJsonObject slow = records().value(0);
    EXPECT_EQ(slow.value("name").toString(), "Slow Checkout");
    EXPECT_EQ(slow.value("type").toString(), "request-slow-exec");
    EXPECT_EQ(slow.value("severity").toInt(), 1);
    EXPECT_EQ(slow.value("traceparent").toString(), k_traceparent);
    EXPECT_FALSE(slow.value("node_name").toString().isEmpty());
    const QJsonObject attributes = QJsonDocument::fromJson(slow.value("attributes").toString().toUtf8()).object();
    EXPECT_EQ(attributes.value("exec_time_msec").toDouble(), 150);
    EXPECT_EQ(attributes.value("request_id").toInteger(), request_id);
    EXPECT_FALSE(attributes.value("request").toObject().contains("pid"));
    const QJsonObject late = records().value(1);
    EXPECT_EQ(late.value("name").toString(), "Late Job");
    EXPECT_FALSE(late.contains("node_name"));
    EXPECT_EQ(QJsonDocument::fromJson(late.value("attributes").toString().toUtf8()).object().value("job").toObject().value("type").toString(),
              "http");

    // A database that refuses the action row stops the event's road after storing: not exported.
    QSqlQuery drop(db);
    ASSERT_TRUE(drop.exec(QStringLiteral("DROP TABLE monitor_actions"))) << drop.lastError().text().toStdString();
    montest::playRequest(node, {{2, "Slow Checkout", 300}}, "/shop/cart.php?q=a+b");
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 3)) << daemon.log().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("Failed to store action: ")));
    EXPECT_EQ(records().size(), 2);

    socket.abort();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

} // namespace
