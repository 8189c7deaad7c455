#include "ox_oidc_reply_handler.h"

#include "ox_oidc_http.h"
#include "ox_oidc_jwt.h"
#include "ox_oidc_session.h"
#include "ox_oidc_values.h"

#include <ox_log_text.h>
#include <ox_utils.h>

#include <QJsonObject>

#include <VLogger.h>

namespace OIDC {

namespace {

// Bytes of an identity provider's error text that reach a client.
constexpr std::size_t PROVIDER_TEXT_BYTES = 1024;

// An identity provider's text as a client may be shown it: control characters escaped (a
// terminal that prints the reply takes no escape sequence from the provider) and cut.
QString provider_text(const QString& text)
{
    return QString::fromStdString(Orrery::log_text(text, PROVIDER_TEXT_BYTES));
}

} // namespace

ReplyHandler::ReplyHandler(QObject* parent, std::string log_name, Orrery::RateWarning& warnings, Session* oauth2,
                           QNetworkReply* reply,
                           VornPHPX::Session session, QJsonValue id, QByteArray nonce,
                           std::function<void(const QByteArray&)> accepted)
    : QObject(parent), m_log_name(std::move(log_name)), m_warnings(warnings), m_oauth2(oauth2), m_reply(reply),
      m_session(std::move(session)),
      m_id(std::move(id)), m_nonce(std::move(nonce)), m_accepted(std::move(accepted))
{
    connect(reply, &QNetworkReply::finished, this, &ReplyHandler::on_finished);
    connect(reply, &QNetworkReply::errorOccurred, this, &ReplyHandler::on_error);
}

QString ReplyHandler::kind(const char* text) const
{
    return QString::fromLatin1(text).arg(QString::fromStdString(m_log_name));
}

void ReplyHandler::on_error(QNetworkReply::NetworkError /*error*/)
{
    if (!m_oauth2)
        return;
    // Qt's text may quote the server's reason phrase.
    const QString error = provider_text(m_reply->errorString());
    if (m_reply->isOpen()) {
        // Only the two members that an identity provider's error carries: the body may echo what
        // the request sent. The description is a text; anything else is left out.
        if (const auto object = json_object(Http::body(m_reply).value_or(QByteArray()))) {
            const QString code = provider_text(object->value(QLatin1String("error")).toString());
            const QJsonValue description = object->value(QLatin1String("error_description"));
            // Once per interval: a client can have the provider refuse it per call.
            VLOG_RATED(m_warnings, kind("%1 OIDC provider refused a token request"), VLogger::Warning, "{}: {}",
                       Orrery::log_text(m_reply->errorString()),
                       Orrery::quoted(object->value(QLatin1String("error")).toString()));
            m_oauth2->send_error(m_session, m_id, code,
                                 description.isString() ? QJsonValue(provider_text(description.toString()))
                                                        : QJsonValue(QJsonValue::Null));
            return;
        }
    }
    VLOG_RATED(m_warnings, kind("%1 OIDC token request failed"), VLogger::Warning, "{}",
               Orrery::log_text(m_reply->errorString()));
    m_oauth2->send_error(m_session, m_id, error, QJsonValue(QJsonValue::Null));
}

void ReplyHandler::on_finished()
{
    m_reply->deleteLater();
    deleteLater();
    if (m_reply->error() != QNetworkReply::NoError || !m_oauth2)
        return;
    const QByteArray body = Http::body(m_reply).value_or(QByteArray());
    const std::optional<QJsonObject> response = json_object(body);
    if (!response) {
        VLOG_RATED(m_warnings, kind("Invalid response from %1 OIDC provider: no JSON object"), VLogger::Warning,
                   "Invalid response from {} OIDC provider: {} bytes that are no JSON object",
                   m_log_name, body.size());
        m_oauth2->send_error(m_session, m_id, QStringLiteral("Invalid response from OIDC provider"),
                             QJsonValue(QJsonValue::Null));
        return;
    }
    if (!m_nonce.isEmpty() && !nonce_matches(*response)) {
        VLOG_RATED(m_warnings, kind("Invalid response from %1 OIDC provider: no nonce"), VLogger::Warning,
                   "Invalid response from {} OIDC provider: the ID token does not carry the nonce",
                   m_log_name);
        m_oauth2->send_error(m_session, m_id, QStringLiteral("Invalid OIDC token nonce"), QJsonValue(QJsonValue::Null));
        return;
    }
    if (m_accepted)
        m_accepted(response->value(QLatin1String("id_token")).toString().toUtf8());
    m_oauth2->send_result(m_session, m_id, *response);
}

bool ReplyHandler::nonce_matches(const QJsonObject& response) const
{
    try {
        const JWT::Token token = JWT::Token::parse(response.value(QLatin1String("id_token")).toString().toUtf8());
        return token.claim(QStringLiteral("nonce")).toString().toUtf8() == m_nonce;
    } catch (const JWT::Error&) {
        return false;
    }
}

} // namespace OIDC
