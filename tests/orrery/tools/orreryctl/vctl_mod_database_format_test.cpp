// The export file's values both ways: every kind through its encoder and decoder, the text rule,
// the row splitting and the error texts.

#include "database/vctl_mod_database_format.h"

#include <vexception.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace OrreryCtl::Database;

namespace {

// Turns a thrown VException into its text so that a test can compare the whole message. A call
// that throws nothing gives "no error", which then fails the comparison visibly. Other exception
// types are not caught here.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VException& e) {
        return e.what();
    }
    return "no error";
}

// A null that still carries its type, unlike QVariant(), which has none. The encoders are tried
// with both.
QVariant null_of(QMetaType::Type type)
{
    return QVariant(QMetaType(type));
}

// A field as the splitter hands it to a decoder: cut out of a row line.
QVariant round_trip_text(const QString& text)
{
    // The row needs a name of its own: the views returned by the splitter do not own their
    // characters, so the string must outlive them.
    const QString row = QLatin1Char('|') + encode_string(text) + QLatin1Char('|');
    const QList<QStringView> fields = split_record(row);
    EXPECT_EQ(fields.size(), 1) << row.toStdString();
    // EXPECT_EQ does not stop the function, so an empty list has to be caught before indexing.
    return fields.isEmpty() ? QVariant() : decode_text(fields[0]);
}

} // namespace

TEST(DatabaseFormat, NullOfEveryKindIsAnEmptyFieldAndReadsBackAsNull)
{
    EXPECT_TRUE(encode_bool(null_of(QMetaType::Bool)).isNull());
    EXPECT_TRUE(encode_int(null_of(QMetaType::LongLong)).isNull());
    EXPECT_TRUE(encode_double(null_of(QMetaType::Double)).isNull());
    EXPECT_TRUE(encode_string(null_of(QMetaType::QString)).isNull());
    EXPECT_TRUE(encode_bytes(null_of(QMetaType::QByteArray)).isNull());
    EXPECT_TRUE(encode_string(QVariant()).isNull());
    // An empty byte value is an empty field too, and so comes back null.
    EXPECT_TRUE(encode_bytes(QByteArray("")).isEmpty());
    // An empty field gives a variant without a type, so the column's type cannot be recovered from
    // what was read.
    for (const auto decode : {decode_bool, decode_int, decode_double, decode_text, decode_text_bytes, decode_bytes})
        EXPECT_FALSE(decode(u"").isValid());
}

TEST(DatabaseFormat, TextSurvivesEscapingAndSplitting)
{
    // Only the quote, the backslash and line breaks are escaped. A bar stays bare because the
    // quotes around the text protect it: |'|\| is written as '|\'|\\|'. Line breaks become two
    // visible characters, which keeps a row on one line.
    const struct {
        QString text;
        const char* field;
    } cases[] = {
        {QString(""), "''"},
        {QStringLiteral("plain"), "'plain'"},
        {QStringLiteral("a|b"), "'a|b'"},
        {QStringLiteral(";comment"), "';comment'"},
        {QStringLiteral("it's"), "'it\\'s'"},
        {QStringLiteral("'"), "'\\''"},
        {QStringLiteral("back\\slash"), "'back\\\\slash'"},
        {QStringLiteral("ends in \\"), "'ends in \\\\'"},
        {QStringLiteral("two\nlines\r\n"), "'two\\nlines\\r\\n'"},
        {QStringLiteral("|'|\\|"), "'|\\'|\\\\|'"},
        {QStringLiteral("caf\u00e9 \u65e5\u672c \U0001F600"), "'caf\u00e9 \u65e5\u672c \U0001F600'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_string(c.text), QString::fromUtf8(c.field)) << c.field;
        const QVariant back = round_trip_text(c.text);
        EXPECT_EQ(back.toString(), c.text) << c.field;
        // Tells empty text from null: an invalid variant also converts to "", so the comparison
        // above would pass for it.
        EXPECT_FALSE(back.isNull()) << c.field;
    }
    // The bytes form of a text field is its UTF-8.
    EXPECT_EQ(decode_text_bytes(u"'caf\u00e9'").toByteArray(), QByteArray("caf\xc3\xa9"));
}

TEST(DatabaseFormat, TextRuleForReading)
{
    // The outer quotes go by position alone: in 'abc\' the last quote closes the field although a
    // backslash precedes it. The splitter is stricter and takes that quote as escaped, so such a
    // field does not arrive through a row.
    const struct {
        const char16_t* field;
        QString text;
    } cases[] = {
        {u"'a\\qb'", QStringLiteral("aqb")},   // any other escaped character stands for itself
        {u"'a'b'", QStringLiteral("a'b")},     // an unescaped quote inside is taken as it is
        {u"'abc\\'", QStringLiteral("abc")},   // a backslash right before the closing quote is dropped
        {u"'\\\\'", QStringLiteral("\\")},
        {u"'\\n\\r'", QStringLiteral("\n\r")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_string(c.field), c.text);
    // A lone quote is refused because one character cannot both open and close the field.
    for (const char16_t* bad : {u"'", u"x", u"'abc", u"abc'", u"\"a\""})
        EXPECT_EQ(error_of([&] { decode_text(bad); }), "String field must start and end with single quotes");
}

TEST(DatabaseFormat, BooleansAndIntegers)
{
    EXPECT_EQ(encode_bool(true), QStringLiteral("true"));
    EXPECT_EQ(encode_bool(false), QStringLiteral("false"));
    EXPECT_EQ(decode_bool(u"true"), QVariant(true));
    EXPECT_EQ(decode_bool(u"false"), QVariant(false));
    for (const char16_t* bad : {u"True", u"1", u"yes", u"false "})
        EXPECT_EQ(error_of([&] { decode_bool(bad); }), "Invalid boolean value '" + QString::fromUtf16(bad).toStdString() + "'");

    const qlonglong extremes[] = {0, -1, 42, std::numeric_limits<qlonglong>::max(), std::numeric_limits<qlonglong>::min()};
    for (const qlonglong v : extremes) {
        const QString field = encode_int(v);
        EXPECT_EQ(field, QString::number(v));
        EXPECT_EQ(decode_int(field).toLongLong(), v);
        // toLongLong() would also convert from other types, so the stored type is checked
        // separately.
        EXPECT_EQ(decode_int(field).typeId(), QMetaType::LongLong);
    }
    // 9223372036854775808 is one above the largest 64-bit value and must be refused, not wrapped.
    // The last entry is a full-width digit one: only ASCII digits count.
    for (const char16_t* bad : {u"1.5", u"abc", u"12a", u" 1", u"9223372036854775808", u"0x10", u"\uff11"})
        EXPECT_EQ(error_of([&] { decode_int(bad); }), "Invalid integer value '" + QString::fromUtf16(bad).toStdString() + "'");
}

TEST(DatabaseFormat, DoublesAreWrittenWithFifteenDigitsAndReadInTheCLocale)
{
    // Fifteen significant digits, trailing zeros dropped: 123456789012345678 keeps
    // 123456789012345, and the following 6 rounds it up to 1.23456789012346e+17. The sum 0.1 + 0.2
    // differs from 0.3 only in the 17th digit, so it is written as 0.3.
    const struct {
        double value;
        const char* field;
    } cases[] = {
        {0.1, "0.1"},
        {0.25, "0.25"},
        {1e20, "1e+20"},
        {1e-5, "1e-05"},
        {-2.5, "-2.5"},
        {100, "100"},
        {123456789012345678.0, "1.23456789012346e+17"},
        {0.1 + 0.2, "0.3"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_double(c.value), QString::fromLatin1(c.field));
        // Compared with the parsed field and not with the original value, which rounding may have
        // changed.
        EXPECT_EQ(decode_double(QString::fromLatin1(c.field)).toDouble(), std::stod(c.field)) << c.field;
    }
    // More than 15 significant digits come back as the rounded value.
    EXPECT_EQ(decode_double(encode_double(0.1 + 0.2)).toDouble(), 0.3);
    // Shows that the check above really covers a loss of digits.
    EXPECT_NE(0.1 + 0.2, 0.3);

    EXPECT_EQ(encode_double(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("nan"));
    // NaN is unequal even to itself, so EXPECT_EQ cannot be used.
    EXPECT_TRUE(std::isnan(decode_double(u"nan").toDouble()));
    EXPECT_EQ(decode_double(u"1E3").toDouble(), 1000.0);
    // 1e999 exceeds the range of a double and is an error, although a literal inf is accepted.
    for (const char16_t* bad : {u"1,5", u"abc", u"0x1p3", u"1.5.2", u"--1", u" 1", u"1e999"})
        EXPECT_EQ(error_of([&] { decode_double(bad); }), "Invalid double value '" + QString::fromUtf16(bad).toStdString() + "'");
}

TEST(DatabaseFormat, BytesAreStandardBase64)
{
    // The zero bytes show that the value is not cut at the first NUL, and the bytes near the end
    // produce both '/' and '+', the characters in which the standard alphabet differs from the
    // URL-safe one.
    const QByteArray hash = QByteArray::fromHex("00112233445566778899aabbccddeeff00fe01ff");
    // fromHex skips invalid characters, so a typing slip would only show in the length.
    ASSERT_EQ(hash.size(), 20);
    const QString field = encode_bytes(hash);
    // Twenty bytes make seven groups of three, the last one short by a byte: 7 * 4 = 28
    // characters, ending in one '='.
    EXPECT_EQ(field.size(), 28);
    EXPECT_EQ(field, QStringLiteral("ABEiM0RVZneImaq7zN3u/wD+Af8="));
    EXPECT_EQ(decode_bytes(field).toByteArray(), hash);
    // Malformed input is not refused.
    EXPECT_TRUE(decode_bytes(u"!!").isValid());
}

TEST(DatabaseFormat, LinesAreTrimmedAsBytes)
{
    EXPECT_EQ(trimmed_line(" \t\v\f|'a'|\r\n"), QStringLiteral("|'a'|"));
    // A Unicode space is not white space of the file: it stays, and such a row does not split.
    const QString nbsp = trimmed_line("|'a'|\xc2\xa0\n");
    EXPECT_EQ(nbsp, QStringLiteral("|'a'|\u00a0"));
    // The space left after the last bar counts as the start of another field, which no bar closes.
    EXPECT_EQ(error_of([&] { split_record(nbsp); }), "Field must end with '|'");
}

TEST(DatabaseFormat, RowSplitting)
{
    // A bar separates fields only outside quotes. In 'it\'s|' the escaped quote keeps the text
    // open, while in '\\' the backslashes pair up and the next quote closes it. Text after a
    // closing quote stays in the field, as in 'a'b, and is left for the decoder to refuse. Two
    // bars alone hold one empty field, not none.
    const struct {
        const char16_t* line;
        QStringList fields;
    } cases[] = {
        {u"|'a|b'|1|", {QStringLiteral("'a|b'"), QStringLiteral("1")}},
        {u"|1||'x'|", {QStringLiteral("1"), QString(), QStringLiteral("'x'")}},
        {u"||", {QString()}},
        {u"|'it\\'s|'|", {QStringLiteral("'it\\'s|'")}},
        {u"|'\\\\'|2|", {QStringLiteral("'\\\\'"), QStringLiteral("2")}},
        {u"|'a'b|c|", {QStringLiteral("'a'b"), QStringLiteral("c")}},
    };
    for (const auto& c : cases) {
        QStringList fields;
        for (const QStringView f : split_record(c.line))
            fields << f.toString();
        EXPECT_EQ(fields, c.fields) << QString::fromUtf16(c.line).toStdString();
    }
    // A single bar gets this message too, since it cannot serve as both the opening and the
    // closing one.
    for (const char16_t* bad : {u"|", u"", u"1|2|", u"x"})
        EXPECT_EQ(error_of([&] { split_record(bad); }), "Record must start with '|'");
    // In the second and third rows the text is still open at the last bar, which therefore belongs
    // to the text and ends nothing.
    for (const char16_t* bad : {u"|1|2", u"|'never closed|", u"|'a\\'|", u"|'a'"})
        EXPECT_EQ(error_of([&] { split_record(bad); }), "Field must end with '|'");
}
