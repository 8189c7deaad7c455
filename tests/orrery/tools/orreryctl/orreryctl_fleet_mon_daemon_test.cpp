// The fleet and monitoring modules of the real binary against the real orreryd, with a simulated
// PHP node: the node listed and printed, the node's monitoring events and a failing job's event
// listed and printed, and the rule-name filter as each database compares it.

#include "ctl_runner.h"
#include "http_test_server.h"
#include "node_sim_rpc.h"
#include "real_orreryd.h"
#include "vdb_test_support.h"

#include "../../ext/ox_sock/json_line_client.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <functional>

using FakeOrreryd::CtlRun;

namespace {

// Runs the control tool's fleet and monitoring commands against a started daemon and checks their
// output, exit status and error text. The fixture brings up one daemon per test and connects a
// JSON line client to its local socket. The simulated node and a failing job produce the data; the
// client creates that job and looks up the IDs which the tool's commands need as arguments. The
// daemon handles this input on its own time, so the test polls its lists with a deadline before it
// runs the tool once and compares the text.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(timeout_ms))
            return false;
        QThread::msleep(50);
    }
    return true;
}

class FleetMonDaemon : public ::testing::TestWithParam<VDb::Type>
{
protected:
    void SetUp() override
    {
        // A failed assertion here, or the skip below, keeps the test body from running, but
        // TearDown still runs. It therefore has to cope with a daemon or an engine that was never
        // set up.
        ASSERT_TRUE(m_dir.isValid());
        daemon = std::make_unique<FakeOrreryd::RealDaemon>(m_dir.path());
        if (GetParam() != VDb::Type::Sqlite) {
            // The test server with a table prefix of the test's own, dropped at the end.
            if (!engine.open_engine(GetParam(), "ctlmon"))
                GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
            // The daemon's database settings are replaced as a whole, as key=value entries of the
            // test server. This has to happen before startReady; for SQLite the helper's own
            // settings stay.
            daemon->database.clear();
            for (auto it = engine.config.values().cbegin(); it != engine.config.values().cend(); ++it)
                daemon->database << it.key() + QLatin1Char('=') + it.value();
        }
        ASSERT_TRUE(daemon->startReady()) << daemon->output().toStdString();
        // The client logs in under the name of the user who runs the test. getpwuid returns null
        // when that user has no passwd entry.
        const passwd* self = ::getpwuid(::getuid());
        ASSERT_NE(self, nullptr);
        ASSERT_TRUE(client.connect_local(daemon->socketPath(), self->pw_name));
    }

    void TearDown() override
    {
        // The daemon goes before the engine is closed, so that it no longer uses the tables when
        // they are dropped.
        daemon.reset();
        engine.close_engine();
    }

    CtlRun ctl(const QStringList& args) { return FakeOrreryd::run_ctl(daemon->configPath(), args); }

    QJsonValue result(const QString& method, const QJsonObject& params = {})
    {
        // A reply without a result is recorded as a failure but does not stop the caller. The
        // value returned is then undefined and reads as an empty array or zero, so a wait_for
        // around it keeps polling until its deadline.
        const QJsonObject reply = client.call(method, params);
        EXPECT_TRUE(reply.contains(QStringLiteral("result"))) << QJsonDocument(reply).toJson().toStdString();
        return reply.value(QStringLiteral("result"));
    }

    // One whole request of the node with monitoring events (type, rule name, measure).
    void play_request(nodesim::RpcNode& node, const QList<std::tuple<int, const char*, int64_t>>& events)
    {
        // The assertions in this helper return from the helper alone; the test body goes on after
        // a failure and fails later on the missing events.
        const std::optional<int64_t> id = node.getRequestId();
        ASSERT_TRUE(id);
        ASSERT_TRUE(node.rinit(*id).isOk());
        ASSERT_TRUE(node.notify(nodesim::tracedRinitNotification(*id, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                                                                 "GET", "/shop/cart.php"))
                        .isOk());
        // The events carry the request's ID and are sent between its start and its shutdown. The
        // URL given above is what the test later expects in the event's details and variables.
        for (const auto& [type, name, measure] : events)
            ASSERT_TRUE(node.monitor(nodesim::monitorNotification(*id, type, name, measure)).isOk());
        ASSERT_TRUE(node.notify(nodesim::rshutdownNotification(*id)).isOk());
        ASSERT_TRUE(node.rshutdown(*id).isOk());
    }

    // The issue of the rule, from the daemon's list.
    QJsonObject issue_named(const QString& name)
    {
        for (const QJsonValue& issue : result(QStringLiteral("mon.get_issues")).toArray()) {
            if (issue.toObject().value(QStringLiteral("name")).toString() == name)
                return issue.toObject();
        }
        // An unknown name gives an empty object, whose issue_id reads as 0.
        return {};
    }

    vdbtest::EngineDatabase engine;
    QTemporaryDir m_dir;
    std::unique_ptr<FakeOrreryd::RealDaemon> daemon;
    TransportTest::JsonLineClient client;
    // Closing a ZeroMQ context waits for its open sockets. The node is a local of the test body,
    // so it is destroyed before this member.
    zmq::context_t context;
};

// The lines of the output that contain the text.
int lines_with(const std::string& out, const std::string& text)
{
    int count = 0;
    // Counts occurrences that do not overlap. The text must not be empty, or the position would
    // never advance. The callers' texts end in a line break, so a line counts at most once, and
    // "\n" alone counts the lines.
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
        ++count;
    return count;
}

} // namespace

TEST_P(FleetMonDaemon, NodesIssuesAndEvents)
{
    nodesim::RpcNode node(context, daemon->node_endpoint);
    ASSERT_EQ(node.connect("web1", "host1").code, 1);
    ASSERT_EQ(node.login("web1").code, 1);

    ASSERT_TRUE(wait_for([&] { return result(QStringLiteral("fleet.get_nodes")).toArray().size() == 1; }));
    CtlRun r = ctl({"fleet", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("NODE-ID  NAME")) << r.out;
    // The ID column is as wide as its header: "web1" is padded from 4 to 7 characters and followed
    // by the two separating blanks, which makes five blanks.
    EXPECT_NE(r.out.find("\nweb1     "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  idle  "), std::string::npos) << r.out;
    r = ctl({"fleet", "print", "-u", "web1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("  Node ID:                web1\n  Status:                 idle\n")) << r.out;
    r = ctl({"fleet", "print", "web2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Node not found\n");

    // Two events of the node's request, and a job that fails (the server has no such path).
    play_request(node, {{2, "Slow Request Execution", 6000}, {4, "PHP Error", 2}});
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    // The schedule is due once a year, at midnight on 1 January, so the failure comes from
    // jq.run_now. Without retries it stays a single one, which the count of 1 in the job's row
    // relies on.
    const qint64 job = qint64(result(QStringLiteral("jq.add_job"),
                                     QJsonObject{{"name", "gone"}, {"url", web.url("/gone")}, {"max_retry_count", 0},
                                                 {"schedule", QJsonObject{{"cron", "0 0 0 1 1 *"}}}})
                                  .toDouble());
    ASSERT_GT(job, 0);
    EXPECT_EQ(result(QStringLiteral("jq.run_now"), QJsonObject{{"id", job}}), QJsonValue("OK"));
    // Two issues come from the request and one from the job. The rows are compared only after all
    // three exist, as the tool prints the list as it stands.
    ASSERT_TRUE(wait_for([&] { return result(QStringLiteral("mon.get_issues")).toArray().size() == 3; }))
        << daemon->output().toStdString();

    r = ctl({"monitoring", "history", "list", "-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("\n        ID  Time                  Severity  Count  Name\n")) << r.out;
    EXPECT_EQ(lines_with(r.out, "  warning       1  Slow Request Execution\n"), 1) << r.out;
    EXPECT_EQ(lines_with(r.out, "  warning       1  PHP Error\n"), 1) << r.out;
    EXPECT_EQ(lines_with(r.out, "  critical      1  Job Execution Failure\n"), 1) << r.out;
    r = ctl({"monitoring", "history", "list", "-c"});
    // Three line ends for three issues: with -c there is neither a header nor a blank line.
    EXPECT_EQ(lines_with(r.out, "\n"), 3) << r.out;

    // The job's issue, and the PHP error's event with the request's variables.
    const QJsonObject failure = issue_named(QStringLiteral("Job Execution Failure"));
    r = ctl({"monitoring", "history", "print", QString::number(failure.value("issue_id").toInteger()), "-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected text stops after the colon because the task's ID, which follows the job's, is
    // not known here.
    EXPECT_NE(r.out.find(QStringLiteral("\nJOB:\n\tid:\t\t%1:").arg(job).toStdString()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tname:\t\tgone\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(QStringLiteral("\turl:\t\t%1\n").arg(web.url("/gone")).toStdString()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tfailure:\t"), std::string::npos) << r.out;

    const qint64 php_error = issue_named(QStringLiteral("PHP Error")).value("issue_id").toInteger();
    const QJsonArray events = result(QStringLiteral("mon.get_events"), QJsonObject{{"issue_id", php_error}}).toArray();
    ASSERT_EQ(events.size(), 1);
    const qint64 event = events.first().toObject().value("event_id").toInteger();
    r = ctl({"monitoring", "history", "show", QStringLiteral("%1:%2").arg(php_error).arg(event), "--full"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The issue ID is right-aligned and the event ID left-aligned, both to 10 characters, so the
    // colons line up from row to row.
    EXPECT_TRUE(r.out.starts_with(QStringLiteral("EVENT:\n%1:%2").arg(php_error, 10).arg(event, -10).toStdString())) << r.out;
    for (const char* part : {"\tname:\t\tPHP Error\n\ttype:\t\tphp-error\n\tseverity:\twarning\n", "\trequest url:\t/shop/cart.php\n",
                             "\nVARIABLES:\n\t_SERVER\n", "\t\tREQUEST_URI: \"/shop/cart.php\"\n", "\nERROR:\n\tmessage:\t"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << r.out;
    // The event exists but is asked for under another issue's number, so both halves of the ID
    // have to match.
    r = ctl({"monitoring", "history", "show", QStringLiteral("%1:%2").arg(php_error + 1).arg(event)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("\nNo event with the ID %1:%2\n").arg(php_error + 1).arg(event).toStdString());

    // The rule name filter is the database's LIKE: SQLite ignores the case of ASCII letters,
    // PostgreSQL does not; "_" stands for any one character on both.
    r = ctl({"monitoring", "history", "list", "--name", "request"});
    EXPECT_EQ(lines_with(r.out, "Slow Request Execution\n"), GetParam() == VDb::Type::Sqlite ? 1 : 0) << r.out;
    r = ctl({"monitoring", "history", "list", "--name", "Request"});
    EXPECT_EQ(lines_with(r.out, "Slow Request Execution\n"), 1) << r.out;
    r = ctl({"monitoring", "history", "list", "--name", "P_P"});
    EXPECT_EQ(lines_with(r.out, "  PHP Error\n"), 1) << r.out;
    // The blank line, the header and one row: the pattern matches "PHP" and neither of the other
    // two names.
    EXPECT_EQ(lines_with(r.out, "\n"), 3) << r.out;
}

namespace {

// The label becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores and wants no duplicates. A third engine in the list below would need a label of its
// own.
std::string engine_label(const ::testing::TestParamInfo<VDb::Type>& info)
{
    return info.param == VDb::Type::Sqlite ? "sqlite" : "psql";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, FleetMonDaemon, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql), engine_label);
