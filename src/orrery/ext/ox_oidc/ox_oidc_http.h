#pragma once
// The plug-in's one way out to the identity providers: a single network access manager whose
// requests trust the system's CAs and those of oidc.ca_file, end after a transfer time-out and are
// cut off once their answer passes a size bound: at a larger Content-Length, and at every arrival
// of bytes, never holding more than one byte past the bound.

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace OIDC {

class Http : public QObject
{
    Q_OBJECT
public:
    // The largest document or token answer taken from a provider.
    static constexpr qint64 MAX_BODY = 1024 * 1024;
    static constexpr int TRANSFER_TIMEOUT_MS = 30000;

    explicit Http(QObject* parent);

    void set_ca_certificates(const QList<QSslCertificate>& certificates);

    // The caller owns the reply (deleteLater once finished).
    QNetworkReply* get(const QUrl& url);
    // A form in application/x-www-form-urlencoded.
    QNetworkReply* post_form(const QUrl& url, const QByteArray& body);

    QNetworkAccessManager* manager() const { return m_manager; }

    // The body of a finished reply; none for one past MAX_BODY.
    static std::optional<QByteArray> body(QNetworkReply* reply);

private:
    QNetworkReply* bounded(QNetworkReply* reply);

    QNetworkAccessManager* m_manager;
    QSslConfiguration m_tls;
};

} // namespace OIDC
