/*
 * Escapes, shortens and converts texts and numbers for display, and parses integers that fill a
 * whole string. json_text sends strings and compact JSON through printable, so line breaks inside
 * a value cannot break a listing. The JSON integer conversions share truncate_double, which bounds
 * a number before casting it. Nothing here keeps state that changes between calls.
 */
#include "orreryctl_text.h"

#include "orreryctl_console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace OrreryCtl {

namespace {

bool is_control(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

qint64 truncate_double(double d)
{
    // Casting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
    // are answered before the cast.
    if (std::isnan(d))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (d >= limit)
        return std::numeric_limits<qint64>::max();
    // The comparison is strict because -2^63 itself fits a qint64, while +2^63 does not.
    if (d < -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

} // namespace

QString printable(const QString& text)
{
    // A text without control characters is returned as it is; the copy is built only from the
    // first one found.
    qsizetype i = 0;
    while (i < text.size() && !is_control(text.at(i).unicode()))
        ++i;
    if (i == text.size())
        return text;
    QString out = text.left(i);
    out.reserve(text.size() + 8);
    static const char hex[] = "0123456789abcdef";
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!is_control(c)) {
            out.append(text.at(i));
            continue;
        }
        switch (c) {
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        default:
            out.append(QLatin1String("\\x"));
            // Two hex digits are enough, as is_control accepts nothing above 0x9F: an escape
            // character (0x1B) becomes "\x1b".
            out.append(QLatin1Char(hex[(c >> 4) & 0xF]));
            out.append(QLatin1Char(hex[c & 0xF]));
        }
    }
    return out;
}

QString cut_text(const QString& text, int width)
{
    // size() counts UTF-16 units, which are never fewer than the code points, so a text that fits
    // by this count needs no conversion.
    if (text.size() <= width)
        return text;
    // Counted in code points, so that a surrogate pair is never split.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= width)
        return text;
    // One column is kept for the mark: "abcdefgh" at width 5 becomes "abcd>".
    const int keep = std::max(width - 1, 0);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), keep) + QLatin1Char('>');
}

QString json_text(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return printable(value.toString());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Below 2^53 a double holds whole numbers exactly, so the integer form loses nothing: 1e6
        // prints as "1000000". Larger numbers and fractions take the shortest form that reads back
        // the same.
        if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
        return printable(QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)));
    case QJsonValue::Object:
        return printable(QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        break;
    }
    return QString();
}

QString format_epoch_seconds(qint64 seconds, bool utc)
{
    // Milliseconds of the date-time must fit 64 bits.
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
    const QDateTime time = seconds > limit || seconds < -limit ? QDateTime() : QDateTime::fromSecsSinceEpoch(seconds);
    return format_date_time(time, utc);
}

qint64 json_to_int64(const QJsonValue& value)
{
    return truncate_double(value.toDouble());
}

namespace {

// Qt's conversions allow blanks around the digits.
bool without_blanks(QStringView text)
{
    return !text.isEmpty() && !text.front().isSpace() && !text.back().isSpace();
}

} // namespace

std::optional<qint64> parse_int64(QStringView text)
{
    bool ok = false;
    // ok stays false when the blank check fails, since the conversion is then not run.
    const qint64 value = without_blanks(text) ? text.toLongLong(&ok, 10) : 0;
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<quint64> parse_uint64(QStringView text)
{
    bool ok = false;
    const quint64 value = without_blanks(text) ? text.toULongLong(&ok, 10) : 0;
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

int json_to_int(const QJsonValue& value)
{
    // Clamping comes before the narrowing cast: 3000000000 gives 2147483647 instead of a wrapped
    // negative.
    const qint64 n = json_to_int64(value);
    return int(std::clamp<qint64>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace OrreryCtl
