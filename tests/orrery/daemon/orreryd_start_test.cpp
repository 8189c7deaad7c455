// Starts of the real orreryd with the sample's storing plug-ins on a database server while their
// sessions end every 50 ms once they are past their hand-shake: a relay resets the daemon's
// connections, or PostgreSQL terminates its sessions. Every start starts, each with a table prefix of its
// own so that it makes the whole schema, and with everything it writes by default: the users'
// seed rows, the job queue's default queue, the default PHP INI directives, monitoring rules and
// traced functions.

#include "../../tools/test_time.h"
#include "../ext/ox_monitor/client_ports.h"
#include "store_daemon.h"
#include "tcp_relay.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSqlQuery>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

using storetest::StoreDaemon;

namespace {

// What a started daemon has not written of its defaults, one text each.
QStringList missing_defaults(storetest::StoreView& view)
{
    QStringList missing;
    const auto count = [&](const char* database, const QString& sql) { return view.column(database, sql).value(0, -1); };
    if (count("user", QStringLiteral("SELECT COUNT(*) FROM %1 WHERE name = 'admin'").arg(view.table("user_users"))) != 1)
        missing << QStringLiteral("the default user");
    if (count("user", QStringLiteral("SELECT COUNT(*) FROM %1").arg(view.table("user_services"))) != 6)
        missing << QStringLiteral("the services");
    if (count("user", QStringLiteral("SELECT COUNT(*) FROM %1").arg(view.table("user_permissions"))) != 6)
        missing << QStringLiteral("the default group's permissions");
    if (count("jobqueue", QStringLiteral("SELECT COUNT(*) FROM %1 WHERE name = '__default__'")
                              .arg(view.table("jobqueue_queues"))) != 1)
        missing << QStringLiteral("the job queue's default queue");
    for (const auto& [ns, key] : {std::pair{"node_data", "ini_directives"}, std::pair{"monitor", "rules"},
                                  std::pair{"codetracing", "functions"}}) {
        const QString sql = QStringLiteral("SELECT COUNT(*) FROM %1 v JOIN %2 n ON v.namespace_id = n.id WHERE "
                                           "n.namespace = '%3' AND v.value_key = '%4' AND v.json_value IS NOT NULL")
                                .arg(view.table("conf_values"), view.table("conf_namespaces"), QLatin1String(ns),
                                     QLatin1String(key));
        if (count("conf", sql) != 1)
            missing << QStringLiteral("%1.%2").arg(QLatin1String(ns), QLatin1String(key));
    }
    return missing;
}

// Ends the starting daemon's sessions that are older than the age given (past their hand-shake, as
// a server ends them) and says how many: given the daemon, a view of the server of the cutting
// thread's own, and the age in milliseconds.
using Cut = std::function<int(StoreDaemon&, storetest::StoreView&, int)>;

// Starts, each on tables of its own, while `cut` runs every 50 ms. Each start is checked whole and
// stopped; a handful of starts, and more while none met a cut. A busy machine's hand-shakes take
// longer, but its starts may then end before any session is that old, so the age comes down while
// no start has met a cut.
void start_while_cut(const char* engine, const QHash<QString, QString>& server, quint16 port, const Cut& cut)
{
    // A cut that met a statement, an opening or a transaction, and what was run again for it.
    const QRegularExpression met_cut(
        QStringLiteral("Reconnecting to the database|was lost|Failed to (open|set up) DB connection|WARN .* again"));
    const QRegularExpression error_line(QStringLiteral("^.*ERROR.*$"), QRegularExpression::MultilineOption);
    constexpr int k_starts = 3, k_most_starts = 12;
    std::atomic<int> age_ms{TestTime::scaled(100)};
    QStringList failed;
    int starts = 0, met = 0, cuts = 0, races = 0;
    for (; starts < k_starts || (met == 0 && starts < k_most_starts); ++starts) {
        StoreDaemon daemon;
        daemon.configure(QLatin1String(engine), server, port);
        std::atomic<bool> starting{true};
        std::thread cutter([&] {
            storetest::StoreView own(QLatin1String(engine), server, QString(), QString());
            while (starting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                cuts += cut(daemon, own, age_ms);
            }
        });
        const bool started = daemon.start();
        starting = false;
        cutter.join();
        const QString log = daemon.run.log();
        met += log.contains(met_cut) ? 1 : 0;
        races += int(log.count(QStringLiteral("met the same work of another session")));
        if (met == 0 && starts >= 1)
            age_ms = std::max(50, age_ms * 2 / 3);
        QStringList troubles;
        if (!started) {
            for (auto it = error_line.globalMatch(log); it.hasNext();)
                troubles << it.next().captured(0).left(300);
            if (troubles.isEmpty())
                troubles << log.right(1500);
        } else if (const QStringList missing = missing_defaults(*daemon.view); !missing.isEmpty()) {
            troubles << QStringLiteral("started without ") + missing.join(QStringLiteral(", "));
        }
        if (!troubles.isEmpty()) {
            // The daemon's log stays for a look at what went wrong.
            daemon.run.dir.setAutoRemove(false);
            failed << QStringLiteral("start %1 (%2): %3").arg(starts).arg(daemon.run.dir.path(), troubles.join(QLatin1Char('\n')));
        }
        daemon.end();
    }
    EXPECT_TRUE(failed.isEmpty()) << failed.size() << " of " << starts << " starts did not start whole\n"
                                  << failed.join(QLatin1Char('\n')).toStdString();
    // The cuts met the starts' work, not only idle connections.
    EXPECT_GT(met, 0);
    std::printf("[ figures  ] %s: %d cuts; %d of %d starts met one; %d schema statements met their lost run\n",
                engine, cuts, met, starts, races);
}

std::string engine_name(const ::testing::TestParamInfo<const char*>& engine)
{
    return engine.param;
}

class StartWhileARelayCutsItsConnections : public ::testing::TestWithParam<const char*>
{
};

TEST_P(StartWhileARelayCutsItsConnections, EveryStartStartsWhole)
{
    const QString engine = QLatin1String(GetParam());
    const QHash<QString, QString> server = storetest::shared_server(engine);
    if (server.isEmpty())
        GTEST_SKIP() << "no test server for " << GetParam();
    TcpRelay relay(storetest::server_value(server, engine, "HOST").toStdString(),
                   storetest::server_value(server, engine, "PORT").toUShort());
    ASSERT_NE(relay.port(), 0);
    start_while_cut(GetParam(), server, relay.port(), [&](StoreDaemon&, storetest::StoreView&, int age_ms) {
        relay.cut(false, age_ms);
        return 1;
    });
}

INSTANTIATE_TEST_SUITE_P(Servers, StartWhileARelayCutsItsConnections, ::testing::Values("psql", "mysql"), engine_name);

// PostgreSQL ends the daemon's sessions (pg_terminate_backend), those of the daemon alone: other
// tests share the server.
TEST(StartWhilePostgreSqlEndsItsSessions, EveryStartStartsWhole)
{
    const QHash<QString, QString> server = storetest::shared_server(QStringLiteral("psql"));
    if (server.isEmpty())
        GTEST_SKIP() << "no PostgreSQL test server";
    const int server_port = storetest::server_value(server, QStringLiteral("psql"), "PORT").toInt();
    start_while_cut("psql", server, 0, [&](StoreDaemon& daemon, storetest::StoreView& own, int age_ms) {
        const qint64 pid = daemon.run.process.processId();
        const QList<int> ports = pid > 0 ? montest::client_ports(pid, server_port) : QList<int>();
        if (ports.isEmpty())
            return 0;
        QStringList list;
        for (const int port : ports)
            list << QString::number(port);
        QSqlQuery query(own.database("admin"));
        query.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE client_port IN "
                                  "(%1) AND pid <> pg_backend_pid() AND backend_start < now() - interval '%2 ms'")
                       .arg(list.join(QLatin1Char(',')))
                       .arg(age_ms));
        return query.next() ? query.value(0).toInt() : 0;
    });
}

} // namespace
