/*
 * Posts one event document to a web target and passes on the HTTP status that comes back. The
 * constructor vets the target and makes the runner ready, run() sends the request, and from there
 * the reply's signals drive the rest. The deadline timer, an oversized answer and a refused
 * redirect all end in stop(), whose abort raises the reply's error signal, so that report_error
 * logs the stored reason. Once the reply has finished, the runner deletes itself.
 */
#include "ox_monitor_url_action_runner.h"

#include "ox_monitor_log_text.h"

#include <ox_utils.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <VLogger.h>
#include <VUtils.h>

namespace Monitor {

namespace {

// Log lines take at most this much of a URL or of an error text.
constexpr std::size_t UrlLogMax = 256;
// Answers are read in pieces of this size, and Qt buffers no more than this ahead of us.
constexpr qint64 ReadChunk = 16 * 1024;
constexpr qint64 ReadBuffer = 64 * 1024;

// QUrl keeps schemes in lower case, so a target typed with HTTP in capitals passes this exact
// comparison too.
bool is_http(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

} // namespace

UrlActionRunner::UrlActionRunner(QNetworkAccessManager* manager, const Settings& settings, qint64 event_id,
                                 const Action& action, QByteArray payload, QObject* parent)
    : ActionRunner(event_id, action, parent), m_manager(manager), m_settings(settings), m_payload(std::move(payload))
{
    m_url = QUrl(QString::fromUtf8(target()), QUrl::TolerantMode);
    if (!m_url.isValid()) {
        set_error(QString::fromStdString(Orrery::url_error_for_log(m_url)));
        return;
    }
    if (!is_http(m_url)) {
        set_error(QStringLiteral("target must contain either 'http' or 'https' scheme"));
        return;
    }
    // Relative redirects are resolved against this, so it starts at the target and moves on in
    // follow_redirect.
    m_current = m_url;
    set_ready();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        stop(QStringLiteral("no answer within %1 seconds").arg(m_settings.timeout_ms / 1000.0));
    });
}

QString UrlActionRunner::public_target(const QByteArray& target)
{
    return QString::fromStdString(Orrery::url_without_user_info(target.toStdString()));
}

QByteArray UrlActionRunner::form_body(qint64 event_id, const QByteArray& payload)
{
    // Event 7 with the payload {"a":1} gives EVENT_ID=7&EVENT_DATA=%7B%22a%22%3A1%7D. A bare & or
    // + in the payload would be read back as a separator or a space.
    return "EVENT_ID=" + QByteArray::number(event_id) + "&EVENT_DATA=" + payload.toPercentEncoding();
}

bool UrlActionRunner::redirect_allowed(const QUrl& from, const QUrl& to)
{
    if (!is_http(to))
        return false;
    return !(from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http"));
}

std::string UrlActionRunner::url_for_log() const
{
    return VUtils::log_escape(m_url.toDisplayString(QUrl::RemoveUserInfo).toStdString(), UrlLogMax);
}

bool UrlActionRunner::run(qint64 action_id)
{
    if (!ready())
        return false;
    m_action_id = action_id;
    const bool form = action().content_type == ContentType::FormUrlEncoded;

    QNetworkRequest request(m_url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Orrery"));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      form ? QByteArrayLiteral("application/x-www-form-urlencoded") : QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::User, action_id);
    // Qt refuses https to http itself; follow_redirect checks every hop once more.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(m_settings.max_redirects);
    // Also for http: a redirect may lead to https.
    request.setSslConfiguration(m_settings.tls);

    VLOG(VLogger::Info, "Executing URL action '{}' for event ID {}", url_for_log(), event_id());
    m_reply = m_manager->post(request, form ? form_body(event_id(), m_payload) : m_payload);
    m_reply->setReadBufferSize(ReadBuffer);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &UrlActionRunner::report_error);
    connect(m_reply, &QNetworkReply::readyRead, this, &UrlActionRunner::read_answer);
    connect(m_reply, &QNetworkReply::redirected, this, &UrlActionRunner::follow_redirect);
    // An aborted reply finishes as well, so the runner goes away after success and failure alike,
    // and no plain pointer to it may be used past that point. When run() returns false nothing is
    // connected, and deletion stays with the owner.
    connect(m_reply, &QNetworkReply::finished, this, &QObject::deleteLater);
    m_deadline.start(m_settings.timeout_ms);
    return true;
}

void UrlActionRunner::read_answer()
{
    QNetworkReply* reply = m_reply.data();
    if (!reply)
        return;
    char buffer[ReadChunk];
    // Qt stops taking data from the socket while its bounded buffer is full, so the answer must be
    // drained here or the transfer would stall until the deadline. A result of 0 or -1 from read()
    // ends the loop.
    for (qint64 n = 0; reply->bytesAvailable() > 0 && (n = reply->read(buffer, sizeof buffer)) > 0;)
        m_received += n;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    VLOG(VLogger::Info, "URL action '{}' for event ID {} ended with status {}", url_for_log(), event_id(),
         code.isValid() ? code.toInt() : 0);
    // Each piece of the answer carries the same status; the row is written once per status.
    const QString status = code.isValid() ? QString::number(code.toInt()) : QString(QLatin1String(""));
    // m_status_sent lets the first status through whatever its text; after that only a change is
    // passed on. Three pieces with status 200 emit finished once.
    if (!m_status_sent || status != m_last_status) {
        m_status_sent = true;
        m_last_status = status;
        emit finished(m_action_id, status);
    }
    // With the default bound an answer of exactly 1048576 bytes passes and one byte more aborts.
    // The status has been emitted by then.
    if (m_received > m_settings.max_answer_bytes)
        stop(QStringLiteral("the answer exceeds %1 bytes").arg(m_settings.max_answer_bytes));
}

void UrlActionRunner::follow_redirect(const QUrl& to)
{
    // An absolute target comes out of resolved() unchanged; a relative one such as ../z, seen from
    // /x/y, becomes /z on the same host.
    const QUrl next = m_current.resolved(to);
    if (!redirect_allowed(m_current, next)) {
        stop(QStringLiteral("redirect to '%1' refused").arg(public_target(next.toString().toUtf8())));
        return;
    }
    m_current = next;
}

void UrlActionRunner::report_error()
{
    // Qt's texts may quote the URL with its user information.
    QNetworkReply* reply = m_reply.data();
    const QString error = !m_stop_reason.isEmpty() || !reply ? m_stop_reason : reply->errorString();
    VLOG(VLogger::Warning, "Error when executing the URL action '{}' : {}", url_for_log(),
         VUtils::log_escape(Orrery::url_without_user_info(error.toStdString()), UrlLogMax));
}

void UrlActionRunner::stop(const QString& reason)
{
    QNetworkReply* reply = m_reply.data();
    if (!reply || reply->isFinished())
        return;
    // Must be set before abort(), which can raise errorOccurred, and so run report_error, before
    // it returns.
    m_stop_reason = reason;
    reply->abort();
}

} // namespace Monitor
