/*
 * Serves the JSON-RPC methods of the "mon" namespace from the monitoring database and sends
 * "mon.issue" notifications to subscribed sessions. dispatch() checks service, session and
 * permission, then runs the handler in place or, for reads, posts it to the reader, where a
 * temporary Session builds the reply; the done step completes the trace status and sends it.
 * Single records are JSON documents filled by a chain of read steps that stops at the first
 * failure. init() has to come before start_reader(), and preFinalize() before finalize().
 */
#include "ox_monitor_session.h"

#include "mon_names.h"
#include "ox_monitor_cleanup.h"
#include "ox_monitor_queue.h"
#include "ox_monitor_store.h"

#include <iapplication.h>
#include <icodetracing.h>
#include <isession.h>
#include <iusermanager.h>
#include <ox_refusal_log.h>
#include <rpcwire_exception.h>
#include <rpcwire_json.h>
#include <rpcwire_message.h>
#include <vdbexception.h>
#include <vdbquery.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <VLogger.h>
#include <VUtils.h>

#include <cmath>

namespace Monitor {

namespace {

using RpcWire::InternalError;
using RpcWire::InvalidParams;
using RpcWire::MethodNotFound;
using RpcWire::ServerError;

// Used for registering, for the permission check and for unregistering, so the three cannot drift
// apart.
const char* const k_namespace = "mon";
// Times are stored in microseconds and given to clients in whole seconds; this is the factor
// between them.
constexpr qint64 k_usec = 1000000;
// Seconds whose end-of-second in microseconds still fits a signed 64-bit integer.
constexpr qint64 k_max_filter_sec = 9223372036853;
// Doubles at or above this do not convert to a signed 64-bit integer.
constexpr double k_int64_limit = 9223372036854775808.0;

QString text(const char* s)
{
    return QString::fromUtf8(s);
}

// Text taken from a request or a stored row goes through here before it becomes part of a log
// message.
std::string for_log(const QString& s)
{
    return VUtils::log_escape(s.toStdString(), 128);
}

// A JSON number read as a double and truncated toward zero; -1 for any other type and for a
// number that no 64-bit integer holds.
qint64 truncated_number(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    // Truncation comes before the sign tests of the callers: 12.9 becomes 12, and -0.5 becomes 0,
    // which counts as non-negative.
    const double d = std::trunc(value.toDouble());
    // The negated form also refuses NaN. The limits are tested before the cast because converting
    // a double that the integer type cannot hold is undefined.
    if (!(d > -k_int64_limit && d < k_int64_limit))
        return -1;
    return qint64(d);
}

// An integral JSON number in the 32-bit signed range; -1 otherwise.
qint64 integer_number(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    // 5.0 is taken as 5 while 5.5 is refused. A genuine -1 looks the same as a refusal, which does
    // no harm because the callers require at least 1.
    if (d != std::trunc(d) || d < -2147483648.0 || d > 2147483647.0)
        return -1;
    return qint64(d);
}

// Reads a database value as an integer, giving nothing when it does not convert. NULL also gives
// nothing unless null_is_zero is set, which is used for request ids, where 0 then stands for "no
// request".
std::optional<qint64> int_of(const QVariant& value, bool null_is_zero = false)
{
    if (value.isNull())
        return null_is_zero ? std::optional<qint64>(0) : std::nullopt;
    bool ok = false;
    const qint64 v = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Integer division drops the fraction: 1,999,999 microseconds give 1. A NULL time reads as 0.
QJsonValue time_sec(const QVariant& usec)
{
    return QJsonValue(qint64(usec.toLongLong() / k_usec));
}

// A stored type that is NULL or outside the range leaves the member out; the document itself does
// not fail because of it.
void add_rule_type(QJsonObject& document, const QVariant& stored)
{
    const auto type = int_of(stored);
    // The range is tested on the 64-bit value, before the cast to int could fold a large number
    // into it.
    if (type && *type >= 0 && *type <= 7)
        document.insert(QStringLiteral("type"), QString::fromStdString(rule_type_to_string(int(*type))));
}

// Same policy as add_rule_type(): an unusable stored severity is left out of the document.
void add_severity(QJsonObject& document, const QVariant& stored)
{
    const auto severity = int_of(stored);
    if (severity && *severity >= -1 && *severity <= 1)
        document.insert(QStringLiteral("severity"), QString::fromStdString(severity_to_string(int(*severity))));
}

// The variant for summaries. Their severity member is present in every case, so an unusable value
// gives an empty string where add_severity() would leave the member out.
QString severity_name(const QVariant& stored)
{
    const auto severity = int_of(stored);
    if (severity && *severity >= -1 && *severity <= 1)
        return QString::fromStdString(severity_to_string(int(*severity)));
    return QString();
}

// Indexed by the stored job type, so the order is part of the data format. read_job_event() tests
// the range 0 to 3 before it indexes; a new entry needs that bound raised.
const char* const k_job_types[] = {"http", "cli", "php-cli", "ext"};
// Indexed by the stored task status: 0 is "created", 5 "timeout", 10 "unknown". The eleven entries
// match the bound 0 to 10 in read_job_failure(), and the order must stay as it is.
const char* const k_task_status[] = {"created",   "scheduled", "waiting-on-parent",   "running",
                                     "suspended", "timeout",   "failed-no-worker",    "failed-worker-error",
                                     "deleted",   "completed", "unknown"};

// The first non-NULL column of string, bool, int, double, json from `first` on; nothing when all are
// NULL. A superglobal's JSON gives every value, as JSON text where a QJsonValue cannot hold it
// (RpcWire::json_text_value); elsewhere nothing unless it is an object or an array.
enum class JsonValues { Containers, All };

// A value is stored in one of five neighbouring columns, and the one that is not NULL tells its
// type. With first = 1 the string is in column 1 and the JSON text in column 5. An empty result
// tells the caller to leave the value out.
std::optional<QJsonValue> typed_value(const VDb::Query& q, int first, JsonValues json = JsonValues::Containers)
{
    if (!q.value(first).isNull())
        return QJsonValue(q.value(first).toString());
    if (!q.value(first + 1).isNull())
        return QJsonValue(q.value(first + 1).toBool());
    if (!q.value(first + 2).isNull())
        return QJsonValue(q.value(first + 2).toLongLong());
    if (!q.value(first + 3).isNull())
        return RpcWire::json_number(q.value(first + 3).toDouble());
    if (!q.value(first + 4).isNull()) {
        const QByteArray text = q.value(first + 4).toString().toUtf8();
        if (json == JsonValues::All)
            return RpcWire::json_text_value(text);
        // Text that does not parse gives a document that is neither object nor array, so it falls
        // through to the empty result.
        const QJsonDocument doc = QJsonDocument::fromJson(text);
        if (doc.isObject())
            return QJsonValue(doc.object());
        if (doc.isArray())
            return QJsonValue(doc.array());
    }
    return std::nullopt;
}

// Accepts an empty optional so that callers can pass the result of a look-up straight in; events
// without a job-queue record then leave the object as it was.
void add_job_ids(QJsonObject& object, const std::optional<JobQueueEvent>& event)
{
    if (!event)
        return;
    object.insert(QStringLiteral("task_id"), qint64((*event)->task_id));
    object.insert(QStringLiteral("job"), QJsonObject{{QStringLiteral("job_id"), qint64((*event)->job_id)},
                                                     {QStringLiteral("queue_id"), qint64((*event)->queue_id)}});
}

} // namespace

QString json_value_text(const QJsonValue& value)
{
    return RpcWire::json_value_text(value);
}

// The long-lived session, which owns registration, subscriptions and the reader. Its connection is
// opened later by init().
Session::Session(const Args& args, Queue* queue, QObject* parent) : QObject(parent), m_args(args), m_queue(queue) {}

// The short-lived session that read_later() makes for one call. It has no queue and no registered
// service, and works on the connection it is handed; the read-thread flag makes put_trace_status()
// leave the trace status for later.
Session::Session(const Args& args, VDb::Connection connection, VornPHPX::ICodeTracing* code_tracing)
    : m_args(args), m_queue(nullptr), m_connection(std::move(connection)), m_code_tracing(code_tracing),
      m_on_read_thread(true)
{
}

Session::~Session() = default;

bool Session::init(VDb::Handler* handler)
{
    // Kept because start_reader() builds the reader from the same handler.
    m_handler = handler;
    return Db::open_connection(handler, m_connection, "Failed to open database connection: {}");
}

bool Session::postInit(VornPHPX::IApplication* app)
{
    // Code tracing is optional: with a null pointer the replies lack has_code_trace and everything
    // else works as usual.
    m_code_tracing = VornPHPX::find_interface<VornPHPX::ICodeTracing>(app, "ICodeTracing");
    if (!m_code_tracing)
        VLOG(VLogger::Warning, "No ICodeTracing interface; Code Tracing disabled");
    // The callback holds this, so the handler must be unregistered, as preFinalize() does, before
    // the session is destroyed.
    const bool registered = m_service.register_handler(
        app, k_namespace, k_namespace, [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return dispatch(session, method, request);
        });
    // A namespace that another plug-in holds keeps its handler (logged) and is not ours to
    // unregister; monitoring itself still runs.
    if (!registered && !m_service.sessions)
        return false;
    // Subscriptions are dropped when their session ends; without this connection they would stay
    // in m_subscribers. It is also made when the namespace was refused but a session interface was
    // found.
    connect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    return true;
}

// Cuts the ties to the other plug-ins: after it no call is dispatched to this session and no ended
// session is reported to it. The signal is disconnected first, as that needs the session interface
// held by m_service.
void Session::preFinalize()
{
    if (m_service.sessions)
        disconnect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    m_service.unregister(k_namespace);
    // A read that is still under way finds the null pointer in fill_trace_status(), which then
    // removes the unfinished status from its reply.
    m_code_tracing = nullptr;
}

void Session::finalize(VornPHPX::IApplication*)
{
    // The reader goes before the connection. Its posted jobs hold a pointer to this session, so it
    // must not outlast it.
    m_reader.reset();
    m_connection = VDb::Connection();
}

void Session::start_reader()
{
    // A second call changes nothing, and before init() there is no handler to build from. While no
    // reader exists, dispatch() runs the reads in place on m_connection.
    if (m_reader || !m_handler)
        return;
    m_reader = std::make_unique<VDb::Reader>(m_handler, QStringLiteral("mon reads"));
    m_reader->start();
}

bool Session::read_later(Handler handler, const VornPHPX::Session& session, const QString& method,
                         const QJsonObject& request)
{
    // The job refers to the arguments and holds this for its done step, so this session has to
    // outlive whatever it posts.
    const Args& args = m_args;
    // Copied here, so that the job on the read thread does not read m_code_tracing while
    // preFinalize() may be clearing it.
    VornPHPX::ICodeTracing* code_tracing = m_code_tracing;
    return m_reader->post([this, &args, code_tracing, handler, session, method, request](VDb::Connection& connection) {
        // The handler is called on this temporary session, not on this one, so m_connection inside
        // it is the reader's connection and the main session's members stay untouched.
        Session reads(args, connection, code_tracing);
        std::shared_ptr<QJsonObject> reply = (reads.*handler)(session, method, request);
        return VDb::Reader::Done([this, session, reply] {
            // The session interface may have gone between the post and the answer; the reply is
            // then dropped, as there is no way left to send it.
            if (!m_service.sessions || !reply)
                return;
            // The reply still carries request ids where the trace status belongs; they have to be
            // replaced before it is sent.
            fill_trace_status(*reply);
            m_service.sessions->sendMessage(session, *reply);
        });
    });
}

// --- Deletion -------------------------------------------------------------------------------

Session::Removal Session::remove(bool issue, qint64 id)
{
    VDb::Query q(m_connection);
    // The look-up separates an unknown id from a deletion that failed: rpc_delete() skips the
    // first and undoes the whole request for the second.
    q.prepare_named_query(issue ? "has-issue" : "has-event");
    q.bind(issue ? QStringLiteral(":issue_id") : QStringLiteral(":event_id"), id);
    q.exec();
    if (!q.next()) {
        VLOG_REFUSED(issue ? "No monitoring issue with ID {}" : "No monitoring event with ID {}", id);
        return Removal::Missing;
    }
    // The cleanup object is reached through the queue, so a session made for the read thread
    // cannot delete anything.
    Cleanup* cleanup = m_queue ? m_queue->cleanup() : nullptr;
    if (!cleanup)
        return Removal::Failed;
    // The deletion runs on m_connection and thus inside the transaction that rpc_delete() holds on
    // it.
    const bool done = issue ? cleanup->delete_issue(m_connection, id, true) : cleanup->delete_event(m_connection, id, true);
    return done ? Removal::Deleted : Removal::Failed;
}

// Gives false for an unknown id as well as for a failed deletion. Database exceptions are not
// caught here and reach the caller.
bool Session::delete_issue(qint64 issue_id)
{
    return remove(true, issue_id) == Removal::Deleted;
}

// Behaves like delete_issue(): false covers both the unknown id and the failure, and database
// exceptions pass through.
bool Session::delete_event(qint64 event_id)
{
    return remove(false, event_id) == Removal::Deleted;
}

// --- Dispatch -------------------------------------------------------------------------------

Session::Reply Session::make_response(const QJsonObject& request, const QJsonValue& result)
{
    // The id of the request is sent back so that the client can pair the answer with its call.
    return RpcWire::createResponse(request.value(QStringLiteral("id")), result);
}

Session::Reply Session::make_error(const QJsonObject& request, int code, const QString& message,
                                   const QJsonValue& data)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), code, message, data);
}

bool Session::authorized(const VornPHPX::Session& session, unsigned bit, const QString& method)
{
    return m_service.authorize_call(session, bit, k_namespace, method);
}

// One row makes a method known to both dispatch() and methods(). A row with the Read bit is also
// moved to the read thread unless dispatch() exempts it, so its handler must do without m_queue
// and m_subscribers, which the temporary session lacks. The two subscription methods are exempt
// for that reason.
const Session::Method Session::s_methods[] = {
    {"get_issues", VornPHPX::IUserManager::Read, &Session::rpc_get_issues},
    {"get_issue", VornPHPX::IUserManager::Read, &Session::rpc_get_issue},
    {"get_events", VornPHPX::IUserManager::Read, &Session::rpc_get_events},
    {"get_event", VornPHPX::IUserManager::Read, &Session::rpc_get_event},
    {"delete_issue", VornPHPX::IUserManager::Execute, &Session::rpc_delete_issue},
    {"delete_event", VornPHPX::IUserManager::Execute, &Session::rpc_delete_event},
    {"load_default_rules", VornPHPX::IUserManager::Write, &Session::rpc_load_default_rules},
    {"subscribe", VornPHPX::IUserManager::Read, &Session::rpc_subscribe},
    {"unsubscribe", VornPHPX::IUserManager::Read, &Session::rpc_unsubscribe},
};

VornPHPX::NamespaceMethods Session::methods()
{
    // "version" has no row in the table because dispatch() answers it itself; the 0 says that it
    // needs no permission bit.
    VornPHPX::NamespaceMethods list{{"version", 0}};
    for (const Method& entry : s_methods)
        list.push_back({entry.name, entry.bit});
    return list;
}

// A null reply is not an error: it means that the read thread has taken the call and that the
// answer follows by sendMessage().
Session::Reply Session::dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request)
{
    // Without the user interface and the service id no permission can be tested, so even "version"
    // is refused.
    if (!m_service.users || !m_service.service_id) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return make_error(request, InternalError, text("Internal error"));
    }
    // The session is tested before its user is read through it. The log gets a fingerprint in
    // place of the session id itself.
    if (session.isNull() || !session->user) {
        VLOG_REFUSED("Invalid session '{}'", session.isNull() ? QString() : session.sid_fingerprint());
        return make_error(request, ServerError, text("Invalid session"));
    }
    // Answered before the table is searched, so it needs a valid session with a user but no
    // permission. Without a queue or a store the count of dropped entries is given as 0.
    if (method == QLatin1String("version")) {
        const Db* db = m_queue ? m_queue->store() : nullptr;
        return make_response(request, QJsonObject{{QStringLiteral("major"), 1},
                                                  {QStringLiteral("minor"), 4},
                                                  {QStringLiteral("dropped"), db ? db->dropped() : 0}});
    }

    for (const Method& entry : s_methods) {
        if (method != QLatin1String(entry.name))
            continue;
        // The permission test comes first in every handler.
        if (!authorized(session, entry.bit, method))
            return make_error(request, ServerError, text("Not authorized"));
        // The reads go to the read thread, whose connection neither waits on the main thread for
        // the storage thread nor holds up other clients with a large answer.
        if (m_reader && entry.bit == VornPHPX::IUserManager::Read && entry.handler != &Session::rpc_subscribe &&
            entry.handler != &Session::rpc_unsubscribe) {
            // The reader did not take the job, so nothing will answer later; the client gets its
            // error at once.
            if (!read_later(entry.handler, session, method, request))
                return make_error(request, ServerError, text("Server busy"));
            return nullptr;
        }
        // Deletions, rule loading and subscriptions run here on the calling thread, as do the
        // reads while there is no reader.
        return (this->*entry.handler)(session, method, request);
    }
    VLOG_REFUSED("Unknown method 'mon.{}'", for_log(method));
    return make_error(request, MethodNotFound, text("Method not found"));
}

namespace {

// Checks 1-4 shared by the single-record methods: the id, or the reason to refuse (already logged).
struct IdParam {
    QJsonValue value;    // as given
    // Set only when the caller asked for conversion; otherwise the raw value is all there is.
    std::optional<qint64> id;
};

// Conversion is optional because the delete methods also take an array here and check each element
// themselves.
std::optional<IdParam> id_param(const QJsonObject& request, const char* member, bool convert)
{
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing 'params' element");
        return std::nullopt;
    }
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject()) {
        VLOG_REFUSED("Invalid 'params' element; expected an object");
        return std::nullopt;
    }
    const QJsonObject object = params.toObject();
    const QString name = QString::fromLatin1(member);
    if (!object.contains(name)) {
        VLOG_REFUSED("Missing '{}' element", member);
        return std::nullopt;
    }
    IdParam out{object.value(name), std::nullopt};
    if (!convert)
        return out;
    const qint64 id = truncated_number(out.value);
    // 7.8 is taken as 7 and 0 passes, while a string such as "7" converts to -1 and is refused
    // together with negative numbers.
    if (id < 0) {
        VLOG_REFUSED("Invalid '{}' value '{}'", member, for_log(json_value_text(out.value)));
        return std::nullopt;
    }
    out.id = id;
    return out;
}

} // namespace

// --- Single records -------------------------------------------------------------------------

int Session::event_type_for_issue(qint64 issue_id)
{
    // The result 8 lies just above the highest type, 7, and marks failure. An unknown issue, an
    // unusable stored type and a database error all end in it, so the caller gives one answer for
    // the three and the log holds the difference.
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-type-for-issue").bind(QStringLiteral(":issue_id"), issue_id).exec();
        if (!q.next()) {
            VLOG_REFUSED("Unknown issue ID {}", issue_id);
            return 8;
        }
        const auto type = int_of(q.value(0));
        if (type && *type >= 0 && *type <= 7)
            return int(*type);
        VLOG_REFUSED("Invalid event type '{}'", for_log(q.value(0).toString()));
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query event type: {}", e.what());
    }
    return 8;
}

Session::Reply Session::rpc_get_issue(const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    const auto param = id_param(request, "issue_id", true);
    if (!param)
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    // The type is needed first because it selects the detail queries that issue_to_json() runs.
    const int type = event_type_for_issue(*param->id);
    if (type == 8)
        return make_error(request, InternalError, text("Invalid issue"));
    // Filled step by step in a local object; when a step fails it is dropped, so no half-filled
    // document reaches the client.
    QJsonObject document;
    if (!issue_to_json(type, *param->id, document))
        return make_error(request, InternalError, text("SQL error"));
    return make_response(request, document);
}

// Looks up the issue, request and type of the event before building the document. An unknown event
// is reported as a bad parameter, whereas unusable stored values count as internal errors.
Session::Reply Session::rpc_get_event(const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    const auto param = id_param(request, "event_id", true);
    if (!param)
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    const qint64 event_id = *param->id;
    // Declared outside the block so that the query is finished before event_to_json() runs its own
    // queries on the same connection.
    QVariant issue_value, request_value, type_value;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-issue-request-and-event-type-for-event")
            .bind(QStringLiteral(":event_id"), event_id)
            .exec();
        if (!q.next()) {
            VLOG_REFUSED("Unknown event ID {}", event_id);
            return make_error(request, InvalidParams, text("No such event"));
        }
        issue_value = q.value(0);
        request_value = q.value(1);
        type_value = q.value(2);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query event data: {}", e.what());
        return make_error(request, InternalError, text("SQL error"));
    }
    const auto issue_id = int_of(issue_value);
    // NULL, text that is not a number and negative ids are refused alike, since every event must
    // belong to an issue.
    if (!issue_id || *issue_id < 0) {
        VLOG_REFUSED("Invalid issue ID value");
        return make_error(request, InternalError, text("Invalid event"));
    }
    // Job-queue events have no request: -1 on SQLite, NULL on the servers.
    const auto request_id = int_of(request_value, true);
    // With NULL read as 0, only a value that does not convert ends here; both 0 and -1 go on as
    // "no request".
    if (!request_id) {
        VLOG_REFUSED("Invalid request ID value");
        return make_error(request, InternalError, text("Invalid event"));
    }
    const auto type = int_of(type_value);
    // Only the types 0 to 7 have a branch in read_event_details(), and the range test also guards
    // the cast to int below.
    if (!type || *type < 0 || *type > 7) {
        VLOG_REFUSED("Invalid event type '{}'", for_log(type_value.toString()));
        return make_error(request, InternalError, text("Invalid event"));
    }
    QJsonObject document;
    if (!event_to_json(int(*type), event_id, *request_id, document))
        return make_error(request, InternalError, text("SQL error"));
    return make_response(request, document);
}

Session::Reply Session::rpc_delete_issue(const VornPHPX::Session& session, const QString& method,
                                         const QJsonObject& request)
{
    return rpc_delete(true, session, method, request);
}

Session::Reply Session::rpc_delete_event(const VornPHPX::Session& session, const QString& method,
                                         const QJsonObject& request)
{
    return rpc_delete(false, session, method, request);
}

// Takes one id or an array of ids under the same member and treats the single id as a list of one.
// The ids are deleted in one transaction, so a bad element or a failed deletion leaves the
// database as it was.
Session::Reply Session::rpc_delete(bool issue, const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    const char* member = issue ? "issue_id" : "event_id";
    // Left unconverted: an array is valid here, yet truncated_number() would turn it into -1.
    const auto param = id_param(request, member, false);
    if (!param)
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    QList<QJsonValue> values;
    if (param->value.isArray()) {
        const QJsonArray array = param->value.toArray();
        // An empty list is refused, so that a client does not get "OK" for a request that could do
        // nothing.
        if (array.isEmpty()) {
            VLOG_REFUSED("Empty '{}' array", member);
            return make_error(request, InvalidParams, text("Invalid parameter(s)"));
        }
        for (const QJsonValue& v : array)
            values << v;
    } else {
        values << param->value;
    }
    try {
        // For [3, 4, -1] the ids 3 and 4 are deleted before -1 is seen; returning without commit()
        // brings them back.
        VDb::Connection::Transaction transaction(m_connection);
        for (const QJsonValue& value : values) {
            const qint64 id = truncated_number(value);
            if (id < 0) {
                // The guard rolls back what the earlier elements deleted.
                VLOG_REFUSED("Invalid '{}' value '{}'", member, for_log(json_value_text(value)));
                return make_error(request, InvalidParams, text("Invalid parameter(s)"));
            }
            // A missing id is skipped; a deletion that went wrong undoes the whole request.
            if (remove(issue, id) == Removal::Failed) {
                VLOG(VLogger::Error, issue ? "Failed to delete issue {}" : "Failed to delete event {}", id);
                return make_error(request, InternalError, text("SQL error"));
            }
        }
        // Reached when every id was either deleted or unknown, so a request made up of unknown ids
        // alone is answered with "OK" as well.
        transaction.commit();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, issue ? "Failed to delete issue: {}" : "Failed to delete event: {}", e.what());
        return make_error(request, InternalError, text("SQL error"));
    }
    return make_response(request, QStringLiteral("OK"));
}

Session::Reply Session::rpc_load_default_rules(const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    // A session without a queue has nowhere to load the rules into and reports the same failure as
    // a load that went wrong.
    if (!m_queue || !m_queue->load_default_rules())
        return make_error(request, InternalError, text("Failed to load default rules"));
    return make_response(request, QStringLiteral("OK"));
}

// --- Subscriptions --------------------------------------------------------------------------

Session::Reply Session::rpc_subscribe(const VornPHPX::Session& session, const QString&, const QJsonObject& request)
{
    // Keyed by session id: subscribing twice replaces the entry and does not double the
    // notifications.
    m_subscribers.insert(session->sid, session);
    VLOG(VLogger::Debug, "Session '{}' subscribed to MONITORING realtime events", session.sid_fingerprint());
    return make_response(request, QStringLiteral("OK"));
}

Session::Reply Session::rpc_unsubscribe(const VornPHPX::Session& session, const QString&, const QJsonObject& request)
{
    // Nothing removed means that the session was not subscribed, which the client learns as an
    // error.
    if (!m_subscribers.remove(session->sid))
        return make_error(request, ServerError, text("Invalid session"));
    VLOG(VLogger::Debug, "Session '{}' unsubscribed from MONITORING realtime events", session.sid_fingerprint());
    return make_response(request, QStringLiteral("OK"));
}

void Session::session_destroyed(VornPHPX::Session sid)
{
    // Most of the work is this test: a null session has no id to look up, and the end of a session
    // that never subscribed needs no log entry.
    if (sid.isNull() || !m_subscribers.remove(sid->sid))
        return;
    VLOG(VLogger::Debug, "Removed session '{}' subscription from MONITORING realtime events", sid.sid_fingerprint());
}

// Loads the summary once and sends it to each subscriber that may still read. True means that
// there was nothing left to do, which includes having no subscribers; false means that the
// interface, the issue or the query was not available.
bool Session::send_issue_notification(qint64 issue_id)
{
    if (!m_service.sessions) {
        VLOG(VLogger::Warning, "No ISession interface");
        return false;
    }
    // Tested before the query, so that issues cost no database work while nobody listens.
    if (m_subscribers.isEmpty())
        return true;
    QJsonObject summary;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-issue").bind(QStringLiteral(":issue_id"), issue_id).exec();
        if (!q.next()) {
            VLOG(VLogger::Error, "Issue with ID {} not found in DB", issue_id);
            return false;
        }
        // The columns are name, last time, severity, count and event type. The summary is built
        // inside the try block because its further look-ups also use the database.
        summary = issue_summary(issue_id, q.value(0).toString(), q.value(1).toLongLong(), q.value(2), q.value(3),
                                q.value(4).toInt());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query issue {} for a notification: {}", issue_id, e.what());
        return false;
    }
    // A copy: dropping a subscriber changes the set.
    const QList<VornPHPX::Session> subscribers = m_subscribers.values();
    for (const VornPHPX::Session& subscriber : subscribers) {
        // Permissions change while a session lives; only readers hear of issues.
        if (!m_service.authorize(subscriber, VornPHPX::IUserManager::Read)) {
            VLOG(VLogger::Warning, "Session '{}' may no longer read 'mon'; its subscription is removed",
                 subscriber.sid_fingerprint());
            m_subscribers.remove(subscriber->sid);
            continue;
        }
        const auto notification = RpcWire::createNotification(QStringLiteral("mon.issue"), summary);
        m_service.sessions->sendMessage(subscriber, *notification);
    }
    return true;
}

bool Session::monitor_event(const Rule&, const Condition&, const Request&, const orrery::data::monitor::Event&, int,
                            const EventIds& ids)
{
    // The result is left unused on purpose of the return value: a notification that could not be
    // sent does not turn a stored event into a failed one. The issue must already be readable in
    // the database, because the summary is queried by its id.
    send_issue_notification(ids.issue_id);
    return true;
}

bool Session::jobqueue_event(const Rule&, const Condition&, const JobQueueEvent&, int, const EventIds& ids)
{
    // As for monitoring events, a failed notification is only logged and the event still counts as
    // handled.
    send_issue_notification(ids.issue_id);
    return true;
}

// --- Lists ----------------------------------------------------------------------------------

QString Session::code_trace_text(qint64 request_id) const
{
    // Callers test m_code_tracing first, as it is used here without a check. It is also asked on
    // the main thread only, which is why the read thread defers this call.
    const int status = m_code_tracing->traceStatus(unsigned(qint32(request_id)));
    // 3 gives "yes", 1 and 2 give "pending", and whatever else comes back gives "no".
    if (status == 3)
        return QStringLiteral("yes");
    if (status == 1 || status == 2)
        return QStringLiteral("pending");
    return QStringLiteral("no");
}

void Session::put_trace_status(QJsonObject& object, qint64 request_id) const
{
    // Without code tracing the member is left out, so clients can tell "not available" from "no".
    if (!m_code_tracing)
        return;
    // A number stands for the status until the main thread has asked code tracing: a status is
    // always text.
    object.insert(QStringLiteral("has_code_trace"),
                  m_on_read_thread ? QJsonValue(request_id) : QJsonValue(code_trace_text(request_id)));
}

void Session::fill_trace_status(QJsonObject& reply) const
{
    const QString member = QStringLiteral("has_code_trace");
    // Completes one object. Only a numeric member is touched, so objects without it, and those
    // whose status is already text, stay unchanged.
    const auto fill = [&](QJsonObject& object) {
        const QJsonValue id = object.value(member);
        if (!id.isDouble())
            return;
        // Code tracing may have been cleared while the read was running; the member is then
        // removed, so that the client does not receive a bare request id as a status.
        if (m_code_tracing)
            object.insert(member, code_trace_text(id.toInteger()));
        else
            object.remove(member);
    };
    // Single records have an object as their result and lists have an array of objects; both can
    // carry the member.
    QJsonValue result = reply.value(QStringLiteral("result"));
    if (result.isObject()) {
        QJsonObject object = result.toObject();
        fill(object);
        result = object;
    } else if (result.isArray()) {
        QJsonArray array = result.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            // toObject() gives a copy, so the changed object has to be put back in its place in
            // the array.
            QJsonObject object = array.at(i).toObject();
            fill(object);
            array.replace(i, object);
        }
        result = array;
    } else {
        // An error reply has no result, and one that is plain text has no status to fill in.
        return;
    }
    // The result was changed in a copy too; without this insert the reply would keep the numbers.
    reply.insert(QStringLiteral("result"), result);
}

// Used for the issue list and for notifications, so a client sees the same shape in both. The
// trace id and the job ids are added only when the issue has them.
QJsonObject Session::issue_summary(qint64 issue_id, const QString& name, qint64 last_time_usec,
                                   const QVariant& severity, const QVariant& count, int event_type) const
{
    QJsonObject summary{{QStringLiteral("issue_id"), issue_id},
                        {QStringLiteral("name"), name},
                        {QStringLiteral("time_sec"), qint64(last_time_usec / k_usec)},
                        {QStringLiteral("severity"), severity_name(severity)},
                        {QStringLiteral("count"), count.toLongLong()}};
    // Costs one look-up per issue on m_connection; a result of 0 or less means that there is no
    // trace, and the member is left out.
    const qint64 trace = Db::get_last_code_trace_id(m_connection, issue_id);
    if (trace > 0)
        summary.insert(QStringLiteral("code_trace_id"), trace);
    // Only job-queue issues have job-queue events; the look-up would walk every event of another.
    if (event_type == RuleType::JqExecDelay || event_type == RuleType::JqExecFailure)
        add_job_ids(summary, Db::get_last_jobqueue_event(m_connection, issue_id));
    return summary;
}

// Turns each filter member that is present into one more AND condition. Bad input is reported by
// throwing, which rpc_get_issues() turns into an error reply, so a builder left half filled is
// never used for a query.
void Session::build_issue_filter(const QJsonObject& filter, VDb::QueryBuilder& builder)
{
    const auto fail = [](const QString& message) { throw RpcWire::Exception(InvalidParams, message); };
    if (filter.contains(QStringLiteral("name"))) {
        const QJsonValue name = filter.value(QStringLiteral("name"));
        if (!name.isString()) {
            VLOG_REFUSED("Invalid 'name' value; expected a JSON string");
            fail(text("Invalid name value"));
        }
        // arg() replaces only the %1, so "slow" becomes "%%slow%%"; in a LIKE pattern the doubled
        // signs match as one does, and the name is found anywhere in the rule name.
        builder.and_().like(QStringLiteral("rule_name"), QStringLiteral("%%%1%%").arg(name.toString()));
    }
    for (const char* member : {"time_from", "time_to"}) {
        const QString key = QString::fromLatin1(member);
        if (!filter.contains(key))
            continue;
        const qint64 sec = truncated_number(filter.value(key));
        const bool from = key == QLatin1String("time_from");
        // The upper bound keeps the multiplication below, with the added 999,999, within 64 bits.
        // Values of the wrong type arrive as -1 and are refused here too.
        if (sec < 0 || sec > k_max_filter_sec) {
            VLOG_REFUSED("Invalid '{}' value {}", member, sec);
            fail(from ? text("Invalid time_from value") : text("Invalid time_to value"));
        }
        // Both ends include their whole second: time_from 10 asks for at least 10,000,000 and
        // time_to 10 for at most 10,999,999 microseconds.
        if (from)
            builder.and_().ge(QStringLiteral("last_time_usec"), sec * k_usec);
        else
            builder.and_().le(QStringLiteral("last_time_usec"), sec * k_usec + (k_usec - 1));
    }
    // Describes a filter member that takes one name or several: the column it tests, the three
    // messages for its errors, and the function that turns a name into the stored number.
    struct Enumerated {
        const char* member;
        const char* column;
        const char* empty;
        const char* bad;
        const char* other;
        int (*parse)(const std::string&);
    };
    // 99 marks a name that is not accepted; it lies outside both the severities (-1 to 1) and the
    // types (0 to 7). A severity name that reads as None is refused in the same way.
    static const Enumerated lists[] = {
        {"severity", "severity", "Empty severity array", "Invalid severity value", "Invalid severity",
         [](const std::string& s) { return severity_from_string(s) == Severity::None ? 99 : int(severity_from_string(s)); }},
        {"type", "event_type", "Empty type array", "Invalid type value", "Invalid type",
         [](const std::string& s) { return rule_type_from_string(s) == RuleType::Invalid ? 99 : int(rule_type_from_string(s)); }},
    };
    for (const Enumerated& e : lists) {
        const QString key = QString::fromLatin1(e.member);
        if (!filter.contains(key))
            continue;
        const QJsonValue value = filter.value(key);
        QList<QJsonValue> names;
        if (value.isArray()) {
            const QJsonArray array = value.toArray();
            // An empty array would leave the IN condition with nothing to compare, so it is
            // refused and not read as "no filter".
            if (array.isEmpty()) {
                VLOG_REFUSED("Empty '{}' array", e.member);
                fail(text(e.empty));
            }
            for (const QJsonValue& v : array)
                names << v;
        } else if (value.isString()) {
            names << value;
        } else {
            VLOG_REFUSED("Invalid '{}' value; expected a JSON string or array of strings", e.member);
            fail(text(e.other));
        }
        // Repeats add nothing to the condition: each value is bound once.
        QList<QVariant> numbers;
        // The test is on the parsed number, so two spellings that mean the same value would also
        // be bound once.
        QSet<int> seen;
        for (const QJsonValue& name : names) {
            if (!name.isString()) {
                VLOG_REFUSED("Invalid '{}' value", e.member);
                fail(text(e.bad));
            }
            const int number = e.parse(name.toString().toStdString());
            if (number == 99) {
                VLOG_REFUSED("Invalid '{}' value '{}'", e.member, for_log(name.toString()));
                fail(text(e.bad));
            }
            if (!seen.contains(number)) {
                seen.insert(number);
                numbers << number;
            }
        }
        // The values are kept by the builder and bound later by rpc_get_issues(); client text does
        // not enter the statement here.
        builder.and_().in(QString::fromLatin1(e.column), numbers);
    }
}

// Checks the optional parameters, runs one list query and then adds the per-issue look-ups. Any
// bad parameter ends the call before the database is used.
Session::Reply Session::rpc_get_issues(const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    VDb::QueryBuilder builder(QStringLiteral("WHERE"));
    qint64 count = 50;
    std::optional<qint64> request_id;
    // Parameters may be absent altogether, unlike in rpc_get_events(); the call then lists up to
    // 50 issues without a filter.
    if (request.contains(QStringLiteral("params"))) {
        const QJsonValue params_value = request.value(QStringLiteral("params"));
        if (!params_value.isObject()) {
            VLOG_REFUSED("Invalid params");
            return make_error(request, InvalidParams, text("Invalid parameter(s)"));
        }
        const QJsonObject params = params_value.toObject();
        if (params.contains(QStringLiteral("count"))) {
            const QJsonValue v = params.value(QStringLiteral("count"));
            count = integer_number(v);
            // 1 and 999 are the ends of the accepted range. A fraction such as 10.5 or a string
            // comes out of integer_number() as -1 and is refused here.
            if (count < 1 || count > 999) {
                VLOG_REFUSED("Invalid 'count' value '{}'", for_log(json_value_text(v)));
                return make_error(request, InvalidParams, text("Invalid count"));
            }
        }
        if (params.contains(QStringLiteral("last_id"))) {
            const QJsonValue v = params.value(QStringLiteral("last_id"));
            const qint64 last_id = truncated_number(v);
            if (last_id < 1) {
                VLOG_REFUSED("Invalid 'last_id' value '{}'", for_log(json_value_text(v)));
                return make_error(request, InvalidParams, text("Invalid last_id"));
            }
            // Serves paging: only issues with an id below the given one are listed, so a client
            // passes the lowest id it already has.
            builder.and_().lt(QStringLiteral("i.id"), last_id);
        }
        if (params.contains(QStringLiteral("request_id"))) {
            const QJsonValue v = params.value(QStringLiteral("request_id"));
            request_id = integer_number(v);
            if (*request_id < 1) {
                VLOG_REFUSED("Invalid 'request_id' value '{}'", for_log(json_value_text(v)));
                return make_error(request, InvalidParams, text("Invalid request_id"));
            }
        }
        if (params.contains(QStringLiteral("filter"))) {
            const QJsonValue v = params.value(QStringLiteral("filter"));
            if (!v.isObject()) {
                VLOG_REFUSED("Invalid 'filter' value; expected a JSON object");
                return make_error(request, InvalidParams, text("Invalid filter object"));
            }
            try {
                // Adds to the same builder as last_id, so both restrictions apply together.
                build_issue_filter(v.toObject(), builder);
            } catch (const RpcWire::Exception& e) {
                return make_error(request, e.code(), e.message());
            }
        }
    }
    QList<QJsonObject> rows;
    try {
        VDb::Query q(m_connection);
        // The filter's text has to be in the statement when it is prepared; its values follow
        // separately by bind() below.
        q.prepare_named_query(request_id ? "get-last-issues-for-request" : "get-last-issues",
                              {{QStringLiteral("{filter}"), builder.filter()}});
        if (request_id)
            q.bind(QStringLiteral(":request_id"), *request_id);
        q.bind(QStringLiteral(":cnt"), int(count));
        // Binds the values that the conditions in {filter} refer to, and so belongs with the
        // substitution made above.
        q.bind(builder);
        q.exec();
        while (q.next())
            rows << QJsonObject{{QStringLiteral("id"), q.value(0).toLongLong()},
                                {QStringLiteral("name"), q.value(1).toString()},
                                {QStringLiteral("t"), q.value(2).toLongLong()},
                                {QStringLiteral("s"), q.value(3).toInt()},
                                {QStringLiteral("c"), q.value(4).toLongLong()},
                                {QStringLiteral("type"), q.value(5).toInt()}};
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query issues: {}", e.what());
        return make_error(request, InternalError, text("SQL error"));
    }
    // The lookups of the summaries run after the list's query is done with the shared connection.
    QJsonArray result;
    for (const QJsonObject& row : rows)
        result.append(issue_summary(row.value(QStringLiteral("id")).toInteger(),
                                    row.value(QStringLiteral("name")).toString(),
                                    row.value(QStringLiteral("t")).toInteger(), row.value(QStringLiteral("s")).toInt(),
                                    row.value(QStringLiteral("c")).toInteger(), row.value(QStringLiteral("type")).toInt()));
    return make_response(request, result);
}

// Needs an issue id, a request id or both, and picks the statement accordingly. The rows are read
// completely before the look-ups for each event start.
Session::Reply Session::rpc_get_events(const VornPHPX::Session&, const QString&, const QJsonObject& request)
{
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing 'params' element");
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    }
    if (!request.value(QStringLiteral("params")).isObject()) {
        VLOG_REFUSED("Invalid 'params' element; expected an object");
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    }
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();
    // Left empty when the member is absent, which is how the statement is chosen further down; a
    // member that is present but bad ends the call.
    std::optional<qint64> issue_id, request_id;
    qint64 count = 50;
    if (params.contains(QStringLiteral("issue_id"))) {
        const QJsonValue v = params.value(QStringLiteral("issue_id"));
        issue_id = truncated_number(v);
        if (*issue_id < 0) {
            VLOG_REFUSED("Invalid 'issue_id' value '{}'", for_log(json_value_text(v)));
            return make_error(request, InvalidParams, text("Invalid parameter(s)"));
        }
    }
    if (params.contains(QStringLiteral("request_id"))) {
        const QJsonValue v = params.value(QStringLiteral("request_id"));
        request_id = integer_number(v);
        if (*request_id < 1) {
            VLOG_REFUSED("Invalid 'request_id' value '{}'", for_log(json_value_text(v)));
            return make_error(request, InvalidParams, text("Invalid parameter(s)"));
        }
    }
    if (params.contains(QStringLiteral("count"))) {
        const QJsonValue v = params.value(QStringLiteral("count"));
        count = integer_number(v);
        // There is no fixed maximum here, but integer_number() admits nothing above 2,147,483,647,
        // so the cast to int at the bind keeps the value.
        if (count < 1) {
            VLOG_REFUSED("Invalid 'count' value '{}'", for_log(json_value_text(v)));
            return make_error(request, InvalidParams, text("Invalid count"));
        }
    }
    if (!issue_id && !request_id) {
        VLOG_REFUSED("At least one of 'issue_id' or 'request_id' must be given");
        return make_error(request, InvalidParams, text("Invalid parameter(s)"));
    }
    // Each statement has its own set of placeholders, and the binds below follow the same two
    // conditions.
    const char* statement = !issue_id ? "get-events-for-request"
                            : !request_id ? "get-events-for-issue"
                                          : "get-events-for-issue-and-request";
    // Holds one result row until the query is done, because the look-ups that complete it use the
    // same connection.
    struct Row {
        qint64 event_id, issue_id, request_id, time_usec;
        QString name;
        QVariant severity;
    };
    QList<Row> rows;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query(statement);
        if (issue_id)
            q.bind(QStringLiteral(":issue_id"), *issue_id);
        if (request_id)
            q.bind(QStringLiteral(":request_id"), *request_id);
        q.bind(QStringLiteral(":cnt"), int(count));
        q.exec();
        while (q.next())
            rows << Row{q.value(0).toLongLong(), q.value(1).toLongLong(), int_of(q.value(2), true).value_or(0),
                        q.value(3).toLongLong(), q.value(4).toString(), q.value(5)};
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query events: {}", e.what());
        return make_error(request, InternalError, text("SQL error"));
    }
    QJsonArray result;
    for (const Row& row : rows) {
        QJsonObject summary{{QStringLiteral("event_id"), row.event_id},
                            {QStringLiteral("issue_id"), row.issue_id},
                            {QStringLiteral("name"), row.name},
                            {QStringLiteral("time_sec"), qint64(row.time_usec / k_usec)},
                            {QStringLiteral("severity"), severity_name(row.severity)}};
        // Events without a request are stored with NULL or -1, which arrive here as 0 or -1; they
        // get neither a request id nor a trace status.
        if (row.request_id > 0) {
            summary.insert(QStringLiteral("request_id"), row.request_id);
            put_trace_status(summary, row.request_id);
        }
        // Asked for each event whatever its type, as the row does not hold the type; for events
        // without a job-queue record nothing is added.
        add_job_ids(summary, Db::get_jobqueue_event(m_connection, row.event_id));
        result.append(summary);
    }
    return make_response(request, result);
}

// --- Documents ------------------------------------------------------------------------------

bool Session::event_to_json(int event_type, qint64 event_id, qint64 request_id, QJsonObject& document)
{
    // The common part goes first: if the event is unknown it gives false and the detail queries
    // are not run.
    return read_event_common(event_id, document) && read_event_details(event_type, event_id, request_id, document);
}

bool Session::issue_to_json(int event_type, qint64 issue_id, QJsonObject& document)
{
    // Filled by read_issue_common() with the event that supplies the details of the issue. The &&
    // guarantees that they are set before read_event_details() gets them.
    qint64 event_id = -1;
    qint64 request_id = -1;
    return read_issue_common(issue_id, document, event_id, request_id) &&
           read_event_details(event_type, event_id, request_id, document);
}

bool Session::read_event_details(int event_type, qint64 event_id, qint64 request_id, QJsonObject& document)
{
    // Job-queue events take a path of their own, without actions, superglobals or request data.
    if (event_type == RuleType::JqExecDelay || event_type == RuleType::JqExecFailure) {
        // Collected apart from the document because read_job_failure() adds the reason to what
        // read_job_event() put in. It is inserted only after both, since the insert stores a copy.
        QJsonObject job;
        if (!read_job_event(event_id, document, job))
            return false;
        if (!(event_type == RuleType::JqExecDelay ? read_job_delay(event_id, document)
                                                  : read_job_failure(event_id, document, job)))
            return false;
        // Stays empty when the event has no job-queue row; the document then has no "job" member.
        if (!job.isEmpty())
            document.insert(QStringLiteral("job"), job);
        return true;
    }
    // Shared by the six types that come from a PHP request. Each step adds its member only when it
    // finds data, so false here means a failed query.
    if (!read_event_actions(event_id, document) || !read_superglobals(request_id, document) ||
        !read_request(request_id, document))
        return false;
    switch (event_type) {
    case RuleType::SlowFunctionExec:
        // The && chain runs the steps from left to right and leaves out the rest after a failure.
        return read_function(event_id, document) && read_stacktrace(event_id, document) &&
               read_event_int(event_id, document, "exec_time_msec", true, "Failed to query slow function data: {}");
    case RuleType::FunctionError:
        return read_function(event_id, document) && read_stacktrace(event_id, document);
    case RuleType::SlowRequest:
        return read_event_int(event_id, document, "exec_time_msec", true, "Failed to query slow query data: {}");
    case RuleType::HighMemoryUsage:
        // The stored number goes out unscaled, unlike the execution times.
        return read_event_int(event_id, document, "memory_usage_bytes", false, "Failed to query high memory data: {}");
    case RuleType::PhpError:
        return read_php_error(event_id, document);
    case RuleType::CustomEvent:
        return read_function(event_id, document) && read_stacktrace(event_id, document) &&
               read_custom_data(event_id, document);
    // The callers admit only types 0 to 7 and each of these has a branch, so this catches a type
    // added elsewhere without one here.
    default:
        return false;
    }
}

// Writes the members that every event has. An unknown event is a failure here, while the later
// steps accept an absent row.
bool Session::read_event_common(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-common-data").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!q.next()) {
            VLOG_REFUSED("Unknown event ID {}", event_id);
            return false;
        }
        // NULL and a value that does not convert both become 0, and together with -1 they leave
        // request_id out of the document.
        const qint64 request_id = int_of(q.value(0), true).value_or(0);
        document.insert(QStringLiteral("event_id"), event_id);
        if (request_id > 0)
            document.insert(QStringLiteral("request_id"), request_id);
        document.insert(QStringLiteral("issue_id"), q.value(1).toLongLong());
        document.insert(QStringLiteral("name"), q.value(3).toString());
        add_rule_type(document, q.value(4));
        add_severity(document, q.value(5));
        document.insert(QStringLiteral("time_sec"), time_sec(q.value(2)));
        put_trace_status(document, request_id);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query event data: {}", e.what());
        return false;
    }
}

// Writes the members that every issue has and hands the ids of its representative event back for
// the detail step. On failure the caller must not use those ids.
bool Session::read_issue_common(qint64 issue_id, QJsonObject& document, qint64& event_id, qint64& request_id)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-issue-common-data").bind(QStringLiteral(":issue_id"), issue_id).exec();
        if (!q.next()) {
            VLOG_REFUSED("Unknown issue ID {}", issue_id);
            return false;
        }
        const auto event = int_of(q.value(6));
        const auto request = int_of(q.value(7), true);
        // An issue without a usable event has no details to show and fails. A NULL request is
        // fine, as it was read as 0.
        if (!event || *event < 0 || !request) {
            VLOG(VLogger::Error, "Invalid event");
            return false;
        }
        event_id = *event;
        request_id = *request;
        document.insert(QStringLiteral("issue_id"), issue_id);
        if (request_id > 0)
            document.insert(QStringLiteral("request_id"), request_id);
        document.insert(QStringLiteral("name"), q.value(0).toString());
        add_rule_type(document, q.value(1));
        add_severity(document, q.value(2));
        document.insert(QStringLiteral("time_sec"), time_sec(q.value(4)));
        document.insert(QStringLiteral("time_first_sec"), time_sec(q.value(3)));
        document.insert(QStringLiteral("count"), q.value(5).toInt());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query issue data: {}", e.what());
        return false;
    }
    // Runs after the block above, when the issue query has ended its use of the connection.
    const qint64 trace = Db::get_last_code_trace_id(m_connection, issue_id);
    if (trace > 0) {
        document.insert(QStringLiteral("code_trace_id"), trace);
        // The status is that of the trace named by code_trace_id, which need not be the request_id
        // written above.
        put_trace_status(document, trace);
    }
    return true;
}

// Lists what the actions of the event recorded. Each column is optional, so an action shows only
// the members that it has.
bool Session::read_event_actions(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-action-data").bind(QStringLiteral(":event_id"), event_id).exec();
        QJsonArray actions;
        while (q.next()) {
            QJsonObject action;
            if (!q.value(0).isNull())
                action.insert(QStringLiteral("callback_url"), q.as_string<QString>(q.value(0)));
            if (!q.value(1).isNull())
                action.insert(QStringLiteral("email"), q.as_string<QString>(q.value(1)));
            if (!q.value(2).isNull())
                action.insert(QStringLiteral("status"), q.value(2).toString());
            // A row in which all three columns are NULL would give an empty object and is passed
            // over.
            if (!action.isEmpty())
                actions.append(action);
        }
        if (!actions.isEmpty())
            document.insert(QStringLiteral("actions"), actions);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query event action data: {}", e.what());
        return false;
    }
}

bool Session::read_superglobals(qint64 request_id, QJsonObject& document)
{
    // The names and ids are collected first, so that this query is finished before the value query
    // uses the connection.
    QList<QPair<QVariant, QString>> superglobals;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-superglobals-for-request").bind(QStringLiteral(":request_id"), request_id).exec();
        while (q.next())
            superglobals.append({q.value(0), q.value(1).toString()});
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query superglobals: {}", e.what());
        return false;
    }
    // A request without stored superglobals is a normal case and leaves "variables" out. Requests
    // given as 0 or -1 are expected to end here as well.
    if (superglobals.isEmpty())
        return true;
    QJsonObject variables;
    try {
        VDb::Query q(m_connection);
        // Prepared once outside the loop; each round only binds another id and runs the statement
        // again.
        q.prepare_named_query("get-superglobal-values");
        for (const auto& [id, name] : superglobals) {
            q.bind(QStringLiteral(":superglobal_id"), id).exec();
            QJsonObject values;
            while (q.next()) {
                // Column 0 is the key and columns 1 to 5 hold the value. All JSON is accepted
                // here, including what the default mode would leave out.
                if (const auto value = typed_value(q, 1, JsonValues::All))
                    values.insert(q.value(0).toString(), *value);
            }
            // A superglobal without values is still listed, with an empty "values" object.
            variables.insert(name, QJsonObject{{QStringLiteral("values"), values}});
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to get superglobal values: {}", e.what());
        return false;
    }
    document.insert(QStringLiteral("variables"), variables);
    return true;
}

bool Session::read_request(qint64 request_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-request-data").bind(QStringLiteral(":request_id"), request_id).exec();
        // No row is not a failure: the document simply has no "request" member.
        if (!q.next())
            return true;
        // The PHP version is stored as three numbers in the first columns: 8, 2 and 10 give
        // "8.2.10".
        document.insert(QStringLiteral("request"),
                        QJsonObject{{QStringLiteral("url"), q.value(4).toString()},
                                    {QStringLiteral("pid"), q.value(3).toLongLong()},
                                    {QStringLiteral("node_name"), q.value(5).toString()},
                                    {QStringLiteral("php_version"), QStringLiteral("%1.%2.%3")
                                                                        .arg(q.value(0).toLongLong())
                                                                        .arg(q.value(1).toLongLong())
                                                                        .arg(q.value(2).toLongLong())}});
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query request data: {}", e.what());
        return false;
    }
}

// Reads the function first and its arguments by the function's id, in two queries one after the
// other. The member is inserted at the end, so a failed argument query leaves no partial function
// behind.
bool Session::read_function(qint64 event_id, QJsonObject& document)
{
    QJsonObject function;
    QVariant function_id;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-function").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!q.next())
            return true;
        // Copied out of the row because the row is gone by the time the arguments are queried.
        function_id = q.value(0);
        function.insert(QStringLiteral("function_name"), q.value(1).toString());
        // A line number means nothing without its file, so both depend on the file name being
        // present.
        if (!q.value(2).isNull()) {
            function.insert(QStringLiteral("file_name"), q.value(2).toString());
            function.insert(QStringLiteral("line_no"), q.value(3).toInt());
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query function data: {}", e.what());
        return false;
    }
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-function-args").bind(QStringLiteral(":function_id"), function_id).exec();
        QJsonArray args;
        while (q.next()) {
            // The five typed columns start at 0 here. An argument for which none of them gives a
            // value is left out of the array.
            if (const auto value = typed_value(q, 0))
                args.append(*value);
        }
        if (!args.isEmpty())
            function.insert(QStringLiteral("function_args"), args);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query function arguments: {}", e.what());
        return false;
    }
    document.insert(QStringLiteral("function"), function);
    return true;
}

bool Session::read_stacktrace(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-stacktrace").bind(QStringLiteral(":event_id"), event_id).exec();
        QJsonArray frames;
        while (q.next()) {
            // Each frame has a function name, while file and line appear together or not at all.
            // The frames keep the order in which the statement delivers them.
            QJsonObject frame{{QStringLiteral("function_name"), q.value(1).toString()}};
            if (!q.value(2).isNull()) {
                frame.insert(QStringLiteral("file_name"), q.value(2).toString());
                frame.insert(QStringLiteral("line_no"), q.value(3).toInt());
            }
            frames.append(frame);
        }
        if (!frames.isEmpty())
            document.insert(QStringLiteral("stack_trace"), frames);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query stacktrace: {}", e.what());
        return false;
    }
}

bool Session::read_php_error(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-php-error").bind(QStringLiteral(":event_id"), event_id).exec();
        // An event without an error row gives a document without "error", which still counts as
        // success.
        if (!q.next())
            return true;
        QJsonObject error{{QStringLiteral("message"), q.value(0).toString()},
                          {QStringLiteral("error_type"), q.value(1).toInt()},
                          {QStringLiteral("error_type_str"), q.value(2).toString()}};
        if (!q.value(3).isNull()) {
            error.insert(QStringLiteral("file_name"), q.value(3).toString());
            error.insert(QStringLiteral("line_no"), q.value(4).toInt());
        }
        document.insert(QStringLiteral("error"), error);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query PHP error: {}", e.what());
        return false;
    }
}

// Type, text and user data are each optional. With none of them the "custom" member is left out,
// and an event without a row is accepted too.
bool Session::read_custom_data(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-custom-event-data").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!q.next())
            return true;
        QJsonObject custom;
        if (!q.value(0).isNull())
            custom.insert(QStringLiteral("type"), q.value(0).toString());
        if (!q.value(1).isNull())
            custom.insert(QStringLiteral("text"), q.value(1).toString());
        // The user data takes the five typed columns 2 to 6; JSON is used only when it is an
        // object or an array.
        if (const auto value = typed_value(q, 2))
            custom.insert(QStringLiteral("user_data"), *value);
        if (!custom.isEmpty())
            document.insert(QStringLiteral("custom"), custom);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query custom event data: {}", e.what());
        return false;
    }
}

// Reads the one integer stored for an event and writes it under the given member. The failure text
// is a log format from the caller and needs one {} for the reason.
bool Session::read_event_int(qint64 event_id, QJsonObject& document, const char* member, bool msec,
                             const char* failure)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-data-int").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!q.next())
            return true;
        const qint64 value = q.value(0).toLongLong();
        // Times are stored in thousandths of a millisecond, so 1500 goes out as 1.5; the division
        // is done in double to keep the fraction.
        if (msec)
            document.insert(QString::fromLatin1(member), double(value) / 1000.0);
        else
            document.insert(QString::fromLatin1(member), value);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, failure, e.what());
        return false;
    }
}

bool Session::read_job_event(qint64 event_id, QJsonObject& document, QJsonObject& job)
{
    // Both are declared here because the second query needs them after the first one has ended.
    int type = -1;
    std::optional<qint64> target_id;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-jobqueue-event-data").bind(QStringLiteral(":event_id"), event_id).exec();
        // The job object stays empty, which read_event_details() takes as a sign to leave it out.
        if (!q.next())
            return true;
        document.insert(QStringLiteral("task_id"), q.value(0).toLongLong());
        job.insert(QStringLiteral("job_id"), q.value(1).toLongLong());
        job.insert(QStringLiteral("job_name"), q.value(2).isNull() ? QString() : q.value(2).toString());
        job.insert(QStringLiteral("queue_id"), q.value(3).toLongLong());
        job.insert(QStringLiteral("queue_name"), q.value(4).toString());
        const auto stored_type = int_of(q.value(5));
        // An unknown job type ends the step with success: the ids and names are already in place,
        // and only the type and the target are left out.
        if (!stored_type || *stored_type < 0 || *stored_type > 3)
            return true;
        type = int(*stored_type);
        job.insert(QStringLiteral("type"), text(k_job_types[type]));
        target_id = int_of(q.value(6));
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query jobqueue event data: {}", e.what());
        return false;
    }
    // A job without a stored target is complete as it is, so the second query is not needed.
    if (!target_id || *target_id < 0)
        return true;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-target").bind(QStringLiteral(":target_id"), *target_id).exec();
        // Type 0 ("http") gives its target as "url" and type 1 ("cli") as "script"; the other two
        // types show none, even if a row is found.
        if (q.next() && (type == 0 || type == 1))
            job.insert(type == 0 ? QStringLiteral("url") : QStringLiteral("script"), q.as_string<QString>(q.value(0)));
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query jobqueue target data: {}", e.what());
        return false;
    }
}

// Runs after read_job_event() and adds to both of its objects: the failure goes into the document
// and the reason into the job.
bool Session::read_job_failure(qint64 event_id, QJsonObject& document, QJsonObject& job)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-jobqueue-exec-failure-data").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!q.next())
            return true;
        const auto status = int_of(q.value(0));
        // Tested before the table is indexed; 7 gives "failed-worker-error", and a status outside
        // 0 to 10 leaves the member out.
        if (status && *status >= 0 && *status <= 10)
            document.insert(QStringLiteral("exec_failure"), text(k_task_status[*status]));
        const QString reason = q.value(1).toString();
        // A NULL reason reads as an empty string, so both cases leave the member out.
        if (!reason.isEmpty())
            job.insert(QStringLiteral("reason"), reason);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query jobqueue exec failure data: {}", e.what());
        return false;
    }
}

bool Session::read_job_delay(qint64 event_id, QJsonObject& document)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-event-data-double").bind(QStringLiteral(":event_id"), event_id).exec();
        // The delay is stored in seconds already and needs no scaling. Without a row the member is
        // left out and the step still succeeds.
        if (q.next())
            document.insert(QStringLiteral("exec_delay_sec"), q.value(0).toDouble());
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query jobqueue exec delay data: {}", e.what());
        return false;
    }
}

} // namespace Monitor
