// The documents of the live feed's notifications: KiteMQ::Queue's builders.

#include "kite_mq_queue.h"

#include "data/php_superglobal_state.h"
#include "data/php_value_text.h"

#include <ox_data_bound.h>
#include <ox_utils.h>
#include <rpcwire_json.h>

#include <QJsonDocument>

#include <algorithm>
#include <utility>
#include <vector>

#include <VLogger.h>
#include <VUtils.h>

namespace KiteMQ {

using namespace orrery::data;

namespace {

using Kind = php::detail::VVal::Kind;

// The cast picks QJsonValue's integer constructor, so an id is stored as an integer and not as a
// double.
qint64 rid(php::RequestId id)
{
    return qint64(id.value());
}

// "time_sec" and "time_usec"; the rounding is not carried into the seconds.
void put_time(QJsonObject& doc, const VTime::Timestamp& time)
{
    doc.insert(QStringLiteral("time_sec"), qint64(time.sec));
    // Nanoseconds are rounded half up to microseconds: 1499 gives 1 and 1500 gives 2. Near the end
    // of a second the sum reaches a full million: 999999500 gives 999999 + 1 = 1000000 while
    // "time_sec" stays as it was.
    doc.insert(QStringLiteral("time_usec"), int(time.nsec / 1000 + (time.nsec % 1000 >= 500 ? 1 : 0)));
}

// Milliseconds with their fraction kept: 2 seconds and 250000 nanoseconds give 2000.25. The two
// parts are simply added, so a negative duration comes out right when both parts are negative.
double msec(const VTime::Duration& duration)
{
    return double(duration.sec) * 1000.0 + double(duration.nsec) / 1000000.0;
}

// A query's duration means something only when its nanoseconds fit and agree with the seconds.
bool valid(const VTime::Duration& duration)
{
    // A full second or more in the nanoseconds, of either sign, makes the duration unusable.
    if (duration.nsec < -999999999 || duration.nsec > 999999999)
        return false;
    // With zero seconds the nanoseconds may have either sign. Otherwise the signs must not oppose
    // each other: {1, 5} and {-1, -5} pass, {1, -5} does not.
    return duration.sec == 0 || (duration.sec > 0 ? duration.nsec >= 0 : duration.nsec <= 0);
}

// A JSON text as its array or object; no value for anything else.
std::optional<QJsonValue> json_container(const QByteArray& text)
{
    // A text that does not parse gives a null document, for which both tests below are false, so
    // broken JSON and a bare scalar end alike in no value. An empty object or array still counts
    // as a container.
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isObject())
        return QJsonValue(doc.object());
    if (doc.isArray())
        return QJsonValue(doc.array());
    return std::nullopt;
}

// Adds the file name and the starting line together or not at all. The caller names the line
// member, which must be Latin-1 text.
void put_location(QJsonObject& object, const std::optional<php::SourceLocation>& location, const char* line_member)
{
    if (!location)
        return;
    object.insert(QStringLiteral("file_name"), location->file_name);
    object.insert(QLatin1String(line_member), location->line_start);
}

// The part of a stack frame that errors and SQL queries have in common. Arguments are not written
// here; sql_queries_document() adds them to the returned object for its own frames.
QJsonObject frame_object(const php::Function& frame)
{
    QJsonObject o{{QStringLiteral("frame_id"), frame.frame_id}};
    if (!frame.function_name.isEmpty())
        o.insert(QStringLiteral("function_name"), frame.function_name);
    put_location(o, frame.location, "line_no");
    return o;
}

// An argument of an SQL stack frame: scalars and JSON containers only; nothing for other kinds.
std::optional<QJsonValue> argument(const php::VVal& value)
{
    switch (value.kind()) {
    case Kind::KindBool:
    case Kind::KindInteger:
    case Kind::KindDouble:
    case Kind::KindString:
        return Queue::value_to_json(value);
    case Kind::KindJson:
        // Stricter than value_to_json(): a JSON text holding only a scalar, such as 5, is left out
        // here, while value_to_json() would return the number.
        return json_container(std::get<QByteArray>(value->value));
    default:
        return std::nullopt;
    }
}

} // namespace

// The kind chooses which alternative std::get reads, so the two must agree: std::get throws
// std::bad_variant_access on a mismatch. A new kind needs a case here, or it falls through to
// null, and a decision in argument() as well.
QJsonValue Queue::value_to_json(const php::VVal& value)
{
    // Numbers and JSON texts as the history gives them back: -0.0 kept, a JSON text's bare scalar
    // returned, and a text that no QJsonValue holds exactly (NaN, past 64 bits) returned as its text.
    switch (value.kind()) {
    case Kind::KindBool:
        return std::get<bool>(value->value);
    case Kind::KindInteger:
        return qint64(std::get<int64_t>(value->value));
    case Kind::KindDouble:
        return RpcWire::json_number(std::get<double>(value->value));
    case Kind::KindString:
        return value.as_string();
    case Kind::KindJson:
        return RpcWire::json_text_value(std::get<QByteArray>(value->value));
    // A default QJsonValue is JSON null, so a superglobal variable of another kind keeps its key
    // in the document with null as its value.
    default:
        return QJsonValue();
    }
}

// The id, the PHP version and the start time are written for each request. An empty text or a zero
// pid is left out, so a reader must treat those members as optional.
QJsonObject Queue::rinit_document(const php::RInit& data)
{
    QJsonObject doc{
        {QStringLiteral("request_id"), rid(data->request_id)},
        {QStringLiteral("php_version"), QJsonObject{{QStringLiteral("major"), qint64(data->php_version.major)},
                                                    {QStringLiteral("minor"), qint64(data->php_version.minor)},
                                                    {QStringLiteral("release"), qint64(data->php_version.release)}}},
    };
    put_time(doc, data->time);
    if (!data->method.isEmpty())
        doc.insert(QStringLiteral("method"), data->method);
    if (!data->target.isEmpty())
        doc.insert(QStringLiteral("target"), data->target);
    if (!data->node_name.isEmpty())
        doc.insert(QStringLiteral("node_name"), data->node_name);
    if (data->pid != 0)
        doc.insert(QStringLiteral("pid"), data->pid);
    return doc;
}

// Each header becomes one text, such as "Accept: text/html", in an array. The array keeps the
// order of iteration and would keep two entries of the same name, which an object keyed by name
// could not.
QJsonObject Queue::headers_document(php::RequestId id, const php::VornArray& headers)
{
    QJsonArray lines;
    for (const auto& [key, value] : headers)
        lines.append(php::value_text(key) + QStringLiteral(": ") + php::value_text(value));
    return QJsonObject{{QStringLiteral("request_id"), rid(id)}, {QStringLiteral("headers"), lines}};
}

// "data" is written even when the body is empty, unlike "body" in response_body_document(). The
// length is tied to the content type: without a type neither member appears.
QJsonObject Queue::post_data_document(const php::PostData& data, qsizetype max_chars)
{
    QJsonObject doc{{QStringLiteral("request_id"), rid(data->request_id)}};
    if (!data->content_type.isEmpty()) {
        doc.insert(QStringLiteral("content_type"), data->content_type);
        // The length comes from the record and not from the text below, so it does not shrink when
        // the body is cut at max_chars.
        doc.insert(QStringLiteral("content_length"), qint64(data->content_length));
    }
    doc.insert(QStringLiteral("data"), Orrery::DataBound::cut(data->data, max_chars));
    return doc;
}

QJsonObject Queue::response_body_document(const php::ResponseBody& data, qsizetype max_chars)
{
    QJsonObject doc{{QStringLiteral("request_id"), rid(data->request_id)}};
    if (!data->content_type.isEmpty()) {
        doc.insert(QStringLiteral("content_type"), data->content_type);
        // A zero length is left out here, while post_data_document() writes it whenever there is a
        // content type.
        if (data->content_length != 0)
            doc.insert(QStringLiteral("content_length"), qint64(data->content_length));
    }
    if (!data->body.isEmpty())
        doc.insert(QStringLiteral("body"), Orrery::DataBound::cut(data->body, max_chars));
    return doc;
}

QJsonObject Queue::error_document(const php::ErrorData& data)
{
    QJsonObject doc{{QStringLiteral("request_id"), rid(data->request_id)}};
    put_time(doc, data->time);
    // These defaults are what an exception is sent with; the branch for php::Error replaces all
    // three. The three members are thus present whichever alternative data->error holds.
    int severity = 0;
    int error_type = 0;
    QString error_type_str = QStringLiteral("EXCEPTION");
    if (const auto* error = std::get_if<php::Error>(&data->error)) {
        // Only severities 1 to 3 pass through. Others are sent as 0, the same value an exception
        // has: 3 stays 3, and 4 or -1 becomes 0.
        severity = error->severity >= 1 && error->severity <= 3 ? error->severity : 0;
        error_type = error->error_type;
        error_type_str = error->error_type_str;
    }
    doc.insert(QStringLiteral("severity"), severity);
    doc.insert(QStringLiteral("error_type"), error_type);
    doc.insert(QStringLiteral("error_type_str"), error_type_str);
    if (const auto* exception = std::get_if<php::Exception>(&data->error)) {
        doc.insert(QStringLiteral("class_name"), exception->class_name);
        doc.insert(QStringLiteral("code"), exception->code);
    }
    put_location(doc, data->location, "line_no");
    doc.insert(QStringLiteral("message"), data->message);
    // A trace that is present but has no frames gives an empty array; only an absent trace leaves
    // the member out.
    if (data->stack_trace) {
        QJsonArray frames;
        for (const php::Function& frame : *data->stack_trace)
            frames.append(frame_object(frame));
        doc.insert(QStringLiteral("stack_trace"), frames);
    }
    return doc;
}

// superglobals_at_end() combines the two arrays kept in the request into one state per
// superglobal. Each state becomes an object under its name, with the values and, where there are
// some, the old values.
QJsonObject Queue::superglobals_document(const Request& request)
{
    QJsonObject variables;
    for (const php::SuperglobalState& state : php::superglobals_at_end(request.superglobals, request.superglobals_changed)) {
        Orrery::JsonMembers values, old_values;
        for (const php::SuperglobalVariable& variable : state.variables) {
            values.emplace_back(variable.key, value_to_json(variable.value));
            // The test is for the presence of an old value, not for its content, so an old value
            // that converts to null is still listed.
            if (variable.old_value)
                old_values.emplace_back(variable.key, value_to_json(*variable.old_value));
        }
        QJsonObject superglobal{{QStringLiteral("values"), Orrery::json_object(values)}};
        if (!old_values.empty())
            superglobal.insert(QStringLiteral("old_values"), Orrery::json_object(old_values));
        variables.insert(state.name, superglobal);
    }
    return QJsonObject{{QStringLiteral("request_id"), rid(request.request_id)}, {QStringLiteral("variables"), variables}};
}

// "total_time" is in milliseconds, through msec(). A memory limit of zero is left out rather than
// sent as 0.
QJsonObject Queue::rshutdown_document(const php::RShutdown& data)
{
    QJsonObject doc{
        {QStringLiteral("http_response_code"), data->http_response_code},
        {QStringLiteral("request_id"), rid(data->request_id)},
        {QStringLiteral("total_time"), msec(data->total_time)},
        {QStringLiteral("memory_usage"), qint64(data->memory_usage)},
        {QStringLiteral("memory_peak_usage"), qint64(data->memory_peak_usage)},
    };
    if (data->memory_limit != 0)
        doc.insert(QStringLiteral("memory_limit"), qint64(data->memory_limit));
    return doc;
}

QJsonObject Queue::functions_document(const kite::Functions& data)
{
    QJsonArray functions;
    for (const kite::FunctionStats& f : data->functions) {
        // The call count is narrowed to its low 32 bits and then read as signed, so 3000000000 is
        // sent as -1294967296.
        QJsonObject o{
            {QStringLiteral("type"), f.is_user ? QStringLiteral("USER") : QStringLiteral("INTERNAL")},
            {QStringLiteral("function_name"), f.function_name},
            {QStringLiteral("times_called"), int32_t(uint32_t(f.times_called))},
            {QStringLiteral("total_duration_inclusive"), msec(f.duration_inclusive)},
            {QStringLiteral("total_duration_exclusive"), msec(f.duration_exclusive)},
        };
        // Both conditions matter: an internal function gets no file or lines even if a location is
        // set, and a user function without a location is still listed.
        if (f.is_user && f.location) {
            o.insert(QStringLiteral("file_name"), f.location->file_name);
            o.insert(QStringLiteral("line_start"), f.location->line_start);
            o.insert(QStringLiteral("line_end"), f.location->line_end);
        }
        functions.append(o);
    }
    return QJsonObject{{QStringLiteral("request_id"), rid(data->request_id)}, {QStringLiteral("functions"), functions}};
}

// Gives one complete document per stored text, not one per entry or request: an entry with three
// valid texts adds three elements with the same key. Queue::notify() then sends each element as
// its own notification.
QJsonArray Queue::storage_documents(const kite::Storage& data)
{
    QJsonArray list;
    for (const kite::StorageEntry& entry : data->entries) {
        for (const QByteArray& text : entry.data) {
            if (const auto parsed = json_container(text)) {
                list.append(QJsonObject{{QStringLiteral("request_id"), rid(data->request_id)},
                                        {QStringLiteral("name_space"), data->name_space},
                                        {QStringLiteral("key"), entry.key},
                                        {QStringLiteral("data"), *parsed}});
            } else {
                // One unusable text does not stop the others: it is logged and the loop goes on.
                // The view is given its size, since a QByteArray may contain zero bytes, and the
                // text is escaped before it reaches the log.
                VLOG(VLogger::Warning, "Invalid KITE_STORAGE data '{}'",
                     VUtils::log_escape(std::string_view(text.constData(), size_t(text.size())), 64));
            }
        }
    }
    return list;
}

// Connections, transactions and queries are three flat lists joined by ids: a query names its
// connection and transaction by id instead of repeating them. Null entries are skipped in each
// list.
QJsonObject Queue::sql_queries_document(const kite::SqlQueries& data)
{
    QJsonArray connections;
    for (const kite::SqlConnection& c : data->connections) {
        if (!c)
            continue;
        connections.append(QJsonObject{{QStringLiteral("id"), qint64(c->id)},
                                       {QStringLiteral("dsn"), c->dsn},
                                       {QStringLiteral("type"), kite::connectionTypeName(c->type)}});
    }
    QJsonArray transactions;
    for (const kite::SqlTransaction& t : data->transactions) {
        if (!t)
            continue;
        QJsonObject o{{QStringLiteral("id"), qint64(t->id)}};
        if (t->parent)
            o.insert(QStringLiteral("parent_id"), qint64(t->parent->id));
        // Tests whether a count exists, not whether it is positive, so zero rows are sent as 0 and
        // an unknown count is left out.
        if (t->rows)
            o.insert(QStringLiteral("rows"), *t->rows);
        o.insert(QStringLiteral("duration"), msec(t->duration));
        transactions.append(o);
    }
    QJsonArray queries;
    for (const kite::SqlQuery& q : data->queries) {
        if (!q)
            continue;
        QJsonObject o;
        if (q->connection)
            o.insert(QStringLiteral("connection_id"), qint64(q->connection->id));
        // A query of type QueryTypeOther has no "type" member at all, while another type for which
        // queryTypeName() gives an empty name is sent as "undef".
        if (q->type != kite::QueryTypeOther) {
            const QString name = kite::queryTypeName(q->type);
            o.insert(QStringLiteral("type"), name.isEmpty() ? QStringLiteral("undef") : name);
        }
        // Only the lowest bit is looked at: flags 1 and 3 give "async", flags 2 gives no "flags"
        // member.
        if (q->flags & 1)
            o.insert(QStringLiteral("flags"), QJsonObject{{QStringLiteral("async"), true}});
        if (!q->sql_query.isEmpty())
            o.insert(QStringLiteral("sql_query"), q->sql_query);
        if (q->rows)
            o.insert(QStringLiteral("rows"), *q->rows);
        // Only the query's duration goes through valid(); a transaction's duration above is
        // written unchecked.
        if (valid(q->duration))
            o.insert(QStringLiteral("duration"), msec(q->duration));
        o.insert(QStringLiteral("status"), kite::queryStatusName(q->status));
        if (q->error)
            o.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), q->error->message}});
        if (q->transaction)
            o.insert(QStringLiteral("transaction_id"), qint64(q->transaction->id));
        if (q->stack_trace) {
            QJsonArray frames;
            for (const php::Function& frame : *q->stack_trace) {
                QJsonObject f = frame_object(frame);
                // The member shows that the frame had arguments, even if argument() rejects them
                // all and the array stays empty. Rejected ones leave no gap and keys are dropped,
                // so a position in the array need not be the argument's position in the call.
                if (!frame.function_args.empty()) {
                    QJsonArray args;
                    for (const auto& [key, value] : frame.function_args) {
                        if (const auto json = argument(value))
                            args.append(*json);
                    }
                    f.insert(QStringLiteral("function_args"), args);
                }
                frames.append(f);
            }
            o.insert(QStringLiteral("stack_trace"), frames);
        }
        queries.append(o);
    }
    QJsonObject doc{{QStringLiteral("request_id"), rid(data->request_id)}, {QStringLiteral("connections"), connections}};
    // Only the transactions are optional; connections and queries are present even as empty
    // arrays.
    if (!transactions.isEmpty())
        doc.insert(QStringLiteral("transactions"), transactions);
    doc.insert(QStringLiteral("queries"), queries);
    return doc;
}

} // namespace KiteMQ
