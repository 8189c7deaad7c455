#pragma once
// The answer of one token-endpoint request, handed to the API client that asked for it as the
// asynchronous reply of grant_access or refresh_access.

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
    // ID token of every answer that goes to the client.
    ReplyHandler(QObject* parent, std::string log_name, Session* oauth2, QNetworkReply* reply,
                 VornPHPX::Session session, QJsonValue id, QByteArray nonce,
                 std::function<void(const QByteArray& id_token)> accepted);

private slots:
    void on_error(QNetworkReply::NetworkError error);
    void on_finished();

private:
    bool nonce_matches(const QJsonObject& response) const;

    std::string m_log_name;
    QPointer<Session> m_oauth2;
    QNetworkReply* m_reply;
    VornPHPX::Session m_session;
    QJsonValue m_id;
    QByteArray m_nonce;
    std::function<void(const QByteArray&)> m_accepted;
};

} // namespace OIDC
