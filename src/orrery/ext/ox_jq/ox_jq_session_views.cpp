// The JSON views of queues, jobs and tasks, and the parameter helpers of the `jq` namespace.

#include "jq_names.h"
#include "ox_jq_session.h"
#include "ox_jq_task_data.h"
#include "ox_jq_utils.h"

#include <iconfig.h>
#include <ox_refusal_log.h>
#include <ox_utils.h>
#include <rpcwire_message.h>

#include <QJsonArray>

#include <VLogger.h>

#include <cmath>
#include <limits>

namespace JQ {

namespace {

// The longest queue name that a selector object may carry.
constexpr int k_max_selector_name = 256;
// The latest time whose microseconds since the epoch the job-queue tables still hold.
constexpr qint64 k_max_msecs = std::numeric_limits<qint64>::max() / 1000;

// The text has whole seconds only, and a UTC time ends in "Z". An invalid time gives an empty
// string, so its member still appears in the view.
QString iso_text(const QDateTime& time)
{
    return time.toString(Qt::ISODate);
}

// An invalid time becomes 0, so the members filled from here are numbers even when the time was
// not set.
qint64 secs(const QDateTime& time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

// A variable set as one object; secret names show the mask unless the values are wanted whole.
QJsonObject vars_to_json(const QVariantMap& vars, bool mask_secrets)
{
    QJsonObject object;
    const QVariantMap shown = mask_secrets ? masked_secrets(vars) : vars;
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        object.insert(it.key(), Session::variant_to_json(it.value()));
    return object;
}

// An empty set adds no member at all, so readers must take a missing member as "no variables" and
// not expect an empty object.
void insert_vars(QJsonObject& object, const char* member, const QVariantMap& vars, bool mask_secrets)
{
    if (!vars.isEmpty())
        object.insert(QLatin1String(member), vars_to_json(vars, mask_secrets));
}

QString bytes_text(const QByteArray& bytes)
{
    return QString::fromStdString(until_nul(bytes));
}

// Both job_to_json and task_to_json use this shape for their "queue" member, so a change here
// reaches both views.
QJsonObject queue_ref(qint64 id, const QString& name)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
}

} // namespace

QString Session::json_value_text(const QJsonValue& value)
{
    return RpcWire::json_value_text(value);
}

// Maps and lists are converted recursively. A type without a case, such as a date-time or an
// invalid variant, turns into JSON null without any error, so a new kind of value needs its own
// case to survive. The integer cases go out as 64-bit numbers, not by way of a double.
QJsonValue Session::variant_to_json(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), variant_to_json(it.value()));
        return object;
    }
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& element : value.toList())
            array.append(variant_to_json(element));
        return array;
    }
    case QMetaType::QString:
        return value.toString();
    default:
        return QJsonValue::Null;
    }
}

namespace {

// The conversion goes through QVariant, so numeric text passes too: "12" gives 12. The refusal is
// logged here, and callers only have to pass the failure on.
std::optional<qint64> selector_id(const QJsonValue& value)
{
    bool ok = false;
    const qint64 id = value.toVariant().toLongLong(&ok);
    if (!ok || id < 0) {
        VLOG_REFUSED("Invalid queue ID value '{}'; expected a positive integer value",
                     log_name(Session::json_value_text(value)));
        return std::nullopt;
    }
    return id;
}

} // namespace

// The type of the result tells what was selected: a string is a queue name, a 64-bit integer is an
// ID, and an invalid variant means the value was refused. The plain string "12" therefore selects
// the queue named 12, while {"id": "12"} selects the queue with ID 12.
QVariant Session::queue_selector_from_json(const QJsonValue& value)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // Optional, so that an ID of 0 still counts as given in the checks below.
        std::optional<qint64> id;
        if (object.contains(QStringLiteral("id"))) {
            id = selector_id(object.value(QStringLiteral("id")));
            if (!id)
                return {};
        }
        QString name;
        if (object.contains(QStringLiteral("name"))) {
            name = json_value_text(object.value(QStringLiteral("name")));
            // Cutting the name would select another queue: a name too long is refused instead.
            if (name.size() > k_max_selector_name) {
                VLOG_REFUSED("Invalid queue name value; expected up to {} characters", k_max_selector_name);
                return {};
            }
        }
        // An empty name counts as not given. So {"id": 5, "name": ""} selects queue 5, {"id": 5,
        // "name": "a"} is refused as ambiguous, and {"name": ""} falls through to the last
        // refusal.
        if (!name.isEmpty() && id) {
            VLOG_REFUSED("Invalid queue value; both queue name and numeric ID value given");
            return {};
        }
        if (!name.isEmpty())
            return name;
        if (id)
            return *id;
        VLOG_REFUSED("Invalid queue value; expected a queue name or numeric ID value");
        return {};
    }
    if (value.isString()) {
        if (value.toString().isEmpty()) {
            VLOG_REFUSED("Invalid queue value; expected a queue name or numeric ID value");
            return {};
        }
        return value.toString();
    }
    // Whatever is neither an object nor a string is tried as an ID. A failure becomes an invalid
    // variant, the same sign that the other branches return.
    const std::optional<qint64> id = selector_id(value);
    return id ? QVariant(*id) : QVariant();
}

// Takes ISO date text, a "+" offset from the reference, or a number of seconds since the epoch.
// Each failure gives an invalid QDateTime and nothing is logged, so callers must test the result.
// The reference matters only to the offset form.
QDateTime Session::parse_date_time(const QVariant& value, const QDateTime& reference)
{
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString text = value.toString();
        if (!text.startsWith(QLatin1Char('+'))) {
            // Qt reads text without a zone as local time, and toUTC then moves it; a zone in the
            // text is honoured, so 12:00:00+02:00 becomes 10:00:00 UTC.
            const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
            return time.isValid() ? time.toUTC() : QDateTime();
        }
        // The last part is always seconds: "+90" is 90, "+1:30" is 1 * 60 + 30 = 90, and
        // "+1:00:00" is 3600. Parts may exceed 59, so "+0:90" is 90 as well.
        const QStringList parts = text.split(QLatin1Char(':'));
        if (parts.size() > 3)
            return {};
        // Each part fits 32 bits, so three of them sum without overflow in 64.
        qint64 total = 0;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            QString part = parts[i];
            if (i == 0)
                part.remove(0, 1);
            // Stays 0 for an empty part after the first, so "+5:" means 5 * 60 + 0 = 300 seconds.
            qint64 n = 0;
            if (!part.isEmpty()) {
                // The digits are checked one by one because toLongLong would also accept a sign,
                // and "+1:-30" must not pass.
                for (const QChar c : std::as_const(part))
                    if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                        return {};
                bool ok = false;
                n = part.toLongLong(&ok);
                if (!ok || n > 4294967295LL)
                    return {};
            } else if (i == 0) {
                // "+" and "+:30": the first part holds nothing but the plus sign.
                return {};
            }
            total = total * 60 + n;
        }
        // The room left after the reference is compared with the offset before anything is added,
        // so an offset that is too long is refused instead of producing a time that the tables
        // cannot hold.
        if (!reference.isValid() || total > (k_max_msecs - reference.toMSecsSinceEpoch()) / 1000)
            return {};
        return reference.addSecs(total);
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qint64 seconds = value.toLongLong(&ok);
        // The limit comes to 9223372036854 seconds. A time further from the epoch, on either side,
        // would no longer fit 64 bits as microseconds.
        if (!ok || seconds > k_max_msecs / 1000 || seconds < -k_max_msecs / 1000)
            return {};
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    }
    case QMetaType::Double: {
        // JSON keeps whole numbers as doubles too.
        const double d = value.toDouble();
        // 1e3 passes as 1000, while 1.5 is refused. Infinities, NaN and values out of range must
        // be turned away before the cast below, whose result would be undefined for them.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > double(k_max_msecs / 1000))
            return {};
        return QDateTime::fromSecsSinceEpoch(qint64(d), Qt::UTC);
    }
    default:
        return {};
    }
}

QJsonObject Session::job_defaults_to_json(const QueueAttr& queue)
{
    QJsonObject object{
        {QStringLiteral("type"), QLatin1String(job_type_name(queue->job_type))},
        {QStringLiteral("priority"), QLatin1String(priority_name(int(queue->job_priority)))},
        {QStringLiteral("timeout"), queue->job_timeout_sec},
        {QStringLiteral("retry_delay_algo"), QLatin1String(retry_delay_algo_name(int(queue->job_retry_delay_algo)))},
        {QStringLiteral("retry_delay"), queue->job_retry_delay_sec},
        {QStringLiteral("timezone"), queue->job_timezone},
        {QStringLiteral("max_retry_count"), queue->job_retry_count},
        {QStringLiteral("persist"), queue->job_persist},
        {QStringLiteral("persist_output"), QLatin1String(persist_output_name(int(queue->job_persist_output)))},
    };
    // The optional is tested and not its number, so a cap of 0 is still written; a missing member
    // means that no cap is set.
    if (queue->job_retry_delay_cap_sec)
        object.insert(QStringLiteral("retry_delay_cap"), *queue->job_retry_delay_cap_sec);
    // For other default types the HTTP members are left out although the record has these fields,
    // so a missing "validate_ssl" must not be read as false.
    if (queue->job_type == JobType::Http) {
        object.insert(QStringLiteral("http_method"), QLatin1String(http_method_name(int(queue->job_http_method))));
        if (queue->job_http_method != HttpMethod::Get)
            object.insert(QStringLiteral("http_content_type"),
                          QLatin1String(content_type_name(int(queue->job_http_content_type))));
        object.insert(QStringLiteral("validate_ssl"), queue->job_validate_ssl);
    }
    return object;
}

namespace {

// Every member of the queue view but the jobs of the export.
QJsonObject queue_view(const QueueAttr& queue, Session::ViewMode mode)
{
    QJsonObject object{{QStringLiteral("id"), queue->id}, {QStringLiteral("name"), queue->name}};
    if (mode != Session::Export)
        object.insert(QStringLiteral("jobs_count"), qint64(queue->jobs_count));
    object.insert(QStringLiteral("priority"), QLatin1String(priority_name(int(queue->priority))));
    object.insert(QStringLiteral("retry_mode"), QLatin1String(retry_mode_name(int(queue->retry_mode))));
    // In the export any status but Suspended reads as false, so the finer status names are found
    // only in the other modes.
    if (mode == Session::Export)
        object.insert(QStringLiteral("suspended"), queue->status == Queue::Suspended);
    else
        object.insert(QStringLiteral("status"), QLatin1String(queue_status_name(int(queue->status))));
    // Written only when true; readers take its absence as false.
    if (queue->is_default)
        object.insert(QStringLiteral("default"), true);
    if (mode != Session::Summary)
        object.insert(QStringLiteral("job_defaults"), Session::job_defaults_to_json(queue));
    return object;
}

} // namespace

// Takes no lock, neither for the queue nor for the jobs it walks in Export mode, so the caller
// must keep those records steady. queue_export_json is the variant that does its own locking.
QJsonObject Session::queue_to_json(const QueueAttr& queue, ViewMode mode)
{
    QJsonObject object = queue_view(queue, mode);
    if (mode == Export) {
        QJsonArray jobs;
        for (const JobDef& job : std::as_const(queue->jobs))
            jobs.append(job_to_json(job, Export));
        object.insert(QStringLiteral("jobs"), jobs);
    }
    return object;
}

// Gives the same members as queue_to_json in Export mode, but takes the locks one at a time: the
// queue's, then each job's in turn, then the queue's again. No two of them are held together here,
// and the caller should hold none of them.
QJsonObject Session::queue_export_json(const QueueAttr& queue)
{
    // Lock order: the jobs' locks come before the queue record's, never inside it.
    queue->lock_for_read();
    // The copy settles which jobs are exported and lets the queue's lock go before the first job
    // is locked. The queue's own members are read later, under the second lock.
    const QList<JobDef> jobs = queue->jobs;
    queue->unlock();
    QJsonArray views;
    for (const JobDef& job : jobs) {
        job->lock_for_read();
        views.append(job_to_json(job, Export));
        job->unlock();
    }
    queue->lock_for_read();
    QJsonObject object = queue_view(queue, Export);
    queue->unlock();
    // The views are local by now, so adding them needs no lock.
    object.insert(QStringLiteral("jobs"), views);
    return object;
}

// Summary stops after the type; Details and Export go on through the same code and differ in
// masking, time formats and live state. The job's fields are read without locking, so the caller
// holds the record's read lock, as queue_export_json does.
QJsonObject Session::job_to_json(const JobDef& job, ViewMode mode)
{
    const bool details = mode != Summary;
    // Details show secrets masked; the export keeps them, so that the file imports again.
    const bool mask = mode == Details;
    QJsonObject object{{QStringLiteral("id"), job->id}};
    if (job->name)
        object.insert(QStringLiteral("name"), *job->name);
    // In an export the job sits in its queue's "jobs" array, so a reference to the queue would
    // repeat what surrounds it. The status and the scheduled time below are likewise kept for the
    // live views.
    if (mode != Export) {
        object.insert(QStringLiteral("queue"), queue_ref(job->queue_id, job->queue_name));
    }
    object.insert(QStringLiteral("priority"), QLatin1String(priority_name(int(job->priority))));
    if (mode != Export) {
        object.insert(QStringLiteral("scheduled_time_sec"), secs(job->scheduled_time));
        object.insert(QStringLiteral("status"), QLatin1String(status_name(job->status)));
    }
    if (job->cron_schedule)
        object.insert(QStringLiteral("recurring"), true);
    object.insert(QStringLiteral("type"), QLatin1String(job_type_name(job->type)));
    if (!details)
        return object;

    if (job->type == JobType::Http) {
        object.insert(QStringLiteral("url"), mask ? Orrery::url_with_masked_password(job->target) : job->target);
        object.insert(QStringLiteral("http_method"), QLatin1String(http_method_name(int(job->http_method))));
        object.insert(QStringLiteral("validate_ssl"), job->validate_ssl);
        if (job->http_method != HttpMethod::Get) {
            // A raw body stands in for the content type and the body variables, so a view has one
            // form or the other. An empty raw body still counts as present, because the optional
            // is tested and not the text.
            if (job->http_raw_body) {
                object.insert(QStringLiteral("http_raw_body"), *job->http_raw_body);
            } else {
                object.insert(QStringLiteral("http_content_type"),
                              QLatin1String(content_type_name(int(job->http_content_type))));
                insert_vars(object, "http_body_vars", job->body_vars, false);
            }
        }
        // The same field holds the headers of an HTTP job and the environment of a CLI job; only
        // the member name differs.
        insert_vars(object, "http_headers", job->env_vars, mask);
        insert_vars(object, "http_query_args", job->arg_vars, false);
    } else if (job->type == JobType::Cli) {
        object.insert(QStringLiteral("script"), job->target);
        insert_vars(object, "env", job->env_vars, mask);
    }

    // A fixed run time wins over a cron expression, and a job with neither has no "schedule". The
    // member name tells the format: "date_time" is ISO text in the export, "unix_time" is seconds
    // in the details.
    if (job->exec_time) {
        object.insert(QStringLiteral("schedule"),
                      mode == Export ? QJsonObject{{QStringLiteral("date_time"), iso_text(*job->exec_time)}}
                                     : QJsonObject{{QStringLiteral("unix_time"), secs(*job->exec_time)}});
    } else if (job->cron_schedule) {
        QJsonObject schedule{{QStringLiteral("cron"), QString::fromStdString(job->cron_schedule->expression())}};
        if (job->timezone)
            schedule.insert(QStringLiteral("timezone"), *job->timezone);
        object.insert(QStringLiteral("schedule"), schedule);
    }
    // The name carries the unit here too: the "_sec" suffix marks seconds since the epoch, the
    // plain name ISO text.
    if (mode == Export)
        object.insert(QStringLiteral("creation_time"), iso_text(job->creation_time));
    else
        object.insert(QStringLiteral("creation_time_sec"), secs(job->creation_time));
    object.insert(QStringLiteral("timeout"), job->timeout);
    object.insert(QStringLiteral("max_retry_count"), job->max_retry_count);
    object.insert(QStringLiteral("retry_delay_algo"), QLatin1String(retry_delay_algo_name(int(job->retry_delay_algo))));
    object.insert(QStringLiteral("retry_mode"), QLatin1String(retry_mode_name(int(job->retry_mode))));
    object.insert(QStringLiteral("retry_delay"), job->retry_delay);
    if (job->retry_delay_cap)
        object.insert(QStringLiteral("retry_delay_cap"), *job->retry_delay_cap);
    object.insert(QStringLiteral("persist"), job->persist);
    object.insert(QStringLiteral("persist_output"), QLatin1String(persist_output_name(int(job->persist_output))));
    return object;
}

// Summary stops after the type. Details and Export give the same members here, and the password in
// the URL is masked in both, unlike in a job's export.
QJsonObject Session::task_to_json(const Task& task, ViewMode mode)
{
    // The task's own copy holds the values the run used.
    const JobDef& job = task->job_copy;
    QJsonObject object{{QStringLiteral("id"), task->id}, {QStringLiteral("job_id"), job->id}};
    if (job->name)
        object.insert(QStringLiteral("name"), *job->name);
    object.insert(QStringLiteral("queue"), queue_ref(job->queue_id, job->queue_name));
    object.insert(QStringLiteral("status"), QLatin1String(status_name(task->status)));
    // Only the run-now flag has a name in the view. A task with nothing but other flags set, such
    // as TaskFlagRetryTimeSet, shows an empty "flags" object.
    if (task->flags != 0) {
        QJsonObject flags;
        if (task->flags & TaskFlagRunNow)
            flags.insert(QStringLiteral("run_now"), true);
        object.insert(QStringLiteral("flags"), flags);
    }
    if (job->cron_schedule)
        object.insert(QStringLiteral("recurring"), true);
    // The retry count is left out while it is 0, and the start and completion times until they are
    // set, so readers must treat all three as optional.
    if (job->retry_count > 0)
        object.insert(QStringLiteral("retry_count"), job->retry_count);
    if (job->start_time)
        object.insert(QStringLiteral("start_time_sec"), secs(*job->start_time));
    if (job->completion_time)
        object.insert(QStringLiteral("completion_time_sec"), secs(*job->completion_time));
    object.insert(QStringLiteral("type"), QLatin1String(job_type_name(job->type)));
    if (mode == Summary)
        return object;

    object.insert(QStringLiteral("creation_time_sec"), secs(job->creation_time));
    object.insert(QStringLiteral("scheduled_time_sec"), secs(job->scheduled_time));
    if (job->output)
        object.insert(QStringLiteral("output"), bytes_text(*job->output));
    // The texts that the runners kept carry their secrets masked already.
    if (job->type == JobType::Http) {
        object.insert(QStringLiteral("url"), Orrery::url_with_masked_password(job->target));
        object.insert(QStringLiteral("http_method"), QLatin1String(http_method_name(int(job->http_method))));
        // A task keeps its headers, arguments and body as serialized bytes, so these members are
        // strings here, while job_to_json gives objects under the same names.
        if (job->env)
            object.insert(QStringLiteral("http_headers"), bytes_text(*job->env));
        if (job->args)
            object.insert(QStringLiteral("http_query_args"), bytes_text(*job->args));
        if (job->body)
            object.insert(QStringLiteral("http_body"), bytes_text(*job->body));
    } else if (job->type == JobType::Cli) {
        object.insert(QStringLiteral("script"), job->target);
        if (job->env)
            object.insert(QStringLiteral("env"), bytes_text(*job->env));
    }
    return object;
}

QJsonObject Session::export_metadata() const
{
    // The "Z" in the pattern is literal text, so the clock must be read in UTC; a local time would
    // carry a false zone mark.
    QJsonObject metadata{
        {QStringLiteral("version"), QStringLiteral("1.0")},
        {QStringLiteral("created_at"),
         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))},
    };
    // Without a configuration the member is left out, not written empty.
    if (m_config)
        metadata.insert(QStringLiteral("system_uuid"), m_config->systemUuid());
    return metadata;
}

} // namespace JQ
