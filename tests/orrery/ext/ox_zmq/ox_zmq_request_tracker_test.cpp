// The tracker of requests in progress: tracking, restart, and expiry at the time-out boundary.

#include "ox_zmq_request_tracker.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using orrery::data::php::RequestId;

TEST(RequestTracker, TrackRestartAndUntrack)
{
    OxZmqTest::LogCapture log;
    ZMQ::RequestTracker tracker;

    tracker.track(5).flags = ZMQ::RequestTracker::SuperglobalsEmitted;
    ASSERT_TRUE(tracker.contains(5));
    const VTime::Timestamp firstStart = tracker.find(5)->start;

    // A second start restarts the request: fresh clock and cleared state, one warning.
    ZMQ::RequestTracker::TrackedRequest& again = tracker.track(5);
    EXPECT_EQ(again.flags, 0);
    EXPECT_GE(again.start, firstStart);
    EXPECT_EQ(tracker.size(), 1);
    EXPECT_EQ(log.count("PHP request with ID 5 is already being tracked; replacing it"), 1);

    EXPECT_TRUE(tracker.untrack(5));
    EXPECT_FALSE(tracker.untrack(5));
    EXPECT_EQ(tracker.find(5), nullptr);
    EXPECT_EQ(log.count("Cleaned up request with ID 5"), 1);
}

TEST(RequestTracker, ExpiryBoundaryAndOrder)
{
    OxZmqTest::LogCapture log;
    ZMQ::RequestTracker tracker;
    const VTime::Duration timeout(600, 0);
    const VTime::Timestamp start(1000, 0);

    for (int id : {1, 2, 3, 4})
        tracker.track(id).start = start;
    tracker.find(4)->start = start + VTime::Duration(0, 1); // a nanosecond younger

    QList<qint64> expired;
    qsizetype leftAtFirstSignal = -1;
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [&](RequestId id) {
        if (expired.isEmpty())
            leftAtFirstSignal = tracker.size();
        expired << id.value();
    });

    // Exactly at the time-out every request stays.
    tracker.expireRequests(timeout, start + timeout);
    EXPECT_TRUE(expired.isEmpty());

    // One nanosecond later the three oldest go, all before the first signal.
    tracker.expireRequests(timeout, start + timeout + VTime::Duration(0, 1));
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (QList<qint64>{1, 2, 3}));
    EXPECT_EQ(leftAtFirstSignal, 1);
    EXPECT_TRUE(tracker.contains(4));
    EXPECT_EQ(log.count("that has been in progress for 600 seconds"), 3);

    // A dropped request is not ended a second time.
    EXPECT_FALSE(tracker.untrack(1));
}

} // namespace

namespace {

// Only a request whose data was taken and that has sent nothing for longer than the idle time-out
// gives its room back: a request without data (a long script before its first data), a refused
// one and one past its end data hold nothing, and stay for the request time-out.
TEST(RequestTracker, QuietRequestsHoldingRoomEndAfterTheIdleTimeOut)
{
    OxZmqTest::LogCapture log;
    ZMQ::RequestTracker tracker;
    tracker.setIdleTimeout(VTime::Duration(30, 0));
    using Admission = ZMQ::RequestTracker::Admission;
    const VTime::Timestamp last(1000, 0);
    const struct {
        int id;
        Admission admission;
        VTime::Duration quiet;
        bool ends;
    } cases[] = {
        {1, Admission::Admitted, VTime::Duration(30, 1), true},
        {2, Admission::Admitted, VTime::Duration(30, 0), false}, // exactly at it
        {3, Admission::Open, VTime::Duration(300, 0), false},
        {4, Admission::Refused, VTime::Duration(300, 0), false},
        {5, Admission::Closed, VTime::Duration(300, 0), false},
        {6, Admission::Admitted, VTime::Duration(31, 0), true},
    };
    VTime::Timestamp now = last + VTime::Duration(300, 0);
    for (const auto& c : cases) {
        ZMQ::RequestTracker::TrackedRequest& request = tracker.track(c.id);
        request.admission = c.admission;
        request.last = now - c.quiet;
    }
    QList<qint64> expired;
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [&](RequestId id) { expired << id.value(); });
    EXPECT_EQ(tracker.expireIdle(now), 2);
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (QList<qint64>{1, 6}));
    for (const auto& c : cases)
        EXPECT_EQ(tracker.contains(c.id), !c.ends) << c.id;
    EXPECT_EQ(log.count("Ended 2 PHP requests that sent nothing for 30 seconds"), 1);
}

} // namespace
