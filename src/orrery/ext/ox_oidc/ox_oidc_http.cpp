#include "ox_oidc_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace OIDC {

Http::Http(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_tls(QSslConfiguration::defaultConfiguration())
{
}

void Http::set_ca_certificates(const QList<QSslCertificate>& certificates)
{
    m_tls = QSslConfiguration::defaultConfiguration();
    if (!certificates.isEmpty())
        m_tls.addCaCertificates(certificates);
}

namespace {

QNetworkRequest make_request(const QUrl& url, const QSslConfiguration& tls)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    request.setTransferTimeout(Http::TRANSFER_TIMEOUT_MS);
    // Redirects only to the same or a safer scheme: never from https to http or to a file.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return request;
}

} // namespace

QNetworkReply* Http::get(const QUrl& url)
{
    return bounded(m_manager->get(make_request(url, m_tls)));
}

QNetworkReply* Http::post_form(const QUrl& url, const QByteArray& body)
{
    QNetworkRequest request = make_request(url, m_tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return bounded(m_manager->post(request, body));
}

QNetworkReply* Http::bounded(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MAX_BODY || total > MAX_BODY)
            reply->abort();
    });
    return reply;
}

} // namespace OIDC
