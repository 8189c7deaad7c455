// Monitoring end to end: the real orreryd with the session, socket, configuration-store, node-link
// monitoring and code-tracing plug-ins on a fresh SQLite database, the job-queue stand-in, simulated
// PHP nodes on real ZeroMQ sockets, and a client on the local socket.

#include "monitor_daemon.h"
#include "node_sim.h"

#include <QJsonArray>

namespace {

using OxZmqTest::waitFor;

using montest::k_traceparent;
using montest::playRequest;

// Each test gets a daemon of its own and works on it from outside: simulated nodes feed it over
// ZeroMQ, calls go over the local socket, and results are read with SQL and from the log. The
// daemon stores what it hears in its own time, so each stage first waits for a row count or a log
// line and then reads the details once. The stages of a test build on the rows left by earlier
// ones, so their order and counts belong together.
class MonitorE2E : public montest::MonitorDaemon
{
protected:
    void SetUp() override
    {
        // The aggregation setting is what lets a repeated event raise an issue's count, and
        // test_jq answers the testjq.trigger calls.
        start({}, {codeTracing(), QStringLiteral("test_jq")}, {QStringLiteral("monitor.aggregate_events=yes")});
    }
};

TEST_F(MonitorE2E, NodesJobsAndCodeTracesReachTheMonitoringDatabase)
{
    // A fresh configuration store gets the default rules, loaded through its change notification.
    const QString log = daemon.log();
    const qsizetype loading = log.indexOf(QStringLiteral("Loading default monitoring rules from %1/etc/default_monitor_rules.json")
                                              .arg(OxZmqTest::buildDir()));
    // The defaults are written into the configuration store, whose change notification loads them
    // before the outer step reports success, so this line has to fall between the other two.
    const qsizetype nested = log.indexOf(QStringLiteral("Loaded monitoring rules from configuration CONF ID"));
    const qsizetype loaded = log.indexOf(QStringLiteral("Loaded default monitoring rules from"));
    // indexOf gives -1 for a missing text. With loading at 0 or more, the two comparisons below
    // also fail if either of the later lines is absent.
    ASSERT_GE(loading, 0) << log.toStdString();
    EXPECT_LT(loading, nested);
    EXPECT_LT(nested, loaded);
    EXPECT_TRUE(log.contains(QStringLiteral("Monitoring Event Queue connected to the Code Tracing events")));

    // A version-3 node: start data with a traceparent and superglobals, a slow request and a PHP error.
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    // The first request stays in flight until its code trace is uploaded.
    const int64_t first = montest::startRequest(node, {{2, "Slow Request Execution", 6000}, {4, "PHP Error", 2}});
    // Both events must be stored before going on, because the queries below read once without
    // waiting.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 2)) << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT traceparent FROM monitor_requests WHERE request_id=%1").arg(first)).toString(),
              k_traceparent);
    // No request filter is needed, as only one request is stored so far.
    EXPECT_EQ(scalar(QStringLiteral("SELECT t.url FROM monitor_requests r JOIN monitor_targets t ON t.id=r.target_id")).toString(),
              "/shop/cart.php");
    EXPECT_EQ(scalar(QStringLiteral("SELECT v.string_value FROM monitor_superglobals s JOIN monitor_superglobal_values v "
                                    "ON v.superglobal_id=s.id WHERE s.name='_SERVER' AND v.key='REQUEST_METHOD'"))
                  .toString(),
              "GET");
    // The node sent 6000 and the table holds 6000000, so the stored unit is a thousand times
    // finer.
    EXPECT_EQ(scalar(QStringLiteral("SELECT int_value FROM monitor_event_data")).toLongLong(), 6000000);
    // The PHP error was sent with the value 2, which is PHP's E_WARNING.
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_type_str FROM monitor_php_errors")).toString(), "E_WARNING");
    // Two events under different rules open two issues, each with an aggregation key and a count
    // of 1.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues WHERE agg_key IS NOT NULL AND count=1")).toInt(), 2);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Monitoring warning event request-slow-exec 'Slow Request Execution' "
                                                     "with traceparent value '%1'")
                                          .arg(QLatin1String(k_traceparent))));

    // The same slow request again: aggregation raises the issue's count.
    playRequest(node, {{2, "Slow Request Execution", 7000}});
    // The duration differs (7000 after 6000), yet the event joins the same issue: the count goes
    // from 1 to 2.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT MAX(count) FROM monitor_issues"), 2)) << daemon.log().toStdString();
    // Still two issues, so the repeat raised a count and added no row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 2);

    // A legacy node, its event named and measured by the script.
    std::istringstream script("GET_REQUEST_ID\nRINIT\nRINIT_DATA\n"
                              "MON_REQUEST_HIGH_MEM_USAGE name=High_Memory_Usage measure=1073741824\nRSHUTDOWN\n");
    std::string error;
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    // A missing reply fails the check just as a NACK does, and the parser's error text is printed
    // with it.
    for (const auto& reply : legacy.play(nodesim::parseScript(script, &error)))
        EXPECT_TRUE(reply && reply->type() != nodesim::NACK) << error;
    // The script writes the rule name with underscores, but the issue carries it with spaces. The
    // measure 1073741824 is 1 GiB and reaches severity 1, critical.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues WHERE rule_name='High Memory Usage' AND "
                                          "severity=1"),
                           1))
        << daemon.log().toStdString();
    // The slow request with the PHP error, its repeat, and the legacy node's request make three.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_requests")).toInt(), 3);

    // The node uploads the first request's code trace: code tracing stores it, then processes it,
    // and the request's events follow.
    montest::uploadTrace(node, first);
    montest::endRequest(node, first);
    EXPECT_TRUE(waitLog(QStringLiteral("Code Trace for the request with ID %1 stored").arg(first)));
    // The trace belongs to the request, so both of its events must change status, not just one.
    EXPECT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1 AND codetrace_status=3").arg(first), 2))
        << daemon.log().toStdString();
    // A user deletes the trace: the events have none again.
    EXPECT_EQ(call("ct.delete_trace", QJsonObject{{"request_id", qint64(first)}}).value("result"), "OK");
    // Waiting here keeps the test independent of whether the events are updated before or after
    // the reply to the delete.
    EXPECT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1 AND codetrace_status=-1").arg(first), 2));

    // The job queue reports a late task from its own thread.
    EXPECT_EQ(call("testjq.trigger", QJsonObject{{"type", 6}, {"delay_sec", 90.5}, {"task_id", 70}, {"job_id", 7},
                                                  {"queue_name", "reports"}, {"target", "https://intranet.example/report"},
                                                  {"agg_data", "job-7"}})
                  .value("result"),
              "OK");
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_jobqueue_events WHERE task_id=70"), 1))
        << daemon.log().toStdString();
    // A job-queue event shares the monitor_events table but belongs to no PHP request, which is
    // stored as request ID -1.
    EXPECT_EQ(scalar(QStringLiteral("SELECT e.request_id FROM monitor_events e JOIN monitor_jobqueue_events j ON "
                                    "j.event_id=e.id")).toInt(),
              -1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT rule_name FROM monitor_issues WHERE event_type=6")).toString(),
              "Job Execution Delay");
    // The table also holds the values of the request events, so the filter picks the row that was
    // stored as a double.
    EXPECT_DOUBLE_EQ(scalar(QStringLiteral("SELECT double_value FROM monitor_event_data WHERE double_value IS NOT NULL")).toDouble(),
                     90.5);

    // New rules through the conf namespace: the old name is gone, the new one stores.
    const QJsonArray rules{QJsonObject{{"rule_id", 1}, {"rule_type", "request-slow-exec"}, {"rule_name", "Slow Checkout"},
                                       {"conditions", QJsonArray{QJsonObject{{"condition_id", 1}, {"severity", "critical"},
                                                                             {"threshold", 100}}}}}};
    const QJsonObject set = call("conf.set", QJsonObject{{"ns", "monitor"}, {"key", "rules"}, {"value", rules}});
    ASSERT_TRUE(set.contains("result")) << QJsonDocument(set).toJson().toStdString();
    // The reply to conf.set does not prove that the rules are in use. A request played before this
    // log line could still be checked against the old ones.
    EXPECT_TRUE(waitFor([&] {
        return daemon.log().contains(QStringLiteral("Loaded monitoring rule \"Slow Checkout\" with ID 1"));
    }));
    // Both names go out in one request, so a single stored event shows that the old name was
    // refused and the new one, with 150 against a threshold of 100, was taken.
    const int64_t later = playRequest(node, {{2, "Slow Request Execution", 6000}, {2, "Slow Checkout", 150}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1").arg(later), 1));
    EXPECT_EQ(scalar(QStringLiteral("SELECT i.rule_name FROM monitor_events e JOIN monitor_issues i ON i.id=e.issue_id "
                                    "WHERE e.request_id=%1").arg(later))
                  .toString(),
              "Slow Checkout");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("No monitoring rule with the name \"Slow Request Execution\" found")));

    socket.abort();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
    // The queue logs this while shutting down, so the log is read only after stop() has returned.
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Orrery Monitoring Event Queue finalised")));
}

// The mon namespace over the local socket: a subscriber hears of each stored event, the lists and
// documents answer what the nodes and the job queue reported, deletes go in one transaction.
TEST_F(MonitorE2E, MonNamespaceOverTheLocalSocket)
{
    montest::RpcClient<QLocalSocket> client(socket);
    // A reference to the client's own list: notifications that arrive during later calls appear
    // here, and clear() below empties the real list.
    QList<QJsonObject>& notes = client.notes;
    auto rpc = [&](const QString& method, const QJsonValue& params) { return client.call(method, params); };
    EXPECT_EQ(rpc("mon.version", QJsonValue()).value("result").toObject(),
              (QJsonObject{{"major", 1}, {"minor", 4}, {"dropped", 0}}));
    // Subscribing comes before the first request, or the count of three notifications below would
    // fall short.
    ASSERT_EQ(rpc("mon.subscribe", QJsonValue()).value("result"), "OK");

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const int64_t first = playRequest(node, {{2, "Slow Request Execution", 6000}, {4, "PHP Error", 2}});
    // The request's events are stored before the job event is triggered, which makes the job event
    // the newest and fixes the order of the list below.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 2)) << daemon.log().toStdString();
    EXPECT_EQ(rpc("testjq.trigger", QJsonObject{{"type", 6}, {"delay_sec", 90.5}, {"task_id", 70}, {"job_id", 7},
                                                  {"queue_name", "reports"}, {"target", "https://intranet.example/report"},
                                                  {"agg_data", "job-7"}})
                  .value("result"),
              "OK");
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_jobqueue_events"), 1));

    const QJsonArray issues = rpc("mon.get_issues", QJsonValue()).value("result").toArray();
    ASSERT_EQ(issues.size(), 3) << daemon.log().toStdString();
    // The newest issue comes first: index 0 is the job delay, index 1 the PHP error and index 2
    // the slow request.
    EXPECT_EQ(issues[0].toObject().value("name").toString(), "Job Execution Delay");
    EXPECT_EQ(issues[0].toObject().value("task_id").toInt(), 70);
    // Only the slow request and the PHP error belong to this request, so the job's issue drops
    // out.
    EXPECT_EQ(rpc("mon.get_issues", QJsonObject{{"request_id", double(first)}}).value("result").toArray().size(), 2);
    EXPECT_EQ(rpc("mon.get_issues", QJsonObject{{"filter", QJsonObject{{"type", "php-error"}}}})
                  .value("result").toArray().size(),
              1);
    // The filter takes the type by name. A number is refused with -32602, the JSON-RPC code for
    // invalid parameters.
    EXPECT_EQ(rpc("mon.get_issues", QJsonObject{{"filter", QJsonObject{{"type", 5}}}}).value("error").toObject(),
              (QJsonObject{{"code", -32602}, {"message", "Invalid type"}}));
    // Every stored event reached the subscriber (at the latest with the list's reply).
    EXPECT_EQ(notes.size(), 3);

    const qint64 php_issue = issues[1].toObject().value("issue_id").toInteger();
    const QJsonObject doc = rpc("mon.get_issue", QJsonObject{{"issue_id", double(php_issue)}}).value("result").toObject();
    EXPECT_EQ(doc.value("type").toString(), "php-error");
    EXPECT_EQ(doc.value("request").toObject().value("url").toString(), "/shop/cart.php");
    EXPECT_EQ(doc.value("has_code_trace").toString(), QString());
    EXPECT_TRUE(doc.value("variables").toObject().contains("_SERVER"));

    // One bad element refuses the whole array. The count below stays at 3, which shows that the
    // valid ID beside it was not deleted either.
    EXPECT_EQ(rpc("mon.delete_issue", QJsonObject{{"issue_id", QJsonArray{double(php_issue), "x"}}}).value("error")
                  .toObject().value("code").toInt(),
              -32602);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 3);
    EXPECT_EQ(rpc("mon.delete_issue", QJsonObject{{"issue_id", double(php_issue)}}).value("result"), "OK");
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 2);

    ASSERT_EQ(rpc("mon.unsubscribe", QJsonValue()).value("result"), "OK");
    // Dropping the earlier notifications lets the final check judge only what arrives after
    // unsubscribing.
    notes.clear();
    playRequest(node, {{2, "Slow Request Execution", 6000}});
    // The first slow event outlives the delete and the new one makes two. The job event, stored
    // with request ID -1, is kept out by request_id>0.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id IS NOT NULL AND request_id>0"), 2));
    // A last round trip gives any notification sent before this reply the chance to be read.
    // Without it the list could be empty merely because nobody had looked at the socket.
    rpc("mon.version", QJsonValue());
    EXPECT_TRUE(notes.isEmpty());
}

} // namespace
