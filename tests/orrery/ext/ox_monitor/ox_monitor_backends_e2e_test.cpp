// Monitoring on PostgreSQL while the server ends the daemon's sessions under load: the real orreryd
// with the node link and monitoring on the tests' server (ORRERY_TEST_PG_*), simulated nodes on
// threads, and the test terminating every backend of the daemon's connections every 250 ms, or cutting
// and holding the daemon's way to the server through a relay. Every event the nodes were
// acknowledged is stored once, and every issue counts its events.

#include "../../libs/vdb/vdb_private_server.h"
#include "client_ports.h"
#include "monitor_daemon.h"
#include "node_sim.h"
#include "tcp_relay.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

using OxZmqTest::waitFor;

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

class MonitorBackendsE2E : public ::testing::Test
{
protected:
    // A server of the test's own, for a test that crashes it; it ends after the daemon.
    std::optional<vdbtest::PrivateServer> own;
    // The server's settings under the names of the shared server's environment.
    QHash<QString, QString> server;
    OxZmqTest::DaemonRun daemon;
    zmq::context_t context;
    QString prefix = QStringLiteral("mb%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    QString connection = QStringLiteral("monitor-backends-%1").arg(quintptr(this));
    QSqlDatabase db;

    void SetUp() override
    {
        if (env("ORRERY_TEST_PG_HOST").isEmpty())
            GTEST_SKIP() << "no PostgreSQL test server";
        for (const char* name : {"HOST", "PORT", "USER", "PASSWORD", "DB"})
            server.insert(QLatin1String(name), env((std::string("ORRERY_TEST_PG_") + name).c_str()));
        open_db();
    }

    // The test's own view of the server.
    void open_db()
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(server.value("HOST"));
        db.setPort(server.value("PORT").toInt());
        db.setUserName(server.value("USER"));
        db.setPassword(server.value("PASSWORD"));
        db.setDatabaseName(server.value("DB"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    }

    // From here on the test and the daemon use a server of the test's own.
    bool use_own_server()
    {
        own.emplace();
        if (!own->start(VDb::Type::Psql))
            return false;
        server.clear();
        for (const char* name : {"HOST", "PORT", "USER", "PASSWORD", "DB"})
            server.insert(QLatin1String(name), own->settings.value(QStringLiteral("ORRERY_TEST_PG_") + QLatin1String(name)));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
        open_db();
        return db.isOpen();
    }

    // Starts the daemon with its database at the port (the server's own, or a relay's).
    void start(int port)
    {
        daemon.plugins = QStringList{montest::extension("ox_conf")};
        daemon.laterPlugins = QStringList{montest::extension("ox_monitor")};
        daemon.directives << QStringLiteral("log_verbosity_level=2") << QStringLiteral("database.type=psql")
                          << QStringLiteral("database.sslmode=disable")
                          << QStringLiteral("database.hostname=%1").arg(server.value("HOST"))
                          << QStringLiteral("database.port=%1").arg(port)
                          << QStringLiteral("database.username=%1").arg(server.value("USER"))
                          << QStringLiteral("database.password=%1").arg(server.value("PASSWORD"))
                          << QStringLiteral("database.dbname=%1").arg(server.value("DB"))
                          << QStringLiteral("database_prefix=%1").arg(prefix)
                          << QStringLiteral("monitor.aggregate_events=yes");
        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    }

    void TearDown() override
    {
        daemon.stop();
        if (db.isOpen()) {
            QSqlQuery tables(db);
            tables.exec(QStringLiteral("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() AND "
                                       "tablename LIKE '%1%'")
                            .arg(prefix));
            QStringList names;
            while (tables.next())
                names << tables.value(0).toString();
            if (!names.isEmpty())
                QSqlQuery(db).exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(names.join(QLatin1Char(','))));
            db.close();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }

    qint64 scalar(const QString& sql)
    {
        QSqlQuery q(db);
        return q.exec(sql.arg(prefix + QStringLiteral("_monitor"))) && q.next() ? q.value(0).toLongLong() : -1;
    }

    // Nodes on threads that play requests with two events each until `loading` ends, counting the
    // events the daemon acknowledged (and, when asked, those it refused for want of room).
    std::vector<std::thread> load(int count, std::atomic<bool>& loading, std::atomic<long>& acknowledged,
                                  std::atomic<long>* refused = nullptr)
    {
        std::vector<std::thread> nodes;
        for (int n = 0; n < count; ++n) {
            nodes.emplace_back([&, n, refused] {
                nodesim::RpcNode node(context, daemon.endpoint());
                if (!node.connect("web" + std::to_string(n), "host" + std::to_string(n)).isOk())
                    return;
                while (loading) {
                    const auto id = node.getRequestId();
                    if (!id || !node.rinit(*id).isOk() ||
                        !node.notify(nodesim::tracedRinitNotification(*id, montest::k_traceparent, "GET", "/shop/cart.php"))
                             .isOk())
                        continue;
                    for (const auto& [type, name, measure] :
                         {std::tuple{2, "Slow Request Execution", 6000}, std::tuple{4, "PHP Error", 2}})
                        if (node.monitor(nodesim::monitorNotification(*id, type, name, measure)).isOk())
                            ++acknowledged;
                        else if (refused)
                            ++*refused;
                    node.notify(nodesim::rshutdownNotification(*id));
                    node.rshutdown(*id);
                }
            });
        }
        return nodes;
    }

    // Everything acknowledged is stored, once, and every issue counts its events.
    void expect_all_stored(long acknowledged)
    {
        const QString events = QStringLiteral("SELECT COUNT(*) FROM %1_events");
        EXPECT_TRUE(waitFor([&] { return scalar(events) >= acknowledged; }, 60000))
            << scalar(events) << " of " << acknowledged << " events stored\n"
            << daemon.log().right(4000).toStdString();
        EXPECT_EQ(scalar(events), acknowledged);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM (SELECT DISTINCT request_id, issue_id FROM %1_events) d")),
                  acknowledged);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM %1_issues i WHERE count <> (SELECT COUNT(*) FROM "
                                        "%1_events e WHERE e.issue_id=i.id)")),
                  0);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(SUM(count), 0) FROM %1_issues")), acknowledged);
        EXPECT_FALSE(daemon.log().contains(QStringLiteral("not stored"))) << daemon.log().right(4000).toStdString();
    }

    // Ends every server session of the daemon's connections; how many there were.
    int terminate_backends()
    {
        const QList<int> ports = montest::client_ports(daemon.process.processId(), server.value("PORT").toInt());
        if (ports.isEmpty())
            return 0;
        QStringList list;
        for (const int port : ports)
            list << QString::number(port);
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE client_port IN (%1) "
                              "AND pid <> pg_backend_pid()")
                   .arg(list.join(QLatin1Char(','))));
        return q.next() ? q.value(0).toInt() : 0;
    }
};

TEST_F(MonitorBackendsE2E, TerminatedBackendsLoseAndDoubleNoEvent)
{
    start(server.value("PORT").toInt());
    std::atomic<bool> loading{true};
    std::atomic<long> acknowledged{0};
    std::vector<std::thread> nodes = load(4, loading, acknowledged);
    // The load runs with the sessions ended every 250 ms: sixteen rounds, and on a busy machine
    // until the daemon's sessions were met at least once.
    int terminated = 0;
    for (int round = 0; (round < 16 || terminated == 0) && round < 480; ++round) {
        QThread::msleep(250);
        terminated += terminate_backends();
    }
    loading = false;
    for (std::thread& t : nodes)
        t.join();
    ASSERT_GT(terminated, 0);
    ASSERT_GT(acknowledged.load(), 0);

    // Everything acknowledged is stored once the server sessions are left alone.
    expect_all_stored(acknowledged.load());
}

// An outage between the daemon and the server while nodes send events: the connections are reset
// and refused for a while, then held without an answer past the connect time-out, and come back.
// Every acknowledged event is stored afterwards; no event is given up on the way.
TEST_F(MonitorBackendsE2E, AnOutageLosesNoAcknowledgedEvent)
{
    TcpRelay relay(server.value("HOST").toStdString(), server.value("PORT").toUShort());
    ASSERT_NE(relay.port(), 0);
    start(relay.port());
    std::atomic<bool> loading{true};
    std::atomic<long> acknowledged{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> nodes = load(2, loading, acknowledged, &refused);
    const auto acknowledged_more = [&] {
        const long before = acknowledged.load();
        return waitFor([&] { return acknowledged.load() > before + 20; }, 30000);
    };
    EXPECT_TRUE(acknowledged_more());
    relay.refuse();
    EXPECT_TRUE(acknowledged_more()) << "the node link waits for no database";
    QThread::msleep(3000);
    relay.forward();
    EXPECT_TRUE(acknowledged_more());
    relay.freeze();
    // Past the connect time-out (5 s): new connections fail, open ones wait.
    QThread::msleep(7000);
    relay.refuse();
    // A long outage fills the storage queues' room: past it the nodes are refused, never answered
    // and then dropped.
    EXPECT_TRUE(acknowledged_more() || refused.load() > 0);
    relay.forward();
    EXPECT_TRUE(acknowledged_more());
    loading = false;
    for (std::thread& t : nodes)
        t.join();
    expect_all_stored(acknowledged.load());
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("Failed to store"))) << daemon.log().right(4000).toStdString();
}

// A server process that crashes makes PostgreSQL end every session and recover from its log; the
// daemon's connections meet the crash, the refusals while the server recovers, and the sessions of
// before the crash on their first use after it. Every event acknowledged around it is stored, and
// none is given up.
TEST_F(MonitorBackendsE2E, EventsAroundACrashRecoveryAreStored)
{
    ASSERT_TRUE(use_own_server()) << "no PostgreSQL server of the test's own";
    start(server.value("PORT").toInt());
    std::atomic<bool> loading{true};
    std::atomic<long> acknowledged{0};
    std::vector<std::thread> nodes = load(2, loading, acknowledged);
    const auto acknowledged_more = [&] {
        const long before = acknowledged.load();
        return waitFor([&] { return acknowledged.load() > before + 20; }, 30000);
    };
    // A second session of the test's own, which the server ends with every other after the crash.
    const QString witness_name = connection + QStringLiteral("-witness");
    auto remove_witness = qScopeGuard([&] { QSqlDatabase::removeDatabase(witness_name); });
    QSqlDatabase witness = QSqlDatabase::cloneDatabase(connection, witness_name);
    const auto answers = [](const QSqlDatabase& session) {
        return session.isOpen() && QSqlQuery(session).exec(QStringLiteral("SELECT 1"));
    };
    for (int crash = 0; crash < 2; ++crash) {
        EXPECT_TRUE(acknowledged_more());
        ASSERT_TRUE(witness.open() && answers(witness)) << witness.lastError().text().toStdString();
        // A backend of the test's own crashes: the server ends every other session and recovers.
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next());
        ASSERT_EQ(::kill(pid_t(q.value(0).toInt()), SIGKILL), 0);
        db.close();
        // The server takes sessions again once its recovery is over; one opened before it ended the
        // others would be ended with them.
        EXPECT_TRUE(waitFor([&] { return !answers(witness); }, 60000));
        witness.close();
        EXPECT_TRUE(waitFor(
            [&] {
                db.close();
                return db.open() && answers(db);
            },
            60000))
            << db.lastError().text().toStdString();
        EXPECT_TRUE(acknowledged_more());
    }
    loading = false;
    for (std::thread& t : nodes)
        t.join();
    expect_all_stored(acknowledged.load());
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("Failed to store"))) << daemon.log().right(4000).toStdString();
}

} // namespace
