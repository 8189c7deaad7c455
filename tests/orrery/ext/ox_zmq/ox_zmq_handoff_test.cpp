// The hand-off from the socket worker to the main thread under a stream that never pauses.

#include "ox_zmq_handoff.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "ox_zmq_handoff_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Every delivery appends the next, as a worker faster than the main thread does, until `stop`
// or the limit.
struct Stream {
    ZMQ::Handoff handoff;
    QList<int> delivered;
    bool stop = false;
    static constexpr int limit = 200000;

    void post(int n)
    {
        handoff.post([this, n] {
            delivered << n;
            if (!stop && n + 1 < limit)
                post(n + 1);
        });
    }
};

} // namespace

TEST(Handoff, AStreamOfRecordsLeavesTheEventLoopItsOtherWork)
{
    ensureApplication();
    Stream stream;
    stream.post(0);
    bool other = false;
    QMetaObject::invokeMethod(
        &stream.handoff, [&] { other = stream.stop = true; }, Qt::QueuedConnection);
    while (!other)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // The other event ran after a batch or two, not after the whole stream.
    EXPECT_LT(stream.delivered.size(), 10);
    for (qsizetype i = 0; i < stream.delivered.size(); ++i)
        ASSERT_EQ(stream.delivered[i], i);
}

TEST(Handoff, TheStopDeliversEverythingEvenWhileItKeepsComing)
{
    ensureApplication();
    Stream stream;
    stream.post(0);
    stream.handoff.deliver();
    ASSERT_EQ(stream.delivered.size(), Stream::limit);
    EXPECT_EQ(stream.delivered.last(), Stream::limit - 1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(stream.delivered.size(), Stream::limit);
}

// Deliveries hold records by shared handles, as the relays do: each runs once and lets its record
// go once, whether kept in place or, too large for that, on the heap, and however often the
// pending list grows under them.
TEST(Handoff, EveryDeliveryRunsAndLetsItsRecordGoOnce)
{
    ensureApplication();
    ZMQ::Handoff handoff;
    auto record = std::make_shared<int>(7);
    QList<int> delivered;
    constexpr int count = 1000;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            handoff.post([record, i, &delivered] { delivered << i + *record - 7; });
        } else {
            std::array<qint64, 16> large{};
            large[15] = i;
            handoff.post([record, large, &delivered] { delivered << int(large[15]) + *record - 7; });
        }
    }
    EXPECT_EQ(record.use_count(), count + 1);
    handoff.deliver();
    ASSERT_EQ(delivered.size(), count);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(delivered[i], i);
    EXPECT_EQ(record.use_count(), 1);
}

// The worker's posts wait for its flush to wake the main thread; a post from any other thread
// wakes it at once, and the order of the records stays the order of their posts.
TEST(Handoff, TheDeferringThreadsRecordsArriveAtItsFlushInOrder)
{
    ensureApplication();
    ZMQ::Handoff handoff;
    QList<int> delivered;
    std::unique_ptr<QThread> worker(QThread::create([&handoff, &delivered] {
        for (int i = 0; i < 100; ++i)
            handoff.post([i, &delivered] { delivered << i; });
        handoff.flush();
    }));
    handoff.defer_wakeups_from(worker.get());
    worker->start();
    ASSERT_TRUE(worker->wait(QDeadlineTimer(30000)));
    QDeadlineTimer deadline(30000);
    while (delivered.size() < 100 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    ASSERT_EQ(delivered.size(), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(delivered[i], i);

    // From this thread, not the deferring one: no flush is needed.
    handoff.post([&delivered] { delivered << 100; });
    deadline = QDeadlineTimer(30000);
    while (delivered.size() < 101 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(delivered.size(), 101);

    // The worker owes its wake-up (no flush yet, say it waits for a lock): another thread's post
    // wakes the main thread for both records, in order.
    std::unique_ptr<QThread> owing(QThread::create([&handoff, &delivered] { handoff.post([&delivered] { delivered << 101; }); }));
    handoff.defer_wakeups_from(owing.get());
    owing->start();
    ASSERT_TRUE(owing->wait(QDeadlineTimer(30000)));
    handoff.post([&delivered] { delivered << 102; });
    deadline = QDeadlineTimer(30000);
    while (delivered.size() < 103 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(delivered, (QList<int>{delivered.mid(0, 101) + QList<int>{101, 102}}));
}
