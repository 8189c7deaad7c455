// Retention of the catalogue on each engine: the count, age and size limits combined by their
// maximum, ten deletions a run, the timer armed from each run's outcome, and a failing batch that
// leaves rows and files as they were.

#include "ox_ct_plugin_fixture.h"

#include <ox_ct_cleanup.h>

#include <QDeadlineTimer>
#include <QScopeGuard>

namespace {

using namespace cttest;

class CtCleanup : public PluginTest
{
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        args.history_traces = 0;
        args.history_time = 0;
        args.history_size = 0;
        args.cleanup_frequency = 10;
    }

    CT::Cleanup& cleanup() { return *queue->cleanup(); }
    qlonglong traces() { return count(QStringLiteral("traces")); }
    // The timer's interval in milliseconds, -1 when it is not armed.
    qint64 armed() { return cleanup().timer().isActive() ? cleanup().timer().interval() : -1; }
    int files() { return int(QDir(args.path).entryList(QDir::Files).size()); }
    // What the timer does when it expires (and so is no longer active), until its run has ended.
    void fire()
    {
        const_cast<VornPHPX::LongTimer&>(cleanup().timer()).stop();
        cleanup().timeout();
        while (cleanup().running())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

TEST_P(CtCleanup, CountLimitTenARun)
{
    args.history_traces = 100;
    plant_traces(*this, 1, 130, 1);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 120) << "the first run is part of the start";
    EXPECT_EQ(armed(), 1000);
    EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id <= 10")), 0) << "the oldest go first";
    EXPECT_EQ(files(), 240);
    fire();
    EXPECT_EQ(armed(), 1000);
    fire();
    EXPECT_EQ(traces(), 100);
    EXPECT_EQ(armed(), 10 * 60000);
    EXPECT_TRUE(log.contains("Number of traces over the limit 100: 10"));
    EXPECT_TRUE(log.contains("Deleted 10 oldest Code Trace traces from the database"));
}

// A run goes on its own thread: while another writer holds the catalogue (as another plug-in's
// long cleanup holds its database), the main thread goes on with the run waiting; it deletes once
// the catalogue is free, and its files go after its commit.
TEST_P(CtCleanup, TheMainThreadDoesNotWaitForARun)
{
    if (engine != Type::Sqlite)
        GTEST_SKIP() << "the held write lock is SQLite's";
    plant_traces(*this, 1, 15, 1);
    ASSERT_TRUE(start()) << log.all();
    args.history_traces = 10;
    {
        vdbtest::SqliteWriteLock other(handler->get_db_name());
        ASSERT_TRUE(other.held());
        cleanup().timeout();
        EXPECT_TRUE(cleanup().running());
        EXPECT_EQ(traces(), 15);
        EXPECT_EQ(files(), 30);
    }
    while (cleanup().running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(traces(), 10);
    EXPECT_EQ(files(), 20);
    EXPECT_EQ(armed(), 10 * 60000);
}

TEST_P(CtCleanup, TenOverIsNotMoreDue)
{
    args.history_traces = 100;
    plant_traces(*this, 1, 110, 1);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 100);
    EXPECT_EQ(armed(), 10 * 60000);
}

TEST_P(CtCleanup, LimitsCombineByTheirMaximum)
{
    // 5 over the count limit, 8 older than the age limit: 8 go, not 13.
    args.history_traces = 100;
    args.history_time = 30;
    plant_traces(*this, 1, 8, 40);
    plant_traces(*this, 9, 97, 1);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 97);
    EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id <= 8")), 0);
    EXPECT_TRUE(log.contains("Number of traces older than 30 days: 8"));

    // The age limit alone.
    stop();
    args.history_traces = 0;
    plant_traces(*this, 200, 3, 31);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 97);
}

TEST_P(CtCleanup, SizeLimitCountsTheNewestFirst)
{
    // Five traces of 1 MiB each (dump and JSON): under 3 MiB keeps the newest two.
    args.history_size = 3;
    plant_traces(*this, 1, 5, 1, 512 * 1024, 512 * 1024);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 2);
    EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id >= 4")), 2);
    EXPECT_TRUE(log.contains("Number of traces exceeding the size limit 3 MBytes: 3"));

    // Limits whose products overflow 32 bits, or the age in microseconds, are taken as they are.
    stop();
    args.history_size = 4096;
    args.history_time = 2147483647;
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(traces(), 2);
    EXPECT_EQ(CT::Cleanup::ageBound(0, 2147483647), std::numeric_limits<qint64>::min());
    EXPECT_EQ(CT::Cleanup::ageBound(86400000000 * 2, 1), 86400000000);
}

TEST_P(CtCleanup, NothingToDoAndNoPeriod)
{
    // All limits 0: no run touches the database, the period goes on.
    plant_traces(*this, 1, 3, 400);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_FALSE(log.contains("Code Trace database cleanup"));
    EXPECT_EQ(armed(), 10 * 60000);
    stop();

    // An empty catalogue: nothing deleted.
    exec(QStringLiteral("DELETE FROM {prefix}_traces"));
    args.history_traces = 1;
    log.clear();
    ASSERT_TRUE(start()) << log.all();
    EXPECT_TRUE(log.contains("Code Trace database cleanup"));
    EXPECT_FALSE(log.contains("Deleted"));
    stop();

    // cleanup_frequency 0: the start's run and its 1-second follow-ups only.
    args.cleanup_frequency = 0;
    plant_traces(*this, 10, 12, 1);
    ASSERT_TRUE(start()) << log.all();
    EXPECT_EQ(armed(), 1000);
    fire();
    EXPECT_EQ(traces(), 1);
    EXPECT_EQ(armed(), -1);
    stop();

    // Periods whose milliseconds overflow an int keep their length.
    for (const int minutes : {35792, 2147483647}) {
        args.cleanup_frequency = minutes;
        ASSERT_TRUE(start()) << log.all();
        EXPECT_EQ(armed(), qint64(minutes) * 60000);
        stop();
    }
}

TEST_P(CtCleanup, AFailingBatchChangesNothing)
{
    args.history_traces = 2;
    plant_traces(*this, 1, 5, 1);
    refuse_delete(2);
    EXPECT_FALSE(start()) << "a failing first run fails the start";
    EXPECT_TRUE(log.contains("Failed to cleanup database: "));
    EXPECT_TRUE(log.contains("Failed to cleanup the Code Trace database"));
    EXPECT_EQ(traces(), 5);
    EXPECT_EQ(files(), 10) << "no file goes before the commit";
    EXPECT_EQ(armed(), -1);
}

TEST_P(CtCleanup, AFailingTimedRunWaitsForThePeriod)
{
    args.history_traces = 10;
    plant_traces(*this, 1, 5, 1);
    ASSERT_TRUE(start()) << log.all();
    plant_traces(*this, 100, 20, 1);
    refuse_delete(1);
    QSignalSpy deleted(queue.get(), &CT::Queue::dump_file_deleted);
    fire();
    EXPECT_EQ(traces(), 25);
    EXPECT_EQ(files(), 50);
    EXPECT_EQ(deleted.count(), 0);
    EXPECT_EQ(armed(), 10 * 60000);
}

// A run that meets a failure of the server (a deadlock, a lock wait) loses nothing: its line is a
// warning that says it runs again, never an error, and it runs again until it completes. Here a
// lock that another session holds past the server's lock_timeout (set for this process's
// connections).
TEST_P(CtCleanup, ARunThatMeetsALockTimeoutWarnsAndRunsAgain)
{
    if (engine != Type::Psql)
        GTEST_SKIP() << "PostgreSQL's lock_timeout";
    // Read by libpq when a connection opens: the cleanup's opens in start().
    qputenv("PGOPTIONS", "-c lock_timeout=200");
    const auto unset = qScopeGuard([] { qunsetenv("PGOPTIONS"); });
    plant_traces(*this, 1, 15, 1);
    ASSERT_TRUE(start()) << log.all();
    args.history_traces = 10;
    log.clear();
    {
        VDb::Connection c = handler->connection(QString());
        VDb::Connection::Transaction holder(c);
        VDb::Query(c).exec(QStringLiteral("LOCK TABLE {prefix}_traces IN ACCESS EXCLUSIVE MODE"), handler->vars());
        cleanup().timeout();
        const QDeadlineTimer deadline(60000);
        while (log.count("; the cleanup runs again") < 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_GE(log.count_at(VLogger::Warning, "; the cleanup runs again"), 2) << log.all();
    }
    while (cleanup().running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(traces(), 10);
    EXPECT_EQ(log.count_at(VLogger::Error), 0) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Engines, CtCleanup, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
