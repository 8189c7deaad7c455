#pragma once
// The job record: one job of the job queue, and also each task's snapshot of its job as it ran.
// An implicitly shared payload behind a cheap handle; each payload carries its own non-recursive
// read/write lock, which callers take around reads and writes of records other threads can see.
// The record's operations never take that lock themselves.

#include "ox_jq_attributes.h"

#include <CronSchedule.h>

#include <QByteArray>
#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QMetaType>
#include <QReadWriteLock>
#include <QSharedData>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <string>

namespace VDb {
class Connection;
class Query;
} // namespace VDb
namespace vorn::protobuf::JQ {
class Job;
}
namespace orrery::rpc::jobqueue::v1 {
class Job;
}
namespace orrery::rpc::php::v1 {
class VVal;
}

namespace JQ {

class QueueAttr;

// The marker appended to output cut at the job's limit (38 bytes).
inline constexpr char OutputTruncatedNotice[] = "[output truncated by Orrery Job Queue]";

// Every field of a job record that copy_values copies.
struct JobFields {
    bool valid = false;
    qint64 id = -1;
    qint64 predecessor_id = -1;
    JobType type = JobType::Http;
    std::optional<QString> name;
    qint64 queue_id = -1;
    QString queue_name;
    RetryMode retry_mode = RetryMode::Blocking;
    JobPriority priority = JobPriority::Normal;
    int timeout = 120;
    int max_retry_count = 2;
    RetryDelayAlgo retry_delay_algo = RetryDelayAlgo::FixedDelay;
    int retry_delay = 1;
    std::optional<int> retry_delay_cap;
    QString target;
    HttpMethod http_method = HttpMethod::Post;
    HttpContentType http_content_type = HttpContentType::Json;
    bool persist = false;
    PersistOutput persist_output = PersistOutput::No;
    int max_output_size = 63 * 1024; // bytes; 0 or less keeps every byte
    // HTTP jobs verify the server's certificate unless told otherwise.
    bool validate_ssl = true;
    QVariantMap env_vars;
    QVariantMap arg_vars;
    QVariantMap body_vars;
    std::optional<QString> http_raw_body;
    std::optional<QDateTime> exec_time;
    std::optional<CronSchedule> cron_schedule;
    std::optional<QString> timezone;
    std::optional<std::string> traceparent;
    bool prepared = false;
    QDateTime creation_time = QDateTime::currentDateTimeUtc();
    QDateTime scheduled_time;
    std::optional<QByteArray> env;
    std::optional<QByteArray> args;
    std::optional<QByteArray> body;
    QString program;
    QStringList arguments;
    Job::Status status = Job::Undefined;
    std::optional<QDateTime> start_time;
    std::optional<QDateTime> completion_time;
    int retry_count = 0;
    std::optional<int> last_retry_delay;
    std::optional<QByteArray> output;
    std::optional<QString> error;
};

class JobDefData : public QSharedData, public JobFields
{
public:
    JobDefData() = default;
    explicit JobDefData(const QueueAttr& queue);
    JobDefData(const QueueAttr& queue, const Attributes& attrs);
    // A fresh lock and count, then every value but the start time (which keeps its default).
    JobDefData(const JobDefData& other);
    JobDefData& operator=(const JobDefData&) = delete;
    ~JobDefData();

    void lock_for_read() { m_lock.lockForRead(); }
    void lock_for_write() { m_lock.lockForWrite(); }
    void unlock() { m_lock.unlock(); }

    // Every field of `other` but the start time, which this record keeps.
    void copy_values(const JobDefData& other);
    // A task's snapshot starts without the previous run's end, delay, output and error.
    void reset_run_state();

    void set_output(const QByteArray& output);
    void keep_output(const QByteArray& output, bool failed);
    void append_output(const QByteArray& output, bool failed);
    void clear_output() { output.reset(); }

    // "7 ('name')", or "7" without a name.
    QString to_string() const;

    // Fills the record from a row of "get-task" or "get-job-history"; throws JQ::Exception kind 4.
    void load_task_row(VDb::Query& row);
    // "update-job-status" for this record; throws JQ::Exception kind 4 "Database error".
    void update_status(VDb::Connection& conn) const;

    // Creation from attributes and the queue's job defaults; throws JQ::Exception kind 1.
    void init_from_queue(const QueueAttr& queue, const Attributes& attrs);
    void take_queue_defaults(const QueueAttr& queue);
    // Every key but the three variable maps, in a fixed order; true when any key was applied.
    bool from_attributes(const Attributes& attrs);
    // The variable maps replace the record's (modification) or join them (creation).
    bool apply_variables(const Attributes& attrs);
    bool merge_variables(const Attributes& attrs);
    bool apply_attributes(const Attributes& attrs);
    // After a modification: the mask written back from a view in place of a secret header or
    // environment value, or of the URL's password, takes the stored secret again. Secrets travel
    // to a new HTTP target (another scheme, host or port) only when given again in full: a mask,
    // or stored secret headers that the modification leaves in place, are refused there with
    // JQ::Exception kind 1.
    void keep_masked_secrets(const JobDefData& stored, const Attributes& attrs);

    // Fills a fresh record from a row of a job statement with its variable sets; with
    // `with_previous_task` the row after it (the job's previous task) gives a scheduled or running
    // job the end and output of its last run. Throws JQ::Exception kind 4.
    void load(VDb::Connection& conn, VDb::Query& row, bool with_previous_task);
    // The previous task's row of a job loaded without it: a scheduled or running job shows the end
    // and output of its last run.
    void load_previous_run(VDb::Query& row);
    // Inserts the job with its non-empty variable sets and sets `id`; throws JQ::Exception kind 4.
    void store(VDb::Connection& conn);
    // On the stored record: writes the columns in which `changed` differs; a changed variable map
    // refills the stored set. Throws JQ::Exception kind 4.
    void modify(VDb::Connection& conn, const JobDefData& changed) const;

    void to_protobuf(vorn::protobuf::JQ::Job& msg) const;
    // `api_version` is the RPC API version that the peer negotiated.
    void to_protobuf(orrery::rpc::jobqueue::v1::Job& msg, int api_version) const;

private:
    bool take_variables(const Attributes& attrs, bool merge);
    // Row columns that the task rows and the job rows share.
    void read_schedule(const QSqlQuery& row);
    void read_retries(const QSqlQuery& row);
    void read_run_end(VDb::Query& row);

    QReadWriteLock m_lock; // not recursive
};

class JobDef
{
public:
    JobDef() = default;
    explicit JobDef(JobDefData* data) : d(data) {}

    // A record with every default.
    static JobDef create();
    // A record holding the queue's job defaults.
    static JobDef create(const QueueAttr& queue);
    // A new job from attributes and its queue's defaults; throws JQ::Exception kind 1.
    static JobDef create(const QueueAttr& queue, const Attributes& attrs);

    bool isNull() const { return !d; }
    explicit operator bool() const { return bool(d); }
    JobDefData* operator->() const { return d.data(); }
    JobDefData& operator*() const { return *d; }
    JobDefData* data() const { return d.data(); }
    // Makes the payload private to this handle, copying it when it is shared.
    void detach() { d.detach(); }
    int ref_count() const { return d ? d->ref.loadRelaxed() : 0; }
    bool same(const JobDef& other) const { return d == other.d; }

    // A job read from a row of a job statement; throws JQ::Exception kind 4.
    static JobDef create(VDb::Connection& conn, VDb::Query& row, bool with_previous_task);

    // The three variable maps of a job, each stored as a set of named values.
    enum class VarSet { Env, Arg, Body };
    // Reads the set's values into `map` (entries of the same key are replaced).
    static void load_values(VDb::Connection& conn, qint64 var_id, QVariantMap& map);
    // Writes every entry whose type has a value column.
    static void store_values(VDb::Connection& conn, qint64 var_id, const QVariantMap& map);
    // A new set holding the map; its id.
    static qint64 store_vars(VDb::Connection& conn, VarSet which, const QVariantMap& map);
    // Refills the job's set in place (-1), or makes a new one when it has none (its id).
    static qint64 replace_vars(VDb::Connection& conn, qint64 job_id, VarSet which, const QVariantMap& map);

    // "job 7 ('name') in queue 'q'" with the row's name column, for messages about a stored row.
    static std::string format(const JobDef& job, VDb::Query& row);
    // "delete-values-for-var"; throws JQ::Exception kind 4 "Database error".
    static void delete_values(VDb::Connection& conn, qint64 var_id);

private:
    QExplicitlySharedDataPointer<JobDefData> d;
};

// Clears the value and sets its string to the text's UTF-8 bytes.
void set_vval_string(orrery::rpc::php::v1::VVal& value, const QString& text);
// Appends ", " before every piece but the first.
void append_separator(QString& text, bool& first);

} // namespace JQ

Q_DECLARE_METATYPE(JQ::JobDef)
