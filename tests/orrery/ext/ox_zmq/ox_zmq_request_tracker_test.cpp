// The tracker of requests in progress: tracking, restart, expiry at the time-out boundary, and what
// one address's requests may hold of the gate.

#include "ox_zmq_request_tracker.h"

#include "ox_zmq_feeds.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <QMultiHash>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <malloc.h>

namespace {

using orrery::data::php::RequestId;

// The counts that the count lines of `key` told ("<key>: 1,234 more since the last warning").
qint64 toldCount(const OxZmqTest::LogCapture& log, const QString& key)
{
    const QRegularExpression line(QRegularExpression::escape(key) + QStringLiteral(": ([0-9,]+) more since"));
    qint64 total = 0;
    for (const QString& text : log.lines()) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            total += match.captured(1).remove(QLatin1Char(',')).toLongLong();
    }
    return total;
}

TEST(RequestTracker, TrackRestartAndUntrack)
{
    OxZmqTest::LogCapture log;
    {
        ZMQ::RequestTracker tracker;
        tracker.track(5)->flags = ZMQ::RequestTracker::SuperglobalsEmitted;
        ASSERT_TRUE(tracker.contains(5));
        const VTime::Timestamp firstStart = tracker.find(5)->start;

        // A start sent again restarts the request: fresh clock and cleared state. A node can send
        // it in a loop: one line, the others counted and told at the end.
        ZMQ::RequestTracker::TrackedRequest* again = nullptr;
        for (int i = 0; i < 50; ++i)
            again = tracker.track(5);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->flags, 0);
        EXPECT_GE(again->start, firstStart);
        EXPECT_EQ(tracker.size(), 1);

        EXPECT_TRUE(tracker.untrack(5));
        EXPECT_FALSE(tracker.untrack(5));
        EXPECT_EQ(tracker.find(5), nullptr);
        EXPECT_EQ(log.count("Cleaned up request with ID 5"), 1);
    }
    EXPECT_EQ(log.count("PHP request with ID 5 is already being tracked; replacing it"), 1);
    EXPECT_EQ(toldCount(log, QStringLiteral("PHP requests already being tracked")), 49);
}

TEST(RequestTracker, ExpiryBoundaryAndOrder)
{
    OxZmqTest::LogCapture log;
    {
        ZMQ::RequestTracker tracker;
        const VTime::Duration timeout(600, 0);
        const VTime::Timestamp start(1000, 0);

        for (int id : {1, 2, 3, 4})
            tracker.track(id)->start = start;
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

        // An ended request is not ended a second time.
        EXPECT_FALSE(tracker.untrack(1));
    }
    // Stored as far as they came, not lost: one line, its count told at the end, no "Dropping".
    EXPECT_EQ(log.count("after 600 seconds in progress (php_request_timeout); it is stored as far as it came"), 1);
    EXPECT_EQ(toldCount(log, QStringLiteral("PHP requests ended at php_request_timeout")), 2);
    EXPECT_EQ(log.count("Dropping"), 0);
}

// The expiry goes by the order of the starts: a request started again goes after the others, and
// one that ended is out of that order, so neither holds back an older request nor is ended early.
TEST(RequestTracker, ARequestStartedAgainExpiresFromItsNewStart)
{
    OxZmqTest::LogCapture log;
    ZMQ::RequestTracker tracker;
    const VTime::Duration timeout(600, 0);
    const VTime::Timestamp start(1000, 0);
    for (int id : {1, 2, 3, 4})
        tracker.track(id)->start = start;
    tracker.untrack(3);
    tracker.track(1)->start = start + VTime::Duration(10, 0);
    QList<qint64> expired;
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [&](RequestId id) { expired << id.value(); });

    tracker.expireRequests(timeout, start + timeout + VTime::Duration(1, 0));
    EXPECT_EQ(expired, (QList<qint64>{2, 4}));
    EXPECT_TRUE(tracker.contains(1));
    tracker.expireRequests(timeout, start + timeout + VTime::Duration(11, 0));
    EXPECT_EQ(expired, (QList<qint64>{2, 4, 1}));
    EXPECT_EQ(tracker.size(), 0);
}

// Very many expired starts end a slice per call, so the worker serves other nodes between them:
// in the end all of them, oldest first, none twice, and a request not yet expired stays.
TEST(RequestTracker, ManyExpiredStartsEndInSlices)
{
    OxZmqTest::LogCapture log;
    ZMQ::RequestTracker tracker;
    const VTime::Duration timeout(600, 0);
    const VTime::Timestamp start(1000, 0);
    const int count = 2 * ZMQ::RequestTracker::ExpirySlice + 500;
    for (int id = 1; id <= count; ++id)
        tracker.track(id)->start = start + VTime::Duration(0, id);
    tracker.track(count + 1)->start = start + VTime::Duration(100, 0);
    QList<qint64> expired;
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [&](RequestId id) { expired << id.value(); });

    const VTime::Timestamp now = start + timeout + VTime::Duration(1, 0);
    QList<qsizetype> slices;
    bool more = true;
    for (int call = 0; more && call < 10; ++call) {
        const qsizetype before = expired.size();
        more = tracker.expireRequests(timeout, now);
        slices << expired.size() - before;
    }
    EXPECT_EQ(slices, (QList<qsizetype>{ZMQ::RequestTracker::ExpirySlice, ZMQ::RequestTracker::ExpirySlice, 500}));
    QList<qint64> inOrder;
    for (qint64 id = 1; id <= count; ++id)
        inOrder << id;
    EXPECT_EQ(expired, inOrder);
    EXPECT_EQ(tracker.size(), 1);
    EXPECT_TRUE(tracker.contains(count + 1));
    EXPECT_FALSE(tracker.expireRequests(timeout, now));
    EXPECT_EQ(expired.size(), count);
}

// A gate of 4 MiB with records of at most 1 MiB (a request's own bound 2 MiB), the records held as
// a storage queue that does not move would hold them until a test lets them go.
class TrackerGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        php.setStorageBound(Bound);
        tracker.storage().setBoundSources(&php, &monitor);
        tracker.storage().setDataBound(Record / 2);
        QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [this](RequestId id) { ended << id.value(); });
    }

    // Tracks and admits the request's small start data for `peer`; false when refused.
    bool start(qint64 id, const QString& peer)
    {
        if (!tracker.track(id, peer))
            return false;
        return send(id, 11, 500, peer) == "ACK";
    }
    // One message of `bytes` of the request: "ACK" or the refusal's text.
    std::string send(qint64 id, int kind, qint64 bytes, const QString& peer, bool ends = false)
    {
        ZMQ::RequestTracker::Admitted admitted = tracker.admitData(id, kind, bytes, ends, peer);
        EXPECT_LE(tracker.storage().pending(Kind::RequestData).held(), tracker.storage().ceiling());
        if (!admitted.charge)
            return admitted.refusal;
        held.insert(id, admitted.charge);
        return "ACK";
    }
    qint64 heldBytes() { return tracker.storage().pending(Kind::RequestData).held(); }

    using Kind = ZMQ::StorageGate::Kind;
    static constexpr qint64 Bound = qint64(4) << 20;
    static constexpr qint64 Record = qint64(1) << 20;
    const QString attacker = QStringLiteral("10.0.0.1");
    const QString honest = QStringLiteral("10.0.0.2");
    ZMQ::PhpReal php;
    ZMQ::MonitorReal monitor;
    ZMQ::RequestTracker tracker;
    // Each request's charges, as its records hold them until stored.
    QMultiHash<qint64, Orrery::Charge> held;
    QList<qint64> ended;
};

// Forty requests of one address taken while the gate is empty, then each filled with two records:
// whatever the number of requests, the address holds no more than its share, its own requests end
// past it (stored as far as they came, told "Unknown request ID" at their next message), its new
// starts are refused, and a request of another address is taken whole. Once the room is short, a
// trickle to a request of an address past its share ends it rather than keeping it.
TEST_F(TrackerGate, AnAddressPaysWithItsOwnRequestsWhateverTheirNumber)
{
    OxZmqTest::LogCapture log;
    // A storage that keeps up: what an ended request held is stored at once, so that all the
    // address holds is its requests in progress.
    QObject::connect(&tracker, &ZMQ::RequestTracker::expired, [this](RequestId id) { held.remove(id.value()); });
    for (qint64 id = 1; id <= 40; ++id)
        ASSERT_TRUE(start(id, attacker)) << id;
    int refusedAsEnded = 0;
    for (qint64 id = 1; id <= 40; ++id) {
        for (const int kind : {20, 21}) {
            const std::string reply = send(id, kind, 2 * Record, attacker);
            if (reply == "Unknown request ID") {
                ++refusedAsEnded;
                break;
            }
            ASSERT_EQ(reply, "ACK");
        }
    }
    // Alone, the address's share is the whole bound.
    EXPECT_LE(tracker.storage().pending(Kind::RequestData).shareOf(attacker).held, Bound);
    EXPECT_GE(ended.size(), 36);
    EXPECT_EQ(refusedAsEnded, ended.size());
    EXPECT_EQ(send(ended.first(), 22, 10, attacker), "Unknown request ID");
    EXPECT_GE(log.count("holds more request data than its share"), 1);

    // Another address starts, is taken and finishes; a third is taken within its share, which
    // makes the room short.
    ASSERT_TRUE(start(200, honest));
    EXPECT_EQ(send(200, 20, 2 * Record, honest), "ACK");
    EXPECT_EQ(send(200, 12, 500, honest, true), "ACK");
    const QString third = QStringLiteral("10.0.0.3");
    ASSERT_TRUE(start(300, third));
    EXPECT_EQ(send(300, 20, 2 * Record, third), "ACK");
    ASSERT_GT(heldBytes(), Bound);
    // The attacker's share is now what the others leave of the bound: its trickle ends its request.
    const qsizetype endedBefore = ended.size();
    const qint64 alive = [&] {
        for (qint64 id = 1; id <= 40; ++id)
            if (tracker.contains(id))
                return id;
        return qint64(0);
    }();
    ASSERT_NE(alive, 0);
    EXPECT_EQ(send(alive, 16, 40, attacker), "Unknown request ID");
    EXPECT_EQ(ended.size(), endedBefore + 1);
    EXPECT_FALSE(tracker.contains(alive));
}

// An address's ended requests still waiting for storage fill its share while what its requests in
// progress hold does not: its request is told to wait (sent again once they are stored), never
// ended, and is not ended as quiet when the room is short, as that would give back none of it.
// What the address's requests in progress hold follows their records as they are let go, and every
// way a request leaves the table.
TEST_F(TrackerGate, DataWaitingForStorageMakesARequestWaitNotEnd)
{
    OxZmqTest::LogCapture log;
    const qint64 startHeld = ZMQ::RequestTracker::startCost(honest) + 500;
    for (qint64 id = 1; id <= 4; ++id)
        ASSERT_TRUE(start(id, honest));
    EXPECT_EQ(tracker.inProgress(honest), 4 * startHeld);
    // Three of them stored with a record each; their charges stay in `held`, as a lagging storage
    // keeps them.
    for (qint64 id = 1; id <= 3; ++id) {
        ASSERT_EQ(send(id, 20, Record, honest), "ACK");
        ASSERT_EQ(send(id, 12, 500, honest, true), "ACK");
        ASSERT_TRUE(tracker.untrack(id));
    }
    EXPECT_EQ(tracker.inProgress(honest), startHeld);
    const std::string refusal = tracker.storage().refusal(Kind::RequestData);
    EXPECT_EQ(send(4, 20, Record, honest), refusal);
    EXPECT_EQ(send(4, 20, Record, honest), refusal);
    EXPECT_TRUE(tracker.contains(4));
    EXPECT_TRUE(ended.isEmpty());

    // Another address fills the room: the quiet request of the first is not what holds it.
    ASSERT_TRUE(start(100, attacker));
    ASSERT_EQ(send(100, 20, Record, attacker), "ACK");
    ASSERT_GE(heldBytes(), Bound);
    tracker.setIdleTimeout(VTime::Duration(30, 0));
    const VTime::Timestamp now = VTime::monotonicClock() + VTime::Duration(300, 0);
    tracker.find(4)->last = now - VTime::Duration(60, 0);
    EXPECT_EQ(tracker.expireIdle(now), 0);
    EXPECT_TRUE(tracker.contains(4));

    // Once they are stored, the same message is taken.
    for (qint64 id = 1; id <= 3; ++id)
        held.remove(id);
    EXPECT_EQ(send(4, 20, Record, honest), "ACK");
    EXPECT_EQ(tracker.inProgress(honest), startHeld + Record);
    // Records let go while their request goes on (a consumer that keeps none) hold nothing more.
    held.remove(4);
    EXPECT_EQ(tracker.inProgress(honest), ZMQ::RequestTracker::startCost(honest));
    ASSERT_EQ(send(4, 21, Record, honest), "ACK");
    // A start sent again keeps its cost; its data goes on to storage.
    ASSERT_TRUE(tracker.track(4, honest));
    EXPECT_EQ(tracker.inProgress(honest), ZMQ::RequestTracker::startCost(honest));
    tracker.expireRequests(VTime::Duration(0, 0), now);
    EXPECT_EQ(tracker.size(), 0);
    EXPECT_EQ(tracker.inProgress(honest), 0);
    EXPECT_EQ(tracker.inProgress(attacker), 0);
    EXPECT_EQ(log.count("holds more request data than its share"), 0);
}

// Starts are tracked against the room and the address's share: a node starting without end fills
// the bound and is then refused at its share, another address is not. That one start of the other
// address costs the first only what it holds, not half the room: once the first ends a hundred of
// its starts, it takes 99 again, the room less that one start.
TEST_F(TrackerGate, StartsAreBoundedByTheRoomAndTheAddressShare)
{
    qint64 id = 1;
    while (tracker.track(id, attacker) && id < 100000)
        ++id;
    EXPECT_LT(id, 100000);
    const qint64 cost = ZMQ::RequestTracker::startCost(attacker);
    EXPECT_LE(tracker.size() * cost, Bound);
    const qint64 other = id + 1;
    EXPECT_TRUE(tracker.track(other, honest));
    for (qint64 gone = 1; gone <= 100; ++gone)
        tracker.untrack(gone);
    qint64 again = 0;
    while (again < 1000 && tracker.track(other + 1 + again, attacker))
        ++again;
    EXPECT_EQ(again, 99);
    EXPECT_TRUE(tracker.track(other + 2000, honest));
}

// Five addresses, IPv4 hosts and IPv6 /64s alike, each start one request and fill it with two
// records just under one request's own bound, then trickle: together they hold past twice the
// bound, where every new request used to be refused. Data that takes an address past its fair
// share now waits once all request data passes the bound and one request's bound, so that the
// fair shares keep their room: a sixth address's requests are taken whole, one after the other,
// and an address within its fair share is never refused while another holds more. The addresses
// past their shares are told to wait, never ended: what they hold was taken.
TEST_F(TrackerGate, AddressesPastTheirFairSharesWaitBeforeOneWithinItsShareIsRefused)
{
    const QString holders[] = {QStringLiteral("10.0.0.11"), QStringLiteral("2001:db8:1:1::/64"),
                               QStringLiteral("10.0.0.12"), QStringLiteral("2001:db8:1:2::/64"),
                               QStringLiteral("10.0.0.13")};
    const std::string wait = tracker.storage().refusal(Kind::RequestData);
    // Two records each, seven eighths of the record cap: 1.75 MiB, under one request's 2 MiB.
    const qint64 record = Record * 7 / 8;
    int taken = 0, waited = 0;
    for (qint64 n = 0; n < 5; ++n) {
        ASSERT_TRUE(start(n + 1, holders[n]));
        for (int kind : {20, 21}) {
            const std::string reply = send(n + 1, kind, record, holders[n]);
            ASSERT_TRUE(reply == "ACK" || reply == wait) << n << ": " << reply;
            (reply == "ACK" ? taken : waited)++;
        }
    }
    // The gate is past its bound, and the later holders were told to wait.
    EXPECT_GE(heldBytes(), Bound);
    EXPECT_GE(waited, 1);
    EXPECT_GE(taken, 6);

    for (qint64 id = 100; id < 120; ++id) {
        SCOPED_TRACE(id);
        const Orrery::PendingBytes::Share share = tracker.storage().pending(Kind::RequestData).shareOf(honest);
        ASSERT_LT(share.held, share.share);
        ASSERT_TRUE(start(id, honest));
        EXPECT_EQ(send(id, 20, 20000, honest), "ACK");
        EXPECT_EQ(send(id, 12, 500, honest, true), "ACK");
        ASSERT_TRUE(tracker.untrack(id));
        // Stored: the records go.
        held.remove(id);
        // A trickle of a holder past its share waits; its request stays.
        for (qint64 n = 0; n < 5; ++n) {
            const Orrery::PendingBytes::Share of = tracker.storage().pending(Kind::RequestData).shareOf(holders[n]);
            const std::string reply = send(n + 1, 16, 40, holders[n]);
            if (of.held + 40 <= of.share)
                EXPECT_EQ(reply, "ACK") << n;
            else
                EXPECT_TRUE(reply == "ACK" || reply == wait) << n << ": " << reply;
        }
    }
    EXPECT_TRUE(ended.isEmpty());
    EXPECT_LE(heldBytes(), Bound + 2 * Record + Bound);
}

// Addresses come one after another, each filling its request to the fair share of its moment: the
// shares shrink as they come, so the first ones end up far past theirs, and all request data
// meets the ceiling. Data of the next address within its share then has the address most above
// its share pay: its biggest request in progress ends (stored as far as it came), nobody else's,
// and the data waits until storage has taken what ended, then is taken. Asked again before that,
// nothing more ends.
TEST_F(TrackerGate, DataWithinAShareAtTheCeilingEndsTheRequestsMostAboveTheirShares)
{
    OxZmqTest::LogCapture log;
    const qint64 record = Record / 4;
    const auto addressOf = [](qint64 n) { return QStringLiteral("10.0.1.%1").arg(n); };
    const auto shareOf = [&](const QString& peer) {
        return tracker.storage().pending(Kind::RequestData).shareOf(peer);
    };
    // Each address's request, started and filled while its records keep it within its share.
    qint64 refusedWithin = 0;
    for (qint64 n = 1; n <= 16 && !refusedWithin; ++n) {
        const QString peer = addressOf(n);
        ASSERT_TRUE(start(n, peer)) << n;
        while (shareOf(peer).held + record <= shareOf(peer).share) {
            const std::string reply = send(n, 20, record, peer);
            if (reply != "ACK") {
                ASSERT_EQ(reply, tracker.storage().refusal(Kind::RequestData)) << n;
                refusedWithin = n;
                break;
            }
        }
    }
    ASSERT_NE(refusedWithin, 0) << "the ceiling was never met";
    EXPECT_GT(heldBytes() + record, tracker.storage().ceiling());
    // The first address holds most past its share: its request alone ended.
    EXPECT_EQ(ended, QList<qint64>{1});
    EXPECT_FALSE(tracker.contains(1));
    EXPECT_EQ(log.count("request data within the fair share of another address met the ceiling"), 1);
    const std::string wait = tracker.storage().refusal(Kind::RequestData);
    const QString peer = addressOf(refusedWithin);
    EXPECT_EQ(send(refusedWithin, 20, record, peer), wait);
    EXPECT_EQ(ended, QList<qint64>{1});
    // Stored: the room is there.
    held.remove(1);
    EXPECT_EQ(send(refusedWithin, 20, record, peer), "ACK");
    EXPECT_EQ(send(refusedWithin, 12, 500, peer, true), "ACK");
    for (qint64 n = 2; n < refusedWithin; ++n)
        EXPECT_TRUE(tracker.contains(n)) << n;
    EXPECT_EQ(tracker.allInProgress(), [&] {
        qint64 all = 0;
        for (qint64 n = 1; n <= refusedWithin; ++n)
            all += tracker.inProgress(addressOf(n));
        return all;
    }());
}

// Only a request whose data was taken and that has sent nothing for longer than the idle time-out
// gives its room back, and only while the room is short and its address holds its share: a
// request without data, a refused one, one past its end data, and a quiet request of an address
// within its share while another address holds more stay for the request time-out.
TEST_F(TrackerGate, QuietRequestsGiveTheirRoomBackOnlyWhenTheRoomIsShort)
{
    OxZmqTest::LogCapture log;
    // Records as large as the bound: one request may fill it.
    tracker.storage().setDataBound(Record);
    tracker.setIdleTimeout(VTime::Duration(30, 0));
    using Admission = ZMQ::RequestTracker::Admission;
    const VTime::Timestamp now = VTime::monotonicClock() + VTime::Duration(300, 0);
    const auto quietFor = [&](qint64 id, VTime::Duration quiet) { tracker.find(id)->last = now - quiet; };

    // The honest address: one long request quiet for a minute, within its share.
    ASSERT_TRUE(start(1, honest));
    quietFor(1, VTime::Duration(60, 0));
    // The room is not short: nobody's quiet request ends.
    EXPECT_EQ(tracker.expireIdle(now), 0);

    // The other address fills the bound with requests of every state.
    const struct {
        qint64 id;
        Admission admission;
        VTime::Duration quiet;
        bool ends;
    } cases[] = {
        {2, Admission::Admitted, VTime::Duration(30, 1), true},
        {3, Admission::Admitted, VTime::Duration(30, 0), false}, // exactly at it
        {4, Admission::Open, VTime::Duration(300, 0), false},
        {5, Admission::Refused, VTime::Duration(300, 0), false},
        {6, Admission::Closed, VTime::Duration(300, 0), false},
        {7, Admission::Admitted, VTime::Duration(31, 0), true},
    };
    for (const auto& c : cases) {
        if (c.admission == Admission::Admitted) {
            ASSERT_TRUE(start(c.id, attacker));
        } else {
            ASSERT_TRUE(tracker.track(c.id, attacker));
            tracker.find(c.id)->admission = c.admission;
        }
    }
    // Up to what the address may hold: one request's bound, the whole bound here.
    EXPECT_EQ(send(2, 20, 2 * Record, attacker), "ACK");
    const qint64 left = 2 * (2 * Record) - tracker.storage().pending(Kind::RequestData).shareOf(attacker).held;
    ASSERT_GT(left, 0);
    EXPECT_EQ(send(3, 20, left, attacker), "ACK");
    ASSERT_GE(heldBytes(), Bound);
    for (const auto& c : cases)
        quietFor(c.id, c.quiet);

    EXPECT_EQ(tracker.expireIdle(now), 2);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (QList<qint64>{2, 7}));
    EXPECT_TRUE(tracker.contains(1));
    for (const auto& c : cases)
        EXPECT_EQ(tracker.contains(c.id), !c.ends) << c.id;
    EXPECT_EQ(log.count("sent nothing for 30 seconds while its data held room for storage"), 1);
}

} // namespace

namespace {

// The heap bytes in use (small blocks and mapped ones).
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
}

// What tracked starts hold on the heap, against what each is charged: as the socket does, each
// start comes with an address text of its own. Starts of many addresses and of an IPv6 /64 cost
// alike.
TEST(RequestTracker, AStartIsChargedWhatItHolds)
{
    for (const QString& address : {QStringLiteral("127.0.0.2"), QStringLiteral("2001:db8:1:2::/64")}) {
        SCOPED_TRACE(address.toStdString());
        ZMQ::PhpReal php;
        php.setStorageBound(qint64(1) << 30);
        auto tracker = std::make_unique<ZMQ::RequestTracker>();
        tracker->storage().setBoundSources(&php, nullptr);
        constexpr int starts = 50000;
        const qint64 before = heapInUse();
        for (int id = 1; id <= starts; ++id)
            ASSERT_TRUE(tracker->track(id, QString(address.constData(), address.size())));
        const qint64 held = (heapInUse() - before) / starts;
        const qint64 charged = tracker->storage().pending(ZMQ::StorageGate::Kind::RequestData).held() / starts;
        std::printf("[ figures  ] a start holds %lld bytes, charged %lld\n", (long long)held, (long long)charged);
        EXPECT_GE(charged, held);
        EXPECT_LE(charged, held * 5 / 4);
    }
}

} // namespace
