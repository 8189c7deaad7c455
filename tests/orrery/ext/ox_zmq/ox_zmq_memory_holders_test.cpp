// The node link's requests as holders at the daemon's hard memory limit: published by the worker
// while the daemon is past its soft limit, let go the largest first, ended at the worker's next turn
// and stored as far as they came.

#include "ox_zmq_memory_holders.h"

#include "ox_zmq_feeds.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <QList>

namespace {

using orrery::data::php::RequestId;
using Level = Orrery::MemoryLimit::Level;

constexpr qint64 KiB = 1024;

TEST(MemoryHolders, TheLargestRequestsGoFirstAtTheWorkersNextTurn)
{
    OxZmqTest::LogCapture log;
    ZMQ::PhpReal php;
    ZMQ::MonitorReal monitor;
    ZMQ::RequestTracker tracker;
    tracker.storage().setBoundSources(&php, &monitor);
    QList<qint64> ended;
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [&ended](RequestId id) { ended << id.value(); });
    // Three requests whose records hold what they were charged until stored; one only started.
    QList<Orrery::Charge> records;
    const QString peer = QStringLiteral("10.0.0.1");
    for (const auto& [id, bytes] : {std::pair{1, 100 * KiB}, {2, 300 * KiB}, {3, 200 * KiB}}) {
        ASSERT_TRUE(tracker.track(id, peer));
        const ZMQ::RequestTracker::Admitted admitted = tracker.admitData(id, 11, bytes, false, peer);
        ASSERT_TRUE(admitted.charge) << admitted.refusal;
        records << admitted.charge;
    }
    ASSERT_TRUE(tracker.track(4, peer));

    int wakes = 0;
    ZMQ::MemoryHolders holders([&wakes] { ++wakes; });
    const VTime::Timestamp now(1000, 0);
    // Below the soft limit the worker publishes nothing and walks nothing.
    EXPECT_FALSE(holders.due(now));
    EXPECT_EQ(holders.largest(), 0);

    holders.level_changed(Level::Soft);
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(holders.due(now));
    holders.turn(tracker, now);
    EXPECT_FALSE(holders.due(now));
    EXPECT_EQ(holders.largest(), 300 * KiB);

    // Let go on the limit's thread: the next largest is there at once, the request ends at the turn.
    EXPECT_EQ(holders.let_go_largest("the daemon holds 300 MiB"), 300 * KiB);
    EXPECT_EQ(holders.largest(), 200 * KiB);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(ended.isEmpty());
    ASSERT_TRUE(holders.due(now));
    holders.turn(tracker, now);
    EXPECT_EQ(ended, QList<qint64>{2});
    EXPECT_FALSE(tracker.contains(2));
    EXPECT_EQ(log.count("PHP request with ID 2 ended: its records hold 307200 bytes, the most of any request, and "
                        "the daemon holds 300 MiB; it is stored as far as it came"),
              1);
    // Published anew without it; a request that only started holds nothing to give.
    EXPECT_EQ(holders.let_go_largest("again"), 200 * KiB);
    EXPECT_EQ(holders.let_go_largest("again"), 100 * KiB);
    EXPECT_EQ(holders.let_go_largest("again"), 0);
    holders.turn(tracker, now);
    EXPECT_EQ(ended, (QList<qint64>{2, 3, 1}));
    EXPECT_TRUE(tracker.contains(4));

    // Past the soft limit the list is published again once a second; back below, it is gone.
    EXPECT_FALSE(holders.due(now));
    EXPECT_TRUE(holders.due(now + VTime::Duration(1, 0)));
    holders.level_changed(Level::Below);
    EXPECT_FALSE(holders.due(now + VTime::Duration(2, 0)));
    EXPECT_EQ(holders.largest(), 0);
}

} // namespace
