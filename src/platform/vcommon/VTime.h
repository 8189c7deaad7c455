#pragma once
// Time points and durations as whole seconds plus nanoseconds.

#include <compare>
#include <cstdint>
#include <functional>
#include <utility>

namespace VTime {

struct Duration {
    int64_t sec = 0;
    int32_t nsec = 0;

    constexpr Duration() = default;
    constexpr Duration(int64_t s, int32_t ns) : sec(s), nsec(ns) {}
    static constexpr Duration fromMilliseconds(int64_t ms) { return {ms / 1000, int32_t((ms % 1000) * 1000000)}; }

    constexpr int64_t toMilliseconds() const { return sec * 1000 + nsec / 1000000; }
    constexpr int64_t toNanoseconds() const { return sec * 1000000000 + nsec; }
    constexpr bool isZero() const { return sec == 0 && nsec == 0; }
    // Nanoseconds within one second and not of the opposite sign to the seconds (either may be 0).
    constexpr bool isNormalized() const
    {
        return nsec >= -999'999'999 && nsec <= 999'999'999 && !(sec > 0 && nsec < 0) && !(sec < 0 && nsec > 0);
    }

    constexpr auto operator<=>(const Duration&) const = default;
    Duration operator/(int64_t divisor) const;
    Duration operator+(const Duration& o) const;
    Duration operator-(const Duration& o) const;
};

// A point in time: since the Unix epoch for wall-clock times, since an unspecified start for monotonic ones.
struct Timestamp {
    int64_t sec = 0;
    int32_t nsec = 0;

    constexpr Timestamp() = default;
    constexpr Timestamp(int64_t s, int32_t ns) : sec(s), nsec(ns) {}

    constexpr int64_t toMicroseconds() const { return sec * 1000000 + nsec / 1000; }
    constexpr bool isZero() const { return sec == 0 && nsec == 0; }

    constexpr auto operator<=>(const Timestamp&) const = default;
    Duration operator-(const Timestamp& o) const;
    Timestamp operator+(const Duration& d) const;
    Timestamp operator-(const Duration& d) const;
};

Timestamp now();
Timestamp monotonicClock();

// Measures the monotonic time from its construction to its end and hands it to `done`, on every
// way out of the scope.
class ScopedTimer
{
public:
    explicit ScopedTimer(std::function<void(const Duration&)> done)
        : m_done(std::move(done)), m_start(monotonicClock())
    {
    }
    ~ScopedTimer()
    {
        if (m_done)
            m_done(elapsed());
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    Duration elapsed() const { return monotonicClock() - m_start; }

private:
    std::function<void(const Duration&)> m_done;
    Timestamp m_start;
};

} // namespace VTime
