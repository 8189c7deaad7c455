/*
 * Answers the JSON-RPC calls of the `ct` namespace and pushes trace events to the sessions that
 * subscribed. A call enters through dispatch, which checks the session and the permission against
 * one method table and runs the handler, either at once or, for the reading methods, on the
 * reader's thread through a temporary Session bound to that thread's connection. Events enter
 * through the dump_file_* methods, which build a notification that notify sends to the subscribers
 * still allowed to read. bindDb has to succeed before a query runs on this object's own
 * connection, and preShutdown must withdraw the namespace before finalize drops the reader and the
 * connection.
 */
#include "ox_ct_session.h"

#include "ox_ct_args.h"
#include "ox_ct_db.h"
#include "ox_ct_queue.h"
#include "ox_ct_trace_files.h"

#include <isession.h>
#include <iusermanager.h>
#include <ox_refusal_log.h>
#include <ox_utils.h>
#include <rpcwire_message.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <VLogger.h>

#include <cmath>

namespace CT {

namespace {

constexpr const char* k_namespace = "ct";
// The largest unsigned 32-bit number, 2^32 - 1. It is a double because requestId compares before
// it converts, and a double holds this value exactly.
constexpr double k_max_request_id = 4294967295.0;
// How many rows get_traces asks for when the request has no params or no count in them.
constexpr qint64 k_default_count = 50;

// Indexed by the low byte of the dump_reason column; for a value past the end, such as 3,
// traceObject leaves the key out.
const char* const k_reasons[] = {"user", "event", "request"};
// Indexed by the status column; 5 ("no database") is never a row's.
const char* const k_statuses[] = {"", "pending", "stored", "processed", "deleted", nullptr, "failed"};

// A JSON value as the text of a log line.
std::string value_text(const QJsonValue& value)
{
    // The value is wrapped in an array because a QJsonDocument holds only an array or an object at
    // its top. The two brackets are then cut off: 7 is written as [7] and logged as 7.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return Orrery::log_text(QByteArrayView(wrapped).sliced(1, wrapped.size() - 2));
}

} // namespace

// The single table behind both the announced methods and dispatch, so a method is added with one
// row here. A bit of 0 means that no permission is asked for. The table is static, so the returned
// span stays valid.
std::span<const Session::Entry> Session::entries()
{
    static const Entry table[] = {
        {"version", 0, &Session::version},
        {"subscribe", VornPHPX::IUserManager::Read, &Session::subscribe},
        {"unsubscribe", VornPHPX::IUserManager::Read, &Session::unsubscribe},
        {"load_default_functions", VornPHPX::IUserManager::Write, &Session::loadDefaultFunctions},
        {"has_trace", VornPHPX::IUserManager::Read, &Session::hasTrace},
        {"get_traces", VornPHPX::IUserManager::Read, &Session::getTraces},
        {"get_trace", VornPHPX::IUserManager::Read, &Session::getTrace},
        {"delete_trace", VornPHPX::IUserManager::Execute, &Session::deleteTrace},
    };
    return table;
}

// Built from the table that dispatch searches, so the permission bits announced are the ones
// enforced.
VornPHPX::NamespaceMethods Session::methods()
{
    VornPHPX::NamespaceMethods list;
    for (const Entry& entry : entries())
        list.push_back({entry.name, entry.bit});
    return list;
}

// The lasting object: it gets its connection later from bindDb and its reader from startReader.
Session::Session(const Args& args, Queue* queue, QObject* parent) : QObject(parent), m_args(args), m_queue(queue) {}

// The short-lived form that dispatch creates for one read. Its queue is null and it has no
// subscribers, so a handler run on it may use only the arguments and the connection.
Session::Session(const Args& args, VDb::Connection connection)
    : m_args(args), m_queue(nullptr), m_connection(std::move(connection))
{
}

Session::~Session() = default;

// Takes over the catalogue's connection, which the event methods use, and the reading methods too
// while no reader runs. On false m_connection is left as it was.
bool Session::bindDb()
{
    Db* db = m_queue->db();
    if (!db || !db->isConnected()) {
        VLOG(VLogger::Error, "No database handler");
        return false;
    }
    m_connection = db->connection();
    return true;
}

bool Session::postInit(VornPHPX::IApplication* app)
{
    const bool registered = m_service.register_handler(
        app, k_namespace, k_namespace,
        [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return dispatch(session, method, request);
        });
    // A namespace that another plug-in holds keeps its handler (logged) and is not ours to
    // unregister; code tracing itself still runs.
    if (!registered && !m_service.sessions)
        return false;
    // Without this a session that ends while subscribed would stay in m_subscribers, and notify
    // would go on addressing it.
    connect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    return true;
}

// Undoes postInit in reverse order: first the signal, then the namespace. The session service is
// tested because postInit may have returned early without one.
void Session::preShutdown()
{
    if (m_service.sessions)
        disconnect(m_service.sessions, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    m_service.unregister(k_namespace);
}

// No call that queries may come after this: with the reader gone dispatch would run the handler
// directly, on the connection that has just been reset.
void Session::finalize()
{
    m_reader.reset();
    m_connection.reset();
}

// Does nothing when a reader already exists or the queue has no database handler. Reads still work
// without a reader; dispatch then answers them itself on m_connection.
void Session::startReader()
{
    Db* db = m_queue ? m_queue->db() : nullptr;
    if (m_reader || !db || !db->handler())
        return;
    m_reader = std::make_unique<VDb::Reader>(db->handler(), QStringLiteral("ct reads"));
    m_reader->start();
}

// The reply repeats the request's id, by which a JSON-RPC client matches it to its call.
Session::Reply Session::result(const QJsonObject& request, const QJsonValue& value)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), value);
}

// The client gets a code and a short fixed text; the handlers write the particulars, such as an
// SQL message or a path, to the log instead.
Session::Reply Session::error(const QJsonObject& request, int code, const char* message)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), code, QString::fromLatin1(message), QJsonValue());
}

// Tests the services, then the session, then the method name, then the permission, so a handler
// can rely on a session that has a user. The result is the reply to send, or null when a read was
// queued and its reply follows later.
Session::Reply Session::dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request)
{
    if (!m_service.users || !m_service.service_id) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return error(request, RpcWire::ServerError, "Internal error");
    }
    if (session.isNull() || !session->user) {
        VLOG_REFUSED("Invalid session '{}'", session.isNull() ? QString() : session.sid_fingerprint());
        return error(request, RpcWire::ServerError, "Invalid session");
    }
    for (const Entry& entry : entries()) {
        if (method != QLatin1String(entry.name))
            continue;
        if (entry.bit != 0 && !m_service.authorize_call(session, entry.bit, k_namespace, method))
            return error(request, RpcWire::ServerError, "Not authorized");
        // These three need nothing beyond m_connection and m_args. A handler that uses m_queue or
        // m_subscribers must stay out of this test, since the reader's temporary Session has
        // neither; a new reading method has to be added here as well as to the table to leave the
        // calling thread.
        const bool reading = entry.handler == &Session::hasTrace || entry.handler == &Session::getTraces ||
                             entry.handler == &Session::getTrace;
        if (!m_reader || !reading)
            return (this->*entry.handler)(session, request);
        // Answered on the read thread's connection, which neither waits on the main thread for the
        // storage thread nor holds up other clients.
        const Args& args = m_args;
        // The job outlives this call, so the handler, the session and the request are captured by
        // value. The arguments are captured by reference and must therefore outlive the reader's
        // jobs.
        const Handler handler = entry.handler;
        const bool queued = m_reader->post([this, &args, handler, session, request](VDb::Connection& connection) {
            Session reads(args, connection);
            std::shared_ptr<QJsonObject> reply = (reads.*handler)(session, request);
            // The job returns the sending as a closure instead of doing it, so the query itself
            // touches nothing of this object. The session service is tested when the closure runs,
            // because it may have changed since the call was queued.
            return VDb::Reader::Done([this, session, reply] {
                if (m_service.sessions && reply)
                    m_service.sessions->sendMessage(session, *reply);
            });
        });
        // A job that was not taken will produce no reply, so the client is told at once rather
        // than left waiting.
        if (!queued)
            return error(request, RpcWire::ServerError, "Server busy");
        return nullptr;
    }
    VLOG_REFUSED("Unknown method 'ct.{}'", Orrery::log_text(method));
    return error(request, RpcWire::MethodNotFound, "Method not found");
}

Session::Reply Session::version(const VornPHPX::Session&, const QJsonObject& request)
{
    return result(request, QJsonObject{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 3}});
}

Session::Reply Session::subscribe(const VornPHPX::Session& session, const QJsonObject& request)
{
    // Keyed by the session's id: subscribing twice replaces the entry, and each event still
    // reaches the session once.
    m_subscribers.insert(session->sid, session);
    VLOG(VLogger::Debug, "Session '{}' subscribed to CODE TRACING events", session.sid_fingerprint());
    return result(request, QStringLiteral("OK"));
}

Session::Reply Session::unsubscribe(const VornPHPX::Session& session, const QJsonObject& request)
{
    // An unsubscribe without a subscription, such as a second one in a row, is answered with an
    // error.
    if (!m_subscribers.remove(session->sid))
        return error(request, RpcWire::ServerError, "Invalid session");
    VLOG(VLogger::Debug, "Session '{}' unsubscribed from CODE TRACING events", session.sid_fingerprint());
    return result(request, QStringLiteral("OK"));
}

// Called for sessions that never subscribed too; for those the removal finds nothing and the
// method returns without a log line.
void Session::session_destroyed(VornPHPX::Session sid)
{
    if (sid.isNull() || !m_subscribers.remove(sid->sid))
        return;
    VLOG(VLogger::Debug, "Removed session '{}' subscription from CODE TRACING events", sid.sid_fingerprint());
}

Session::Reply Session::loadDefaultFunctions(const VornPHPX::Session&, const QJsonObject& request)
{
    if (!m_queue->loadDefaultFunctions())
        return error(request, RpcWire::InternalError, "Failed to load default functions");
    return result(request, QStringLiteral("OK"));
}

// Turns a JSON number into an id in 0..4294967295, or nothing. With integral set 7.5 is refused;
// without it the fraction is cut off and 7.5 means 7.
std::optional<uint> Session::requestId(const QJsonValue& value, bool integral)
{
    if (!value.isDouble())
        return std::nullopt;
    // Checked as a double: the id's low 32 bits of a larger number would name another trace.
    const double number = value.toDouble();
    const double id = std::trunc(number);
    // Written as !(id >= 0) so that a NaN, for which comparisons are false, is refused along with
    // negative numbers. The range has to be tested before the cast, as converting a double that
    // does not fit in a uint is undefined in C++.
    if ((integral && id != number) || !(id >= 0) || id > k_max_request_id)
        return std::nullopt;
    return uint(id);
}

// Returns the raw value, not an id, because deleteTrace also takes an array there. When it returns
// nothing, *reply holds the finished refusal for the caller to pass on. The text in missing goes
// to the log only; the client sees the same message for each of the three cases.
std::optional<QJsonValue> Session::requestIdParam(const QJsonObject& request, const char* missing, Reply* reply) const
{
    // The text is the handler's own (a C string): it keys the refusal whole.
    const auto refuse = [&](const char* warning) {
        VLOG_REFUSED("{}", warning);
        *reply = error(request, RpcWire::InvalidParams, "Invalid parameter(s)");
        return std::nullopt;
    };
    if (!request.contains(QStringLiteral("params")))
        return refuse("Missing 'params' element");
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject())
        return refuse("Invalid 'params' element; expected an object");
    if (!params.toObject().contains(QStringLiteral("request_id")))
        return refuse(missing);
    return params.toObject().value(QStringLiteral("request_id"));
}

// For the methods that look up one trace. It accepts a fraction, so 12.9 finds trace 12, whereas
// deleteTrace insists on whole numbers. As in requestIdParam, an empty result means that *refusal
// has been filled.
std::optional<uint> Session::requestIdOf(const QJsonObject& request, Reply* refusal) const
{
    const auto value = requestIdParam(request, "Missing 'request_id' element", refusal);
    if (!value)
        return std::nullopt;
    const auto id = requestId(*value, false);
    if (!id) {
        VLOG_REFUSED("Invalid 'request_id' value '{}'", value_text(*value));
        *refusal = error(request, RpcWire::InvalidParams, "Invalid parameter(s)");
    }
    return id;
}

// Builds the keys shared by the replies and the stored event from the row the query stands on, so
// next() must have succeeded first. Keys without a usable value are left out rather than sent
// empty, and request_id is left to the caller.
QJsonObject Session::traceObject(const QSqlQuery& row, bool withStatus)
{
    QJsonObject trace;
    // Only the low byte counts, so a column value of 257 is read as 1, "event".
    const uint reason = uint(row.value(QStringLiteral("dump_reason")).toLongLong()) & 0xFF;
    if (reason < std::size(k_reasons))
        trace.insert(QStringLiteral("dump_reason"), QLatin1String(k_reasons[reason]));
    if (withStatus) {
        const uint status = uint(row.value(QStringLiteral("status")).toLongLong()) & 0xFF;
        // Status 5 is skipped by its null entry and 7 or more by the size test, while 0 is
        // inserted as an empty string.
        if (status < std::size(k_statuses) && k_statuses[status] != nullptr)
            trace.insert(QStringLiteral("status"), QLatin1String(k_statuses[status]));
    }
    const QString url = row.value(QStringLiteral("url")).toString();
    if (!url.isEmpty())
        trace.insert(QStringLiteral("url"), url);
    const QString node = row.value(QStringLiteral("node_name")).toString();
    if (!node.isEmpty())
        trace.insert(QStringLiteral("node_name"), node);
    // Integer division drops the fraction: 1500000 microseconds become 1 second.
    trace.insert(QStringLiteral("time_sec"), row.value(QStringLiteral("time_usec")).toLongLong() / 1000000);
    trace.insert(QStringLiteral("trace_size"), row.value(QStringLiteral("trace_size")).toLongLong());
    return trace;
}

Session::Reply Session::hasTrace(const VornPHPX::Session&, const QJsonObject& request)
{
    Reply refusal;
    const auto id = requestIdOf(request, &refusal);
    if (!id)
        return refusal;
    try {
        VDb::Query query(m_connection);
        // The id is bound as 64 bits, so that one above 2147483647 does not turn negative. The
        // answer is simply whether the query yields a row.
        query.prepare_named_query("has-trace").bind(QStringLiteral(":request_id"), qint64(*id)).exec();
        return result(request, query.next());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return error(request, RpcWire::InternalError, "SQL error");
    }
}

Session::Reply Session::getTraces(const VornPHPX::Session&, const QJsonObject& request)
{
    qint64 count = k_default_count;
    if (request.contains(QStringLiteral("params"))) {
        const QJsonValue params = request.value(QStringLiteral("params"));
        if (!params.isObject()) {
            VLOG_REFUSED("Invalid params");
            return error(request, RpcWire::InvalidParams, "Invalid parameter(s)");
        }
        const QJsonObject object = params.toObject();
        if (object.contains(QStringLiteral("count"))) {
            const QJsonValue value = object.value(QStringLiteral("count"));
            // toInteger returns the fallback of -1 for a value that is no number or not whole,
            // such as "10" or 2.5, so the one test below refuses these together with 0 and
            // negative counts.
            count = value.toInteger(-1);
            if (count < 1) {
                VLOG_REFUSED("Invalid 'count' value '{}'", value_text(value));
                return error(request, RpcWire::InvalidParams, "Invalid count");
            }
        }
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-last-traces").bind(QStringLiteral(":cnt"), count).exec();
        // With no rows the client gets an empty array, not an error.
        QJsonArray traces;
        while (query.next()) {
            QJsonObject trace = traceObject(query, true);
            trace.insert(QStringLiteral("request_id"), query.value(QStringLiteral("request_id")).toLongLong());
            traces.append(trace);
        }
        return result(request, traces);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return error(request, RpcWire::InternalError, "SQL error");
    }
}

// Finds the processed trace in the catalogue, reads the JSON file named there and adds the
// catalogue's keys to it. The path, the size and the syntax are tested in turn, and the size
// before the read, so that an oversized file is not loaded into memory.
Session::Reply Session::getTrace(const VornPHPX::Session&, const QJsonObject& request)
{
    Reply refusal;
    const auto id = requestIdOf(request, &refusal);
    if (!id)
        return refusal;
    QJsonObject keys;
    QString path;
    try {
        VDb::Query query(m_connection);
        // Status 3 is "processed" in k_statuses. A trace that is stored but not yet turned into
        // JSON therefore gets "No such trace", although the catalogue has its row.
        query.prepare_named_query("get-trace-by-request-id-and-status")
            .bind(QStringLiteral(":request_id"), qint64(*id))
            .bind(QStringLiteral(":status"), 3)
            .exec();
        if (!query.next()) {
            VLOG_REFUSED("No processed Code Trace found for the request with ID {}", *id);
            return error(request, RpcWire::InvalidParams, "No such trace");
        }
        keys = traceObject(query, false);
        path = query.value(QStringLiteral("processed_filename")).toString();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return error(request, RpcWire::InternalError, "SQL error");
    }
    // A NULL column also ends here, since it converts to an empty string.
    if (path.isEmpty()) {
        VLOG_REFUSED("No Code Trace json file name for the request with ID {}", *id);
        return error(request, RpcWire::InternalError, "Missing path");
    }
    // The file's name comes from the catalogue: only one inside the trace folder is read.
    if (!TraceFiles::isInside(m_args.path, path)) {
        VLOG_REFUSED("Failed to open Code Trace json file {} : not inside {}", Orrery::log_text(path), m_args.path);
        return error(request, RpcWire::InternalError, "JSON file open error");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        VLOG_REFUSED("Failed to open Code Trace json file {} : {}", path, file.errorString());
        return error(request, RpcWire::InternalError, "JSON file open error");
    }
    // The reply could not cross any transport.
    if (file.size() > VornPHPX::MESSAGE_SIZE_LIMIT) {
        VLOG_REFUSED("Code Trace json file {} is too large for a reply: {} bytes", path, file.size());
        return error(request, RpcWire::InternalError, "JSON file error");
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    if (parsed.error != QJsonParseError::NoError) {
        VLOG_REFUSED("Invalid Code Trace json file {} : {}", path, parsed.errorString());
        return error(request, RpcWire::InternalError, "JSON file error");
    }
    if (!document.isObject()) {
        VLOG_REFUSED("Invalid Code Trace json file {} : expected a JSON object", path);
        return error(request, RpcWire::InternalError, "JSON file error");
    }
    QJsonObject trace = document.object();
    keys.insert(QStringLiteral("request_id"), qint64(*id));
    // Inserting replaces a key of the same name, so where the file and the catalogue both have
    // one, the catalogue's value is sent.
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        trace.insert(it.key(), it.value());
    return result(request, trace);
}

// Takes one id or an array of them; a single value is wrapped in an array so that both go through
// the same checks. It needs m_queue and so runs on the lasting object, not on the reader's.
Session::Reply Session::deleteTrace(const VornPHPX::Session&, const QJsonObject& request)
{
    Reply refusal;
    const auto value = requestIdParam(request, "Missing 'request_id` element", &refusal);
    if (!value)
        return refusal;
    // Every entry is checked before any is deleted: a refused call changes nothing.
    const QJsonArray entries = value->isArray() ? value->toArray() : QJsonArray{*value};
    if (value->isArray() && entries.isEmpty()) {
        VLOG_REFUSED("Empty 'request_id' array");
        return error(request, RpcWire::InvalidParams, "Invalid parameter(s)");
    }
    QList<uint> ids;
    for (const QJsonValue& entry : entries) {
        // Whole numbers only: 7.5 is refused here instead of deleting trace 7.
        const auto id = requestId(entry, true);
        if (!id) {
            VLOG_REFUSED("Invalid 'request_id' value '{}'", value_text(entry));
            return error(request, RpcWire::InvalidParams, "Invalid parameter(s)");
        }
        ids << *id;
    }
    try {
        // All ids go in one call, duplicates included. "OK" tells the client only that this call
        // did not throw.
        m_queue->db()->deleteTraces(ids);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return error(request, RpcWire::InternalError, "SQL error");
    }
    return result(request, QStringLiteral("OK"));
}

// The caller must have checked that m_service.sessions is set, as each dump_file_* method does,
// because it is used here without a test.
void Session::notify(const QJsonObject& notification)
{
    // A copy: dropping a subscriber changes the set.
    const QList<VornPHPX::Session> subscribers = m_subscribers.values();
    for (const VornPHPX::Session& subscriber : subscribers) {
        // Permissions change while a session lives; only readers hear of traces.
        if (!m_service.authorize(subscriber, VornPHPX::IUserManager::Read)) {
            VLOG(VLogger::Warning, "Session '{}' may no longer read 'ct'; its subscription is removed",
                 subscriber.sid_fingerprint());
            m_subscribers.remove(subscriber->sid);
            continue;
        }
        m_service.sessions->sendMessage(subscriber, notification);
    }
}

void Session::dump_file_stored(uint rqst_id, QString, qint64)
{
    if (!m_service.sessions) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    // Without subscribers the query below would be wasted.
    if (m_subscribers.isEmpty())
        return;
    QJsonObject trace;
    try {
        VDb::Query query(m_connection);
        // The signal carries only the id, the path and the size, so the other keys are read back
        // from the catalogue. The row must be there by now; without it the event is logged and not
        // sent.
        query.prepare_named_query("get-trace-by-request-id").bind(QStringLiteral(":request_id"), qint64(rqst_id)).exec();
        if (!query.next()) {
            VLOG_REFUSED("No Code Trace found in the DB for the request with ID {}", rqst_id);
            return;
        }
        trace = traceObject(query, true);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return;
    }
    trace.insert(QStringLiteral("request_id"), qint64(rqst_id));
    notify(*RpcWire::createNotification(QStringLiteral("ct.trace_stored"), trace));
}

// The size announced is the sum of the catalogue's size for the trace and the size given with the
// signal: 1000 and 300 are sent as 1300. If the row cannot be read, no event goes out.
void Session::dump_file_processed(uint rqst_id, QString, qint64 size)
{
    if (!m_service.sessions) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    if (m_subscribers.isEmpty())
        return;
    qint64 dump_size = 0;
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-trace-size-by-request-id")
            .bind(QStringLiteral(":request_id"), qint64(rqst_id))
            .exec();
        if (!query.next()) {
            VLOG_REFUSED("No Code Trace found in the DB for the request with ID {}", rqst_id);
            return;
        }
        dump_size = query.value(0).toLongLong();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return;
    }
    notify(*RpcWire::createNotification(
        QStringLiteral("ct.trace_status"),
        QJsonObject{{QStringLiteral("request_id"), qint64(rqst_id)},
                    {QStringLiteral("status"), QStringLiteral("processed")},
                    {QStringLiteral("size"), dump_size + size}}));
}

// Needs no query, since the id and the fixed status say everything, so it works whether or not the
// row still exists.
void Session::dump_file_deleted(uint rqst_id)
{
    if (!m_service.sessions) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    if (m_subscribers.isEmpty())
        return;
    notify(*RpcWire::createNotification(
        QStringLiteral("ct.trace_status"),
        QJsonObject{{QStringLiteral("request_id"), qint64(rqst_id)}, {QStringLiteral("status"), QStringLiteral("deleted")}}));
}

// Like dump_file_deleted, but a session service that is not set is passed over without a warning.
void Session::dump_file_failed(uint rqst_id)
{
    if (!m_service.sessions || m_subscribers.isEmpty())
        return;
    notify(*RpcWire::createNotification(
        QStringLiteral("ct.trace_status"),
        QJsonObject{{QStringLiteral("request_id"), qint64(rqst_id)}, {QStringLiteral("status"), QStringLiteral("failed")}}));
}

} // namespace CT
