#pragma once
// What a bounded queue of code tracing refused: counted, and reported in one warning per interval
// rather than one line per item.

#include <QElapsedTimer>

#include <cstdint>

namespace CT {

class DropCounter
{
public:
    // `what` names the queue in the warning, e.g. "Code Trace processor queue".
    explicit DropCounter(const char* what, int interval_ms = 60000) : m_what(what), m_interval_ms(interval_ms) {}

    // Counts one refused item; warns at the first one and then at most once per interval, with the
    // number refused since the last warning.
    void drop();

    uint64_t total() const { return m_total; }

private:
    const char* m_what;
    int m_interval_ms;
    QElapsedTimer m_since_warning;
    uint64_t m_unreported = 0;
    uint64_t m_total = 0;
};

} // namespace CT
