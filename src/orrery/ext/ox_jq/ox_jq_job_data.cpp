/*
 * Holds the values of a job and moves them between queue defaults, caller attributes, database
 * rows and two families of protobuf messages. A new job takes its queue's defaults, then the given
 * attributes, then the given variables, and is written by store; an existing one is read by load
 * and changed by modify, which compares two states and writes the differences. Variables live in
 * sets of their own that the job row refers to by id, so they are written before the row that
 * needs the id. Bad input and failed queries leave as exceptions from the throw helpers, and the
 * valid flag is set as the last step of filling a job.
 */
#include "ox_jq_job_data.h"

#include "ox_jq_exception.h"
#include "ox_jq_queue_data.h"
#include "ox_jq_utils.h"

#include <data/vval_qvariant.h>
#include <ox_utils.h>
#include <vdb.h>

#include "orrery/jobqueue.pb.h"
#include "vorn/jq.pb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <limits>

namespace JQ {

namespace {

// Records travel in queued signals under their own names.
const int k_meta_type = qRegisterMetaType<JobDef>("JQ::JobDef");

// Kept as a 64-bit number so that values from rows and attributes are compared at full width,
// before they are narrowed to int.
constexpr qint64 k_int_max = std::numeric_limits<int>::max();
// The size without the closing NUL, which sizeof counts for a character array. The notice must
// therefore stay an array: with a pointer this would give the size of the pointer.
constexpr int k_notice_size = int(sizeof(OutputTruncatedNotice) - 1);
// Names in messages about stored rows are cut to this many bytes.
constexpr size_t k_message_name_bytes = 255;
// The length of a W3C traceparent value.
constexpr qsizetype k_traceparent_size = 55;

// Builds the part of a message that tells which job is meant, such as "job 7 ('nightly') in queue
// 'mail'". Both names are escaped because they are free text that ends up in log lines; a job
// without a name shows empty quotes.
std::string subject(qint64 id, const QString& name, const QString& queue_name)
{
    return fmt::format("job {} ('{}') in queue '{}'", id, VUtils::log_escape(name.toStdString(), k_message_name_bytes),
                       VUtils::log_escape(queue_name.toStdString(), k_message_name_bytes));
}

// A column's text; a PostgreSQL bytea comes back as text.
QString column_text(VDb::Query& row, const QVariant& value)
{
    return row.as_string<QString>(value);
}

// A time column, when present: microseconds since the epoch.
void read_time(const QSqlQuery& row, const char* column, const char* invalid, std::optional<QDateTime>& out)
{
    // An absent value leaves the target as it was, so a caller that reuses a variable has to reset
    // it between two columns. A value that is not a number throws with the text given for this
    // column.
    const QVariant v = row.value(QLatin1String(column));
    if (!is_given(v))
        return;
    bool ok = false;
    const qint64 usec = v.toLongLong(&ok);
    if (!ok)
        throw_row_error(invalid);
    out = from_usec(usec);
}

// fill_job_attrs picks between the two overloads by the type of its map. This one passes the text
// through until_nul first, while the one for the v1 messages hands the whole text to
// set_vval_string.
void put_text(google::protobuf::Map<int32_t, vorn::protobuf::VornPHP::VVal>& map, int key, const QString& text)
{
    auto& v = map[key];
    v.set_type(3);
    v.set_string_value(until_nul(text.toUtf8()));
}

void put_text(google::protobuf::Map<int32_t, orrery::rpc::php::v1::VVal>& map, int key, const QString& text)
{
    set_vval_string(map[key], text);
}

// Decides whether the content type and the body entries are written at all; other methods send
// neither, even if the fields hold values.
bool has_body(const JobFields& j)
{
    return j.http_method == HttpMethod::Post || j.http_method == HttpMethod::Put;
}

// The attribute entries of both message families, in their order. `v1` adds the version-3 ones;
// `env` is called right before the environment map, `http_texts` after the HTTP entries. Nodes
// read jobs without a login: secrets are masked as in the details views, and a node that writes
// the mask back keeps the stored value.
template <typename Map, typename Env, typename HttpTexts>
void fill_job_attrs(const JobFields& j, Map& map, bool v1, int api_version, Env&& env, HttpTexts&& http_texts)
{
    put_int(map, Job::type, int(j.type));
    if (j.name)
        put_text(map, Job::name, *j.name);
    put_int(map, Job::queue, j.queue_id);
    put_int(map, Job::priority, int(j.priority));
    put_int(map, Job::timeout, j.timeout);
    put_int(map, Job::max_retry_count, j.max_retry_count);
    put_int(map, Job::retry_delay_algo, int(j.retry_delay_algo));
    if (v1)
        put_int(map, Job::retry_mode, int(j.retry_mode));
    put_int(map, Job::retry_delay, j.retry_delay);
    if (j.retry_delay_cap)
        put_int(map, Job::retry_delay_cap, *j.retry_delay_cap);
    // The URL of an HTTP job can carry a password, so it is masked here; the target of any other
    // type goes out as it is stored.
    put_text(map, Job::target, j.type == JobType::Http ? Orrery::url_with_masked_password(j.target) : j.target);
    if (j.exec_time)
        VornPHPX::to_protobuf_vval(map[Job::exec_time], QVariant(*j.exec_time));
    if (j.cron_schedule)
        put_text(map, Job::cron_schedule, QString::fromStdString(j.cron_schedule->expression()));
    // The comparison is strict: a client at exactly TimezoneApiVersion does not get the zone. The
    // older message family passes v1 as false and so leaves it out as well.
    if (v1 && j.timezone && api_version > TimezoneApiVersion)
        put_text(map, Job::timezone, *j.timezone);
    if (j.type == JobType::Http) {
        put_int(map, Job::http_method, int(j.http_method));
        if (has_body(j)) {
            put_int(map, Job::http_content_type, int(j.http_content_type));
            // A raw body and body variables exclude each other, and a raw body wins if it is
            // present.
            if (j.http_raw_body)
                put_text(map, Job::http_raw_body, *j.http_raw_body);
            else
                VornPHPX::to_protobuf_vval(map[Job::body_vars], j.body_vars);
        }
        VornPHPX::to_protobuf_vval(map[Job::arg_vars], j.arg_vars);
        put_bool(map, Job::validate_ssl, j.validate_ssl);
        http_texts();
    }
    // Runs for every job type, whereas http_texts above runs for HTTP jobs only. A caller that
    // writes the environment text through it therefore does so for CLI jobs too.
    env();
    VornPHPX::to_protobuf_vval(map[Job::env_vars], masked_secrets(j.env_vars));
    put_bool(map, Job::persist, j.persist);
    // The comparison goes through the underlying number, so a value beyond Error is left out of
    // the message instead of being sent as a number that readers do not know.
    if (quint8(j.persist_output) <= quint8(PersistOutput::Error))
        put_int(map, Job::persist_output, int(j.persist_output));
}

// The texts that differ between the variable sets: the comment saved with the set, the name of the
// query that finds a job's set, and the messages for a failed save or lookup.
struct VarSetNames {
    const char* comment;
    const char* lookup;
    const char* save_failed;
    const char* lookup_failed;
};

// Body leaves the switch and is answered by the last return, so each path returns a value without
// a default label. That lets a compiler warn when an enumerator is added but not handled here.
VarSetNames var_set_names(JobDef::VarSet which)
{
    switch (which) {
    case JobDef::VarSet::Env:
        return {"env_vars", "get-env-vars-id-for-job", "Failed to save env_vars", "Failed to get env_vars_id"};
    case JobDef::VarSet::Arg:
        return {"arg_vars", "get-arg-vars-id-for-job", "Failed to save arg_vars", "Failed to get arg_vars_id"};
    case JobDef::VarSet::Body:
        break;
    }
    return {"body_vars", "get-body-vars-id-for-job", "Failed to save body_vars", "Failed to get body_vars_id"};
}

// The value column of a variable's type and the value written there; none for types without one.
std::optional<std::pair<const char*, QVariant>> value_column(const QVariant& v)
{
    // The type picks the column, and load_values rebuilds the value from the column it finds
    // filled. The exact type can change on the way: an Int 7 goes to int_value and comes back as a
    // LongLong 7, and a byte array comes back as a string. Maps and lists are kept as compact
    // JSON.
    switch (v.typeId()) {
    case QMetaType::Bool:
        return std::pair{"bool_value", v};
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return std::pair{"int_value", v};
    case QMetaType::Double:
        return std::pair{"double_value", v};
    case QMetaType::QVariantMap:
        return std::pair{"json_value", QVariant(QString::fromUtf8(QJsonDocument(v.toJsonObject()).toJson(QJsonDocument::Compact)))};
    case QMetaType::QVariantList:
        return std::pair{"json_value", QVariant(QString::fromUtf8(QJsonDocument(v.toJsonArray()).toJson(QJsonDocument::Compact)))};
    case QMetaType::QString:
        return std::pair{"string_value", v};
    case QMetaType::QByteArray:
        return std::pair{"string_value", QVariant(v.toString())};
    default:
        return std::nullopt;
    }
}

// A required integer column within [low, high].
qint64 required_int(const QSqlQuery& row, const char* column, qint64 low, qint64 high, const char* missing,
                    const char* invalid)
{
    // Absent and unusable values are told apart by separate messages. Callers cast the result to
    // an enum or to int right away, so low and high must lie within what that type can hold.
    const QVariant v = row.value(QLatin1String(column));
    if (!is_given(v))
        throw_row_error(missing);
    const auto n = int_in_range(v, low, high);
    if (!n)
        throw_row_error(invalid);
    return *n;
}

// A null QVariant is bound as SQL NULL, which is how modify clears a time that the changed job no
// longer has.
QVariant time_or_null(const std::optional<QDateTime>& t)
{
    return t ? QVariant(to_usec(*t)) : QVariant();
}

QVariant schedule_or_null(const std::optional<CronSchedule>& c)
{
    return c ? QVariant(QString::fromStdString(c->expression())) : QVariant();
}

// Two absent times count as equal, and a present one differs from an absent one. After the first
// test both are present or both absent, so checking a alone is enough before both are read.
bool same_time(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || *a == *b;
}

// Follows same_time, with compare being true for equal schedules. Both sides are known to be
// present when it is called.
bool same_schedule(const std::optional<CronSchedule>& a, const std::optional<CronSchedule>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || a->compare(*b);
}

} // namespace

// Takes the defaults without setting valid, because no attributes have been applied yet; the
// constructor with attributes sets it through init_from_queue.
JobDefData::JobDefData(const QueueAttr& queue)
{
    take_queue_defaults(queue);
}

JobDefData::JobDefData(const QueueAttr& queue, const Attributes& attrs)
{
    init_from_queue(queue, attrs);
}

// The shared base is built afresh instead of being copied, since the reference count belongs to
// each object. The values come through copy_values, so the copy does not take over the other job's
// start time.
JobDefData::JobDefData(const JobDefData& other) : QSharedData(), JobFields()
{
    copy_values(other);
}

JobDefData::~JobDefData() = default;

// Copies every field except start_time, which stays with this object. The assignment of the whole
// base overwrites it, so it is put aside first and put back afterwards; a field added to JobFields
// is copied without a change here.
void JobDefData::copy_values(const JobDefData& other)
{
    std::optional<QDateTime> own_start = std::move(start_time);
    static_cast<JobFields&>(*this) = static_cast<const JobFields&>(other);
    start_time = std::move(own_start);
}

// Clears what a run left behind so that the job can run afresh. The status and start_time are not
// touched and remain the caller's task.
void JobDefData::reset_run_state()
{
    completion_time.reset();
    last_retry_delay.reset();
    output.reset();
    error.reset();
    retry_count = 0;
}

// A limit of 0 or less means no limit. The notice comes on top of the limit: with a limit of 10, a
// text of 13 bytes is kept as its first 10 bytes plus the notice, so the stored text can be longer
// than max_output_size.
void JobDefData::set_output(const QByteArray& data)
{
    const int limit = max_output_size;
    if (limit > 0 && data.size() > limit)
        output = data.left(limit) + QByteArray(OutputTruncatedNotice, k_notice_size);
    else
        output = data;
}

// With PersistOutput::Error the text is kept for failed runs only. If it is not to be kept, the
// earlier output stays as it is and is not cleared.
void JobDefData::keep_output(const QByteArray& data, bool failed)
{
    if (persist_output == PersistOutput::Yes || (persist_output == PersistOutput::Error && failed))
        set_output(data);
}

// Adds a piece to the kept output and applies the same persist rule as keep_output. The first
// piece takes the short way, as there is nothing to join it to.
void JobDefData::append_output(const QByteArray& data, bool failed)
{
    if (!output) {
        keep_output(data, failed);
        return;
    }
    const int limit = max_output_size;
    // Once the kept output reached the limit (or carries the notice), more is dropped.
    if (limit > 0 && output->size() >= limit)
        return;
    // The joined text goes through the limit again, so the limit holds for the total and not for
    // each piece. With a limit of 10, 8 kept bytes and 5 new ones make 13, which is cut to 10 plus
    // the notice; the next call then stops at the size test above.
    keep_output(*output + data, failed);
}

QString JobDefData::to_string() const
{
    // The name is filled in last, so a name that itself contains "%1" is not taken for a
    // placeholder.
    if (name)
        return QStringLiteral("%1 ('%2')").arg(id).arg(*name);
    return QString::number(id);
}

// The schedule has to be read before the zone, because the fallback to UTC depends on it. A row
// with a schedule and an empty zone gets "UTC", while a row without a schedule keeps whatever zone
// it has. An absent schedule leaves the field unchanged.
void JobDefData::read_schedule(const QSqlQuery& row)
{
    if (const QVariant v = row.value(QStringLiteral("cron_schedule")); is_given(v)) {
        CronSchedule schedule(v.toString().toStdString(), true);
        if (!schedule.isValid())
            throw_row_error("invalid cron_schedule value");
        cron_schedule = std::move(schedule);
    }
    // A recurring job always has a zone.
    timezone.reset();
    if (const QVariant v = row.value(QStringLiteral("timezone")); is_given(v) && !v.toString().isEmpty())
        timezone = v.toString();
    if (cron_schedule && !timezone)
        timezone = QStringLiteral("UTC");
}

// NULL columns leave both fields at their current values. The count may be any int, also a
// negative one, but a delay below 0 is refused.
void JobDefData::read_retries(const QSqlQuery& row)
{
    if (const QVariant v = row.value(QStringLiteral("retry_count")); is_given(v)) {
        const auto n = int_in_range(v, std::numeric_limits<int>::min(), k_int_max);
        if (!n)
            throw_row_error("invalid retry_count value");
        retry_count = int(*n);
    }
    if (const QVariant v = row.value(QStringLiteral("last_retry_delay_sec")); is_given(v)) {
        const auto n = int_in_range(v, 0, k_int_max);
        if (!n)
            throw_row_error("invalid last_retry_delay value");
        last_retry_delay = int(*n);
    }
}

// Fills the job from a task row, which carries the finished env, args and body texts. Unlike load,
// it does not read settings such as priority, timeout or the retry limits, so these keep the
// values they had before the call. A query that is not an active SELECT is refused before any
// column is read.
void JobDefData::load_task_row(VDb::Query& row)
{
    if (!row.isSelect() || !row.isActive()) {
        VLOG(VLogger::Error, "Invalid sql query");
        throw_row_error("database error");
    }
    // Ids start at 0 here; a negative one is reported as invalid, a NULL one as missing.
    auto required_id = [&](const char* column, const char* missing, const char* invalid) {
        const QVariant v = row.value(QLatin1String(column));
        if (!is_given(v))
            throw_row_error(missing);
        const auto n = int_in_range(v, 0, std::numeric_limits<qint64>::max());
        if (!n)
            throw_row_error(invalid);
        return *n;
    };
    // The id, the name and the queue name come first because the messages about a bad type below
    // name the job by them.
    id = required_id("job_id", "missing job_id value", "invalid job_id value");
    if (const QVariant v = row.value(QStringLiteral("name")); is_given(v))
        name = v.toString();
    queue_id = required_id("queue_id", "missing queue_id value", "invalid queue_id value");
    if (const QVariant v = row.value(QStringLiteral("queue_name")); is_given(v))
        queue_name = v.toString();

    const QVariant type_value = row.value(QStringLiteral("type"));
    if (!is_given(type_value))
        throw_row_error(fmt::format("{} has a missing type value", subject(id, name.value_or(QString()), queue_name)));
    // Two steps with separate messages: a number outside 0 to 3 is invalid, while one inside the
    // range that is neither Http nor Cli is a known but unsupported type. The cast to JobType
    // happens only after the range test.
    const auto t = int_in_range(type_value, 0, 3);
    if (!t)
        throw_row_error(fmt::format("{} has an invalid type value '{}'", subject(id, name.value_or(QString()), queue_name),
                                    VUtils::log_escape(type_value.toString().toStdString(), 64)));
    if (*t != qint64(JobType::Http) && *t != qint64(JobType::Cli))
        throw_row_error(fmt::format("{} has an unsupported type '{}'", subject(id, name.value_or(QString()), queue_name),
                                    job_type_name(JobType(*t))));
    type = JobType(*t);

    const QVariant status_value = row.value(QStringLiteral("status"));
    if (!is_given(status_value))
        throw_row_error("missing status value");
    const auto st = int_in_range(status_value, 0, 10);
    if (!st)
        throw_row_error("invalid status value");
    status = Job::Status(*st);

    const QVariant target_value = row.value(QStringLiteral("target"));
    if (!is_given(target_value))
        throw_row_error("missing target value");
    target = column_text(row, target_value);
    if (target.isEmpty())
        throw_row_error("invalid empty target value");

    // Only HTTP jobs need a method, so a CLI row may hold NULL here.
    if (type == JobType::Http) {
        const QVariant v = row.value(QStringLiteral("http_method"));
        if (!is_given(v))
            throw_row_error("missing http_method value");
        const auto m = int_in_range(v, 0, 2);
        if (!m)
            throw_row_error("invalid http_method value");
        http_method = HttpMethod(*m);
    }

    // An empty text leaves the field unset, so that later code sees it as absent. The same loop in
    // load keeps an empty text as a present but empty value.
    for (const auto& [column, field] : {std::pair{"env", &env}, std::pair{"args", &args}, std::pair{"body", &body}}) {
        const QVariant v = row.value(QLatin1String(column));
        if (!is_given(v))
            continue;
        const QString text = column_text(row, v);
        if (!text.isEmpty())
            *field = text.toUtf8();
    }

    read_time(row, "exec_time_usec", "invalid exec_time value", exec_time);

    read_schedule(row);

    read_retries(row);

    // creation_time and scheduled_time are plain times and not optionals, so they are read through
    // this variable and assigned only when the column held a value.
    std::optional<QDateTime> time;
    read_time(row, "creation_time_usec", "invalid creation_time value", time);
    if (time)
        creation_time = *time;
    // Without this reset, a row with a NULL scheduled time would take over the creation time read
    // just before.
    time.reset();
    read_time(row, "scheduled_time_usec", "invalid scheduled_time value", time);
    if (time)
        scheduled_time = *time;
    read_time(row, "start_time_usec", "invalid start_time value", start_time);
    read_time(row, "completion_time_usec", "invalid completion_time value", completion_time);

    if (const QVariant v = row.value(QStringLiteral("output")); is_given(v)) {
        const QString text = column_text(row, v);
        if (!text.isEmpty())
            output = text.toUtf8();
    }
    if (const QVariant v = row.value(QStringLiteral("traceparent")); is_given(v))
        traceparent = v.toString().toStdString();
    // Set last, so that a row that throws halfway does not mark the job as valid.
    valid = true;
}

// Writes the status alone; other changed fields wait for modify. A database error is turned into
// the module's own exception.
void JobDefData::update_status(VDb::Connection& conn) const
{
    try {
        VDb::Query q(conn);
        q.prepare_named_query("update-job-status")
            .bind(QStringLiteral(":status"), int(status))
            .bind(QStringLiteral(":job_id"), id)
            .exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to update job", e);
    }
}

// The order matters: the queue's defaults come first so that attributes can override them, and the
// zone is settled only when it is known whether the job has a schedule.
void JobDefData::init_from_queue(const QueueAttr& queue, const Attributes& attrs)
{
    take_queue_defaults(queue);
    from_attributes(attrs);
    // A recurring job without a zone of its own takes the queue's zone. A zone without a schedule
    // is refused, as it would have no effect.
    if (cron_schedule && !timezone)
        timezone = queue->job_timezone;
    else if (!cron_schedule && timezone)
        throw_invalid(std::string("The 'timezone' attribute applies to recurring jobs only"));
    // Given variables are added to the queue's defaults and win where a key exists in both:
    // defaults a=1 and b=2 with a given b=3 make a=1 and b=3.
    merge_variables(attrs);
    valid = true;
}

void JobDefData::take_queue_defaults(const QueueAttr& queue)
{
    const QueueFields& q = *queue;
    queue_id = q.id;
    queue_name = q.name;
    type = q.job_type;
    retry_mode = q.retry_mode;
    priority = q.job_priority;
    timeout = q.job_timeout_sec;
    max_retry_count = q.job_retry_count;
    retry_delay_algo = q.job_retry_delay_algo;
    retry_delay = q.job_retry_delay_sec;
    retry_delay_cap = q.job_retry_delay_cap_sec;
    // The HTTP fields are copied only from an HTTP queue; for others they stay at their initial
    // values.
    if (q.job_type == JobType::Http) {
        http_method = q.job_http_method;
        validate_ssl = q.job_validate_ssl;
        if (q.job_http_method == HttpMethod::Post || q.job_http_method == HttpMethod::Put) {
            http_content_type = q.job_http_content_type;
            body_vars = q.job_body_vars;
            env_vars = q.job_env_vars;
        }
        arg_vars = q.job_arg_vars;
    }
    persist = q.job_persist;
    persist_output = q.job_persist_output;
    // The queue's limit is unsigned: clamp it, so that a huge one never reads as "no limit".
    max_output_size = int(std::min<quint32>(q.job_max_output_size, quint32(k_int_max)));
}

// Checks and takes over the attributes that are present, leaving the rest alone. The result tells
// whether something was given, not whether a value differs from before. An invalid value throws
// midway with earlier fields already changed, so callers should work on a job they can discard.
bool JobDefData::from_attributes(const Attributes& attrs)
{
    bool changed = false;
    if (const QVariant v = attrs.value(Job::name); is_given(v)) {
        const QString text = v.toString();
        if (!fits_name_column(text))
            throw_invalid("Invalid 'name' attribute value '{}'", text);
        name = text;
        changed = true;
    }
    // The value -1 stands for no predecessor and skips the test below. The job's own id can come
    // from the loaded job or from the attributes, so both are compared: job 7 with predecessor 7
    // is refused.
    changed |= apply_int(attrs, Job::predecessor, -1, std::numeric_limits<qint64>::max(),
                         "Invalid 'predecessor' attribute value '{}'", [&](qint64 n) {
                             // A job that waits for itself would never run.
                             if (n >= 0 && (n == id || n == attrs.id))
                                 throw_invalid("Invalid 'predecessor' attribute value '{}': a job cannot be its own "
                                               "predecessor",
                                               QString::number(n));
                             predecessor_id = n;
                         });
    changed |= apply_int(attrs, Job::type, 0, 3, "Invalid 'type' attribute value '{}'", [&](qint64 n) {
        if (n != qint64(JobType::Http) && n != qint64(JobType::Cli))
            throw_invalid("Unsupported 'type' attribute value '{}'", QString::fromLatin1(job_type_name(JobType(n))));
        type = JobType(n);
    });
    changed |= apply_int(attrs, Job::priority, 0, 3, "Invalid 'priority' attribute value '{}'",
                         [&](qint64 n) { priority = JobPriority(n); });
    if (const QVariant v = attrs.value(Job::target); is_given(v)) {
        target = v.toString();
        changed = true;
    }
    changed |= apply_int(attrs, Job::timeout, 1, MaxSeconds, "Invalid 'timeout' attribute value '{}'",
                         [&](qint64 n) { timeout = int(n); });
    changed |= apply_int(attrs, Job::max_retry_count, 0, k_int_max, "Invalid 'max_retry_count' attribute value '{}'",
                         [&](qint64 n) { max_retry_count = int(n); });
    changed |= apply_int(attrs, Job::retry_delay_algo, 0, 4, "Invalid 'retry_delay_algo' attribute value '{}'",
                         [&](qint64 n) { retry_delay_algo = RetryDelayAlgo(n); });
    changed |= apply_int(attrs, Job::retry_delay, 0, MaxSeconds, "Invalid 'retry_delay' attribute value '{}'",
                         [&](qint64 n) { retry_delay = int(n); });
    changed |= apply_int(attrs, Job::retry_delay_cap, 0, MaxSeconds, "Invalid 'retry_delay_cap' attribute value '{}'",
                         [&](qint64 n) {
                             // A cap of 0 means no cap and empties the field, which modify then
                             // writes as NULL. A stored 0 is read the same way in load.
                             if (n > 0)
                                 retry_delay_cap = int(n);
                             else
                                 retry_delay_cap.reset();
                         });
    changed |= apply_int(attrs, Job::http_method, 0, 2, "Invalid 'http_method' attribute value '{}'",
                         [&](qint64 n) { http_method = HttpMethod(n); });
    changed |= apply_int(attrs, Job::http_content_type, 0, 2, "Invalid 'http_content_type' attribute value '{}'",
                         [&](qint64 n) { http_content_type = HttpContentType(n); });
    changed |= apply_bool(attrs, Job::persist, persist);
    changed |= apply_int(attrs, Job::persist_output, 0, 2, "Invalid 'persist_output' attribute value '{}'",
                         [&](qint64 n) { persist_output = PersistOutput(n); });
    changed |= apply_bool(attrs, Job::validate_ssl, validate_ssl);
    if (const QVariant v = attrs.value(Job::exec_time); is_given(v)) {
        // Anything but a time would make the job run at once.
        if (v.typeId() != QMetaType::QDateTime || !v.toDateTime().isValid())
            throw_invalid("Invalid 'exec_time' attribute value '{}'", v.toString());
        // A fixed time and a schedule exclude each other, so each clears the other. If both are
        // given, the schedule wins because it is handled afterwards.
        exec_time = v.toDateTime();
        cron_schedule.reset();
        changed = true;
    }
    if (const QVariant v = attrs.value(Job::cron_schedule); is_given(v)) {
        const QString text = v.toString();
        CronSchedule schedule(text.toStdString(), true);
        if (!schedule.isValid())
            throw_invalid("Invalid 'cron_schedule' attribute value  '{}'", text);
        cron_schedule = std::move(schedule);
        exec_time.reset();
        changed = true;
    }
    // Tested with contains and not with is_given, so a null zone also reaches check_timezone
    // instead of being skipped.
    if (attrs.contains(Job::timezone)) {
        timezone = check_timezone(attrs.value(Job::timezone), "'timezone'");
        changed = true;
    }
    // A raw body replaces the body variables. An empty one is ignored, so it does not remove a raw
    // body that is already set. If body variables are given in the same call, take_variables runs
    // later and they win.
    if (const QVariant v = attrs.value(Job::http_raw_body); is_given(v) && !v.toString().isEmpty()) {
        http_raw_body = v.toString();
        body_vars.clear();
        changed = true;
    }
    // Only the length is checked. A value of another length is skipped without an error, as
    // tracing data should not stop a job from being accepted.
    if (const QVariant v = attrs.value(Job::traceparent); is_given(v) && v.toString().size() == k_traceparent_size) {
        traceparent = v.toString().toStdString();
        changed = true;
    }
    return changed;
}

// Works on the three variable sets with one loop. With merge, given keys are added to the current
// set; without it, the given map replaces the set, so an empty map clears it. The result is true
// as soon as one map was given, even if it changed nothing.
bool JobDefData::take_variables(const Attributes& attrs, bool merge)
{
    bool changed = false;
    for (const auto& [key, field] : {std::pair{int(Job::body_vars), &body_vars}, std::pair{int(Job::env_vars), &env_vars},
                                     std::pair{int(Job::arg_vars), &arg_vars}}) {
        // An attribute that is absent or is not a map leaves its set alone.
        const QVariant value = attrs.value(key);
        if (value.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap given = value.toMap();
        if (merge) {
            for (auto it = given.cbegin(); it != given.cend(); ++it)
                field->insert(it.key(), it.value());
        } else {
            *field = given;
        }
        // A body is either raw or made of variables; headers and query arguments go with both.
        if (key == Job::body_vars)
            http_raw_body.reset();
        changed = true;
    }
    return changed;
}

bool JobDefData::apply_variables(const Attributes& attrs)
{
    return take_variables(attrs, false);
}

bool JobDefData::merge_variables(const Attributes& attrs)
{
    return take_variables(attrs, true);
}

bool JobDefData::apply_attributes(const Attributes& attrs)
{
    // Both calls are made before the results are joined; written as a single || expression, the
    // variables would be skipped whenever an attribute had changed.
    const bool changed = from_attributes(attrs);
    const bool variables = apply_variables(attrs);
    return changed || variables;
}

// Puts stored secrets back where the caller returned the mask that it was shown. It must run after
// the attributes have been applied to this job, with stored still holding the former state.
// Otherwise the mask itself would be saved as the secret.
void JobDefData::keep_masked_secrets(const JobDefData& stored, const Attributes& attrs)
{
    // True if requests would now go to another origin, or if the job was not an HTTP job before.
    // Stored secrets must not follow to a target they were not given for, so the caller has to
    // enter them again.
    const bool moved = type == JobType::Http && (stored.type != JobType::Http || !same_origin(stored.target, target));
    const auto refuse_moved = [](const QString& what) {
        throw_invalid("The secret value of '{}' must be given again when the job's target changes", what);
    };
    if (type == JobType::Http && target != stored.target) {
        QUrl url(target, QUrl::TolerantMode);
        const QString stored_password = QUrl(stored.target, QUrl::TolerantMode).password();
        // Restores the password only if the new URL carries the mask and the stored URL has a
        // password. A new password typed by the caller is therefore kept, and so is a URL without
        // one.
        if (url.password() == QLatin1String(Orrery::URL_PASSWORD_MASK) && !stored_password.isEmpty()) {
            if (moved)
                refuse_moved(QStringLiteral("url"));
            url.setPassword(stored_password);
            target = url.toString();
        }
    }
    // The caller sent a set of its own, so each entry is looked at. Only a masked value whose key
    // exists in the stored set is replaced; real values and new keys stay as given.
    if (attrs.value(Job::env_vars).typeId() == QMetaType::QVariantMap) {
        for (auto it = env_vars.begin(); it != env_vars.end(); ++it) {
            if (!is_masked_secret(it.key(), it.value()) || !stored.env_vars.contains(it.key()))
                continue;
            if (moved)
                refuse_moved(it.key());
            it.value() = stored.env_vars.value(it.key());
        }
    } else if (moved) {
        // No set was sent, so the stored variables are still in use. After a move, a single secret
        // name among them is enough to refuse the change, since its value would go to the new
        // target unasked.
        for (auto it = env_vars.cbegin(); it != env_vars.cend(); ++it)
            if (is_secret_name(it.key()))
                refuse_moved(it.key());
    }
}

// Fills the job from a full job row and throws at the first unusable column. With
// with_previous_task, a second row may follow that holds the end of the run before.
void JobDefData::load(VDb::Connection& conn, VDb::Query& row, bool with_previous_task)
{
    if (!row.isSelect() || !row.isActive()) {
        VLOG(VLogger::Error, "Invalid sql query");
        throw_row_error("database error");
    }
    constexpr qint64 big = std::numeric_limits<qint64>::max();
    id = required_int(row, "id", 0, big, "missing id value", "invalid id value");
    queue_id = required_int(row, "queue_id", 0, big, "missing queue_id value", "invalid queue_id value");
    {
        const QVariant v = row.value(QStringLiteral("queue_name"));
        if (!is_given(v))
            throw_row_error("missing queue_name value");
        queue_name = v.toString();
    }
    {
        const QVariant name_value = row.value(QStringLiteral("name"));
        // Built before the type is checked so that the messages below can name the job. The name
        // is taken straight from the row, because the name field is filled only further down.
        const std::string who = subject(id, is_given(name_value) ? name_value.toString() : QString(), queue_name);
        const QVariant v = row.value(QStringLiteral("type"));
        if (!is_given(v))
            throw_row_error(fmt::format("{} has a missing type value", who));
        const auto t = int_in_range(v, 0, 3);
        if (!t)
            throw_row_error(fmt::format("{} has an invalid type value '{}'", who,
                                        VUtils::log_escape(v.toString().toStdString(), 64)));
        if (*t != qint64(JobType::Http) && *t != qint64(JobType::Cli))
            throw_row_error(fmt::format("{} has an unsupported type '{}'", who,
                                        job_type_name(JobType(*t))));
        type = JobType(*t);
    }
    status = Job::Status(required_int(row, "status", 0, 10, "missing status value", "invalid status value"));
    priority = JobPriority(required_int(row, "priority", 0, 3, "missing priority value", "invalid priority value"));
    {
        const QVariant v = row.value(QStringLiteral("target"));
        if (!is_given(v))
            throw_row_error("missing target value");
        target = row.as_string<QString>(v);
        if (target.isEmpty())
            throw_row_error("invalid empty target value");
    }
    // Stored numbers are accepted up to the int maximum, whereas from_attributes stops at
    // MaxSeconds. A row with a larger value than callers may now give can thus still be read.
    timeout = int(required_int(row, "timeout_sec", 1, k_int_max, "missing timeout value", "invalid timeout value"));
    max_retry_count = int(required_int(row, "max_retry_count", 0, k_int_max, "missing max_retry_count value",
                                       "invalid max_retry_count value"));
    retry_delay_algo = RetryDelayAlgo(required_int(row, "retry_delay_algo", 0, 4, "missing retry_delay_algo value",
                                                   "invalid retry_delay_algo value"));
    retry_delay = int(required_int(row, "retry_delay_sec", 0, k_int_max, "missing retry_delay value",
                                   "invalid retry_delay value"));
    if (const QVariant v = row.value(QStringLiteral("retry_delay_cap_sec")); is_given(v)) {
        const auto n = int_in_range(v, 0, k_int_max);
        if (!n)
            throw_row_error("invalid retry_delay_cap value");
        if (*n > 0)
            retry_delay_cap = int(*n);
        else
            retry_delay_cap.reset();
    }
    {
        const QVariant v = row.value(QStringLiteral("persist"));
        if (!is_given(v))
            throw_row_error("missing persist value");
        persist = v.toBool();
    }
    persist_output = PersistOutput(required_int(row, "persist_output", 0, 2, "missing persist_output value",
                                                "invalid persist_output value"));
    creation_time = from_usec(required_int(row, "creation_time_usec", std::numeric_limits<qint64>::min(), big,
                                           "missing creation_time value", "invalid creation_time value"));
    // These columns are required for HTTP jobs only; for CLI jobs they are not looked at and may
    // be NULL.
    if (type == JobType::Http) {
        http_method = HttpMethod(required_int(row, "http_method", 0, 2, "missing http_method value",
                                              "invalid http_method value"));
        http_content_type = HttpContentType(required_int(row, "http_content_type", 0, 2,
                                                         "missing http_content_type value",
                                                         "invalid http_content_type value"));
        const QVariant v = row.value(QStringLiteral("validate_ssl"));
        if (!is_given(v))
            throw_row_error("missing validate_ssl value");
        validate_ssl = v.toBool();
    }
    if (const QVariant v = row.value(QStringLiteral("name")); is_given(v))
        name = v.toString();
    // The predecessor survives a reload; NULL is none.
    predecessor_id = -1;
    if (const QVariant v = row.value(QStringLiteral("predecessor_id")); is_given(v)) {
        const auto n = int_in_range(v, -1, big);
        if (!n)
            throw_row_error("invalid predecessor_id value");
        predecessor_id = *n;
    }
    // A missing scheduled time is logged but does not stop the load, unlike the missing creation
    // time above. The field then keeps its earlier value.
    if (const QVariant v = row.value(QStringLiteral("scheduled_time_usec")); is_given(v)) {
        bool ok = false;
        const qint64 usec = v.toLongLong(&ok);
        if (!ok)
            throw_row_error("invalid scheduled_time value");
        scheduled_time = from_usec(usec);
    } else {
        VLOG(VLogger::Warning, "Job {} with status {} is missing scheduled_time value",
             VUtils::log_escape(to_string().toStdString(), k_message_name_bytes), status_name(status));
    }
    read_time(row, "exec_time_usec", "invalid exec_time value", exec_time);
    read_schedule(row);
    read_retries(row);
    read_run_end(row);
    if (type == JobType::Http) {
        if (const QVariant v = row.value(QStringLiteral("http_raw_body")); is_given(v)) {
            const QString text = row.as_string<QString>(v);
            if (!text.isEmpty())
                http_raw_body = text;
        }
    }
    for (const auto& [column, field] : {std::pair{"env", &env}, std::pair{"args", &args}, std::pair{"body", &body}}) {
        if (const QVariant v = row.value(QLatin1String(column)); is_given(v))
            *field = row.as_string<QString>(v).toUtf8();
    }
    // Each set is fetched by the id in the job row; a NULL id means that there is no such set and
    // leaves the map untouched. The values are inserted into the map, which is not cleared first.
    for (const auto& [column, invalid, map] :
         {std::tuple{"env_vars_id", "invalid env_vars_id value", &env_vars},
          std::tuple{"arg_vars_id", "invalid arg_vars_id value", &arg_vars},
          std::tuple{"body_vars_id", "invalid body_vars_id value", &body_vars}}) {
        const QVariant v = row.value(QLatin1String(column));
        if (!is_given(v))
            continue;
        bool ok = false;
        const qint64 var_id = v.toLongLong(&ok);
        if (!ok)
            throw_row_error(invalid);
        JobDef::load_values(conn, var_id, *map);
    }
    if (const QVariant v = row.value(QStringLiteral("traceparent")); is_given(v))
        traceparent = v.toString().toStdString();

    // Moving to the next row makes the columns of the first one unreachable, so this has to come
    // after everything else has been read from it.
    if (with_previous_task && row.next())
        load_previous_run(row);
    valid = true;
}

void JobDefData::load_previous_run(VDb::Query& row)
{
    // The newest task of a scheduled or running job has not ended: show the previous run's end.
    if (status != Job::Scheduled && status != Job::Running)
        return;
    // Both fields are emptied first because read_run_end leaves them alone on NULL. Otherwise,
    // values of the newest task could be shown as part of the previous run.
    completion_time.reset();
    output.reset();
    read_run_end(row);
}

// Shared by the job's own row and the row of its previous run. NULL columns change nothing, and an
// empty output is kept as present but empty.
void JobDefData::read_run_end(VDb::Query& row)
{
    if (const QVariant v = row.value(QStringLiteral("completion_time_usec")); is_given(v)) {
        bool ok = false;
        const qint64 usec = v.toLongLong(&ok);
        if (!ok)
            throw_row_error("invalid completion_time value");
        completion_time = from_usec(usec);
    }
    if (const QVariant v = row.value(QStringLiteral("output")); is_given(v))
        output = row.as_string<QString>(v).toUtf8();
}

void JobDefData::store(VDb::Connection& conn)
{
    // The sets are saved first because the job row needs their ids. An empty set is not saved at
    // all: its id stays -1 and its column is left out below. These are separate statements, so a
    // caller that needs all or nothing must hold a transaction around them.
    const qint64 env_id = env_vars.isEmpty() ? -1 : JobDef::store_vars(conn, JobDef::VarSet::Env, env_vars);
    const qint64 arg_id = arg_vars.isEmpty() ? -1 : JobDef::store_vars(conn, JobDef::VarSet::Arg, arg_vars);
    const qint64 body_id = body_vars.isEmpty() ? -1 : JobDef::store_vars(conn, JobDef::VarSet::Body, body_vars);
    const bool http = type == JobType::Http;

    QString fields;
    QString values;
    QList<std::pair<QString, QVariant>> binds;
    // Adds one optional column to both lists of the INSERT: add("name", x) appends ", name" and ",
    // :name" and remembers the value for ":name". The leading comma fits lists that already hold
    // the required columns. Column names go into the SQL text, so they must remain literals.
    auto add = [&](const char* column, const QVariant& value) {
        fields += QLatin1String(", ") + QLatin1String(column);
        values += QLatin1String(", :") + QLatin1String(column);
        binds.append({QLatin1Char(':') + QLatin1String(column), value});
    };
    if (name)
        add("name", *name);
    if (predecessor_id >= 0)
        add("predecessor_id", predecessor_id);
    if (http) {
        add("http_method", int(http_method));
        add("http_content_type", int(http_content_type));
        add("validate_ssl", validate_ssl);
        if (http_raw_body)
            add("http_raw_body", *http_raw_body);
    }
    // A schedule takes the place of a fixed time, and a zone is written only together with a
    // schedule.
    if (cron_schedule) {
        add("cron_schedule", QString::fromStdString(cron_schedule->expression()));
        if (timezone)
            add("timezone", *timezone);
    } else if (exec_time) {
        add("exec_time_usec", to_usec(*exec_time));
    }
    if (env_id >= 0)
        add("env_vars_id", env_id);
    if (arg_id >= 0)
        add("arg_vars_id", arg_id);
    if (body_id >= 0)
        add("body_vars_id", body_id);
    if (retry_delay_cap)
        add("retry_delay_cap_sec", *retry_delay_cap);
    if (traceparent)
        add("traceparent", QString::fromStdString(*traceparent));

    try {
        VDb::Query q(conn);
        // The column lists have to be in the text before anything is bound, because the
        // placeholders of the optional columns come with them.
        q.prepare_named_query("store-job", {{QStringLiteral("{fields}"), fields}, {QStringLiteral("{values}"), values}});
        q.bind(QStringLiteral(":queue_id"), queue_id)
            .bind(QStringLiteral(":type"), int(type))
            .bind(QStringLiteral(":status"), int(status))
            .bind(QStringLiteral(":priority"), int(priority))
            .bind(QStringLiteral(":target"), target)
            .bind(QStringLiteral(":timeout_sec"), timeout)
            .bind(QStringLiteral(":max_retry_count"), max_retry_count)
            .bind(QStringLiteral(":retry_delay_algo"), int(retry_delay_algo))
            .bind(QStringLiteral(":retry_delay_sec"), retry_delay)
            .bind(QStringLiteral(":persist"), persist)
            .bind(QStringLiteral(":persist_output"), int(persist_output))
            .bind(QStringLiteral(":creation_time_usec"), to_usec(creation_time));
        for (const auto& [placeholder, value] : binds)
            q.bind(placeholder, value);
        q.exec();
        // The id is known only after the insert, so code that needs it, such as modify, can run
        // only after store.
        id = q.last_insert_id();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to save job", e);
    }
}

// Compares this job, the stored state, with the changed one and writes only the columns that
// differ. This object is not updated; the caller goes on with the changed job.
void JobDefData::modify(VDb::Connection& conn, const JobDefData& changed) const
{
    QString assignments;
    bool first = true;
    QList<std::pair<QString, QVariant>> binds;
    // Appends one assignment and its value. Changes of priority and target give
    // "priority=:priority, target=:target".
    auto add = [&](const char* column, const QVariant& value) {
        append_separator(assignments, first);
        assignments += QLatin1String(column) + QLatin1String("=:") + QLatin1String(column);
        binds.append({QLatin1Char(':') + QLatin1String(column), value});
    };
    const JobDefData& c = changed;
    // An emptied name is written as NULL, so a job without a name looks the same in the table
    // whichever way it lost it.
    if (name != c.name)
        add("name", c.name && !c.name->isEmpty() ? QVariant(*c.name) : QVariant());
    if (predecessor_id != c.predecessor_id)
        add("predecessor_id", c.predecessor_id >= 0 ? QVariant(c.predecessor_id) : QVariant());
    if (type != c.type)
        add("type", int(c.type));
    if (priority != c.priority)
        add("priority", int(c.priority));
    if (!same_time(exec_time, c.exec_time))
        add("exec_time_usec", time_or_null(c.exec_time));
    if (!same_schedule(cron_schedule, c.cron_schedule))
        add("cron_schedule", schedule_or_null(c.cron_schedule));
    if (timezone != c.timezone)
        add("timezone", c.timezone ? QVariant(*c.timezone) : QVariant());
    if (target != c.target)
        add("target", c.target);
    if (timeout != c.timeout)
        add("timeout_sec", c.timeout);
    if (max_retry_count != c.max_retry_count)
        add("max_retry_count", c.max_retry_count);
    if (retry_delay_algo != c.retry_delay_algo)
        add("retry_delay_algo", int(c.retry_delay_algo));
    if (retry_delay != c.retry_delay)
        add("retry_delay_sec", c.retry_delay);
    if (retry_delay_cap != c.retry_delay_cap)
        add("retry_delay_cap_sec", c.retry_delay_cap ? QVariant(*c.retry_delay_cap) : QVariant());
    if (http_method != c.http_method)
        add("http_method", int(c.http_method));
    if (http_content_type != c.http_content_type)
        add("http_content_type", int(c.http_content_type));
    if (http_raw_body != c.http_raw_body)
        add("http_raw_body", c.http_raw_body ? QVariant(*c.http_raw_body) : QVariant());
    if (validate_ssl != c.validate_ssl)
        add("validate_ssl", c.validate_ssl);
    if (persist != c.persist)
        add("persist", c.persist);
    if (persist_output != c.persist_output)
        add("persist_output", int(c.persist_output));
    for (const auto& [which, column, mine, theirs] :
         {std::tuple{JobDef::VarSet::Body, "body_vars_id", &body_vars, &c.body_vars},
          std::tuple{JobDef::VarSet::Env, "env_vars_id", &env_vars, &c.env_vars},
          std::tuple{JobDef::VarSet::Arg, "arg_vars_id", &arg_vars, &c.arg_vars}}) {
        if (*mine == *theirs)
            continue;
        // If the job already has a set, it is refilled in place and -1 comes back, so the column
        // keeps its id. Only a newly made set has an id that must be written to the job row.
        const qint64 set_id = JobDef::replace_vars(conn, id, which, *theirs);
        if (set_id >= 0)
            add(column, set_id);
    }
    // Variables may have been rewritten above even if no column changed. The statement is skipped
    // then, since an UPDATE without assignments is not valid SQL.
    if (binds.isEmpty())
        return;
    try {
        VDb::Query q(conn);
        q.prepare_named_query("modify-job", {{QStringLiteral("{values}"), assignments}});
        q.bind(QStringLiteral(":job_id"), id);
        for (const auto& [placeholder, value] : binds)
            q.bind(placeholder, value);
        q.exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to modify job", e);
    }
}

// Fills the older message family. Its texts pass through until_nul, and fill_job_attrs is told to
// leave out the retry mode and the zone.
void JobDefData::to_protobuf(vorn::protobuf::JQ::Job& msg) const
{
    msg.set_type(int(type));
    msg.set_job_id(id);
    msg.set_queue_id(queue_id);
    msg.set_queue_name(until_nul(queue_name.toUtf8()));
    auto& map = *msg.mutable_attributes()->mutable_attributes();
    fill_job_attrs(
        *this, map, false, 0,
        [&] {
            if (env)
                msg.set_env(until_nul(*env));
        },
        [&] {
            if (args)
                msg.set_args(until_nul(*args));
            if (body)
                msg.set_body(until_nul(*body));
        });
    // An undefined status is left unset so that the reader can tell it from a real one; a retry
    // count of 0 is likewise not sent.
    if (status != Job::Undefined)
        msg.set_status(int(status));
    set_timestamp(*msg.mutable_creation_time(), creation_time);
    set_timestamp(*msg.mutable_scheduled_time(), scheduled_time);
    if (completion_time)
        set_timestamp(*msg.mutable_completion_time(), *completion_time);
    if (retry_count > 0)
        msg.set_retry_count(retry_count);
    if (output)
        msg.set_output(until_nul(*output));
}

// Fills the v1 messages, which split the job into reference, definition and run information.
// api_version is the reader's version and decides whether the zone is included.
void JobDefData::to_protobuf(orrery::rpc::jobqueue::v1::Job& msg, int api_version) const
{
    auto* job_ref = msg.mutable_job();
    job_ref->set_id(id);
    if (name)
        job_ref->set_name(name->toStdString());
    job_ref->mutable_queue()->set_id(queue_id);
    job_ref->mutable_queue()->set_name(queue_name.toStdString());
    set_timestamp(*msg.mutable_creation_time(), creation_time);
    if (status != Job::Undefined)
        msg.set_status(int(status));
    auto* def = msg.mutable_definition();
    def->set_type(int(type));
    def->set_recurring(cron_schedule.has_value());
    auto& map = *def->mutable_attributes()->mutable_attributes();
    // Copies by length and not up to the first NUL, so binary content in args, body, env and
    // output arrives whole.
    auto bytes = [](const QByteArray& b) { return std::string(b.constData(), size_t(b.size())); };
    // Both callbacks are empty because this family keeps env, args and body in the definition,
    // where they are set below and not between the attributes.
    fill_job_attrs(*this, map, true, api_version, [] {}, [] {});
    if (type == JobType::Http) {
        if (args)
            def->set_args(bytes(*args));
        if (body)
            def->set_body(bytes(*body));
    }
    if (env)
        def->set_env(bytes(*env));
    auto* run = msg.mutable_run_info();
    set_timestamp(*run->mutable_scheduled_time(), scheduled_time);
    if (completion_time)
        set_timestamp(*run->mutable_completion_time(), *completion_time);
    if (retry_count > 0)
        run->set_retry_count(retry_count);
    if (output)
        run->set_output(bytes(*output));
}

JobDef JobDef::create()
{
    return JobDef(new JobDefData);
}

JobDef JobDef::create(const QueueAttr& queue)
{
    return JobDef(new JobDefData(queue));
}

JobDef JobDef::create(const QueueAttr& queue, const Attributes& attrs)
{
    return JobDef(new JobDefData(queue, attrs));
}

// A bad row throws out of load, so a job that is returned has been read completely and is marked
// valid.
JobDef JobDef::create(VDb::Connection& conn, VDb::Query& row, bool with_previous_task)
{
    JobDef job = create();
    job->load(conn, row, with_previous_task);
    return job;
}

// Reads each entry from the first value column that is not NULL, in the order string, bool,
// integer, double, JSON. This relies on store_values filling one value column per row. Rows
// without a key or without a value are skipped, and a key already in the map is overwritten.
void JobDef::load_values(VDb::Connection& conn, qint64 var_id, QVariantMap& map)
{
    try {
        VDb::Query q(conn);
        q.prepare_named_query("get-values-for-var").bind(QStringLiteral(":var_id"), var_id).exec();
        while (q.next()) {
            const QVariant key = q.value(QStringLiteral("value_key"));
            if (!is_given(key))
                continue;
            QVariant value;
            if (const QVariant v = q.value(QStringLiteral("string_value")); is_given(v))
                value = q.as_string<QString>(v);
            else if (const QVariant b = q.value(QStringLiteral("bool_value")); is_given(b))
                value = b.toBool();
            else if (const QVariant i = q.value(QStringLiteral("int_value")); is_given(i))
                value = i.toLongLong();
            else if (const QVariant f = q.value(QStringLiteral("double_value")); is_given(f))
                value = f.toDouble();
            else if (const QVariant j = q.value(QStringLiteral("json_value")); is_given(j)) {
                // Text that does not parse gives a document that is neither array nor object; its
                // key is then left out instead of failing the whole load.
                const QJsonDocument doc = QJsonDocument::fromJson(q.as_string<QString>(j).toUtf8());
                if (doc.isArray())
                    value = doc.array().toVariantList();
                else if (doc.isObject())
                    value = doc.object().toVariantMap();
                else
                    continue;
            } else {
                continue;
            }
            map.insert(key.toString(), value);
        }
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to load job values", e);
    }
}

// Runs one insert per entry. An entry whose type has no column is skipped without an error, so it
// will be missing when the set is loaded again.
void JobDef::store_values(VDb::Connection& conn, qint64 var_id, const QVariantMap& map)
{
    try {
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const auto column = value_column(it.value());
            if (!column)
                continue;
            VDb::Query q(conn);
            // A column name cannot be bound as a value, so it is put into the SQL text. It comes
            // from the fixed names in value_column and not from the data; key and value are bound.
            q.prepare_named_query("store-value", {{QStringLiteral("{field}"), QLatin1String(column->first)}})
                .bind(QStringLiteral(":var_id"), var_id)
                .bind(QStringLiteral(":key"), it.key())
                .bind(QStringLiteral(":value"), column->second)
                .exec();
        }
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to save values", e);
    }
}

// Creates a new set and returns its id, which the caller must write to the job row or the set
// stays unreferenced. The set's row comes first because its values refer to it.
qint64 JobDef::store_vars(VDb::Connection& conn, VarSet which, const QVariantMap& map)
{
    const VarSetNames names = var_set_names(which);
    qint64 var_id = -1;
    try {
        VDb::Query q(conn);
        q.prepare_named_query("store-var").bind(QStringLiteral(":comment"), QLatin1String(names.comment)).exec();
        var_id = q.last_insert_id();
    } catch (const VDb::Exception& e) {
        throw_database_error(names.save_failed, e);
    }
    store_values(conn, var_id, map);
    return var_id;
}

// Gives a job's set new content. The result is -1 if the existing set was refilled, or the id of a
// new set that the caller has to link to the job, as modify does.
qint64 JobDef::replace_vars(VDb::Connection& conn, qint64 job_id, VarSet which, const QVariantMap& map)
{
    const VarSetNames names = var_set_names(which);
    qint64 var_id = 0;
    try {
        VDb::Query q(conn);
        q.prepare_named_query(names.lookup).bind(QStringLiteral(":job_id"), job_id).exec();
        if (q.next()) {
            bool ok = false;
            const qint64 n = q.value(0).toLongLong(&ok);
            // A NULL converts to 0, so it is tested for explicitly. var_id then stays 0, which
            // below means that the job has no set yet.
            if (ok && !q.value(0).isNull())
                var_id = n;
        }
    } catch (const VDb::Exception& e) {
        throw_database_error(names.lookup_failed, e);
    }
    if (var_id > 0) {
        // The old values must go before the new ones are stored, or keys missing from the new map
        // would survive. An empty map therefore leaves an existing set without values.
        delete_values(conn, var_id);
        store_values(conn, var_id, map);
        return -1;
    }
    return store_vars(conn, which, map);
}

// Takes the id and the queue name from the job but the name from the row, so the message can show
// a name that has not been copied into the job.
std::string JobDef::format(const JobDef& job, VDb::Query& row)
{
    const QVariant v = row.value(QStringLiteral("name"));
    return subject(job->id, is_given(v) ? v.toString() : QString(), job->queue_name);
}

// Empties a set but is not the end of it: replace_vars goes on to use the same id for the new
// values.
void JobDef::delete_values(VDb::Connection& conn, qint64 var_id)
{
    try {
        VDb::Query q(conn);
        q.prepare_named_query("delete-values-for-var").bind(QStringLiteral(":var_id"), var_id).exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to delete values", e);
    }
}

void set_vval_string(orrery::rpc::php::v1::VVal& value, const QString& text)
{
    // Drops a value of another kind that the entry may already hold. The text is then set in full,
    // including any NUL characters.
    value.Clear();
    value.set_string_value(text.toStdString());
}

// Writes the separator before each item except the first, so callers need not know which item
// comes last. The flag starts as true and is changed here: two calls around "a" and "b" give "a,
// b".
void append_separator(QString& text, bool& first)
{
    if (first)
        first = false;
    else
        text += QLatin1String(", ");
}

} // namespace JQ
