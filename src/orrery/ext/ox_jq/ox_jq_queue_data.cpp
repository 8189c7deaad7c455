/*
 * Fills a queue's record from given attributes or from a database row, writes it to the database
 * and turns it into the two protobuf message families. Given attributes enter through
 * apply_attributes, which takes the name and hands the rest to from_attributes; bad values are
 * refused by throwing. A row enters through load, which throws for a bad name, status or priority
 * and falls back to another value for the remaining settings. The modify step compares attributes
 * with the values the record holds, so it must run on a record that has not taken them yet. The
 * messages report status, while the database gets requested_status; loading and applying
 * attributes set both alike.
 */
#include "ox_jq_queue_data.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <data/vval_qvariant.h>
#include <vdb.h>

#include "orrery/jobqueue.pb.h"
#include "vorn/jq.pb.h"

#include <VLogger.h>
#include <VUtils.h>

#include <limits>

namespace JQ {

namespace {

// Records travel in queued signals under their own names.
const int k_meta_type = qRegisterMetaType<QueueAttr>("JQ::QueueAttr");

// Held as qint64 so that a value is compared at full width before it is narrowed to int.
constexpr qint64 k_int_max = std::numeric_limits<int>::max();
constexpr qint64 k_int_min = std::numeric_limits<int>::min();
// Queue names in log lines are cut to this many bytes.
constexpr size_t k_log_name_bytes = 255;


// The column's integer when it is usable and within [low, high].
std::optional<qint64> column_int(const QSqlQuery& row, const char* column, qint64 low, qint64 high)
{
    // An empty result stands both for a value that is not given and for one out of range. A caller
    // that must tell the two apart, as load does for status and priority, tests the column itself
    // first.
    const QVariant v = row.value(QLatin1String(column));
    if (!is_given(v))
        return std::nullopt;
    return int_in_range(v, low, high);
}

// The attribute entries both message families share; `v1_extra(key)` adds the version-3 entries
// that follow the entry of `key`.
template <typename Map, typename Extra>
void fill_queue_attrs(const QueueFields& q, Map& map, Extra&& v1_extra)
{
    // The unsigned comparison needs only an upper bound. An enum value beyond it leaves its entry
    // out of the map, so readers never get a number they have no name for.
    if (quint8(q.priority) <= quint8(JobPriority::Urgent))
        put_int(map, Queue::priority, int(q.priority));
    if (quint8(q.job_type) <= quint8(JobType::Ext))
        put_int(map, Queue::job_type, int(q.job_type));
    if (quint8(q.job_priority) <= quint8(JobPriority::Urgent))
        put_int(map, Queue::job_priority, int(q.job_priority));
    if (quint8(q.job_http_method) <= quint8(HttpMethod::Put))
        put_int(map, Queue::job_http_method, int(q.job_http_method));
    if (quint8(q.job_http_content_type) <= quint8(HttpContentType::VornServer))
        put_int(map, Queue::job_http_content_type, int(q.job_http_content_type));
    if (q.job_timeout_sec > 0)
        put_int(map, Queue::job_timeout, q.job_timeout_sec);
    // Zero is a real retry count and is sent, unlike a zero timeout or delay. Only negative
    // counts, which load accepts from a row, are left out.
    if (q.job_retry_count >= 0)
        put_int(map, Queue::job_retry_count, q.job_retry_count);
    if (quint8(q.job_retry_delay_algo) <= quint8(RetryDelayAlgo::DecorrelatedJitter))
        put_int(map, Queue::job_retry_delay_algo, int(q.job_retry_delay_algo));
    // The hook runs whether or not the entry before it was written; it is told the key only to
    // know which place in the sequence this is.
    v1_extra(Queue::job_retry_delay_algo);
    if (q.job_retry_delay_sec > 0)
        put_int(map, Queue::job_retry_delay, q.job_retry_delay_sec);
    if (q.job_retry_delay_cap_sec && *q.job_retry_delay_cap_sec > 0)
        put_int(map, Queue::job_retry_delay_cap, *q.job_retry_delay_cap_sec);
    v1_extra(Queue::job_retry_delay_cap);
    put_bool(map, Queue::job_persist, q.job_persist);
    if (quint8(q.job_persist_output) <= quint8(PersistOutput::Error))
        put_int(map, Queue::job_persist_output, int(q.job_persist_output));
    put_bool(map, Queue::job_validate_ssl, q.job_validate_ssl);
    // The emptiness test comes first because indexing a protobuf map creates the entry, and an
    // empty map should have none.
    if (!q.job_body_vars.isEmpty())
        VornPHPX::to_protobuf_vval(map[Queue::job_body_vars], q.job_body_vars);
    // Nodes read queues without a login: their default headers show secrets masked.
    if (!q.job_env_vars.isEmpty())
        VornPHPX::to_protobuf_vval(map[Queue::job_env_vars], masked_secrets(q.job_env_vars));
    if (!q.job_arg_vars.isEmpty())
        VornPHPX::to_protobuf_vval(map[Queue::job_arg_vars], q.job_arg_vars);
}

} // namespace

// The QSharedData base is built anew because its reference count belongs to one object; only the
// values are taken over.
QueueAttrData::QueueAttrData(const QueueAttrData& other) : QSharedData(), QueueFields()
{
    copy_values(other);
}

QueueAttrData::~QueueAttrData() = default;

// Assigns just the QueueFields part, so the reference count of this object and whoever shares it
// stay untouched. A setting added to QueueFields is copied without further work; a member added to
// QueueAttrData itself would not be.
void QueueAttrData::copy_values(const QueueAttrData& other)
{
    static_cast<QueueFields&>(*this) = static_cast<const QueueFields&>(other);
}

// True means that something was given, not that a value differs: a time zone equal to the present
// one counts too. A refusal can come after earlier fields have been set, so a caller that needs
// all or nothing applies the attributes to a copy. The name is not read here.
bool QueueAttrData::from_attributes(const Attributes& attrs)
{
    bool changed = false;
    // The |= form evaluates its right side even when changed is already true. With || the first
    // attribute applied would keep all later ones from being read.
    changed |= [&] {
        bool suspended = false;
        if (!apply_bool(attrs, Queue::suspended, suspended))
            return false;
        // The attribute is a plain yes or no while the record holds a status, hence the local
        // variable. A given false sets Running; without the attribute both fields stay as they
        // are.
        status = requested_status = suspended ? Queue::Suspended : Queue::Running;
        return true;
    }();
    changed |= apply_int(attrs, Queue::priority, 0, 3, "Invalid 'priority' attribute value '{}'",
                         [&](qint64 n) { priority = JobPriority(n); });
    // Two refusals are possible: 7 fails the range and is reported by its number, while a type
    // within 0 to 3 other than Http and Cli is reported by its name as unsupported.
    changed |= apply_int(attrs, Queue::job_type, 0, 3, "Invalid job 'type' attribute value '{}'", [&](qint64 n) {
        if (n != qint64(JobType::Http) && n != qint64(JobType::Cli))
            throw_invalid("Unsupported job 'type' attribute value '{}'", QString::fromLatin1(job_type_name(JobType(n))));
        job_type = JobType(n);
    });
    changed |= apply_int(attrs, Queue::job_priority, 0, 3, "Invalid job 'priority' attribute value '{}'",
                         [&](qint64 n) { job_priority = JobPriority(n); });
    changed |= apply_int(attrs, Queue::job_http_content_type, 0, 2,
                         "Invalid job 'http_content_type' attribute value '{}'",
                         [&](qint64 n) { job_http_content_type = HttpContentType(n); });
    changed |= apply_int(attrs, Queue::job_http_method, 0, 2, "Invalid job 'http_method' attribute value '{}'",
                         [&](qint64 n) { job_http_method = HttpMethod(n); });
    changed |= apply_int(attrs, Queue::job_timeout, 1, MaxSeconds, "Invalid job 'timeout' attribute value '{}'",
                         [&](qint64 n) { job_timeout_sec = int(n); });
    changed |= apply_int(attrs, Queue::job_retry_count, 0, k_int_max,
                         "Invalid job 'max_retry_count' attribute value '{}'",
                         [&](qint64 n) { job_retry_count = int(n); });
    changed |= apply_int(attrs, Queue::job_retry_delay_algo, 0, 4,
                         "Invalid job 'retry_delay_algo' attribute value '{}'",
                         [&](qint64 n) { job_retry_delay_algo = RetryDelayAlgo(n); });
    changed |= apply_int(attrs, Queue::retry_mode, 0, 1, "Invalid queue 'retry_mode' attribute value '{}'",
                         [&](qint64 n) { retry_mode = RetryMode(n); });
    changed |= apply_int(attrs, Queue::job_retry_delay, 0, MaxSeconds,
                         "Invalid job 'retry_delay' attribute value '{}'",
                         [&](qint64 n) { job_retry_delay_sec = int(n); });
    changed |= apply_int(attrs, Queue::job_retry_delay_cap, 0, MaxSeconds,
                         "Invalid job 'retry_delay_cap' attribute value '{}'", [&](qint64 n) {
                             // Zero means no cap, held as an empty optional and not as a cap of
                             // zero seconds.
                             if (n == 0)
                                 job_retry_delay_cap_sec.reset();
                             else
                                 job_retry_delay_cap_sec = int(n);
                         });
    // Presence of the key decides here, not its value: a key whose value yields no zone sets the
    // configured default.
    if (attrs.contains(Queue::job_timezone)) {
        job_timezone = resolve_job_timezone(attrs.value(Queue::job_timezone));
        changed = true;
    }
    changed |= apply_bool(attrs, Queue::job_persist, job_persist);
    changed |= apply_int(attrs, Queue::job_persist_output, 0, 2, "Invalid job 'persist_output' attribute value '{}'",
                         [&](qint64 n) { job_persist_output = PersistOutput(n); });
    changed |= apply_bool(attrs, Queue::job_validate_ssl, job_validate_ssl);
    for (const auto& [key, field] : {std::pair{int(Queue::job_body_vars), &job_body_vars},
                                     std::pair{int(Queue::job_env_vars), &job_env_vars},
                                     std::pair{int(Queue::job_arg_vars), &job_arg_vars}}) {
        // Anything but a map is passed over and leaves the field alone. A map replaces the whole
        // field: with A and B stored, giving only A with its mask keeps the stored A and drops B.
        const QVariant value = attrs.value(key);
        if (value.typeId() == QMetaType::QVariantMap) {
            QVariantMap given = value.toMap();
            // The mask written back keeps the stored secret.
            for (auto it = given.begin(); it != given.end(); ++it)
                if (is_masked_secret(it.key(), it.value()) && field->contains(it.key()))
                    it.value() = field->value(it.key());
            *field = given;
            changed = true;
        }
    }
    // The default headers join the queue's HTTP jobs: none may split a request.
    if (job_type == JobType::Http)
        if (const std::optional<QString> bad = invalid_header(job_env_vars))
            throw_invalid("Invalid 'http_headers' element value '{}'", *bad);
    // Reached only when no check has thrown. The header test stands after both the type and the
    // variables because a change of type alone, say from Cli to Http, brings the variables already
    // held under it.
    valid = true;
    return changed;
}

// Takes the name as well as what from_attributes reads. A name that is not text is ignored, and
// one that does not fit is refused before the record is touched.
bool QueueAttrData::apply_attributes(const Attributes& attrs)
{
    bool changed = false;
    const QVariant value = attrs.value(Queue::name);
    if (value.isValid() && value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (!fits_name_column(text))
            throw_invalid("Invalid 'name' attribute value '{}'", text);
        name = text;
        changed = true;
    }
    // Both run: the name alone is a change too.
    const bool others = from_attributes(attrs);
    return changed || others;
}

// Expects the query to stand on the wanted row already. The record is changed column by column and
// marked valid only at the end, so after a throw it may hold a mixture of old and new values.
void QueueAttrData::load(const QSqlQuery& row)
{
    if (!row.isSelect() || !row.isActive()) {
        VLOG(VLogger::Error, "Invalid sql query");
        throw_row_error("database error");
    }
    {
        // A row without a usable id keeps the id the record had; only a negative result is
        // refused. Zero passes, being the ID of the default queue.
        const QVariant v = row.value(QStringLiteral("id"));
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (is_given(v) && ok)
            id = n;
        if (id < 0)
            throw_row_error("invalid id value");
    }
    {
        const QVariant v = row.value(QStringLiteral("name"));
        if (!is_given(v) || v.typeId() != QMetaType::QString)
            throw_row_error("missing name value");
        name = v.toString();
    }
    // Tested apart from the range so that the error tells a missing status from an unusable one;
    // the priority below is handled alike.
    if (!is_given(row.value(QStringLiteral("status"))))
        throw_row_error("missing status value");
    const auto st = column_int(row, "status", 0, 2);
    if (!st)
        throw_row_error("invalid status value");
    status = requested_status = Queue::Status(*st);
    if (!is_given(row.value(QStringLiteral("priority"))))
        throw_row_error("missing priority value");
    const auto prio = column_int(row, "priority", 0, 3);
    if (!prio)
        throw_row_error("invalid priority value");
    priority = JobPriority(*prio);

    // An unusable job type costs a warning, not the queue: the record keeps the type it had before
    // the load. A null column does the same without a warning.
    const QVariant type_value = row.value(QStringLiteral("job_type"));
    if (is_given(type_value)) {
        const std::string queue_name = VUtils::log_escape(name.toStdString(), k_log_name_bytes);
        const auto t = int_in_range(type_value, 0, 3);
        if (!t) {
            VLOG(VLogger::Warning, "Queue {} ('{}') has an invalid default job type value '{}'; using '{}' instead",
                 id, queue_name, VUtils::log_escape(type_value.toString().toStdString(), 64), job_type_name(job_type));
        } else if (*t != qint64(JobType::Http) && *t != qint64(JobType::Cli)) {
            VLOG(VLogger::Warning, "Queue {} ('{}') has an unsupported default job type '{}'; using '{}' instead", id,
                 queue_name, job_type_name(JobType(*t)), job_type_name(job_type));
        } else {
            job_type = JobType(*t);
        }
    }
    // From here on, an integer column that is null or out of range silently keeps the value held
    // before, so defaults set by create show through.
    if (const auto n = column_int(row, "job_priority", 0, 3))
        job_priority = JobPriority(*n);
    // Rows may hold any int, while from_attributes demands at least 1. A zero or negative timeout
    // therefore survives loading and is merely left out of the messages.
    if (const auto n = column_int(row, "job_timeout_sec", k_int_min, k_int_max))
        job_timeout_sec = int(*n);
    if (const auto n = column_int(row, "job_retry_count", k_int_min, k_int_max))
        job_retry_count = int(*n);
    if (const auto n = column_int(row, "job_retry_delay_algo", 0, 4))
        job_retry_delay_algo = RetryDelayAlgo(*n);
    if (const auto n = column_int(row, "retry_mode", 0, 1))
        retry_mode = RetryMode(*n);
    if (const auto n = column_int(row, "job_retry_delay_sec", k_int_min, k_int_max))
        job_retry_delay_sec = int(*n);
    if (const auto n = column_int(row, "job_retry_delay_cap_sec", 0, MaxSeconds)) {
        if (*n == 0)
            job_retry_delay_cap_sec.reset();
        else
            job_retry_delay_cap_sec = int(*n);
    }
    // Set before the column is read, so a null or empty column gives UTC and not the configured
    // zone that create put there. The text itself is not checked here.
    job_timezone = QStringLiteral("UTC");
    if (const QVariant v = row.value(QStringLiteral("job_timezone")); is_given(v) && !v.toString().isEmpty())
        job_timezone = v.toString();
    if (const auto n = column_int(row, "job_http_content_type", 0, 2))
        job_http_content_type = HttpContentType(*n);
    if (const auto n = column_int(row, "job_http_method", 0, 2))
        job_http_method = HttpMethod(*n);
    if (const QVariant v = row.value(QStringLiteral("job_validate_ssl")); is_given(v))
        job_validate_ssl = v.toBool();
    if (const QVariant v = row.value(QStringLiteral("job_persist")); is_given(v))
        job_persist = v.toBool();
    if (const auto n = column_int(row, "job_persist_output", 0, 2))
        job_persist_output = PersistOutput(*n);
    valid = true;
}

// Inserts the record under its requested status. The three variable maps are not bound here, and
// load does not read them either.
void QueueAttrData::store(VDb::Connection& conn)
{
    try {
        VDb::Query q(conn);
        q.prepare_named_query("store-queue")
            .bind(QStringLiteral(":name"), name)
            .bind(QStringLiteral(":status"), int(requested_status))
            .bind(QStringLiteral(":priority"), int(priority))
            .bind(QStringLiteral(":retry_mode"), int(retry_mode))
            .bind(QStringLiteral(":job_type"), int(job_type))
            .bind(QStringLiteral(":job_priority"), int(job_priority))
            .bind(QStringLiteral(":job_timeout_sec"), job_timeout_sec)
            .bind(QStringLiteral(":job_retry_count"), job_retry_count)
            .bind(QStringLiteral(":job_retry_delay_algo"), int(job_retry_delay_algo))
            .bind(QStringLiteral(":job_retry_delay_sec"), job_retry_delay_sec)
            .bind(QStringLiteral(":job_retry_delay_cap_sec"),
                  job_retry_delay_cap_sec ? QVariant(*job_retry_delay_cap_sec) : QVariant())
            .bind(QStringLiteral(":job_timezone"), job_timezone)
            .bind(QStringLiteral(":job_http_content_type"), int(job_http_content_type))
            .bind(QStringLiteral(":job_http_method"), int(job_http_method))
            .bind(QStringLiteral(":job_validate_ssl"), job_validate_ssl)
            .bind(QStringLiteral(":job_persist"), job_persist)
            .bind(QStringLiteral(":job_persist_output"), int(job_persist_output))
            .exec();
        // The database assigns the ID, so it is read from the same query after a successful
        // insert. If the insert fails, the record keeps its old ID.
        id = q.last_insert_id();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to store queue", e);
    }
}

// Builds an update of just the columns whose given value differs from the record. With priority 1
// held and priority 2 plus an unchanged timeout given, only the priority is written. The record
// itself stays as it is; taking the new values is a separate call.
void QueueAttrData::modify(VDb::Connection& conn, const Attributes& attrs) const
{
    QString assignments;
    bool first = true;
    QList<std::pair<QString, QVariant>> binds;
    // The column name doubles as its placeholder, as in "priority=:priority", so each column may
    // be added once, and none may be called queue_id, which the statement binds for itself. Only
    // names fixed in this function enter the text; values are bound.
    auto add = [&](const char* column, const QVariant& value) {
        append_separator(assignments, first);
        const QString name_ = QLatin1String(column);
        assignments += name_ + QLatin1String("=:") + name_;
        binds.append({QLatin1Char(':') + name_, value});
    };
    // An integer attribute within [low, high] that differs from the record's value.
    auto changed_int = [&](int key, qint64 low, qint64 high, qint64 current, const char* column) {
        // An out-of-range value is passed over without an error; refusing it is the task of
        // apply_attributes.
        const QVariant v = attrs.value(key);
        if (!is_given(v))
            return;
        const auto n = int_in_range(v, low, high);
        if (n && *n != current)
            add(column, int(*n));
    };
    auto changed_bool = [&](int key, bool current, const char* column) {
        const QVariant v = attrs.value(key);
        if (is_given(v) && v.toBool() != current)
            add(column, v.toBool());
    };

    if (const QVariant v = attrs.value(Queue::name);
        is_given(v) && v.typeId() == QMetaType::QString && v.toString() != name)
        add("name", v.toString());
    changed_int(Queue::priority, 0, 3, qint64(priority), "priority");
    changed_int(Queue::job_type, 0, 3, qint64(job_type), "job_type");
    changed_int(Queue::job_priority, 0, 3, qint64(job_priority), "job_priority");
    changed_int(Queue::job_timeout, 1, k_int_max, job_timeout_sec, "job_timeout_sec");
    changed_int(Queue::job_retry_count, 0, k_int_max, job_retry_count, "job_retry_count");
    changed_int(Queue::job_retry_delay_algo, 0, 4, qint64(job_retry_delay_algo), "job_retry_delay_algo");
    // Both sides are reduced to blocking or not. With Blocking held, 1 gives true against false
    // and is written, while 0 gives false against false and is not.
    if (const QVariant v = attrs.value(Queue::retry_mode); is_given(v)) {
        const auto n = int_in_range(v, 0, 1);
        if (n && (*n != 0) != (retry_mode != RetryMode::Blocking))
            add("retry_mode", int(*n));
    }
    changed_int(Queue::job_retry_delay, 0, k_int_max, job_retry_delay_sec, "job_retry_delay_sec");
    if (attrs.contains(Queue::job_timezone)) {
        // Invalid zones were refused by apply_attributes before; this only compares.
        const QString zone = resolve_job_timezone(attrs.value(Queue::job_timezone));
        if (zone != job_timezone)
            add("job_timezone", zone);
    }
    // When the record has no cap, any given value in range counts as a change, 0 included. That 0
    // is written as it is, and load turns it back into no cap.
    if (const QVariant v = attrs.value(Queue::job_retry_delay_cap); is_given(v)) {
        const auto n = int_in_range(v, 0, k_int_max);
        if (n && (!job_retry_delay_cap_sec || *job_retry_delay_cap_sec != *n))
            add("job_retry_delay_cap_sec", int(*n));
    }
    changed_bool(Queue::job_persist, job_persist, "job_persist");
    changed_int(Queue::job_persist_output, 0, 2, qint64(job_persist_output), "job_persist_output");
    changed_int(Queue::job_http_method, 0, 2, qint64(job_http_method), "job_http_method");
    changed_int(Queue::job_http_content_type, 0, 2, qint64(job_http_content_type), "job_http_content_type");
    changed_bool(Queue::job_validate_ssl, job_validate_ssl, "job_validate_ssl");

    // Without this return the statement would have no assignments and the database would reject
    // it.
    if (binds.isEmpty())
        return;
    try {
        VDb::Query q(conn);
        q.prepare_named_query("modify-queue", {{QStringLiteral("{values}"), assignments}});
        q.bind(QStringLiteral(":queue_id"), id);
        for (const auto& [placeholder, value] : binds)
            q.bind(placeholder, value);
        q.exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to update queue", e);
    }
}

// Writes the requested status. A deletion also renames the stored row, which frees the old name;
// the record keeps its own name, from which the new one is built.
void QueueAttrData::update_status(VDb::Connection& conn) const
{
    const bool deleted = requested_status == Queue::Deleted;
    try {
        VDb::Query q(conn);
        // The name assignment and its placeholder come and go together, so the value is bound
        // below only for a deletion.
        q.prepare_named_query("update-queue-status",
                              {{QStringLiteral("{name}"), deleted ? QStringLiteral(", name=:name") : QString()}});
        q.bind(QStringLiteral(":status"), int(requested_status)).bind(QStringLiteral(":queue_id"), id);
        if (deleted)
            q.bind(QStringLiteral(":name"), deleted_queue_name(name, id));
        q.exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to update queue status", e);
    }
}

// The hook does nothing, so this message carries neither the retry mode nor the time zone.
void QueueAttrData::to_protobuf(vorn::protobuf::JQ::Queue& msg) const
{
    msg.set_id(id);
    msg.set_name(until_nul(name.toUtf8()));
    msg.set_status(int(status));
    auto& map = *msg.mutable_attributes()->mutable_attributes();
    fill_queue_attrs(*this, map, [](int) {});
}

// Adds to the shared entries what the other message lacks: the default flag, the job count, the
// retry mode and, for newer callers, the time zone.
void QueueAttrData::to_protobuf(orrery::rpc::jobqueue::v1::Queue& msg, int api_version) const
{
    auto* queue_id = msg.mutable_queue();
    queue_id->set_id(id);
    queue_id->set_name(name.toStdString());
    msg.set_is_default(is_default);
    msg.set_status(int(status));
    msg.set_jobs_count(jobs_count);
    auto& map = *msg.mutable_attributes()->mutable_attributes();
    fill_queue_attrs(*this, map, [&](int after) {
        if (after == Queue::job_retry_delay_algo && quint8(retry_mode) <= quint8(RetryMode::Reschedule))
            put_int(map, Queue::retry_mode, int(retry_mode));
        // The comparison is strict: a caller at exactly TimezoneApiVersion does not get the time
        // zone yet.
        if (after == Queue::job_retry_delay_cap && api_version > TimezoneApiVersion)
            VornPHPX::to_protobuf_vval(map[Queue::job_timezone], QVariant(job_timezone));
    });
}

// Supplies the defaults that load and from_attributes then override. The queue's own priority and
// the default job priority are not taken from the arguments. The record is not marked valid here;
// those two methods do that.
QueueAttr QueueAttr::create(const Args* args)
{
    auto* d = new QueueAttrData;
    if (args) {
        d->job_type = args->job_type;
        d->job_http_content_type = args->http_content_type;
        d->job_http_method = args->http_method;
        d->job_timeout_sec = args->job_timeout;
        d->job_retry_delay_algo = args->job_retry_delay_algo;
        d->retry_mode = args->retry_mode;
        d->job_retry_count = args->job_retry_count;
        d->job_retry_delay_sec = args->job_retry_delay;
        d->job_retry_delay_cap_sec = args->job_retry_delay_cap;
        d->job_timezone = args->timezone;
        d->job_persist = args->persist;
        d->job_persist_output = args->persist_job_output;
        d->job_max_output_size = quint32(args->max_job_output_size);
        d->job_validate_ssl = args->validate_ssl;
    } else {
        // Without arguments the retry delay is capped at 300 seconds, and the other fields keep
        // their QueueFields defaults.
        d->job_retry_delay_cap_sec = 300;
    }
    return QueueAttr(d);
}

// The name is taken unchecked; the length test belongs to apply_attributes.
QueueAttr QueueAttr::create(const Args* args, const QString& name)
{
    QueueAttr queue = create(args);
    queue->name = name;
    return queue;
}

// The fallback is the zone of the process-wide arguments, or UTC while there are none. It never
// depends on the zone a record holds, so from_attributes and modify reach the same answer for the
// same value.
QString resolve_job_timezone(const QVariant& value)
{
    if (const std::optional<QString> zone = check_timezone(value, "job 'timezone'"))
        return *zone;
    const Args* args = Args::instance();
    return args ? args->timezone : QStringLiteral("UTC");
}

// Queue "mail" with ID 12 becomes "#mail (deleted #12)". The ID keeps the names of two deleted
// queues apart even when both were called "mail".
QString deleted_queue_name(const QString& name, qint64 id)
{
    const QString suffix = QStringLiteral(" (deleted #%1)").arg(id);
    // What is left for the name after the leading "#" and the suffix. For ID 12 the suffix has 14
    // characters, so the name may keep MaxNameLength minus 15.
    const qsizetype room = MaxNameLength - 1 - suffix.size();
    QString part = name;
    if (!fits_name_column(QLatin1Char('#') + part + suffix)) {
        // Cut by characters, never inside a surrogate pair.
        const QList<uint> chars = name.toUcs4();
        // Here room counts code points, so a character that needs a surrogate pair counts once.
        part = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), room);
    }
    // Both texts go in with one call because it substitutes them in a single pass. With chained
    // calls, a queue name containing "%2" would have the suffix put into its middle.
    return QStringLiteral("#%1%2").arg(part, suffix);
}

} // namespace JQ
