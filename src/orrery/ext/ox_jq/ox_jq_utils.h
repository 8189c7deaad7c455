#pragma once
// Helpers of the job-queue records: the time-zone check of attributes, the reporting of invalid
// attributes and database failures, and the time conversions of the `_usec` columns.

// MaskedValue and is_secret_name: the masking rule, shared with the control tool.
#include <jq_names.h>

#include <QDateTime>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Timestamp;
}

namespace VDb {
class Exception;
}

namespace JQ {

// None for a value without a type; the canonical zone id for a known zone; otherwise logs and
// throws JQ::Exception kind 1 "Invalid {label} attribute value '{text}'".
std::optional<QString> check_timezone(const QVariant& value, const char* label);

// Logs `format` (one "{}" for the value) at warning level with the value escaped and cut, then
// throws it with the value as given, as JQ::Exception kind 1.
[[noreturn]] void throw_invalid(std::string_view format, const QString& value);
// The same for a message without outside text.
[[noreturn]] void throw_invalid(const std::string& message);
// Both forms for a refusal of another kind.
[[noreturn]] void refuse(quint8 kind, std::string_view format, const QString& value);
[[noreturn]] void refuse(quint8 kind, const std::string& message);

// A name, a job's or a task's text, or any other outside text made fit for a log line.
std::string log_name(const QString& text);

// Logs "<what>: <database text>" at error level and throws JQ::Exception kind 4 "Database error".
[[noreturn]] void throw_database_error(const char* what, const VDb::Exception& e);
// A stored row that cannot be read: JQ::Exception kind 4 with the short text.
[[noreturn]] void throw_row_error(const std::string& text);

// Times in the `_usec` columns: milliseconds since the epoch times 1000, read back in UTC.
qint64 to_usec(const QDateTime& time);
QDateTime from_usec(qint64 usec);

// Seconds since the epoch, and the millisecond part in the nanoseconds.
void set_timestamp(google::protobuf::Timestamp& out, const QDateTime& time);

// The text cut before its first zero byte, as a zero-terminated string would carry it.
std::string until_nul(const QByteArray& bytes);

} // namespace JQ

#include "ox_jq_attributes.h"

#include <data/vval_qvariant.h>

namespace JQ {

// Version-3 peers above this API version understand time zones.
inline constexpr int TimezoneApiVersion = 20260810;

// One integer or boolean entry of an attribute map of either message family.
template <typename Map>
void put_int(Map& map, int key, qint64 value)
{
    VornPHPX::to_protobuf_vval(map[key], QVariant(value));
}

template <typename Map>
void put_bool(Map& map, int key, bool value)
{
    VornPHPX::to_protobuf_vval(map[key], QVariant(value));
}

// Applies an integer attribute that lies within [low, high]; false when the key holds no value.
// Any other value fails with `message`.
template <typename Set>
bool apply_int(const Attributes& attrs, int key, qint64 low, qint64 high, std::string_view message, Set&& set)
{
    const QVariant value = attrs.value(key);
    if (!is_given(value))
        return false;
    const std::optional<qint64> n = int_in_range(value, low, high);
    if (!n)
        throw_invalid(message, value.toString());
    set(*n);
    return true;
}

// Applies a boolean attribute; false when the key holds no value.
inline bool apply_bool(const Attributes& attrs, int key, bool& field)
{
    const QVariant value = attrs.value(key);
    if (!is_given(value))
        return false;
    field = value.toBool();
    return true;
}

// Fills a message from a queue or job record under the record's read lock.
template <typename Record, typename Message, typename... Args>
void to_protobuf_locked(const Record& record, Message& msg, Args... args)
{
    record->lock_for_read();
    record->to_protobuf(msg, args...);
    record->unlock();
}

// True when the name fits the VARCHAR(255) name columns (counted in characters).
bool fits_name_column(const QString& name);

} // namespace JQ

namespace JQ {

// "AND <column> IN (:status_0,:status_1,...)" for a non-empty list, else empty; bind the list
// with bind_statuses in the same order.
QString status_filter(const char* column, qsizetype count);
void bind_statuses(QSqlQuery& query, const QList<int>& statuses);

} // namespace JQ
