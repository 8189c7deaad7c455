/*
 * Runs the actions of a stored event in order. For a URL action it prepares a runner, writes the
 * action's row and only then sends the request, since the runner needs the row's id; the runner's
 * finished signal later brings the status back to that row. Both kinds of event share one loop and
 * differ only in the function that builds their payload. init() has to succeed first, because it
 * opens the connection and fills the settings that runners are given. After finalize() the
 * connection is gone and late answers are dropped.
 */
#include "ox_monitor_action_handler.h"

#include "mon_names.h"
#include "ox_monitor_args.h"
#include "ox_monitor_event_json.h"
#include "ox_monitor_store.h"

#include <vdb.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>

#include <VLogger.h>
#include <VUtils.h>

#include <memory>
#include <optional>

namespace Monitor {

namespace {

constexpr std::size_t LogTextMax = 256;

std::string for_log(const QString& text)
{
    return VUtils::log_escape(text.toStdString(), LogTextMax);
}

} // namespace

ActionHandler::ActionHandler(const Args* args, Queue* queue, QObject* parent)
    : QObject(parent), m_args(args), m_queue(queue), m_network(new QNetworkAccessManager(this))
{
    // deleteLater() rather than delete, because the reply is still in use by the signal being
    // delivered and other slots may yet read it. A pointer to the reply holds only until control
    // returns to the event loop.
    connect(m_network, &QNetworkAccessManager::finished, this, [](QNetworkReply* reply) { reply->deleteLater(); });
    connect(m_network, &QNetworkAccessManager::sslErrors, this, &ActionHandler::http_ssl_errors);
}

ActionHandler::~ActionHandler() = default;

bool ActionHandler::init(VDb::Handler* handler)
{
    if (!Db::open_connection(handler, m_connection, "Failed to open database connection: {}"))
        return false;
    m_url_settings.tls = QSslConfiguration::defaultConfiguration();
    // The directive is in seconds, the setting in milliseconds: the default 30 becomes 30000, and
    // the upper limit 3600 gives 3600000, well within an int.
    m_url_settings.timeout_ms = m_args->url_action_timeout * 1000;
    if (!m_args->url_action_ca_file.isEmpty()) {
        // fromPath() gives an empty list both for a file it cannot read and for one without a PEM
        // certificate, so either stops init() instead of letting every request fail later.
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(m_args->url_action_ca_file, QSsl::Pem);
        if (cas.isEmpty()) {
            VLOG(VLogger::Error, "No CA certificate for URL actions in '{}'", for_log(m_args->url_action_ca_file));
            return false;
        }
        m_url_settings.tls.addCaCertificates(cas);
    }
    return true;
}

void ActionHandler::finalize()
{
    m_connection.reset();
}

QByteArray ActionHandler::monitor_event_json(const Request& request, const orrery::data::monitor::Event& event,
                                             int severity, qint64 event_id, qint64 issue_id)
{
    return EventJson::monitor_event_payload(request, event, severity, event_id, issue_id);
}

QByteArray ActionHandler::jobqueue_event_json(const JobQueueEvent& event, const Rule& rule, int severity,
                                              qint64 event_id, qint64 issue_id)
{
    return EventJson::jobqueue_event_payload(event, rule, severity, event_id, issue_id);
}

bool ActionHandler::monitor_event(const QList<Action>& actions, const Request& request,
                                  const orrery::data::monitor::Event& event, int severity, qint64 event_id,
                                  qint64 issue_id)
{
    return run_actions(actions, event_id,
                       [&] { return monitor_event_json(request, event, severity, event_id, issue_id); });
}

bool ActionHandler::jobqueue_event(const QList<Action>& actions, const JobQueueEvent& event, const Rule& rule,
                                   int severity, qint64 event_id, qint64 issue_id)
{
    return run_actions(actions, event_id,
                       [&] { return jobqueue_event_json(event, rule, severity, event_id, issue_id); });
}

// A URL action that cannot be prepared or started is logged and skipped, and the rest still run. A
// row that cannot be stored or an unknown type ends the loop with false, while requests sent
// before it stay under way. For Url, Email, Url the result is two posts, one warning and true.
bool ActionHandler::run_actions(const QList<Action>& actions, qint64 event_id,
                                const std::function<QByteArray()>& make_payload)
{
    std::optional<QByteArray> payload; // built once, for the first URL action
    for (const Action& action : actions) {
        switch (action.type) {
        case ActionType::Url: {
            // A list without a URL action never builds the payload, and a second URL action reuses
            // the bytes of the first.
            if (!payload)
                payload = make_payload();
            auto runner = std::make_unique<UrlActionRunner>(m_network, m_url_settings, event_id, action, *payload);
            // Checked before store_action(), so an action that fails its preparation leaves no row
            // behind.
            if (!runner->ready()) {
                VLOG(VLogger::Warning, "Failed to prepare monitoring event URL action: {}", for_log(runner->error()));
                continue;
            }
            const qint64 action_id = store_action(event_id, action);
            if (action_id < 0)
                return false;
            // Connected before run(), so that an outcome reported while run() is still executing
            // also reaches update_action().
            connect(runner.get(), &ActionRunner::finished, this, &ActionHandler::update_action);
            // When the start fails, the unique_ptr destroys the runner on the way to the next
            // action, but the row stored above stays.
            if (!runner->run(action_id)) {
                VLOG(VLogger::Warning, "Failed to exec monitoring event URL action: {}", for_log(runner->error()));
                continue;
            }
            // It deletes itself when its request ends; the handler takes what is left at its end.
            runner.release()->setParent(this);
            break;
        }
        case ActionType::Email:
            VLOG(VLogger::Warning, "Monitoring event action {} is not implemented", action_type_to_string(action.type));
            break;
        default:
            VLOG(VLogger::Error, "Invalid event action type {}", action.type);
            return false;
        }
    }
    return true;
}

// Fills either the url or the email column and binds null to the other. A database error is logged
// and becomes -1, which run_actions() takes as the reason to stop.
qint64 ActionHandler::store_action(qint64 event_id, const Action& action)
{
    // The row shows where the event went, without the credentials the target may carry.
    const QString target = UrlActionRunner::public_target(action.target);
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-action")
            .bind(QStringLiteral(":event_id"), event_id)
            .bind(QStringLiteral(":url"), action.type == ActionType::Url ? QVariant(target) : QVariant())
            .bind(QStringLiteral(":email"), action.type == ActionType::Email ? QVariant(target) : QVariant())
            .exec();
        return query.last_insert_id();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to store action: {}", e.what());
        return -1;
    }
}

void ActionHandler::update_action(qlonglong action_id, QString status)
{
    if (!m_connection)
        return; // finalised while the request was under way
    // The exception is caught here because Qt does not support exceptions that leave a slot; after
    // a failure the row simply keeps its former status.
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("update-action-status")
            .bind(QStringLiteral(":action_id"), qint64(action_id))
            .bind(QStringLiteral(":status"), status)
            .exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to update action status: {}", e.what());
    }
}

void ActionHandler::http_ssl_errors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // Certificates are verified as for any client: a self-signed one is trusted only through the
    // CA bundle of the URL actions.
    if (errors.isEmpty()) {
        reply->ignoreSslErrors();
        return;
    }
    // RemoveUserInfo keeps a user name and password in the URL out of the log.
    const std::string url = VUtils::log_escape(
        reply->request().url().toDisplayString(QUrl::RemoveUserInfo).toStdString(), LogTextMax);
    for (const QSslError& error : errors)
        VLOG(VLogger::Warning, "SSL error when executing the URL action '{}' : {}", url, for_log(error.errorString()));
}

} // namespace Monitor
