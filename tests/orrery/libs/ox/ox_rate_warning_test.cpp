// Warnings a peer can repeat: the first of each key told, the others counted, the count told after
// the interval (with or without a later one) and at the end.

#include <ox_rate_warning.h>

#include "../../../tools/log_capture/log_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

bool wait_for(const std::function<bool()>& condition, int timeout_ms = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

TEST(RateWarning, TellsTheFirstOfEachKeyAndCountsTheOthers)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning("Invalid frames", 60000);
    EXPECT_TRUE(warning.warn(QStringLiteral("10.0.0.1")));
    EXPECT_TRUE(warning.warn(QStringLiteral("10.0.0.2")));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(warning.warn(QStringLiteral("10.0.0.1")));
    EXPECT_FALSE(warning.warn(QStringLiteral("10.0.0.2")));
    EXPECT_EQ(warning.suppressed(), 6);
    EXPECT_EQ(log.count(QStringLiteral("more since the last warning")), 0);
    warning.flush();
    EXPECT_EQ(log.count(QStringLiteral("Invalid frames from 10.0.0.1: 5 more since the last warning")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Invalid frames from 10.0.0.2: 1 more since the last warning")), 1);
    // Told once: a second flush has nothing to tell.
    warning.flush();
    EXPECT_EQ(log.count(QStringLiteral("more since the last warning")), 2);
}

TEST(RateWarning, TellsTheCountAfterTheIntervalEvenWithNoLaterOne)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning(std::string(), 100);
    ASSERT_TRUE(warning.warn("Invalid method"));
    for (int i = 0; i < 1000; ++i)
        warning.warn("Invalid method");
    ASSERT_TRUE(wait_for([&] { return log.contains(QStringLiteral("more since the last warning")); }));
    EXPECT_TRUE(log.contains(QStringLiteral("Invalid method: 1,000 more since the last warning")))
        << log.lines().join('\n').toStdString();
    // Quiet for an interval after the count: the next one is told in full again.
    ASSERT_TRUE(wait_for([&] { return warning.warn("Invalid method"); }));
}

TEST(RateWarning, TellsTheLastCountAtItsEnd)
{
    OrreryTest::LogCapture log;
    {
        Orrery::RateWarning warning("Refused logins", 60000);
        warning.warn();
        warning.warn();
        warning.warn();
    }
    EXPECT_TRUE(log.contains(QStringLiteral("Refused logins: 2 more since the last warning")));
}

TEST(RateWarning, CountsEveryOneFromManyThreadsAndBoundsItsKeys)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning("Frames", 60000);
    std::atomic<int> told{0};
    std::vector<std::thread> threads;
    constexpr int threads_count = 4, per_thread = 20000;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                told += warning.warn(QString::number((t * per_thread + i) % 3000)) ? 1 : 0;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(told + warning.suppressed(), threads_count * per_thread);
    // Past the bound on keys, the newcomers share one: at most that many are told in full.
    EXPECT_LE(told.load(), Orrery::RateWarning::MAX_KEYS + 1);
}

} // namespace
