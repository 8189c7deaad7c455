#include "orreryctl_time_range.h"

#include "orreryctl_output.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace OrreryCtl {

namespace {

std::optional<QDateTime> parse_time(const QString& text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) {
        print_err("\nInvalid time value '{}'\n", text);
        return std::nullopt;
    }
    return time;
}

// The first second of the date where `like` keeps its time: its zone, offset or local time. Not
// always midnight: a clock change may skip it.
QDateTime start_of_day(QDate date, const QDateTime& like)
{
    switch (like.timeSpec()) {
    case Qt::LocalTime:
        return date.startOfDay();
    case Qt::TimeZone:
        return date.startOfDay(like.timeZone());
    default:
        return date.startOfDay(like.timeSpec(), like.offsetFromUtc());
    }
}

bool has_time_of_day(const QString& text)
{
    static const QRegularExpression time(QStringLiteral("[ T]\\d"));
    return text.contains(time);
}

bool duplicate()
{
    print_err("\nDuplicate time range\n");
    return false;
}

bool invalid_range()
{
    print_err("\nInvalid time range\n");
    return false;
}

} // namespace

bool TimeRange::set_from(const QString& text)
{
    if (m_from)
        return duplicate();
    std::optional<QDateTime> from = parse_time(text);
    if (!from)
        return false;
    if (!has_time_of_day(text))
        from = start_of_day(from->date(), *from);
    if (m_to && *from > *m_to)
        return invalid_range();
    m_from = from;
    return true;
}

bool TimeRange::set_to(const QString& text)
{
    if (m_to)
        return duplicate();
    std::optional<QDateTime> to = parse_time(text);
    if (!to)
        return false;
    static const QRegularExpression seconds(QStringLiteral("[ T]\\d{2}:\\d{2}:\\d{2}"));
    static const QRegularExpression minutes(QStringLiteral("[ T]\\d{2}:\\d{2}"));
    if (!text.contains(seconds)) {
        if (text.contains(minutes))
            to = to->addSecs(59);
        else
            to = start_of_day(to->date().addDays(1), *to).addSecs(-1);
    }
    if (m_from && *m_from > *to)
        return invalid_range();
    m_to = to;
    return true;
}

bool TimeRange::set_date(const QString& text)
{
    if (m_from || m_to)
        return duplicate();
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) {
        print_err("\nInvalid date value '{}'\n", text);
        return false;
    }
    m_from = date.startOfDay();
    m_to = date.addDays(1).startOfDay().addSecs(-1);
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
