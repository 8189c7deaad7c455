// The history cleanup on SQLite, PostgreSQL and MariaDB: what goes, what stays, and the timer.

#include "jq_test_support.h"

#include <QElapsedTimer>
#include <QTimer>
#include <ox_long_timer.h>

using namespace jqtest;
using JQ::JobDef;
using JQ::Task;
namespace Job = JQ::Job;
namespace Queue = JQ::Queue;

namespace {

class JqCleanup : public StorageFixture
{
protected:
    static qint64 days_ago_ms(int days) { return QDateTime::currentMSecsSinceEpoch() - qint64(days) * 86400000 - 60000; }

    bool exists(const char* table, qint64 id)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1 WHERE id=:id").arg(QLatin1String(table)),
                      {{":id", id}})
                   .toInt() == 1;
    }

    template <typename Pred> bool wait_for(Pred&& pred, int ms = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (!pred() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return pred();
    }
};

TEST_P(JqCleanup, DefaultsDeleteOldHistoryAndKeepTheRest)
{
    const JQ::QueueAttr live = queue("live");
    JQ::QueueAttr gone = queue("gone");
    JQ::QueueAttr kept = queue("kept");

    // A finished job whose only task is old: task, job and its variable sets go.
    JobDef done = job(live, attrs({{Job::target, "https://example.test"}, {Job::env_vars, QVariantMap{{"a", 1}}}}),
                      Job::Completed);
    const Task old_done = task(done, days_ago_ms(8));
    // A failed old task stays with the default failed history time, and so does its job.
    JobDef failed = job(live, attrs({{Job::target, "https://example.test"}}), Job::Timeout);
    const Task old_failed = task(failed, days_ago_ms(30), Job::Timeout);
    // A recent task stays.
    JobDef recent = job(live, attrs({{Job::target, "https://example.test"}}), Job::Completed);
    const Task fresh = task(recent, days_ago_ms(1));
    // A persistent job's old task stays, and its deleted queue with it.
    JobDef persistent = job(kept, attrs({{Job::target, "https://example.test"}, {Job::persist, true}}), Job::Completed);
    const Task old_persistent = task(persistent, days_ago_ms(100));
    // An active job without tasks stays.
    JobDef waiting = job(live, attrs({{Job::target, "https://example.test"}}), Job::Scheduled);
    // A deleted queue without jobs goes.
    for (JQ::QueueAttr* q : {&gone, &kept}) {
        (*q)->requested_status = Queue::Deleted;
        db->update_queue_status(*q);
    }

    JQ::Cleanup cleanup(args, handler);
    ASSERT_TRUE(cleanup.init()) << log.all();
    EXPECT_FALSE(exists("tasks", old_done->id));
    EXPECT_FALSE(exists("jobs", done->id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_vars").toInt(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_values").toInt(), 0);
    EXPECT_TRUE(exists("tasks", old_failed->id));
    EXPECT_TRUE(exists("jobs", failed->id));
    EXPECT_TRUE(exists("tasks", fresh->id));
    EXPECT_TRUE(exists("tasks", old_persistent->id));
    EXPECT_TRUE(exists("jobs", persistent->id));
    EXPECT_TRUE(exists("jobs", waiting->id));
    EXPECT_FALSE(exists("queues", gone->id));
    EXPECT_TRUE(exists("queues", kept->id));
    EXPECT_TRUE(exists("queues", live->id));
    EXPECT_TRUE(log.contains("Cleaning up completed or deleted Job Queue tasks older than 7 days"));
    EXPECT_FALSE(log.contains("Cleaning up failed Job Queue tasks"));
    EXPECT_TRUE(log.contains("Deleted 1 old Job Queue tasks during the cleanup"));
    EXPECT_TRUE(log.contains("Deleted 1 old Job Queue jobs during the cleanup"));
    EXPECT_TRUE(log.contains("Deleted 1 old Job Queue queues during the cleanup"));

    // Failed tasks get a history time of their own.
    args.history_time_failed = 10;
    log.clear();
    EXPECT_TRUE(cleanup.cleanup());
    EXPECT_FALSE(exists("tasks", old_failed->id));
    EXPECT_FALSE(exists("jobs", failed->id));
    EXPECT_TRUE(log.contains("Cleaning up failed Job Queue tasks older than 10 days"));
    cleanup.finalize();
}

TEST_P(JqCleanup, TimerAndFailedPasses)
{
    args.cleanup_frequency = 3;
    JQ::Cleanup periodic(args, handler);
    JQ::Args off_args;
    off_args.history_time = 0;
    JQ::Cleanup off(off_args, handler);
    log.clear();
    ASSERT_TRUE(off.init());
    EXPECT_FALSE(log.contains("Job Queue database cleanup")); // nothing to keep short: nothing done
    ASSERT_TRUE(periodic.init());
    ASSERT_TRUE(wait_for([&] { return periodic.timer_active(); }));
    EXPECT_FALSE(off.timer_active());
    auto* timer = periodic.findChild<VornPHPX::LongTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 3 * 60000);

    // A pass that fails is only logged, and the timer is armed again.
    exec("ALTER TABLE {prefix}_tasks RENAME COLUMN completion_time_usec TO gone_usec");
    log.clear();
    timer->start(std::chrono::milliseconds(0));
    ASSERT_TRUE(wait_for([&] { return log.contains("Failed to cleanup tasks: "); }));
    ASSERT_TRUE(wait_for([&] { return periodic.timer_active() && timer->interval() == 3 * 60000; }));
    // The first pass failing fails the start.
    JQ::Cleanup broken(args, handler);
    EXPECT_FALSE(broken.init());
    EXPECT_TRUE(log.contains("Failed to cleanup the Job Queue database"));
    exec("ALTER TABLE {prefix}_tasks RENAME COLUMN gone_usec TO completion_time_usec");
    periodic.finalize();
    EXPECT_FALSE(periodic.timer_active());
    off.finalize();

    // Periods whose milliseconds overflow an int keep their length.
    for (const int minutes : {35792, 71583}) {
        args.cleanup_frequency = minutes;
        JQ::Cleanup longer(args, handler);
        ASSERT_TRUE(longer.init());
        ASSERT_TRUE(wait_for([&] { return longer.timer_active(); }));
        EXPECT_EQ(longer.findChild<VornPHPX::LongTimer*>()->interval(), qint64(minutes) * 60000);
        longer.finalize();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, JqCleanup, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
