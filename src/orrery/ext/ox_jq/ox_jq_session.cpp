/*
 * Answers the RPC calls of the "jq" namespace and pushes job-queue events to the sessions that
 * subscribed. A request enters through the handler that post_init registers, and dispatch checks
 * the session and the permission bit before it calls the method found in s_methods. An exception
 * of the job queue thrown by a method becomes an error reply. Events take the other direction: a
 * change method locks its object, turns it into JSON and lets notify pick the receivers by their
 * filters. Both sides share m_subscriptions, which has no lock of its own, so these calls belong
 * on one thread.
 */
#include "ox_jq_session.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "jq_names.h"
#include "ox_jq_utils.h"

#include <iapplication.h>
#include <iconfig.h>
#include <isession.h>
#include <iusermanager.h>
#include <ox_log_text.h>
#include <ox_refusal_log.h>
#include <rpcwire_message.h>

#include <QJsonArray>
#include <QTimeZone>

#include <VLogger.h>

namespace JQ {

namespace {

using RpcWire::InternalError;
using RpcWire::InvalidParams;
using RpcWire::MethodNotFound;
using RpcWire::ServerError;

const char* const k_namespace = "jq";

using VornPHPX::IUserManager;

// Serves the version method as well as the version section of info, so the two cannot differ.
QJsonObject version_object()
{
    return QJsonObject{{QStringLiteral("major"), Session::VersionMajor}, {QStringLiteral("minor"), Session::VersionMinor}};
}

QJsonArray names_array(std::span<const char* const> names)
{
    QJsonArray array;
    for (const char* name : names)
        array.append(QLatin1String(name));
    return array;
}

QJsonObject enums_object()
{
    // UTC heads the list, and the loop leaves it out so that it does not appear twice.
    QJsonArray zones{QStringLiteral("UTC")};
    for (const QByteArray& id : QTimeZone::availableTimeZoneIds())
        if (id != "UTC")
            zones.append(QString::fromUtf8(id));
    // Of the job types only http and cli are offered, the two for which the runner registry starts
    // out with a factory.
    return QJsonObject{
        {QStringLiteral("timezones"), zones},
        {QStringLiteral("priorities"), names_array(priority_names())},
        {QStringLiteral("job_types"), QJsonArray{QStringLiteral("http"), QStringLiteral("cli")}},
        {QStringLiteral("retry_modes"), names_array(retry_mode_names())},
        {QStringLiteral("retry_delay_algos"), names_array(retry_delay_algo_names())},
        {QStringLiteral("http_methods"), names_array(http_method_names())},
        {QStringLiteral("http_content_types"), names_array(content_type_names())},
        {QStringLiteral("persist_output_modes"), names_array(persist_output_names())},
    };
}

} // namespace

// Each row holds the name, the permission bit and the handler, and a new row is enough to have a
// method both dispatched and listed by methods(). Read covers queries and subscriptions, Write
// covers changes to jobs and the suspending or activating of queues, and Execute covers creating,
// changing, deleting, exporting and importing queues.
const Session::Method Session::s_methods[] = {
    {"info", IUserManager::Read, &Session::rpc_info},
    {"subscribe", IUserManager::Read, &Session::rpc_subscribe},
    {"unsubscribe", IUserManager::Read, &Session::rpc_unsubscribe},
    {"add_queue", IUserManager::Execute, &Session::rpc_add_queue},
    {"update_queue", IUserManager::Execute, &Session::rpc_update_queue},
    {"delete_queue", IUserManager::Execute, &Session::rpc_delete_queue},
    {"get_queues", IUserManager::Read, &Session::rpc_get_queues},
    {"get_queue", IUserManager::Read, &Session::rpc_get_queue},
    // The export carries the jobs' secrets as they are stored, so that it imports again: it asks
    // for the bit that the imports ask for.
    {"export_queue", IUserManager::Execute, &Session::rpc_export_queue},
    {"export_queues", IUserManager::Execute, &Session::rpc_export_queues},
    {"import_queue", IUserManager::Execute, &Session::rpc_import_queue},
    {"import_queues", IUserManager::Execute, &Session::rpc_import_queues},
    {"has_queue", IUserManager::Read, &Session::rpc_has_queue},
    {"is_queue_suspended", IUserManager::Read, &Session::rpc_is_queue_suspended},
    {"are_queues_suspended", IUserManager::Read, &Session::rpc_are_queues_suspended},
    {"suspend_queue", IUserManager::Write, &Session::rpc_suspend_queue},
    {"activate_queue", IUserManager::Write, &Session::rpc_activate_queue},
    {"suspend_queues", IUserManager::Write, &Session::rpc_suspend_queues},
    {"activate_queues", IUserManager::Write, &Session::rpc_activate_queues},
    {"add_job", IUserManager::Write, &Session::rpc_add_job},
    {"update_job", IUserManager::Write, &Session::rpc_update_job},
    {"delete_job", IUserManager::Write, &Session::rpc_delete_job},
    {"import_jobs", IUserManager::Write, &Session::rpc_import_jobs},
    {"suspend_job", IUserManager::Write, &Session::rpc_suspend_job},
    {"activate_job", IUserManager::Write, &Session::rpc_activate_job},
    {"is_job_suspended", IUserManager::Read, &Session::rpc_is_job_suspended},
    {"run_now", IUserManager::Write, &Session::rpc_run_now},
    {"get_jobs", IUserManager::Read, &Session::rpc_get_jobs},
    {"get_job", IUserManager::Read, &Session::rpc_get_job},
    {"get_job_history", IUserManager::Read, &Session::rpc_get_job_history},
    {"get_task", IUserManager::Read, &Session::rpc_get_task},
    {"test_cron", IUserManager::Read, &Session::rpc_test_cron},
};

// version comes first with no bit, because dispatch answers it ahead of the table and without a
// permission check.
VornPHPX::NamespaceMethods Session::methods()
{
    VornPHPX::NamespaceMethods list{{"version", 0}};
    for (const Method& entry : s_methods)
        list.push_back({entry.name, entry.bit});
    return list;
}

Session::Session(const Args& args, Manager* manager, QObject* parent) : QObject(parent), m_args(args), m_manager(manager)
{
}

Session::~Session() = default;

bool Session::init(VornPHPX::IApplication* /*app*/)
{
    return true;
}

bool Session::post_init(VornPHPX::IApplication* app)
{
    // The handler captures this object, so pre_finalize has to unregister it before the object
    // goes away.
    const bool registered = m_service.register_handler(
        app, k_namespace, k_namespace,
        [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return dispatch(session, method, request);
        },
        VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions | VornPHPX::ISession::Informational);
    // A namespace that another plug-in holds keeps its handler (logged) and is not ours to
    // unregister; the job queue itself still runs.
    if (!registered && !m_service.sessions)
        return false;
    // Without this connection a subscription would outlive its session and stay in the table until
    // notify refused it.
    connect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    m_config = VornPHPX::find_interface<VornPHPX::IConfig>(app, "IConfig");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    return true;
}

// Takes back what post_init set up: the session signal, then the namespace handler, then the
// config pointer. The test allows for a post_init that found no session manager or never ran.
void Session::pre_finalize()
{
    if (m_service.sessions)
        disconnect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    m_service.unregister(k_namespace);
    m_config = nullptr;
}

void Session::finalize() {}

// The reply repeats the request's id, by which the client pairs the two. A request without an id
// passes an undefined value on.
Session::Reply Session::make_response(const QJsonObject& request, const QJsonValue& result)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), result);
}

Session::Reply Session::make_error(const QJsonObject& request, int code, const QString& message, const QJsonValue& data)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), code, message, data);
}

// Only the InvalidArgument kind is reported as a fault in the parameters; other kinds become an
// internal error. The exception's text goes to the client as it is, so handlers must not put
// anything into it that the client may not see.
Session::Reply Session::make_exception_error(const QJsonObject& request, const Exception& e)
{
    return make_error(request, e.kind() == Exception::InvalidArgument ? InvalidParams : InternalError,
                      QString::fromUtf8(e.what()));
}

bool Session::authorized(const VornPHPX::Session& session, unsigned bit, const char* method)
{
    return m_service.authorize_call(session, bit, k_namespace, QString::fromLatin1(method));
}

Session::Reply Session::dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request)
{
    // Comes first because the permission check further down depends on both; without them no call
    // is answered, not even version.
    if (!m_service.users || !m_service.service_id) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return make_error(request, InternalError, QStringLiteral("Internal error"));
    }
    // A session without a user is refused like a missing one, so the handlers may rely on a
    // session that has both.
    if (session.isNull() || !session->user) {
        // The id is a bearer token: only its fingerprint reaches the log.
        VLOG_REFUSED("Invalid session '{}'", session.isNull() ? QString() : session.sid_fingerprint());
        return make_error(request, ServerError, QStringLiteral("Invalid session"));
    }
    // Any session with a user gets the version, whatever its permissions on the namespace.
    if (method == QLatin1String("version"))
        return make_response(request, version_object());
    for (const Method& entry : s_methods) {
        if (method != QLatin1String(entry.name))
            continue;
        // Before any parameter is read: a refused caller learns nothing about them.
        if (!authorized(session, entry.bit, entry.name))
            return make_error(request, ServerError, QStringLiteral("Not authorized"));
        // Only the job queue's own exceptions turn into a reply here; other types pass on to
        // whoever called dispatch.
        try {
            return (this->*entry.handler)(session, request);
        } catch (const Exception& e) {
            return make_exception_error(request, e);
        }
    }
    // The name is the client's own text, so it is quoted for the log, and the reply does not
    // repeat it.
    VLOG_REFUSED("Unknown method {}", Orrery::quoted(method));
    return make_error(request, MethodNotFound, QStringLiteral("Method not found"));
}

Session::Reply Session::rpc_info(const VornPHPX::Session& /*session*/, const QJsonObject& request)
{
    const auto sections = RpcWire::parseInfoSections(request, {QStringLiteral("version"), QStringLiteral("defaults")});
    if (!sections)
        throw_invalid("Invalid 'sections' element; expected an array of strings");
    // Holds just the sections that were asked for; a name that matches none of the three tests
    // adds nothing.
    QJsonObject result;
    if (sections->contains(QStringLiteral("version")))
        result.insert(QStringLiteral("version"), version_object());
    if (sections->contains(QStringLiteral("defaults"))) {
        // The defaults are read from a freshly created queue rather than from a second list, so
        // the reply follows whatever create derives from the arguments.
        const QueueAttr queue = QueueAttr::create(&m_args);
        result.insert(QStringLiteral("defaults"),
                      QJsonObject{{QStringLiteral("queue"),
                                   QJsonObject{{QStringLiteral("priority"), QLatin1String(priority_name(int(queue->priority)))},
                                               {QStringLiteral("retry_mode"), QLatin1String(retry_mode_name(int(queue->retry_mode)))},
                                               {QStringLiteral("job_defaults"), job_defaults_to_json(queue)}}}});
    }
    if (sections->contains(QStringLiteral("enums")))
        result.insert(QStringLiteral("enums"), enums_object());
    return make_response(request, result);
}

// --- Subscriptions ----------------------------------------------------------------------------

Session::Reply Session::rpc_subscribe(const VornPHPX::Session& session, const QJsonObject& request)
{
    // The lists of the filter start out unset, which is not the same as empty. The whole request
    // is checked before the table is touched, so a refused subscribe leaves the session's earlier
    // subscription in force.
    SubscriptionFilter filter;
    if (request.contains(QStringLiteral("params"))) {
        const QJsonValue params_value = request.value(QStringLiteral("params"));
        if (!params_value.isObject())
            throw_invalid("Invalid 'params' element; expected an object");
        const QJsonObject params = params_value.toObject();
        if (params.contains(QStringLiteral("queue"))) {
            const QJsonValue queue = params.value(QStringLiteral("queue"));
            QJsonArray elements;
            // One selector or an array of them is accepted. The ID list is created even for an
            // empty array, so that "queue": [] stays distinct from a request without the element.
            if (queue.isArray()) {
                filter.queue_ids.emplace();
                elements = queue.toArray();
            } else {
                elements.append(queue);
            }
            for (const QJsonValue& element : std::as_const(elements)) {
                // Text selects by name and anything else by ID: ["mail", 7] puts mail into
                // queue_names and 7 into queue_ids.
                const QVariant selector = queue_selector_from_json(element);
                // One bad element refuses the whole request instead of being skipped, as the
                // client would otherwise believe that it follows a queue it does not.
                if (!selector.isValid())
                    throw_invalid("Invalid 'queue' element value '{}'", json_value_text(element));
                if (selector.typeId() == QMetaType::QString) {
                    if (!filter.queue_names)
                        filter.queue_names.emplace();
                    filter.queue_names->append(selector.toString());
                } else {
                    if (!filter.queue_ids)
                        filter.queue_ids.emplace();
                    filter.queue_ids->append(selector.toLongLong());
                }
            }
        }
        // Tests the contents and not just the presence of the lists: an empty array has created an
        // ID list but names no queue, so job_id or task_id next to it is refused.
        const bool has_queue =
            (filter.queue_ids && !filter.queue_ids->isEmpty()) || (filter.queue_names && !filter.queue_names->isEmpty());
        if (params.contains(QStringLiteral("job_id"))) {
            if (!has_queue)
                throw_invalid("The 'job_id' element requires at least one queue");
            filter.job_ids.emplace();
        }
        if (params.contains(QStringLiteral("task_id"))) {
            if (!has_queue)
                throw_invalid("The 'task_id' element requires at least one queue");
            filter.task_ids.emplace();
        }
    }
    // Keyed by the session ID, so a session has one subscription and a new call replaces its
    // filter rather than adding to it. The entry keeps the session itself, which notify needs for
    // the permission check and for sending.
    m_subscriptions.insert(session->sid, Subscription{session, filter});
    VLOG(VLogger::Debug, "Session '{}' subscribed to JOB QUEUE events with {}", session.sid_fingerprint(),
         log_name(describe_filter(filter)));
    return make_response(request, QStringLiteral("OK"));
}

Session::Reply Session::rpc_unsubscribe(const VornPHPX::Session& session, const QJsonObject& request)
{
    // A session that never subscribed, or that unsubscribes twice, gets an error and not a silent
    // OK.
    if (!m_subscriptions.remove(session->sid))
        return make_error(request, ServerError, QStringLiteral("Invalid session"));
    VLOG(VLogger::Debug, "Session '{}' unsubscribed from JOB QUEUE events", session.sid_fingerprint());
    return make_response(request, QStringLiteral("OK"));
}

// Called for ended sessions whether or not they subscribed, so finding no entry is normal and is
// not logged. notify may also have removed it before.
void Session::session_destroyed(VornPHPX::Session sid)
{
    if (sid.isNull() || !m_subscriptions.remove(sid->sid))
        return;
    VLOG(VLogger::Debug, "Session '{}' removed from JOB QUEUE events", sid.sid_fingerprint());
}

// Builds the text for the log line of a subscription. IDs come before names whatever their order
// in the request: IDs 3 and 7 with the name mail give queue: [3,7,"mail"]. A bare [] means that no
// queue element was given, while an empty array shows as queue: []. Names go in unescaped, so the
// caller has to pass the result through log_name, as rpc_subscribe does.
QString Session::describe_filter(const SubscriptionFilter& filter)
{
    if (!filter.queue_ids && !filter.queue_names)
        return QStringLiteral("[]");
    QStringList queues;
    if (filter.queue_ids)
        for (const qint64 id : *filter.queue_ids)
            queues << QString::number(id);
    if (filter.queue_names)
        for (const QString& name : *filter.queue_names)
            queues << QLatin1Char('"') + name + QLatin1Char('"');
    QString text = QStringLiteral("queue: [") + queues.join(QLatin1Char(',')) + QLatin1Char(']');
    const auto ids = [](const QList<qint64>& list) {
        QStringList parts;
        for (const qint64 id : list)
            parts << QString::number(id);
        return parts.join(QLatin1Char(','));
    };
    if (filter.job_ids)
        text += QStringLiteral(",job_id:[") + ids(*filter.job_ids) + QLatin1Char(']');
    // Task IDs appear in the log under the label log_id.
    if (filter.task_ids)
        text += QStringLiteral(",log_id:[") + ids(*filter.task_ids) + QLatin1Char(']');
    return text;
}

// Each subscriber passes the permission test, then the filter, and only then gets a message. The
// callers keep the read lock of the queue, job or task during the whole call: matches may
// therefore read the object, but nothing reached from here may ask for its write lock on the same
// thread.
void Session::notify(const char* event, const QJsonObject& params,
                     const std::function<bool(const SubscriptionFilter&)>& matches)
{
    const QString name = QString::fromLatin1(event);
    // A copy: a send that fails may end its session, whose slot then changes the table.
    const QHash<QByteArray, Subscription> subscriptions = m_subscriptions;
    for (auto it = subscriptions.cbegin(); it != subscriptions.cend(); ++it) {
        // The read bit may have gone since the subscription: it is tested for every message.
        if (!m_service.authorize(it->session, IUserManager::Read)) {
            VLOG(VLogger::Warning, "Session '{}' may no longer read 'jq'; its subscription is removed",
                 it->session.sid_fingerprint());
            // Removes from the live table while the loop walks the copy, so the iterator stays
            // valid. QHash shares its data until one side changes, which makes the copy cheap when
            // nobody is removed.
            m_subscriptions.remove(it.key());
            continue;
        }
        // Tested after the permission, so a session that lost the read bit is dropped at the next
        // event even if that event would not have matched its filter.
        if (!matches(it->filter))
            continue;
        const std::unique_ptr<QJsonObject> message = RpcWire::createNotification(name, params);
        // A session that is gone already answers false; the others still get theirs.
        m_service.sessions->sendMessage(it->session, *message);
    }
}

namespace {

// False, after the log line, while no session manager is known.
bool can_relay(const VornPHPX::NamespaceService& service)
{
    if (service.sessions)
        return true;
    VLOG(VLogger::Warning, "No ISession interface");
    return false;
}

} // namespace

void Session::queue_status_changed(const QueueAttr& queue)
{
    // can_relay stands first, so a missing session manager is logged even when nobody has
    // subscribed. With no subscribers the method returns before it locks the queue or builds any
    // JSON.
    if (!can_relay(m_service) || m_subscriptions.isEmpty() || queue.isNull())
        return;
    queue->lock_for_read();
    // The ID and name for the filter are read under the same lock as the JSON, so the choice of
    // receivers and the message describe the same state of the queue.
    const qint64 id = queue->id;
    const QString name = queue->name;
    notify("jq.queue_status", queue_to_json(queue, Summary),
           [&](const SubscriptionFilter& filter) { return filter.matches_queue(id, name); });
    queue->unlock();
}

void Session::job_status_changed(const JobDef& job)
{
    if (!can_relay(m_service) || m_subscriptions.isEmpty() || job.isNull())
        return;
    // matches_job gets the job itself and not copied fields, so the lock has to last until notify
    // has gone through all subscribers.
    job->lock_for_read();
    notify("jq.job_status", job_to_json(job, Summary),
           [&](const SubscriptionFilter& filter) { return filter.matches_job(job); });
    job->unlock();
}

void Session::task_finished(const Task& task)
{
    if (!can_relay(m_service) || m_subscriptions.isEmpty() || task.isNull())
        return;
    // The task is locked before its job copy, and code that needs both must keep this order, or
    // two threads could wait for each other. The task's lock matters for the copy too: the runner
    // writes the copy's status and times while holding only that one.
    task.lock_for_read();
    const JobDef& copy = task->job_copy;
    if (copy)
        copy->lock_for_read();
    // A task without a job copy is still announced; its queue then counts as ID -1 with an empty
    // name.
    const qint64 queue_id = copy ? copy->queue_id : -1;
    const QString queue_name = copy ? copy->queue_name : QString();
    notify("jq.task_finished", task_to_json(task, Summary),
           [&](const SubscriptionFilter& filter) { return filter.matches_task(queue_id, queue_name); });
    // Released in the reverse order, the copy while the task that refers to it is still locked.
    if (copy)
        copy->unlock();
    task.unlock();
}

void Session::job_finished(const JobDef& job)
{
    if (!can_relay(m_service) || m_subscriptions.isEmpty() || job.isNull())
        return;
    job->lock_for_read();
    // The message carries just the ID, but the filter still reads the job, so the lock is needed
    // here as well.
    notify("jq.job_finished", QJsonObject{{QStringLiteral("id"), job->id}},
           [&](const SubscriptionFilter& filter) { return filter.matches_job(job); });
    job->unlock();
}

} // namespace JQ
