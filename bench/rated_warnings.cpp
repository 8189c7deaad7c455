// What a rated warning (Orrery::RateWarning, as failed logins and refused WebSocket upgrades use it)
// tells of a slower guesser among many addresses, and what keys chosen to meet in one bucket cost it.
//
// 1. How many addresses hide a slower guesser: N addresses each fail twice in a row once per
//    interval and a guesser fails once per interval, each at a random moment of it, for a number of
//    intervals; printed per N: the guesser's failures, those the log tells under its address (its
//    lines in full, its own count lines, its name in an interval's count line), and the lines per
//    interval. The interval is shortened (-i) so that a run takes seconds: the warning's bounds are
//    per interval, not per second.
// 2. Keys chosen to meet in one bucket of std::hash<QString>, which seeds every process alike: the
//    time of a warning (warn) with them, against the same warning with as many keys not chosen (the
//    floor), and their ratio; and, for scale, a bare std::unordered_map<QString> with that hash
//    looking the chosen keys up.
//   rated_warnings [-i interval ms (200)] [-r intervals (12)] [-k chosen keys (1024)]

#include "bench_options.h"

#include "../tests/tools/log_capture/log_capture.h"

#include <ox_rate_warning.h>

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const WHAT = "Client authentication failed";

QString address(int i)
{
    return QStringLiteral("127.%1.%2.1").arg(10 + i / 250).arg(i % 250);
}

struct Attribution {
    long failures = 0;   // the guesser's
    long attributed = 0; // told under its address
    double lines_per_interval = 0;
};

// N addresses and the guesser for `intervals` intervals of `interval_ms`.
Attribution hide(int addresses, int interval_ms, int intervals, std::mt19937& random)
{
    const QString guesser = QStringLiteral("127.9.9.9");
    OrreryTest::LogCapture log(VLogger::Warning);
    Attribution a;
    long in_full = 0; // the caller's lines: one per warn() that says so
    {
        Orrery::RateWarning warning(WHAT, interval_ms);
        std::uniform_real_distribution<double> moment(0, interval_ms);
        const auto start = Clock::now();
        for (int round = 0; round < intervals; ++round) {
            // Each one's moment in this interval, in time order.
            struct Event {
                double at;
                int key; // -1: the guesser
            };
            std::vector<Event> events;
            events.reserve(std::size_t(addresses) + 1);
            for (int i = 0; i < addresses; ++i)
                events.push_back({moment(random), i});
            events.push_back({moment(random), -1});
            std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.at < y.at; });
            for (const Event& e : events) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                          std::int64_t((round * interval_ms + e.at) * 1000)));
                if (e.key < 0) {
                    ++a.failures;
                    const bool told = warning.warn(guesser);
                    a.attributed += told ? 1 : 0;
                    in_full += told ? 1 : 0;
                } else {
                    in_full += warning.warn(address(e.key)) ? 1 : 0;
                    in_full += warning.warn(address(e.key)) ? 1 : 0;
                }
            }
        }
    }
    const QRegularExpression own(QStringLiteral("%1 from 127\\.9\\.9\\.9: ([0-9,]+) more since the last warning$").arg(WHAT));
    const QRegularExpression named(QStringLiteral("'127\\.9\\.9\\.9' \\(([0-9,]+)\\)"));
    long lines = in_full;
    for (const QString& line : log.lines()) {
        ++lines;
        if (const QRegularExpressionMatch m = own.match(line); m.hasMatch())
            a.attributed += m.captured(1).remove(QLatin1Char(',')).toLong();
        else if (const QRegularExpressionMatch n = named.match(line); n.hasMatch())
            a.attributed += n.captured(1).remove(QLatin1Char(',')).toLong();
    }
    a.lines_per_interval = double(lines) / intervals;
    return a;
}

// Keys that std::hash<QString> puts in one bucket of a table as large as a warning's.
std::vector<QString> chosen_keys(int count)
{
    std::unordered_map<QString, int> sized;
    for (int i = 0; i < Orrery::RateWarning::MAX_KEYS; ++i)
        sized.emplace(QStringLiteral("sizing %1").arg(i), i);
    const std::size_t buckets = sized.bucket_count();
    const std::hash<QString> hash;
    std::vector<QString> keys;
    for (long i = 0; int(keys.size()) < count; ++i) {
        const QString key = QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
        if (hash(key) % buckets == 0)
            keys.push_back(key);
    }
    return keys;
}

double ns_per_warn(const std::vector<QString>& keys, int passes)
{
    Orrery::RateWarning warning(WHAT, 600000);
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass)
        for (const QString& key : keys)
            warning.warn(key);
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return ns / double(passes * keys.size());
}

} // namespace

int main(int argc, char** argv)
{
    int interval_ms = 200;
    int intervals = 12;
    int chosen = Orrery::RateWarning::MAX_KEYS;
    benchopt::parse(argc, argv, "usage: rated_warnings [-i interval ms (200)] [-r intervals (12)] [-k chosen keys (1024)]",
                    {benchopt::integer("-i", interval_ms, 20), benchopt::integer("-r", intervals, 2),
                     benchopt::integer("-k", chosen, 16)});
    std::mt19937 random(117);
    std::printf("1. a guesser failing once an interval among N addresses failing twice (%d intervals of %d ms)\n",
                intervals, interval_ms);
    std::printf("%8s %10s %11s %9s %16s\n", "N", "failures", "attributed", "share", "lines/interval");
    for (const int n : {25, 50, 75, 100, 125, 150, 200, 300, 500, 1000, 2000, 4000}) {
        const Attribution a = hide(n, interval_ms, intervals, random);
        std::printf("%8d %10ld %11ld %8.0f%% %16.1f\n", n, a.failures, a.attributed,
                    100.0 * double(a.attributed) / double(std::max(1L, a.failures)), a.lines_per_interval);
    }

    std::printf("\n2. %d keys chosen to meet in one bucket of std::hash<QString>\n", chosen);
    const std::vector<QString> keys = chosen_keys(chosen);
    std::vector<QString> plain;
    for (int i = 0; i < chosen; ++i)
        plain.push_back(address(i));
    constexpr int passes = 50;
    // The warnings' lines are not the bench's output.
    const OrreryTest::LogCapture quiet(VLogger::Warning);
    const double ours = ns_per_warn(keys, passes);
    const double floor = ns_per_warn(plain, passes);
    std::unordered_map<QString, int> unseeded;
    for (const QString& key : keys)
        unseeded.emplace(key, 0);
    long found = 0;
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass)
        for (const QString& key : keys)
            found += unseeded.count(key) ? 1 : 0;
    const double bare = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
                        double(passes * keys.size());
    std::printf("warn() with the chosen keys: %.0f ns; with keys not chosen (floor): %.0f ns; ratio %.2f\n", ours, floor,
                ours / floor);
    std::printf("a bare std::unordered_map<QString> looking the chosen keys up: %.0f ns (%ld found)\n", bare, found);
    return 0;
}
