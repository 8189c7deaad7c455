#pragma once
// Times given on the command line (history filters of the job queue and of monitoring): ISO 8601
// dates and date-times, local time unless they carry an offset, and the last second of the span
// that such a text names, so that a range given by its ends holds whole minutes and whole local
// days (also the 23- and 25-hour days of clock changes).

#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>

namespace OrreryCtl {

// "yyyy-MM-dd", "yyyy-MM-dd hh:mm[:ss]" or with "T" instead of the blank, optionally with an offset
// ("Z", "+hh:mm"); no value for anything else.
std::optional<QDateTime> parse_time_value(const QString& text);

// The last second that the text names: the second itself when it has seconds, the minute's last
// second when it has hours and minutes only, the second before the next local midnight for a date
// alone.
std::optional<QDateTime> time_range_end(const QString& text);

// A "yyyy-MM-dd" day of local time: its first second and the second before the next midnight.
std::optional<std::pair<QDateTime, QDateTime>> local_day(const QString& text);

} // namespace OrreryCtl
