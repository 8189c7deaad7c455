/*
 * Wraps Qt's JSON values in handles that never throw on a wrong kind: each conversion tests the
 * kind first and falls back to the caller's default or to an invalid handle. A text enters through
 * Document::fromJson, is walked through Object::value and Array::at, and ends in the conversions
 * of Value. An invalid handle answers every further step with another invalid one, so a caller can
 * chain lookups and test only the end.
 */
#include "VJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QVariant>

#include <charconv>
#include <cmath>
#include <limits>

namespace VJson {

int Value::to_int(int def) const
{
    if (!is_number())
        return def;
    const QVariant v = m_value.toVariant();
    // Whole numbers arrive as 64-bit integers and are clamped as such: 3000000000 gives
    // 2147483647.
    if (v.typeId() == QMetaType::LongLong) {
        const qint64 n = v.toLongLong();
        if (n < std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        if (n > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        return int(n);
    }
    const double d = m_value.toDouble();
    if (std::isnan(d))
        return def;
    // The range is tested before the cast, because casting an out-of-range double to int is
    // undefined. What passes is cut toward zero: -2.9 gives -2.
    if (d <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (d >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(std::trunc(d));
}

double Value::to_number(double def) const
{
    return is_number() ? m_value.toDouble() : def;
}

std::string Value::to_string(const std::string& def) const
{
    if (is_string())
        return m_value.toString().toStdString();
    if (!is_number())
        return def;
    // Integers as the parser kept them; other numbers in the shortest text that reads back the same.
    const QVariant v = m_value.toVariant();
    if (v.typeId() == QMetaType::LongLong)
        return std::to_string(v.toLongLong());
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, m_value.toDouble());
    return res.ec == std::errc() ? std::string(buf, res.ptr) : def;
}

Array Value::to_array() const
{
    return Array(is_array() ? m_value : QJsonValue(QJsonValue::Undefined));
}

Object Value::to_object() const
{
    return Object(is_object() ? m_value : QJsonValue(QJsonValue::Undefined));
}

std::size_t Array::size() const
{
    return is_array() ? std::size_t(m_value.toArray().size()) : 0;
}

Value Array::at(std::size_t index) const
{
    // size() is 0 for an invalid handle, so this also covers that case, and an index too large for
    // qsizetype never reaches the cast.
    if (index >= size())
        return Value();
    return Value(m_value.toArray().at(qsizetype(index)));
}

bool Object::contains(const char* name) const
{
    return is_object() && m_value.toObject().contains(QString::fromUtf8(name));
}

Value Object::value(const char* name) const
{
    if (!is_object())
        return Value();
    // Qt gives Undefined for a missing member, which is the invalid value; a member holding null
    // stays valid.
    return Value(m_value.toObject().value(QString::fromUtf8(name)));
}

Document Document::fromJson(std::string_view text)
{
    // The bytes are wrapped, not copied, so the text has to live only as long as this call.
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())), &error);
    if (error.error != QJsonParseError::NoError)
        return Document();
    if (doc.isArray())
        return Document(QJsonValue(doc.array()));
    if (doc.isObject())
        return Document(QJsonValue(doc.object()));
    return Document();
}

} // namespace VJson
