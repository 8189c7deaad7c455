#include "ox_jq_utils.h"

#include "ox_jq_exception.h"

#include <ox_utils.h>
#include <vdbexception.h>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>

namespace JQ {

namespace {

// Attribute values in log lines are cut to this many bytes.
constexpr size_t k_log_value_bytes = 256;

} // namespace

std::optional<QString> check_timezone(const QVariant& value, const char* label)
{
    if (!value.isValid())
        return std::nullopt;
    const QString text = value.toString();
    if (!Orrery::is_known_timezone(text)) {
        const std::string message = fmt::format("Invalid {} attribute value '{{}}'", label);
        throw_invalid(message, text);
    }
    return Orrery::canonical_timezone_id(text);
}

void throw_invalid(std::string_view format, const QString& value)
{
    refuse(Exception::InvalidArgument, format, value);
}

void throw_invalid(const std::string& message)
{
    refuse(Exception::InvalidArgument, message);
}

void refuse(quint8 kind, std::string_view format, const QString& value)
{
    const std::string raw = value.toStdString();
    VLOG(VLogger::Warning, format, VUtils::log_escape(raw, k_log_value_bytes));
    throw Exception(fmt::format(fmt::runtime(format), raw), kind);
}

void refuse(quint8 kind, const std::string& message)
{
    VLOG(VLogger::Warning, "{}", message);
    throw Exception(message, kind);
}

std::string log_name(const QString& text)
{
    return VUtils::log_escape(text.toStdString(), k_log_value_bytes);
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
    return name.size() <= MaxNameLength || name.toUcs4().size() <= MaxNameLength;
}

} // namespace JQ

namespace JQ {

QString status_filter(const char* column, qsizetype count)
{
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
