// The database thread of ingested data against real SQLite, PostgreSQL and MariaDB databases: batched
// commits in arrival order, follow-ups on the owner's thread after the commit, items that fail alone,
// the bounded queue, the time bound of a batch, the stop that commits what is queued within its
// bound, and the batch in flight when the server restarts.

#include "vdb_private_server.h"
#include "vdb_test_support.h"

#include <QThread>

#include <future>

using namespace vdbtest;
using VDb::Type;

namespace {

class VdbWriter : public HandlerTable
{
protected:
    VdbWriter() : HandlerTable("vw", "writer") {}

    // An item that adds one row in a unit of its own; n < 0 fails after a first row.
    VDb::Writer::Work add(int n, QList<int>* followed = nullptr)
    {
        return [this, n, followed](VDb::Connection& c) -> VDb::Writer::Done {
            VDb::Connection::Unit unit(c);
            VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(std::abs(n)));
            if (n < 0)
                VDb::Query(c).exec("INSERT INTO " + table + " (n) VALUES (NULL)");
            unit.commit();
            if (!followed)
                return {};
            return [followed, n, owner = QThread::currentThread()] {
                EXPECT_NE(QThread::currentThread(), owner);
                followed->append(n);
            };
        };
    }

    // Held up until `gate` opens, so that what is posted meanwhile makes one batch.
    void hold(VDb::Writer& writer, QMutex& gate)
    {
        writer.post([&gate](VDb::Connection&) -> VDb::Writer::Done {
            QMutexLocker wait(&gate);
            return {};
        });
        while (writer.backlog() != 0)
            QThread::yieldCurrentThread();
    }

    // add(n) after `ms` of work.
    VDb::Writer::Work slow(int n, int ms)
    {
        return [this, n, ms](VDb::Connection& c) {
            QThread::msleep(ms);
            return add(n)(c);
        };
    }

    QList<int> rows()
    {
        VDb::Query q(h->connection("main"));
        q.exec("SELECT n FROM " + table + " ORDER BY n");
        QList<int> values;
        while (q.next())
            values.append(q.value(0).toInt());
        return values;
    }
};

TEST_P(VdbWriter, CommitsInBatchesAndFollowsUpOnTheOwnersThreadInOrder)
{
    VDb::Writer writer(h, {"test rows", 20, 3});
    QList<int> followed;
    writer.start();
    for (int n : {1, 2, -3, 4, 5, 6, 7})
        ASSERT_TRUE(writer.post(add(n, &followed)));
    writer.flush();
    // The failing item left none of its rows, and nothing of it followed.
    EXPECT_EQ(rows(), (QList<int>{1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(followed, (QList<int>{1, 2, 4, 5, 6, 7}));
    EXPECT_TRUE(log.contains("Failed to store one of the test rows"));
    EXPECT_EQ(writer.committed(), 6); // the failing item is not among them
    EXPECT_EQ(writer.backlog(), 0);
}

TEST_P(VdbWriter, UrgentItemsGoFirstAndTheStopCommitsTheQueue)
{
    VDb::Writer writer(h, {"test rows", 0, 100});
    QList<int> order;
    // Held up by the first item until everything else is queued.
    QMutex gate;
    gate.lock();
    writer.start();
    hold(writer, gate);
    for (int n = 1; n <= 3; ++n)
        writer.post([&, n](VDb::Connection& c) {
            order.append(n);
            return add(n)(c);
        });
    writer.post([&](VDb::Connection& c) {
        order.append(9);
        return add(9)(c);
    }, VDb::Writer::Lane::Urgent);
    gate.unlock();
    writer.stop();
    EXPECT_EQ(order, (QList<int>{9, 1, 2, 3}));
    EXPECT_EQ(rows(), (QList<int>{1, 2, 3, 9}));
    EXPECT_FALSE(writer.post(add(10)));
}

TEST_P(VdbWriter, AFullQueueDropsAndCountsWithOneWarningPerInterval)
{
    VDb::Writer writer(h, {"test rows", 0, 100, 2, 3600000});
    QMutex gate;
    gate.lock();
    writer.start();
    // The writer holds the first item; the queue behind it takes two more.
    hold(writer, gate);
    int accepted = 0;
    for (int n = 1; n <= 10; ++n)
        accepted += writer.post(add(n)) ? 1 : 0;
    EXPECT_EQ(accepted, 2);
    // Bookkeeping still gets in, behind what was queued.
    EXPECT_TRUE(writer.post(add(11), VDb::Writer::Lane::Essential));
    EXPECT_EQ(writer.dropped(), 8);
    // The first drop is reported at once; the rest wait for the interval or the stop.
    EXPECT_EQ(log.count("The storage queue of test rows is full (2 items); 1 dropped since the last report"), 1);
    EXPECT_EQ(log.count("The storage queue of test rows is full"), 1);
    gate.unlock();
    writer.stop();
    EXPECT_EQ(log.count("The storage queue of test rows is full (2 items); 7 dropped since the last report"), 1);
    EXPECT_EQ(rows(), (QList<int>{1, 2, 11}));
}

TEST_P(VdbWriter, AFailingItemSpoilsItsBatchWhichRunsAgainItemByItem)
{
    VDb::Writer writer(h, {"test rows", 0, 100});
    // Items of the transaction in progress; before its commit they become one row of their own
    // (1000 + the count), as a store folds counters.
    int in_transaction = 0;
    int rollbacks = 0;
    VDb::Writer::Hooks hooks;
    hooks.before_commit = [&](VDb::Connection& c) {
        VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(1000 + in_transaction));
        in_transaction = 0;
    };
    hooks.rolled_back = [&] {
        in_transaction = 0;
        ++rollbacks;
    };
    QMutex gate;
    gate.lock();
    writer.start(hooks);
    hold(writer, gate);
    // One batch behind the gate: good items around one that writes a row and then fails without a
    // unit, so that only the batch's rollback takes its row back.
    QList<int> followed;
    auto counted = [&](int n) {
        return [&, n](VDb::Connection& c) {
            ++in_transaction;
            return add(n, &followed)(c);
        };
    };
    writer.post(counted(1));
    writer.post(counted(2));
    writer.post([&](VDb::Connection& c) -> VDb::Writer::Done {
        ++in_transaction;
        VDb::Query(c).exec("INSERT INTO " + table + " (n) VALUES (3)");
        throw VDb::Exception("refused");
    });
    writer.post(counted(4));
    gate.unlock();
    writer.flush();
    // The gate's transaction, then the three good items each alone; the failing one left nothing.
    EXPECT_EQ(rows(), (QList<int>{1, 2, 4, 1000, 1001, 1001, 1001}));
    EXPECT_EQ(followed, (QList<int>{1, 2, 4}));
    EXPECT_EQ(rollbacks, 2); // the batch, then the failing item alone
    EXPECT_EQ(log.count("Failed to store one of the test rows: refused"), 1);
    EXPECT_EQ(writer.committed(), 4);
}

TEST_P(VdbWriter, ABatchOfSlowItemsIsCutAtItsTimeSoThatUrgentItemsGetIn)
{
    VDb::Writer::Options options{"test rows", 0, 100};
    options.batch_ms = 100;
    VDb::Writer writer(h, options);
    // The items of each committed transaction, and the place of the urgent item among all.
    int in_transaction = 0, ran = 0, urgent_at = -1;
    QList<int> sizes;
    VDb::Writer::Hooks hooks;
    hooks.before_commit = [&](VDb::Connection&) {
        sizes.append(std::exchange(in_transaction, 0));
    };
    QMutex gate;
    gate.lock();
    writer.start(hooks);
    hold(writer, gate);
    for (int n = 1; n <= 10; ++n)
        writer.post([&, n](VDb::Connection& c) {
            ++in_transaction;
            ++ran;
            return slow(n, 40)(c);
        });
    gate.unlock();
    writer.post([&](VDb::Connection& c) {
        urgent_at = ran;
        return add(99)(c);
    }, VDb::Writer::Lane::Urgent);
    writer.flush();
    EXPECT_EQ(rows().size(), 11);
    // Three items take 120 ms: no transaction holds more.
    EXPECT_LE(*std::max_element(sizes.cbegin(), sizes.cend()), 3) << ::testing::PrintToString(sizes);
    EXPECT_GE(sizes.size(), 4);
    EXPECT_LE(urgent_at, 3);
}

TEST_P(VdbWriter, TheStopEndsAtItsBoundAndCountsWhatItLeftInOneLine)
{
    // The plug-in's directive; the manager reads the configuration it was given.
    config.add_value(QStringLiteral("database.stop_timeout"), QStringLiteral("300ms"));
    VDb::Writer writer(h, {"test rows", 0, 5});
    writer.start();
    for (int n = 1; n <= 40; ++n)
        ASSERT_TRUE(writer.post(slow(n, 50), VDb::Writer::Lane::Normal, 100 + n));
    writer.stop();
    const qsizetype stored = rows().size();
    ASSERT_LT(stored, 40);
    // The items are stored in order: the first ones are, the others are counted with their ids.
    QList<int> first;
    for (int n = 1; n <= stored; ++n)
        first.append(n);
    EXPECT_EQ(rows(), first);
    EXPECT_EQ(writer.unstored(), 40 - stored);
    EXPECT_EQ(log.count(fmt::format("{} test rows not stored: the stop's bound is over (ids {}-140)", 40 - stored,
                                    101 + stored)),
              1)
        << log.all();
    EXPECT_EQ(log.count("not stored"), 1);
}

// A restart of a server of the test's own while a batch is in its transaction.
class VdbWriterRestart : public VdbWriter
{
protected:
    vdbtest::PrivateServer server;

    void SetUp() override
    {
        ensure_app();
        if (!server.start(GetParam()) || !add_engine_directives(config, GetParam(), tmp.path(), &server.settings))
            GTEST_SKIP() << "no " << VDb::type_name(GetParam()) << " server of the test's own";
        config.add_value("database_prefix", unique_name("vr"));
        ASSERT_TRUE(VDb::Manager::init(config, unique_name("R"), &manager)) << log.all();
        h = manager->create_handler("writer", std::nullopt);
        table = h->prefix() + "_t";
        VDb::Query(h->connection("main")).exec("CREATE TABLE " + table + " (n INTEGER NOT NULL)");
    }
};

TEST_P(VdbWriterRestart, TheBatchInFlightIsStoredAfterTheServerRestarts)
{
    VDb::Writer writer(h, {"test rows", 0, 100});
    int rollbacks = 0;
    VDb::Writer::Hooks hooks;
    hooks.rolled_back = [&] { ++rollbacks; };
    QMutex gate;
    gate.lock();
    writer.start(hooks);
    hold(writer, gate);
    // The third item waits, the first time, inside the batch's transaction for the restart.
    std::promise<void> inside, restarted;
    std::shared_future<void> go = restarted.get_future().share();
    bool first = true;
    for (int n = 1; n <= 5; ++n)
        writer.post([&, n](VDb::Connection& c) {
            if (n == 3 && std::exchange(first, false)) {
                inside.set_value();
                go.wait();
            }
            return add(n)(c);
        });
    gate.unlock();
    inside.get_future().wait();
    ASSERT_TRUE(server.restart());
    restarted.set_value();
    writer.flush();
    EXPECT_EQ(rows(), (QList<int>{1, 2, 3, 4, 5})) << log.all();
    EXPECT_EQ(writer.unstored(), 0);
    EXPECT_EQ(writer.committed(), 6);
    EXPECT_EQ(rollbacks, 1);
    EXPECT_TRUE(log.contains("5 test rows; they go again once it is back")) << log.all();
}

std::string engine_name(const ::testing::TestParamInfo<Type>& info)
{
    return VDb::type_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbWriter, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);
INSTANTIATE_TEST_SUITE_P(Servers, VdbWriterRestart, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

} // namespace
