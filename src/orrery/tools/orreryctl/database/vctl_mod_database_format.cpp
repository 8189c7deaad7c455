/*
 * Turns database values into the text fields of an export file and back. On the way out, the
 * append functions add a field to a row, and the encode functions return the same field as a
 * string. On the way in, trimmed_line cleans a line, split_record cuts it at the bars, and a
 * decode function reads each field by its type. Null is an empty field in both directions, which
 * is why text is quoted: an empty string is still two quotes. Malformed records, numbers, booleans
 * and strings end in a VException.
 */
#include "vctl_mod_database_format.h"

#include <VLogger.h>
#include <vexception.h>

#include <QStringEncoder>

#include <charconv>
#include <cmath>
#include <string>

namespace OrreryCtl::Database {

namespace {

constexpr char16_t k_quote = u'\'';
constexpr char16_t k_backslash = u'\\';
constexpr char16_t k_bar = u'|';

// The bar needs no escape, since split_record skips over quoted text. Line ends do, because a
// record is one line.
bool needs_escape(char16_t c)
{
    return c == k_backslash || c == k_quote || c == u'\n' || c == u'\r';
}

// The field's bytes for the number parsers: a valid number is ASCII, and whatever else Latin-1
// makes of a field fails the parse as well.
std::string latin1(QStringView field)
{
    return field.toLatin1().toStdString();
}

// The message names the field as the file holds it.
[[noreturn]] void invalid(const char* format, QStringView field)
{
    // The format is not known at compile time, hence fmt::runtime; it must have a single
    // placeholder.
    throw VException(fmt::format(fmt::runtime(format), field.toString()));
}

} // namespace

void append_bool_field(QByteArray& row, const QVariant& value)
{
    if (!value.isNull())
        row.append(value.toBool() ? "true" : "false");
}

void append_int_field(QByteArray& row, const QVariant& value)
{
    if (value.isNull())
        return;
    // Enough room: the longest value, -9223372036854775808, takes 20 characters, and to_chars adds
    // no terminator.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, qlonglong(value.toLongLong()));
    row.append(buffer, result.ptr - buffer);
}

void append_double_field(QByteArray& row, const QVariant& value)
{
    if (value.isNull())
        return;
    // printf's %.15g, an exponent of at least two digits included, in no locale (and without the
    // big-number arithmetic that fmt takes for a precision).
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble(), std::chars_format::general, 15);
    row.append(buffer, qsizetype(result.ptr - buffer));
}

// Base64 contains neither bars nor quotes, so the field goes without quoting.
void append_bytes_field(QByteArray& row, const QVariant& value)
{
    if (!value.isNull())
        row.append(value.toByteArray().toBase64());
}

// Writes the text in quotes with a backslash before special characters: it's becomes 'it\'s'.
void append_text_field(QByteArray& row, QStringView text)
{
    // UTF-8 straight into the row, a run of plain characters at a time.
    static const auto append_utf8 = [](QByteArray& out, QStringView run) {
        if (run.isEmpty())
            return;
        // Runs are cut only at ASCII characters, so a surrogate pair stays whole and no state has
        // to carry over.
        QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        const qsizetype used = out.size();
        // requiredSpace is an upper bound; the row is cut back to the bytes really written.
        out.resize(used + encoder.requiredSpace(run.size()));
        char* const end = encoder.appendToBuffer(out.data() + used, run);
        out.truncate(end - out.constData());
    };
    row.append('\'');
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!needs_escape(c))
            continue;
        append_utf8(row, text.mid(start, i - start));
        row.append('\\');
        row.append(c == u'\n' ? 'n' : c == u'\r' ? 'r' : char(c));
        start = i + 1;
    }
    append_utf8(row, text.mid(start));
    row.append('\'');
}

void append_string_field(QByteArray& row, const QVariant& value)
{
    if (!value.isNull())
        append_text_field(row, value.toString());
}

namespace {

// Runs the row writer on an empty buffer, so both forms agree. Null gives a null string.
QString encoded(void (*append)(QByteArray&, const QVariant&), const QVariant& value)
{
    if (value.isNull())
        return QString();
    QByteArray field;
    append(field, value);
    return QString::fromUtf8(field);
}

} // namespace

QString encode_bool(const QVariant& value)
{
    return encoded(append_bool_field, value);
}

QString encode_int(const QVariant& value)
{
    return encoded(append_int_field, value);
}

QString encode_double(const QVariant& value)
{
    return encoded(append_double_field, value);
}

QString encode_bytes(const QVariant& value)
{
    return encoded(append_bytes_field, value);
}

QString encode_string(const QVariant& value)
{
    return encoded(append_string_field, value);
}

QString trimmed_line(const QByteArray& raw)
{
    return QString::fromUtf8(raw.trimmed());
}

// The views point into line, which must outlive them. The record |7|'a|b'| gives 7 and 'a|b',
// quotes included; || gives one empty field.
QList<QStringView> split_record(QStringView line)
{
    if (line.size() < 2 || line[0] != k_bar)
        throw VException("Record must start with '|'");
    QList<QStringView> fields;
    qsizetype start = 1;
    while (start < line.size()) {
        qsizetype pos = start;
        if (line[pos] == k_quote) {
            // The quoted text ends at the first quote that no backslash hides.
            ++pos;
            // A backslash skips the character after it too, which can carry pos past the end; the
            // test below catches that.
            while (pos < line.size() && line[pos] != k_quote)
                pos += line[pos] == k_backslash ? 2 : 1;
            if (pos >= line.size())
                throw VException("Field must end with '|'");
        }
        const qsizetype bar = line.indexOf(k_bar, pos);
        if (bar < 0)
            throw VException("Field must end with '|'");
        fields.append(line.mid(start, bar - start));
        start = bar + 1;
    }
    return fields;
}

// Undoes append_text_field. The quotes must both be there, so a lone quote is rejected by its
// size.
QString decode_string(QStringView field)
{
    if (field.size() < 2 || field.front() != k_quote || field.back() != k_quote)
        throw VException("String field must start and end with single quotes");
    const QStringView inner = field.mid(1, field.size() - 2);
    QString text;
    text.reserve(inner.size());
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const QChar c = inner[i];
        if (c != k_backslash) {
            text.append(c);
            continue;
        }
        // A backslash right before the closing quote stands for nothing.
        if (++i == inner.size())
            break;
        const char16_t next = inner[i].unicode();
        // Apart from n and r, the escaped character stands for itself, which covers the quote and
        // the backslash.
        text.append(next == u'n' ? QChar(u'\n') : next == u'r' ? QChar(u'\r') : inner[i]);
    }
    return text;
}

QVariant decode_bool(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    if (field == u"true")
        return QVariant(true);
    if (field == u"false")
        return QVariant(false);
    invalid("Invalid boolean value '{}'", field);
}

// The whole field must be a decimal number in the range of qlonglong: 12a, +5 and a number too
// large all throw.
QVariant decode_int(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    const std::string text = latin1(field);
    qlonglong value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size())
        invalid("Invalid integer value '{}'", field);
    return QVariant(value);
}

QVariant decode_double(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    const std::string text = latin1(field);
    // from_chars reads the C locale's decimal and exponent forms, inf and nan, and no hexadecimal.
    const char* begin = text.data();
    const char* const last = text.data() + text.size();
    // from_chars takes no leading plus, so one is skipped. With a second sign, as in +-5, it is
    // kept and the parse fails.
    if (begin != last && *begin == '+' && begin + 1 != last && begin[1] != '-' && begin[1] != '+')
        ++begin;
    double value = 0;
    const auto [end, ec] = std::from_chars(begin, last, value, std::chars_format::general);
    if (ec != std::errc() || end != last)
        invalid("Invalid double value '{}'", field);
    return QVariant(value);
}

QVariant decode_text(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    return QVariant(decode_string(field));
}

// Reads the same field as decode_text, but yields UTF-8 bytes instead of a QString.
QVariant decode_text_bytes(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    return QVariant(decode_string(field).toUtf8());
}

QVariant decode_bytes(QStringView field)
{
    if (field.isEmpty())
        return QVariant();
    return QVariant(QByteArray::fromBase64(field.toLatin1()));
}

} // namespace OrreryCtl::Database
