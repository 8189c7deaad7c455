/*
 * Checks the event as a value type: what a new one holds, how copies share their data, and how it
 * passes through a QVariant. Copies point at the same data until one is written to, and same()
 * tells whether two still share it.
 */
#include <monitor_jobqueue_event.h>

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

using Monitor::JobQueueEvent;

TEST(JobQueueEvent, FreshValues)
{
    // The event stamps itself on construction, so its time is checked to lie between a reading
    // taken before and one taken after.
    const VTime::Timestamp before = VTime::now();
    const JobQueueEvent e;
    EXPECT_GE(e->time, before);
    EXPECT_LE(e->time, VTime::now());
    EXPECT_EQ(e->job_id, -1);
    EXPECT_FALSE(e->job_name);
    EXPECT_EQ(e->task_id, -1);
    EXPECT_EQ(e->queue_id, -1);
    EXPECT_TRUE(e->queue_name.isEmpty());
    EXPECT_EQ(e->job_type, 4);
    EXPECT_TRUE(e->target.isEmpty());
    EXPECT_EQ(e->status, JQ::Job::Undefined);
    EXPECT_EQ(e->retry_count, -1);
    EXPECT_FALSE(e->reason);
    EXPECT_FALSE(e->output);
    EXPECT_EQ(e->scheduled_time.sec, 0);
    EXPECT_EQ(e->scheduled_time.msec, 0);
    EXPECT_FALSE(e->start_time);
    EXPECT_FALSE(e->exec_delay);
    EXPECT_FALSE(e->agg_data);
    EXPECT_FALSE(e->trace_context);
}

TEST(JobQueueEvent, CopiesShareUntilOneWrites)
{
    JobQueueEvent a;
    a->task_id = 7;
    JobQueueEvent b = a;
    EXPECT_TRUE(b.same(a));
    // Writing through b separates it from a first, so a keeps 7 while b gets 8.
    b->task_id = 8;
    EXPECT_FALSE(b.same(a));
    // as_const selects the const access, so that reading cannot itself separate a copy.
    EXPECT_EQ(std::as_const(a)->task_id, 7);
    EXPECT_EQ(std::as_const(b)->task_id, 8);
}

TEST(JobQueueEvent, TravelsInAVariantUnderItsName)
{
    // The lookup by name must come before qMetaTypeId, which would register the type itself and
    // hide a missing registration; an unknown name gives id 0.
    const int id = QMetaType::fromName("Monitor::JobQueueEvent").id();
    EXPECT_NE(id, 0);
    EXPECT_EQ(id, qMetaTypeId<JobQueueEvent>());

    JobQueueEvent e;
    e->status = JQ::Job::Timeout;
    e->exec_delay = VTime::Duration(3, 5);
    const QVariant v = QVariant::fromValue(e);
    EXPECT_EQ(v.typeId(), id);
    ASSERT_TRUE(v.canConvert<JobQueueEvent>());
    const auto back = v.value<JobQueueEvent>();
    // The trip through the variant keeps sharing the data with e.
    EXPECT_TRUE(back.same(e));
    EXPECT_EQ(back->status, JQ::Job::Timeout);

    EXPECT_FALSE(QVariant(6).canConvert<JobQueueEvent>());
    EXPECT_FALSE(QVariant().canConvert<JobQueueEvent>());
}
