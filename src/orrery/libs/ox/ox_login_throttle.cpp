#include "ox_login_throttle.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace VornPHPX {

qint64 login_pause_ms(qint64 initial_ms, int attempt)
{
    const int shift = std::clamp(attempt - 1, 0, 31);
    constexpr qint64 cap = 30000;
    // Compare before shifting so that a large base cannot overflow.
    return initial_ms > (cap >> shift) ? cap : std::min(cap, initial_ms << shift);
}

qint64 LoginThrottle::now_ms()
{
    return QDeadlineTimer::current().deadline();
}

bool LoginThrottle::paused(const QString& name) const
{
    const auto it = m_rows.constFind(name);
    return it != m_rows.cend() && it->until_ms > now_ms();
}

void LoginThrottle::failed(const QString& name)
{
    const qint64 now = now_ms();
    if (m_rows.size() >= MAX_NAMES && !m_rows.contains(name))
        m_rows.removeIf([now](const auto& row) { return row.value().until_ms <= now; });
    if (m_rows.size() >= MAX_NAMES && !m_rows.contains(name))
        return; // every kept name is paused: the directory's own lockout must do for this one
    Row& row = m_rows[name];
    ++row.failures;
    row.until_ms = now + login_pause_ms(m_initial_ms, row.failures);
}

} // namespace VornPHPX
