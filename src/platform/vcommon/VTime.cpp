/*
 * Reads the system clocks and does arithmetic on second and nanosecond pairs. The operators
 * compute the two fields apart and let normalised() carry between them.
 */
#include "VTime.h"

#include <ctime>

namespace VTime {

namespace {

constexpr int64_t kNano = 1000000000;

// Leaves nsec in 0..999999999, borrowing a second when it is negative: 1.2 s minus 1.5 s arrives
// as (0, -300000000) and becomes (-1, 700000000).
template <typename T> T normalised(int64_t sec, int64_t nsec)
{
    sec += nsec / kNano;
    nsec %= kNano;
    if (nsec < 0) {
        nsec += kNano;
        --sec;
    }
    return T(sec, int32_t(nsec));
}

Timestamp read(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return {int64_t(ts.tv_sec), int32_t(ts.tv_nsec)};
}

} // namespace

Duration Duration::operator/(int64_t divisor) const
{
    // The total must fit 64 bits of nanoseconds, about 292 years, and the divisor must not be 0.
    // The quotient is cut toward zero: 1 s / 3 gives 333333333 ns.
    const int64_t total = toNanoseconds() / divisor;
    return normalised<Duration>(0, total);
}

Duration Duration::operator+(const Duration& o) const { return normalised<Duration>(sec + o.sec, int64_t(nsec) + o.nsec); }
Duration Duration::operator-(const Duration& o) const { return normalised<Duration>(sec - o.sec, int64_t(nsec) - o.nsec); }

Duration Timestamp::operator-(const Timestamp& o) const { return normalised<Duration>(sec - o.sec, int64_t(nsec) - o.nsec); }
Timestamp Timestamp::operator+(const Duration& d) const { return normalised<Timestamp>(sec + d.sec, int64_t(nsec) + d.nsec); }
Timestamp Timestamp::operator-(const Duration& d) const { return normalised<Timestamp>(sec - d.sec, int64_t(nsec) - d.nsec); }

Timestamp now() { return read(CLOCK_REALTIME); }
Timestamp monotonicClock() { return read(CLOCK_MONOTONIC); }

} // namespace VTime
