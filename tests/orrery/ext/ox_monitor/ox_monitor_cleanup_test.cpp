// Retention on every engine: old issues go in batches with their events, parts and requests; the
// timer follows the batches; single issues, events and requests are deleted in foreign-key order;
// a failed commit keeps everything; the store writes a deleted request of a request in flight again.

#include "monitor_test_support.h"

#include <ox_monitor_cleanup.h>

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>

using namespace montest;
using Monitor::Cleanup;

namespace {

constexpr qint64 Day = 86400;

class MonitorCleanup : public DbFixture
{
protected:
    std::unique_ptr<Monitor::Db> store;
    std::unique_ptr<Cleanup> cleanup;
    VTime::Timestamp old_time;
    VTime::Timestamp recent;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(Monitor::DbSchema::init(handler)) << log.all();
        store = std::make_unique<Monitor::Db>(&args);
        ASSERT_TRUE(store->init(handler)) << log.all();
        const VTime::Timestamp now = VTime::now();
        old_time = {now.sec - 40 * Day, 0};
        recent = {now.sec - 60, 0};
        cleanup = std::make_unique<Cleanup>(&args);
        QObject::connect(cleanup.get(), &Cleanup::request_deleted, store.get(), &Monitor::Db::request_deleted);
    }

    // The timer's run, until it has ended.
    void fire()
    {
        cleanup->on_timer();
        while (cleanup->running())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    void TearDown() override
    {
        if (cleanup)
            cleanup->finalize();
        cleanup.reset();
        if (store)
            store->finalize();
        store.reset();
        DbFixture::TearDown();
    }

    // One event of a request of its own, at the time; its ids.
    Monitor::EventIds add(qint64 request_id, VTime::Timestamp time, const char* name = "Slow Request Execution")
    {
        const Monitor::Request r = request(request_id, QStringLiteral("/r/%1").arg(request_id), time);
        EXPECT_TRUE(store->store_request(r)) << log.all();
        auto e = slow_request(request_id, QString::fromUtf8(name), {3, 0});
        const_cast<EventData*>(e.data())->time = time;
        const Monitor::EventIds ids = store->store_event(r, e, 0);
        EXPECT_TRUE(ids.stored()) << log.all();
        return ids;
    }

    // Many old issues at once, each with one event (with its measure) of a request of its own, all
    // of one target and node, written in one transaction.
    void add_old(int count, qint64 first_request)
    {
        add(first_request, old_time);
        const QVariant target = scalar(QStringLiteral("SELECT target_id FROM {prefix}_requests WHERE request_id=%1").arg(first_request));
        const QVariant node = scalar(QStringLiteral("SELECT node_id FROM {prefix}_requests WHERE request_id=%1").arg(first_request));
        const qint64 time = Monitor::Db::to_usec(old_time);
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        for (int i = 1; i < count; ++i) {
            const qint64 request_id = first_request + i;
            exec(QStringLiteral("INSERT INTO {prefix}_requests (request_id, time_usec, target_id, node_id) VALUES (%1, %2, %3, %4)")
                     .arg(request_id).arg(time).arg(target.toLongLong()).arg(node.toLongLong()));
            exec(QStringLiteral("INSERT INTO {prefix}_issues (rule_name, event_type, severity, first_time_usec, "
                                "last_time_usec, count) VALUES ('Slow Request Execution', 2, 0, %1, %1, 1)").arg(time));
            const qint64 issue = count_max("issues");
            exec(QStringLiteral("INSERT INTO {prefix}_events (request_id, issue_id, time_usec, codetrace_status) VALUES (%1, %2, %3, -1)")
                     .arg(request_id).arg(issue).arg(time));
            exec(QStringLiteral("INSERT INTO {prefix}_event_data (event_id, int_value) VALUES (%1, 3000000)").arg(count_max("events")));
        }
        t.commit();
    }

    qint64 count_max(const char* table) { return count(QStringLiteral("SELECT MAX(id) FROM {prefix}_%1").arg(QLatin1String(table))); }

    qint64 issues() { return count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_issues")); }
    qint64 rows_of(const char* table) { return count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1").arg(QLatin1String(table))); }
};

INSTANTIATE_TEST_SUITE_P(Engines, MonitorCleanup, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

TEST_P(MonitorCleanup, OldIssuesGoInBatchesOfAHundredAndTheTimerFollows)
{
    add_old(250, 1000);
    // First seen long ago, recurring lately: it stays.
    const Monitor::EventIds recurring = add(1, old_time, "Recurring");
    exec(QStringLiteral("UPDATE {prefix}_issues SET last_time_usec=%1 WHERE id=%2")
             .arg(Monitor::Db::to_usec(recent))
             .arg(recurring.issue_id));
    const Monitor::EventIds fresh = add(2, recent);
    ASSERT_EQ(issues(), 252);

    // The start-up run: a full batch, the next run after one second.
    ASSERT_TRUE(cleanup->init(handler)) << log.all();
    EXPECT_EQ(issues(), 152);
    EXPECT_TRUE(cleanup->timer().isActive());
    EXPECT_EQ(cleanup->timer().interval(), 1000);
    EXPECT_TRUE(log.contains("Deleted 100 oldest monitoring issues from the database"));
    EXPECT_TRUE(log.contains("Scheduling the next cleanup in 1 seconds"));

    fire();
    EXPECT_EQ(issues(), 52);
    EXPECT_EQ(cleanup->timer().interval(), 1000);

    log.clear();
    fire();
    EXPECT_EQ(issues(), 2);
    EXPECT_TRUE(log.contains("Deleted 50 oldest monitoring issues from the database"));
    EXPECT_TRUE(log.contains("Scheduling the next cleanup in 10 minutes"));
    EXPECT_EQ(cleanup->timer().interval(), 10 * 60000);

    // Whatever the old issues held is gone; the two that stay keep theirs.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_issues WHERE id IN (%1, %2)")
                        .arg(recurring.issue_id)
                        .arg(fresh.issue_id)),
              2);
    EXPECT_EQ(rows_of("events"), 2);
    EXPECT_EQ(rows_of("event_data"), 2);
    EXPECT_EQ(rows_of("requests"), 2);
    EXPECT_EQ(rows_of("superglobals"), 0);
    EXPECT_EQ(rows_of("targets"), 2);
    EXPECT_EQ(rows_of("nodes"), 1);

    // Nothing old left: no statement deletes anything, the normal interval follows.
    log.clear();
    EXPECT_EQ(cleanup->cleanup(), std::optional<bool>(false));
    EXPECT_FALSE(log.contains("oldest monitoring issues"));
}

// A run that meets a failure of the server loses nothing: here a lock that another session holds
// past the server's lock_timeout (set for this process's connections). Its line is a warning that
// says it runs again, never an error, and it runs again until it completes once the lock goes.
TEST_P(MonitorCleanup, ARunThatMeetsALockTimeoutWarnsAndRunsAgain)
{
    if (!is(Type::Psql))
        GTEST_SKIP() << "PostgreSQL's lock_timeout";
    // Read by libpq when a connection opens: the cleanup's connections open in init().
    qputenv("PGOPTIONS", "-c lock_timeout=200");
    const auto unset = qScopeGuard([] { qunsetenv("PGOPTIONS"); });
    const int days = args.history_time;
    args.history_time = 0;
    ASSERT_TRUE(cleanup->init(handler)) << log.all();
    add_old(3, 1000);
    args.history_time = days;
    log.clear();
    {
        VDb::Connection c = handler->connection(QString());
        VDb::Connection::Transaction holder(c);
        VDb::Query(c).exec(QStringLiteral("LOCK TABLE {prefix}_issues IN ACCESS EXCLUSIVE MODE"), handler->vars());
        cleanup->on_timer();
        ASSERT_TRUE(wait_until([&] { return log.count("; the cleanup runs again") >= 2; }, 60000)) << log.all();
    }
    while (cleanup->running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(issues(), 0);
    // Each entry's level stands on its first line; the server's text may add lines of its own.
    const QRegularExpression first_line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\S+ (\\w+) +\\["));
    QString level;
    int retried = 0;
    for (const QString& line : QString::fromStdString(log.all()).split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch m = first_line.match(line); m.hasMatch())
            level = m.captured(1);
        EXPECT_NE(level, QStringLiteral("ERROR")) << line.toStdString();
        if (line.contains(QLatin1String("; the cleanup runs again"))) {
            ++retried;
            EXPECT_EQ(level, QStringLiteral("WARN")) << line.toStdString();
        }
    }
    EXPECT_GE(retried, 2);
}

// A run goes on its own thread: while another writer holds the database (as another plug-in's long
// cleanup holds its own), the main thread goes on with the run waiting, which deletes afterwards.
TEST_P(MonitorCleanup, TheMainThreadDoesNotWaitForARun)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the held write lock is SQLite's";
    const int days = args.history_time;
    args.history_time = 0;
    ASSERT_TRUE(cleanup->init(handler)) << log.all();
    add_old(3, 1000);
    args.history_time = days;
    {
        vdbtest::SqliteWriteLock other(handler->get_db_name());
        ASSERT_TRUE(other.held());
        cleanup->on_timer();
        EXPECT_TRUE(cleanup->running());
        EXPECT_EQ(issues(), 3);
    }
    while (cleanup->running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(issues(), 0);
    EXPECT_EQ(cleanup->timer().interval(), 10 * 60000);
}

TEST_P(MonitorCleanup, ExactlyAHundredNeedNoFollowUpAndNoHistoryKeepsEverything)
{
    add_old(100, 1000);
    args.cleanup_frequency = 0;
    ASSERT_TRUE(cleanup->init(handler)) << log.all();
    EXPECT_EQ(issues(), 0);
    EXPECT_FALSE(cleanup->timer().isActive()); // frequency 0: no periodic runs

    add_old(3, 2000);
    args.history_time = 0;
    args.cleanup_frequency = 5;
    log.clear();
    EXPECT_EQ(cleanup->cleanup(), std::optional<bool>(false));
    EXPECT_FALSE(log.contains("Monitoring database cleanup"));
    cleanup->schedule(false);
    EXPECT_EQ(cleanup->timer().interval(), 5 * 60000);
    EXPECT_EQ(issues(), 3);

    // Periods whose milliseconds overflow an int keep their length.
    for (const int minutes : {35792, 71583}) {
        args.cleanup_frequency = minutes;
        cleanup->schedule(false);
        EXPECT_TRUE(cleanup->timer().isActive());
        EXPECT_EQ(cleanup->timer().interval(), qint64(minutes) * 60000);
    }
}

TEST_P(MonitorCleanup, ASharedRequestStaysUntilItsLastEventGoes)
{
    // Request 7 has events in two issues; the first issue has a second, newer event of request 8.
    const Monitor::Request r7 = request(7, QStringLiteral("/shared"), old_time);
    const Monitor::Request r8 = request(8, QStringLiteral("/other"), old_time);
    ASSERT_TRUE(store->store_request(r7) && store->store_request(r8));
    auto slow = slow_request(7, QStringLiteral("Slow Request Execution"), {3, 0});
    const_cast<EventData*>(slow.data())->time = old_time;
    const Monitor::EventIds a = store->store_event(r7, slow, 0);
    auto error = php_error(7, QStringLiteral("PHP Error"), 2);
    const_cast<EventData*>(error.data())->time = old_time;
    const Monitor::EventIds b = store->store_event(r7, error, 0);
    // A second event in issue a, moved there by hand.
    const Monitor::EventIds c = add(8, {old_time.sec + 10, 0}, "Other");
    exec(QStringLiteral("UPDATE {prefix}_events SET issue_id=%1 WHERE id=%2").arg(a.issue_id).arg(c.event_id));
    exec(QStringLiteral("UPDATE {prefix}_issues SET count=2 WHERE id=%1").arg(a.issue_id));

    QSignalSpy deleted(cleanup.get(), &Cleanup::request_deleted);
    VDb::Connection c1 = connection();
    {
        VDb::Connection::Transaction t(c1);
        // One of two events: the issue keeps the other one's count and time, the request stays.
        EXPECT_TRUE(cleanup->delete_event(c1, a.event_id, true));
        t.commit();
    }
    EXPECT_EQ(count(QStringLiteral("SELECT count FROM {prefix}_issues WHERE id=%1").arg(a.issue_id)), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT last_time_usec FROM {prefix}_issues WHERE id=%1").arg(a.issue_id)),
              Monitor::Db::to_usec({old_time.sec + 10, 0}));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=7")), 1);
    EXPECT_EQ(deleted.count(), 0);

    {
        VDb::Connection::Transaction t(c1);
        // The last event of the request and of its issue: both go.
        EXPECT_TRUE(cleanup->delete_event(c1, b.event_id, true));
        t.commit();
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=7")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_issues WHERE id=%1").arg(b.issue_id)), 0);
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toUInt(), 7u);

    // Gone already: a warning, and success.
    EXPECT_TRUE(cleanup->delete_event(c1, b.event_id, true));
    EXPECT_TRUE(log.contains("No monitoring event with ID " + std::to_string(b.event_id)));
    EXPECT_TRUE(cleanup->delete_issue(c1, b.issue_id, true));
    EXPECT_TRUE(log.contains("No monitoring issue with ID " + std::to_string(b.issue_id)));
}

TEST_P(MonitorCleanup, ARequestStillInFlightIsWrittenAgainAfterTheCleanupDeletedIt)
{
    // Request 9 is still running: its first event is old enough to go, a later one arrives after.
    add(9, old_time);
    ASSERT_TRUE(cleanup->init(handler)) << log.all();
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=9")), 0);

    const Monitor::Request r = request(9, QStringLiteral("/r/9"), old_time);
    ASSERT_TRUE(store->store_request(r)) << log.all();
    auto later = slow_request(9, QStringLiteral("Slow Request Execution"), {3, 0});
    const_cast<EventData*>(later.data())->time = recent;
    const Monitor::EventIds ids = store->store_event(r, later, 0);
    ASSERT_TRUE(ids.stored()) << log.all();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=9")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events e JOIN {prefix}_requests r ON "
                                   "r.request_id=e.request_id")),
              1);

    // A deletion that rolled back leaves the row: the store finds it and writes nothing twice.
    VDb::Connection c1 = connection();
    {
        VDb::Connection::Transaction t(c1);
        EXPECT_TRUE(cleanup->delete_event(c1, ids.event_id, true));
        ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=9")), 0);
    }
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=9")), 1);
    EXPECT_TRUE(store->store_request(r)) << log.all();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=9")), 1);
}

// On a server a database thread finds or makes the target and node of its batch on a connection of
// its own and commits them at once, while the rows that refer to them wait for the batch's commit.
// A run in between leaves them alone, and the batch commits without a failure.
TEST_P(MonitorCleanup, ARunLeavesTheSharedRowsOfAnOpenBatchAlone)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "on SQLite the one database thread makes its rows in its batch, which the run waits for";
    args.aggregate_events = true;
    const QString name = QStringLiteral("Slow Request Execution");
    int followed = 0;
    const auto post = [&](qint64 id, const char* node) {
        auto r = std::make_shared<Monitor::Request>(request(id, QStringLiteral("/race"), recent));
        r->node_name = QString::fromLatin1(node);
        EXPECT_TRUE(store->post_event(r, slow_request(id, name, {3, 0}), 0,
                                      [&followed](const Monitor::EventIds&) { ++followed; }));
    };
    post(1, "web-1");
    store->flush();
    ASSERT_EQ(followed, 1) << log.all();
    const qint64 issue = count("SELECT id FROM {prefix}_issues");
    // As the event queue makes it: with the rows that the store's threads share.
    ASSERT_TRUE(cleanup->init(handler, store->shared_rows())) << log.all();

    {
        // The test holds the issue's row: the next batch, which counts its event there, stays open.
        VDb::Connection holder = handler->connection(QStringLiteral("holder"));
        VDb::Connection::Transaction hold(holder);
        VDb::Query(holder).exec(QStringLiteral("UPDATE {prefix}_issues SET count=count WHERE id=%1").arg(issue),
                                handler->vars());
        // A node never seen before: its row is made and committed at once.
        post(2, "web-9");
        ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM {prefix}_nodes WHERE name='web-9'") == 1; }))
            << log.all();
        cleanup->on_timer();
        // MariaDB reads the requests of a deletion's subquery with locks, and so waits for the batch's
        // request row; PostgreSQL does not.
        if (is(Type::Psql)) {
            EXPECT_TRUE(wait_until([&] { return !cleanup->running(); }, 5000)) << "the run waited for the open batch";
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_nodes WHERE name='web-9'"), 1);
    }
    while (cleanup->running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    store->flush();

    EXPECT_EQ(followed, 2) << log.all();
    EXPECT_EQ(rows("SELECT n.name FROM {prefix}_requests r JOIN {prefix}_nodes n ON n.id=r.node_id WHERE r.request_id=2"),
              (QList<QStringList>{{"web-9"}}));
    EXPECT_EQ(rows("SELECT count FROM {prefix}_issues"), (QList<QStringList>{{"2"}}));
    EXPECT_FALSE(log.contains("Failed")) << log.all();
}

// A batch's pins end with its commit, not with the thread's next item: once its thread is idle,
// the cleanup deletes the target and the node that only its last batch referred to, as soon as
// their request is gone.
TEST_P(MonitorCleanup, AnIdleThreadHoldsNoPinsOfItsLastBatch)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "on SQLite the one database thread makes its rows in its batch and pins none";
    auto r = std::make_shared<Monitor::Request>(request(11, QStringLiteral("/lonely"), old_time));
    r->node_name = QStringLiteral("web-lonely");
    auto e = slow_request(11, QStringLiteral("Slow Request Execution"), {3, 0});
    const_cast<EventData*>(e.data())->time = old_time;
    int followed = 0;
    ASSERT_TRUE(store->post_event(r, e, 0, [&followed](const Monitor::EventIds&) { ++followed; }));
    store->flush();
    ASSERT_EQ(followed, 1) << log.all();
    ASSERT_EQ(count("SELECT COUNT(*) FROM {prefix}_nodes WHERE name='web-lonely'"), 1);
    ASSERT_EQ(count("SELECT COUNT(*) FROM {prefix}_targets WHERE url='/lonely'"), 1);

    // The start-up run deletes the old issue with its event and request, then the unused rows.
    ASSERT_TRUE(cleanup->init(handler, store->shared_rows())) << log.all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=11"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_nodes WHERE name='web-lonely'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_targets WHERE url='/lonely'"), 0);
}

TEST_P(MonitorCleanup, AFailedCommitKeepsEverything)
{
    if (is(Type::Mysql))
        GTEST_SKIP() << "MariaDB checks every constraint at once: nothing can make its commit fail here";
    add_old(3, 1000);
    if (is(Type::Sqlite)) {
        // SQLite checks references only on a connection that asks for it, and the cleanup's own
        // connection does not: a trigger refuses the deletion instead, before the commit.
        exec(QStringLiteral("CREATE TRIGGER {prefix}_guard BEFORE DELETE ON {prefix}_issues "
                            "BEGIN SELECT RAISE(ABORT, 'guarded'); END"));
    } else {
        // A deferred reference to one of the old issues: deleting it fails only at the commit.
        VDb::Connection c = handler->connection(QString());
        VDb::Query q(c);
        q.exec(QStringLiteral("CREATE TABLE {prefix}_guard (issue_id {bigint} REFERENCES {prefix}_issues(id) "
                              "DEFERRABLE INITIALLY DEFERRED)"),
               handler->vars());
        VDb::Query insert(c);
        insert.exec(QStringLiteral("INSERT INTO {prefix}_guard (issue_id) SELECT MIN(id) FROM {prefix}_issues"),
                    handler->vars());
    }
    args.cleanup_frequency = 3;
    EXPECT_FALSE(cleanup->init(handler));
    if (!is(Type::Sqlite)) {
        EXPECT_TRUE(log.contains("Failed to commit 1 cleanup of monitoring: ")) << log.all();
    }
    EXPECT_TRUE(log.contains("Failed to cleanup the Monitoring database"));
    EXPECT_EQ(issues(), 3);
    EXPECT_EQ(rows_of("events"), 3);
    EXPECT_EQ(rows_of("requests"), 3);

    // On the timer a failed run is retried after the normal interval.
    fire();
    EXPECT_EQ(issues(), 3);
    EXPECT_EQ(cleanup->timer().interval(), 3 * 60000);
}

} // namespace
