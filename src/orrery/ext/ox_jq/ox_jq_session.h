#pragma once
// The `jq` JSON-RPC namespace: users list, change, export and import the queues and their jobs,
// and follow the job queue live as notifications. The manager makes it in its init and drives it
// from its own hooks; everything here runs on the main thread.

#include "ox_jq_manager.h"
#include "ox_jq_subscription_filter.h"

#include <ox_namespace_service.h>
#include <ox_session.h>

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace VornPHPX {
class IApplication;
class IConfig;
} // namespace VornPHPX

namespace JQ {

class Args;
class Exception;

class Session : public QObject
{
    Q_OBJECT
public:
    using Reply = std::unique_ptr<QJsonObject>;
    using Handler = Reply (Session::*)(const VornPHPX::Session&, const QJsonObject&);

    // The forms of a view: lists and notifications, single reads, the export file.
    enum ViewMode { Summary = 0, Details = 1, Export = 2 };

    static constexpr int VersionMajor = 1;
    static constexpr int VersionMinor = 6;
    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

    Session(const Args& args, Manager* manager, QObject* parent = nullptr);
    ~Session() override;

    bool init(VornPHPX::IApplication* app);
    // Registers the service and the namespace, then looks up the configuration store.
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize();

    // The namespace handler: `method` comes without "jq.".
    Reply dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);

    static Reply make_response(const QJsonObject& request, const QJsonValue& result);
    static Reply make_error(const QJsonObject& request, int code, const QString& message,
                            const QJsonValue& data = QJsonValue());
    // -32602 for a refused argument, -32603 for any other failure, with the exception's text.
    static Reply make_exception_error(const QJsonObject& request, const Exception& e);

    // Views of one record; the caller holds the record's read lock (a task's and its job copy's).
    static QJsonObject queue_to_json(const QueueAttr& queue, ViewMode mode);
    static QJsonObject job_defaults_to_json(const QueueAttr& queue);
    static QJsonObject job_to_json(const JobDef& job, ViewMode mode);
    static QJsonObject task_to_json(const Task& task, ViewMode mode);
    // The export view of a queue copy with its jobs, each record read under its own lock.
    static QJsonObject queue_export_json(const QueueAttr& queue);
    // The "metadata" object of an export file.
    QJsonObject export_metadata() const;

    // Parameter helpers.
    static QString json_value_text(const QJsonValue& value);
    static QJsonValue variant_to_json(const QVariant& value);
    // A queue name (text) or ID (qint64); an invalid QVariant when refused, after a warning line.
    static QVariant queue_selector_from_json(const QJsonValue& value);
    // An invalid QDateTime when refused.
    static QDateTime parse_date_time(const QVariant& value, const QDateTime& reference);

    // Parsers of the queue methods; each throws JQ::Exception kind 1 at the first refused member.
    void parse_queue_attributes(const VornPHPX::Session& session, const QJsonObject& object, Attributes& attrs);
    void parse_queue_import(const VornPHPX::Session& session, const QJsonObject& object, QueueImport& entry);
    // One job of an import (or of a job method), into a fresh attribute set.
    void parse_job_definition(const VornPHPX::Session& session, const QJsonObject& object, Attributes& attrs);

    // The text of a filter for the debug log.
    static QString describe_filter(const SubscriptionFilter& filter);

    qsizetype subscription_count() const { return m_subscriptions.size(); }

public slots:
    void session_destroyed(VornPHPX::Session sid);
    void queue_status_changed(const JQ::QueueAttr& queue);
    void job_status_changed(const JQ::JobDef& job);
    void task_finished(const JQ::Task& task);
    void job_finished(const JQ::JobDef& job);

private:
    struct Method {
        const char* name;
        unsigned bit;
        Handler handler;
    };
    // The dispatcher's table, in the order it tests the names.
    static const Method s_methods[];

    struct Subscription {
        VornPHPX::Session session;
        SubscriptionFilter filter;
    };

    // Logs and answers false when the session's user lacks the bit.
    bool authorized(const VornPHPX::Session& session, unsigned bit, const char* method);
    // Sends the notification to every subscriber whose filter takes it and who still may read.
    void notify(const char* event, const QJsonObject& params, const std::function<bool(const SubscriptionFilter&)>& matches);

    // The queue selector of a method whose queue is optional (the default queue without one), or
    // whose queue is required; throws JQ::Exception kind 1 with the method's message.
    QVariant optional_queue(const QJsonObject& request) const;
    static QVariant required_queue(const QJsonObject& request);
    // "params" as an object; throws "Missing 'params' element" or "Invalid 'params' element; ...".
    static QJsonObject required_params(const QJsonObject& request);

    Reply rpc_info(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_subscribe(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_unsubscribe(const VornPHPX::Session& session, const QJsonObject& request);

    Reply rpc_add_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_update_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_delete_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_queues(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_export_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_export_queues(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_import_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_import_queues(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_has_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_is_queue_suspended(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_are_queues_suspended(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_suspend_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_activate_queue(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_suspend_queues(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_activate_queues(const VornPHPX::Session& session, const QJsonObject& request);

    // -32000 "Not authorized", for a right beyond the method's own bit.
    static Reply not_authorized(const QJsonObject& request);
    // The queue's default job type; nothing when no live queue answers the selector.
    std::optional<JobType> queue_job_type(const QVariant& selector) const;
    // Whether the caller may add the jobs to the selected queue: a queue that adding would make and
    // CLI jobs (given, or by the queue's default) need the execute bit. Logs a refusal. Sets
    // `may_create_queue`, when given, to whether the caller may have the queue made.
    bool may_add_jobs(const VornPHPX::Session& session, const QVariant& selector, const QList<Attributes>& jobs,
                      const char* method, bool* may_create_queue = nullptr);

    Reply rpc_add_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_update_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_delete_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_import_jobs(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_suspend_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_activate_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_is_job_suspended(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_run_now(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_jobs(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_job(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_job_history(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_get_task(const VornPHPX::Session& session, const QJsonObject& request);
    Reply rpc_test_cron(const VornPHPX::Session& session, const QJsonObject& request);

    const Args& m_args;
    Manager* m_manager;
    VornPHPX::NamespaceService m_service;
    QPointer<VornPHPX::IConfig> m_config;
    // By session id: a session holds at most one subscription.
    QHash<QByteArray, Subscription> m_subscriptions;
};

} // namespace JQ
