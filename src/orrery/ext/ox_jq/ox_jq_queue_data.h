#pragma once
// The queue record: identity, own settings and the job defaults that new jobs of the queue take.
// A shared payload behind a handle without automatic copy-on-write: a holder that changes a record
// other handles share calls detach() first. The payload's read/write lock is not recursive, and
// the record's operations never take it themselves.

#include "ox_jq_attributes.h"
#include "ox_jq_job_data.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMetaType>
#include <QReadWriteLock>
#include <QSharedData>
#include <QSqlQuery>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace VDb {
class Connection;
}
namespace vorn::protobuf::JQ {
class Queue;
}
namespace orrery::rpc::jobqueue::v1 {
class Queue;
}

namespace JQ {

class Args;

// Every field of a queue record that copy_values copies.
struct QueueFields {
    bool valid = false;
    qint64 id = -1;
    QString name;
    bool is_default = false;
    quint32 jobs_count = 0;
    JobPriority priority = JobPriority::Normal;
    Queue::Status status = Queue::Running;           // in effect, reported to clients
    Queue::Status requested_status = Queue::Running; // last requested, stored in the row
    JobType job_type = JobType::Http;
    JobPriority job_priority = JobPriority::Normal;
    HttpContentType job_http_content_type = HttpContentType::Json;
    HttpMethod job_http_method = HttpMethod::Post;
    int job_timeout_sec = 120;
    RetryDelayAlgo job_retry_delay_algo = RetryDelayAlgo::FixedDelay;
    RetryMode retry_mode = RetryMode::Blocking;
    int job_retry_count = 2;
    int job_retry_delay_sec = 1;
    std::optional<int> job_retry_delay_cap_sec;
    QString job_timezone = QStringLiteral("UTC");
    bool job_persist = false;
    PersistOutput job_persist_output = PersistOutput::No;
    quint32 job_max_output_size = 63 * 1024; // never stored
    // HTTP jobs verify the server's certificate unless told otherwise.
    bool job_validate_ssl = true;
    QVariantMap job_body_vars;
    QVariantMap job_env_vars;
    QVariantMap job_arg_vars;
};

class QueueAttrData : public QSharedData, public QueueFields
{
public:
    QueueAttrData() = default;
    // The detaching copy: a fresh lock and count, every value, and no jobs.
    QueueAttrData(const QueueAttrData& other);
    QueueAttrData& operator=(const QueueAttrData&) = delete;
    ~QueueAttrData();

    void lock_for_read() { m_lock.lockForRead(); }
    void lock_for_write() { m_lock.lockForWrite(); }
    void unlock() { m_lock.unlock(); }

    // Every field of `other` but its jobs.
    void copy_values(const QueueAttrData& other);

    // Every queue attribute but the name, in a fixed order; true when any was applied. Throws
    // JQ::Exception kind 1 at the first invalid value.
    bool from_attributes(const Attributes& attrs);
    // The name, then from_attributes.
    bool apply_attributes(const Attributes& attrs);

    // Fills the record from a row of the queues table; throws JQ::Exception kind 4.
    void load(const QSqlQuery& row);
    // Inserts the record and sets `id`; throws JQ::Exception kind 4 "Database error".
    void store(VDb::Connection& conn);
    // On the record as it was before a change: writes the columns that `attrs` changes.
    void modify(VDb::Connection& conn, const Attributes& attrs) const;
    // Writes `requested_status`; the row of a deleted queue gets a name that frees the old one.
    void update_status(VDb::Connection& conn) const;

    void to_protobuf(vorn::protobuf::JQ::Queue& msg) const;
    void to_protobuf(orrery::rpc::jobqueue::v1::Queue& msg, int api_version) const;

    // Filled only when a queue is exported.
    QList<JobDef> jobs;

private:
    QReadWriteLock m_lock; // not recursive
};

class QueueAttr
{
public:
    QueueAttr() = default;
    explicit QueueAttr(QueueAttrData* data) : d(data) {}

    // A record with the job defaults of the directives (built-in defaults without them).
    static QueueAttr create(const Args* args);
    static QueueAttr create(const Args* args, const QString& name);

    bool isNull() const { return !d; }
    explicit operator bool() const { return bool(d); }
    QueueAttrData* operator->() const { return d.data(); }
    QueueAttrData& operator*() const { return *d; }
    QueueAttrData* data() const { return d.data(); }
    // Replaces a shared payload by a private clone (without jobs).
    void detach() { d.detach(); }
    int ref_count() const { return d ? d->ref.loadRelaxed() : 0; }
    bool same(const QueueAttr& other) const { return d == other.d; }

private:
    QExplicitlySharedDataPointer<QueueAttrData> d;
};

// The zone that a job_timezone attribute stands for: a known zone's canonical id; the directive's
// zone (or "UTC") for a value without a type. Throws JQ::Exception kind 1 for an unknown zone.
QString resolve_job_timezone(const QVariant& value);

// "#<name> (deleted #<id>)", the name part cut so that the whole fits the name column.
QString deleted_queue_name(const QString& name, qint64 id);

} // namespace JQ

Q_DECLARE_METATYPE(JQ::QueueAttr)
