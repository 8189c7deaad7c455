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
    // Otherwise a declared length up to 128 MiB is allocated whole before the first byte arrives.
    request.setAttribute(QNetworkRequest::MaximumDownloadBufferSizeAttribute, Http::MAX_BODY + 1);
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
    // The transfer pauses once the reply holds one byte past the bound, and the check below ends it.
    reply->setReadBufferSize(MAX_BODY + 1);
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > MAX_BODY)
            reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MAX_BODY || total > MAX_BODY || reply->bytesAvailable() > MAX_BODY)
            reply->abort();
    });
    return reply;
}

std::optional<QByteArray> Http::body(QNetworkReply* reply)
{
    QByteArray bytes = reply->read(MAX_BODY + 1);
    if (bytes.size() > MAX_BODY)
        return std::nullopt;
    return bytes;
}

} // namespace OIDC
