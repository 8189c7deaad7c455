#pragma once
// Runs HTTP jobs: each attempt sends one GET, POST or PUT request to the job's http or https URL
// with its headers, query and body, and judges it by the response. Redirects stay on http and
// https, never go from https to http and stop after a few hops. Log lines name headers and
// variables but show no secret value, bodies by size only and URLs without user information.

#include "ox_jq_runner.h"

#include <QList>
#include <QNetworkReply>
#include <QSslError>

class QNetworkAccessManager;

namespace JQ {

class HttpRunner : public Runner
{
    Q_OBJECT

public:
    // The most redirects one attempt follows.
    static constexpr int MaxRedirects = 5;

    explicit HttpRunner(const Args* args, QObject* parent = nullptr);
    ~HttpRunner() override;

    void validate(const JobDef& job) override;
    void prepare(JobDef& job) override;
    bool start() override;
    void stop() override;

    // The header text kept with a task: "name: value" lines in name order joined by CRLF, the
    // values of secret headers masked.
    static QByteArray header_text(const QVariantMap& headers);

public slots:
    void http_ssl_errors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    // Made on the first attempt: a runner that only checks jobs holds no network objects.
    QNetworkAccessManager* manager(bool validate_ssl);
    void on_error(QNetworkReply::NetworkError code);
    void on_finished();
    void on_redirected(const QUrl& url);
    QString response_text() const;
    // Under the task's write lock.
    void keep(const QString& text, bool failed, const std::optional<QString>& reason, bool append);

    QNetworkAccessManager* m_checking_manager = nullptr;
    QNetworkAccessManager* m_lenient_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    int m_redirects = 0;
    // The URL of the current hop: the reply may already show the next one when it reports a redirect.
    QUrl m_hop;
};

} // namespace JQ
