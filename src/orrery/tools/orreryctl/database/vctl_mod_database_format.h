#pragma once
// The values of the database export file, both ways: the field text of each column kind and its
// reading back, and the cutting of a row line into fields. Writer and reader share this one place,
// so that whatever the writer produces the reader accepts.
//
// Encoders take a column value as the driver hands it and give the field text; a null value gives
// a null QString, which is written as an empty field. Decoders take one field and give the value:
// an empty field gives an invalid (null) QVariant; malformed input throws VException with the
// message the file format fixes.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <QVariant>

namespace OrreryCtl::Database {

// "true" or "false".
QString encode_bool(const QVariant& value);
// The signed 64-bit value in decimal.
QString encode_int(const QVariant& value);
// printf's "%.15g": 0.1, 1e+20, 1e-05, inf, nan; never localised.
QString encode_double(const QVariant& value);
// Standard Base64 with padding; an empty value gives an empty field as well.
QString encode_bytes(const QVariant& value);
// Between single quotes, with backslash, single quote, line feed and carriage return escaped.
QString encode_string(const QVariant& value);

// The same, appended to a row being built as UTF-8; a null value appends nothing.
void append_bool_field(QByteArray& row, const QVariant& value);
void append_int_field(QByteArray& row, const QVariant& value);
void append_double_field(QByteArray& row, const QVariant& value);
void append_bytes_field(QByteArray& row, const QVariant& value);
void append_string_field(QByteArray& row, const QVariant& value);
void append_text_field(QByteArray& row, QStringView text);

// A line of the file as read: ASCII white space (blank, tab, CR, LF, VT, FF) stripped from both
// ends of its bytes, then UTF-8 decoded; other Unicode spaces are text and stay.
QString trimmed_line(const QByteArray& raw);

// "|a|'b|c'|" gives the fields a and 'b|c': views into `line`, which must outlive them. Throws
// "Record must start with '|'" or "Field must end with '|'".
QList<QStringView> split_record(QStringView line);

// The text rule of a quoted field; throws "String field must start and end with single quotes".
QString decode_string(QStringView field);

QVariant decode_bool(QStringView field);       // bool; "Invalid boolean value '{}'"
QVariant decode_int(QStringView field);        // qlonglong; "Invalid integer value '{}'"
QVariant decode_double(QStringView field);     // double, C locale; "Invalid double value '{}'"
QVariant decode_text(QStringView field);       // QString
QVariant decode_text_bytes(QStringView field); // the UTF-8 bytes of the decoded text
QVariant decode_bytes(QStringView field);      // Base64-decoded bytes; malformed input is not refused

} // namespace OrreryCtl::Database
