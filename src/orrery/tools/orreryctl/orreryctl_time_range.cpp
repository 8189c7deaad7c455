/*
 * Collects the two ends of a time range and writes those that are set into a JSON filter. Each
 * setter parses and checks before it assigns, which is why a refusal leaves the range as it was.
 * The ends may come in either order; the later call compares its value with the one already held.
 */
#include "orreryctl_time_range.h"

#include "orreryctl_output.h"
#include "orreryctl_time.h"

namespace OrreryCtl {

namespace {

bool refused(const char* message, const QString& value = QString())
{
    print_to(stderr, message, value);
    return false;
}

} // namespace

bool TimeRange::set_from(const QString& text)
{
    if (m_from)
        return refused("\nDuplicate time range\n");
    const std::optional<QDateTime> from = parse_time_value(text);
    if (!from)
        return refused("\nInvalid time value '{}'\n", text);
    // Equal ends pass and give a range of one second.
    if (m_to && *from > *m_to)
        return refused("\nInvalid time range\n");
    m_from = from;
    return true;
}

bool TimeRange::set_to(const QString& text)
{
    if (m_to)
        return refused("\nDuplicate time range\n");
    const std::optional<QDateTime> to = time_range_end(text);
    if (!to)
        return refused("\nInvalid time value '{}'\n", text);
    // The end is already widened here, so from 10:30:30 to "10:30" is accepted as ending at
    // 10:30:59.
    if (m_from && *m_from > *to)
        return refused("\nInvalid time range\n");
    m_to = to;
    return true;
}

bool TimeRange::set_date(const QString& text)
{
    if (m_from || m_to)
        return refused("\nDuplicate time range\n");
    const std::optional<std::pair<QDateTime, QDateTime>> day = local_day(text);
    if (!day)
        return refused("\nInvalid date value '{}'\n", text);
    m_from = day->first;
    m_to = day->second;
    return true;
}

void TimeRange::add_to(QJsonObject& filter) const
{
    if (m_from)
        filter.insert(QStringLiteral("time_from"), m_from->toSecsSinceEpoch());
    if (m_to)
        filter.insert(QStringLiteral("time_to"), m_to->toSecsSinceEpoch());
}

} // namespace OrreryCtl
