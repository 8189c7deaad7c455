/*
 * Renders a PHP value as short text by switching on the variant's active alternative. A value
 * without data is answered first, because the switch dereferences it.
 */
#include "php_value_text.h"

#include <QtCore/QDateTime>

namespace orrery::data::php {

QString value_text(const VVal& value)
{
    if (value.isNull())
        return QString();
    const auto& v = value->value;
    switch (v.index()) {
    case detail::VVal::KindBool:
        return std::get<bool>(v) ? QStringLiteral("true") : QStringLiteral("false");
    case detail::VVal::KindInteger:
        return QString::number(qlonglong(std::get<int64_t>(v)));
    // Six significant digits remain: 1234567.0 becomes "1.23457e+06".
    case detail::VVal::KindDouble:
        return QString::asprintf("%g", std::get<double>(v));
    case detail::VVal::KindString: {
        // The size is passed along, so a zero byte does not end the text.
        const std::string& s = std::get<std::string>(v);
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    }
    case detail::VVal::KindArray:
        return QStringLiteral("<array>");
    case detail::VVal::KindObject:
        return QStringLiteral("<object>");
    case detail::VVal::KindResource:
        return QStringLiteral("<resource>");
    case detail::VVal::KindJson:
        return QString::fromUtf8(std::get<QByteArray>(v));
    case detail::VVal::KindTimestamp: {
        const auto& t = std::get<VTime::Timestamp>(v);
        // Adding half a millisecond before the division rounds: 1499999 ns give 1 ms, 1500000 ns
        // give 2 ms, and 999500000 ns give 1000 ms, which carries into the next second.
        const qint64 ms = qint64(t.sec) * 1000 + (qint64(t.nsec) + 500000) / 1000000;
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    }
    default:
        return QString();
    }
}

} // namespace orrery::data::php
