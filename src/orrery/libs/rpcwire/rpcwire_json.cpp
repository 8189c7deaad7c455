#include "rpcwire_json.h"

#include <QCborValue>
#include <QJsonValue>
#include <QLocale>

#include <charconv>
#include <cmath>

namespace RpcWire {

namespace {

class Writer
{
public:
    explicit Writer(QByteArray& out) : m_out(out) {}

    void value(const QJsonValue& v)
    {
        switch (v.type()) {
        case QJsonValue::Bool:
            m_out.append(v.toBool() ? "true" : "false");
            break;
        case QJsonValue::Double:
            number(v);
            break;
        case QJsonValue::String:
            string(v.toString());
            break;
        case QJsonValue::Array:
            array(v.toArray());
            break;
        case QJsonValue::Object:
            object(v.toObject());
            break;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            m_out.append("null");
            break;
        }
    }

    void object(const QJsonObject& o)
    {
        m_out.append('{');
        bool first = true;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            if (!first)
                m_out.append(',');
            first = false;
            string(it.key());
            m_out.append(':');
            value(it.value());
        }
        m_out.append('}');
    }

    void array(const QJsonArray& a)
    {
        m_out.append('[');
        bool first = true;
        for (const QJsonValue& element : a) {
            if (!first)
                m_out.append(',');
            first = false;
            value(element);
        }
        m_out.append(']');
    }

private:
    // A number kept as an integer is written as one; a double as Qt writes it (shortest form), and
    // an infinite or NaN one as null.
    void number(const QJsonValue& v)
    {
        const QCborValue cbor = QCborValue::fromJsonValue(v);
        if (cbor.isInteger()) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, cbor.toInteger()).ptr;
            m_out.append(digits, end - digits);
            return;
        }
        const double d = v.toDouble();
        if (std::isfinite(d))
            m_out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        else
            m_out.append("null");
    }

    static unsigned char hex(unsigned u) { return static_cast<unsigned char>(u < 10 ? '0' + u : 'a' + u - 10); }

    // Quotes, backslashes and control characters escaped, the rest as UTF-8; a surrogate without
    // its pair as \uXXXX. Through a small buffer on the stack, appended whenever it may not hold
    // the next unit's six bytes.
    void string(const QString& s)
    {
        unsigned char buffer[512];
        unsigned char* cursor = buffer;
        *cursor++ = '"';
        const char16_t* src = reinterpret_cast<const char16_t*>(s.constData());
        const char16_t* const end = src + s.size();
        while (src != end) {
            if (cursor > buffer + sizeof buffer - 6) {
                m_out.append(reinterpret_cast<const char*>(buffer), cursor - buffer);
                cursor = buffer;
            }
            const char16_t u = *src++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *cursor++ = static_cast<unsigned char>(u);
                    continue;
                }
                *cursor++ = '\\';
                switch (u) {
                case '"':
                    *cursor++ = '"';
                    break;
                case '\\':
                    *cursor++ = '\\';
                    break;
                case '\b':
                    *cursor++ = 'b';
                    break;
                case '\f':
                    *cursor++ = 'f';
                    break;
                case '\n':
                    *cursor++ = 'n';
                    break;
                case '\r':
                    *cursor++ = 'r';
                    break;
                case '\t':
                    *cursor++ = 't';
                    break;
                default:
                    *cursor++ = 'u';
                    *cursor++ = '0';
                    *cursor++ = '0';
                    *cursor++ = hex(u >> 4);
                    *cursor++ = hex(u & 0xf);
                }
            } else if (u < 0x800) {
                *cursor++ = static_cast<unsigned char>(0xc0 | (u >> 6));
                *cursor++ = static_cast<unsigned char>(0x80 | (u & 0x3f));
            } else if (u < 0xd800 || u > 0xdfff) {
                *cursor++ = static_cast<unsigned char>(0xe0 | (u >> 12));
                *cursor++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3f));
                *cursor++ = static_cast<unsigned char>(0x80 | (u & 0x3f));
            } else if (u < 0xdc00 && src != end && *src >= 0xdc00 && *src <= 0xdfff) {
                const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*src++) - 0xdc00);
                *cursor++ = static_cast<unsigned char>(0xf0 | (c >> 18));
                *cursor++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
                *cursor++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
                *cursor++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
            } else {
                *cursor++ = '\\';
                *cursor++ = 'u';
                *cursor++ = hex((u >> 12) & 0xf);
                *cursor++ = hex((u >> 8) & 0xf);
                *cursor++ = hex((u >> 4) & 0xf);
                *cursor++ = hex(u & 0xf);
            }
        }
        if (cursor > buffer + sizeof buffer - 1) {
            m_out.append(reinterpret_cast<const char*>(buffer), cursor - buffer);
            cursor = buffer;
        }
        *cursor++ = '"';
        m_out.append(reinterpret_cast<const char*>(buffer), cursor - buffer);
    }

    QByteArray& m_out;
};

} // namespace

QByteArray compactJson(const QJsonObject& object)
{
    QByteArray out;
    out.reserve(256);
    Writer(out).object(object);
    return out;
}

QByteArray compactJson(const QJsonArray& array)
{
    QByteArray out;
    out.reserve(256);
    Writer(out).array(array);
    return out;
}

} // namespace RpcWire
