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
#include <map>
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

// What a warning's lines tell: its lines in full (those that contain `full`), the counts of the count
// lines that name one key ("<what> from <key>: N more ..."), and the count lines past the interval's
// lines ("<what>: N more ..., from K keys; most from '<key>' (n), ...") with the counts they name.
struct Told {
    qint64 full = 0;
    qint64 key_lines = 0;
    qint64 by_key = 0;
    qint64 pooled_lines = 0;
    qint64 pooled = 0;
    QStringList pooled_from; // "5,001 keys"
    std::map<QString, qint64> named;

    Told(const OrreryTest::LogCapture& log, const QString& what, const QString& full_text)
    {
        const QRegularExpression key_line(QRegularExpression::escape(what) +
                                          QStringLiteral(" from (\\S+): ([0-9,]+) more since the last warning$"));
        const QRegularExpression pooled_line(QRegularExpression::escape(what) +
                                             QStringLiteral(": ([0-9,]+) more since the last warning, from ([^;]+); "
                                                            "most from (.*)$"));
        const QRegularExpression name(QStringLiteral("'([^']*)' \\(([0-9,]+)\\)"));
        const auto number = [](QString text) { return text.remove(QLatin1Char(',')).toLongLong(); };
        for (const QString& line : log.lines()) {
            if (const QRegularExpressionMatch m = key_line.match(line); m.hasMatch()) {
                ++key_lines;
                by_key += number(m.captured(2));
                named[m.captured(1)] += number(m.captured(2));
            } else if (const QRegularExpressionMatch p = pooled_line.match(line); p.hasMatch()) {
                ++pooled_lines;
                pooled += number(p.captured(1));
                pooled_from << p.captured(2);
                for (auto it = name.globalMatch(p.captured(3)); it.hasNext();) {
                    const QRegularExpressionMatch n = it.next();
                    named[n.captured(1)] += number(n.captured(2));
                }
            } else if (line.contains(full_text)) {
                ++full;
            }
        }
    }
};

TEST(RateWarning, CountsEveryOneFromManyThreads)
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
    // Every one counted is told, in a count line of its key or in the interval's count.
    const Told lines(log, QStringLiteral("Frames"), QString());
    EXPECT_EQ(told + lines.by_key + lines.pooled, threads_count * per_thread);
    EXPECT_LE(told + lines.key_lines, Orrery::RateWarning::MAX_LINES);
}

// Far more keys than the table holds, each back only after the table has turned over, and one key
// that keeps coming among them: the interval's lines stay within their bound (the others of the
// interval are counted in one line), every one is counted, and the key that keeps coming is named
// with all of its own.
TEST(RateWarning, FarMoreKeysThanItsTableAreCountedAndTheOneWithMostNamed)
{
    OrreryTest::LogCapture log;
    constexpr int keys = 5000, rounds = 10, heavy_every = 20;
    {
        Orrery::RateWarning warning("Failed logins", 600000);
        qint64 told = 0, occurrences = 0, heavy = 0;
        for (int round = 0; round < rounds; ++round)
            for (int i = 0; i < keys; ++i) {
                told += warning.warn(QStringLiteral("10.%1.%2.1").arg(i / 250).arg(i % 250)) ? 1 : 0;
                ++occurrences;
                if (i % heavy_every == 0) {
                    told += warning.warn(QStringLiteral("10.99.99.99")) ? 1 : 0;
                    ++occurrences;
                    ++heavy;
                }
            }
        EXPECT_EQ(told + warning.suppressed(), occurrences);
        // No line per occurrence while they come: at most the interval's lines.
        EXPECT_LE(log.lines().size(), Orrery::RateWarning::MAX_LINES + 1);
        warning.flush();

        const Told lines(log, QStringLiteral("Failed logins"), QString());
        EXPECT_EQ(told + lines.by_key + lines.pooled, occurrences);
        EXPECT_LE(told + lines.key_lines, Orrery::RateWarning::MAX_LINES);
        EXPECT_EQ(lines.pooled_lines, 1) << log.lines().join('\n').toStdString();
        EXPECT_EQ(lines.pooled_from, QStringList{QStringLiteral("5,001 keys")});
        // Its first in full, all of its others named with it.
        const auto named = lines.named.find(QStringLiteral("10.99.99.99"));
        ASSERT_NE(named, lines.named.end());
        EXPECT_EQ(named->second, heavy - 1);
        EXPECT_LE(log.lines().size(), Orrery::RateWarning::MAX_LINES + 1);
    }
}

// Keys that come and go in one interval, more than the table holds, their failures counted in pieces
// as each leaves and comes back: the interval's count line names the keys with the most, each with
// the true count of what that line counts of it (with its lines in full and its own count lines, all
// of its own), and the guesser among them first with all of its own.
TEST(RateWarning, TheIntervalsCountLineNamesTheKeysWithMostWithTheirTrueCounts)
{
    const auto address = [](int i) {
        return QStringLiteral("Websocket clients refused from 127.%1.%2.1").arg(10 + i / 250).arg(i % 250);
    };
    const QString guesser = QStringLiteral("Websocket clients refused from 127.9.9.9");
    const QString late = QStringLiteral("Websocket clients refused from 127.8.8.8");
    struct Case {
        const char* name;
        int addresses;
        int rounds;  // each address once a round
        int guesses; // spread evenly over the rounds, after the interval's lines are spent
        int late;    // of another key, at the end, after all the others
    };
    const Case cases[] = {
        // Refused upgrades from 5,500 addresses, two each, and a guesser's ten among them.
        {"5,500 addresses", 5500, 2, 10, 0},
        // More different keys in the interval than its count line counts one by one, and a key
        // that first comes after them.
        {"past the count line's table", Orrery::RateWarning::COUNTED_KEYS + 3000, 1, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrreryTest::LogCapture log;
        std::map<QString, qint64> sent, in_full;
        {
            Orrery::RateWarning warning(std::string(), 600000);
            const auto warn = [&](const QString& key) {
                ++sent[key];
                in_full[key] += warning.warn(key) ? 1 : 0;
            };
            const qint64 all = qint64(c.addresses) * c.rounds;
            const qint64 every = all / c.guesses;
            for (qint64 n = 0; n < all; ++n) {
                warn(address(int(n % c.addresses)));
                if (n % every == every / 2)
                    warn(guesser);
            }
            for (int n = 0; n < c.late; ++n)
                warn(late);
        }
        // Each count line: "<key>: N more since the last warning", or the interval's, past its lines:
        // "Warnings of K keys: N more since the last warning; most '<key>' (n), ...".
        const QRegularExpression logged(QStringLiteral("^\\S+ \\S+ \\S+ +\\[[0-9]+\\] \\S+:[0-9]+: (.*)$"));
        const QRegularExpression key_line(QStringLiteral("^(.*): ([0-9,]+) more since the last warning$"));
        const QRegularExpression pooled_line(QStringLiteral("^Warnings of [^:]+: [0-9,]+ more since the last warning; most (.*)$"));
        const QRegularExpression name(QStringLiteral("'([^']*)' \\(([0-9,]+)\\)"));
        const auto number = [](QString text) { return text.remove(QLatin1Char(',')).toLongLong(); };
        std::map<QString, qint64> counted, named;
        for (const QString& whole : log.lines()) {
            const QString line = logged.match(whole).captured(1);
            if (const QRegularExpressionMatch p = pooled_line.match(line); p.hasMatch()) {
                for (auto it = name.globalMatch(p.captured(1)); it.hasNext();) {
                    const QRegularExpressionMatch n = it.next();
                    named[n.captured(1)] += number(n.captured(2));
                }
            } else if (const QRegularExpressionMatch m = key_line.match(line); m.hasMatch()) {
                counted[m.captured(1)] += number(m.captured(2));
            }
        }
        ASSERT_EQ(named.size(), std::size_t(Orrery::RateWarning::NAMED_KEYS)) << log.lines().join('\n').toStdString();
        EXPECT_EQ(in_full[guesser], 0);
        EXPECT_EQ(named[guesser], c.guesses);
        EXPECT_EQ(named[late], c.late);
        for (const auto& [key, count] : named)
            EXPECT_EQ(in_full[key] + counted[key] + count, sent[key]) << key.toStdString();
    }
}

// Each warning's table hashes its keys with a seed of its own, not with the one that
// std::hash<QString> gives every process alike: nobody can choose keys that meet in one bucket.
TEST(RateWarning, EachWarningSeedsItsTablesHash)
{
    Orrery::RateWarning first("First"), second("Second");
    int same = 0, unseeded = 0;
    for (int i = 0; i < 64; ++i) {
        const QString key = QStringLiteral("10.0.%1.1").arg(i);
        EXPECT_EQ(first.key_hash(key), first.key_hash(key));
        same += first.key_hash(key) == second.key_hash(key) ? 1 : 0;
        unseeded += first.key_hash(key) == std::hash<QString>{}(key) ? 1 : 0;
    }
    EXPECT_EQ(same, 0);
    EXPECT_EQ(unseeded, 0);
}

// Past its lines, an interval's counts are told at the interval's end, with no later one: the keys
// with the most in lines of their own, the others in one line that names a few, escaped.
TEST(RateWarning, TellsTheCountsPastTheLinesAtTheIntervalsEnd)
{
    OrreryTest::LogCapture log;
    Orrery::RateWarning warning(std::string(), 500);
    constexpr int kinds = 2 * Orrery::RateWarning::MAX_LINES + 50;
    qint64 told = 0;
    for (int i = 0; i < kinds; ++i)
        told += warning.warn(QStringLiteral("Bad name 'n%1'\n").arg(i)) ? 1 : 0;
    const QRegularExpression key_line(QStringLiteral(": ([0-9,]+) more since the last warning$"));
    const QRegularExpression pooled_line(
        QStringLiteral("Warnings of ([0-9,]+) keys?: ([0-9,]+) more since the last warning; most (.*)$"));
    QString pooled;
    const auto all_told = [&] {
        qint64 sum = told;
        for (const QString& line : log.lines()) {
            if (const QRegularExpressionMatch m = key_line.match(line); m.hasMatch()) {
                sum += m.captured(1).toLongLong();
            } else if (const QRegularExpressionMatch p = pooled_line.match(line); p.hasMatch()) {
                sum += p.captured(2).remove(QLatin1Char(',')).toLongLong();
                pooled = p.captured(3);
            }
        }
        return sum == kinds;
    };
    ASSERT_TRUE(wait_for(all_told)) << log.lines().join('\n').toStdString();
    ASSERT_FALSE(pooled.isEmpty()) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(pooled.startsWith(QStringLiteral("'Bad name \\'n"))) << pooled.toStdString();
    EXPECT_TRUE(pooled.contains(QStringLiteral("\\'\\n' (1)"))) << pooled.toStdString();
    EXPECT_EQ(pooled.count(QStringLiteral(" (1)")), Orrery::RateWarning::NAMED_KEYS) << pooled.toStdString();
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
    // Quiet for an interval after its count: the next one is told in full again.
    ASSERT_TRUE(wait_for([&] { return warning.warn(QStringLiteral("Bad name 'n0'\n")); }));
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
