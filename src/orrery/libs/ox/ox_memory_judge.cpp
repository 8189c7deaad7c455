#include "ox_memory_judge.h"

#include <algorithm>

namespace Orrery {

MemoryJudge::MemoryJudge(qint64 soft, qint64 hard) : m_soft(soft), m_hard(std::max(soft, hard)) {}

MemoryJudge::Verdict MemoryJudge::judge(const Reading& reading)
{
    const qint64 bytes = reading.bytes;
    Level level = Level::Below;
    if (bytes >= m_hard)
        level = Level::Hard;
    else if (bytes >= m_soft || (m_level != Level::Below && bytes >= resume()))
        level = Level::Soft;

    Verdict verdict;
    verdict.level = level;
    verdict.changed = level != m_level;

    // What the holders let go shows as the readings fall; what has not by then never will.
    if (m_pending > 0) {
        if (m_last >= 0 && bytes < m_last)
            m_pending = std::max<qint64>(0, m_pending - (m_last - bytes));
        if (++m_pending_age >= PENDING_READINGS)
            m_pending = 0;
    }
    m_last = bytes;

    if (level == Level::Below) {
        m_since_trim = 0;
        m_awaited_trim.reset();
    } else {
        // On the way past each limit the allocator gives back first what it keeps free; past the
        // soft limit it does again now and then, for what was freed since.
        const bool crossing = m_level == Level::Below || (level == Level::Hard && m_level != Level::Hard);
        if (crossing || ++m_since_trim >= TRIM_READINGS) {
            m_since_trim = 0;
            verdict.trim = reading.trims.has_value();
            if (verdict.trim && crossing)
                m_awaited_trim = *reading.trims;
        }
    }

    if (level == Level::Hard) {
        // A pass that ends after the request has given back what was free when it was made.
        const bool trimmed = !m_awaited_trim || !reading.trims || *reading.trims > *m_awaited_trim;
        if (trimmed) {
            m_awaited_trim.reset();
            if (const qint64 excess = bytes - m_pending - m_hard; excess >= 0)
                verdict.let_go = excess + 1;
        }
    }
    m_level = level;
    return verdict;
}

void MemoryJudge::let_go(qint64 bytes)
{
    if (bytes <= 0)
        return;
    m_pending += bytes;
    m_pending_age = 0;
}

} // namespace Orrery
