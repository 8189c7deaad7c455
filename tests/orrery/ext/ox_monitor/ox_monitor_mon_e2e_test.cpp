// The mon namespace through the real daemon: the documents of all eight event types against golden
// JSON (read over the local socket), and local users of the user database logged in over TCP, who
// list, page and filter issues, are refused by their permissions, delete and follow notifications.

#include "monitor_daemon.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QSqlError>
#include <QTcpSocket>

#include <algorithm>

namespace {

using montest::playRequest;
using montest::RpcClient;
using OxZmqTest::waitFor;

// The permission bits of a group on a service.
constexpr unsigned k_execute = 1;
// The bits are combined with OR and stored as one number: read, write and execute give 7, read and
// write give 6.
constexpr unsigned k_write = 2;
constexpr unsigned k_read = 4;

// The single source of the passwords: seedUser() stores the hash of this text and login() sends
// the text itself, so both have to derive it the same way. For dave it is "dave-Secret-1".
QString password(const QString& user)
{
    return user + QStringLiteral("-Secret-1");
}

// Joins code and message so that one comparison checks both, as in "-32602 Invalid count". A reply
// without an error gives "0 ", which equals none of the expected refusals.
QString error(const QJsonObject& reply)
{
    const QJsonObject e = reply.value("error").toObject();
    return QString::number(e.value("code").toInt()) + " " + e.value("message").toString();
}

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Runs the daemon with an additional TCP listener and lets a test write accounts straight into the
// daemon's user database. A test that needs accounts calls openUsers() first, then seedUser(),
// then login(); regroup() changes the rights of a user while its sessions stay open.
class MonE2E : public montest::MonitorDaemon
{
protected:
    quint16 tcpPort = 0;
    QSqlDatabase users;

    void SetUp() override
    {
        // The port has to be known before the start, because the daemon gets it as a directive and
        // login() connects to it later.
        tcpPort = OxZmqTest::freePort();
        // Aggregation is off by default. LocalUsersOverTcp depends on it: its two slow requests
        // have to end up in one issue with a count of 2.
        start({}, {codeTracing(), QStringLiteral("test_jq")},
              {QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpPort),
               QStringLiteral("monitor.aggregate_events=yes")});
    }

    void TearDown() override
    {
        // Not valid in a test that never called openUsers().
        if (users.isValid()) {
            users.close();
            // Qt wants no handle left on a connection when it is removed by name, so the member is
            // reset first. The base class stops the daemon only after that.
            users = QSqlDatabase();
            QSqlDatabase::removeDatabase(usersConnection());
        }
        MonitorDaemon::TearDown();
    }

    // The daemon's user database, once the monitoring plug-in registered its service "mon" there.
    void openUsers()
    {
        // A named connection keeps this database apart from the base class's own one on the
        // monitoring data.
        users = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), usersConnection());
        users.setDatabaseName(daemon.path(QStringLiteral("user.db")));
        // The daemon uses the same file. With the timeout a statement waits up to two seconds for
        // its lock instead of failing at once.
        users.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        ASSERT_TRUE(users.open());
        // regroup() looks the service up by name in an INSERT ... SELECT. Without the row for
        // 'mon' it would insert nothing and report no error, so the test waits until the row
        // exists.
        ASSERT_TRUE(waitFor([&] { return userScalar(QStringLiteral("SELECT id FROM user_services WHERE name='mon'")).isValid(); }))
            << daemon.log().toStdString();
    }

    // Runs reads and writes alike and returns the first column of the first row. The result is
    // invalid when there is no row, as after an INSERT, and also after an SQL error; the error
    // additionally marks the test as failed but does not end it. Values are bound in the order of
    // the question marks.
    QVariant userScalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(users);
        if (!q.prepare(sql)) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        return q.next() ? q.value(0) : QVariant();
    }

    // A local user with a password, in a group of its own that holds the bits on "mon".
    void seedUser(const QString& name, unsigned bits)
    {
        // The table holds the SHA-256 of the UTF-8 password in lower-case hex. login() sends the
        // plain password, so this has to match what the daemon computes from it.
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(password(name).toUtf8(), QCryptographicHash::Sha256).toHex());
        userScalar(QStringLiteral("INSERT INTO user_users (name, hash) VALUES (?, ?)"), {name, hash});
        // For a new user the DELETE inside regroup() finds nothing; the rest gives it its first
        // group.
        regroup(name, bits);
    }

    // Moves the user out of its groups into a new one that holds the bits on "mon".
    void regroup(const QString& name, unsigned bits)
    {
        // The counter is shared by all users and keeps group names unique. LocalUsersOverTcp
        // creates carol-1, dave-2 and erin-3, and carol's later move creates carol-4. The old
        // group and its permissions stay in the tables, just without the member.
        const QString group = QStringLiteral("%1-%2").arg(name).arg(++m_groups);
        userScalar(QStringLiteral("INSERT INTO user_groups (name) VALUES (?)"), {group});
        // The old membership has to go first: otherwise carol would still belong to carol-1, which
        // holds the read bit.
        userScalar(QStringLiteral("DELETE FROM user_user_groups WHERE user_id=(SELECT id FROM user_users WHERE name=?)"),
                   {name});
        userScalar(QStringLiteral("INSERT INTO user_user_groups (user_id, group_id) SELECT u.id, g.id FROM user_users u, "
                                  "user_groups g WHERE u.name=? AND g.name=?"),
                   {name, group});
        // The ids are looked up by name within the statement. The bits are bound first because
        // their question mark stands in the SELECT list, ahead of the group's name.
        userScalar(QStringLiteral("INSERT INTO user_permissions (group_id, service_id, permissions) SELECT g.id, s.id, ? "
                                  "FROM user_groups g, user_services s WHERE g.name=? AND s.name='mon'"),
                   {bits, group});
    }

    // Connects over TCP and logs in as the user.
    void login(QTcpSocket& tcp, RpcClient<QTcpSocket>& client, const QString& name)
    {
        tcp.connectToHost(QHostAddress::LocalHost, tcpPort);
        ASSERT_TRUE(tcp.waitForConnected(5000));
        const QJsonObject reply =
            client.call(QStringLiteral("session.create"), QJsonObject{{"user", name}, {"token", password(name)}});
        // A refused login has no result, so the name is empty and the reply and the log are
        // printed. A fatal assertion in this helper leaves login() only; the test body goes on
        // with its next line.
        ASSERT_EQ(reply.value("result").toObject().value("user").toObject().value("name").toString(), name)
            << compact(reply).toStdString() << daemon.log().toStdString();
    }

    // A reply that carries an error has no result and gives an empty array.
    static QJsonArray result(const QJsonObject& reply) { return reply.value("result").toArray(); }

    // The issue ids of a list.
    static QList<qint64> ids(const QJsonObject& reply)
    {
        QList<qint64> out;
        // The order of the reply is kept, so a comparison with a list of ids checks the sorting as
        // well.
        for (const QJsonValue& v : result(reply))
            out << v.toObject().value("issue_id").toInteger();
        return out;
    }

private:
    // Used both to open and to remove the connection, so it has to give the same name each time;
    // the fixture's address does not change during a test.
    QString usersConnection() const { return QStringLiteral("mon-e2e-users-%1").arg(quintptr(this)); }
    int m_groups = 0;
};

// The golden documents name the ids and times that differ from run to run by placeholders: the
// actual document gets them where it holds the expected value (ids) or a time of the run.
QJsonObject normalized(QJsonObject document, const QHash<QString, qint64>& expected, qint64 from, qint64 to)
{
    // Only a number equal to the expected one is replaced. With an expected issue_id of 12, a 12
    // becomes "@issue_id", while a 13 or a string stays and makes the comparison with the golden
    // document fail. A missing member stays missing.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        if (document.value(it.key()).isDouble() && document.value(it.key()).toInteger() == it.value())
            document.insert(it.key(), QStringLiteral("@") + it.key());
    for (const char* member : {"time_sec", "time_first_sec"}) {
        const QJsonValue time = document.value(QLatin1String(member));
        // Both ends count as inside: the clock has whole seconds, and an event may fall into the
        // same second in which the run began or ended.
        if (time.isDouble() && time.toInteger() >= from && time.toInteger() <= to)
            document.insert(QLatin1String(member), QStringLiteral("@time"));
    }
    return document;
}

// Six events come from a simulated node and two from the job queue. Once they are stored and the
// code trace is processed, each type's event and issue are fetched, normalised and compared with
// the golden file as whole documents.
TEST_F(MonE2E, DocumentsOfEveryTypeEqualTheGoldens)
{
    QFile file(QStringLiteral(MON_GOLDEN_DIR "/mon_documents.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject golden = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_EQ(golden.size(), 8);

    // Taken before the node connects, and its counterpart after the last wait, so that the times
    // of the events lie between the two.
    const qint64 from = QDateTime::currentSecsSinceEpoch();
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    // The first number of each entry is the event type, the same number that indexes the type
    // names below. The request is left open because its code trace is still to be uploaded.
    const int64_t request = montest::startRequest(node, {{0, "Slow Function Execution", 1500},
                                               {1, "Function Error", 0},
                                               {2, "Slow Request Execution", 6000},
                                               {3, "High Memory Usage", 200000000},
                                               {4, "PHP Error", 2},
                                               {5, "Custom Event", 0}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 6)) << daemon.log().toStdString();
    RpcClient<QLocalSocket> client(socket);
    // Types 6 and 7 belong to the job queue, so no node request can raise them. The "OK" answers
    // the call; that the events are stored is established by the wait that follows.
    EXPECT_EQ(client.call("testjq.trigger", QJsonObject{{"type", 6}, {"delay_sec", 90.5}, {"task_id", 70}, {"job_id", 7},
                                                         {"queue_id", 3}, {"queue_name", "reports"},
                                                         {"job_name", "nightly report"},
                                                         {"target", "https://intranet.example/report"}})
                  .value("result"),
              "OK");
    EXPECT_EQ(client.call("testjq.trigger", QJsonObject{{"type", 7}, {"status", 7}, {"reason", "worker crashed"},
                                                         {"task_id", 71}, {"job_id", 8}, {"queue_id", 3},
                                                         {"queue_name", "reports"},
                                                         {"target", "https://intranet.example/export"}})
                  .value("result"),
              "OK");
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 8)) << daemon.log().toStdString();
    // The request's code trace is uploaded and processed: its issues name it.
    montest::uploadTrace(node, request);
    montest::endRequest(node, request);
    // The status changes some time after the upload, and documents read too early could lack the
    // code trace. Six rows are expected, not eight, because the job-queue events do not belong to
    // this request.
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events WHERE request_id=%1 AND codetrace_status=3")
                               .arg(request),
                           6));
    const qint64 to = QDateTime::currentSecsSinceEpoch();

    // The golden file names the types in their order.
    const char* const types[] = {"function-slow-exec", "function-error", "request-slow-exec", "request-high-mem-usage",
                                 "php-error", "custom", "jq-exec-delay", "jq-exec-failure"};
    // The number is at once the index into the names and the event_type in the database, so the
    // array has to keep the daemon's numbering.
    for (int number = 0; number < 8; ++number) {
        const QString type = QLatin1String(types[number]);
        ASSERT_TRUE(golden.contains(type)) << types[number];
        QSqlQuery q(db);
        // Each type was raised once, so the join yields one row and the first one is the right
        // one.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT i.id, e.id FROM monitor_issues i JOIN monitor_events e ON "
                                          "e.issue_id=i.id WHERE i.event_type=%1").arg(number)));
        ASSERT_TRUE(q.next()) << types[number];
        const qint64 issue_id = q.value(0).toLongLong();
        const qint64 event_id = q.value(1).toLongLong();
        // A code trace is known by the id of its request, hence the same value twice.
        const QHash<QString, qint64> expected{{"issue_id", issue_id}, {"event_id", event_id},
                                              {"request_id", request}, {"code_trace_id", request}};
        const QJsonObject event = normalized(
            client.call("mon.get_event", QJsonObject{{"event_id", double(event_id)}}).value("result").toObject(), expected,
            from, to);
        const QJsonObject issue = normalized(
            client.call("mon.get_issue", QJsonObject{{"issue_id", double(issue_id)}}).value("result").toObject(), expected,
            from, to);
        // Whole objects are compared, so an additional member fails as surely as a wrong or
        // missing one. An error reply turns into an empty object and fails too.
        EXPECT_EQ(event, golden.value(type).toObject().value("event").toObject())
            << type.toStdString() << " event: " << compact(event).toStdString();
        EXPECT_EQ(issue, golden.value(type).toObject().value("issue").toObject())
            << type.toStdString() << " issue: " << compact(issue).toStdString();
    }
}

// Local users logged in over TCP: lists, filters and refusals; a user without the execute bit
// cannot delete; one bad id deletes nothing; notifications per stored event and code-trace change
// until the session ends or the user loses the read bit.
TEST_F(MonE2E, LocalUsersOverTcp)
{
    // Has to come first: seeding needs both the connection and the row of the service.
    openUsers();
    seedUser(QStringLiteral("carol"), k_read | k_write | k_execute);
    seedUser(QStringLiteral("dave"), k_read | k_write);
    seedUser(QStringLiteral("erin"), k_read);

    QTcpSocket anonymousTcp;
    RpcClient<QTcpSocket> anonymous(anonymousTcp);
    // Connected but never logged in, so the session is only a temporary one and may not even read.
    anonymousTcp.connectToHost(QHostAddress::LocalHost, tcpPort);
    ASSERT_TRUE(anonymousTcp.waitForConnected(5000));
    EXPECT_EQ(error(anonymous.call("mon.get_issues")), "-32000 Temporary session");

    QTcpSocket carolTcp;
    RpcClient<QTcpSocket> carol(carolTcp);
    login(carolTcp, carol, QStringLiteral("carol"));
    // Subscribed before the first event is played; otherwise the count of four notifications below
    // would not be reached.
    ASSERT_EQ(carol.call("mon.subscribe").value("result"), "OK");

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    // Creates the issues for the slow request and the PHP error. The second request adds one for
    // memory, while its own slow event joins the existing issue: four events, three issues.
    const int64_t first = playRequest(node, {{2, "Slow Request Execution", 6000}, {4, "PHP Error", 2}});
    // The second request stays in flight until its code trace is uploaded below.
    const int64_t second =
        montest::startRequest(node, {{3, "High Memory Usage", 600000000}, {2, "Slow Request Execution", 7000}});
    ASSERT_TRUE(waitScalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events"), 4)) << daemon.log().toStdString();
    // One notification per stored event, the aggregated issue's count rising.
    ASSERT_TRUE(carol.waitNotes(4)) << carol.notes.size();
    // The fourth notification belongs to the slow event of the second request, the second event of
    // its issue.
    EXPECT_EQ(carol.notes[3].value("params").toObject().value("count").toInt(), 2);

    // Newest first, paged by count and last_id.
    const QJsonArray all = result(carol.call("mon.get_issues"));
    ASSERT_EQ(all.size(), 3) << daemon.log().toStdString();
    // Ids grow in the order of creation: slow, then php, then memory. The list runs the other way.
    const qint64 memory = all[0].toObject().value("issue_id").toInteger();
    const qint64 php = all[1].toObject().value("issue_id").toInteger();
    const qint64 slow = all[2].toObject().value("issue_id").toInteger();
    EXPECT_GT(memory, php);
    EXPECT_GT(php, slow);
    EXPECT_EQ(all[0].toObject().value("name").toString(), "High Memory Usage");
    EXPECT_EQ(ids(carol.call("mon.get_issues", QJsonObject{{"count", 2}})), (QList<qint64>{memory, php}));
    // last_id itself is not part of the next page: after php only slow is left.
    EXPECT_EQ(ids(carol.call("mon.get_issues", QJsonObject{{"count", 2}, {"last_id", double(php)}})), QList<qint64>{slow});

    // Each filter.
    const double now = double(QDateTime::currentSecsSinceEpoch());
    struct Filter {
        QJsonObject params;
        QList<qint64> expected;
    };
    // The slow issue matches both requests because it holds an event of each. Type and severity
    // are given as a word or, for the type, also as an array of alternatives, while separate
    // conditions narrow each other: the first request together with "php-error" leaves php alone.
    // A lower time limit ten minutes ahead matches nothing.
    for (const Filter& f : {Filter{{{"request_id", double(first)}}, {php, slow}},
                            Filter{{{"request_id", double(second)}}, {memory, slow}},
                            Filter{{{"filter", QJsonObject{{"name", "Memory"}}}}, {memory}},
                            Filter{{{"filter", QJsonObject{{"type", QJsonArray{"php-error", "request-slow-exec"}}}}}, {php, slow}},
                            Filter{{{"filter", QJsonObject{{"severity", "warning"}}}}, {php, slow}},
                            Filter{{{"filter", QJsonObject{{"time_from", now - 600}, {"time_to", now + 600}}}}, {memory, php, slow}},
                            Filter{{{"filter", QJsonObject{{"time_from", now + 600}}}}, {}},
                            Filter{{{"request_id", double(first)}, {"filter", QJsonObject{{"type", "php-error"}}}}, {php}}})
        EXPECT_EQ(ids(carol.call("mon.get_issues", f.params)), f.expected) << compact(f.params).toStdString();

    // Each refusal.
    struct Refusal {
        // A general JSON value, not an object, since the first case sends an array in place of the
        // parameters.
        QJsonValue params;
        const char* error;
    };
    // The cases cover a wrong JSON type, a number out of range, a fraction where an id is
    // expected, and words that are unknown. An empty array is refused with a message of its own;
    // it does not mean "no restriction".
    for (const Refusal& r : {Refusal{QJsonArray{}, "-32602 Invalid parameter(s)"},
                             Refusal{QJsonObject{{"count", 0}}, "-32602 Invalid count"},
                             Refusal{QJsonObject{{"count", "5"}}, "-32602 Invalid count"},
                             Refusal{QJsonObject{{"last_id", -3}}, "-32602 Invalid last_id"},
                             Refusal{QJsonObject{{"request_id", 1.5}}, "-32602 Invalid request_id"},
                             Refusal{QJsonObject{{"filter", "x"}}, "-32602 Invalid filter object"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"name", 1}}}}, "-32602 Invalid name value"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"time_from", -1}}}}, "-32602 Invalid time_from value"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"time_to", "today"}}}}, "-32602 Invalid time_to value"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"severity", QJsonArray{}}}}}, "-32602 Empty severity array"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"severity", "fatal"}}}}, "-32602 Invalid severity value"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"type", QJsonArray{}}}}}, "-32602 Empty type array"},
                             Refusal{QJsonObject{{"filter", QJsonObject{{"type", true}}}}, "-32602 Invalid type"}}) {
        const QJsonObject reply = carol.call("mon.get_issues", r.params);
        EXPECT_EQ(error(reply), r.error) << QJsonDocument::fromVariant(r.params.toVariant()).toJson().toStdString();
        EXPECT_FALSE(reply.value("error").toObject().contains("data"));
    }
    // The two lookups answer an unknown id with different codes: -32603 for an issue, -32602 for
    // an event.
    EXPECT_EQ(error(carol.call("mon.get_issue", QJsonObject{{"issue_id", 99999}})), "-32603 Invalid issue");
    EXPECT_EQ(error(carol.call("mon.get_event", QJsonObject{{"event_id", 99999}})), "-32602 No such event");
    EXPECT_EQ(error(carol.call("mon.get_events", QJsonObject{})), "-32602 Invalid parameter(s)");
    EXPECT_EQ(error(carol.call("mon.no_such_method")), "-32601 Method not found");

    // Read and write without execute: no deletes; read alone: no rule reload.
    QTcpSocket daveTcp;
    RpcClient<QTcpSocket> dave(daveTcp);
    login(daveTcp, dave, QStringLiteral("dave"));
    EXPECT_EQ(ids(dave.call("mon.get_issues")), (QList<qint64>{memory, php, slow}));
    EXPECT_EQ(error(dave.call("mon.delete_issue", QJsonObject{{"issue_id", double(php)}})), "-32000 Not authorized");
    EXPECT_EQ(error(dave.call("mon.delete_event", QJsonObject{{"event_id", 1}})), "-32000 Not authorized");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("method: mon.delete_issue"))) << daemon.log().toStdString();
    // The refusal has to come before any deletion, so the three issues are still there.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 3);
    QTcpSocket erinTcp;
    RpcClient<QTcpSocket> erin(erinTcp);
    login(erinTcp, erin, QStringLiteral("erin"));
    // Reloading the rules takes the write bit: erin with 4 is refused, dave with 6 is not. The
    // counts further down show that it leaves the stored issues and events alone.
    EXPECT_EQ(error(erin.call("mon.load_default_rules")), "-32000 Not authorized");
    EXPECT_EQ(dave.call("mon.load_default_rules").value("result"), "OK");

    // One bad element deletes nothing; a missing id is skipped.
    EXPECT_EQ(error(carol.call("mon.delete_issue", QJsonObject{{"issue_id", QJsonArray{double(php), double(slow), "3"}}})),
              "-32602 Invalid parameter(s)");
    EXPECT_EQ(error(carol.call("mon.delete_event", QJsonObject{{"event_id", QJsonArray{1, -1}}})),
              "-32602 Invalid parameter(s)");
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_issues")).toInt(), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM monitor_events")).toInt(), 4);
    // An id that is well formed but unknown is no error: php is deleted and the call still
    // succeeds.
    EXPECT_EQ(carol.call("mon.delete_issue", QJsonObject{{"issue_id", QJsonArray{double(php), 99999}}}).value("result"), "OK");
    EXPECT_EQ(ids(carol.call("mon.get_issues")), (QList<qint64>{memory, slow}));

    // A code trace of the second request changes the issues of its events: one notification each.
    carol.notes.clear();
    // The second request has been in flight since its start, so the trace can still be attached;
    // it has to be uploaded before the request ends.
    montest::uploadTrace(node, second);
    montest::endRequest(node, second);
    ASSERT_TRUE(carol.waitNotes(2)) << daemon.log().toStdString();
    // The two notifications may arrive in either order, so the ids are sorted before the
    // comparison. slow is the older issue and has the smaller id.
    QList<qint64> changed{carol.notes[0].value("params").toObject().value("issue_id").toInteger(),
                          carol.notes[1].value("params").toObject().value("issue_id").toInteger()};
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (QList<qint64>{slow, memory}));
    EXPECT_EQ(carol.notes[0].value("params").toObject().value("code_trace_id").toInteger(), second);

    // Dave subscribes and ends his session; erin subscribes. Carol loses the read bit and logs in
    // again elsewhere: the next event reaches erin only.
    ASSERT_EQ(dave.call("mon.subscribe").value("result"), "OK");
    // Dave never unsubscribes: the end of the session alone has to end his notifications.
    ASSERT_TRUE(dave.call("session.destroy").contains("result"));
    ASSERT_EQ(erin.call("mon.subscribe").value("result"), "OK");
    // Leaves carol with 3, write and execute without read. Her first connection stays open and
    // subscribed, so the rights have to be looked up again when an event is delivered.
    regroup(QStringLiteral("carol"), k_write | k_execute);
    QTcpSocket carolAgainTcp;
    RpcClient<QTcpSocket> carolAgain(carolAgainTcp);
    // The login itself still succeeds, because the missing bit concerns the service and not the
    // account.
    login(carolAgainTcp, carolAgain, QStringLiteral("carol"));
    EXPECT_EQ(error(carolAgain.call("mon.get_issues")), "-32000 Not authorized");
    carol.notes.clear();
    dave.notes.clear();
    playRequest(node, {{4, "PHP Error", 2}});
    ASSERT_TRUE(erin.waitNotes(1)) << daemon.log().toStdString();
    // Erin's notification may come before the daemon has dealt with carol's subscription, so the
    // log line is waited for.
    EXPECT_TRUE(waitLog(QStringLiteral("may no longer read 'mon'")));
    // A round trip on each old connection; the replies themselves do not matter. TCP keeps the
    // order, so a notification sent before the reply would have arrived by now, and the empty
    // lists below really mean that none was sent.
    carol.call("mon.version");
    dave.call("session.id");
    EXPECT_TRUE(carol.notes.isEmpty());
    EXPECT_TRUE(dave.notes.isEmpty());
    // This session never subscribed: a subscription belongs to a session, not to the user.
    EXPECT_TRUE(carolAgain.notes.isEmpty());
    // The old session is refused as well, so the change of group applies to sessions that were
    // already open.
    EXPECT_EQ(error(carol.call("mon.unsubscribe")), "-32000 Not authorized");
}

} // namespace
