// The queue methods of the `jq` namespace, the queue attribute and import parsers, and the export
// objects.

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "jq_names.h"
#include "ox_jq_session.h"
#include "ox_jq_utils.h"

#include <QJsonArray>

#include <VLogger.h>

#include <cmath>
#include <limits>

namespace JQ {

namespace {

// The longest queue name the attribute parser takes.
constexpr int k_max_name = 256;

const QString k_ok = QStringLiteral("OK");

// The UTF-8 form of a value's text, as the name parsers read it.
std::string name_bytes(const QJsonValue& value)
{
    return Session::json_value_text(value).toStdString();
}

QString text_of(const QJsonValue& value)
{
    return Session::json_value_text(value);
}

// A whole JSON number within [low, INT32_MAX]; nothing for any other value.
std::optional<int> whole_number(const QJsonValue& value, qint64 low)
{
    const double d = value.toDouble();
    // The range test has to come before the cast, since converting an out-of-range double to int
    // is undefined. With `low` 1, 30.0 passes as 30, while 2.5, 0 and 2147483648 are refused.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(low) || d > double(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return int(d);
}

// One numeric member of "job_defaults": a number, then a whole one of at least `low`.
void put_number(const QJsonObject& defaults, const char* member, qint64 low, int code, Attributes& attrs)
{
    // An absent member stores nothing, so whoever reads `attrs` can tell "not given" from a given
    // 0.
    const QString key = QLatin1String(member);
    if (!defaults.contains(key))
        return;
    const QJsonValue value = defaults.value(key);
    // The '{}' stays in the text as the placeholder that throw_invalid fills with the offending
    // value. Both errors below share this prefix, and the range error only adds the bound to it.
    const std::string prefix = std::string("Invalid job '") + member + "' element value '{}'; expected a numeric value";
    if (!value.isDouble())
        throw_invalid(prefix, text_of(value));
    const std::optional<int> n = whole_number(value, low);
    // For whole numbers ">0" and "at least 1" are the same, so the suffix follows from `low`: 1
    // gives " >0" and 0 gives " >=0".
    if (!n)
        throw_invalid(prefix + (low > 0 ? " >0" : " >=0"), text_of(value));
    attrs.values.insert(code, *n);
}

// One name member of "job_defaults", read by its parser; `unknown` is the parser's no-match value.
void put_name(const QJsonObject& defaults, const char* member, int (*parse)(std::string_view), int unknown, int code,
              Attributes& attrs)
{
    const QString key = QLatin1String(member);
    if (!defaults.contains(key))
        return;
    const QJsonValue value = defaults.value(key);
    // There is no type check here: a value that isn't a string is judged by its text form. The
    // temporary string lives until the parser returns, so the parser may read its view but must
    // not keep it.
    const int n = parse(name_bytes(value));
    if (n == unknown)
        throw_invalid(std::string("Invalid job '") + member + "' element value '{}'", text_of(value));
    attrs.values.insert(code, n);
}

// Takes only a real JSON boolean. The number 1 and the string "true" are both refused instead of
// being converted.
void put_bool(const QJsonObject& defaults, const char* member, int code, Attributes& attrs)
{
    const QString key = QLatin1String(member);
    if (!defaults.contains(key))
        return;
    const QJsonValue value = defaults.value(key);
    if (!value.isBool())
        throw_invalid(std::string("Invalid job '") + member + "' element value '{}'; expected a boolean value",
                      text_of(value));
    attrs.values.insert(code, value.toBool());
}

// Each present member lands in the same `attrs` as the queue's own attributes, under its own job
// code. The first bad member throws, with the earlier ones already stored, so callers must drop
// `attrs` on failure.
void parse_job_defaults(const QJsonObject& defaults, Attributes& attrs)
{
    // The number after each parser is that parser's own no-match value, which differs between them
    // (4, 5 or 3 here). It must change together with the parser, or an unknown name would be
    // stored as if it were valid.
    put_name(defaults, "type", job_type_from_name, 4, Queue::job_type, attrs);
    put_name(defaults, "priority", priority_from_name, 4, Queue::job_priority, attrs);
    // The lower bound is 1 here, so a timeout of 0 is refused, while the retry count, delay and
    // cap below accept 0.
    put_number(defaults, "timeout", 1, Queue::job_timeout, attrs);
    put_number(defaults, "max_retry_count", 0, Queue::job_retry_count, attrs);
    put_name(defaults, "retry_delay_algo", retry_delay_algo_from_name, 5, Queue::job_retry_delay_algo, attrs);
    put_number(defaults, "retry_delay", 0, Queue::job_retry_delay, attrs);
    put_number(defaults, "retry_delay_cap", 0, Queue::job_retry_delay_cap, attrs);
    // Three outcomes have to stay distinct: an absent member stores nothing, null stores an
    // invalid QVariant under the key, and a string is stored as given. Whether the string names a
    // real zone isn't checked here.
    if (defaults.contains(QStringLiteral("timezone"))) {
        const QJsonValue value = defaults.value(QStringLiteral("timezone"));
        if (value.isNull())
            attrs.values.insert(Queue::job_timezone, QVariant()); // the directive's zone
        else if (value.isString())
            attrs.values.insert(Queue::job_timezone, value.toString());
        else
            throw_invalid("Invalid job 'timezone' element value '{}'; expected a string or null", text_of(value));
    }
    put_name(defaults, "http_method", http_method_from_name, 3, Queue::job_http_method, attrs);
    put_name(defaults, "http_content_type", content_type_from_name, 3, Queue::job_http_content_type, attrs);
    put_bool(defaults, "persist", Queue::job_persist, attrs);
    put_name(defaults, "persist_output", persist_output_from_name, 3, Queue::job_persist_output, attrs);
    put_bool(defaults, "validate_ssl", Queue::job_validate_ssl, attrs);
}

// Reads the queue's fields without locking, so the caller must hold the queue's lock, as
// rpc_get_queues does.
QJsonObject queue_list_entry(const QueueAttr& queue)
{
    QJsonObject entry{
        {QStringLiteral("id"), queue->id},
        {QStringLiteral("name"), queue->name},
        {QStringLiteral("jobs_count"), qint64(queue->jobs_count)},
        {QStringLiteral("priority"), QLatin1String(priority_name(int(queue->priority)))},
        {QStringLiteral("status"), QLatin1String(queue_status_name(int(queue->status)))},
    };
    // Written only when true: a client must read a missing "default" as false.
    if (queue->is_default)
        entry.insert(QStringLiteral("default"), true);
    return entry;
}

} // namespace

// --- Parameters ---------------------------------------------------------------------------------

QJsonObject Session::required_params(const QJsonObject& request)
{
    // Absent and malformed get separate errors. A "params" that is null or an array counts as
    // present and fails the object test below.
    if (!request.contains(QStringLiteral("params")))
        throw_invalid("Missing 'params' element");
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject())
        throw_invalid("Invalid 'params' element; expected an object");
    return params.toObject();
}

namespace {

// Callers test that "queue" is present before calling, so that a missing member gets its own
// treatment. An invalid QVariant is the sign that the value can't select a queue.
QVariant selector_member(const QJsonObject& params)
{
    const QJsonValue value = params.value(QStringLiteral("queue"));
    const QVariant selector = Session::queue_selector_from_json(value);
    if (!selector.isValid())
        throw_invalid("Invalid 'queue' element value '{}'", Session::json_value_text(value));
    return selector;
}

} // namespace

// Falls back to the configured default queue when "params" is absent or has no "queue". A selector
// that is present but bad still throws, so a mistake never turns into an action on the default
// queue: {"params":{}} uses the default, {"params":null} is an error.
QVariant Session::optional_queue(const QJsonObject& request) const
{
    if (!request.contains(QStringLiteral("params")))
        return m_args.default_queue_name;
    const QJsonObject params = required_params(request);
    if (!params.contains(QStringLiteral("queue")))
        return m_args.default_queue_name;
    return selector_member(params);
}

// The strict counterpart of optional_queue, for methods such as delete and export where the caller
// must say which queue is meant.
QVariant Session::required_queue(const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    if (!params.contains(QStringLiteral("queue")))
        throw_invalid("Missing 'queue' element");
    return selector_member(params);
}

// Shared by add, update and import, so it only checks the members that are present and requires
// none. Which ones must or must not be there is decided by the caller, from what ended up in
// `attrs`.
void Session::parse_queue_attributes(const VornPHPX::Session& /*session*/, const QJsonObject& object, Attributes& attrs)
{
    // The length is QString's count of UTF-16 units: 256 passes and 257 is refused. An empty name
    // gets through here, and rpc_add_queue rejects it itself.
    if (object.contains(QStringLiteral("name"))) {
        const QJsonValue value = object.value(QStringLiteral("name"));
        if (!value.isString())
            throw_invalid("Invalid 'name' element value; expected a string");
        // Refused whole, never cut: a cut name would be another queue's.
        if (value.toString().size() > k_max_name)
            throw_invalid("Too long 'name' element value; expected up to {} characters", QString::number(k_max_name));
        attrs.values.insert(Queue::name, value.toString());
    }
    if (object.contains(QStringLiteral("queue"))) {
        const QVariant selector = selector_member(object);
        // The selector is kept in its original form, and attrs.id is set as well only if it
        // converts to an integer. A selector of 7 gives both, while "mail" leaves attrs.id as it
        // was.
        attrs.values.insert(Queue::id, selector);
        bool ok = false;
        const qint64 id = selector.toLongLong(&ok);
        if (ok)
            attrs.id = id;
    }
    if (object.contains(QStringLiteral("suspended"))) {
        const QJsonValue value = object.value(QStringLiteral("suspended"));
        if (!value.isBool())
            throw_invalid("Invalid 'suspended' element; expected a boolean value");
        attrs.values.insert(Queue::suspended, value.toBool());
    }
    if (object.contains(QStringLiteral("priority"))) {
        const QJsonValue value = object.value(QStringLiteral("priority"));
        // 4 is the no-match value of priority_from_name, the same one the job default "priority"
        // is tested against.
        const int n = priority_from_name(name_bytes(value));
        if (n == 4)
            throw_invalid("Invalid 'priority' element value '{}'", text_of(value));
        attrs.values.insert(Queue::priority, n);
    }
    if (object.contains(QStringLiteral("retry_mode"))) {
        const QJsonValue value = object.value(QStringLiteral("retry_mode"));
        const int n = retry_mode_from_name(name_bytes(value));
        if (n == 2)
            throw_invalid("Invalid 'retry_mode' element value '{}'", text_of(value));
        attrs.values.insert(Queue::retry_mode, n);
    }
    if (object.contains(QStringLiteral("job_defaults"))) {
        const QJsonValue value = object.value(QStringLiteral("job_defaults"));
        if (!value.isObject())
            throw_invalid("Invalid 'job_defaults' element; expected an object");
        // The job defaults are flattened into the same `attrs`. The queue's priority and its jobs'
        // default priority don't collide because they use different codes.
        parse_job_defaults(value.toObject(), attrs);
    }
}

// Fills one entry from one queue definition: the default flag, the attributes, then the jobs in
// array order. It never touches the manager, so a definition that fails halfway has changed
// nothing but `entry`.
void Session::parse_queue_import(const VornPHPX::Session& session, const QJsonObject& object, QueueImport& entry)
{
    if (object.contains(QStringLiteral("default"))) {
        const QJsonValue value = object.value(QStringLiteral("default"));
        if (!value.isBool())
            throw_invalid("Invalid 'default' element; expected a boolean value");
        entry.is_default = value.toBool();
    }
    parse_queue_attributes(session, object, entry.attrs);
    // A definition without "jobs" is complete as it is, and the job list gets nothing added.
    if (!object.contains(QStringLiteral("jobs")))
        return;
    const QJsonValue jobs = object.value(QStringLiteral("jobs"));
    if (!jobs.isArray())
        throw_invalid("Invalid 'jobs' element; expected an array");
    for (const QJsonValue& job : jobs.toArray()) {
        if (!job.isObject())
            throw_invalid("Invalid job definition; expected an object");
        // Declared inside the loop so that each job starts empty. A shared object would carry one
        // job's members over into the next job that leaves them out.
        Attributes attrs;
        parse_job_definition(session, job.toObject(), attrs);
        entry.jobs.append(attrs);
    }
}

// --- Methods ------------------------------------------------------------------------------------

Session::Reply Session::rpc_are_queues_suspended(const VornPHPX::Session&, const QJsonObject& request)
{
    return make_response(request, m_manager->are_queues_suspended());
}

Session::Reply Session::rpc_suspend_queues(const VornPHPX::Session&, const QJsonObject& request)
{
    // The "OK" reply is built only once the manager call has returned, so an exception from it
    // never goes out as success. The other action methods keep the same order.
    m_manager->suspend_queues();
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_activate_queues(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->resume_queues();
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_get_queues(const VornPHPX::Session&, const QJsonObject& request)
{
    QJsonArray list;
    for (const QueueAttr& queue : m_manager->get_queues()) {
        // Each queue is locked just while its own entry is built, so the list isn't one consistent
        // snapshot: a queue may change after its entry is written. The unlock is done by hand, so
        // code added between the two calls must not leave early.
        queue->lock_for_read();
        list.append(queue_list_entry(queue));
        queue->unlock();
    }
    return make_response(request, list);
}

Session::Reply Session::rpc_export_queues(const VornPHPX::Session&, const QJsonObject& request)
{
    const QJsonObject metadata = export_metadata();
    QJsonArray queues;
    for (const QueueAttr& queue : m_manager->export_queues())
        queues.append(queue_export_json(queue));
    // The "queues" array here is the member rpc_import_queues reads, and that method doesn't look
    // at "metadata". The two must keep the same key.
    return make_response(request, QJsonObject{{QStringLiteral("metadata"), metadata}, {QStringLiteral("queues"), queues}});
}

Session::Reply Session::rpc_get_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    const QueueAttr queue = m_manager->get_queue(optional_queue(request));
    queue->lock_for_read();
    // The view is a finished copy made under the read lock, so the lock is already released when
    // the response is put together.
    const QJsonObject view = queue_to_json(queue, Details);
    queue->unlock();
    return make_response(request, view);
}

Session::Reply Session::rpc_is_queue_suspended(const VornPHPX::Session&, const QJsonObject& request)
{
    return make_response(request, m_manager->is_queue_suspended(optional_queue(request)));
}

Session::Reply Session::rpc_suspend_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->suspend_queue(optional_queue(request));
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_activate_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->resume_queue(optional_queue(request));
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_has_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    // The selector is required here: falling back to the default queue would answer a question the
    // client didn't ask.
    return make_response(request, m_manager->has_queue(required_queue(request)));
}

Session::Reply Session::rpc_export_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    // The selector is parsed first, so a bad request fails before any export work is done.
    const QVariant selector = required_queue(request);
    const QJsonObject metadata = export_metadata();
    const QJsonObject queue = queue_export_json(m_manager->export_queue(selector));
    return make_response(request, QJsonObject{{QStringLiteral("metadata"), metadata}, {QStringLiteral("queue"), queue}});
}

Session::Reply Session::rpc_delete_queue(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->delete_queue(required_queue(request));
    return make_response(request, k_ok);
}

namespace {

// Copies the id out under the read lock, so the add and update replies don't read the queue
// unlocked after the manager has handed it back.
qint64 id_of(const QueueAttr& queue)
{
    queue->lock_for_read();
    const qint64 id = queue->id;
    queue->unlock();
    return id;
}

} // namespace

Session::Reply Session::rpc_add_queue(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    Attributes attrs;
    parse_queue_attributes(session, params, attrs);
    if (!attrs.contains(Queue::name))
        throw_invalid("Missing 'name' parameter");
    if (attrs.value(Queue::name).toString().isEmpty())
        throw_invalid("Empty 'name' parameter");
    // The parser sets Queue::id from the "queue" member, so this refuses a request that selects a
    // queue while asking for a new one.
    if (attrs.contains(Queue::id))
        throw_invalid("Unexpected 'id' parameter");
    return make_response(request, id_of(m_manager->create_queue(attrs)));
}

Session::Reply Session::rpc_update_queue(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    Attributes attrs;
    parse_queue_attributes(session, params, attrs);
    // The target comes only from "queue". A "name" is just one of the attributes passed on, so a
    // request with a name alone is refused.
    if (!attrs.contains(Queue::id))
        throw_invalid("Missing 'queue' attribute");
    return make_response(request, id_of(m_manager->modify_queue(attrs)));
}

Session::Reply Session::rpc_import_queue(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    if (!params.contains(QStringLiteral("queue")))
        throw_invalid("Missing 'queue' element");
    // Here "queue" is a whole definition object, not the id or name that other methods take under
    // the same key, so the selector parsers aren't used.
    const QJsonValue queue = params.value(QStringLiteral("queue"));
    if (!queue.isObject())
        throw_invalid("Invalid 'queue' element; expected an object");
    QueueImport entry;
    parse_queue_import(session, queue.toObject(), entry);
    m_manager->import_queue(entry);
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_import_queues(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    if (!params.contains(QStringLiteral("queues")))
        throw_invalid("Missing 'queues' element");
    const QJsonValue queues = params.value(QStringLiteral("queues"));
    if (!queues.isArray())
        throw_invalid("Invalid 'queues' element; expected an array");
    const QJsonArray array = queues.toArray();
    QList<QueueImport> entries;
    entries.reserve(array.size());
    // All definitions are parsed before the manager is called once with the full list. If the
    // third of five is bad, the exception leaves before import_queues runs and none of the five
    // reaches the manager.
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            throw_invalid("Invalid 'queues' element value '{}'; expected an object", text_of(element));
        QueueImport entry;
        parse_queue_import(session, element.toObject(), entry);
        entries.append(entry);
    }
    m_manager->import_queues(entries);
    return make_response(request, k_ok);
}

} // namespace JQ
