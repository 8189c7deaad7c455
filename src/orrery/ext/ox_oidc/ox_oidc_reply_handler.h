#pragma once
// The answer of one token-endpoint request, handed to the API client that asked for it as the
// asynchronous reply of grant_access or refresh_access.

#include <ox_rate_warning.h>
#include <ox_session.h>

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>

namespace OIDC {

class Session;

class ReplyHandler : public QObject
{
    Q_OBJECT
public:
    // `nonce`: what the ID token of a grant must carry; empty for a refresh. `accepted` sees the
    // ID token of every answer that goes to the client. `warnings` (the provider's, which outlives
    // the handler as its parent) tells the failures once per kind and interval.
    ReplyHandler(QObject* parent, std::string log_name, Orrery::RateWarning& warnings, Session* oauth2,
                 QNetworkReply* reply,
                 VornPHPX::Session session, QJsonValue id, QByteArray nonce,
                 std::function<void(const QByteArray& id_token)> accepted);

private slots:
    void on_error(QNetworkReply::NetworkError error);
    void on_finished();

private:
    bool nonce_matches(const QJsonObject& response) const;
    // The key of a warning kind: the text with %1 as the provider's name.
    QString kind(const char* text) const;

    std::string m_log_name;
    Orrery::RateWarning& m_warnings;
    QPointer<Session> m_oauth2;
    QNetworkReply* m_reply;
    VornPHPX::Session m_session;
    QJsonValue m_id;
    QByteArray m_nonce;
    std::function<void(const QByteArray&)> m_accepted;
};

} // namespace OIDC
