// The job methods of the `jq` namespace, the job definition parser, the history and task reads and
// the cron test.

#include "ox_jq_args.h"
#include "ox_jq_db.h"
#include "ox_jq_exception.h"
#include "jq_names.h"
#include "ox_jq_session.h"
#include "ox_jq_utils.h"

#include <rpcwire_message.h>

#include <iusermanager.h>
#include <ox_utils.h>
#include <rpcwire_cursor.h>

#include <QJsonArray>
#include <QReadLocker>

#include <VLogger.h>

#include <cmath>
#include <limits>

namespace JQ {

namespace {

using VornPHPX::IUserManager;

// The result of the job methods that have no value of their own to answer: delete, suspend,
// activate, run now and import. Adding and updating a job answer the job's ID instead.
const QString k_ok = QStringLiteral("OK");

// The longest job name the parser takes, in UTF-16 code units.
constexpr int k_max_name = 256;
// The largest second of the history's time filter whose microseconds still fit 64 bits.
constexpr qint64 k_max_history_second = 9223372036853LL;

QString text_of(const QJsonValue& value)
{
    return Session::json_value_text(value);
}

// A JSON number truncated toward zero, clamped to the 64-bit range.
qint64 truncated(double d)
{
    // NaN fails both range comparisons below and would reach the cast, where the conversion is
    // undefined; it counts as 0 instead.
    if (std::isnan(d))
        return 0;
    const double t = std::trunc(d);
    // Casting a double outside the target range is undefined in C++, so both ends are cut off
    // first. The literal is not representable as a double and rounds up to 2^63, which no longer
    // fits, hence `>=`. Within the range 7.9 gives 7 and -0.5 gives 0, so a caller that refuses
    // negative numbers after this call still accepts -0.5.
    if (t >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (t <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(t);
}

// A JSON number without a fraction that fits 64 bits; -1 for every other value.
qint64 whole_or_minus_one(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    // 3.0 passes as 3, while 3.5 and 2^63 are refused; -2^63 is exact as a double and still fits.
    // A real -1 looks the same as a refused value, so the result suits callers whose lowest
    // accepted number is 0 or more, as in `id_member`.
    if (!std::isfinite(d) || d != std::trunc(d) || d >= 9223372036854775807.0 || d < -9223372036854775808.0)
        return -1;
    return qint64(d);
}

// A number member of a definition that must be whole and lie within [low, INT32_MAX].
void put_count(const QJsonObject& object, const char* member, qint64 low, int code, Attributes& attrs)
{
    const QString key = QLatin1String(member);
    // An absent member leaves no entry, here and in the other put helpers. Later steps depend on
    // this: `attrs.contains()` and `given_type` tell a member that was not given from one that
    // was.
    if (!object.contains(key))
        return;
    const QJsonValue value = object.value(key);
    const std::string prefix = std::string("Invalid '") + member + "' element value '{}'; expected a numeric value";
    if (!value.isDouble())
        throw_invalid(prefix, text_of(value));
    const double d = value.toDouble();
    // Doubles hold both limits exactly, so the cast to int below cannot overflow: 2147483648 is
    // refused. With `low` 1, as for 'timeout', 0 is refused and the message ends in " >0"; with
    // `low` 0, as for 'retry_delay', 0 is stored.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(low) || d > double(std::numeric_limits<qint32>::max()))
        throw_invalid(prefix + (low > 0 ? " >0" : " >=0"), text_of(value));
    attrs.values.insert(code, int(d));
}

// A name member read by its parser; `unknown` is the parser's no-match value.
void put_name(const QJsonObject& object, const char* member, int (*parse)(std::string_view), int unknown, int code,
              Attributes& attrs)
{
    const QString key = QLatin1String(member);
    if (!object.contains(key))
        return;
    const QJsonValue value = object.value(key);
    // A value that is not a string takes the no-match number, so it ends in the same refusal as an
    // unknown name. `unknown` has to agree with the parser that is passed, 4 for 'type' but 5 for
    // 'retry_delay_algo'; with another number an unmatched name would be stored as if it were a
    // value.
    const int n = value.isString() ? parse(until_nul(value.toString().toUtf8())) : unknown;
    if (n == unknown)
        throw_invalid(std::string("Invalid '") + member + "' element value '{}'", text_of(value));
    attrs.values.insert(code, n);
}

// Stores the string as it came, an empty one included. A second call with the same `code` replaces
// the first value, which is how 'script' and 'url' share one attribute. The refusal does not quote
// the value.
void put_text(const QJsonObject& object, const char* member, int code, Attributes& attrs)
{
    const QString key = QLatin1String(member);
    if (!object.contains(key))
        return;
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw_invalid(std::string("Invalid '") + member + "' element value; expected a string");
    attrs.values.insert(code, value.toString());
}

// Stores the object as one variant map under `code`, replacing a map already there rather than
// merging into it. With both 'env' and 'http_headers' given, just the headers remain. The values
// inside the object are not checked here.
void put_map(const QJsonObject& object, const char* member, int code, Attributes& attrs)
{
    const QString key = QLatin1String(member);
    if (!object.contains(key))
        return;
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        throw_invalid(std::string("Invalid '") + member + "' element value; expected an object");
    attrs.values.insert(code, value.toObject().toVariantMap());
}

// Turns a 'schedule' object into either a single execution time or a cron expression. The members
// are tested in the order 'unix_time', 'date_time', 'cron', and the first one present decides; the
// later ones are then not read. An object with none of them stores no time, but may still carry a
// 'timezone'.
void parse_schedule(const QJsonObject& schedule, Attributes& attrs)
{
    // Taken once, so that the reference for parsing and the test for the past use the same
    // instant. A time equal to it is accepted.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString unix_key = QStringLiteral("unix_time");
    const QString date_key = QStringLiteral("date_time");
    const QString cron_key = QStringLiteral("cron");
    if (schedule.contains(unix_key)) {
        const QJsonValue value = schedule.value(unix_key);
        if (!value.isDouble())
            throw_invalid("Invalid schedule 'unix_time' element value '{}'; expected a numeric value", text_of(value));
        // A time that does not parse shares the refusal of a past one, with empty text in the
        // quotes because there is no valid date to print.
        const QDateTime time = Session::parse_date_time(value.toVariant(), now);
        if (!time.isValid() || time < now)
            throw_invalid("Invalid schedule 'unix_time' element value '{}'; it is in the past",
                          time.isValid() ? time.toString(Qt::ISODateWithMs) : QString());
        attrs.values.insert(Job::exec_time, time);
    } else if (schedule.contains(date_key)) {
        const QJsonValue value = schedule.value(date_key);
        const QDateTime time = Session::parse_date_time(value.toVariant(), now);
        if (!time.isValid())
            throw_invalid("Invalid schedule 'date_time' element value '{}'; expected an ISO 8601 string", text_of(value));
        if (time < now)
            throw_invalid("Invalid schedule 'date_time' element value '{}'; it is in the past",
                          time.toString(Qt::ISODateWithMs));
        attrs.values.insert(Job::exec_time, time);
    } else if (schedule.contains(cron_key)) {
        // The text stored below is the same text that was checked; the parsed schedule itself is
        // dropped at the end of the branch.
        const QString text = text_of(schedule.value(cron_key));
        // Refuses day combinations that never occur: such a job would never run.
        const CronSchedule cron(text.toStdString(), true);
        if (!cron.isValid()) {
            // The schedule's text may quote the expression: both reach the log escaped.
            throw_invalid("Invalid schedule 'cron' element value '{}'; {}", text,
                          QString::fromStdString(cron.errorText()));
        }
        attrs.values.insert(Job::cron_schedule, text);
    }
    // Reached after each of the branches above, so a definition may give a zone without 'cron',
    // for example an update that changes nothing else in the schedule.
    const QString zone_key = QStringLiteral("timezone");
    if (!schedule.contains(zone_key))
        return;
    // The test looks at the members, not at the branch taken: 'timezone' next to 'unix_time' is
    // refused even if 'cron' is given as well.
    if (schedule.contains(unix_key) || schedule.contains(date_key))
        throw_invalid("The schedule 'timezone' element applies to recurring ('cron') schedules only");
    const QJsonValue zone = schedule.value(zone_key);
    // Null stores an entry with an invalid QVariant, so `attrs.contains(Job::timezone)` is true
    // although there is no zone. That keeps "set to null" distinct from a member that was left
    // out.
    if (zone.isNull())
        attrs.values.insert(Job::timezone, QVariant());
    else if (zone.isString())
        attrs.values.insert(Job::timezone, zone.toString());
    else
        throw_invalid("Invalid schedule 'timezone' element value '{}'; expected a string or null", text_of(zone));
}

// The ID of the single-job family and of jq.get_task.
enum class IdRule {
    Truncated, // any number, toward zero, at least 0
    WholeFrom0,
    WholeFrom1,
};

// Reads the 'id' member under one of the three rules and throws when it does not fit. `required`
// merely chooses the message for an absent member: without it the lookup yields an undefined
// value, which is not a number and is refused by the rule itself. No caller gets an ID below the
// rule's minimum.
qint64 id_member(const QJsonObject& params, IdRule rule, bool required)
{
    const QString key = QStringLiteral("id");
    if (required && !params.contains(key))
        throw_invalid("Missing 'id' element");
    const QJsonValue value = params.value(key);
    if (rule == IdRule::Truncated) {
        if (!value.isDouble())
            throw_invalid("Invalid 'id' element value '{}'; expected a numeric value", text_of(value));
        // 7.9 addresses job 7 under this rule, whereas the whole-number rules refuse it.
        const qint64 id = truncated(value.toDouble());
        if (id < 0)
            throw_invalid("Invalid 'id' element value '{}'; expected a numeric value >=0", text_of(value));
        return id;
    }
    // The helper's -1 lies below both minimums, so text, fractions and out-of-range numbers all
    // end in the refusal below. An ID of 0 passes `WholeFrom0` and fails `WholeFrom1`.
    const qint64 id = whole_or_minus_one(value);
    const qint64 low = rule == IdRule::WholeFrom1 ? 1 : 0;
    if (id < low)
        throw_invalid(low > 0 ? "Invalid 'id' element value '{}'; expected a numeric value >0"
                              : "Invalid 'id' element value '{}'; expected a numeric value >=0",
                      text_of(value));
    return id;
}

// A value converted as a variant to an integer; nothing when it does not convert.
std::optional<qint64> variant_int(const QJsonValue& value, bool wide)
{
    const QVariant v = value.toVariant();
    bool ok = false;
    // The conversion is QVariant's and therefore looser than `whole_or_minus_one`: the string "12"
    // is accepted as 12. `wide` selects the 64-bit conversion, used for IDs and times; the counts
    // use the int one.
    const qint64 n = wide ? v.toLongLong(&ok) : qint64(v.toInt(&ok));
    if (!ok)
        return std::nullopt;
    return n;
}

// Quotes a refused value in its variant form, the form `variant_int` tried to convert.
QString variant_text(const QJsonValue& value)
{
    return value.toVariant().toString();
}

// The statuses of one history status name; refused names throw without a log line.
QSet<Job::Status> history_status_set(const QJsonValue& name)
{
    // A name that is not a string becomes empty text, matches none of the names and is refused
    // with empty quotes.
    const QString text = name.isString() ? name.toString() : QString();
    if (text == QLatin1String("succeeded"))
        return history_statuses(HistoryOutcome::Succeeded);
    if (text == QLatin1String("failed"))
        return history_statuses(HistoryOutcome::Failed);
    if (text == QLatin1String("deleted"))
        return history_statuses(HistoryOutcome::Deleted);
    if (text == QLatin1String("unknown"))
        return history_statuses(HistoryOutcome::Unknown);
    throw Exception(QStringLiteral("Invalid job status value '%1'").arg(text).toStdString(), Exception::InvalidArgument);
}

// Copies the members present into `out` and leaves the other fields as they were. It throws at the
// first refused member, when `out` may already be partly filled; the caller's filter is a local
// that is dropped then.
void parse_history_filter(const QJsonObject& filter, HistoryFilter& out)
{
    if (filter.contains(QStringLiteral("queue"))) {
        const QJsonValue value = filter.value(QStringLiteral("queue"));
        out.queue = Session::queue_selector_from_json(value);
        // Refused rather than read as "every queue": the caller asked for one queue.
        if (!out.queue.isValid())
            throw_invalid("Invalid 'queue' element value '{}'", text_of(value));
    }
    if (filter.contains(QStringLiteral("job_id"))) {
        const QJsonValue value = filter.value(QStringLiteral("job_id"));
        const std::optional<qint64> id = variant_int(value, true);
        if (!id)
            throw_invalid("Invalid filter 'job_id' value '{}'", variant_text(value));
        out.job_id = *id;
    }
    if (filter.contains(QStringLiteral("recurring"))) {
        const QJsonValue value = filter.value(QStringLiteral("recurring"));
        if (!value.isBool())
            throw_invalid("Invalid filter 'recurring' value '{}'; expected a boolean value", text_of(value));
        out.recurring = value.toBool();
    }
    if (filter.contains(QStringLiteral("status"))) {
        const QJsonValue value = filter.value(QStringLiteral("status"));
        if (value.isString()) {
            // The sets are united, so ["failed", "deleted"] selects the statuses of both and a
            // repeated name changes nothing. An empty array adds no status.
            out.statuses += history_status_set(value);
        } else if (value.isArray()) {
            for (const QJsonValue& name : value.toArray())
                out.statuses += history_status_set(name);
        } else {
            throw Exception("Invalid status value; expected a string or an array", Exception::InvalidArgument);
        }
    }
    const auto second = [&](const char* member, const char* message, std::optional<qint64>& field) {
        const QString key = QLatin1String(member);
        if (!filter.contains(key))
            return;
        const QJsonValue value = filter.value(key);
        const std::optional<qint64> n = variant_int(value, true);
        // The limit leaves room for a whole second of microseconds: 9223372036853 * 1000000 +
        // 999999 is below 2^63, while the same sum for 9223372036854 is above it. Negative times
        // are refused as well.
        if (!n || *n < 0 || *n > k_max_history_second)
            throw_invalid(message, variant_text(value));
        field = *n;
    };
    second("time_from", "Invalid filter 'time_from' value '{}'", out.time_from);
    second("time_to", "Invalid filter 'time_to' value '{}'", out.time_to);
}

// The task's view under the task's and its job copy's read locks.
QJsonObject task_view(const Task& task, Session::ViewMode mode)
{
    task.lock_for_read();
    // The handle is taken under the task's lock and may be empty. The locks are acquired task
    // first, then copy, and both stay held while the view is built, because it reads fields of
    // both records.
    const JobDef copy = task->job_copy;
    if (copy)
        copy->lock_for_read();
    const QJsonObject view = Session::task_to_json(task, mode);
    if (copy)
        copy->unlock();
    task.unlock();
    return view;
}

// Builds the view under the job's read lock and returns it after the unlock. The JSON object is
// independent of the record, so the reply can be assembled without holding the lock.
QJsonObject job_view(const JobDef& job, Session::ViewMode mode)
{
    job->lock_for_read();
    const QJsonObject view = Session::job_to_json(job, mode);
    job->unlock();
    return view;
}

// Reads the ID under the job's own lock, for the replies of `rpc_add_job` and `rpc_update_job`.
qint64 job_id_of(const JobDef& job)
{
    job->lock_for_read();
    const qint64 id = job->id;
    job->unlock();
    return id;
}

// The type the definition itself names, or nothing, so that a caller can fall back to another
// source. The cast relies on `put_name` having refused unknown type names before they were stored.
std::optional<JobType> given_type(const Attributes& attrs)
{
    if (!attrs.contains(Job::type))
        return std::nullopt;
    return JobType(attrs.value(Job::type).toInt());
}

} // namespace

// --- The definition parser ---------------------------------------------------------------------

void Session::parse_job_definition(const VornPHPX::Session& /*session*/, const QJsonObject& object, Attributes& attrs)
{
    // The ID goes to two places: the entry in `values` shows that it was given, and `attrs.id` is
    // what `rpc_update_job` looks the job up by. Code that drops the ID has to reset both, as
    // `rpc_add_job` does.
    if (object.contains(QStringLiteral("id"))) {
        const QJsonValue value = object.value(QStringLiteral("id"));
        if (!value.isDouble())
            throw_invalid("Invalid 'id' element value '{}'; expected a numeric value", text_of(value));
        const qint64 id = truncated(value.toDouble());
        if (id < 0)
            throw_invalid("Invalid 'id' element value '{}'; expected a numeric value >=0", text_of(value));
        attrs.values.insert(Job::id, id);
        attrs.id = id;
    }
    if (object.contains(QStringLiteral("name"))) {
        const QJsonValue value = object.value(QStringLiteral("name"));
        if (!value.isString())
            throw_invalid("Invalid 'name' element; expected a string");
        const QString name = value.toString();
        // `size()` counts UTF-16 code units, so a character outside the basic plane counts twice:
        // 256 units pass, 257 are refused.
        if (name.size() > k_max_name)
            throw_invalid("Too long 'name' element value; expected up to {} characters", QString::number(k_max_name));
        // An empty name is accepted but leaves no entry, as if the member had not been given.
        if (!name.isEmpty())
            attrs.values.insert(Job::name, name);
    }
    put_name(object, "type", job_type_from_name, 4, Job::type, attrs);
    if (object.contains(QStringLiteral("queue"))) {
        const QJsonValue value = object.value(QStringLiteral("queue"));
        const QVariant selector = queue_selector_from_json(value);
        if (!selector.isValid())
            throw_invalid("Invalid 'queue' element value '{}'", text_of(value));
        attrs.values.insert(Job::queue, selector);
    }
    // Fractions are cut off as for 'id', but no lower limit is tested here.
    if (object.contains(QStringLiteral("predecessor"))) {
        const QJsonValue value = object.value(QStringLiteral("predecessor"));
        if (!value.isDouble())
            throw_invalid("Invalid 'predecessor' element value '{}'; expected a numeric value", text_of(value));
        attrs.values.insert(Job::predecessor, truncated(value.toDouble()));
    }
    put_name(object, "priority", priority_from_name, 4, Job::priority, attrs);
    put_count(object, "timeout", 1, Job::timeout, attrs);
    put_count(object, "max_retry_count", 0, Job::max_retry_count, attrs);
    put_name(object, "retry_delay_algo", retry_delay_algo_from_name, 5, Job::retry_delay_algo, attrs);
    put_count(object, "retry_delay", 0, Job::retry_delay, attrs);
    put_count(object, "retry_delay_cap", 0, Job::retry_delay_cap, attrs);
    // Stores up to two attributes: a time or a cron expression, and the timezone.
    if (object.contains(QStringLiteral("schedule"))) {
        const QJsonValue value = object.value(QStringLiteral("schedule"));
        if (!value.isObject())
            throw_invalid("Invalid 'schedule' element; expected an object");
        parse_schedule(value.toObject(), attrs);
    }
    // A CLI job's script and an HTTP job's URL share the target; the URL wins.
    put_text(object, "script", Job::target, attrs);
    put_text(object, "url", Job::target, attrs);
    put_name(object, "http_method", http_method_from_name, 3, Job::http_method, attrs);
    put_name(object, "http_content_type", content_type_from_name, 3, Job::http_content_type, attrs);
    put_text(object, "http_raw_body", Job::http_raw_body, attrs);
    // Must come after 'http_raw_body' has been read, since it tests the stored attribute. An empty
    // raw body counts as given too, so "" together with 'http_body_vars' is refused.
    if (object.contains(QStringLiteral("http_body_vars")) && attrs.contains(Job::http_raw_body))
        throw_invalid("Cannot have both 'http_raw_body' and 'http_body_vars'");
    put_map(object, "http_body_vars", Job::body_vars, attrs);
    // The environment and the headers share one set; the headers win.
    put_map(object, "env", Job::env_vars, attrs);
    put_map(object, "http_headers", Job::env_vars, attrs);
    // Headers that would split the request are refused before anything is stored.
    const bool headers = object.contains(QStringLiteral("http_headers"));
    // Runs once both maps have been read, so it sees the set that will be kept. With
    // 'http_headers' the check applies whatever the type; an 'env' map is checked when the
    // definition names the HTTP type. The message names the member the set came from.
    if (headers || (attrs.contains(Job::env_vars) && given_type(attrs) == JobType::Http)) {
        if (const std::optional<QString> bad = invalid_header(attrs.value(Job::env_vars).toMap()))
            throw_invalid(headers ? "Invalid 'http_headers' element value '{}'" : "Invalid 'env' element value '{}'",
                          *bad);
    }
    put_map(object, "http_query_args", Job::arg_vars, attrs);
    if (object.contains(QStringLiteral("validate_ssl"))) {
        const QJsonValue value = object.value(QStringLiteral("validate_ssl"));
        if (!value.isBool())
            throw_invalid("Invalid 'validate_ssl' element value; expected a boolean value");
        attrs.values.insert(Job::validate_ssl, value.toBool());
    }
    if (object.contains(QStringLiteral("persist"))) {
        const QJsonValue value = object.value(QStringLiteral("persist"));
        if (!value.isBool())
            throw_invalid("Invalid 'persist' element value '{}'; expected a boolean value", text_of(value));
        attrs.values.insert(Job::persist, value.toBool());
    }
    put_name(object, "persist_output", persist_output_from_name, 3, Job::persist_output, attrs);
}

// --- Rights beyond the method's bit --------------------------------------------------------------

std::optional<JobType> Session::queue_job_type(const QVariant& selector) const
{
    // Tested first, so that an unknown queue answers with nothing instead of being passed to
    // `get_queue`. The type is copied out under the queue's lock.
    if (!m_manager->has_queue(selector))
        return std::nullopt;
    const QueueAttr queue = m_manager->get_queue(selector);
    queue->lock_for_read();
    const JobType type = queue->job_type;
    queue->unlock();
    return type;
}

// Works out whether the call needs the execute bit and asks for it just in that case, so a caller
// adding plain HTTP jobs to an existing queue causes no refusal line in the log. The rule covers
// the whole list: one CLI job is enough to demand the bit for all of them.
bool Session::may_add_jobs(const VornPHPX::Session& session, const QVariant& selector, const QList<Attributes>& jobs,
                           const char* method, bool* may_create_queue)
{
    bool needs_execute = false;
    std::optional<JobType> queue_type;
    if (selector.isValid()) {
        queue_type = queue_job_type(selector);
        // A name that no queue has yet makes a queue, as jq.add_queue does.
        if (!queue_type && selector.typeId() == QMetaType::QString) {
            needs_execute = true;
            queue_type = m_args.job_type;
        }
    }
    // CLI jobs run commands as the daemon's user.
    for (const Attributes& attrs : jobs)
        if (given_type(attrs).value_or(queue_type.value_or(JobType::Http)) == JobType::Cli)
            needs_execute = true;
    const bool allowed = !needs_execute || authorized(session, IUserManager::Execute, method);
    // Only a caller whose execute bit was seen may have a queue made; the queue may vanish between
    // this check and the schedule, which then refuses instead of making it again.
    if (may_create_queue)
        *may_create_queue = needs_execute && allowed;
    return allowed;
}

// --- Job methods -------------------------------------------------------------------------------

Session::Reply Session::not_authorized(const QJsonObject& request)
{
    return make_error(request, RpcWire::ServerError, QStringLiteral("Not authorized"));
}

// Schedules one job in the given or the default queue and answers its new ID. The rights are
// checked after parsing, because they depend on the parsed type and queue, and before the manager
// is asked to schedule.
Session::Reply Session::rpc_add_job(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    Attributes attrs;
    parse_job_definition(session, params, attrs);
    const QVariant selector = attrs.contains(Job::queue) ? attrs.value(Job::queue) : QVariant(m_args.default_queue_name);
    bool may_create_queue = false;
    if (!may_add_jobs(session, selector, {attrs}, "add_job", &may_create_queue))
        return not_authorized(request);
    // The database gives the new job its ID.
    attrs.values.remove(Job::id);
    // Goes with the removal above: an ID sent by the client must survive neither in the entry nor
    // in the field.
    attrs.id = -1;
    return make_response(request, job_id_of(m_manager->schedule_job(attrs, may_create_queue)));
}

// Changes the job named by 'id' and answers its ID. The job's present type has to be known before
// the change, since it takes part in the rights check.
Session::Reply Session::rpc_update_job(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    Attributes attrs;
    parse_job_definition(session, params, attrs);
    if (!attrs.contains(Job::id))
        throw_invalid("Missing 'id' parameter");
    std::optional<JobType> type;
    {
        // The manager's lock covers the lookup and the job's own lock the field. The block ends
        // before `modify_job` is called, so that call does not run under a read lock held here.
        // For an unknown ID the lookup gives an empty handle and `type` stays unset.
        QReadLocker lock(&m_manager->lock());
        if (const JobDef job = m_manager->jobs().value(attrs.id)) {
            job->lock_for_read();
            type = job->type;
            job->unlock();
        }
    }
    const std::optional<JobType> new_type = given_type(attrs);
    // Both types count: turning an HTTP job into a CLI job needs the execute bit, and so does
    // editing a CLI job, even to make it an HTTP one. An unset type compares unequal to CLI, so an
    // HTTP job whose type is not mentioned needs no extra right.
    if ((type == JobType::Cli || new_type == JobType::Cli) && !authorized(session, IUserManager::Execute, "update_job"))
        return not_authorized(request);
    // A mask written back from the details view keeps the stored secret (the job model decides).
    return make_response(request, job_id_of(m_manager->modify_job(attrs)));
}

// Parses the whole array before the manager is called, so one refused element stops the import
// before the first job is handed over. Unlike `rpc_add_job`, it leaves the IDs given in the
// definitions in place.
Session::Reply Session::rpc_import_jobs(const VornPHPX::Session& session, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    QVariant selector = m_args.default_queue_name;
    if (params.contains(QStringLiteral("queue"))) {
        const QJsonValue value = params.value(QStringLiteral("queue"));
        selector = queue_selector_from_json(value);
        if (!selector.isValid())
            throw_invalid("Invalid 'queue' element value '{}'", text_of(value));
    }
    if (!params.contains(QStringLiteral("jobs")))
        throw_invalid("Missing 'jobs' element");
    const QJsonValue jobs_value = params.value(QStringLiteral("jobs"));
    if (!jobs_value.isArray())
        throw_invalid("Invalid 'jobs' element; expected an array");
    const QJsonArray array = jobs_value.toArray();
    QList<Attributes> jobs;
    jobs.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            throw_invalid("Invalid 'jobs' element value '{}'; expected an object", text_of(element));
        Attributes attrs;
        parse_job_definition(session, element.toObject(), attrs);
        jobs.append(attrs);
    }
    // The import never makes a queue: an unknown one fails in the manager.
    if (m_manager->has_queue(selector) && !may_add_jobs(session, selector, jobs, "import_jobs"))
        return not_authorized(request);
    m_manager->import_jobs(selector, jobs);
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_delete_job(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->delete_job(id_member(required_params(request), IdRule::Truncated, true));
    return make_response(request, k_ok);
}

// Takes whole IDs from 1, whereas activating, running and the suspension query below take 0 as
// well and leave it to the manager.
Session::Reply Session::rpc_suspend_job(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->suspend_job(id_member(required_params(request), IdRule::WholeFrom1, true));
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_activate_job(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->resume_job(id_member(required_params(request), IdRule::WholeFrom0, true));
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_run_now(const VornPHPX::Session&, const QJsonObject& request)
{
    m_manager->run_job_now(id_member(required_params(request), IdRule::WholeFrom0, true));
    return make_response(request, k_ok);
}

Session::Reply Session::rpc_is_job_suspended(const VornPHPX::Session&, const QJsonObject& request)
{
    return make_response(request,
                         m_manager->is_job_suspended(id_member(required_params(request), IdRule::WholeFrom0, true)));
}

// Answers the details form of one job, where `rpc_get_jobs` below lists the summary form.
Session::Reply Session::rpc_get_job(const VornPHPX::Session&, const QJsonObject& request)
{
    const JobDef job = m_manager->get_job(id_member(required_params(request), IdRule::Truncated, true));
    return make_response(request, job_view(job, Details));
}

Session::Reply Session::rpc_get_jobs(const VornPHPX::Session&, const QJsonObject& request)
{
    // Without params: the jobs of every queue.
    const QVariant selector = request.contains(QStringLiteral("params")) ? required_queue(request) : QVariant();
    QJsonArray list;
    for (const JobDef& job : m_manager->get_jobs(selector))
        list.append(job_view(job, Summary));
    return make_response(request, list);
}

// --- History, task and cron test ----------------------------------------------------------------

Session::Reply Session::rpc_get_job_history(const VornPHPX::Session&, const QJsonObject& request)
{
    HistoryFilter filter;
    QJsonObject params;
    if (request.contains(QStringLiteral("params"))) {
        const QJsonValue value = request.value(QStringLiteral("params"));
        if (!value.isObject())
            throw_invalid("Invalid 'params' element; expected an object");
        params = value.toObject();
    }
    if (params.contains(QStringLiteral("count"))) {
        const QJsonValue value = params.value(QStringLiteral("count"));
        const std::optional<qint64> count = variant_int(value, false);
        if (!count || *count < 1 || *count > 999)
            throw_invalid("Invalid 'count' value '{}'", variant_text(value));
        filter.count = int(*count);
    }
    if (params.contains(QStringLiteral("last_id"))) {
        const QJsonValue value = params.value(QStringLiteral("last_id"));
        const std::optional<qint64> last = variant_int(value, true);
        if (!last || *last < 1)
            throw_invalid("Invalid 'last_id' value '{}'", variant_text(value));
        filter.last_id = *last;
    }
    if (params.contains(QStringLiteral("cursor"))) {
        // 'last_id' has to be read before this point, since the test looks at the parsed field and
        // not at the member.
        if (filter.last_id)
            throw_invalid("Cannot combine 'last_id' and 'cursor'; use a single paging mode");
        // Set by the member's mere presence: null or an empty string asks for the first page in
        // cursor mode, so a client can choose this reply form before it has a position.
        filter.use_cursor = true;
        const QJsonValue value = params.value(QStringLiteral("cursor"));
        if (value.isString() && !value.toString().isEmpty()) {
            // Two numbers are expected, in the order in which the position is encoded at the end
            // of this method: completion time in microseconds, then task ID.
            const auto position = RpcWire::Cursor::decode(value.toString(), 2);
            if (!position)
                throw_invalid("Invalid 'cursor' value");
            filter.cursor = std::make_pair((*position)[0], (*position)[1]);
        } else if (!value.isNull() && !value.isString()) {
            throw_invalid("Invalid 'cursor' value; expected a string");
        }
    }
    if (params.contains(QStringLiteral("filter"))) {
        const QJsonValue value = params.value(QStringLiteral("filter"));
        if (!value.isObject())
            throw_invalid("Invalid 'filter' element; expected an object");
        parse_history_filter(value.toObject(), filter);
    }

    const QList<Task> tasks = m_manager->get_job_history(filter);
    QJsonArray views;
    for (const Task& task : tasks)
        views.append(task_view(task, Summary));
    // Clients of the array form get no paging data, so the position is not worked out for them.
    if (!filter.use_cursor)
        return make_response(request, views);

    QJsonValue next;
    // A full page suggests there may be more: with a count of 20, 20 tasks give a cursor and 19
    // give null. If the history ends exactly on a full page, the client makes one further request
    // and gets an empty list with a null cursor.
    if (!tasks.isEmpty() && tasks.size() == filter.count) {
        const Task& last = tasks.last();
        last.lock_for_read();
        // The handle is copied under the task's lock, which is released before the copy's lock is
        // taken. Here the two records are read one after the other, not together as in
        // `task_view`.
        const JobDef copy = last->job_copy;
        const qint64 id = last->id;
        last.unlock();
        std::optional<QDateTime> completed;
        if (copy) {
            copy->lock_for_read();
            completed = copy->completion_time;
            copy->unlock();
        }
        // Without a job copy or a completion time there is no position to encode, and the client
        // receives a null cursor even after a full page.
        if (completed) {
            // The ID tells apart tasks that completed in the same microsecond.
            const qint64 position[] = {to_usec(*completed), id};
            next = RpcWire::Cursor::encode(position);
        }
    }
    return make_response(request, QJsonObject{{QStringLiteral("tasks"), views},
                                              {QStringLiteral("next_cursor"), next.isUndefined() ? QJsonValue() : next}});
}

Session::Reply Session::rpc_get_task(const VornPHPX::Session&, const QJsonObject& request)
{
    // An absent 'id' is refused here too, with the message for an invalid value instead of the one
    // for a missing element.
    const Task task = m_manager->get_task(id_member(required_params(request), IdRule::Truncated, false));
    return make_response(request, task_view(task, Details));
}

// Answers the next execution times of an expression as seconds since the epoch, without touching a
// job. Between 1 and 10 times can be asked for, 3 by default, and the expression is evaluated in
// the given zone or else the configured one.
Session::Reply Session::rpc_test_cron(const VornPHPX::Session&, const QJsonObject& request)
{
    const QJsonObject params = required_params(request);
    int count = 3;
    if (params.contains(QStringLiteral("count"))) {
        const QJsonValue value = params.value(QStringLiteral("count"));
        const std::optional<qint64> n = variant_int(value, false);
        if (!n || *n < 1 || *n > 10)
            throw_invalid("Invalid 'count' value '{}'", variant_text(value));
        count = int(*n);
    }
    QString zone = m_args.timezone;
    if (params.contains(QStringLiteral("timezone"))) {
        const QJsonValue value = params.value(QStringLiteral("timezone"));
        if (!value.isString())
            throw_invalid("Invalid 'timezone' element value '{}'; expected a string value", text_of(value));
        zone = value.toString();
        // Tested before `timezone_from_id` is called below, so an unknown name is refused by name.
        // The configured default does not pass through this test.
        if (!Orrery::is_known_timezone(zone))
            throw Exception(QStringLiteral("Invalid 'timezone' value '%1'").arg(zone).toStdString(),
                            Exception::InvalidArgument);
    }
    if (!params.contains(QStringLiteral("cron")))
        throw_invalid("Missing 'cron' element");
    const QJsonValue cron_value = params.value(QStringLiteral("cron"));
    if (!cron_value.isString())
        throw_invalid("Invalid 'cron' element value '{}'; expected a string value", text_of(cron_value));
    const QString expression = cron_value.toString();
    if (expression.isEmpty())
        throw_invalid("Empty 'cron' element value");
    // Without the match demand: an expression that never fires is answered as such below.
    CronSchedule cron(expression.toStdString(), false);
    // Answered directly instead of thrown, because the reply carries the parser's reason as
    // separate data next to the message.
    if (!cron.isValid())
        return make_error(request, RpcWire::InvalidParams, QStringLiteral("Invalid cron expression '%1'").arg(expression),
                          QString::fromStdString(cron.errorText()));
    const QTimeZone tz = Orrery::timezone_from_id(zone);
    QJsonArray times;
    QDateTime after = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        const std::optional<QDateTime> next = Orrery::cron_next_in_tz(cron, after, tz);
        if (!next) {
            // A search that fails at once means the expression does not fire, as with 30 February,
            // and is an error. If it fails after at least one hit, the loop stops and the shorter
            // list is a valid reply, so a client must not count on getting `count` entries.
            if (i == 0) {
                // The lenient schedule has no words for "never": the strict one names the reason.
                const CronSchedule strict(expression.toStdString(), true);
                return make_error(request, RpcWire::InvalidParams,
                                  QStringLiteral("Failed to find next execution time for cron expression '%1'").arg(expression),
                                  QString::fromStdString(strict.errorText()));
            }
            break;
        }
        times.append(next->toSecsSinceEpoch());
        // The time just found is the start of the next search; without this step each round would
        // repeat the first result.
        after = *next;
    }
    return make_response(request, times);
}

} // namespace JQ
