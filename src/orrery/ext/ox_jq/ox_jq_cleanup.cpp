/*
 * Removes old rows from the Job Queue database in three steps: finished tasks past their age
 * limit, then ended jobs, then deleted queues. The order matters, since removing tasks is what
 * frees their jobs, and removing jobs frees their queues. init() takes the connection and runs the
 * first pass itself; afterwards a timer runs a pass and is started anew when it ends. A pass holds
 * the connection's write lock from its first query to its last, and the first step that fails ends
 * it.
 */
#include "ox_jq_cleanup.h"

#include "ox_jq_args.h"
#include "ox_jq_utils.h"

#include <ox_long_timer.h>
#include <vdb.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <VLogger.h>

#include <chrono>
#include <stdexcept>

namespace JQ {

namespace {

// Ended tasks are split into this list and the next because each has an age limit of its own,
// history_time and history_time_failed.
const QList<int> k_completed_or_deleted = {int(Job::Completed), int(Job::Deleted)};
const QList<int> k_failed = {int(Job::Timeout), int(Job::FailedNoWorker), int(Job::FailedWorkerError),
                             int(Job::Unknown)};
// The union of the two lists above. A new final status has to be added here as well as to one of
// them, or jobs that end in it are never selected.
const QList<int> k_final_jobs = {int(Job::Completed),         int(Job::Deleted), int(Job::Timeout),
                                 int(Job::FailedNoWorker),    int(Job::FailedWorkerError), int(Job::Unknown)};
const QList<int> k_deleted_queues = {int(Queue::Deleted)};

// Microseconds since the epoch, the nanoseconds rounded half up.
qint64 now_usec()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Adding 500 before the division does the rounding: 1499 ns give 1 and 1500 ns give 2.
    return (ns + 500) / 1000;
}

// Column `index` as an id; -1 for NULL when `nullable`; nothing when it is not a number.
std::optional<qint64> id_column(const QSqlQuery& q, int index, bool nullable)
{
    // The -1 for NULL is a value and not a failure; delete_job() skips negative ids.
    const QVariant v = q.value(index);
    if (nullable && (!v.isValid() || v.isNull()))
        return -1;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    // NULL is tested apart from `ok`, because a null variant can convert to 0 without an error and
    // would then pass as the id 0.
    if (!ok || v.isNull())
        return std::nullopt;
    return n;
}

} // namespace

Cleanup::Cleanup(const Args& args, VDb::Handler* handler, QObject* parent)
    : QObject(parent), m_args(args), m_handler(handler), m_timer(new VornPHPX::LongTimer(this))
{
    connect(m_timer, &VornPHPX::LongTimer::timeout, this, &Cleanup::on_timer);
}

Cleanup::~Cleanup() = default;

// Any failure returns before the timer is set up, so periodic passes start only after a first pass
// that succeeded.
bool Cleanup::init()
{
    try {
        m_connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    // The first pass is part of the start: run again when the database lost it, as the start's
    // other steps are.
    try {
        // cleanup() reports failure by its return value, while this step and the catch below it
        // work with exceptions, so false is turned into one.
        VDb::StartStep("The first cleanup of the Job Queue database was lost").run([this] {
            if (!cleanup())
                throw std::runtime_error("the cleanup failed");
            return true;
        });
    } catch (const std::exception&) {
        VLOG(VLogger::Error, "Failed to cleanup the Job Queue database");
        return false;
    }
    // Goes through start_timer(), which decides whether periodic passes are wanted at all. With
    // `this` as context, the call is dropped if the object is destroyed first.
    QTimer::singleShot(2000, Qt::CoarseTimer, this, &Cleanup::start_timer);
    return true;
}

// The timer stops before the connection closes, so that it cannot start a pass on a closed one.
// Resetting the handle makes a second call harmless.
void Cleanup::finalize()
{
    if (m_timer->isActive())
        m_timer->stop();
    if (m_connection) {
        m_connection.close();
        m_connection = VDb::Connection();
    }
}

bool Cleanup::timer_active() const
{
    return m_timer->isActive();
}

// One positive age limit is enough: history_time=0 with history_time_failed=3 still starts the
// timer. A frequency of 0 leaves it off.
void Cleanup::start_timer()
{
    if (m_args.cleanup_frequency > 0 && (m_args.history_time > 0 || m_args.history_time_failed > 0))
        m_timer->start(std::chrono::minutes(m_args.cleanup_frequency));
}

// Starting the timer after the pass counts the interval from the pass's end, so a long pass
// shortens no pause. A failed pass has already been logged and does not stop the next one.
void Cleanup::on_timer()
{
    VLOG(VLogger::Trace, "Job Queue cleanup timer");
    cleanup();
    start_timer();
}

bool Cleanup::cleanup() const
{
    // With both limits below 1 nothing is touched, not even jobs and queues that have become
    // deletable, and this counts as success.
    if (m_args.history_time < 1 && m_args.history_time_failed < 1)
        return true;
    QElapsedTimer elapsed;
    elapsed.start();
    // Logs from its destructor so that early returns are timed too. It is declared before the
    // unlock guard and thus destroyed after it, so the time includes releasing the lock.
    struct Report {
        QElapsedTimer& t;
        ~Report() { VLOG(VLogger::Debug, "Job Queue cleanup took {:.0f} msec", double(t.nsecsElapsed()) / 1e6); }
    } report{elapsed};

    VLOG(VLogger::Info, "Job Queue database cleanup");
    m_connection.lock_for_writing();
    // Created only once the lock is held, so a failed attempt to lock is never followed by an
    // unlock. From here every return releases it.
    struct Unlock {
        const VDb::Connection& c;
        ~Unlock() { c.unlock_for_writing(); }
    } unlock{m_connection};

    if (m_args.history_time > 0) {
        VLOG(VLogger::Info, "Cleaning up completed or deleted Job Queue tasks older than {} days", m_args.history_time);
        if (!delete_old_tasks(m_args.history_time, k_completed_or_deleted))
            return false;
    }
    if (m_args.history_time_failed > 0) {
        VLOG(VLogger::Info, "Cleaning up failed Job Queue tasks older than {} days", m_args.history_time_failed);
        if (!delete_old_tasks(m_args.history_time_failed, k_failed))
            return false;
    }
    // Jobs and queues have no age limit of their own; these steps run whenever at least one task
    // limit is positive.
    VLOG(VLogger::Info, "Cleaning up old Job Queue jobs");
    if (!delete_jobs_without_tasks(k_final_jobs))
        return false;
    VLOG(VLogger::Info, "Cleaning up deleted Job Queue queues");
    return delete_queues_without_jobs(k_deleted_queues);
}

// `statuses` is used twice, for the number of placeholders put into the statement and for the
// values bound to them, so both must come from the same list.
bool Cleanup::delete_old_tasks(int days, const QList<int>& statuses) const
{
    VDb::Query q(m_connection);
    try {
        q.prepare_named_query("get-deletable-tasks-older-than",
                              {{QStringLiteral("{filter}"), status_filter("t.status", statuses.size())}});
        // Widening `days` first keeps the product in 64 bits: 7 days are 604800000000
        // microseconds, far beyond a 32-bit int.
        q.bind(QStringLiteral(":time_usec"), now_usec() - qint64(days) * 86400 * 1000000);
        bind_statuses(q, statuses);
        q.exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to cleanup tasks: {}", e.what());
        return false;
    }
    int count = 0;
    while (q.next()) {
        // Not nullable: a row without a usable task id ends the step, since nothing could be
        // deleted by it.
        const auto id = id_column(q, 0, false);
        if (!id) {
            VLOG(VLogger::Error, "Invalid task ID value");
            return false;
        }
        if (!delete_task(*id))
            return false;
        ++count;
    }
    VLOG(VLogger::Info, "Deleted {} old Job Queue tasks during the cleanup", count);
    return true;
}

// The ids of the three variable sets are read together with the job, because they can no longer be
// looked up once its row is gone. The column order is job, body, env, arg.
bool Cleanup::delete_jobs_without_tasks(const QList<int>& statuses) const
{
    VDb::Query q(m_connection);
    try {
        q.prepare_named_query("get-deletable-jobs-without-tasks",
                              {{QStringLiteral("{filter}"), status_filter("j.status", statuses.size())}});
        bind_statuses(q, statuses);
        q.exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to cleanup jobs: {}", e.what());
        return false;
    }
    int count = 0;
    while (q.next()) {
        const auto id = id_column(q, 0, false);
        if (!id) {
            VLOG(VLogger::Error, "Invalid job ID value");
            return false;
        }
        // A job without body variables gives -1 here and goes on; only a value that is not a
        // number ends the step. The next two columns work the same way.
        const auto body = id_column(q, 1, true);
        if (!body) {
            VLOG(VLogger::Error, "Invalid body_vars_id value");
            return false;
        }
        const auto env = id_column(q, 2, true);
        if (!env) {
            VLOG(VLogger::Error, "Invalid env_vars_id value");
            return false;
        }
        const auto arg = id_column(q, 3, true);
        if (!arg) {
            VLOG(VLogger::Error, "Invalid arg_vars_id value");
            return false;
        }
        if (!delete_job(*id, *body, *env, *arg))
            return false;
        ++count;
    }
    VLOG(VLogger::Info, "Deleted {} old Job Queue jobs during the cleanup", count);
    return true;
}

// Follows the pattern of the two steps above, with the queue id as the only column needed.
bool Cleanup::delete_queues_without_jobs(const QList<int>& statuses) const
{
    VDb::Query q(m_connection);
    try {
        q.prepare_named_query("get-deletable-queues-without-jobs",
                              {{QStringLiteral("{filter}"), status_filter("q.status", statuses.size())}});
        bind_statuses(q, statuses);
        q.exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to cleanup queues: {}", e.what());
        return false;
    }
    int count = 0;
    while (q.next()) {
        const auto id = id_column(q, 0, false);
        if (!id) {
            VLOG(VLogger::Error, "Invalid queue ID value");
            return false;
        }
        if (!delete_queue(*id))
            return false;
        ++count;
    }
    VLOG(VLogger::Info, "Deleted {} old Job Queue queues during the cleanup", count);
    return true;
}

// Database exceptions end here and become false, on which the calling loop stops.
bool Cleanup::delete_task(qint64 task_id) const
{
    VLOG(VLogger::Trace, "Deleting the Job Queue task with ID {}", task_id);
    try {
        VDb::Query(m_connection).prepare_named_query("delete-task").bind(QStringLiteral(":task_id"), task_id).exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to delete task: {}", e.what());
        return false;
    }
    VLOG(VLogger::Debug, "Deleted the Job Queue task with ID {}", task_id);
    return true;
}

bool Cleanup::delete_queue(qint64 queue_id) const
{
    VLOG(VLogger::Trace, "Deleting the Job Queue queue with ID {}", queue_id);
    try {
        VDb::Query(m_connection).prepare_named_query("delete-queue").bind(QStringLiteral(":queue_id"), queue_id).exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to delete queue: {}", e.what());
        return false;
    }
    VLOG(VLogger::Debug, "Deleted the Job Queue queue with ID {}", queue_id);
    return true;
}

// Lets database exceptions through, unlike the other delete methods: it runs inside delete_job()'s
// transaction, and its failure must keep that from being committed. The values go before the
// variable set they belong to.
void Cleanup::delete_vars(qint64 var_id) const
{
    VLOG(VLogger::Trace, "Deleting Job Queue job variables with ID {}", var_id);
    VDb::Query(m_connection).prepare_named_query("delete-values-for-var").bind(QStringLiteral(":var_id"), var_id).exec();
    VDb::Query(m_connection).prepare_named_query("delete-var").bind(QStringLiteral(":var_id"), var_id).exec();
    VLOG(VLogger::Debug, "Deleted Job Queue job variables with ID {}", var_id);
}

bool Cleanup::delete_job(qint64 job_id, qint64 body_vars_id, qint64 env_vars_id, qint64 arg_vars_id) const
{
    VLOG(VLogger::Trace, "Deleting the Job Queue job with ID {}", job_id);
    try {
        // Job and variables go together or not at all: an exception from any of the deletions
        // skips the commit.
        VDb::Connection::Transaction transaction(m_connection);
        VDb::Query(m_connection).prepare_named_query("delete-job").bind(QStringLiteral(":job_id"), job_id).exec();
        for (const qint64 var_id : {body_vars_id, env_vars_id, arg_vars_id}) {
            // 0 counts as a real id and only negative ones are skipped: with 12, -1 and -1 just
            // the set 12 is deleted.
            if (var_id >= 0)
                delete_vars(var_id);
        }
        transaction.commit();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to delete job: {}", e.what());
        return false;
    }
    VLOG(VLogger::Debug, "Deleted the Job Queue job with ID {}", job_id);
    return true;
}

} // namespace JQ
