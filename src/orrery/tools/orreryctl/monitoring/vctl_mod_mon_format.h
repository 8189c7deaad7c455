#pragma once
// The monitoring listings: the issue table's header and rows (coloured by severity), the event
// rows and the details block of an issue or event, and the texts of JSON values, sizes and
// durations within it. Every text from the daemon is made printable first.

#include <fmt/color.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace OrreryCtl::Mon {

// Yellow for "warning", red for "critical" (any letter case), none otherwise.
fmt::text_style severity_style(const QString& severity);

// "ID", "Time" as wide as format_date_time's text with the same flag, "Severity", "Count", "Name".
std::string issue_header(bool utc);
// One issue line; with colour the whole line (its line feed included) in the severity's style.
std::string issue_row(const QJsonObject& issue, bool utc, bool colour);
void print_issue_header(bool utc);
void print_issue_row(const QJsonObject& issue, bool utc, bool colour);

// "issue_id:event_id<TAB>time", with the severity and the name when asked.
std::string event_row(const QJsonObject& event, bool utc, bool with_severity_and_name);
void print_event_row(const QJsonObject& event, bool utc, bool with_severity_and_name);

// The "DETAILS:" block and the sections of the members present. Variables only with `full`, the
// values of secret-named ones as "***".
std::string event_details(const QJsonObject& object, bool utc, bool full);
void print_event_details(const QJsonObject& object, bool utc, bool full);

// A JSON value as the details show it: strings quoted, arrays and objects over several lines,
// their members at depth + 4 tabs and their closing bracket at depth + 3.
QString json_value_text(const QJsonValue& value, int depth);
QString json_array_text(const QJsonArray& array, int depth);
QString json_object_text(const QJsonObject& object, int depth);

// "1023 B", "1.50 KiB", "1.00 MiB", "5.00 GiB".
QString format_size(double bytes);
// "59.0 sec", "1.5 min", "2.0 h", "1.0 days".
QString format_duration(double seconds);

} // namespace OrreryCtl::Mon
