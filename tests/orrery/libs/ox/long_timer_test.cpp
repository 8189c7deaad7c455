// The long timer: periods beyond QTimer's int milliseconds keep their length; a period longer than
// a step fires once, when all of it has passed.

#include <ox_long_timer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

using namespace std::chrono_literals;
using VornPHPX::LongTimer;

namespace {

void ensure_app()
{
    static int argc = 1;
    static char name[] = "long_timer_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

} // namespace

TEST(LongTimer, PeriodsOfAnyLengthKeepTheirLength)
{
    ensure_app();
    LongTimer timer;
    // 35,792 and 71,583 minutes overflow an int of milliseconds; INT_MAX minutes is the most a
    // directive takes.
    for (const std::chrono::minutes period : {35'791min, 35'792min, 71'583min, std::chrono::minutes(INT_MAX)}) {
        SCOPED_TRACE(period.count());
        timer.start(period);
        EXPECT_TRUE(timer.isActive());
        EXPECT_EQ(timer.interval(), std::chrono::milliseconds(period).count());
        EXPECT_GT(timer.remaining(), std::chrono::milliseconds(period) - 60s);
        EXPECT_LE(timer.remaining(), std::chrono::milliseconds(period));
    }
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.remaining(), 0ms);
}

TEST(LongTimer, ALongPeriodIsWaitedInStepsAndFiresOnce)
{
    ensure_app();
    LongTimer timer(nullptr, 20ms);
    QSignalSpy fired(&timer, &LongTimer::timeout);
    QElapsedTimer elapsed;
    elapsed.start();
    timer.start(120ms);
    ASSERT_TRUE(fired.wait(5000));
    EXPECT_GE(elapsed.elapsed(), 115); // the steps of 20 ms did not fire it
    EXPECT_EQ(fired.count(), 1);
    EXPECT_FALSE(timer.isActive());

    // A negative period fires at once.
    timer.start(-5ms);
    ASSERT_TRUE(fired.wait(5000));
    EXPECT_EQ(fired.count(), 2);
}
