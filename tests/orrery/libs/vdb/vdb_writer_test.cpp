// The database thread of ingested data against real SQLite, PostgreSQL and MariaDB databases: batched
// commits in arrival order, follow-ups on the owner's thread after the commit, items that fail alone,
// the bounded queue, the time bound of a batch, the stop that commits what is queued within its
// bound, the batch in flight when the server restarts, and, through a relay, failures that are no
// item's own (a lock that times out, a cut connection, a commit whose answer never came).

#include "tcp_relay.h"
#include "vdb_private_server.h"
#include "vdb_test_support.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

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

// Every item given up for good answers its caller with the reason, in its place among the
// follow-ups: one whose commit a deferred constraint refuses at its end (its batch goes again item
// by item, and only its own commit fails), and one that fails on its own.
TEST_P(VdbWriter, AnItemGivenUpForGoodIsAnsweredWithTheReason)
{
    if (GetParam() == Type::Mysql)
        GTEST_SKIP() << "MariaDB checks every constraint at once";
    const QString parents = table + "_p";
    const QString children = table + "_c";
    VDb::Query(h->connection("main")).exec("CREATE TABLE " + parents + " (id INTEGER PRIMARY KEY)");
    VDb::Query(h->connection("main"))
        .exec("CREATE TABLE " + children + " (p INTEGER REFERENCES " + parents + " (id) DEFERRABLE INITIALLY DEFERRED)");
    auto drop = qScopeGuard([&] {
        if (GetParam() != Type::Sqlite)
            for (const QString& t : {children, parents})
                VDb::Query(h->connection("main")).exec("DROP TABLE " + t);
    });
    VDb::Writer writer(h, {"test rows", 0, 100});
    VDb::Writer::Hooks hooks;
    // SQLite checks foreign keys only when its connection asks, outside of a transaction.
    hooks.setup = [](VDb::Connection& c) {
        if (c.type() == Type::Sqlite)
            VDb::Query(c).exec("PRAGMA foreign_keys = ON");
    };
    QMutex gate;
    gate.lock();
    writer.start(hooks);
    hold(writer, gate);
    QStringList outcomes;
    QString refused;
    const QThread* owner = QThread::currentThread();
    // n: a row; an orphan row whose parent is missing at the commit; or a failure of its own.
    enum Kind { Row, Orphan, Throws };
    auto post = [&](int n, Kind kind) {
        return writer.post(
            [&, n, kind](VDb::Connection& c) -> VDb::Writer::Done {
                VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(n));
                if (kind == Orphan)
                    VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (p) VALUES (999)").arg(children));
                if (kind == Throws)
                    throw VDb::Exception("refused");
                return [&, n] { outcomes << QString::number(n); };
            },
            [&, n](const QString& reason) {
                EXPECT_EQ(QThread::currentThread(), owner);
                outcomes << QStringLiteral("%1 failed").arg(n);
                if (n == 4)
                    EXPECT_EQ(reason, QStringLiteral("refused"));
                else
                    refused = reason;
            });
    };
    ASSERT_TRUE(post(1, Row));
    ASSERT_TRUE(post(2, Orphan));
    ASSERT_TRUE(post(3, Row));
    ASSERT_TRUE(post(4, Throws));
    ASSERT_TRUE(post(5, Row));
    gate.unlock();
    writer.flush();
    EXPECT_EQ(outcomes, (QStringList{"1", "2 failed", "3", "4 failed", "5"})) << log.all();
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_EQ(rows(), (QList<int>{1, 3, 5}));
    EXPECT_EQ(writer.committed(), 4); // the gate's item and three rows

    // A batch whose every item ran, refused only at its commit; then such an item alone.
    outcomes.clear();
    gate.lock();
    hold(writer, gate);
    ASSERT_TRUE(post(6, Row));
    ASSERT_TRUE(post(7, Orphan));
    ASSERT_TRUE(post(8, Row));
    gate.unlock();
    writer.flush();
    ASSERT_TRUE(post(9, Orphan));
    writer.flush();
    EXPECT_EQ(outcomes, (QStringList{"6", "7 failed", "8", "9 failed"})) << log.all();
    EXPECT_EQ(rows(), (QList<int>{1, 3, 5, 6, 8}));
    // What goes again is a warning that says so; only what is given up is an error (the level
    // stands on an entry's first line).
    const auto lines = [&](const char* level, const char* text) {
        int n = 0;
        for (const QString& line : QString::fromStdString(log.all()).split(QLatin1Char('\n')))
            n += line.contains(QLatin1String(level)) && line.contains(QLatin1String(text));
        return n;
    };
    EXPECT_EQ(lines("WARN ", "Failed to commit 3 test rows: "), 1) << log.all();
    EXPECT_EQ(lines("ERROR", "Failed to commit 1 test rows: "), 3);
    // The server's text may take more than one line: the entry ends with what became of the items.
    EXPECT_EQ(log.count("; they go again one by one"), 1);
    EXPECT_EQ(log.count("; it is given up"), 3);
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

// SQLite has one write lock per file, which a storage thread's batch holds from its begin to its
// commit. A connection with the lock priority (the reservation of request ids) that wants it
// meanwhile waits for the item in hand only: the batch is cut there, and the next begins once that
// connection took the lock. Here the batches alone would hold the lock for a minute each.
TEST_P(VdbWriter, ASqliteConnectionWithTheLockPriorityWaitsForTheItemInHandNotTheBatch)
{
    if (GetParam() != Type::Sqlite)
        GTEST_SKIP() << "the servers lock rows, not the database";
    VDb::Writer::Options options{"test rows", 0, 1000};
    options.batch_ms = 60000;
    VDb::Writer writer(h, options);
    std::atomic<int> ran{0};
    writer.start();
    for (int n = 1; n <= 200; ++n)
        writer.post([&, n](VDb::Connection& c) {
            ++ran;
            return slow(n, 20)(c);
        });
    while (ran == 0)
        QThread::yieldCurrentThread();

    int committed = 0;
    QStringList failures;
    std::thread reserver([&] {
        VDb::Connection c = h->connection("priority");
        c->set_lock_priority(true);
        for (int i = 0; i < 10; ++i) {
            try {
                VDb::Connection::Transaction t(c);
                VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(1000 + i));
                t.commit();
                ++committed;
            } catch (const VException& e) {
                failures << QString::fromUtf8(e.what());
            }
        }
    });
    reserver.join();
    EXPECT_EQ(committed, 10) << failures.join('\n').toStdString();
    // All of it while the storage thread still had items to write.
    EXPECT_LT(ran.load(), 200);
    writer.flush();
    EXPECT_EQ(rows().size(), 210);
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

// A shared test server reached by the writer through a relay of the test's own, which the test cuts
// or holds; the test's own statements go to the server directly.
class VdbWriterFaults : public ::testing::TestWithParam<Type>
{
protected:
    QTemporaryDir tmp;
    LogCapture log;
    std::unique_ptr<TcpRelay> relay;
    VornPHPX::ConfigFile config{QString(), QString()};
    VornPHPX::ConfigFile direct_config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    std::unique_ptr<VDb::Manager> direct;
    VDb::Handler* h = nullptr;
    VDb::Handler* dh = nullptr;
    QString global_prefix;
    QString table;

    void SetUp() override
    {
        ensure_app();
        if (!add_engine_directives(direct_config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        const std::string stem = GetParam() == Type::Psql ? "ORRERY_TEST_PG_" : "ORRERY_TEST_MYSQL_";
        QHash<QString, QString> settings;
        for (const char* key : {"HOST", "PORT", "USER", "PASSWORD", "DB"})
            settings.insert(QString::fromStdString(stem + key), env((stem + key).c_str()));
        relay = std::make_unique<TcpRelay>(settings.value(QString::fromStdString(stem + "HOST")).toStdString(),
                                           settings.value(QString::fromStdString(stem + "PORT")).toUShort());
        ASSERT_NE(relay->port(), 0);
        settings.insert(QString::fromStdString(stem + "PORT"), QString::number(relay->port()));
        ASSERT_TRUE(add_engine_directives(config, GetParam(), tmp.path(), &settings));
        global_prefix = unique_name("vf");
        config.add_value("database_prefix", global_prefix);
        direct_config.add_value("database_prefix", global_prefix);
        ASSERT_TRUE(VDb::Manager::init(config, unique_name("F"), &manager)) << log.all();
        ASSERT_TRUE(VDb::Manager::init(direct_config, unique_name("D"), &direct)) << log.all();
        h = manager->create_handler("writer", std::nullopt);
        dh = direct->create_handler("writer", std::nullopt);
        table = dh->prefix() + "_t";
        VDb::Query(dh->connection("main")).exec("CREATE TABLE " + table + " (n INTEGER NOT NULL)");
    }

    void TearDown() override
    {
        if (direct)
            drop_tables(*direct, global_prefix);
    }

    void exec(const QString& sql) { VDb::Query(dh->connection("main")).exec(sql); }

    QList<int> rows(const QString& of = QString())
    {
        VDb::Query q(dh->connection("main"));
        q.exec("SELECT n FROM " + (of.isEmpty() ? table : of) + " ORDER BY n");
        QList<int> values;
        while (q.next())
            values.append(q.value(0).toInt());
        return values;
    }

    // The items' rows (below 1000), and the sum of the counts that their transactions folded.
    std::pair<QList<int>, int> items_and_count()
    {
        std::pair<QList<int>, int> result;
        for (const int n : rows()) {
            if (n < 1000)
                result.first.append(n);
            else
                result.second += n - 1000;
        }
        return result;
    }

    static bool wait_for(const std::function<bool()>& condition)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > 20000)
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    // The rows of a batch's transaction as one more row (1000 + their count), as a store folds
    // counters before its commit; and the rollbacks the writer reported.
    struct Counted {
        int in_transaction = 0;
        int rollbacks = 0;
    };
    VDb::Writer::Hooks counting(Counted& counted)
    {
        VDb::Writer::Hooks hooks;
        hooks.before_commit = [this, &counted](VDb::Connection& c) {
            VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(1000 + counted.in_transaction));
            counted.in_transaction = 0;
        };
        hooks.rolled_back = [&counted] {
            counted.in_transaction = 0;
            ++counted.rollbacks;
        };
        return hooks;
    }

    // An item that adds the row n.
    VDb::Writer::Work add(int n, Counted& counted, QList<int>* followed = nullptr)
    {
        return [this, n, &counted, followed](VDb::Connection& c) -> VDb::Writer::Done {
            ++counted.in_transaction;
            VDb::Connection::Unit unit(c);
            VDb::Query(c).exec(QStringLiteral("INSERT INTO %1 (n) VALUES (%2)").arg(table).arg(n));
            unit.commit();
            if (!followed)
                return {};
            return [followed, n] { followed->append(n); };
        };
    }
};

TEST_P(VdbWriterFaults, ACommitThatLostItsAnswerRunsAgainOnlyWhenTheServerDidNotKeepIt)
{
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "the server kept the commit" : "the commit never reached the server");
        exec("DELETE FROM " + table);
        log.clear();
        // What comes within the window makes one batch, and so one COMMIT.
        VDb::Writer writer(h, {"test rows", 300, 100});
        Counted counted;
        QList<int> followed;
        writer.start(counting(counted));
        relay->hold_at("COMMIT", kept);
        // Cut also when the test fails here: else the writer waits for the held answer for ever.
        auto cut = qScopeGuard([&] {
            relay->refuse();
            relay->forward();
        });
        for (int n = 1; n <= 3; ++n)
            ASSERT_TRUE(writer.post(add(n, counted, &followed)));
        ASSERT_TRUE(wait_for([&] { return relay->holding(); }));
        // The server committed; only its answer is missing.
        if (kept) {
            ASSERT_TRUE(wait_for([&] { return rows().size() == 4; })) << log.all();
        }
        cut.dismiss();
        relay->refuse();
        relay->forward();
        writer.flush();
        // Each item once, and its count once (a batch that goes again may go as two).
        EXPECT_EQ(items_and_count(), std::make_pair(QList<int>{1, 2, 3}, 3)) << log.all();
        EXPECT_EQ(followed, (QList<int>{1, 2, 3}));
        EXPECT_EQ(counted.rollbacks, kept ? 0 : 1);
        EXPECT_EQ(writer.committed(), 3);
        EXPECT_EQ(writer.unstored(), 0);
        EXPECT_TRUE(log.contains("The commit of 3 test rows lost its connection")) << log.all();
        EXPECT_EQ(log.contains("they go again"), !kept) << log.all();
    }
}

TEST_P(VdbWriterFaults, AFailureThatIsNoItemsOwnRunsTheBatchAgainAsAWholeAlsoWhenTheItemCaughtIt)
{
    // A lock that another transaction holds past the lock timeout (Deadlock), on the writer's
    // connection or on one of the item's own, and a connection cut under the item
    // (ConnectionLost); the item catches the failure and writes on.
    enum Kind { Lock, LockOnItsOwn, Cut };
    for (const Kind kind : {Lock, LockOnItsOwn, Cut}) {
        const bool lock = kind != Cut;
        SCOPED_TRACE(kind == Lock ? "a lock wait timed out" : kind == Cut ? "the connection was cut"
                                                                          : "a lock wait timed out on the item's own connection");
        // The lock is on a table of its own, so that the other items' rows do not wait for it.
        const QString locked = table + "_l";
        exec("DELETE FROM " + table);
        exec("DROP TABLE IF EXISTS " + locked);
        exec("CREATE TABLE " + locked + " (n INTEGER NOT NULL)");
        exec("INSERT INTO " + locked + " (n) VALUES (500)");
        log.clear();
        VDb::Connection holder = dh->connection("locker");
        std::optional<VDb::Connection::Transaction> held;
        if (lock) {
            held.emplace(holder);
            VDb::Query(holder).exec("UPDATE " + locked + " SET n = 500 WHERE n = 500");
        }
        VDb::Writer writer(h, {"test rows", 300, 100});
        Counted counted;
        writer.start(counting(counted));
        std::promise<void> failed;
        bool first = true;
        const QString timeout = GetParam() == Type::Psql ? QStringLiteral("SET lock_timeout = '300ms'")
                                                         : QStringLiteral("SET SESSION innodb_lock_wait_timeout = 1");
        const QString take = "UPDATE " + locked + " SET n = 501 WHERE n = 500";
        writer.post(add(1, counted));
        writer.post([&](VDb::Connection& c) -> VDb::Writer::Done {
            ++counted.in_transaction;
            if (std::exchange(first, false)) {
                try {
                    if (lock) {
                        VDb::Connection own = kind == LockOnItsOwn ? dh->connection("item's own") : c;
                        VDb::Query(own).exec(timeout);
                        VDb::Query(own).exec(take);
                    } else {
                        relay->refuse();
                        VDb::Query(c).exec("INSERT INTO " + table + " (n) VALUES (2)");
                    }
                } catch (const VDb::Exception& e) {
                    EXPECT_TRUE(dynamic_cast<const VDb::Retryable*>(&e)) << e.what();
                }
                relay->forward();
                failed.set_value();
            } else if (lock) {
                VDb::Query(c).exec(take);
            }
            // Outside of the transaction (an autocommit on MariaDB after the server gave it up, or
            // on a reopened connection) this row would be kept twice.
            VDb::Query(c).exec("INSERT INTO " + table + " (n) VALUES (99)");
            return {};
        });
        writer.post(add(3, counted));
        failed.get_future().wait();
        held.reset();
        writer.flush();
        EXPECT_EQ(items_and_count(), std::make_pair(QList<int>{1, 3, 99}, 3)) << log.all();
        EXPECT_EQ(rows(locked), QList<int>{lock ? 501 : 500});
        EXPECT_EQ(counted.rollbacks, 1);
        EXPECT_FALSE(log.contains("Failed to store one of the test rows")) << log.all();
        EXPECT_EQ(writer.unstored(), 0);
    }
}

std::string engine_name(const ::testing::TestParamInfo<Type>& info)
{
    return VDb::type_name(info.param);
}

// A schema statement whose connection is lost after the server did its work (the answer never came)
// runs again on a new connection and finds its work done: the index, column or table is there, or
// the index to drop is gone. That is what it asked for, and no failure.
TEST_P(VdbWriterFaults, ASchemaStatementThatWasDoneBeforeItsConnectionWasLostPassesWhenRunAgain)
{
    const bool psql = GetParam() == Type::Psql;
    const QString index = table + "_n";
    const auto has_index = [&] {
        VDb::Query q(dh->connection("main"));
        q.exec(psql ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = lower('" + index + "')"
                    : "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "INDEX_NAME = '" + index + "'");
        return q.next() && q.value(0).toInt() > 0;
    };
    const auto runs = [&](const QString& sql) {
        try {
            VDb::Query(dh->connection("main")).exec(sql);
            return true;
        } catch (const VException&) {
            return false;
        }
    };
    const struct {
        QString sql;
        std::function<bool()> done;
    } cases[] = {
        {"CREATE INDEX " + index + " ON " + table + " (n)", has_index},
        {"ALTER TABLE " + table + " ADD COLUMN extra INTEGER", [&] { return runs("SELECT extra FROM " + table); }},
        {"CREATE TABLE " + table + "_more (n INTEGER)", [&] { return runs("SELECT n FROM " + table + "_more"); }},
        {psql ? "DROP INDEX " + index : "DROP INDEX " + index + " ON " + table, [&] { return !has_index(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql.toStdString());
        log.clear();
        relay->hold_at(c.sql.left(24).toStdString(), true);
        std::string error;
        std::thread schema([&] {
            try {
                VDb::Query(h->connection("schema")).exec(c.sql);
            } catch (const VException& e) {
                error = e.what();
            }
        });
        const bool held = wait_for([&] { return relay->holding(); });
        const bool done = held && wait_for(c.done);
        // Cut also when the wait failed: else the statement waits for the held answer.
        relay->cut(true);
        schema.join();
        ASSERT_TRUE(held && done) << log.all();
        EXPECT_EQ(error, "") << log.all();
        EXPECT_TRUE(log.contains("Reconnecting to the database")) << log.all();
        EXPECT_TRUE(c.done());
    }
}

// A session that the server ends while the connection opens (here at its log-in, as a restart or
// a proxy may) is opened again; the configuration was not refused.
TEST_P(VdbWriterFaults, AnOpeningWhoseSessionTheServerEndsIsMadeAgain)
{
    const QString user = env(GetParam() == Type::Psql ? "ORRERY_TEST_PG_USER" : "ORRERY_TEST_MYSQL_USER");
    relay->hold_at(user.toStdString(), true);
    std::string error;
    int answer = 0;
    std::thread opener([&] {
        try {
            VDb::Query q(h->connection("opening"));
            q.exec(QStringLiteral("SELECT 5"));
            answer = q.next() ? q.value(0).toInt() : -1;
        } catch (const VException& e) {
            error = e.what();
        }
    });
    const bool held = wait_for([&] { return relay->holding(); });
    relay->cut(true);
    opener.join();
    ASSERT_TRUE(held) << log.all();
    EXPECT_EQ(error, "") << log.all();
    EXPECT_EQ(answer, 5);
    EXPECT_TRUE(log.contains("was lost while it opened")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbWriter, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);
INSTANTIATE_TEST_SUITE_P(Servers, VdbWriterRestart, ::testing::Values(Type::Psql, Type::Mysql), engine_name);
INSTANTIATE_TEST_SUITE_P(Servers, VdbWriterFaults, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

} // namespace
