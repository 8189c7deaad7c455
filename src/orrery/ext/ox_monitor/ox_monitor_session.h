#pragma once
// The `mon` JSON-RPC namespace: users list, read and delete the stored monitoring issues and events,
// reload the default rules, and follow new events as "mon.issue" notifications. Once its reader is
// started, the reads run on a thread with a connection of its own and their answers follow from the
// main thread; everything else runs on the main thread on the database's shared connection.

#include "ox_monitor_follower.h"

#include <ox_namespace_service.h>
#include <ox_session.h>
#include <vdbconnection.h>
#include <vdbreader.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <memory>
#include <optional>

namespace VDb {
class Handler;
class QueryBuilder;
} // namespace VDb
namespace VornPHPX {
class IApplication;
class ICodeTracing;
} // namespace VornPHPX

namespace Monitor {

class Args;
class Queue;

// A parameter put into a log line: strings as they are, numbers in decimal, booleans as
// "true"/"false", anything else empty.
QString json_value_text(const QJsonValue& value);

class Session : public QObject, public EventFollower
{
    Q_OBJECT
public:
    using Reply = std::unique_ptr<QJsonObject>;

    Session(const Args& args, Queue* queue, QObject* parent = nullptr);
    // A reader of the namespace's records on the read thread's connection, registered nowhere. It
    // leaves the code-trace status of a request as the request's id, for the main thread to ask.
    Session(const Args& args, VDb::Connection connection, VornPHPX::ICodeTracing* code_tracing);
    ~Session() override;

    // Takes the handler's shared connection; false when it cannot be opened.
    bool init(VDb::Handler* handler);
    // Finds the user and session managers (code tracing when there), gets the service id of "mon"
    // and registers the namespace.
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize();
    void finalize(VornPHPX::IApplication* app);
    // From now on the reading methods are answered from a thread with a connection of its own.
    void start_reader();

    // Delete one issue with its events, or one event, inside the caller's transaction; false when
    // it does not exist or the deletion failed. Database errors pass to the caller.
    bool delete_issue(qint64 issue_id);
    bool delete_event(qint64 event_id);

    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

    // The namespace's entry: the method name comes without "mon.".
    Reply dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);

    // Sends the issue's summary to every subscriber that still may read; false when it could not be built.
    bool send_issue_notification(qint64 issue_id);
    qsizetype subscriber_count() const { return m_subscribers.size(); }

    // Turns a "filter" object into conditions on the issues table; throws RpcWire::Exception (-32602).
    static void build_issue_filter(const QJsonObject& filter, VDb::QueryBuilder& builder);

    // The event type 0..7 of an issue; 8 when unknown or unreadable.
    int event_type_for_issue(qint64 issue_id);

    // Documents: false when a statement failed or the record does not exist.
    bool event_to_json(int event_type, qint64 event_id, qint64 request_id, QJsonObject& document);
    bool issue_to_json(int event_type, qint64 issue_id, QJsonObject& document);

    // EventFollower: every stored event that went through its actions notifies.
    bool monitor_event(const Rule& rule, const Condition& condition, const Request& request,
                       const orrery::data::monitor::Event& event, int severity, const EventIds& ids) override;
    bool jobqueue_event(const Rule& rule, const Condition& condition, const JobQueueEvent& event, int severity,
                        const EventIds& ids) override;

public slots:
    void session_destroyed(VornPHPX::Session sid);
    void issue_changed(qint64 issue_id) { send_issue_notification(issue_id); }

private:
    using Handler = Reply (Session::*)(const VornPHPX::Session&, const QString&, const QJsonObject&);
    struct Method {
        const char* name;
        unsigned bit;
        Handler handler;
    };
    static const Method s_methods[];

    enum class Removal { Missing, Deleted, Failed };
    Removal remove(bool issue, qint64 id);

    static Reply make_response(const QJsonObject& request, const QJsonValue& result);
    static Reply make_error(const QJsonObject& request, int code, const QString& message,
                            const QJsonValue& data = QJsonValue());
    bool authorized(const VornPHPX::Session& session, unsigned bit, const QString& method);

    Reply rpc_get_issues(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_get_issue(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_get_events(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_get_event(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_delete_issue(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_delete_event(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_delete(bool issue, const VornPHPX::Session& session, const QString& method,
                     const QJsonObject& request);
    Reply rpc_load_default_rules(const VornPHPX::Session& session, const QString& method,
                                 const QJsonObject& request);
    Reply rpc_subscribe(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    Reply rpc_unsubscribe(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);

    QJsonObject issue_summary(qint64 issue_id, const QString& name, qint64 last_time_usec, const QVariant& severity,
                              const QVariant& count, int event_type) const;
    QString code_trace_text(qint64 request_id) const;
    // The request's "has_code_trace" member, when code tracing is there.
    void put_trace_status(QJsonObject& object, qint64 request_id) const;
    // Turns the ids that a read left for the statuses into the statuses, on the main thread.
    void fill_trace_status(QJsonObject& reply) const;
    // Queues a reading method's call on the read thread; false when it could not.
    bool read_later(Handler handler, const VornPHPX::Session& session, const QString& method,
                    const QJsonObject& request);

    // Block readers of the documents.
    bool read_event_common(qint64 event_id, QJsonObject& document);
    bool read_issue_common(qint64 issue_id, QJsonObject& document, qint64& event_id, qint64& request_id);
    bool read_event_actions(qint64 event_id, QJsonObject& document);
    bool read_superglobals(qint64 request_id, QJsonObject& document);
    bool read_request(qint64 request_id, QJsonObject& document);
    bool read_function(qint64 event_id, QJsonObject& document);
    bool read_stacktrace(qint64 event_id, QJsonObject& document);
    bool read_php_error(qint64 event_id, QJsonObject& document);
    bool read_custom_data(qint64 event_id, QJsonObject& document);
    bool read_event_int(qint64 event_id, QJsonObject& document, const char* member, bool msec, const char* failure);
    bool read_job_event(qint64 event_id, QJsonObject& document, QJsonObject& job);
    bool read_job_failure(qint64 event_id, QJsonObject& document, QJsonObject& job);
    bool read_job_delay(qint64 event_id, QJsonObject& document);
    // The blocks after the common one, by event type, on the event and its request.
    bool read_event_details(int event_type, qint64 event_id, qint64 request_id, QJsonObject& document);

    const Args& m_args;
    Queue* m_queue;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
    VornPHPX::ICodeTracing* m_code_tracing = nullptr;
    // On the read thread: code tracing is asked from the main thread.
    bool m_on_read_thread = false;
    // The user manager, the id of the service "mon" and the session manager.
    VornPHPX::NamespaceService m_service;
    // By session id, so a session is in it at most once.
    QHash<QByteArray, VornPHPX::Session> m_subscribers;
    // Last: it goes first, with the answers that it has not delivered.
    std::unique_ptr<VDb::Reader> m_reader;
};

} // namespace Monitor
