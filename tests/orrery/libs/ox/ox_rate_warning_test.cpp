// Warnings a peer can repeat: the first of each key told, the others counted, the count told after
// the interval (with or without a later one) and at the end.

#include <ox_rate_warning.h>

#include "../../../tools/log_capture/log_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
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
    // A busy machine may end an interval within the loop: each one told in full or counted.
    int told = 0;
    for (int i = 0; i < 1000; ++i)
        told += warning.warn("Invalid method") ? 1 : 0;
    const auto counted_all = [&] {
        static const QRegularExpression count_line(QStringLiteral("Invalid method: ([0-9,]+) more since the last warning"));
        qint64 sum = told;
        for (const QString& line : log.lines())
            if (const QRegularExpressionMatch m = count_line.match(line); m.hasMatch())
                sum += m.captured(1).remove(QLatin1Char(',')).toLongLong();
        return sum;
    };
    ASSERT_TRUE(wait_for([&] { return counted_all() == 1000; })) << log.lines().join('\n').toStdString();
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

// The count lines that name `key` ("<what> from <key>: N more ..."), added up.
qint64 counted(const OrreryTest::LogCapture& log, const QString& what)
{
    static const QRegularExpression count_line(QStringLiteral(" from (\\S+): ([0-9,]+) more since the last warning"));
    qint64 sum = 0;
    for (const QString& line : log.lines()) {
        if (!line.contains(what))
            continue;
        const QRegularExpressionMatch m = count_line.match(line);
        if (m.hasMatch())
            sum += m.captured(2).remove(QLatin1Char(',')).toLongLong();
    }
    return sum;
}

TEST(RateWarning, CountsEveryOneFromManyThreadsAndNamesEveryKeyItCounts)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning("Frames", 60000);
    std::atomic<int> told{0};
    std::vector<std::thread> threads;
    // More keys than the table holds: they come and go while the threads run.
    constexpr int threads_count = 4, per_thread = 20000;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                told += warning.warn(QString::number((t * per_thread + i) % 3000)) ? 1 : 0;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(told + warning.suppressed(), threads_count * per_thread);
    warning.flush();
    // Every one counted is told in a line that names its key; none in a count without a name.
    EXPECT_EQ(told + counted(log, QStringLiteral("Frames from ")), threads_count * per_thread);
    EXPECT_EQ(log.count(QStringLiteral("Frames: ")), 0);
}

TEST(RateWarning, AFullTableLetsItsLeastRecentlyUsedKeyGoWithItsOwnCount)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning("Failed logins", 60000);
    ASSERT_TRUE(warning.warn(QStringLiteral("10.9.9.9")));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(warning.warn(QStringLiteral("10.9.9.9")));
    ASSERT_TRUE(warning.warn(QStringLiteral("10.8.8.8")));
    EXPECT_FALSE(warning.warn(QStringLiteral("10.8.8.8")));
    // A flood of new keys fills the table; 10.8.8.8 keeps coming back, 10.9.9.9 does not.
    for (int i = 0; i < Orrery::RateWarning::MAX_KEYS - 2; ++i) {
        EXPECT_TRUE(warning.warn(QStringLiteral("flood-%1").arg(i)));
        if (i % 100 == 0)
            warning.warn(QStringLiteral("10.8.8.8"));
    }
    EXPECT_FALSE(log.contains(QStringLiteral("from 10.9.9.9")));
    EXPECT_TRUE(warning.warn(QStringLiteral("flood-new")));
    EXPECT_EQ(log.count(QStringLiteral("Failed logins from 10.9.9.9: 4 more since the last warning")), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("from 10.8.8.8")));
    // A key that left and comes back is told in full again.
    EXPECT_TRUE(warning.warn(QStringLiteral("10.9.9.9")));
    warning.flush();
    EXPECT_EQ(counted(log, QStringLiteral("from 10.8.8.8")), 1 + (Orrery::RateWarning::MAX_KEYS - 2 + 99) / 100);
}

// The last warning going on one thread while a new one is made on another: the destructor returns
// without waiting for the new one's end.
TEST(RateWarning, TheLastOneGoesWhileANewOneLivesOnAnotherThread)
{
    constexpr int trials = 100;
    for (int trial = 0; trial < trials; ++trial) {
        std::atomic<int> ready{0};
        std::atomic<bool> gone{false};
        bool saw_it_go = false;
        std::thread maker([&] {
            ++ready;
            while (ready < 2) {
            }
            Orrery::RateWarning fresh("Fresh", 1000);
            // Held until the other one is gone: a destructor that waited for this one would only
            // return after the deadline let it go.
            saw_it_go = wait_for([&] { return gone.load(); }, 10000);
        });
        {
            Orrery::RateWarning last("Last", 1000);
            ++ready;
            while (ready < 2) {
            }
        }
        gone = true;
        maker.join();
        ASSERT_TRUE(saw_it_go) << "trial " << trial;
    }
}

} // namespace
