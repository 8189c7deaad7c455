/*
 * Routes the data of each inspected request to the API session that asked for it. rinit_data()
 * opens a record holding that session's id; later slots look the record up by request id and pass
 * over requests without one. A slot hands notify() a closure that makes the document, the builder
 * runs it, and the resulting texts are sent after the subscription and read right have been tested
 * again. Sessions join through handle_request() and leave through it, through sessionDestroyed()
 * or when may_read() fails. rshutdown_data() has to come before rshutdown(), which drops the
 * record and the job ids.
 */
#include "kite_mq_queue.h"

#include "kite_mq_args.h"

#include <iapplication.h>
#include <isession.h>
#include <iusermanager.h>
#include <ox_refusal_log.h>
#include <rpcwire_json.h>
#include <rpcwire_message.h>

#include "data/php_cut_budget.h"

#include <VLogger.h>
#include <VUtils.h>


#include <algorithm>

namespace KiteMQ {

using namespace orrery::data;

namespace {

const char* const k_namespace = "kite";
const char* const k_service = "kite";
constexpr int k_major = 1;
constexpr int k_minor = 7;

// A bit of 0 marks the method that handle_request() answers with the version and without a
// permission test. A method added here therefore needs a real bit, and its own branch there.
const VornPHPX::NamespaceMethod k_methods[] = {
    {"version", 0},
    {"subscribe", VornPHPX::IUserManager::Read},
    {"unsubscribe", VornPHPX::IUserManager::Read},
};

// The last two are the codes JSON-RPC 2.0 defines for these cases. -32000 lies in the range it
// leaves to servers and is used here both for an invalid session and for a missing permission.
enum ErrorCode : int {
    ServerError = -32000,
    MethodNotFound = -32601,
    InternalError = -32603,
};

// What the entries of a list (headers, superglobals) hold at least until their notification is
// built: the node link bounds the texts, the feed's queue counts the entries.
qint64 entries_cost(const php::VornArray& entries)
{
    // The size is widened before the multiplication, so the product is computed in 64 bits.
    return qint64(entries.size()) * php::CutBudget::EntryChars;
}

} // namespace

// The limit is copied, so a later change in args has no effect on this object.
Queue::Queue(Args& args, QObject* parent) : QObject(parent), m_max_data_chars(args.max_request_data_chars) {}

Queue::~Queue() = default;

// The builder has to run before postInit() connects the feed, because the feed's slots post their
// work to it.
bool Queue::init()
{
    m_builder.start();
    return true;
}

// A failed registration returns before anything is connected. The session service is used only
// after the registration has succeeded, and the feed comes last, so that its data finds the rest
// in place.
bool Queue::postInit(VornPHPX::IApplication* app)
{
    if (!m_service.register_handler(
            app, k_service, k_namespace,
            [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
                return handle_request(session, method, request);
            }))
        return false;
    m_session_connection =
        connect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Queue::sessionDestroyed);
    return m_feed.connect(app, this);
}

// The feed goes first, so that no slot posts to a builder that has stopped. The session signal and
// the namespace follow once no new notification can arise from the feed.
void Queue::preFinalize(VornPHPX::IApplication* /*app*/)
{
    // Each connection is removed by its own handle, whichever object now holds the name.
    m_feed.disconnect();
    // What is not sent yet is dropped: a live feed keeps nothing for later.
    m_builder.stop();
    disconnect(m_session_connection);
    // A namespace that another plug-in holds stays its own.
    m_service.unregister(k_namespace);
}

// An entry still present belongs to a request for which rshutdown() never came. It is only
// reported here, not cleared.
void Queue::finalize()
{
    if (!m_job_ids.isEmpty())
        VLOG(VLogger::Warning, "Job IDs buffer is not empty ({})", m_job_ids.size());
}

Queue::Reply Queue::result_response(const QJsonObject& request, const QJsonValue& result)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), result);
}

Queue::Reply Queue::error_response(const QJsonObject& request, int code, const QString& message, const QJsonValue& data)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), code, message, data);
}

// The checks run from general to specific: services, session, method name, permission. Each
// failure returns its own error reply, and the subscriber map is touched only after all of them
// have passed.
Queue::Reply Queue::handle_request(const VornPHPX::Session& session, const QString& method, const QJsonObject& request)
{
    if (!m_service.users || !m_service.service_id) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return error_response(request, InternalError, QStringLiteral("Internal error"));
    }
    if (session.isNull() || !session->user) {
        // The id is a bearer token: only its fingerprint reaches the log.
        VLOG_REFUSED("Invalid session '{}'", session.isNull() ? QString() : session.sid_fingerprint());
        return error_response(request, ServerError, QStringLiteral("Invalid session"));
    }
    const auto* entry = std::find_if(std::begin(k_methods), std::end(k_methods),
                                     [&method](const auto& m) { return method == QLatin1String(m.name); });
    if (entry == std::end(k_methods)) {
        // The UTF-8 bytes need a named variable, because the view passed to log_escape() points
        // into them.
        const QByteArray name = method.toUtf8();
        VLOG_REFUSED("Unknown method '{}.{}'", k_namespace,
                     VUtils::log_escape(std::string_view(name.constData(), size_t(name.size())), 64));
        return error_response(request, MethodNotFound, QStringLiteral("Method not found"));
    }
    // The version still needs a valid session, since that was tested above, but no right to read.
    if (entry->bit == 0)
        return result_response(request, QJsonObject{{QStringLiteral("major"), k_major}, {QStringLiteral("minor"), k_minor}});
    if (!m_service.authorize_call(session, entry->bit, k_namespace, method))
        return error_response(request, ServerError, QStringLiteral("Not authorized"));
    // Any method other than "subscribe" that gets this far is treated as "unsubscribe". Both can
    // be repeated: a second subscription replaces the stored session, and erasing an absent one
    // still answers "OK".
    if (method == QLatin1String("subscribe")) {
        m_subscribers.insert_or_assign(session->sid, session);
        VLOG(VLogger::Debug, "User '{}' subscribed to KITE realtime data", session.user_as_string());
    } else {
        m_subscribers.erase(session->sid);
        VLOG(VLogger::Debug, "User {} unsubscribed from KITE realtime data", session.user_as_string());
    }
    return result_response(request, QStringLiteral("OK"));
}

VornPHPX::NamespaceMethods Queue::methods()
{
    return VornPHPX::NamespaceMethods(std::begin(k_methods), std::end(k_methods));
}

void Queue::sessionDestroyed(VornPHPX::Session sid)
{
    if (sid.isNull())
        return;
    // erase() returns how many entries it removed, so the end of a session that never subscribed
    // leaves no log line.
    if (m_subscribers.erase(sid->sid) > 0)
        VLOG(VLogger::Debug, "Removed session '{}' subscription to KITE realtime data", sid.sid_fingerprint());
}

// The pointer leads into the hash and holds only until m_requests is next changed. Null means that
// the request is not inspected or has already ended.
const Queue::Request* Queue::find_request(php::RequestId id) const
{
    const auto it = m_requests.constFind(id);
    return it == m_requests.cend() ? nullptr : &it.value();
}

Queue::Request* Queue::find_request_for_update(php::RequestId id)
{
    const auto it = m_requests.find(id);
    return it == m_requests.end() ? nullptr : &it.value();
}

// This test can change m_subscribers, so a caller must not keep an iterator or reference to that
// session's entry across it. An id that is not subscribed gives false without a warning.
bool Queue::may_read(const QByteArray& sid)
{
    const auto it = m_subscribers.find(sid);
    if (it == m_subscribers.end())
        return false;
    // The read bit may have gone since the subscription: it is tested for every message.
    if (m_service.authorize(it->second, VornPHPX::IUserManager::Read))
        return true;
    VLOG(VLogger::Warning, "Session '{}' may no longer read 'kite'; its subscription is removed",
         it->second.sid_fingerprint());
    // The erase has to follow the log call, which still reads the session through the iterator.
    m_subscribers.erase(it);
    return false;
}

void Queue::notify(const QString& event, const VornPHPX::Session& session, std::function<QJsonValue()> document,
                   qint64 cost)
{
    // may_read() stands last because it costs the most and may remove the subscriber; the cheaper
    // tests decide first.
    if (m_subscribers.empty() || !m_service.sessions || session.isNull() || !may_read(session->sid))
        return;
    // This closure runs on the builder's thread, so it captures the event and the document
    // function by value and not this object. Documents passed in must likewise avoid the queue's
    // members.
    auto make = [event, document = std::move(document)] {
        QList<QByteArray> texts;
        auto add = [&](const QJsonValue& params) {
            texts.append(RpcWire::compactJson(*RpcWire::createNotification(event, params)));
        };
        const QJsonValue params = document();
        // A document that is neither an object nor an array gives no text, and neither does an
        // empty array; the callback below then sends nothing.
        if (params.isObject()) {
            add(params);
        } else if (params.isArray()) {
            for (const QJsonValue& element : params.toArray()) {
                if (element.isObject())
                    add(element);
            }
        }
        return texts;
    };
    // The session is captured by value, so the texts can still be sent after rshutdown() has
    // removed the request's record.
    m_builder.post(std::move(make), [this, session](const QList<QByteArray>& texts) {
        // The subscription, or the right to read, may have gone meanwhile.
        if (texts.isEmpty() || !m_service.sessions || !may_read(session->sid))
            return;
        for (const QByteArray& text : texts)
            m_service.sessions->sendText(session, text, VornPHPX::ISession::Delivery::Notification);
    }, cost);
}

// A request without a Kite token gets no record, and that alone keeps it out of the feed: the
// other slots find nothing under its id.
void Queue::rinit_data(const php::RInit& data)
{
    if (data.isNull() || !data->kite_token)
        return;
    auto* session = new VornPHPX::SessionData;
    // Only the id is filled in. The user needed for the permission test comes from the session
    // stored in m_subscribers under the same id.
    session->sid = *data->kite_token;
    // A repeated start of the same id starts the request afresh.
    Request& request = m_requests[data->request_id];
    request = Request{data->request_id, VornPHPX::Session(session), php::VornArray(), php::VornArray()};
    // The record stays even when nobody listens yet, so a session that subscribes while the
    // request runs still gets its later notifications.
    if (subscribed(request.session->sid))
        notify(QStringLiteral("kite.RINIT"), request.session, [data] { return rinit_document(data); });
}

void Queue::rshutdown_data(const php::RShutdown& data)
{
    const Request* request = find_request(data->request_id);
    if (!request)
        return;
    // Building a document costs more than the test: skip it for a session that is not listening.
    if (!subscribed(request->session->sid))
        return;
    // The whole record is copied into the closure, because rshutdown() may remove the original
    // before the document is built. The cost counts the entries of both arrays.
    notify(QStringLiteral("kite.SUPERGLOBALS"), request->session, [request = *request] { return superglobals_document(request); },
           entries_cost(request->superglobals) + entries_cost(request->superglobals_changed));
    // constFind() does not create an entry, as operator[] would, so requests without jobs leave no
    // trace in m_job_ids.
    const auto jobs = m_job_ids.constFind(data->request_id);
    if (jobs != m_job_ids.cend()) {
        notify(QStringLiteral("kite.JOB_QUEUE_JOBS"), request->session, [id = data->request_id, jobs = *jobs] {
            QJsonArray ids;
            for (const qint64 job : jobs)
                ids.append(job);
            return QJsonObject{{QStringLiteral("request_id"), qint64(id.value())}, {QStringLiteral("job_queue_jobs"), ids}};
        });
    }
    // Asked for last, so that a client receives the end of the request after its superglobals and
    // job ids.
    notify(QStringLiteral("kite.RSHUTDOWN"), request->session, [data] { return rshutdown_document(data); });
}

void Queue::rinit(php::RequestId id)
{
    m_in_flight.insert(id);
}

// Removing an absent id does nothing, so this also serves requests that were never inspected or
// scheduled no job.
void Queue::rshutdown(php::RequestId id)
{
    m_in_flight.remove(id);
    m_job_ids.remove(id);
    m_requests.remove(id);
}

void Queue::php_error_data(const php::ErrorData& data)
{
    const Request* request = find_request(data->request_id);
    if (request && subscribed(request->session->sid))
        notify(QStringLiteral("kite.ERROR"), request->session, [data] { return error_document(data); });
}

// Nothing is sent here: the variables wait in the record until rshutdown_data() sends them
// together with the changed ones. A repeated message replaces the earlier variables.
void Queue::superglobals(const php::Superglobals& data)
{
    if (Request* request = find_request_for_update(data->request_id))
        request->superglobals = data->variables;
}

void Queue::superglobals_changed(const php::Superglobals& data)
{
    if (Request* request = find_request_for_update(data->request_id))
        request->superglobals_changed = data->variables;
}

void Queue::request_headers(const php::RequestHeaders& data)
{
    const Request* request = find_request(data->request_id);
    if (request && subscribed(request->session->sid))
        notify(QStringLiteral("kite.REQUEST_HEADERS"), request->session,
               [data] { return headers_document(data->request_id, data->headers); }, entries_cost(data->headers));
}

// The cost is capped like the text itself: with a limit of 1000, a body of 5000 counts as 1000 and
// one of 300 as 300.
void Queue::post_data(const php::PostData& data)
{
    const Request* request = find_request(data->request_id);
    if (request && subscribed(request->session->sid))
        notify(QStringLiteral("kite.RAW_POST_DATA"), request->session,
               [data, max = m_max_data_chars] { return post_data_document(data, max); },
               std::min(data->data.size(), m_max_data_chars));
}

void Queue::response_headers(const php::ResponseHeaders& data)
{
    const Request* request = find_request(data->request_id);
    if (request && subscribed(request->session->sid))
        notify(QStringLiteral("kite.RESPONSE_HEADERS"), request->session,
               [data] { return headers_document(data->request_id, data->headers); }, entries_cost(data->headers));
}

void Queue::response_body(const php::ResponseBody& data)
{
    const Request* request = find_request(data->request_id);
    if (request && subscribed(request->session->sid))
        notify(QStringLiteral("kite.RESPONSE_BODY"), request->session,
               [data, max = m_max_data_chars] { return response_body_document(data, max); },
               std::min(data->body.size(), m_max_data_chars));
}

void Queue::job_scheduled_by_php(php::RequestId request_id, qlonglong job_id)
{
    VLOG(VLogger::Debug, "Job scheduled by PHP; request ID: {}, job ID: {}", request_id.value(), job_id);
    // A request's end drops its ids; an id that comes after the end (the job queue's report
    // travels apart from the node link's messages) would stay until the daemon stops.
    if (!m_in_flight.contains(request_id))
        return;
    m_job_ids[request_id].append(job_id);
}

void Queue::kite_functions(const kite::Functions& data)
{
    const Request* request = find_request(data->request_id);
    if (!request) {
        VLOG(VLogger::Info, "No Kite request info for request with ID {}", data->request_id.value());
        return;
    }
    if (subscribed(request->session->sid))
        notify(QStringLiteral("kite.FUNCTIONS"), request->session, [data] { return functions_document(data); });
}

void Queue::kite_storage(const kite::Storage& data)
{
    const Request* request = find_request(data->request_id);
    if (!request || !subscribed(request->session->sid))
        return;
    // Summed only after the early return, so an unsubscribed session costs no loop. Texts of 100,
    // 50 and 30 bytes give 180, including those that storage_documents() may later reject.
    qint64 cost = 0;
    for (const kite::StorageEntry& entry : data->entries)
        for (const QByteArray& text : entry.data)
            cost += text.size();
    notify(QStringLiteral("kite.STORAGE"), request->session, [data] { return storage_documents(data); }, cost);
}

void Queue::kite_sql_queries(const kite::SqlQueries& data)
{
    const Request* request = find_request(data->request_id);
    if (!request) {
        VLOG(VLogger::Info, "No Kite request info for request with ID {}", data->request_id.value());
        return;
    }
    // The record is needed only to find the session; the document is built from data alone, whose
    // handle the closure keeps.
    if (subscribed(request->session->sid))
        notify(QStringLiteral("kite.SQL_QUERIES"), request->session, [data] { return sql_queries_document(data); });
}

} // namespace KiteMQ
