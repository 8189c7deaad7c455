/*
 * Checks HTTP jobs, turns their variables into body, headers and query, and sends each task as one
 * asynchronous request. validate and prepare work on the job definition; start later reads the
 * task's own copy of it under the task's lock. The reply's signals then drive the rest: redirects
 * are approved one by one, an error records its text and status, and the finish either completes
 * the task or hands the failure on. m_reply names the request in progress, and the slots ignore
 * signals from any other reply.
 */
#include "ox_jq_http_runner.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <ox_utils.h>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

namespace JQ {

namespace {

// An exact comparison is enough, as QUrl keeps schemes in lower case.
bool is_web_scheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Items come out in key order, because QVariantMap is sorted: b=2 and a=1 give a=1&b=2. The caller
// chooses the encoding when it turns the query into text.
QUrlQuery query_of(const QVariantMap& vars)
{
    QUrlQuery query;
    for (auto it = vars.cbegin(); it != vars.cend(); ++it)
        query.addQueryItem(it.key(), it.value().toString());
    return query;
}

const char* content_type_header(HttpContentType type)
{
    // A vorn-server job sends its JSON body labelled as form data, as its servers expect.
    return type == HttpContentType::Json ? "application/json" : "application/x-www-form-urlencoded";
}

} // namespace

HttpRunner::HttpRunner(const Args* args_, QObject* parent) : Runner(args_, parent)
{
    VLOG(VLogger::Info, "HTTP runner instance for thread ID {} created", tid);
}

HttpRunner::~HttpRunner()
{
    if (m_reply) {
        // abort() emits the error and finished signals at once. Disconnecting first keeps them
        // from reaching slots of an object that is being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
    VLOG(VLogger::Info, "HTTP runner instance for thread ID {} destroyed", tid);
}

QNetworkAccessManager* HttpRunner::manager(bool validate_ssl)
{
    // One manager per mode: a connection on which certificate errors were ignored stays in its
    // manager's cache, where no job that checks certificates can pick it up.
    QNetworkAccessManager*& manager = validate_ssl ? m_checking_manager : m_lenient_manager;
    if (manager)
        return manager;
    manager = new QNetworkAccessManager(this);
    // Connected to the manager rather than to each reply, so it covers every request sent through
    // it.
    connect(manager, &QNetworkAccessManager::sslErrors, this, &HttpRunner::http_ssl_errors);
    // The deletion is deferred to the event loop, so on_finished can still read the reply while
    // the signal is being handled. on_finished drops m_reply for the same reason: the pointer does
    // not outlive the reply's use.
    connect(manager, &QNetworkAccessManager::finished, manager, [](QNetworkReply* reply) { reply->deleteLater(); });
    return manager;
}

// Builds text to keep and show, with secrets masked. It cannot serve as the source of a request;
// start reads the real values from env_vars.
QByteArray HttpRunner::header_text(const QVariantMap& headers)
{
    QStringList lines;
    const QVariantMap shown = masked_secrets(headers);
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        lines << QStringLiteral("%1: %2").arg(it.key(), it.value().toString());
    return lines.join(QStringLiteral("\r\n")).toUtf8();
}

// Throws at the first rule broken and changes nothing. For an HTTP job env_vars holds the request
// headers, which is why they are checked as such at the end.
void HttpRunner::validate(const JobDef& job)
{
    if (job->target.isEmpty())
        throw_invalid("HTTP job MUST have a target url attribute");
    const QUrl url(job->target, QUrl::TolerantMode);
    // Qt's text quotes the URL, password and all.
    if (!url.isValid())
        throw_invalid("Invalid HTTP target url attribute: {}", QString::fromStdString(Orrery::url_error_for_log(url)));
    // A target without a scheme, such as "host/path", can be a valid QUrl but has an empty scheme
    // and is refused here.
    if (!is_web_scheme(url.scheme()))
        throw_invalid("Invalid HTTP target url attribute '{}': scheme MUST be 'http' or 'https'",
                      url.toDisplayString(QUrl::RemoveUserInfo));
    // A raw body that is present but empty still counts as a body, so GET refuses it too.
    const bool has_body = job->http_raw_body.has_value() || !job->body_vars.isEmpty();
    if (job->http_method == HttpMethod::Get && has_body)
        throw_invalid("HTTP GET cannot have body");
    if (job->http_raw_body && !job->body_vars.isEmpty())
        throw_invalid("Cannot have both raw body and body variables");
    if (const std::optional<QString> bad = invalid_header(job->env_vars))
        throw_invalid("Invalid 'http_headers' element value '{}'", *bad);
}

// Fills env, args and body from the job's variables. It relies on validate having ruled out a raw
// body together with body variables; the raw body would win here. With neither, the body is set
// but empty.
void HttpRunner::prepare(JobDef& job)
{
    QByteArray body;
    if (job->http_raw_body)
        body = job->http_raw_body->toUtf8();
    else if (job->http_content_type == HttpContentType::UrlEncoded)
        body = query_of(job->body_vars).toString(QUrl::PrettyDecoded).toUtf8();
    else if (!job->body_vars.isEmpty())
        body = QJsonDocument(QJsonObject::fromVariantMap(job->body_vars)).toJson(QJsonDocument::Compact);

    // A reference, so the trace header inserted below becomes part of the job's own headers and is
    // sent by start.
    QVariantMap& headers = job->env_vars;
    // A job run at once joins the trace of the request that scheduled it.
    if (!job->exec_time && !job->cron_schedule && job->traceparent &&
        !headers.contains(QStringLiteral("traceparent"))) {
        VLOG(VLogger::Info, "Passing traceparent value '{}' to the job with ID {}",
             VUtils::log_escape(*job->traceparent, 128), log_name(job->to_string()));
        headers.insert(QStringLiteral("traceparent"), QString::fromStdString(*job->traceparent));
    }
    // The default headers are added when a request is sent (start), never kept with the job.
    job->env = header_text(headers);
    // start adds a "?" only when args is set and not empty, so a job without arguments keeps its
    // target unchanged.
    if (!job->arg_vars.isEmpty())
        job->args = query_of(job->arg_vars).toString(QUrl::FullyEncoded).toUtf8();
    else
        job->args.reset();
    job->body = body;
}

// True means that a request is under way and its signals will bring the result. For a bad header
// the failure has already been recorded and handled when false is returned.
bool HttpRunner::start()
{
    const Task& current = task();
    current.lock_for_read();
    // A reference into the locked task: nothing may be read through it after the unlock, so the
    // values needed later are copied out first.
    const JobDefData& job = *current->job_copy;
    // Appended after "?" even behind a query of the target's own: stored jobs rely on it.
    QString text = job.target;
    if (job.args && !job.args->isEmpty())
        text += QLatin1Char('?') + QString::fromUtf8(*job.args);
    const QUrl url(text, QUrl::TolerantMode);
    // A job stored before headers were checked, or a trace context from a node, must not split
    // the request either.
    if (const std::optional<QString> bad = invalid_header(job.env_vars)) {
        // The lock has to be released before keep, which takes the write lock of the same task.
        current.unlock();
        const QString reason = QStringLiteral("Invalid 'http_headers' element value '%1'").arg(*bad);
        VLOG(VLogger::Warning, "HTTP task {} not sent: invalid header '{}'", log_name(current.to_string()),
             log_name(*bad));
        keep(reason, true, reason, false);
        set_status(Job::FailedNoWorker);
        handle_result();
        return false;
    }
    QNetworkRequest request(url);
    // Defaults first: a header of the job's own replaces one whose name differs only in case.
    const auto add_default = [&job, &request](const char* name, const QByteArray& value) {
        if (!job.env_vars.contains(QLatin1String(name)))
            request.setRawHeader(name, value);
    };
    add_default("Content-Type", content_type_header(job.http_content_type));
    add_default("User-Agent", "Orrery Job Queue/" ORRERY_RELEASE_VERSION);
    add_default("Accept", "*/*");
    add_default("Connection", "close");
    add_default("X-Vorn-Job-Timeout", QByteArray::number(job.timeout));
    for (auto it = job.env_vars.cbegin(); it != job.env_vars.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toString().toUtf8());
    if (!job.env_vars.contains(QStringLiteral("X-Vorn-Job-ID")))
        request.setRawHeader("X-Vorn-Job-ID", QByteArray::number(job.id));
    if (!job.env_vars.contains(QStringLiteral("X-Vorn-Task-ID")))
        request.setRawHeader("X-Vorn-Task-ID", QByteArray::number(current->id));
    // Body, method and SSL mode are the last values taken from the job before the lock is
    // released.
    const QByteArray body = job.body.value_or(QByteArray());
    const HttpMethod method = job.http_method;
    QNetworkAccessManager* network = manager(job.validate_ssl);
    current.unlock();
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // Every hop is checked in on_redirected.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // Each request starts its own count, and the first redirect is compared with the URL sent
    // here.
    m_redirects = 0;
    m_hop = url;

    const std::string task_text = log_name(current.to_string());
    QNetworkReply* reply = nullptr;
    switch (method) {
    case HttpMethod::Post:
        VLOG(VLogger::Debug, "Running HTTP task {} POST '{}' with data '{}'", task_text, Orrery::url_for_log(url),
             fmt::format("<{} bytes>", body.size()));
        reply = network->post(request, body);
        break;
    case HttpMethod::Put:
        VLOG(VLogger::Debug, "Running HTTP task {} PUT '{}' with data '{}'", task_text, Orrery::url_for_log(url),
             fmt::format("<{} bytes>", body.size()));
        reply = network->put(request, body);
        break;
    case HttpMethod::Get:
        VLOG(VLogger::Debug, "Running HTTP task {} GET '{}'", task_text, Orrery::url_for_log(url));
        reply = network->get(request);
        break;
    default:
        VLOG(VLogger::Error, "Invalid HTTP method {}", int(method));
        return false;
    }
    // Set before the slots are connected, because they compare the sender with it.
    m_reply = reply;
    connect(reply, &QNetworkReply::errorOccurred, this, &HttpRunner::on_error);
    connect(reply, &QNetworkReply::finished, this, &HttpRunner::on_finished);
    connect(reply, &QNetworkReply::redirected, this, &HttpRunner::on_redirected);
    return true;
}

// Decides on each hop separately. From https only https is accepted, while http to https is fine.
// The counter is raised only for hops that pass the first two tests, and the one after
// MaxRedirects is refused.
void HttpRunner::on_redirected(const QUrl& url)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || reply != m_reply)
        return;
    const QUrl from = m_hop;
    const bool downgrade = from.scheme() == QLatin1String("https") && url.scheme() != QLatin1String("https");
    if (!is_web_scheme(url.scheme()) || downgrade || ++m_redirects > MaxRedirects) {
        VLOG(VLogger::Warning, "HTTP task {} refused the redirect from '{}' to '{}'", log_name(task().to_string()),
             Orrery::url_for_log(from), Orrery::url_for_log(url));
        // No redirectAllowed: the reply ends with an insecure-redirect error.
        reply->abort();
        return;
    }
    // The next redirect is judged against this hop, so a chain http, https, http fails at its last
    // step.
    m_hop = url;
    // Under the user-verified policy Qt does not follow the redirect until this signal is emitted.
    emit reply->redirectAllowed();
}

// Builds status line, headers, empty line and body as one text. Reading uses up the reply's data,
// so a second call for the same reply would find no body.
QString HttpRunner::response_text() const
{
    const QNetworkReply* reply = m_reply;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    QString text = QStringLiteral("%1 %2 %3\r\n")
                       .arg(QLatin1String(http2 ? "HTTP/2" : "HTTP/1.1"))
                       .arg(code.isValid() ? code.toInt() : -1)
                       .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    for (const auto& [name, value] : reply->rawHeaderPairs())
        text += QStringLiteral("%1: %2\r\n").arg(QString::fromUtf8(name), QString::fromUtf8(value));
    text += QLatin1String("\r\n");
    // Counts bytes of the body only; 0 means no limit. A cut can fall inside a character: with a
    // limit of 5, "größe" (7 bytes) ends after "grö" and half of the next letter, which fromUtf8
    // turns into a replacement character.
    const qint64 limit = args ? args->max_job_output_size : 0;
    QNetworkReply* readable = m_reply;
    // A reply aborted at a refused redirect is closed: it has a status but no body to read.
    if (readable->isOpen())
        text += QString::fromUtf8(limit > 0 ? readable->read(limit) : readable->readAll());
    return text;
}

// Replaces or extends the task's output under its write lock, so callers must not hold the task's
// lock. Without a reason an error recorded earlier stays.
void HttpRunner::keep(const QString& text, bool failed, const std::optional<QString>& reason, bool append)
{
    const Task& current = task();
    current.lock_for_write();
    if (append)
        current->job_copy->append_output(text.toUtf8(), failed);
    else
        current->job_copy->keep_output(text.toUtf8(), failed);
    if (reason)
        current->job_copy->error = *reason;
    current.unlock();
}

void HttpRunner::on_error(QNetworkReply::NetworkError code)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (aborted() || !holds_task() || reply != m_reply)
        return;
    // Qt's text may quote the URL with its password.
    const QString error = Orrery::mask_url_passwords(reply->errorString());
    VLOG(VLogger::Debug, "HTTP task {} error {} : {}", log_name(task().to_string()), int(code), log_name(error));
    // An outcome that is already set is kept, and the error adds nothing to it.
    if (status() != Job::Running)
        return;
    QString text = QStringLiteral("Error %1: %2").arg(int(code)).arg(error);
    // A refused connection has no HTTP status and leaves only a line beginning "Error 1:". A 404
    // has one, so the server's answer is added below its error line.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        text += QLatin1String("\r\n") + response_text();
    // Appended, because http_ssl_errors may already have stored the certificate errors that led to
    // this one.
    keep(text, true, error, true);
    // Only status 500 counts as an error of the worker; other errors count as no worker reached.
    set_status(code == QNetworkReply::InternalServerError ? Job::FailedWorkerError : Job::FailedNoWorker);
}

// Runs after on_error when the request failed. The status is then no longer Running, so the
// response is not read again and the result is only passed on. An aborted or timed-out task just
// has its reply dropped.
void HttpRunner::on_finished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply != m_reply)
        return;
    if (!aborted() && holds_task() && status() != Job::Timeout) {
        if (status() == Job::Running) {
            const QVariant value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // -1 stands for a finish without an HTTP status and falls into the failure branch.
            const int code = value.isValid() ? value.toInt() : -1;
            const QString text = response_text();
            const std::string task_text = log_name(task().to_string());
            if (code >= 200 && code <= 299) {
                VLOG(VLogger::Info, "HTTP task {} completed with status {}", task_text, code);
                set_status(Job::Completed);
                keep(text, false, std::nullopt, false);
                // Cleared before complete, as before handle_result below, so that neither runs
                // with a finished reply still in place.
                m_reply = nullptr;
                complete();
                return;
            }
            VLOG(VLogger::Info, "HTTP task {} failed with status {}", task_text, code);
            set_status(Job::FailedWorkerError);
            keep(text, true, QStringLiteral("HTTP %1").arg(code), false);
        }
        m_reply = nullptr;
        handle_result();
        return;
    }
    m_reply = nullptr;
}

// Continues only if every reported error is one the job tolerates. A job that does not validate
// certificates accepts self-signed ones, but an expired certificate still fails it.
void HttpRunner::http_ssl_errors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    if (reply != m_reply || !holds_task())
        return;
    const Task& current = task();
    current.lock_for_read();
    const bool validate = current->job_copy->validate_ssl;
    current.unlock();
    QString text;
    for (const QSslError& error : errors) {
        if (!validate && (error.error() == QSslError::SelfSignedCertificate ||
                          error.error() == QSslError::SelfSignedCertificateInChain))
            continue;
        text += error.errorString() + QLatin1String("\r\n");
        VLOG(VLogger::Warning, "SSL error when executing the HTTP job '{}' : {}", Orrery::url_for_log(reply->url()),
             log_name(error.errorString()));
    }
    if (text.isEmpty()) {
        // Must be called from within this slot; without it Qt ends the connection with an error,
        // which on_error then records.
        reply->ignoreSslErrors();
        return;
    }
    keep(text, true, std::nullopt, false);
}

// abort() leads to on_error and on_finished during the call, and the latter clears m_reply.
void HttpRunner::stop()
{
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        reply->abort();
    }
}

} // namespace JQ
