/*
 * Turns Qt JSON values into compact text, and stored JSON text back into Qt values, without
 * letting a number change unnoticed. On the way out, a Writer walks the value depth first and
 * appends to one byte array. On the way in, the raw text is scanned for numbers before parsing,
 * since afterwards a rounded number looks like any other. The two directions meet in a reserved
 * NaN, which json_number puts in place of -0.0 and the Writer turns back.
 */
#include "rpcwire_json.h"

#include <QCborValue>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

namespace RpcWire {

namespace {

// The NaN that stands for -0.0: quiet, with "-0.0" in its low bytes.
constexpr quint64 k_negative_zero = 0x7ff800002d302e30ULL;

bool is_negative_zero(double d)
{
    // Both zeros compare equal to 0, so only the sign bit tells them apart.
    return d == 0 && std::signbit(d);
}

// Whether QJsonValue holds the number as written: an integer within 64 bits, another number finite
// and not rounded to zero, and neither of them -0.
bool number_held(std::string_view token)
{
    // Without a point or exponent the token has to fit qint64: 9223372036854775807 passes,
    // 9223372036854775808 is out of range. Requiring the whole token to be read also turns down
    // runs such as 1-2.
    if (token.find_first_of(".eE") == std::string_view::npos) {
        qint64 n = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        return ec == std::errc() && end == token.data() + token.size() && !(n == 0 && token.front() == '-');
    }
    double d = 0;
    // Both 1e400 and 1e-400 come back as out of range, so neither passes as infinity or zero.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    return ec == std::errc() && end == token.data() + token.size() && std::isfinite(d) && !is_negative_zero(d);
}

// The same for every number of a JSON text, outside its strings.
bool numbers_held(QByteArrayView text)
{
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const char c = *at;
        if (c == '"') {
            // Digits inside a string are not numbers. A backslash takes the next character with
            // it, so an escaped quote does not end the string.
            for (++at; at != end && *at != '"'; ++at) {
                if (*at == '\\' && at + 1 != end)
                    ++at;
            }
            if (at != end)
                ++at;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const char* token = at;
            // Takes the longest run of number characters whatever their order; number_held, and
            // later the parser, decide whether it is well formed.
            while (at != end && ((*at >= '0' && *at <= '9') || *at == '+' || *at == '-' || *at == '.' || *at == 'e' ||
                                 *at == 'E'))
                ++at;
            if (!number_held(std::string_view(token, std::size_t(at - token))))
                return false;
        } else {
            ++at;
        }
    }
    return true;
}

// Appends to the caller's byte array, which has to outlive it. value() picks the form by type, and
// array() and object() call back into value() for their elements, so nesting in the data becomes
// depth on the call stack.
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
            // to_chars writes no terminating zero, so the length comes from the returned pointer.
            // The longest value, -9223372036854775808, takes 20 of the 24 bytes.
            const auto end = std::to_chars(digits, digits + sizeof digits, cbor.toInteger()).ptr;
            m_out.append(digits, end - digits);
            return;
        }
        const double d = v.toDouble();
        // A NaN compares unequal even to itself, so the reserved one is recognised by its bits.
        if (std::isnan(d) && std::bit_cast<quint64>(d) == k_negative_zero)
            m_out.append("-0.0");
        else if (std::isfinite(d))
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
                // Each half carries ten bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
                // 0x1f600, written as f0 9f 98 80. The low half is consumed here, so the loop does
                // not meet it again as a lone surrogate.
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
        // The last unit may have filled all 512 bytes, and the closing quote still needs one.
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

QJsonValue json_number(double value)
{
    return is_negative_zero(value) ? QJsonValue(std::bit_cast<double>(k_negative_zero)) : QJsonValue(value);
}

QJsonValue json_text_value(QByteArrayView text)
{
    const QString as_text = QString::fromUtf8(text);
    if (!numbers_held(text)) {
        // A bare -0 is a number still.
        double d = 1;
        // from_chars keeps the sign, so -0 and -0.0 both pass here. For [-0] it reads no number,
        // and the text itself is returned.
        const QByteArrayView bare = text.trimmed();
        const auto [end, ec] = std::from_chars(bare.data(), bare.data() + bare.size(), d);
        if (ec == std::errc() && end == bare.data() + bare.size() && is_negative_zero(d))
            return json_number(d);
        return as_text;
    }
    // Parsed within an array: Qt's parser takes no bare scalar at the top.
    const QByteArrayView trimmed = text.trimmed();
    const bool container = trimmed.startsWith('{') || trimmed.startsWith('[');
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(container ? text.toByteArray() : "[" + text.toByteArray() + "]", &error);
    if (error.error != QJsonParseError::NoError)
        return as_text;
    if (container)
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    const QJsonArray wrapped = doc.array();
    // Once wrapped, 1,2 parses as an array of two and empty text as an array of none. Neither is a
    // single JSON value, so both come back as text.
    return wrapped.size() == 1 ? wrapped.at(0) : QJsonValue(as_text);
}

} // namespace RpcWire
