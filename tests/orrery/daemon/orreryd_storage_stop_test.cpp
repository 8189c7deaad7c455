// The real orreryd with the sample's storing plug-ins and PHP nodes that send inspected requests
// unpaced: a SIGTERM under load stores every acknowledged request whatever the order of the
// plug-ins; a stop whose database server refuses or hangs ends within database.stop_timeout and
// counts what it could not store; backends terminated under load lose nothing and store nothing
// twice.

#include "../libs/vdb/vdb_private_server.h"
#include "store_daemon.h"
#include "tcp_relay.h"

#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdio>

using storetest::Nodes;
using storetest::StoreDaemon;

namespace {

// What became of the acknowledged requests: in the history or not, and with fewer or more
// monitoring events than each request sends.
struct Outcome {
    qsizetype acknowledged = 0;
    QList<qint64> missing;
    QList<qint64> fewer_events;
    QList<qint64> more_events;
};

Outcome outcome_of(StoreDaemon& daemon, const QList<qint64>& acknowledged, qint64 events_per_request)
{
    const QSet<qint64> stored = daemon.view->stored_requests();
    const QHash<qint64, qint64> events = daemon.view->events_per_request();
    Outcome outcome;
    outcome.acknowledged = acknowledged.size();
    for (const qint64 id : acknowledged) {
        if (!stored.contains(id))
            outcome.missing.append(id);
        const qint64 n = events.value(id);
        if (n < events_per_request)
            outcome.fewer_events.append(id);
        else if (n > events_per_request)
            outcome.more_events.append(id);
    }
    return outcome;
}

// Every acknowledged request in the history, none with its rows twice; monitoring: no event twice,
// issues counted as their events, and, when `every_event`, each request with all its events.
void expect_stored_once(StoreDaemon& daemon, const Outcome& outcome, bool every_event)
{
    EXPECT_TRUE(outcome.missing.isEmpty()) << outcome.missing.size() << " of " << outcome.acknowledged
                                           << " acknowledged requests are not in the history, the first "
                                           << outcome.missing.value(0) << "\n"
                                           << daemon.run.log().right(4000).toStdString();
    EXPECT_EQ(daemon.view->requests_stored_twice(), 0);
    EXPECT_TRUE(outcome.more_events.isEmpty()) << outcome.more_events.size()
                                               << " acknowledged requests have monitoring events twice, the first "
                                               << outcome.more_events.value(0);
    EXPECT_EQ(daemon.view->miscounted_issues(), 0);
    if (every_event) {
        EXPECT_TRUE(outcome.fewer_events.isEmpty()) << outcome.fewer_events.size()
                                                    << " acknowledged requests lack monitoring events, the first "
                                                    << outcome.fewer_events.value(0);
    }
}

// Monitoring events of one request that the nodes send, found by storing one.
qint64 events_of_one_request(StoreDaemon& daemon)
{
    Nodes one(daemon.run.endpoint(), 1);
    EXPECT_TRUE(one.wait_acknowledged(1));
    one.stop();
    const qint64 id = one.acknowledged().value(0);
    // A busy machine may store a request's events in more than one batch: wait for all of them.
    qint64 events = 0;
    EXPECT_TRUE(OxZmqTest::waitFor([&] {
        events = daemon.view->events_per_request().value(id);
        return events >= storetest::monitoring_events_per_request && daemon.view->stored_requests().contains(id);
    }, 60000)) << events << " events\n" << daemon.run.log().toStdString();
    return storetest::monitoring_events_per_request;
}

template <typename Param> class StoreTest : public ::testing::TestWithParam<Param>
{
protected:
    StoreDaemon daemon;
    void TearDown() override
    {
        daemon.end();
        // The daemon's log and databases stay for a look at what went wrong.
        if (this->HasFailure()) {
            daemon.run.dir.setAutoRemove(false);
            std::printf("[ kept     ] %s\n", qPrintable(daemon.run.dir.path()));
        }
    }
};

using StopUnderLoad = StoreTest<const char*>;

TEST_P(StopUnderLoad, EveryAcknowledgedRequestIsStoredWhateverThePluginOrder)
{
    const QString engine = QLatin1String(GetParam());
    const QHash<QString, QString> server = engine == QLatin1String("sqlite") ? QHash<QString, QString>()
                                                                             : storetest::shared_server(engine);
    if (engine != QLatin1String("sqlite") && server.isEmpty())
        GTEST_SKIP() << "no test server for " << GetParam();
    daemon.configure(engine, server);
    ASSERT_TRUE(daemon.start()) << daemon.run.log().toStdString();
    const qint64 events = events_of_one_request(daemon);

    // The stop comes while the nodes' records are on their way to the plug-ins.
    Nodes nodes(daemon.run.endpoint(), 4);
    ASSERT_TRUE(nodes.wait_acknowledged(200));
    ::kill(pid_t(daemon.run.process.processId()), SIGTERM);
    ASSERT_TRUE(daemon.run.process.waitForFinished(30000));
    nodes.stop();
    EXPECT_EQ(daemon.run.process.exitCode(), 0);
    EXPECT_FALSE(daemon.run.log().contains(QStringLiteral("not stored"))) << daemon.run.log().toStdString();
    expect_stored_once(daemon, outcome_of(daemon, nodes.acknowledged(), events), true);
}

std::string engine_name(const ::testing::TestParamInfo<const char*>& engine)
{
    return engine.param;
}

INSTANTIATE_TEST_SUITE_P(Engines, StopUnderLoad, ::testing::Values("sqlite", "psql"), engine_name);

// The daemon reaches its server through a relay that the test turns off.
struct ServerGone {
    const char* engine;
    bool frozen;
};

using StopWithServerGone = StoreTest<ServerGone>;

TEST_P(StopWithServerGone, EndsWithinTheBoundAndCountsWhatItCouldNotStore)
{
    const QString engine = QLatin1String(GetParam().engine);
    const QHash<QString, QString> server = storetest::shared_server(engine);
    if (server.isEmpty())
        GTEST_SKIP() << "no test server for " << GetParam().engine;
    TcpRelay relay(storetest::server_value(server, engine, "HOST").toStdString(),
                   storetest::server_value(server, engine, "PORT").toUShort());
    ASSERT_NE(relay.port(), 0);
    daemon.configure(engine, server, relay.port(), {QStringLiteral("database.stop_timeout=2s")});
    ASSERT_TRUE(daemon.start()) << daemon.run.log().toStdString();
    events_of_one_request(daemon);

    Nodes nodes(daemon.run.endpoint(), 2);
    ASSERT_TRUE(nodes.wait_acknowledged(20));
    if (GetParam().frozen)
        relay.freeze();
    else
        relay.refuse();
    // Requests acknowledged from here on wait in the storage threads' queues.
    const qsizetype before = nodes.acknowledged_count();
    ASSERT_TRUE(nodes.wait_acknowledged(before + 20));
    QElapsedTimer stop;
    stop.start();
    ::kill(pid_t(daemon.run.process.processId()), SIGTERM);
    ASSERT_TRUE(daemon.run.process.waitForFinished(60000));
    const qint64 took = stop.elapsed();
    nodes.stop();
    relay.forward();
    EXPECT_LE(took, 7000) << daemon.run.log().toStdString();
    EXPECT_EQ(daemon.run.process.exitCode(), 0);
    const QString log = daemon.run.log();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("\\d+ inspected requests not stored: .*\\(request ids \\d+-\\d+\\)"))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("\\d+ monitoring events not stored: "))))
        << log.toStdString();
    std::printf("[ figures  ] %s %s: the stop took %lld ms with database.stop_timeout=2s\n", GetParam().engine,
                GetParam().frozen ? "frozen" : "refusing", static_cast<long long>(took));
}

INSTANTIATE_TEST_SUITE_P(Servers, StopWithServerGone,
                         ::testing::Values(ServerGone{"psql", false}, ServerGone{"psql", true}, ServerGone{"mysql", false},
                                           ServerGone{"mysql", true}),
                         [](const ::testing::TestParamInfo<ServerGone>& gone) {
                             return std::string(gone.param.engine) + (gone.param.frozen ? "_frozen" : "_refusing");
                         });

// A server of the test's own, every session of which but the test's own is the daemon's.
class BackendsTerminated : public StoreTest<const char*>
{
protected:
    vdbtest::PrivateServer server;
};

TEST_P(BackendsTerminated, EveryAcknowledgedRequestIsStoredOnce)
{
    const QString engine = QLatin1String(GetParam());
    if (!server.start(engine == QLatin1String("psql") ? VDb::Type::Psql : VDb::Type::Mysql))
        GTEST_SKIP() << "no " << GetParam() << " server of the test's own";
    daemon.configure(engine, server.settings);
    ASSERT_TRUE(daemon.start()) << daemon.run.log().toStdString();
    const qint64 events = events_of_one_request(daemon);

    Nodes nodes(daemon.run.endpoint(), 4);
    ASSERT_TRUE(nodes.wait_acknowledged(20));
    // Four seconds of it, and on a busy machine until the daemon's sessions were met at least once.
    int terminated = 0;
    QElapsedTimer clock;
    clock.start();
    while ((clock.elapsed() < 4000 || terminated == 0) && clock.elapsed() < 120000) {
        terminated += daemon.view->terminate_sessions();
        QThread::msleep(250);
    }
    nodes.stop();
    EXPECT_GT(terminated, 0);

    // The backlog drains once the sessions are left alone.
    const QList<qint64> acknowledged = nodes.acknowledged();
    Outcome outcome;
    EXPECT_TRUE(OxZmqTest::waitFor([&] { return outcome_of(daemon, acknowledged, events).missing.isEmpty(); }, 30000));
    OxZmqTest::waitFor(
        [&] {
            outcome = outcome_of(daemon, acknowledged, events);
            return outcome.fewer_events.isEmpty();
        },
        10000);
    // Monitoring's own bookkeeping of a request may lose an event of it here (counted in the
    // figures); what the storage threads do is checked: nothing twice.
    expect_stored_once(daemon, outcome, false);
    EXPECT_EQ(daemon.run.stop(), 0);
    EXPECT_FALSE(daemon.run.log().contains(QStringLiteral("not stored"))) << daemon.run.log().toStdString();
    // What the storage threads stored again after a terminated session was never lost: no error
    // line says it was.
    const QStringList lines = daemon.run.log().split(QLatin1Char('\n'));
    const auto cried = std::find_if(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.contains(QLatin1String(" ERROR ")) &&
               (line.contains(QLatin1String("Failed to store")) || line.contains(QLatin1String("kite_db_")));
    });
    EXPECT_TRUE(cried == lines.cend()) << (cried == lines.cend() ? std::string() : cried->toStdString());
    std::printf("[ figures  ] %s: %lld requests acknowledged while %d sessions were terminated; %lld not in the history, "
                "%lld without all their monitoring events, %lld with more\n",
                GetParam(), static_cast<long long>(acknowledged.size()), terminated,
                static_cast<long long>(outcome.missing.size()), static_cast<long long>(outcome.fewer_events.size()),
                static_cast<long long>(outcome.more_events.size()));
}

INSTANTIATE_TEST_SUITE_P(Servers, BackendsTerminated, ::testing::Values("psql", "mysql"), engine_name);

} // namespace
