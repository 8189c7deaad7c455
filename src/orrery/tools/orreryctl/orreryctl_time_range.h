#pragma once
// The time range of the history listings (-F/--time-from, -T/--time-to, -D/--date): TIME is an
// ISO 8601 date or date-time (a blank or "T" before the time of day, an optional "Z" or offset;
// local time without one), DATE a local "yyyy-MM-dd". A range end names the last second of what it
// gives: a time with seconds that second, a time without seconds the end of its minute, a date
// alone the second before the next midnight (so that 23- and 25-hour days are whole).

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace OrreryCtl {

class TimeRange
{
public:
    // Each refuses on standard error ("Duplicate time range", "Invalid time value '…'", "Invalid
    // date value '…'", "Invalid time range") and answers false; nothing changes then.
    bool set_from(const QString& text);
    bool set_to(const QString& text);
    bool set_date(const QString& text);

    // "time_from" and "time_to" in seconds since the epoch, those that are set.
    void add_to(QJsonObject& filter) const;

    const std::optional<QDateTime>& from() const { return m_from; }
    const std::optional<QDateTime>& to() const { return m_to; }

private:
    std::optional<QDateTime> m_from;
    std::optional<QDateTime> m_to;
};

} // namespace OrreryCtl
