#pragma once
// What a bounded queue of code tracing refused: counted, and reported in one warning per interval
// rather than one line per item; the count not told yet is told at the next interval and at the end.

#include <ox_rate_warning.h>

#include <atomic>
#include <cstdint>

namespace CT {

class DropCounter
{
public:
    // `what` names the queue in the warning, e.g. "Code Trace processor queue".
    explicit DropCounter(const char* what, int interval_ms = 60000);

    // Counts one refused item; warns at the first one and then at most once per interval, the
    // others counted.
    void drop();

    uint64_t total() const { return m_total.load(); }

private:
    const char* m_what;
    Orrery::RateWarning m_warning;
    std::atomic<uint64_t> m_total{0};
};

} // namespace CT
