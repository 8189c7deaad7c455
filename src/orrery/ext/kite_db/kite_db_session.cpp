/*
 * Answers JSON-RPC calls that look up, list and delete recorded requests in the inspection
 * database. A call enters through handle(), which checks the service, session, method name and
 * permission, and then runs answer() either directly or as a job on the reader's thread. Such a
 * job builds a short-lived Session around the reader's connection, while the long-lived Session
 * sends the finished text. init() has to come before start_reader(), which needs the stored
 * handler, and postInit() makes the methods reachable. Row helpers turn nullable columns into JSON
 * members, and failures become error replies instead of exceptions leaving the handlers.
 */
#include "kite_db_session.h"

#include "kite_db_args.h"
#include "kite_db_cleanup.h"
#include "kite_db_data_bound.h"

#include "data/kite_sql.h"

#include <iapplication.h>
#include <isession.h>
#include <iusermanager.h>
#include <ox_refusal_log.h>
#include <ox_utils.h>
#include <rpcwire_json.h>
#include <rpcwire_message.h>

#include <QJsonDocument>
#include <QSet>

#include <VLogger.h>
#include <VUtils.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace KiteDB {

namespace {

using RpcWire::InternalError;
using RpcWire::InvalidParams;
using RpcWire::MethodNotFound;
using RpcWire::ServerError;

// The namespace is the prefix of the method names, and the same text is used for registering,
// authorizing and unregistering, so the three have to agree.
const char* const k_namespace = "kiteh";
const char* const k_service = "kite";
// The version pair is what the version method reports to clients. It describes this interface and
// is separate from the schema version of the database.
constexpr int k_major = 1;
constexpr int k_minor = 4;
// Used by get_requests when the caller gives no count. A count that is present but invalid is
// refused and does not fall back to this.
constexpr int k_default_count = 50;

// The methods in the order of their cases.
enum Method { Version, Has, Get, List, Delete, Unknown };
// Each row sits at the index of its Method value, because handle() turns the index of a matching
// name into the enum and later reads the permission bit by that enum. A new method needs its row
// and its enum value at the same position, before Unknown. The bit of version is 0 and is not used
// by handle(), which answers that method before the permission check.
const VornPHPX::NamespaceMethod k_methods[] = {
    {"version", 0},
    {"has_request", VornPHPX::IUserManager::Read},
    {"get_request", VornPHPX::IUserManager::Read},
    {"get_requests", VornPHPX::IUserManager::Read},
    {"delete_request", VornPHPX::IUserManager::Execute},
};
// Inclusive upper limit for the count of get_requests: 999 passes and 1000 is refused, not
// lowered.
constexpr int k_max_count = 999;
// Values from users shown in a log line are cut to this.
constexpr size_t k_log_bytes = 64;


// Clients get these short texts, while the exact reason for a refused parameter goes to the log
// only.
const QString k_invalid_params = QStringLiteral("Invalid parameter(s)");
const QString k_sql_error = QStringLiteral("SQL error");

// A JSON value as short, escaped text for a log line.
std::string json_text(const QJsonValue& value)
{
    // A JSON document holds an array or an object at its top, so a scalar is wrapped in an array
    // and the two brackets are then taken off: 5 becomes [5] and then 5.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    text = text.mid(1, text.size() - 2);
    // A string is logged as its plain characters, without the quotes and backslashes that its JSON
    // form would add before the log's own escaping.
    if (value.isString())
        text = value.toString().toUtf8();
    return VUtils::log_escape(std::string_view(text.constData(), size_t(text.size())), k_log_bytes);
}

std::string escaped(const QString& text)
{
    // The bytes are kept in a local variable because the string_view only points into them and
    // must not outlive them.
    const QByteArray bytes = text.toUtf8();
    return VUtils::log_escape(std::string_view(bytes.constData(), size_t(bytes.size())), k_log_bytes);
}

// A whole JSON number in [low, high]; no value for anything else.
std::optional<qint64> integral(const QJsonValue& value, qint64 low, qint64 high)
{
    if (!value.isDouble())
        return std::nullopt;
    // JSON numbers arrive as doubles, so 7 and 7.0 are the same and pass, while 7.5 fails the
    // floor test. The range is tested before the cast, as converting a double outside the range of
    // qint64 is undefined. The limits used in this document are small enough to be exact as
    // doubles.
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || d < double(low) || d > double(high))
        return std::nullopt;
    return qint64(d);
}

// The request id of a lookup, "params": {"request_id": a whole number in the signed 32-bit range
// other than 0}; 0, after a log line, for anything else.
int lookup_id(const QJsonObject& request)
{
    // The three shapes of a bad request (no params, params that is not an object, no request_id)
    // are told apart in the log, though the caller answers them all with the same message.
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing params");
        return 0;
    }
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject()) {
        VLOG_REFUSED("Invalid params");
        return 0;
    }
    if (!params.toObject().contains(QStringLiteral("request_id"))) {
        VLOG_REFUSED("No 'request_id'");
        return 0;
    }
    const auto id = integral(params.toObject().value(QStringLiteral("request_id")), std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
    // 0 is refused because it is this function's own failure value. Negative ids pass here and go
    // on to the database lookup.
    if (!id || *id == 0) {
        VLOG_REFUSED("Invalid 'request_id' value");
        return 0;
    }
    return int(*id);
}

QVariant column(const VDb::Query& row, const char* name)
{
    return row.value(QString::fromLatin1(name));
}

QString text_of(const VDb::Query& row, const char* name)
{
    // NULL becomes an empty string here. Use put_text() where the client has to tell a missing
    // value from an empty one.
    return column(row, name).toString();
}

void put_time(QJsonObject& object, const QVariant& usec)
{
    // Splits microseconds since the epoch into two members: 1700000000123456 gives time_sec
    // 1700000000 and time_usec 123456. A NULL column gives 0 for both.
    const quint64 value = usec.toULongLong();
    object.insert(QStringLiteral("time_sec"), qint64(value / 1000000));
    object.insert(QStringLiteral("time_usec"), int(value % 1000000));
}

// Members that are left out for a NULL column.
void put_text(QJsonObject& object, const char* member, const VDb::Query& row, const char* name)
{
    // An empty string that is not NULL is still inserted, so a missing member means NULL and
    // nothing else.
    const QVariant value = column(row, name);
    if (!value.isNull())
        object.insert(QLatin1String(member), value.toString());
}

void put_int(QJsonObject& object, const char* member, const VDb::Query& row, const char* name)
{
    // Only NULL leaves the member out. Text that is not a number would be written as 0, because
    // the result of the conversion is not tested here.
    const QVariant value = column(row, name);
    if (!value.isNull())
        object.insert(QLatin1String(member), value.toInt());
}

std::optional<qint64> as_integer(const QVariant& value)
{
    // NULL is handled before converting so that it cannot come out as 0. Text is converted when it
    // is numeric: "12" gives 12 and "abc" gives no value.
    if (value.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<double> as_number(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    // The flag separates a stored 0 from a failed conversion, which also returns 0.
    bool ok = false;
    const double d = value.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

// How a stored JSON text is read back: superglobals give every value, as JSON text where a
// QJsonValue cannot hold it (RpcWire::json_text_value); elsewhere only an object or an array counts.
enum class JsonValues { Containers, All };

// A stored PHP value from its five columns (with a prefix such as "old_"): Undefined when all five
// are NULL, no value when the JSON column holds no value that `json` takes. `cut` is set when the
// value is a text that a cut at the data bound ended.
std::optional<QJsonValue> stored_value(const VDb::Query& row, const char* prefix = "", bool* cut = nullptr,
                                       JsonValues json = JsonValues::Containers)
{
    // The prefix selects the set of columns: with "old_" the name int_value reads old_int_value,
    // so one function serves both the current and the previous value.
    auto col = [&](const char* name) { return row.value(QString::fromLatin1(prefix) + QLatin1String(name)); };
    // The columns are tried in a fixed order and the first that is not NULL decides the type. An
    // empty string is not NULL and therefore ends the search as a text value.
    QVariant v = col("string_value");
    if (!v.isNull()) {
        // Tested here: the JSON value would give the text back only as a copy.
        const QString text = v.toString();
        // The flag is only ever set, never cleared, so a caller can pass the same one for many
        // values and learn whether at least one of them was cut.
        if (cut && DataBound::isCut(text))
            *cut = true;
        return QJsonValue(text);
    }
    v = col("bool_value");
    if (!v.isNull())
        return QJsonValue(v.toBool());
    v = col("int_value");
    if (!v.isNull())
        return QJsonValue(v.toLongLong());
    v = col("double_value");
    if (!v.isNull())
        return RpcWire::json_number(v.toDouble());
    v = col("json_value");
    // Undefined means that nothing was stored, which differs from the empty optional for JSON that
    // could not be used. Callers treat the two differently, so they must not be merged.
    if (v.isNull())
        return QJsonValue(QJsonValue::Undefined);
    const QByteArray text = v.toString().toUtf8();
    if (json == JsonValues::All)
        return RpcWire::json_text_value(text);
    // In this mode a stored scalar such as 5, or text that does not parse, ends in no value. An
    // empty object or array still counts as a value.
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isObject())
        return QJsonValue(doc.object());
    if (doc.isArray())
        return QJsonValue(doc.array());
    return std::nullopt;
}

// The rest of a header line after the given start (exact case), or no value.
std::optional<QString> header_value(const QString& line, QLatin1String start)
{
    // The start has to include the colon and the space: "Content-Type: text/html" with the start
    // "Content-Type: " gives "text/html", and a line in another case or without the space gives no
    // value.
    if (!line.startsWith(start))
        return std::nullopt;
    return line.mid(start.size());
}

// One section of the document failed: logged by the caller's text, answered with the text as data.
struct SectionError {
    const char* log;
    QString text;
};

} // namespace

// Builds the entry from the current row of the connection lookup, so next() must have returned
// true. Only the low byte of the type counts, and anything above ConnectionTypeUndef is brought
// down to it, as is a missing type. The stored type is therefore at most ConnectionTypeUndef.
Session::ConnectionEntry::ConnectionEntry(int32_t n, const VDb::Query& row) : number(n)
{
    const auto code = as_integer(column(row, "type"));
    const unsigned low = code ? unsigned(*code & 0xFF) : unsigned(orrery::data::kite::ConnectionTypeUndef);
    type = uint8_t(std::min<unsigned>(low, orrery::data::kite::ConnectionTypeUndef));
    dsn = text_of(row, "dsn");
}

// Takes the raw columns, since the rows of a chain have been left behind by the time their entries
// are built. A NULL or unusable duration or row count stays without a value, and its member is
// then missing from the reply.
Session::TransactionEntry::TransactionEntry(int32_t n, std::optional<int32_t> p, const QVariant& row_count,
                                            const QVariant& stored_duration)
    : number(n), parent(p), duration(as_number(stored_duration))
{
    if (const auto value = as_integer(row_count))
        rows = int32_t(*value);
}

// For the long-lived session: it has no connection until init() succeeds.
Session::Session(Args* args, QObject* parent) : QObject(parent), m_args(args) {}

// For a session that lives for one job on the reader's thread. It gets no handler and no service
// registration, so only answer() and the methods below it are meant to run on it.
Session::Session(Args* args, VDb::Connection connection) : m_args(args), m_connection(std::move(connection)) {}

Session::~Session() = default;

// Keeps the handler for a later start_reader() and opens the connection that answers calls while
// no reader is running. A failure is logged and reported by the return value.
bool Session::init(VornPHPX::IApplication* /*app*/, VDb::Handler* handler)
{
    m_handler = handler;
    try {
        m_connection = handler->connection(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to create database connection: {}", e.what());
        return false;
    }
    return true;
}

bool Session::postInit(VornPHPX::IApplication* app)
{
    // The registered callback holds this object's address, so the session must stay alive until
    // preFinalize() has unregistered the namespace.
    return m_service.register_handler(
        app, k_service, k_namespace,
        [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return handle(session, method, request);
        });
}

void Session::preFinalize(VornPHPX::IApplication* /*app*/)
{
    // Unregistering comes first in the shutdown: finalize() then drops the reader and the
    // connection that a call would need.
    m_service.unregister(k_namespace);
}

void Session::finalize(VornPHPX::IApplication* /*app*/)
{
    // With the reader gone, handle() would fall back to this object's own connection, which is
    // dropped on the next line, so neither may be used after this.
    m_reader.reset();
    m_connection.reset();
}

void Session::start_reader()
{
    // A second call does nothing, and so does a call before init() has stored the handler. In the
    // latter case calls go on being answered on the thread that delivers them.
    if (m_reader || !m_handler)
        return;
    m_reader = std::make_unique<VDb::Reader>(m_handler, QStringLiteral("kiteh reads"));
    m_reader->start();
}

VornPHPX::NamespaceMethods Session::methods()
{
    // Built from the table that handle() searches, so the published list and the accepted names
    // cannot drift apart.
    return VornPHPX::NamespaceMethods(std::begin(k_methods), std::end(k_methods));
}

Session::Reply Session::result_response(const QJsonObject& request, const QJsonValue& result)
{
    // The reply carries the id of the request, by which the client matches it to its call.
    return RpcWire::createResponse(request.value(QStringLiteral("id")), result);
}

// The data argument carries optional detail. Some handlers put the database's error text there,
// others leave it out.
Session::Reply Session::error_response(const QJsonObject& request, int code, const QString& message,
                                       const QJsonValue& data)
{
    return RpcWire::createResponse(request.value(QStringLiteral("id")), code, message, data);
}

bool Session::authorized(const VornPHPX::Session& session, const QString& method, unsigned bit)
{
    return m_service.authorize_call(session, bit, k_namespace, method);
}

// Returns the reply, or null when the answer will be sent later from the reader. The checks run in
// a fixed order: service, session, method name, permission. A caller without permission thus
// learns that a method exists, and an unknown name is refused before its permission bit would be
// looked up.
Session::Reply Session::handle(const VornPHPX::Session& session, const QString& method, const QJsonObject& request)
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

    // The position in the table becomes the enum value: get_request is at index 2 and so becomes
    // Get. The loop stops at Unknown, which equals the number of rows.
    Method which = Unknown;
    for (int i = 0; i < Unknown; ++i) {
        if (method == QLatin1String(k_methods[i].name)) {
            which = Method(i);
            break;
        }
    }
    if (which == Unknown) {
        VLOG_REFUSED("Unknown method '{}.{}'", k_namespace, escaped(method));
        return error_response(request, MethodNotFound, QStringLiteral("Method not found"));
    }
    // Answered before the permission check, so a valid session with a user is enough. It also
    // needs no database access, and the dropped count is 0 while no callback is set.
    if (which == Version)
        return result_response(request, QJsonObject{{QStringLiteral("major"), k_major},
                                                    {QStringLiteral("minor"), k_minor},
                                                    {QStringLiteral("dropped"), m_dropped ? m_dropped() : 0}});

    if (!authorized(session, method, k_methods[which].bit))
        return error_response(request, ServerError, QStringLiteral("Not authorized"));
    // Without a reader the call is answered at once on this object's own connection, and the reply
    // goes back through the return value.
    if (!m_reader)
        return answer(which, session, method, request);

    // The call is answered on the read thread's connection: a large document or a storage thread's
    // transaction holds up neither the main thread nor other clients.
    Args* args = m_args;
    // The session, method and request are captured by value because the job runs after handle()
    // has returned. The job must not touch this object's connection, which belongs to the other
    // thread; it uses this object only inside the Done callback.
    const bool queued = m_reader->post([this, args, which, session, method, request](VDb::Connection& connection) {
        // The temporary Session runs the same handlers on the connection that the reader supplies,
        // so they need no knowledge of the thread they are on.
        Session reads(args, connection);
        std::shared_ptr<QJsonObject> reply = reads.answer(which, session, method, request);
        if (!reply)
            return VDb::Reader::Done();
        // A stored request can be tens of MiB: it becomes UTF-8 here, so that the main thread only
        // hands the bytes on.
        QByteArray json = RpcWire::compactJson(*reply);
        // Frees the JSON tree as soon as the text exists, so that a large document is not held
        // twice while the bytes wait to be sent.
        reply.reset();
        // Error replies built by answer() take this path too, so a queued call is answered the
        // same way whether it succeeded or not. The service used here is the long-lived object's,
        // as the temporary session has none registered.
        return VDb::Reader::Done([this, session, json = std::move(json)] {
            if (m_service.sessions)
                m_service.sessions->sendText(session, json, VornPHPX::ISession::Delivery::Reply);
        });
    });
    // A refused job will never produce a reply, so the client is told at once.
    if (!queued)
        return error_response(request, ServerError, QStringLiteral("Server busy"));
    // Null tells the caller that there is nothing to send yet. Returning a reply here as well
    // would answer the call twice.
    return nullptr;
}

Session::Reply Session::answer(int which, const VornPHPX::Session& session, const QString& method,
                               const QJsonObject& request)
{
    // The default case is Delete: Version and Unknown have been dealt with by handle() and must
    // not get here, or they would be taken for a deletion.
    switch (which) {
    case Has:
        return has_request(request);
    case Get:
        return get_request(session, method, request);
    case List:
        return get_requests(request);
    default:
        return delete_request(request);
    }
}

Session::Reply Session::has_request(const QJsonObject& request)
{
    const int id = lookup_id(request);
    if (id == 0)
        return error_response(request, InvalidParams, k_invalid_params);
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("has-request").bind(QStringLiteral(":request_id"), id).exec();
        // Whether a row was found is itself the result, so an unknown id gives false and not an
        // error.
        return result_response(request, query.next());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to check for request: {}", e.what());
        return error_response(request, InternalError, k_sql_error);
    }
}

// Takes one id or an array of ids and deletes them in one transaction. An id that is well formed
// but not stored is skipped with a log line and the answer is still OK, while a malformed one
// fails the whole call.
Session::Reply Session::delete_request(const QJsonObject& request)
{
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing 'params' element");
        return error_response(request, InvalidParams, k_invalid_params);
    }
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject()) {
        VLOG_REFUSED("Invalid 'params' element; expected an object");
        return error_response(request, InvalidParams, k_invalid_params);
    }
    if (!params.toObject().contains(QStringLiteral("request_id"))) {
        VLOG_REFUSED("Missing 'request_id' element");
        return error_response(request, InvalidParams, k_invalid_params);
    }
    const QJsonValue ids = params.toObject().value(QStringLiteral("request_id"));
    // A single value is wrapped so that one loop serves both forms: 5 is handled like [5].
    const QJsonArray list = ids.isArray() ? ids.toArray() : QJsonArray{ids};
    if (ids.isArray() && list.isEmpty()) {
        VLOG_REFUSED("Empty 'request_id' array");
        return error_response(request, InvalidParams, k_invalid_params);
    }

    try {
        // Rolled back unless committed: an invalid element undoes the deletions before it.
        VDb::Connection::Transaction transaction(m_connection);
        for (const QJsonValue& element : list) {
            // The range starts at 0, so negative ids are refused here although the lookups accept
            // them. For [5, 6, "x"] the third element ends the call and requests 5 and 6 stay
            // stored.
            const auto id = integral(element, 0, std::numeric_limits<int32_t>::max());
            if (!id) {
                VLOG_REFUSED("Invalid 'request_id' value '{}'", json_text(element));
                return error_response(request, InvalidParams, k_invalid_params);
            }
            delete_one_request(uint32_t(*id));
        }
        // Reached only when each element was valid. Leaving the block earlier, by return or by
        // exception, drops the transaction without a commit.
        transaction.commit();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to delete request: {}", e.what());
        return error_response(request, InternalError, k_sql_error, QString::fromUtf8(e.what()));
    }
    return result_response(request, QStringLiteral("OK"));
}

// Looks the request up first so that an unknown id is logged and nothing is deleted for it. It
// works on the session's connection and so takes part in the transaction that delete_request() has
// opened.
bool Session::delete_one_request(uint32_t request_id)
{
    VDb::Query query(m_connection);
    query.prepare_named_query("has-request").bind(QStringLiteral(":request_id"), qint64(request_id)).exec();
    if (!query.next()) {
        VLOG_REFUSED("No Kite request with ID {}", request_id);
        return false;
    }
    return Cleanup::delete_request(m_connection, request_id);
}

// Builds one document from a series of statements, section by section, and leaves out optional
// sections that have no rows. A database failure in one of them discards the whole document and
// gives an error reply, so a client does not get a partial one.
Session::Reply Session::get_request(const VornPHPX::Session& /*session*/, const QString& /*method*/,
                                    const QJsonObject& request)
{
    const int id = lookup_id(request);
    if (id == 0)
        return error_response(request, InvalidParams, k_invalid_params);

    QJsonObject doc{{QStringLiteral("request_id"), id}};
    const QString rid = QStringLiteral(":request_id");
    // The log text for the section being read, used by the one catch at the end. It has to be
    // changed before the first statement of each section, or a failure would be logged under the
    // previous name.
    const char* section = "Failed to get request: {}";
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-request").bind(rid, id).exec();
        if (!query.next()) {
            VLOG_REFUSED("Unknown request ID {}", id);
            return error_response(request, InvalidParams, QStringLiteral("No such request"));
        }
        // Fetched now because the same query object is prepared again for the next section, after
        // which this row is gone. It is used only after the request headers have been read.
        const QVariant raw_post_data = column(query, "raw_post_data");
        QJsonObject rinit;
        put_time(rinit, column(query, "time_usec"));
        rinit.insert(QStringLiteral("method"), text_of(query, "method"));
        rinit.insert(QStringLiteral("target"), text_of(query, "url"));
        rinit.insert(QStringLiteral("node_name"), text_of(query, "node"));
        rinit.insert(QStringLiteral("pid"), column(query, "pid").toLongLong());
        doc.insert(QStringLiteral("rinit"), rinit);
        doc.insert(QStringLiteral("rshutdown"),
                   QJsonObject{
                       {QStringLiteral("http_response_code"), column(query, "http_response_code").toInt()},
                       {QStringLiteral("total_time"), column(query, "total_time").toDouble()},
                       {QStringLiteral("memory_usage"), column(query, "memory_usage").toLongLong()},
                       {QStringLiteral("memory_peak_usage"), column(query, "memory_peak_usage").toLongLong()},
                       {QStringLiteral("memory_limit"), column(query, "memory_limit").toLongLong()},
                   });
        // The content type and the body are independent columns, so the object can hold either
        // alone. It is added only if at least one is present.
        QJsonObject body;
        put_text(body, "content_type", query, "content_type");
        const QVariant response_body = column(query, "response_body");
        if (!response_body.isNull()) {
            // Tested before it goes in: the document would give the text back only as a copy.
            const QString text = response_body.toString();
            body.insert(QStringLiteral("body"), text);
            if (DataBound::isCut(text))
                body.insert(QStringLiteral("cut"), true);
        }
        if (!body.isEmpty())
            doc.insert(QStringLiteral("response_body"), body);

        section = "Failed to get errors: {}";
        query.prepare_named_query("get-errors").bind(rid, id).exec();
        QJsonArray errors;
        while (query.next()) {
            QJsonObject error;
            put_time(error, column(query, "time_usec"));
            error.insert(QStringLiteral("severity"), column(query, "severity").toInt());
            error.insert(QStringLiteral("error_type"), column(query, "error_type").toInt());
            put_text(error, "error_type_str", query, "error_type_str");
            put_text(error, "class_name", query, "class_name");
            put_text(error, "file_name", query, "file_name");
            put_int(error, "line_no", query, "line_no");
            put_text(error, "code", query, "code");
            put_text(error, "message", query, "message");
            // The frames are read through query objects of their own, so the current row and
            // position of the outer error loop are kept.
            const QVariant strace = column(query, "strace_id");
            if (!strace.isNull()) {
                QJsonArray frames;
                section = nullptr; // the stack-trace reads log nothing of their own
                if (get_stack_trace(strace, frames) > 0)
                    error.insert(QStringLiteral("stack_trace"), frames);
                section = "Failed to get errors: {}";
            }
            errors.append(error);
        }
        if (!errors.isEmpty())
            doc.insert(QStringLiteral("errors"), errors);

        section = "Failed to get functions: {}";
        query.prepare_named_query("get-function-stats").bind(rid, id).exec();
        QJsonArray functions;
        while (query.next()) {
            // A function_type of 1 is reported as USER, and any other value, NULL included, as
            // INTERNAL.
            QJsonObject f{
                {QStringLiteral("type"), column(query, "function_type").toInt() == 1 ? QStringLiteral("USER")
                                                                                      : QStringLiteral("INTERNAL")},
                {QStringLiteral("function_name"), text_of(query, "function_name")},
                {QStringLiteral("times_called"), column(query, "times_called").toInt()},
                {QStringLiteral("total_duration_inclusive"), column(query, "duration_inclusive").toDouble()},
                {QStringLiteral("total_duration_exclusive"), column(query, "duration_exclusive").toDouble()},
            };
            put_text(f, "file_name", query, "file_name");
            put_int(f, "line_start", query, "line_start");
            put_int(f, "line_end", query, "line_end");
            functions.append(f);
        }
        if (!functions.isEmpty())
            doc.insert(QStringLiteral("functions"), functions);

        section = "Failed to get user data: {}";
        query.prepare_named_query("get-user-data").bind(rid, id).exec();
        QJsonArray user_data;
        while (query.next()) {
            QJsonObject entry{{QStringLiteral("name_space"), text_of(query, "name_space")},
                              {QStringLiteral("key"), text_of(query, "value_key")}};
            // Only an object or an array is taken over. With other stored text the entry is still
            // listed, just without a data member.
            const QVariant data = column(query, "data");
            if (!data.isNull()) {
                const QJsonDocument parsed = QJsonDocument::fromJson(data.toString().toUtf8());
                if (parsed.isObject())
                    entry.insert(QStringLiteral("data"), parsed.object());
                else if (parsed.isArray())
                    entry.insert(QStringLiteral("data"), parsed.array());
            }
            user_data.append(entry);
        }
        if (!user_data.isEmpty())
            doc.insert(QStringLiteral("user_data"), user_data);

        section = "Failed to get request headers: {}";
        query.prepare_named_query("get-request-headers").bind(rid, id).exec();
        QJsonArray request_headers;
        QString content_type;
        // -1 means that no usable length has been seen. A line whose number does not parse leaves
        // it at -1, so a later Content-Length line can still supply it, and after that the first
        // good value stays.
        qint64 content_length = -1;
        while (query.next()) {
            const QString line = text_of(query, "header");
            request_headers.append(line);
            if (content_type.isEmpty())
                content_type = header_value(line, QLatin1String("Content-Type: ")).value_or(QString());
            if (content_length < 0) {
                if (const auto rest = header_value(line, QLatin1String("Content-Length: "))) {
                    bool ok = false;
                    const qint64 n = rest->toLongLong(&ok, 10);
                    content_length = ok ? n : -1;
                }
            }
        }
        if (!request_headers.isEmpty())
            doc.insert(QStringLiteral("request_headers"), request_headers);
        // Placed after the header loop because the content type and length come from those lines.
        // A text that was cut at the data bound is marked, and content_length then still shows the
        // length the client had declared.
        if (!raw_post_data.isNull()) {
            const QString data = raw_post_data.toString();
            QJsonObject post{{QStringLiteral("data"), data}};
            if (DataBound::isCut(data))
                post.insert(QStringLiteral("cut"), true);
            if (!content_type.isEmpty())
                post.insert(QStringLiteral("content_type"), content_type);
            if (content_length >= 0)
                post.insert(QStringLiteral("content_length"), content_length);
            doc.insert(QStringLiteral("raw_post_data"), post);
        }

        section = "Failed to get response headers: {}";
        query.prepare_named_query("get-response-headers").bind(rid, id).exec();
        QJsonArray response_headers;
        while (query.next())
            response_headers.append(text_of(query, "header"));
        if (!response_headers.isEmpty())
            doc.insert(QStringLiteral("response_headers"), response_headers);

        section = "Failed to get superglobals: {}";
        query.prepare_named_query("get-superglobals").bind(rid, id).exec();
        QJsonObject variables;
        // Created at the first superglobal and only bound anew for the following ones, so the
        // statement is prepared once per document and not at all when there are no superglobals.
        std::optional<VDb::Query> values;
        while (query.next()) {
            section = "Failed to get superglobal values: {}";
            if (!values) {
                values.emplace(m_connection);
                values->prepare_named_query("get-superglobal-values");
            }
            values->bind(QStringLiteral(":superglobal_id"), column(query, "id")).exec();
            Orrery::JsonMembers current, old;
            // One flag for each superglobal, shared by its current and old values, so the marker
            // tells that something in it was cut but not which value.
            bool cut = false;
            while (values->next()) {
                const QString key = text_of(*values, "value_key");
                // A row with five NULL columns gives the key with a JSON null, while JSON that
                // could not be read leaves the key out.
                if (const auto value = stored_value(*values, "", &cut, JsonValues::All))
                    current.emplace_back(key, value->isUndefined() ? QJsonValue() : *value);
                // Here Undefined means that the value had no earlier version, so the key is left
                // out; a null would look like a real old value.
                const auto old_value = stored_value(*values, "old_", &cut, JsonValues::All);
                if (old_value && !old_value->isUndefined())
                    old.emplace_back(key, *old_value);
            }
            QJsonObject superglobal{{QStringLiteral("values"), Orrery::json_object(current)}};
            if (!old.empty())
                superglobal.insert(QStringLiteral("old_values"), Orrery::json_object(old));
            // Stored cut at the data bound: the value that the cut ended carries the marker.
            if (cut)
                superglobal.insert(QStringLiteral("cut"), true);
            variables.insert(text_of(query, "name"), superglobal);
            section = "Failed to get superglobals: {}";
        }
        if (!variables.isEmpty())
            doc.insert(QStringLiteral("variables"), variables);

        // A failure inside get_sql_queries() is answered with an error but not logged by the catch
        // below.
        section = nullptr;
        QJsonObject sql;
        if (get_sql_queries(id, sql))
            doc.insert(QStringLiteral("sql_queries"), sql);

        section = "Failed to get job queue jobs: {}";
        query.prepare_named_query("get-job-queue-jobs").bind(rid, id).exec();
        QJsonArray jobs;
        while (query.next()) {
            // Read by position, as the statement's first column. A value that is not an integer is
            // logged and skipped, and the rest of the jobs are kept.
            const QVariant value = query.value(0);
            if (const auto job = as_integer(value))
                jobs.append(*job);
            else
                VLOG_REFUSED("Invalid job_id value '{}'", escaped(value.toString()));
        }
        if (!jobs.isEmpty())
            doc.insert(QStringLiteral("job_queue_jobs"), jobs);
    } catch (const VException& e) {
        if (section)
            VLOG(VLogger::Error, section, e.what());
        return error_response(request, InternalError, k_sql_error, QString::fromUtf8(e.what()));
    }
    return result_response(request, doc);
}

// Appends the frames to the target and returns the target's size, so callers pass an empty array
// and take 0 as no trace. Exceptions go through to the caller, whose section text decides about
// logging.
qsizetype Session::get_stack_trace(const QVariant& strace_id, QJsonArray& target)
{
    VDb::Query frames(m_connection);
    frames.prepare_named_query("get-stacktrace-frames").bind(QStringLiteral(":strace_id"), strace_id).exec();
    while (frames.next()) {
        QJsonObject frame{{QStringLiteral("frame_id"), column(frames, "frame_id").toInt()}};
        put_text(frame, "function_name", frames, "function_name");
        put_text(frame, "file_name", frames, "file_name");
        put_int(frame, "line_no", frames, "line_no");
        // A separate query for the arguments of each frame, because the outer one is still in the
        // middle of its rows.
        VDb::Query args(m_connection);
        args.prepare_named_query("get-stacktrace-args").bind(QStringLiteral(":frame_id"), column(frames, "id")).exec();
        QJsonArray values;
        while (args.next()) {
            const auto value = stored_value(args);
            // Arguments with nothing stored or with unusable JSON are skipped, so the array holds
            // only the values that could be read back.
            if (value && !value->isUndefined())
                values.append(*value);
        }
        if (!values.isEmpty())
            frame.insert(QStringLiteral("function_args"), values);
        target.append(frame);
    }
    return target.size();
}

// Fills the target with the queries and with the connections and transactions they refer to. The
// database ids are replaced by numbers counted from 1 within this document: queries on the
// connections 57, 57 and 80 get 1, 1 and 2. Returns false when there is nothing to add; the caller
// passes an empty object.
bool Session::get_sql_queries(qint64 request_id, QJsonObject& target)
{
    using namespace orrery::data::kite;
    ConnectionMap connections;
    TransactionMap transactions;
    VDb::Query query(m_connection);
    query.prepare_named_query("get-sql-queries").bind(QStringLiteral(":request_id"), request_id).exec();
    QJsonArray queries;
    while (query.next()) {
        QJsonObject q;
        const QVariant connection_id = column(query, "connection_id");
        // NULL means that the query had no connection recorded. An id without a stored row is
        // logged, and the query is still listed without the member.
        if (!connection_id.isNull()) {
            if (const auto number = get_sql_connection(connection_id, connections))
                q.insert(QStringLiteral("connection_id"), *number);
            else
                VLOG_REFUSED("No database connection with the ID {}", connection_id.toString());
        }
        const QVariant transaction_id = column(query, "transaction_id");
        if (!transaction_id.isNull()) {
            if (const auto number = get_sql_transaction(transaction_id, transactions))
                q.insert(QStringLiteral("transaction_id"), *number);
            else
                VLOG_REFUSED("No database transaction with the ID {}", transaction_id.toString());
        }
        const QVariant strace = column(query, "strace_id");
        if (!strace.isNull()) {
            QJsonArray frames;
            if (get_stack_trace(strace, frames) > 0)
                q.insert(QStringLiteral("stack_trace"), frames);
        }
        if (const auto type = as_integer(column(query, "type"))) {
            // Only the low byte is used as the type, and a code without a name is shown as undef.
            // A type that is NULL or not an integer leaves the member out.
            const QString name = queryTypeName(uint8_t(*type & 0xFF));
            q.insert(QStringLiteral("type"), name.isEmpty() ? QStringLiteral("undef") : name);
        }
        put_text(q, "sql_query", query, "sql_query");
        if (const auto rows = as_integer(column(query, "row_count")))
            q.insert(QStringLiteral("rows"), int32_t(*rows));
        if (const auto duration = as_number(column(query, "duration")))
            q.insert(QStringLiteral("duration"), *duration);
        const QVariant status = column(query, "status");
        // Unlike the type, a status that is present but not an integer is reported as undef; only
        // NULL leaves it out.
        if (!status.isNull()) {
            const auto code = as_integer(status);
            q.insert(QStringLiteral("status"), code ? queryStatusName(uint8_t(*code & 0xFF)) : QStringLiteral("undef"));
        }
        const QVariant flags = column(query, "flags");
        if (!flags.isNull()) {
            bool ok = false;
            // Only the lowest bit is reported: flags 3 gives async true, and flags 2 adds no
            // member at all.
            const qulonglong bits = flags.toULongLong(&ok);
            if (ok && (bits & 1))
                q.insert(QStringLiteral("flags"), QJsonObject{{QStringLiteral("async"), true}});
        }
        const QVariant error = column(query, "error");
        if (!error.isNull())
            q.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), error.toString()}});
        if (!q.isEmpty())
            queries.append(q);
    }
    if (!queries.isEmpty())
        target.insert(QStringLiteral("queries"), queries);
    if (!connections.isEmpty()) {
        QJsonArray list;
        // The list follows the order of the map, so clients should match entries by id and not by
        // position.
        for (const ConnectionEntry& c : std::as_const(connections))
            list.append(QJsonObject{{QStringLiteral("id"), c.number},
                                    {QStringLiteral("dsn"), c.dsn},
                                    {QStringLiteral("type"), connectionTypeName(c.type)}});
        target.insert(QStringLiteral("connections"), list);
    }
    if (!transactions.isEmpty()) {
        QJsonArray list;
        for (const TransactionEntry& t : std::as_const(transactions)) {
            QJsonObject o{{QStringLiteral("id"), t.number}};
            if (t.parent)
                o.insert(QStringLiteral("parent_id"), *t.parent);
            if (t.rows)
                o.insert(QStringLiteral("rows"), *t.rows);
            if (t.duration)
                o.insert(QStringLiteral("duration"), *t.duration);
            list.append(o);
        }
        target.insert(QStringLiteral("transactions"), list);
    }
    // Transactions and connections enter the maps only through a query row, so an empty target
    // means that no query had anything to show.
    return !target.isEmpty();
}

// Returns the document's number for a connection and reads the database only the first time an id
// is seen. An id that is not stored is not remembered, so it is looked up again for the next query
// that names it.
std::optional<int32_t> Session::get_sql_connection(const QVariant& connection_id, ConnectionMap& map)
{
    const qint64 key = connection_id.toLongLong();
    const auto known = map.constFind(key);
    if (known != map.cend())
        return known->number;
    VDb::Query query(m_connection);
    query.prepare_named_query("get-sql-connection").bind(QStringLiteral(":connection_id"), connection_id).exec();
    if (!query.next())
        return std::nullopt;
    // Taken before the insert, so the first entry gets 1. Since entries are not removed, the size
    // plus one is always a free number.
    const int32_t number = int32_t(map.size() + 1);
    map.insert(key, ConnectionEntry(number, query));
    return number;
}

// Returns the document's number for a transaction after adding it and its missing ancestors to the
// map. With an empty map and the parents 9 to 4 to 2, the chain is 9, 4, 2 and the numbers are 3,
// 2, 1. A later 12 with the parent 4 has only itself on the chain and becomes 4 with the parent
// number 2.
std::optional<int32_t> Session::get_sql_transaction(const QVariant& transaction_id, TransactionMap& map)
{
    // The chain up to the first transaction already numbered (or without a parent) is read first,
    // without recursion, so that parents get the lower numbers. Stored data may hold a loop: each id
    // is read once, and a parent already on the chain counts as none.
    struct Link {
        qint64 id;
        QVariant row_count;
        QVariant duration;
        std::optional<qint64> parent;
    };
    QList<Link> chain;
    QSet<qint64> on_chain;
    QVariant next = transaction_id;
    VDb::Query query(m_connection);
    query.prepare_named_query("get-sql-transaction");
    std::optional<int32_t> top; // the number of the transaction above the chain
    for (;;) {
        const qint64 key = next.toLongLong();
        const auto known = map.constFind(key);
        // For the requested id itself this is the plain cache hit: the chain is still empty and
        // its number is returned below. Further up, it is the place where the new chain joins an
        // already numbered one.
        if (known != map.cend()) {
            top = known->number;
            break;
        }
        // Tested before the statement runs, or a loop in the data would never end. For 5 with the
        // parent 6 and 6 with the parent 5, the parent of 6 is dropped, so 6 becomes 1 and 5
        // becomes 2 below it.
        if (on_chain.contains(key)) {
            VLOG_REFUSED("The database transaction with the ID {} is its own ancestor", key);
            chain.last().parent.reset();
            break;
        }
        query.bind(QStringLiteral(":transaction_id"), next).exec();
        if (!query.next())
            break; // not stored: nothing cached, the child gets no parent
        on_chain.insert(key);
        // The columns are copied into the link because the next round binds and runs the same
        // query again.
        Link link{key, column(query, "row_count"), column(query, "duration"), std::nullopt};
        const QVariant parent = column(query, "parent_id");
        if (!parent.isNull())
            link.parent = parent.toLongLong();
        chain.append(link);
        if (!link.parent)
            break;
        next = parent;
    }
    // Either the requested id was already numbered, and top holds its number, or it is not stored,
    // and top is empty.
    if (chain.isEmpty())
        return top;

    // Numbered from the top down; each entry's parent is the one numbered just before it.
    std::optional<int32_t> parent_number = chain.last().parent ? top : std::nullopt;
    // From the last link, which is the topmost ancestor, down to the requested id, so each parent
    // has its number before its child needs it. If the topmost link names a parent that is not
    // stored, top is empty and the entry gets no parent.
    for (qsizetype i = chain.size() - 1; i >= 0; --i) {
        const Link& link = chain[i];
        const TransactionEntry entry(int32_t(map.size() + 1), link.parent ? parent_number : std::nullopt,
                                     link.row_count, link.duration);
        map.insert(link.id, entry);
        parent_number = entry.number;
    }
    // After the loop this is the number of the first link, the transaction that was asked for.
    return parent_number;
}

// Lists requests in short form, each with the highest error severity found for it. Params may be
// missing altogether, in which case the default count applies without a filter; if present, it has
// to be an object.
Session::Reply Session::get_requests(const QJsonObject& request)
{
    QJsonObject params;
    if (request.contains(QStringLiteral("params"))) {
        const QJsonValue value = request.value(QStringLiteral("params"));
        if (!value.isObject()) {
            VLOG_REFUSED("Invalid params");
            return error_response(request, InvalidParams, k_invalid_params);
        }
        params = value.toObject();
    }
    VDb::Query query(m_connection);
    // The query comes back prepared and bound but not yet run. The reason for a failure is already
    // in the log, so only the reply is chosen here.
    switch (prepare_latest_requests(params, query)) {
    case Prepared::InvalidParams:
        return error_response(request, InvalidParams, k_invalid_params);
    case Prepared::SqlError:
        return error_response(request, InternalError, k_sql_error);
    case Prepared::Ready:
        break;
    }

    struct Row {
        qint64 id;
        QJsonObject object;
    };
    // The rows are collected first and the severities looked up afterwards, so the list has been
    // read to its end before the further statements run on the same connection.
    QList<Row> rows;
    try {
        query.exec();
        while (query.next()) {
            QJsonObject o{{QStringLiteral("request_id"), column(query, "request_id").toLongLong()}};
            put_time(o, column(query, "time_usec"));
            o.insert(QStringLiteral("method"), text_of(query, "method"));
            o.insert(QStringLiteral("target"), text_of(query, "url"));
            o.insert(QStringLiteral("http_response_code"), column(query, "http_response_code").toInt());
            o.insert(QStringLiteral("total_time"), column(query, "total_time").toDouble());
            rows.append({column(query, "request_id").toLongLong(), o});
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to get requests: {}", e.what());
        return error_response(request, InternalError, k_sql_error);
    }
    QJsonArray result;
    for (Row& row : rows) {
        // Up to three more lookups for each row. If one fails, the whole list is given up, because
        // a missing severity could be taken for a request without errors.
        const auto severity = error_severity(row.id);
        if (!severity)
            return error_response(request, InternalError, k_sql_error);
        row.object.insert(QStringLiteral("error_severity"), *severity);
        result.append(row.object);
    }
    return result_response(request, result);
}

// Turns the params into a query that is ready for exec(). The filter is parsed first because its
// text becomes part of the SQL, which has to be complete before it is prepared.
Session::Prepared Session::prepare_latest_requests(const QJsonObject& params, VDb::Query& query)
{
    VDb::QueryBuilder conditions(QStringLiteral("WHERE"));
    if (params.contains(QStringLiteral("filter"))) {
        const QJsonValue filter = params.value(QStringLiteral("filter"));
        if (!filter.isObject()) {
            VLOG_REFUSED("'filter' member is not an object");
            return Prepared::InvalidParams;
        }
        if (!parse_filter(filter.toObject(), conditions))
            return Prepared::InvalidParams;
    }
    try {
        // The placeholder in the named statement is replaced by the text of the conditions, and
        // the values that belong to them are bound on the next line. Both come from the same
        // builder, so text and values match.
        query.prepare_named_query("get-latest-requests", {{QStringLiteral("{filter}"), conditions.filter()}});
        query.bind(conditions);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to prepare SQL: {}", e.what());
        return Prepared::SqlError;
    }
    int count = k_default_count;
    if (params.contains(QStringLiteral("count"))) {
        const QJsonValue value = params.value(QStringLiteral("count"));
        // Refuses 0, 1000 and 2.5 alike; the value is neither rounded nor brought into the range.
        const auto n = integral(value, 1, k_max_count);
        if (!n) {
            VLOG_REFUSED("Invalid 'count' value '{}'", json_text(value));
            return Prepared::InvalidParams;
        }
        count = int(*n);
    }
    query.bind(QStringLiteral(":cnt"), count);
    return Prepared::Ready;
}

// Adds one condition per known member, joined by AND. The first unknown key or bad value ends it
// with false and may leave conditions already added, so the builder must then be thrown away, as
// the caller does.
bool Session::parse_filter(const QJsonObject& filter, VDb::QueryBuilder& conditions)
{
    // The members in the order of their keys, as the object holds them.
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (key == QLatin1String("time_sec_from") || key == QLatin1String("time_sec_to")) {
            // Whole seconds up to the largest signed 32-bit value. Multiplied by 1000000 they stay
            // well inside 64 bits, as the factor is a qint64 already.
            const auto seconds = integral(value, 0, std::numeric_limits<int32_t>::max());
            if (!seconds) {
                VLOG_REFUSED("Invalid '{}' value '{}'", key, json_text(value));
                return false;
            }
            conditions.and_();
            // The lower bound is inclusive and the upper one exclusive, so ranges that share a
            // boundary neither overlap nor leave a gap: a request at exactly 200 seconds belongs
            // to the range from 200 and not to the one up to 200.
            if (key == QLatin1String("time_sec_from"))
                conditions.ge(QStringLiteral("r.time_usec"), *seconds * 1000000);
            else
                conditions.lt(QStringLiteral("r.time_usec"), *seconds * 1000000);
        } else if (key == QLatin1String("method")) {
            const QJsonArray list = value.isArray() ? value.toArray() : QJsonArray{value};
            QList<QVariant> methods;
            for (const QJsonValue& element : list) {
                // An element that is not a string becomes an empty one here and is refused like an
                // unknown name. An empty array passes and adds no condition, so it does not
                // restrict the method.
                const QString name = element.toString();
                if (name != QLatin1String("GET") && name != QLatin1String("CLI") && name != QLatin1String("POST")) {
                    VLOG_REFUSED("Invalid 'method' value '{}'", escaped(name));
                    return false;
                }
                methods.append(name);
            }
            // The names are bound too, although only three can pass.
            if (!methods.isEmpty())
                conditions.and_().in(QStringLiteral("r.method"), methods);
        } else if (key == QLatin1String("response_code")) {
            const QJsonArray list = value.isArray() ? value.toArray() : QJsonArray{value};
            QStringList ranges;
            for (const QJsonValue& element : list) {
                // The client's text only selects one of three fixed conditions and does not itself
                // enter the SQL, so there is nothing to bind.
                const QString name = element.toString();
                if (name == QLatin1String("2xx"))
                    ranges << QStringLiteral("(r.http_response_code>=200 AND r.http_response_code<=299)");
                else if (name == QLatin1String("3xx"))
                    ranges << QStringLiteral("(r.http_response_code>=300 AND r.http_response_code<=399)");
                else if (name == QLatin1String("4xx"))
                    ranges << QStringLiteral("(r.http_response_code>=400 AND r.http_response_code<=499)");
                else {
                    VLOG_REFUSED("Invalid 'response_code' value '{}'", escaped(name));
                    return false;
                }
            }
            // Several ranges need parentheses around them, since AND binds more tightly than OR:
            // without them ["2xx", "4xx"] next to a time limit would let one of the two ranges
            // escape that limit. An empty array adds nothing.
            if (ranges.size() == 1 && !value.isArray())
                conditions.and_().fixed(ranges.first());
            else if (!ranges.isEmpty())
                conditions.and_().fixed(QLatin1Char('(') + ranges.join(QLatin1String(" OR ")) + QLatin1Char(')'));
        } else {
            VLOG_REFUSED("Invalid 'filter' '{}'", escaped(key));
            return false;
        }
    }
    return true;
}

// Returns the highest of the severities 3, 2 and 1 for which the request has a row, 0 when it has
// none, and no value when the database failed, so that a failure is not mistaken for 0.
std::optional<int> Session::error_severity(qint64 request_id)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("has-errors").bind(QStringLiteral(":request_id"), request_id);
        // The order matters, as the first hit ends the search: if 3 finds nothing and 2 does, the
        // result is 2 and 1 is not tried. The statement is prepared once, and only the severity is
        // bound anew in each round.
        for (const int severity : {3, 2, 1}) {
            query.bind(QStringLiteral(":severity"), severity).exec();
            if (query.next())
                return severity;
        }
        return 0;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to check for errors: {}", e.what());
        return std::nullopt;
    }
}

} // namespace KiteDB
