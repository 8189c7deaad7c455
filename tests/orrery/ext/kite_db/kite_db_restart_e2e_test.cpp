// A restart of the database server under the running daemon, on a PostgreSQL or MariaDB server of
// the test's own: the request history, monitoring and code tracing each store through their own
// connections, and every one of them goes on storing after the restart.

#include "../../libs/vdb/vdb_private_server.h"
#include "../ox_monitor/monitor_daemon.h"
#include "kite_db_test_support.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

namespace {

class StoresRestartE2E : public DbBase, public ::testing::TestWithParam<Type>
{
protected:
    vdbtest::PrivateServer server;
    DaemonRun daemon;

    void SetUp() override
    {
        if (!server.start(GetParam()))
            GTEST_SKIP() << "no " << VDb::type_name(GetParam()) << " server of the test's own";
        server_settings = &server.settings;
        ASSERT_TRUE(open(GetParam()));
        create_schema();

        QDir().mkpath(daemon.path(QStringLiteral("traces")));
        daemon.plugins = QStringList{montest::extension("ox_conf")};
        daemon.laterPlugins = QStringList{montest::extension("ox_monitor"), montest::extension("ox_ct")};
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives << QStringLiteral("codetracing.path=%1").arg(daemon.path(QStringLiteral("traces")))
                          << QStringLiteral("codetracing.history_time=0");
        ASSERT_TRUE(daemon.start(QStringList{"-e", montest::extension("kite_db")})) << daemon.log().toStdString();
    }

    void TearDown() override
    {
        daemon.stop();
        close();
    }

    qlonglong rows_of(const char* table, const QString& where)
    {
        try {
            return scalar(QStringLiteral("SELECT COUNT(*) FROM %1_%2 WHERE %3").arg(global_prefix, table, where)).toLongLong();
        } catch (const VException&) {
            return -1;
        }
    }

    // One request of each kind, each waited for in its store.
    void store_one_of_each(nodesim::RpcNode& node)
    {
        const auto inspected = node.playRequest("restart-session");
        ASSERT_TRUE(inspected);
        const int64_t monitored = montest::playRequest(node, {{2, "Slow Request Execution", 6000}});
        const int64_t traced = montest::startRequest(node, {});
        montest::uploadTrace(node, traced);
        montest::endRequest(node, traced);

        const QString by_id = QStringLiteral("request_id=%1");
        EXPECT_TRUE(waitFor([&] {
            return rows_of("kite_requests", by_id.arg(*inspected) + " AND http_response_code IS NOT NULL") == 1;
        })) << "request history, request " << *inspected << "\n" << daemon.log().toStdString();
        EXPECT_TRUE(waitFor([&] { return rows_of("monitor_events", by_id.arg(monitored)) == 1; }))
            << "monitoring, request " << monitored << "\n" << daemon.log().toStdString();
        EXPECT_TRUE(waitFor([&] { return rows_of("codetracing_traces", by_id.arg(traced)) == 1; }))
            << "code tracing, request " << traced << "\n" << daemon.log().toStdString();
    }
};

TEST_P(StoresRestartE2E, EveryStoreGoesOnAfterTheServerRestarts)
{
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    store_one_of_each(node);
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(server.restart());
    // The first use of each connection meets the ended session; the later ones run on a new one.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        store_one_of_each(node);
    }
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("does not exist"))) << daemon.log().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, StoresRestartE2E, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

} // namespace
