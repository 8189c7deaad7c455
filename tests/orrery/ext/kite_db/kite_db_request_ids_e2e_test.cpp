// Request ids across starts with monitoring storing what nodes report, the real orreryd: the node
// link's own ids without the request history (on each engine), and the history's ids after a kill
// whose id blocks' file (k_ite_ids.db, SQLite) is lost or damaged. No event a node was told was
// taken is lost to an id handed out again, and no id that a store holds is handed out.

#include "../ox_zmq/daemon_harness.h"
#include "kite_db_php_request.h"
#include "kite_db_test_support.h"
#include "node_sim_rpc.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;

namespace {

constexpr const char* k_traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The daemon with the configuration store and monitoring on the fixture's database, nodes that
// report one monitoring event per request, and a view of monitoring's tables.
class IdsDaemon : public DbBase
{
protected:
    DaemonRun daemon;
    VDb::Handler* monitor = nullptr;
    zmq::context_t context;
    // Events the daemon took, every id it handed out (in all runs), and ids handed out again.
    std::atomic<long> acknowledged{0};
    std::mutex lock;
    std::set<qint64> handed_out;
    long repeated = 0;

    // False when the engine's test server is absent.
    bool set_up(Type type, const QStringList& later_plugins)
    {
        if (!open(type))
            return false;
        monitor = manager->create_handler(QStringLiteral("monitor"), QStringLiteral("monitor"));
        // No recorder: it takes ids of its own.
        daemon.plugins = QStringList{extension("ox_conf")};
        daemon.laterPlugins = QStringList{extension("ox_monitor")} + later_plugins;
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives.removeIf([](const QString& d) { return d.startsWith("database.path="); });
        daemon.directives << "database.path=" + tmp.path();
        return true;
    }

    void tear_down()
    {
        daemon.stop();
        close();
    }

    // Statements on monitoring's tables, "{prefix}" theirs.
    qlonglong monitor_scalar(const QString& sql)
    {
        try {
            VDb::Query q(monitor->connection(QString()));
            q.exec(sql, monitor->vars());
            return q.next() ? q.value(0).toLongLong() : -1;
        } catch (const VException&) {
            return -1;
        }
    }
    void monitor_exec(const QString& sql) { VDb::Query(monitor->connection(QString())).exec(sql, monitor->vars()); }
    qlonglong events() { return monitor_scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events")); }

    // Nodes that play requests with one monitoring event each until `loading` ends.
    std::vector<std::thread> load(int nodes, std::atomic<bool>& loading)
    {
        std::vector<std::thread> threads;
        for (int n = 0; n < nodes; ++n)
            threads.emplace_back([this, n, &loading] {
                nodesim::RpcNode node(context, daemon.endpoint(), 3000);
                if (!node.connect("web" + std::to_string(n), "host" + std::to_string(n)).isOk())
                    return;
                while (loading) {
                    const auto id = node.getRequestId();
                    if (!id)
                        return;
                    {
                        std::lock_guard guard(lock);
                        repeated += handed_out.insert(*id).second ? 0 : 1;
                    }
                    if (!node.rinit(*id).isOk() ||
                        !node.notify(nodesim::tracedRinitNotification(*id, k_traceparent, "GET", "/shop/cart.php")).isOk())
                        return;
                    if (node.monitor(nodesim::monitorNotification(*id, 2, "Slow Request Execution", 6000)).isOk())
                        ++acknowledged;
                    if (!node.notify(nodesim::rshutdownNotification(*id)).isOk() || !node.rshutdown(*id).isOk())
                        return;
                }
            });
        return threads;
    }

    // Loads until `more` further events were taken, and runs `meanwhile` before the load ends.
    void load_until(long more, const std::function<void()>& meanwhile = {})
    {
        std::atomic<bool> loading{true};
        const long until = acknowledged + more;
        std::vector<std::thread> threads = load(3, loading);
        EXPECT_TRUE(waitFor([&] { return acknowledged >= until; }, 60000))
            << acknowledged << " of " << until << " events taken\n"
            << daemon.log().right(3000).toStdString();
        if (meanwhile)
            meanwhile();
        loading = false;
        for (auto& t : threads)
            t.join();
    }

    // Every event taken is stored: none was refused for a request row of an id handed out before.
    void expect_all_stored()
    {
        EXPECT_TRUE(waitFor([&] { return events() >= acknowledged; }, 60000))
            << events() << " of " << acknowledged << " events stored\n"
            << daemon.log().right(3000).toStdString();
        EXPECT_EQ(events(), acknowledged.load());
        EXPECT_FALSE(daemon.log().contains(QStringLiteral("is not stored"))) << daemon.log().right(3000).toStdString();
        EXPECT_EQ(repeated, 0) << "ids handed out again";
    }

    void kill_daemon()
    {
        ::kill(pid_t(daemon.process.processId()), SIGKILL);
        daemon.process.waitForFinished();
    }
};

class RequestIdsE2E : public IdsDaemon, public ::testing::TestWithParam<Type>
{
protected:
    void SetUp() override
    {
        if (!set_up(GetParam(), {}))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
    }
    void TearDown() override { tear_down(); }
};

// Without the request history the node link counts the ids itself: restarted under monitoring
// load (stopped while nodes report, and killed once what was taken is stored), it goes on past
// every id it handed out.
TEST_P(RequestIdsE2E, WithoutTheHistoryARestartUnderMonitoringLoadLosesNoEvent)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("using internal request ID counter")));
    load_until(100, [&] { EXPECT_EQ(daemon.stop(), 0); });

    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    load_until(100);
    expect_all_stored();
    kill_daemon();

    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    load_until(100);
    expect_all_stored();
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestIdsE2E, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

// What is left of the history's id blocks' file after a kill.
enum class Damage { Deleted, Empty, Truncated, NotADatabase, AgainstAnotherValue, FarBehind, PastTheLargestId, Wraps };

std::string damage_name(const ::testing::TestParamInfo<Damage>& info)
{
    static const char* const names[] = {"Deleted",   "Empty",     "Truncated",        "NotADatabase",
                                        "AgainstAnotherValue", "FarBehind", "PastTheLargestId", "Wraps"};
    return names[int(info.param)];
}

class DamagedIdsE2E : public IdsDaemon, public ::testing::TestWithParam<Damage>
{
protected:
    void SetUp() override { ASSERT_TRUE(set_up(Type::Sqlite, {extension("kite_db")})); }
    void TearDown() override { tear_down(); }

    QString ids_file() const { return tmp.filePath(QStringLiteral("k_ite_ids.db")); }

    // Statements on the id blocks' file, outside of the daemon.
    void on_ids_file(const QStringList& statements)
    {
        const QString name = QStringLiteral("ids-%1").arg(quintptr(this));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(ids_file());
            ASSERT_TRUE(db.open());
            for (const QString& sql : statements) {
                QSqlQuery q(db);
                ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    void write_ids_file(const QByteArray& bytes)
    {
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(ids_file() + QLatin1String(suffix));
        QFile file(ids_file());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The file as `damage` leaves it; `stored` is the history's value, which the blocks are
    // written against.
    void damage(Damage damage, qint64 stored)
    {
        const auto row = [&](qint64 end, qint64 against) {
            on_ids_file({QStringLiteral("INSERT OR REPLACE INTO request_id_blocks (id, request_id, stored) VALUES "
                                        "(1, %1, %2)")
                             .arg(end)
                             .arg(against)});
        };
        switch (damage) {
        case Damage::Deleted:
            for (const char* suffix : {"", "-wal", "-shm"})
                QFile::remove(ids_file() + QLatin1String(suffix));
            break;
        case Damage::Empty:
            write_ids_file({});
            break;
        case Damage::Truncated: {
            QFile file(ids_file());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.resize(file.size() / 2));
            break;
        }
        case Damage::NotADatabase:
            write_ids_file(QByteArray(8192, 'x'));
            break;
        case Damage::AgainstAnotherValue:
            row(stored + 2 * KiteDB::PhpRequest::BlockSize, stored + 7);
            break;
        case Damage::FarBehind:
            row(5, stored);
            break;
        case Damage::PastTheLargestId:
            row(2147483647LL + 5, stored);
            break;
        case Damage::Wraps:
            row(2147483640, stored);
            break;
        }
    }
};

// A run that took ids past its first block, stored monitoring events of some of them and was
// killed; then its id blocks' file is gone or damaged. The next start hands out none of the ids
// that the stores hold, so every event taken after it is stored; a file that SQLite cannot read
// stops the start with its name and the reason, and a start without it goes on.
TEST_P(DamagedIdsE2E, AfterAKillNoIdThatAStoreHoldsIsHandedOutAndNoEventIsLost)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    load_until(20);
    expect_all_stored();
    kill_daemon();

    // The killed run went on past its start's block (whose end the history's table holds):
    // monitoring stored requests of the ids after it, and the blocks' file holds a later end.
    const qint64 stored = scalar(QStringLiteral("SELECT request_id FROM {prefix}_request_id WHERE id=1")).toLongLong();
    ASSERT_GT(stored, 20);
    std::set<qint64> held(handed_out);
    for (qint64 id = stored; id < stored + 20; ++id) {
        monitor_exec(QStringLiteral("INSERT INTO {prefix}_requests (request_id, time_usec, method, target_id, node_id) "
                                    "SELECT %1, time_usec, method, target_id, node_id FROM {prefix}_requests WHERE "
                                    "request_id=%2")
                         .arg(id)
                         .arg(*handed_out.begin()));
        held.insert(id);
    }
    on_ids_file({QStringLiteral("INSERT OR REPLACE INTO request_id_blocks (id, request_id, stored) VALUES (1, %1, %2)")
                     .arg(stored + KiteDB::PhpRequest::BlockSize)
                     .arg(stored)});
    damage(GetParam(), stored);

    if (GetParam() == Damage::Truncated || GetParam() == Damage::NotADatabase) {
        EXPECT_NE(daemon.runToEnd(), 0);
        const QString text = daemon.log();
        const QString told = QStringLiteral("Failed get next request ID from the database: %1: ").arg(ids_file());
        const qsizetype at = text.indexOf(told);
        ASSERT_GE(at, 0) << text.toStdString();
        EXPECT_GT(text.indexOf(QLatin1Char('\n'), at), at + told.size() + 3) << "no reason after the file's name";
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(ids_file() + QLatin1String(suffix));
    }

    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    const std::set<qint64> before(handed_out);
    load_until(40);
    expect_all_stored();
    std::vector<qint64> again;
    for (const qint64 id : handed_out)
        if (!before.count(id) && held.count(id))
            again.push_back(id);
    EXPECT_TRUE(again.empty()) << again.size() << " ids that a store held handed out, the first " << again.front();
}

INSTANTIATE_TEST_SUITE_P(States, DamagedIdsE2E,
                         ::testing::Values(Damage::Deleted, Damage::Empty, Damage::Truncated, Damage::NotADatabase,
                                           Damage::AgainstAnotherValue, Damage::FarBehind, Damage::PastTheLargestId,
                                           Damage::Wraps),
                         damage_name);

} // namespace
