/*
 * Turns monitor events and job-queue events into compact JSON of two kinds: payloads for URL
 * actions and attributes for OpenTelemetry. The public functions build a QJsonObject from shared
 * helpers, whose flags choose between the two kinds, and serialize it at the end. Payloads mostly
 * leave out what is empty, while attributes keep several members even then and are an empty byte
 * array for types they don't cover. Nothing is kept between calls and the inputs are only read, so
 * the functions can be called in any order.
 */
#include "ox_monitor_event_json.h"

#include "mon_names.h"
#include "ox_monitor_rule.h"

#include <rpcwire_json.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Monitor {

namespace {

using EventData = orrery::data::monitor::detail::Event;
using VValData = orrery::data::php::detail::VVal;
using orrery::data::php::Function;
using orrery::data::php::SourceLocation;

// The job type that stands for "none": job_object() leaves the type out for it unless told
// otherwise, and job_type_name() gives it as "undef".
constexpr int NoJobType = 4;

QByteArray compact(const QJsonObject& object)
{
    return RpcWire::compactJson(object);
}

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

// The parsed object or array of a JSON text; null for anything else.
QJsonValue parsed(const QByteArray& json)
{
    // Malformed text gives a null document, which is neither object nor array, so bad JSON ends as
    // null in the output instead of failing the whole event.
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue::Null;
}

void add_location(QJsonObject& object, const std::optional<SourceLocation>& location)
{
    // The file name and line come together or not at all. Of the line range only the start is
    // written.
    if (!location)
        return;
    object.insert(QStringLiteral("file_name"), location->file_name);
    object.insert(QStringLiteral("line_no"), location->line_start);
}

// A frame or function: its name (also when empty, if `empty_name`) and its location.
QJsonObject function_object(const Function& function, bool empty_name)
{
    QJsonObject object;
    // Without `empty_name`, a function with neither name nor location gives an empty object, which
    // monitor_event_payload() uses to leave the member out.
    if (empty_name || !function.function_name.isEmpty())
        object.insert(QStringLiteral("function_name"), function.function_name);
    add_location(object, function.location);
    return object;
}

QJsonArray stack_trace_array(const orrery::data::php::StackTrace& frames, bool empty_names)
{
    QJsonArray array;
    // A frame that has neither name nor location still takes its place as {}, so the array keeps
    // the number and order of the frames.
    for (const Function& frame : frames)
        array.append(function_object(frame, empty_names));
    return array;
}

bool has_frames(const orrery::data::monitor::Event& event)
{
    // An empty trace counts as none, so no document gets an empty "stack_trace" array.
    return event->stack_trace && !event->stack_trace->isEmpty();
}

QString php_version(const Request& request)
{
    return QStringLiteral("%1.%2.%3").arg(request.php_major_version).arg(request.php_minor_version).arg(request.php_release);
}

// The slow-function or slow-request duration of an event, when it is valid.
std::optional<VTime::Duration> valid_duration(const orrery::data::monitor::Event& event)
{
    std::optional<VTime::Duration> duration;
    // Goes by what the details hold, not by the event's type; the callers check the type first.
    if (const auto* slow = std::get_if<EventData::SlowFunctionExec>(&event->details))
        duration = slow->duration;
    else if (const auto* request = std::get_if<EventData::SlowRequest>(&event->details))
        duration = request->duration;
    // A duration that is not normalized counts as absent, and the callers then leave the member
    // out instead of writing a misleading number.
    if (duration && !duration->isNormalized())
        duration.reset();
    return duration;
}

qint64 memory_usage(const orrery::data::monitor::Event& event)
{
    const auto* memory = std::get_if<EventData::HighMemoryUsage>(&event->details);
    // Zero stands for details of another kind as well as for a real zero; the callers write
    // neither.
    return memory ? memory->memory_usage : 0;
}

// The job members both texts share: ids, names, type and target.
QJsonObject job_object(const JobQueueEvent& event, bool with_absent_type)
{
    QJsonObject job;
    job.insert(QStringLiteral("job_id"), qint64(event->job_id));
    if (event->job_name)
        job.insert(QStringLiteral("job_name"), *event->job_name);
    job.insert(QStringLiteral("queue_id"), qint64(event->queue_id));
    job.insert(QStringLiteral("queue_name"), event->queue_name);
    // Attributes ask for the type even when there is none and get "undef"; payloads drop the
    // member.
    if (with_absent_type || event->job_type != NoJobType)
        job.insert(QStringLiteral("type"), EventJson::job_type_name(event->job_type));
    // The target's meaning depends on the job type, so it appears as "url" for type 0 and "script"
    // for type 1. For other types it is not written.
    if (event->job_type == 0)
        job.insert(QStringLiteral("url"), event->target);
    else if (event->job_type == 1)
        job.insert(QStringLiteral("script"), event->target);
    if (event->reason)
        job.insert(QStringLiteral("reason"), *event->reason);
    return job;
}

// --- URL-action document parts ----------------------------------------------------------------

QJsonObject payload_function(const Function& function)
{
    QJsonObject object = function_object(function, false);
    QJsonArray args;
    for (const auto& [key, value] : function.function_args) {
        // The null test must stay first, as kind() is asked only of a key that holds something.
        if (key.isNull() || key.kind() == VValData::KindUndefined)
            continue;
        const QJsonValue converted = EventJson::php_value(value, true);
        // Arguments are written without their keys and nulls are dropped, so positions in the
        // array are not argument positions: 1, null, "a" becomes [1,"a"].
        if (!converted.isNull())
            args.append(converted);
    }
    if (!args.isEmpty())
        object.insert(QStringLiteral("function_args"), args);
    return object;
}

QJsonObject payload_error(const EventData::PhpError& error)
{
    QJsonObject object;
    if (!error.message.isEmpty())
        object.insert(QStringLiteral("message"), error.message);
    // Written whatever its value, so an error object is never empty, even for a
    // default-constructed error.
    object.insert(QStringLiteral("error_type"), error.error_type);
    if (!error.error_type_str.isEmpty())
        object.insert(QStringLiteral("error_type_str"), error.error_type_str);
    add_location(object, error.location);
    return object;
}

QJsonObject payload_custom(const EventData::CustomEvent& custom)
{
    QJsonObject object;
    if (!custom.type.isEmpty())
        object.insert(QStringLiteral("type"), custom.type);
    if (!custom.text.isEmpty())
        object.insert(QStringLiteral("text"), custom.text);
    // Only missing or undefined data is left out. Data of a kind that php_value() can't express
    // still appears, as null, because QJsonObject::insert() keeps nulls.
    if (!custom.user_data.isNull() && custom.user_data.kind() != VValData::KindUndefined)
        object.insert(QStringLiteral("user_data"), EventJson::php_value(custom.user_data, true));
    return object;
}

QJsonObject payload_variables(const Request& request)
{
    QJsonObject variables;
    const Request::SuperglobalTable superglobals = request.superglobal_table();
    for (auto table = superglobals.cbegin(); table != superglobals.cend(); ++table) {
        QJsonObject values;
        for (auto v = table.value().cbegin(); v != table.value().cend(); ++v)
            values.insert(v.key(), EventJson::superglobal_value(v.value()));
        // A superglobal without values is left out, and with no superglobals left the caller omits
        // "variables" too. Single values that convert to null are kept, so their names still show.
        if (!values.isEmpty())
            variables.insert(table.key(), values);
    }
    return variables;
}

} // namespace

double EventJson::time_sec(const VTime::Timestamp& time)
{
    // Rounds to the nearest microsecond: 123456500 ns gives 123457. A round-up to a full second
    // carries by the addition: 10 s and 999999500 ns give 1000000 microseconds and so 11.0. For
    // present-day Unix times a double resolves about 0.24 microseconds, so the rounded digits
    // survive.
    const qint64 usec = time.nsec / 1000 + (time.nsec % 1000 >= 500 ? 1 : 0);
    return double(time.sec) + double(usec) / 1e6;
}

double EventJson::duration_sec(const VTime::Duration& duration)
{
    // Not rounded to microseconds as time_sec() does; 1 s and 250000000 ns give 1.25.
    return double(duration.sec) + double(duration.nsec) / 1e9;
}

QJsonValue EventJson::php_value(const orrery::data::php::VVal& value, bool with_double)
{
    // Must come before the value is dereferenced below.
    if (value.isNull())
        return QJsonValue::Null;
    const VValData::Value& v = value->value;
    // Each case has to read the alternative its kind names; std::get throws
    // std::bad_variant_access on a mismatch.
    switch (value.kind()) {
    case VValData::KindBool:
        return std::get<bool>(v);
    case VValData::KindInteger:
        return qint64(std::get<int64_t>(v));
    case VValData::KindDouble:
        // Payloads pass true and get the number, attributes pass false and get null. This concerns
        // only a value that is itself a double: numbers inside a JSON value pass through parsed()
        // unchanged.
        return with_double ? QJsonValue(std::get<double>(v)) : QJsonValue(QJsonValue::Null);
    case VValData::KindString:
        return text(std::get<std::string>(v));
    case VValData::KindJson:
        return parsed(std::get<QByteArray>(v));
    // Undefined and kinds without a case above become null; callers that must tell undefined from
    // null check the kind beforehand.
    default:
        return QJsonValue::Null;
    }
}

QJsonValue EventJson::superglobal_value(const VVariant& value)
{
    // The pointers from get_if are dereferenced unchecked, so each case must ask for exactly the
    // type its kind stands for.
    switch (value.kind()) {
    case VVariant::KindBool:
        return *value.get_if<bool>();
    case VVariant::KindInt32:
        return qint64(*value.get_if<int32_t>());
    case VVariant::KindUInt32:
        // QJsonValue has no unsigned constructor; the 64-bit signed type holds the full range, so
        // 4294967295 stays positive.
        return qint64(*value.get_if<uint32_t>());
    case VVariant::KindInt64:
        return qint64(*value.get_if<int64_t>());
    case VVariant::KindUInt64:
        return qint64(*value.get_if<uint64_t>());
    case VVariant::KindDouble:
        return *value.get_if<double>();
    case VVariant::KindString:
        return text(*value.get_if<std::string>());
    case VVariant::KindJson:
        return parsed(QByteArray::fromStdString(value.get_if<VVariant::Json>()->text));
    default:
        return QJsonValue::Null;
    }
}

QString EventJson::job_type_name(int job_type)
{
    // The numbers must agree with job_object(), which treats 0 and 1 specially, and with
    // NoJobType, which falls to the default.
    switch (job_type) {
    case 0:
        return QStringLiteral("http");
    case 1:
        return QStringLiteral("cli");
    case 2:
        return QStringLiteral("php-cli");
    case 3:
        return QStringLiteral("ext");
    default:
        return QStringLiteral("undef");
    }
}

// --- URL-action documents ---------------------------------------------------------------------

QByteArray EventJson::monitor_event_payload(const Request& request, const orrery::data::monitor::Event& event,
                                            int severity, qint64 event_id, qint64 issue_id)
{
    // QJsonObject sorts its members by key, so the order of the inserts doesn't decide the order
    // in the output.
    QJsonObject doc;
    doc.insert(QStringLiteral("event_id"), event_id);
    doc.insert(QStringLiteral("issue_id"), issue_id);
    doc.insert(QStringLiteral("request_id"), qint64(request.request_id.value()));
    doc.insert(QStringLiteral("name"), event->name);
    // An unknown type and, below, a severity of none are shown by the member's absence, not by a
    // special value.
    if (event->type != EventData::UnknownType)
        doc.insert(QStringLiteral("type"), text(rule_type_to_string(event->type)));
    if (severity != Severity::None)
        doc.insert(QStringLiteral("severity"), text(severity_to_string(severity)));
    // Nanoseconds outside 0 to 999999999 make the time invalid, and it is left out rather than
    // rounded into some other moment.
    if (event->time.nsec >= 0 && event->time.nsec <= 999'999'999)
        doc.insert(QStringLiteral("time_sec"), time_sec(event->time));
    doc.insert(QStringLiteral("request"), QJsonObject{{QStringLiteral("url"), request.url},
                                                      {QStringLiteral("php_version"), php_version(request)},
                                                      {QStringLiteral("node_name"), request.node_name},
                                                      {QStringLiteral("pid"), request.pid}});
    if (event->function) {
        // Can come back empty, when the function has no name, location or convertible arguments.
        const QJsonObject function = payload_function(*event->function);
        if (!function.isEmpty())
            doc.insert(QStringLiteral("function"), function);
    }
    // A PHP error event gets its "error" member even when the details hold no error: a default one
    // is written then, so a receiver can rely on the member for this type.
    if (event->type == EventData::PhpErrorType) {
        const auto* error = std::get_if<EventData::PhpError>(&event->details);
        doc.insert(QStringLiteral("error"), payload_error(error ? *error : EventData::PhpError{}));
    }
    // Not tied to a type: any event that carries frames gets them here, unlike in the attributes.
    if (has_frames(event))
        doc.insert(QStringLiteral("stack_trace"), stack_trace_array(*event->stack_trace, false));
    if (event->type == EventData::CustomEventType) {
        if (const auto* custom = std::get_if<EventData::CustomEvent>(&event->details)) {
            const QJsonObject object = payload_custom(*custom);
            if (!object.isEmpty())
                doc.insert(QStringLiteral("custom"), object);
        }
    }
    const QJsonObject variables = payload_variables(request);
    if (!variables.isEmpty())
        doc.insert(QStringLiteral("variables"), variables);
    // Both the type and the details must fit: the type admits the member and valid_duration()
    // supplies the number, or nothing if the details are of another kind.
    if (event->type == EventData::SlowFunctionExecType || event->type == EventData::SlowRequestType) {
        if (const auto duration = valid_duration(event))
            doc.insert(QStringLiteral("duration_sec"), duration_sec(*duration));
    }
    if (event->type == EventData::HighMemoryUsageType && memory_usage(event) > 0)
        doc.insert(QStringLiteral("memory_usage_bytes"), memory_usage(event));
    return compact(doc);
}

QByteArray EventJson::jobqueue_event_payload(const JobQueueEvent& event, const Rule& rule, int severity,
                                             qint64 event_id, qint64 issue_id)
{
    // The members added from here to "task_id" and "retry_count" are for payloads only; attributes
    // use the shared job members alone.
    QJsonObject job = job_object(event, false);
    if (event->exec_delay)
        job.insert(QStringLiteral("exec_delay_sec"), duration_sec(*event->exec_delay));
    // Holds the name of whichever status was set; an undefined status leaves the member out.
    if (event->status != JQ::Job::Undefined)
        job.insert(QStringLiteral("exec_failure"), QString::fromLatin1(JQ::status_name(event->status)));
    if (event->output)
        job.insert(QStringLiteral("output"), QString::fromUtf8(*event->output));
    job.insert(QStringLiteral("task_id"), qint64(event->task_id));
    if (event->retry_count > 0)
        job.insert(QStringLiteral("retry_count"), event->retry_count);

    QJsonObject doc;
    doc.insert(QStringLiteral("event_id"), event_id);
    doc.insert(QStringLiteral("issue_id"), issue_id);
    // Name and type come from the rule that matched, whereas monitor_event_payload() takes them
    // from the event itself.
    doc.insert(QStringLiteral("name"), rule.name());
    doc.insert(QStringLiteral("type"), text(rule_type_to_string(rule.type())));
    if (severity != Severity::None)
        doc.insert(QStringLiteral("severity"), text(severity_to_string(severity)));
    doc.insert(QStringLiteral("time_sec"), time_sec(event->time));
    doc.insert(QStringLiteral("job"), job);
    return compact(doc);
}

// --- OpenTelemetry attributes -----------------------------------------------------------------

QByteArray EventJson::monitor_event_attributes(qint64 issue_id, const orrery::data::monitor::Event& event,
                                               const Request& request)
{
    const int type = event->type;
    // Relies on the numeric order of the event types: those from slow function to custom event are
    // covered, others give an empty result. A new type numbered outside this range gets no
    // attributes until the test is widened.
    if (type < EventData::SlowFunctionExecType || type > EventData::CustomEventType)
        return QByteArray();

    QJsonObject doc;
    doc.insert(QStringLiteral("issue_id"), issue_id);
    doc.insert(QStringLiteral("request_id"), qint64(request.request_id.value()));
    doc.insert(QStringLiteral("type"), text(rule_type_to_string(type)));
    doc.insert(QStringLiteral("name"), event->name);

    QJsonObject request_object{{QStringLiteral("php_version"), php_version(request)},
                               {QStringLiteral("url"), request.url}};
    // Left out when empty, while the payload writes the node name regardless and adds the process
    // id.
    if (!request.node_name.isEmpty())
        request_object.insert(QStringLiteral("node_name"), request.node_name);
    doc.insert(QStringLiteral("request"), request_object);

    // Only these two types get the function, with its name even if empty. Its arguments are left
    // out, because function_object() doesn't read them.
    if ((type == EventData::SlowFunctionExecType || type == EventData::FunctionErrorType) && event->function)
        doc.insert(QStringLiteral("function"), function_object(*event->function, true));
    if (type == EventData::FunctionErrorType && has_frames(event))
        doc.insert(QStringLiteral("stack_trace"), stack_trace_array(*event->stack_trace, true));
    if (type == EventData::SlowFunctionExecType || type == EventData::SlowRequestType) {
        // Milliseconds here, where the payload has seconds: 1 s and 500000000 ns give 1000 + 500 =
        // 1500.
        if (const auto duration = valid_duration(event))
            doc.insert(QStringLiteral("exec_time_msec"), double(duration->sec) * 1000 + double(duration->nsec) / 1e6);
    }
    if (type == EventData::HighMemoryUsageType && memory_usage(event) != 0)
        doc.insert(QStringLiteral("memory_usage_bytes"), memory_usage(event));
    if (type == EventData::PhpErrorType) {
        const auto* found = std::get_if<EventData::PhpError>(&event->details);
        // A default error stands in when the details hold none. All three members are written even
        // when empty; only the location may be missing.
        const EventData::PhpError error = found ? *found : EventData::PhpError{};
        QJsonObject object{{QStringLiteral("error_type"), error.error_type},
                           {QStringLiteral("error_type_str"), error.error_type_str},
                           {QStringLiteral("message"), error.message}};
        add_location(object, error.location);
        doc.insert(QStringLiteral("error"), object);
    }
    if (type == EventData::CustomEventType) {
        QJsonObject object;
        if (const auto* custom = std::get_if<EventData::CustomEvent>(&event->details)) {
            if (!custom->text.isEmpty())
                object.insert(QStringLiteral("text"), custom->text);
            if (!custom->type.isEmpty())
                object.insert(QStringLiteral("type"), custom->type);
            // With false, user data that is a plain double is written as null.
            if (!custom->user_data.isNull() && custom->user_data.kind() != VValData::KindUndefined)
                object.insert(QStringLiteral("user_data"), php_value(custom->user_data, false));
        }
        // Inserted even when empty, so a custom event has a "custom" member here in every case;
        // the payload drops an empty one.
        doc.insert(QStringLiteral("custom"), object);
    }
    return compact(doc);
}

QByteArray EventJson::jobqueue_event_attributes(qint64 issue_id, int rule_type, const JobQueueEvent& event,
                                                const Rule& rule)
{
    // The type is taken from `rule_type` and the name from `rule`, so the caller has to pass a
    // matching pair. Rule types other than these two give an empty result.
    if (rule_type != RuleType::JqExecDelay && rule_type != RuleType::JqExecFailure)
        return QByteArray();
    QJsonObject doc;
    doc.insert(QStringLiteral("issue_id"), issue_id);
    doc.insert(QStringLiteral("type"), text(rule_type_to_string(rule_type)));
    doc.insert(QStringLiteral("name"), rule.name());
    // The delay stands at the top level and only for a delay rule; in the payload it is inside
    // "job" whatever the rule.
    if (rule_type == RuleType::JqExecDelay && event->exec_delay)
        doc.insert(QStringLiteral("exec_delay_sec"), duration_sec(*event->exec_delay));
    doc.insert(QStringLiteral("job"), job_object(event, true));
    return compact(doc);
}

} // namespace Monitor
