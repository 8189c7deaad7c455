/*
 * Refers to text inside a dump in place and renders it as plain, escaped or JSON text. Bytes are
 * copied only when a QString is made, so the dump's memory must outlive the references. The
 * original size tells the two sources apart: it stays -1 for NUL-terminated text and is 0 or more
 * after a counted string was read, which decides how the text is printed and whether it counts as
 * cut. Malformed counts and lengths are reported by failing the cursor.
 */
#include "ct_strref.h"

#include "ct_cursor.h"

#include <QJsonObject>
#include <QTextStream>

#include <climits>
#include <cstring>

namespace CT {

namespace {

const QLatin1StringView CutMark("**CUT**");

} // namespace

// The span is capped at INT_MAX so that the length fits int32_t. Without a NUL in it, the whole
// span becomes the text.
StrRef::StrRef(const char* location, const char* end) : m_data(location), m_len(0)
{
    if (location == nullptr || end <= location)
        return;
    const size_t span = std::min(size_t(end - location), size_t(INT_MAX));
    const void* nul = std::memchr(location, 0, span);
    m_len = int32_t(nul ? static_cast<const char*>(nul) - location : ptrdiff_t(span));
}

StrRef::StrRef(StrRef&& other) noexcept : m_data(other.m_data), m_len(other.m_len), m_orig(other.m_orig)
{
    // Move-assigning a default reference empties the source: null data and both sizes -1.
    other = StrRef();
}

StrRef& StrRef::operator=(StrRef&& other) noexcept
{
    if (this != &other) {
        m_data = other.m_data;
        m_len = other.m_len;
        m_orig = other.m_orig;
        other.m_data = nullptr;
        other.m_len = other.m_orig = -1;
    }
    return *this;
}

StrRef StrRef::fromReference(const File::Iterator& it, Cursor& pos)
{
    const uint64_t reference = pos.u64();
    const File* file = it.file();
    if (file == nullptr)
        return StrRef(nullptr, nullptr);
    return StrRef(file->addDataPointer(reference), file->addDataEnd());
}

// The members change only after the bytes were taken, so a failed read leaves the reference as it
// was. A length of -10 followed by a count of 4 keeps 4 bytes with an original size of 10.
bool StrRef::read(const File::Iterator&, Cursor& pos)
{
    const int32_t length = pos.i32();
    if (pos.failed())
        return false;
    int32_t kept = length;
    int32_t full = length;
    if (length < 0) {
        // The producer cut the text: the full size is -L, the kept bytes follow their own count.
        if (length == INT32_MIN) {
            // Negating INT32_MIN would overflow, so this length is refused first.
            pos.fail();
            return false;
        }
        full = -length;
        kept = pos.i32();
        if (kept < 0)
            pos.fail();
        if (pos.failed())
            return false;
    }
    const char* at = pos.take(size_t(kept));
    if (at == nullptr)
        return false;
    m_data = at;
    m_len = kept;
    m_orig = full;
    return true;
}

StrRef StrRef::readSized(Cursor& pos)
{
    const uint64_t length = pos.u64();
    if (length == 0 || pos.failed())
        return StrRef();
    // The text and its NUL must lie inside the payload; the text ends at the first NUL.
    if (length >= pos.left()) {
        pos.fail();
        return StrRef();
    }
    // At least length + 1 bytes are left here, so the sum cannot overflow: a length of 5 needs 6
    // bytes. An earlier NUL shortens the text, yet the cursor still moves past all of them.
    const char* at = pos.take(size_t(length) + 1);
    return StrRef(at, at + length);
}

bool StrRef::equals(const char* text) const
{
    const size_t n = std::strlen(text);
    // A default reference has length -1, which must be ruled out before the cast to size_t.
    return m_data != nullptr && m_len >= 0 && size_t(m_len) == n && std::memcmp(m_data, text, n) == 0;
}

QString StrRef::plainText() const
{
    if (m_data == nullptr)
        return QString();
    return QString::fromUtf8(m_data, m_len > 0 ? m_len : 0);
}

QString StrRef::toQString() const
{
    QString s = plainText();
    if (m_len < m_orig)
        s += CutMark;
    return s;
}

QString StrRef::escaped() const
{
    const QString s = toQString();
    QString out;
    out.reserve(s.size());
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '\t':
            out += QLatin1StringView("\\t");
            break;
        case '\n':
            out += QLatin1StringView("\\n");
            break;
        case '\r':
            out += QLatin1StringView("\\r");
            break;
        case '"':
            out += QLatin1StringView("\\\"");
            break;
        case '\'':
            out += QLatin1StringView("\\'");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Counted strings show both sizes in bytes, original first: 4 bytes kept of 10 print as [10:4]
// "abcd**CUT**".
QTextStream& StrRef::print(QTextStream& out) const
{
    if (m_orig >= 0)
        out << "[" << m_orig << ":" << m_len << "] \"" << toQString() << "\"";
    else
        out << toQString();
    return out;
}

// A counted string becomes an object, and a cut is told by "orig_sz" instead of the mark:
// {"string": "abcd", "orig_sz": 10}.
QJsonValue StrRef::toJson() const
{
    if (m_orig < 0)
        return QJsonValue(toQString());
    QJsonObject o;
    o.insert(QStringLiteral("string"), plainText());
    if (m_len < m_orig)
        o.insert(QStringLiteral("orig_sz"), m_orig);
    return o;
}

QTextStream& operator<<(QTextStream& out, const StrRef& s)
{
    return s.print(out);
}

} // namespace CT
