/*
 * Arms an inner single-shot timer for the period or the longest step, whichever is shorter; when
 * it fires, step() checks the deadline and either arms it again or emits timeout().
 */
#include "ox_long_timer.h"

#include <algorithm>

namespace VornPHPX {

LongTimer::LongTimer(QObject* parent, std::chrono::milliseconds max_step)
    : QObject(parent), m_timer(this), m_max_step(std::max(max_step, std::chrono::milliseconds(1)))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &LongTimer::step);
}

void LongTimer::start(std::chrono::milliseconds period)
{
    m_period = std::max(period, std::chrono::milliseconds(0));
    m_deadline = QDeadlineTimer(m_period.count());
    m_timer.start(int(std::min(m_period, m_max_step).count()));
}

void LongTimer::stop()
{
    m_timer.stop();
}

std::chrono::milliseconds LongTimer::remaining() const
{
    if (!m_timer.isActive())
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max<qint64>(m_deadline.remainingTime(), 0));
}

void LongTimer::step()
{
    const qint64 left = m_deadline.remainingTime();
    // With 24-hour steps, a 60-hour period wakes at 24, 48 and 60 hours, and only the last finds
    // nothing left and emits.
    if (left > 0) {
        m_timer.start(int(std::min(std::chrono::milliseconds(left), m_max_step).count()));
        return;
    }
    emit timeout();
}

} // namespace VornPHPX
