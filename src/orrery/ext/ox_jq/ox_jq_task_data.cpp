/*
 * Creates task records, fills them from database rows, writes them back and renders them as text.
 * A task refers to two job records, the job itself and the copy that belongs to the run; the
 * statements and the dump read the copy. After creation from a job the two are separate and the
 * sync methods bridge them, while after loading from a joined row both are one record. store must
 * come before modify and update_status on a new task, because it obtains the ID by which they
 * address the row.
 */
#include "ox_jq_task_data.h"

#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <ox_utils.h>
#include <vdb.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <VLogger.h>
#include <VUtils.h>

#include <limits>

namespace JQ {

namespace {

// Records travel in queued signals under their own names.
const int k_meta_type = qRegisterMetaType<Task>("JQ::Task");

// A column that fails this test counts as absent: optional fields then keep the value they had,
// while required_id throws.
bool usable(const QVariant& v)
{
    return is_given(v);
}

// A serialized variable map with the values of secret entries masked: a JSON object, or lines of
// "name: value" or "name=value".
QString mask_variables(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // A JSON array or scalar is not an object, so it goes on to the line-by-line branch like any
    // other text.
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (is_secret_name(it.key()))
                it.value() = QLatin1String(MaskedValue);
        }
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        qsizetype cut = line.indexOf(QLatin1Char(':'));
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The separator that comes first ends the name. In "KEY=a:b" the colon is at 5 and the
        // equals sign at 3, so the name is "KEY" and the colon belongs to the value. Without a
        // colon, cut takes the position of the equals sign, which may be -1.
        if (cut < 0 || (eq >= 0 && eq < cut))
            cut = eq;
        // Lines with no separator, or with nothing before it, stay as they are. The separator
        // itself is kept, with a space after a colon only, so the masked line has the form of its
        // source.
        if (cut > 0 && is_secret_name(line.left(cut)))
            line = line.left(cut + 1) + QLatin1String(line.at(cut) == QLatin1Char(':') ? " " : "") + QLatin1String(MaskedValue);
    }
    return lines.join(QLatin1Char('\n'));
}

// Outside text in the dump: escaped, each value cut to a bound.
QString esc(const QString& text)
{
    return QString::fromStdString(VUtils::log_escape(text.toStdString(), 1024));
}

QString time_text(const QDateTime& t)
{
    return t.toString(Qt::ISODate);
}

// A value outside the enumerators, as a cast from a number can give, leaves the switch and reads
// "undef". With no default label, compilers can still warn when a new enumerator lacks a case; the
// two functions below work the same way.
const char* retry_mode_name(RetryMode m)
{
    switch (m) {
    case RetryMode::Blocking:
        return "blocking";
    case RetryMode::Reschedule:
        return "reschedule";
    }
    return "undef";
}

const char* method_name(HttpMethod m)
{
    switch (m) {
    case HttpMethod::Get:
        return "get";
    case HttpMethod::Post:
        return "post";
    case HttpMethod::Put:
        return "put";
    }
    return "undef";
}

const char* content_type_name(HttpContentType c)
{
    switch (c) {
    case HttpContentType::Json:
        return "json";
    case HttpContentType::UrlEncoded:
        return "url-encoded";
    case HttpContentType::VornServer:
        return "vorn-server";
    }
    return "undef";
}

// Lets modify bind NULL for a part that the job does not have, with no need to change the
// statement.
QVariant text_or_null(const std::optional<QByteArray>& bytes)
{
    return bytes ? QVariant(QString::fromUtf8(*bytes)) : QVariant();
}

// Output as the text columns can hold it: PostgreSQL's text cannot carry a zero byte.
QString storable_output(const QByteArray& output)
{
    // Zero bytes are dropped and the rest is kept, so "ab", a zero byte and "cd" are stored as
    // "abcd". This happens on the raw bytes, before they are decoded as UTF-8.
    QByteArray copy = output;
    copy.replace('\0', QByteArray());
    return QString::fromUtf8(copy);
}

void check_select(const QSqlQuery& row)
{
    // Only an executed SELECT has columns to read, so both loaders test this before they touch a
    // value.
    if (!row.isSelect() || !row.isActive()) {
        VLOG(VLogger::Error, "Invalid sql query");
        throw_row_error("database error");
    }
}

qint64 required_id(const QSqlQuery& row)
{
    const QVariant v = row.value(QStringLiteral("id"));
    if (!usable(v))
        throw_row_error("missing id value");
    // A negative ID is refused like one that is not a number. The dereference below relies on
    // throw_row_error not returning.
    const auto n = int_in_range(v, 0, std::numeric_limits<qint64>::max());
    if (!n)
        throw_row_error("invalid id value");
    return *n;
}

// The caller passes the error text, so each loader reports a bad value in its own words. An absent
// column gives nullopt, and the task's flags then stay unchanged.
std::optional<quint64> read_flags(const QSqlQuery& row, const char* invalid)
{
    const QVariant v = row.value(QStringLiteral("flags"));
    if (!usable(v))
        return std::nullopt;
    bool ok = false;
    const quint64 n = v.toULongLong(&ok);
    if (!ok)
        throw_row_error(invalid);
    return n;
}

} // namespace

TaskData::~TaskData() = default;

// The status is taken from the job as it stands, before the run state is reset. The reset touches
// only the copy, a new record built from the job's values, so the job itself does not change.
Task Task::create(const JobDef& job)
{
    auto* d = new TaskData;
    d->status = job->status;
    d->job_status = job->status;
    d->job = job;
    d->job_copy = JobDef(new JobDefData(*job));
    d->job_copy->reset_run_state();
    return Task(d);
}

Task Task::create(VDb::Query& row)
{
    Task task(new TaskData);
    task.load_with_job(row);
    return task;
}

// Returns true only if the job's status changed, so a caller can tell whether there is anything to
// pass on. When both handles are one record the statuses are equal and the answer is false.
bool Task::sync_job_status() const
{
    const Job::Status s = d->job_copy->status;
    if (d->job->status == s)
        return false;
    d->job->status = s;
    return true;
}

void Task::sync_job() const
{
    // After load_with_job both handles refer to one record, and there is nothing to copy between
    // them.
    if (!d->job.same(d->job_copy))
        d->job_copy->copy_values(*d->job);
}

// Lays the row's values over an existing task: a column that is absent leaves its field alone. The
// job copy must exist already, and the query must stand on a row, since nothing here steps it.
// Values are applied as they are read, so when a column throws, the ones before it have already
// been set.
void Task::load(const QSqlQuery& row) const
{
    check_select(row);
    d->id = required_id(row);
    if (const QVariant v = row.value(QStringLiteral("status")); usable(v)) {
        // The range is checked on the integer, before the cast, so that a stray number does not
        // become a status.
        const auto s = int_in_range(v, 0, 10);
        if (!s)
            throw_row_error("invalid task status value");
        d->status = Job::Status(*s);
    }
    if (const auto flags = read_flags(row, "invalid task flags value"))
        d->flags = *flags;
    JobDefData& copy = *d->job_copy;
    if (const QVariant v = row.value(QStringLiteral("retry_count")); usable(v)) {
        const auto n = int_in_range(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (!n)
            throw_row_error("invalid retry_count value");
        copy.retry_count = int(*n);
    }
    if (const QVariant v = row.value(QStringLiteral("last_retry_delay_sec")); usable(v)) {
        const auto n = int_in_range(v, 0, std::numeric_limits<int>::max());
        if (!n)
            throw_row_error("invalid last_retry_delay value");
        copy.last_retry_delay = int(*n);
    }
    if (const QVariant v = row.value(QStringLiteral("retry_time_usec")); usable(v)) {
        bool ok = false;
        const qint64 usec = v.toLongLong(&ok);
        if (!ok)
            throw_row_error("invalid retry_time_usec value");
        d->retry_time = from_usec(usec);
    }
}

// Replaces the job instead of updating it: a new record is filled from the same row. The query
// must already stand on that row.
void Task::load_with_job(VDb::Query& row) const
{
    check_select(row);
    d->id = required_id(row);
    if (const auto flags = read_flags(row, "invalid flags value"))
        d->flags = *flags;
    d->job = JobDef::create();
    d->job->load_task_row(row);
    // Both handles now share one record, so a change through either is seen through the other. The
    // sync methods rely on this to do nothing.
    d->job_copy = d->job;
    d->status = d->job->status;
}

void Task::store(VDb::Connection& conn) const
{
    const JobDefData& j = *d->job_copy;
    const bool http = j.type == JobType::Http;
    QString fields;
    QString values;
    // Extends the column list and the placeholder list together, so they stay in step. An HTTP
    // task with env and no cron expression, args or body gives ", env, http_method" and ", :env,
    // :http_method". The leading commas mean that the fixed columns of the named query must come
    // first.
    auto add = [&](const char* column) {
        fields += QLatin1String(", ") + QLatin1String(column);
        values += QLatin1String(", :") + QLatin1String(column);
    };
    if (j.cron_schedule)
        add("cron_schedule");
    if (j.env)
        add("env");
    if (http)
        add("http_method");
    if (http && j.args)
        add("args");
    if (http && j.body)
        add("body");
    try {
        VDb::Query q(conn);
        q.prepare_named_query("store-task", {{QStringLiteral("{fields}"), fields}, {QStringLiteral("{values}"), values}});
        q.bind(QStringLiteral(":job_id"), j.id)
            .bind(QStringLiteral(":queue_id"), j.queue_id)
            .bind(QStringLiteral(":type"), int(j.type))
            .bind(QStringLiteral(":status"), int(d->status))
            .bind(QStringLiteral(":flags"), qint64(d->flags))
            .bind(QStringLiteral(":target"), j.target)
            .bind(QStringLiteral(":scheduled_time"), to_usec(j.scheduled_time));
        // The conditions from here on must mirror those around add() above; otherwise a
        // placeholder would have no value, or a value no placeholder.
        if (j.cron_schedule)
            q.bind(QStringLiteral(":cron_schedule"), QString::fromStdString(j.cron_schedule->expression()));
        if (j.env)
            q.bind(QStringLiteral(":env"), QString::fromUtf8(*j.env));
        if (http)
            q.bind(QStringLiteral(":http_method"), int(j.http_method));
        if (http && j.args)
            q.bind(QStringLiteral(":args"), QString::fromUtf8(*j.args));
        if (http && j.body)
            q.bind(QStringLiteral(":body"), QString::fromUtf8(*j.body));
        q.exec();
        // The ID is known only after the insert has run; until then the task cannot be addressed
        // by modify or update_status.
        d->id = q.last_insert_id();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to save task", e);
    }
}

// Unlike store, this uses one fixed statement and binds NULL for whatever the job lacks. The
// method, args and body are also bound as NULL for a job that is not HTTP, even if the copy holds
// some.
void Task::modify(VDb::Connection& conn) const
{
    const JobDefData& j = *d->job_copy;
    const bool http = j.type == JobType::Http;
    try {
        VDb::Query q(conn);
        q.prepare_named_query("modify-task")
            .bind(QStringLiteral(":task_id"), d->id)
            .bind(QStringLiteral(":type"), int(j.type))
            .bind(QStringLiteral(":target"), j.target)
            .bind(QStringLiteral(":scheduled_time_usec"), to_usec(j.scheduled_time))
            .bind(QStringLiteral(":cron_schedule"),
                  j.cron_schedule ? QVariant(QString::fromStdString(j.cron_schedule->expression())) : QVariant())
            .bind(QStringLiteral(":http_method"), http ? QVariant(int(j.http_method)) : QVariant())
            .bind(QStringLiteral(":env"), text_or_null(j.env))
            .bind(QStringLiteral(":args"), http ? text_or_null(j.args) : QVariant())
            .bind(QStringLiteral(":body"), http ? text_or_null(j.body) : QVariant())
            .exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to modify task", e);
    }
}

void Task::update_status(VDb::Connection& conn) const
{
    const JobDefData& j = *d->job_copy;
    // The flag decides whether the retry time is written, not the time itself. load takes the two
    // from separate columns, so code that sets one must see to the other.
    const bool retry_time_set = (d->flags & TaskFlagRetryTimeSet) != 0;
    // Only what is set joins the statement, and columns left out keep their stored values. A start
    // time and a retry count of 2 alone give ", start_time_usec=:start_time,
    // retry_count=:retry_count, output=NULL". Each condition returns below for its bind, and the
    // two must agree.
    QString values;
    if (j.start_time)
        values += QLatin1String(", start_time_usec=:start_time");
    if (j.retry_count > 0)
        values += QLatin1String(", retry_count=:retry_count");
    // An optional, so a delay of 0 is written once it is set, whereas a retry count of 0 is left
    // out.
    if (j.last_retry_delay)
        values += QLatin1String(", last_retry_delay_sec=:last_retry_delay_sec");
    if (retry_time_set)
        values += QLatin1String(", retry_time_usec=:retry_time_usec");
    if (j.completion_time)
        values += QLatin1String(", completion_time_usec=:completion_time");
    // The output is written in every case: a task without output sets the column to NULL, so text
    // from an earlier update does not remain.
    values += j.output ? QLatin1String(", output=:output") : QLatin1String(", output=NULL");
    try {
        VDb::Query q(conn);
        q.prepare_named_query("update-task-status", {{QStringLiteral("{values}"), values}});
        q.bind(QStringLiteral(":status"), int(d->status))
            .bind(QStringLiteral(":flags"), qint64(d->flags))
            .bind(QStringLiteral(":task_id"), d->id);
        if (j.start_time)
            q.bind(QStringLiteral(":start_time"), to_usec(*j.start_time));
        if (j.retry_count > 0)
            q.bind(QStringLiteral(":retry_count"), j.retry_count);
        if (j.last_retry_delay)
            q.bind(QStringLiteral(":last_retry_delay_sec"), *j.last_retry_delay);
        if (retry_time_set)
            q.bind(QStringLiteral(":retry_time_usec"), to_usec(d->retry_time));
        if (j.completion_time)
            q.bind(QStringLiteral(":completion_time"), to_usec(*j.completion_time));
        if (j.output)
            q.bind(QStringLiteral(":output"), storable_output(*j.output));
        q.exec();
    } catch (const VDb::Exception& e) {
        throw_database_error("Failed to update task", e);
    }
}

// The job's ID comes first: task 42 of job 5 reads "5:42". The name is filled in last because
// chained arg calls would otherwise replace a "%1" inside it.
QString Task::to_string() const
{
    const JobDefData& j = *d->job_copy;
    if (j.name)
        return QStringLiteral("%1:%2 ('%3')").arg(j.id).arg(d->id).arg(*j.name);
    return QStringLiteral("%1:%2").arg(j.id).arg(d->id);
}

// Gives one item per line for the log. Names, targets and variables go through esc, so a line
// break in a job's data cannot pass for a line of the dump.
QString Task::describe() const
{
    const JobDefData& j = *d->job_copy;
    QString text;
    // The first line starts at the margin and later ones get a tab, which sets the details under
    // the task's heading.
    auto line = [&text](const QString& s) {
        if (!text.isEmpty())
            text += QLatin1Char('\t');
        text += s;
        text += QLatin1Char('\n');
    };
    line(QStringLiteral("task %1, job %2 ('%3'):").arg(d->id).arg(j.id).arg(esc(j.name.value_or(QString()))));
    line(QStringLiteral("queue: %1 - '%2'").arg(j.queue_id).arg(esc(j.queue_name)));
    line(QStringLiteral("status: %1").arg(QLatin1String(status_name(d->status))));
    line(QStringLiteral("timeout: %1").arg(j.timeout));
    line(QStringLiteral("retry_mode: %1").arg(QLatin1String(retry_mode_name(j.retry_mode))));
    if (j.retry_count > 0)
        line(QStringLiteral("retry_count: %1").arg(j.retry_count));
    line(QStringLiteral("max_retry_count: %1").arg(j.max_retry_count));
    if (j.cron_schedule)
        line(QStringLiteral("cron: %1").arg(esc(QString::fromStdString(j.cron_schedule->expression()))));
    if (j.exec_time)
        line(QStringLiteral("exec_time: %1").arg(time_text(*j.exec_time)));
    line(QStringLiteral("scheduled_time: %1").arg(time_text(j.scheduled_time)));
    line(QStringLiteral("type: %1").arg(QLatin1String(job_type_name(j.type))));
    if (j.type == JobType::Http) {
        line(QStringLiteral("url: %1").arg(esc(QString::fromStdString(Orrery::url_without_user_info(j.target.toStdString())))));
        line(QStringLiteral("http_method: %1").arg(QLatin1String(method_name(j.http_method))));
        if (j.env)
            line(QStringLiteral("http_headers: %1").arg(esc(mask_variables(*j.env))));
        if (j.args)
            line(QStringLiteral("http_query_args: %1").arg(esc(QString::fromUtf8(*j.args))));
        // A GET request sends no body, so the content type and any body in the copy are left out
        // of its dump.
        if (j.http_method != HttpMethod::Get) {
            line(QStringLiteral("http_content_type: %1").arg(QLatin1String(content_type_name(j.http_content_type))));
            if (j.body)
                line(QStringLiteral("http_body: %1").arg(esc(QString::fromUtf8(*j.body))));
        }
    } else if (j.type == JobType::Cli) {
        line(QStringLiteral("script: %1").arg(esc(j.target)));
        if (j.env)
            line(QStringLiteral("env: %1").arg(esc(mask_variables(*j.env))));
    }
    return text;
}

// The description is passed as an argument and not as the format, so braces in a job's data are
// printed as they are. The caller hands in its own file and line, which makes the log entry point
// there.
void Task::dump(int level, const char* file, int line) const
{
    VLogger::printf(level, file, line, "{}", describe());
}

} // namespace JQ
