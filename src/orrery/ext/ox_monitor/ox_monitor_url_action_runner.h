#pragma once
// A URL action: one POST of the event's document to an http or https target. The answer is read
// only for its status and thrown away as it arrives; every request has a deadline, an answer size
// bound and a short, never less safe, chain of redirects.

#include "ox_monitor_action_runner.h"

#include <QByteArray>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace Monitor {

class UrlActionRunner : public ActionRunner
{
    Q_OBJECT
public:
    struct Settings {
        QSslConfiguration tls;          // peers verified; the configured CAs added
        int timeout_ms = 30000;         // for the whole request, redirects included
        qint64 max_answer_bytes = 1 << 20;
        int max_redirects = 5;
    };

    // Checks the target: a valid URL with the scheme http or https makes the runner ready. The
    // payload is the event's document, shared by every URL action of the event.
    UrlActionRunner(QNetworkAccessManager* manager, const Settings& settings, qint64 event_id, const Action& action,
                    QByteArray payload, QObject* parent = nullptr);

    bool run(qint64 action_id) override;

    // The target without user information, as rows and log lines show it.
    static QString public_target(const QByteArray& target);
    // "EVENT_ID=<id>&EVENT_DATA=<payload>" with every reserved character of the payload
    // percent-encoded, so that a form decoder gives the payload back unchanged.
    static QByteArray form_body(qint64 event_id, const QByteArray& payload);
    // Only to http or https, and never from https to http.
    static bool redirect_allowed(const QUrl& from, const QUrl& to);

private:
    void read_answer();
    void follow_redirect(const QUrl& to);
    void report_error();
    // Aborts the request; the error handler logs the reason instead of Qt's text.
    void stop(const QString& reason);
    // The URL as log lines show it: display form, no user information, escaped.
    std::string url_for_log() const;

    QNetworkAccessManager* m_manager;
    Settings m_settings;
    QUrl m_url;
    QUrl m_current; // where the request goes now, after the redirects followed
    QByteArray m_payload;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    qint64 m_action_id = -1;
    qint64 m_received = 0;
    QString m_stop_reason;
    QString m_last_status;
    bool m_status_sent = false;
};

} // namespace Monitor
