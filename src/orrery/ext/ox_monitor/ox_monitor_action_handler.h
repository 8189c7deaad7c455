#pragma once
// The actions of a stored event, run in the rule's order: URL actions post the event's document and
// record the answer's status in their row, e-mail actions are not implemented, any other action
// stops the event's road. One network manager serves every URL action of the process.

#include "ox_monitor_request.h"
#include "ox_monitor_rule.h"
#include "ox_monitor_url_action_runner.h"

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>
#include <vdbconnection.h>

#include <QList>
#include <QObject>
#include <QSslError>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace VDb {
class Handler;
}

namespace Monitor {

class Args;
class Queue;

class ActionHandler : public QObject
{
    Q_OBJECT
public:
    ActionHandler(const Args* args, Queue* queue, QObject* parent = nullptr);
    ~ActionHandler() override;

    // Opens the handler's connection and reads the CA bundle of the URL actions.
    bool init(VDb::Handler* handler);
    void finalize();

    // False when an action stopped the road (an action type that cannot run, a row that could not
    // be stored): the event is then neither exported nor notified.
    bool monitor_event(const QList<Action>& actions, const Request& request, const orrery::data::monitor::Event& event,
                       int severity, qint64 event_id, qint64 issue_id);
    bool jobqueue_event(const QList<Action>& actions, const JobQueueEvent& event, const Rule& rule, int severity,
                        qint64 event_id, qint64 issue_id);

    // The action's row, before its request is sent; its id, or -1.
    qint64 store_action(qint64 event_id, const Action& action);

    static QByteArray monitor_event_json(const Request& request, const orrery::data::monitor::Event& event,
                                         int severity, qint64 event_id, qint64 issue_id);
    static QByteArray jobqueue_event_json(const JobQueueEvent& event, const Rule& rule, int severity,
                                          qint64 event_id, qint64 issue_id);

public slots:
    void http_ssl_errors(QNetworkReply* reply, const QList<QSslError>& errors);
    void update_action(qlonglong action_id, QString status);

private:
    bool run_actions(const QList<Action>& actions, qint64 event_id, const std::function<QByteArray()>& payload);

    const Args* m_args;
    Queue* m_queue;
    VDb::Connection m_connection;
    QNetworkAccessManager* m_network;
    UrlActionRunner::Settings m_url_settings;
};

} // namespace Monitor
