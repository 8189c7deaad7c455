/*
 * Refuses bad input, masks secrets, bounds and de-duplicates node listings, and converts times and
 * text for the job-queue code. Refusals that carry outside values run through refuse_with, which
 * builds one text for the log and another for the exception. ReplyBound and SelectorSet gather
 * state over one listing, so each request needs fresh ones. status_filter and bind_statuses must
 * be given the same list, since only the placeholder numbers tie them together.
 */
#include "ox_jq_utils.h"

#include "ox_jq_exception.h"

#include <ox_refusal_log.h>
#include <ox_utils.h>
#include <vdbexception.h>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>

#include <QThread>
#include <QUrl>

#include <algorithm>
#include <initializer_list>

namespace JQ {

namespace {

// Attribute values in log lines are cut to this many bytes.
constexpr size_t k_log_value_bytes = 256;

// The refusal of `format` with its values: the line (values escaped and cut) told once per interval
// for the format, the exception with the values as given.
[[noreturn]] void refuse_with(quint8 kind, std::string_view format, std::initializer_list<QString> values)
{
    fmt::dynamic_format_arg_store<fmt::format_context> shown;
    fmt::dynamic_format_arg_store<fmt::format_context> raw;
    for (const QString& value : values) {
        std::string text = value.toStdString();
        shown.push_back(VUtils::log_escape(text, k_log_value_bytes));
        raw.push_back(std::move(text));
    }
    // Only the log line depends on the level; the throw stands outside the condition, so a quiet
    // log does not let the bad value through.
    if (VLogger::admits(Orrery::RefusalLog::LEVEL))
        Orrery::RefusalLog::refused(format, fmt::vformat(format, shown));
    throw Exception(fmt::vformat(format, raw), kind);
}

} // namespace

std::optional<QString> check_timezone(const QVariant& value, const char* label)
{
    if (!value.isValid())
        return std::nullopt;
    const QString text = value.toString();
    if (!Orrery::is_known_timezone(text)) {
        // Formatted in two steps: the label goes in now, and the doubled braces shrink to a single
        // pair for the value. The label 'timezone' gives "Invalid timezone attribute value '{}'",
        // so a label must hold no braces.
        const std::string message = fmt::format("Invalid {} attribute value '{{}}'", label);
        throw_invalid(message, text);
    }
    return Orrery::canonical_timezone_id(text);
}

void throw_invalid(std::string_view format, const QString& value)
{
    refuse(Exception::InvalidArgument, format, value);
}

void throw_invalid(std::string_view format, const QString& first, const QString& second)
{
    refuse_with(Exception::InvalidArgument, format, {first, second});
}

void throw_invalid(const std::string& message)
{
    refuse(Exception::InvalidArgument, message);
}

void refuse(quint8 kind, std::string_view format, const QString& value)
{
    refuse_with(kind, format, {value});
}

void refuse(quint8 kind, const std::string& message)
{
    Orrery::RefusalLog::refused(message, message);
    throw Exception(message, kind);
}

std::string log_name(const QString& text)
{
    return VUtils::log_escape(text.toStdString(), k_log_value_bytes);
}

QVariantMap masked_secrets(const QVariantMap& vars)
{
    QVariantMap shown = vars;
    // The non-const begin() detaches the copy, so the caller's map keeps its real values.
    for (auto it = shown.begin(); it != shown.end(); ++it)
        if (is_secret_name(it.key()))
            it.value() = QLatin1String(MaskedValue);
    return shown;
}

bool is_masked_secret(const QString& name, const QVariant& value)
{
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String(MaskedValue) &&
           is_secret_name(name);
}

bool same_origin(const QString& a, const QString& b)
{
    const QUrl first(a, QUrl::TolerantMode);
    const QUrl second(b, QUrl::TolerantMode);
    // A missing port counts as the scheme's usual one: an https target without a port matches the
    // same host with port 443, but not with 8443.
    const auto default_port = [](const QUrl& url) { return url.scheme() == QLatin1String("https") ? 443 : 80; };
    return first.isValid() && second.isValid() && first.scheme() == second.scheme() &&
           first.host().compare(second.host(), Qt::CaseInsensitive) == 0 &&
           first.port(default_port(first)) == second.port(default_port(second));
}

namespace {

// RFC 7230 tchar.
bool is_token_char(QChar c)
{
    // Must precede the narrowing to char, which would keep just the low byte: U+0141 would become
    // 0x41 and pass as 'A'.
    if (c.unicode() > 0x7e)
        return false;
    const char ch = char(c.unicode());
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

} // namespace

std::optional<QString> invalid_header(const QVariantMap& headers)
{
    // An empty name is itself a finding, returned as an optional holding empty text; callers must
    // test the optional, not the text.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QString& name = it.key();
        const QString value = it.value().toString();
        if (name.isEmpty() || !std::all_of(name.cbegin(), name.cend(), is_token_char) ||
            value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0)))
            return name;
    }
    return std::nullopt;
}

bool stop_requested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

bool ReplyBound::running()
{
    // Once seen, the stop request is kept, so a listing that was cut short cannot later count as
    // complete.
    m_stopping = m_stopping || stop_requested();
    return !m_stopping;
}

bool ReplyBound::add(const google::protobuf::MessageLite& entry)
{
    if (!running())
        return false;
    // The entry with its field tag and length prefix.
    m_bytes += entry.ByteSizeLong() + 6;
    // A total exactly at the limit still passes. An entry of 100 bytes counts as 106.
    return !passed();
}

bool SelectorSet::first(const google::protobuf::MessageLite& selector)
{
    // Equality is by bytes, so a queue selected once by ID and once by name counts as two
    // selectors.
    return m_seen.insert(selector.SerializeAsString()).second;
}

void throw_database_error(const char* what, const VDb::Exception& e)
{
    VLOG(VLogger::Error, "{}: {}", what, e.what());
    throw Exception("Database error", Exception::OperationFailed);
}

void throw_row_error(const std::string& text)
{
    throw Exception(text, Exception::OperationFailed);
}

qint64 to_usec(const QDateTime& time)
{
    return time.toMSecsSinceEpoch() * 1000;
}

QDateTime from_usec(qint64 usec)
{
    // The division drops what is below a millisecond: 1500999 is read as 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(usec / 1000, Qt::UTC);
}

void set_timestamp(google::protobuf::Timestamp& out, const QDateTime& time)
{
    out.set_seconds(time.toSecsSinceEpoch());
    out.set_nanos(time.time().msec() * 1000000);
}

std::string until_nul(const QByteArray& bytes)
{
    const qsizetype end = bytes.indexOf('\0');
    return std::string(bytes.constData(), size_t(end < 0 ? bytes.size() : end));
}

} // namespace JQ

namespace JQ {

bool fits_name_column(const QString& name)
{
    // size() counts UTF-16 units, which are never fewer than the characters, so the conversion
    // runs only for longer text: 200 characters outside the BMP take 400 units yet count as 200.
    return name.size() <= MaxNameLength || name.toUcs4().size() <= MaxNameLength;
}

} // namespace JQ

namespace JQ {

QString status_filter(const char* column, qsizetype count)
{
    // "IN ()" is not valid SQL, so an empty list yields no condition at all and leaves the status
    // unrestricted.
    if (count == 0)
        return QString();
    QString text = QStringLiteral("AND %1 IN (").arg(QLatin1String(column));
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QStringLiteral(":status_%1").arg(i);
    }
    text += QLatin1Char(')');
    return text;
}

void bind_statuses(QSqlQuery& query, const QList<int>& statuses)
{
    for (qsizetype i = 0; i < statuses.size(); ++i)
        query.bindValue(QStringLiteral(":status_%1").arg(i), statuses[i]);
}

} // namespace JQ
