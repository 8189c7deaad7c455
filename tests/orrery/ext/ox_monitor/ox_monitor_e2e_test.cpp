// Monitoring end to end: the real orreryd with the session, socket, configuration-store, node-link
// and monitoring plug-ins on a fresh SQLite database, stand-ins for code tracing and the job queue,
// simulated PHP nodes on real ZeroMQ sockets, and a client on the local socket.

#include "monitor_daemon.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include <QJsonArray>

namespace {

using OxZmqTest::waitFor;

const char* const k_traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

class MonitorE2E : public montest::MonitorDaemon
{
protected:
    void SetUp() override
    {
        start({}, {QStringLiteral("test_codetrace"), QStringLiteral("test_jq")},
              {QStringLiteral("monitor.aggregate_events=yes")});
    }

    // One version-3 request with the given events (type, rule name, measure); its id.
    int64_t playRequest(nodesim::RpcNode& node, const QList<std::tuple<int, const char*, int64_t>>& events)
    {
        const auto id = node.getRequestId();
        EXPECT_TRUE(id);
        if (!id)
            return -1;
        EXPECT_TRUE(node.rinit(*id).isOk());
        EXPECT_TRUE(node.notify(nodesim::tracedRinitNotification(*id, k_traceparent, "GET", "/shop/cart.php")).isOk());
        for (const auto& [type, name, measure] : events)
            EXPECT_TRUE(node.monitor(nodesim::monitorNotification(*id, type, name, measure)).isOk());
        EXPECT_TRUE(node.notify(nodesim::rshutdownNotification(*id)).isOk());
        EXPECT_TRUE(node.rshutdown(*id).isOk());
        return *id;
    }
};

TEST_F(MonitorE2E, NodesJobsAndCodeTracesReachTheMonitoringDatabase)
{
    // A fresh configuration store gets the default rules, loaded through its change notification.
    const QString log = daemon.log();
    const qsizetype loading = log.indexOf(QStringLiteral("Loading default monitoring rules from %1/etc/default_monitor_rules.json")
                                              .arg(OxZmqTest::buildDir()));
    const qsizetype nested = log.indexOf(QStringLiteral("Loaded monitoring rules from configuration CONF ID"));
    const qsizetype loaded = log.indexOf(QStringLiteral("Loaded default monitoring rules from"));
    ASSERT_GE(loading, 0) << log.toStdString();
    EXPECT_LT(loading, nested);
    EXPECT_LT(nested, loaded);
    EXPECT_TRUE(log.contains(QStringLiteral("Monitoring Event Queue connected to the Code Tracing events")));

    // A version-3 node: start data with a traceparent and superglobals, a slow request and a PHP error.
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const int64_t first = playRequest(node, {{2, "Slow Request Execution", 6000}, {4, "PHP Error", 2}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 2)) << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT traceparent FROM monitor_requests WHERE request_id=%1").arg(first)).toString(),
              k_traceparent);
    EXPECT_EQ(scalar(QStringLiteral("SELECT t.url FROM monitor_requests r JOIN monitor_targets t ON t.id=r.target_id")).toString(),
              "/shop/cart.php");
    EXPECT_EQ(scalar(QStringLiteral("SELECT v.string_value FROM monitor_superglobals s JOIN monitor_superglobal_values v "
                                    "ON v.superglobal_id=s.id WHERE s.name='_SERVER' AND v.key='REQUEST_METHOD'"))
                  .toString(),
              "GET");
    EXPECT_EQ(scalar(QStringLiteral("SELECT int_value FROM monitor_event_data")).toLongLong(), 6000000);
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_type_str FROM monitor_php_errors")).toString(), "E_WARNING");
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues WHERE agg_key IS NOT NULL AND count=1")).toInt(), 2);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Monitoring warning event request-slow-exec 'Slow Request Execution' "
                                                     "with traceparent value '%1'")
                                          .arg(QLatin1String(k_traceparent))));

    // The same slow request again: aggregation raises the count.
    playRequest(node, {{2, "Slow Request Execution", 7000}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT MAX(count) FROM monitor_issues"), 2)) << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 2);

    // A legacy node, its event named and measured by the script.
    std::istringstream script("GET_REQUEST_ID\nRINIT\nRINIT_DATA\n"
                              "MON_REQUEST_HIGH_MEM_USAGE name=High_Memory_Usage measure=1073741824\nRSHUTDOWN\n");
    std::string error;
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    for (const auto& reply : legacy.play(nodesim::parseScript(script, &error)))
        EXPECT_TRUE(reply && reply->type() != nodesim::NACK) << error;
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues WHERE rule_name='High Memory Usage' AND "
                                          "severity=1"),
                           1))
        << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_requests")).toInt(), 3);

    // Code tracing reports the first request's dump: its events move to "stored".
    EXPECT_EQ(call("testct.signal", QJsonObject{{"request_id", qint64(first)}, {"status", "stored"}}).value("result"), "OK");
    EXPECT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1 AND codetrace_status=2").arg(first), 2));
    EXPECT_EQ(call("testct.signal", QJsonObject{{"request_id", qint64(first)}, {"status", "deleted"}}).value("result"), "OK");
    EXPECT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1 AND codetrace_status=-1").arg(first), 2));

    // The job queue reports a late task from its own thread.
    EXPECT_EQ(call("testjq.trigger", QJsonObject{{"type", 6}, {"delay_sec", 90.5}, {"task_id", 70}, {"job_id", 7},
                                                  {"queue_name", "reports"}, {"target", "https://intranet.example/report"},
                                                  {"agg_data", "job-7"}})
                  .value("result"),
              "OK");
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_jobqueue_events WHERE task_id=70"), 1))
        << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT e.request_id FROM monitor_events e JOIN monitor_jobqueue_events j ON "
                                    "j.event_id=e.id")).toInt(),
              -1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT rule_name FROM monitor_issues WHERE event_type=6")).toString(),
              "Job Execution Delay");
    EXPECT_DOUBLE_EQ(scalar(QStringLiteral("SELECT double_value FROM monitor_event_data WHERE double_value IS NOT NULL")).toDouble(),
                     90.5);

    // New rules through the conf namespace: the old name is gone, the new one stores.
    const QJsonArray rules{QJsonObject{{"rule_id", 1}, {"rule_type", "request-slow-exec"}, {"rule_name", "Slow Checkout"},
                                       {"conditions", QJsonArray{QJsonObject{{"condition_id", 1}, {"severity", "critical"},
                                                                             {"threshold", 100}}}}}};
    const QJsonObject set = call("conf.set", QJsonObject{{"ns", "monitor"}, {"key", "rules"}, {"value", rules}});
    ASSERT_TRUE(set.contains("result")) << QJsonDocument(set).toJson().toStdString();
    EXPECT_TRUE(waitFor([&] {
        return daemon.log().contains(QStringLiteral("Loaded monitoring rule \"Slow Checkout\" with ID 1"));
    }));
    const int64_t later = playRequest(node, {{2, "Slow Request Execution", 6000}, {2, "Slow Checkout", 150}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1").arg(later), 1));
    EXPECT_EQ(scalar(QStringLiteral("SELECT i.rule_name FROM monitor_events e JOIN monitor_issues i ON i.id=e.issue_id "
                                    "WHERE e.request_id=%1").arg(later))
                  .toString(),
              "Slow Checkout");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("No monitoring rule with the name \"Slow Request Execution\" found")));

    socket.abort();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Orrery Monitoring Event Queue finalised")));
}

} // namespace
