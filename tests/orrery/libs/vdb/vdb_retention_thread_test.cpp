// Retention passes on threads of their own against real SQLite: one component's long pass delays
// neither the owner's thread nor another component's pass, a pass's follow-up comes after its
// commit on the owner's thread, and a failed pass is rolled back and reported as failed.

#include "vdb_test_support.h"

#include <vdbretentionthread.h>

#include <QThread>

#include <atomic>
#include <future>

using namespace vdbtest;

namespace {

// Runs retention passes on threads of their own against SQLite and checks how each result gets
// back to the owner. A posted pass does its deletes on the connection it is handed and returns an
// outcome, and the callbacks arrive while wait_for() turns the owner's event loop. One test holds
// a pass open with a promise while another finishes; the other test makes a pass fail first by
// exception and then by an empty result.
class VdbRetentionThread : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order, so the manager goes before the log capture and
    // before the folder that holds its database files.
    QTemporaryDir tmp;
    LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;

    void SetUp() override
    {
        ensure_app();
        ASSERT_TRUE(add_engine_directives(config, VDb::Type::Sqlite, tmp.path()));
        ASSERT_TRUE(VDb::Manager::init(config, unique_name("R"), &manager)) << log.all();
    }

    // A handler of its own database with a table of `rows` rows, as each plug-in has.
    VDb::Handler* database(const char* name, int rows)
    {
        VDb::Handler* h = manager->create_handler(name, std::nullopt);
        VDb::Query query(h->connection(QString()));
        query.exec(QStringLiteral("CREATE TABLE t (n INTEGER)"));
        // The values run from 0 to rows - 1, so with three rows a DELETE of n > 0 leaves exactly
        // one.
        for (int i = 0; i < rows; ++i)
            query.exec(QStringLiteral("INSERT INTO t (n) VALUES (%1)").arg(i));
        return h;
    }

    qlonglong rows(VDb::Handler* h)
    {
        VDb::Query query(h->connection(QString()));
        query.exec(QStringLiteral("SELECT COUNT(*) FROM t"));
        // -1 keeps a missing result apart from the count 0 of an emptied table.
        return query.next() ? query.value(0).toLongLong() : -1;
    }

    static void wait_for(const std::function<bool()>& done)
    {
        // Callbacks reach the owner through its event loop, so call this on the owner's thread;
        // merely sleeping would not deliver them.
        while (!done())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
};

TEST_F(VdbRetentionThread, ALongPassDelaysNeitherTheOwnerNorAnotherPass)
{
    // Two databases, because SQLite admits one writer at a time to a database: the slow pass's
    // open DELETE would otherwise hold up the quick one.
    VDb::Handler* slow_db = database("slow", 3);
    VDb::Handler* quick_db = database("quick", 3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the slow pass sets it on its own thread while the test polls it.
    std::atomic<bool> slow_began{false};
    std::optional<bool> slow_ended, quick_ended;
    bool followed_commit = false;

    VDb::RetentionThread slow(
        slow_db, QStringLiteral("slow cleanup"),
        [&](VDb::Connection& c) -> std::optional<VDb::RetentionThread::Outcome> {
            VDb::Query(c).exec(QStringLiteral("DELETE FROM t"));
            slow_began = true;
            // The pass stops here with its DELETE done but not committed, until the test sets the
            // promise.
            released.wait();
            return VDb::RetentionThread::Outcome{};
        },
        [&](std::optional<bool> more) { slow_ended = more; });
    const QThread* owner = QThread::currentThread();
    VDb::RetentionThread quick(
        quick_db, QStringLiteral("quick cleanup"),
        [&](VDb::Connection& c) -> std::optional<VDb::RetentionThread::Outcome> {
            EXPECT_NE(QThread::currentThread(), owner);
            VDb::Query(c).exec(QStringLiteral("DELETE FROM t WHERE n > 0"));
            // The true comes back as `more` in the ended callback. The follow-up counts the rows
            // through the owner's connection, which sees 1 only once the pass has committed;
            // before that it would see 3.
            return VDb::RetentionThread::Outcome{true, [&] {
                                                     EXPECT_EQ(QThread::currentThread(), owner);
                                                     followed_commit = rows(quick_db) == 1;
                                                 }};
        },
        [&](std::optional<bool> more) { quick_ended = more; });
    slow.start();
    quick.start();

    ASSERT_TRUE(slow.post());
    // Makes sure the slow pass is past its DELETE before the quick one is posted, so that the two
    // really overlap.
    while (!slow_began)
        QThread::msleep(1);
    ASSERT_TRUE(quick.post());
    wait_for([&] { return quick_ended.has_value(); });
    EXPECT_EQ(quick_ended, std::optional<bool>(true));
    EXPECT_TRUE(followed_commit);
    EXPECT_FALSE(slow_ended.has_value());
    // A pass still running counts as pending.
    EXPECT_EQ(slow.pending(), 1);
    EXPECT_EQ(quick.pending(), 0);

    release.set_value();
    wait_for([&] { return slow_ended.has_value(); });
    EXPECT_EQ(rows(slow_db), 0);
}

TEST_F(VdbRetentionThread, AFailedPassIsRolledBackAndReportedAsFailed)
{
    VDb::Handler* db = database("failing", 3);
    int ended = 0;
    bool followed = false;
    bool throws = true;
    VDb::RetentionThread thread(
        db, QStringLiteral("failing cleanup"),
        [&](VDb::Connection& c) -> std::optional<VDb::RetentionThread::Outcome> {
            // This DELETE succeeds before the failure, so there is something to roll back.
            VDb::Query(c).exec(QStringLiteral("DELETE FROM t"));
            if (throws)
                VDb::Query(c).exec(QStringLiteral("DELETE FROM missing"));
            return std::nullopt;
        },
        [&](std::optional<bool> more) {
            ++ended;
            // Here true means that the ending carried no value, which is how a failed pass is
            // reported.
            followed = !more.has_value();
        });
    thread.start();
    // The failure by exception, then by the pass's own verdict; run() tells it without `ended`.
    EXPECT_EQ(thread.run(), std::nullopt);
    EXPECT_EQ(ended, 0);
    // Changed only between passes: run() has returned and the next pass is not yet posted.
    throws = false;
    ASSERT_TRUE(thread.post());
    wait_for([&] { return ended == 1; });
    EXPECT_TRUE(followed);
    // All three rows survive both passes, though each had deleted them before it failed.
    EXPECT_EQ(rows(db), 3);
    EXPECT_TRUE(log.contains("Failed the failing cleanup: "));
    thread.stop();
    // A stopped thread refuses new passes.
    EXPECT_FALSE(thread.post());
}

} // namespace
