#pragma once
// Helpers of the job-queue records: the time-zone check of attributes, the reporting of invalid
// attributes and database failures, and the time conversions of the `_usec` columns.

#include <isession.h>
// MaskedValue and is_secret_name: the masking rule, shared with the control tool.
#include <jq_names.h>

#include <QDateTime>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace google::protobuf {
class MessageLite;
class Timestamp;
} // namespace google::protobuf

namespace VDb {
class Exception;
}

namespace JQ {

// None for a value without a type; the canonical zone id for a known zone; otherwise logs and
// throws JQ::Exception kind 1 "Invalid {label} attribute value '{text}'".
std::optional<QString> check_timezone(const QVariant& value, const char* label);

// Logs `format` (one "{}" for the value) at warning level with the value escaped and cut, then
// throws it with the value as given, as JQ::Exception kind 1. The line is the refused call's reason,
// told by the call's boundary once per interval (Orrery::RefusalLog); the exception always.
[[noreturn]] void throw_invalid(std::string_view format, const QString& value);
// The same with two values.
[[noreturn]] void throw_invalid(std::string_view format, const QString& first, const QString& second);
// The same for a message without outside text.
[[noreturn]] void throw_invalid(const std::string& message);
// Both forms for a refusal of another kind.
[[noreturn]] void refuse(quint8 kind, std::string_view format, const QString& value);
[[noreturn]] void refuse(quint8 kind, const std::string& message);

// A name, a job's or a task's text, or any other outside text made fit for a log line.
std::string log_name(const QString& text);

// The variables as views show them: the values of secret names masked.
QVariantMap masked_secrets(const QVariantMap& vars);
// Whether a variable written back holds the mask in place of a secret value.
bool is_masked_secret(const QString& name, const QVariant& value);

// Whether two HTTP targets reach the same scheme, host and port.
bool same_origin(const QString& a, const QString& b);
// The name of the first header that would change the request's framing: a name that is no
// RFC 7230 token, or a value holding CR, LF or NUL. None when every header is sound.
std::optional<QString> invalid_header(const QVariantMap& headers);

// Whether the thread that serves a node is asked to stop (the daemon is ending): long listings
// give up. Always false on the main thread.
bool stop_requested();

// A listing for a node kept within the node link's 10 MiB message bound (a larger reply is
// refused), given up once the daemon stops.
class ReplyBound
{
public:
    static constexpr std::size_t MaxBytes = std::size_t(VornPHPX::MESSAGE_SIZE_LIMIT);
    static constexpr char TooLarge[] = "The reply would pass the 10 MiB message bound; ask for fewer jobs or queues";
    static constexpr char Stopping[] = "The daemon is stopping";

    // Counts one entry just added to the reply; false when the reply passed the bound or the
    // daemon is stopping.
    bool add(const google::protobuf::MessageLite& entry);
    // False once the daemon is stopping (a listing may have been cut short).
    bool running();
    bool stopping() const { return m_stopping; }
    bool passed() const { return m_bytes > std::size_t(MaxBytes); }
    const char* refusal() const { return m_stopping ? Stopping : TooLarge; }

private:
    std::size_t m_bytes = 0;
    bool m_stopping = false;
};

// The selectors of one node request already served, by their bytes: one named again adds nothing.
class SelectorSet
{
public:
    // True the first time the selector is seen.
    bool first(const google::protobuf::MessageLite& selector);

private:
    std::unordered_set<std::string> m_seen;
};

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

// Fills a message from a queue or job record under the record's read lock; the message.
template <typename Record, typename Message, typename... Args>
Message& to_protobuf_locked(const Record& record, Message& msg, Args... args)
{
    record->lock_for_read();
    record->to_protobuf(msg, args...);
    record->unlock();
    return msg;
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
