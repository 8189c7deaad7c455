#pragma once
// Texts from the daemon or from files on their way to the terminal: control characters escaped,
// long values cut to a column, JSON values as readable text. Every listing of the tool writes such
// texts through these helpers, on a terminal or not; JSON exports are written as received.

#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <optional>

namespace OrreryCtl {

// C0 controls, DEL and C1 controls written as "\n", "\r", "\t" or "\xHH"; everything else as is.
QString printable(const QString& text);

// At most `width` characters (code points): a longer text keeps its first width - 1 and ends in ">".
QString cut_text(const QString& text, int width);

// A JSON value as a line of text: a string as printable text, a number in its shortest form
// (whole numbers without a fraction), true/false, null, arrays and objects as compact JSON.
QString json_text(const QJsonValue& value);

// Seconds since the Unix epoch as format_date_time writes them; seconds beyond what a date-time
// can hold give an invalid date-time's text.
QString format_epoch_seconds(qint64 seconds, bool utc);

// A JSON value read as a number and truncated toward zero; 0 for anything that is no number,
// the type's bounds for numbers beyond them.
qint64 json_to_int64(const QJsonValue& value);
int json_to_int(const QJsonValue& value);

// A base-10 number that is the whole text: an optional sign (unsigned: "+" only) and digits, no
// blanks; no value for anything else or a number beyond the type.
std::optional<qint64> parse_int64(QStringView text);
std::optional<quint64> parse_uint64(QStringView text);

} // namespace OrreryCtl
