// The hand-off from the socket worker to the main thread under a stream that never pauses.

#include "ox_zmq_handoff.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>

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
