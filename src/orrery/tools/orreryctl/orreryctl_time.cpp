/*
 * Parses ISO 8601 texts into date-times and finds the last second that a text names. A regular
 * expression checks the form first, then Qt decides whether the date and time exist.
 * time_range_end matches the text again after parsing, because the lengths of the captures tell
 * how precise it was.
 */
#include "orreryctl_time.h"

#include <QRegularExpression>

namespace OrreryCtl {

namespace {

// The date, then an optional time of day after a blank or "T", with or without seconds.
const QRegularExpression& shape()
{
    static const QRegularExpression re(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}(?:[ T]\d{2}:\d{2}(:\d{2}(?:\.\d+)?)?)?)"));
    return re;
}

QDateTime last_second_of(const QDate& day)
{
    // Stepping back from the next day's start follows clock changes, which adding 86399 seconds to
    // this day's start would not.
    return day.addDays(1).startOfDay().addSecs(-1);
}

} // namespace

std::optional<QDateTime> parse_time_value(const QString& text)
{
    if (!shape().match(text).hasMatch())
        return std::nullopt;
    QString iso = text;
    if (iso.size() > 10 && iso.at(10) == QLatin1Char(' '))
        iso[10] = QLatin1Char('T');
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

std::optional<QDateTime> time_range_end(const QString& text)
{
    const std::optional<QDateTime> time = parse_time_value(text);
    if (!time)
        return std::nullopt;
    const QRegularExpressionMatch match = shape().match(text);
    if (match.capturedLength(0) == 10)
        return last_second_of(time->date());
    // The first group holds the seconds; when it is empty, "10:30" ends at 10:30:59.
    if (match.capturedLength(1) == 0)
        return time->addSecs(59);
    return time;
}

std::optional<std::pair<QDateTime, QDateTime>> local_day(const QString& text)
{
    const QDate day = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid())
        return std::nullopt;
    return std::make_pair(day.startOfDay(), last_second_of(day));
}

} // namespace OrreryCtl
