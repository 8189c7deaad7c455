/*
 * Stores and loads queues, jobs and tasks, with one database connection for each thread, opened on
 * first use. Changes go through write(), which takes the handler's write lock and runs the work in
 * a transaction; lookups go through read(), which takes the read lock. Both skip the lock when the
 * thread is already in a transaction, so calls made within a Batch join it under the lock it
 * holds. Database errors are logged and leave as the module's own exception, while exceptions of
 * that kind thrown by the work pass through unchanged.
 */
#include "ox_jq_db.h"

#include "ox_jq_args.h"
#include "ox_jq_exception.h"
#include "ox_jq_utils.h"

#include <vdb.h>

#include <VLogger.h>
#include <fmt/format.h>

#include <limits>

namespace JQ {

namespace {

// Flags are bound as signed 64-bit numbers: SQLite would take an unsigned one as text.
static_assert(TaskFlagRunNow <= quint64(std::numeric_limits<qint64>::max()));

// Releases the handler lock that the scope took, after everything inside it is gone.
class LockRelease
{
public:
    // The constructor takes the lock as well. An inactive object does nothing at either end, which
    // is how a nested call leaves the outer lock alone. The connection is held by reference and
    // must outlive this object.
    LockRelease(const VDb::Connection& conn, bool writing, bool active)
        : m_conn(conn), m_writing(writing), m_active(active)
    {
        if (!m_active)
            return;
        if (m_writing)
            m_conn.lock_for_writing();
        else
            m_conn.lock_for_reading();
    }
    ~LockRelease()
    {
        if (!m_active)
            return;
        if (m_writing)
            m_conn.unlock_for_writing();
        else
            m_conn.unlock_for_reading();
    }
    // A copy would release the same lock twice.
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

private:
    const VDb::Connection& m_conn;
    bool m_writing;
    bool m_active;
};

// The set has no fixed order, so callers make this list once and use it both to size the status
// filter and to bind the values.
QList<int> status_values(const QSet<Job::Status>& statuses)
{
    QList<int> values;
    values.reserve(statuses.size());
    for (const Job::Status s : statuses)
        values.append(int(s));
    return values;
}

std::string text(const QString& s)
{
    return s.toStdString();
}

} // namespace

// One outcome may cover several statuses: a failure is a timeout, a missing worker or a worker
// error. The result is never empty, since an unknown outcome gives the unknown status.
QSet<Job::Status> history_statuses(HistoryOutcome outcome)
{
    switch (outcome) {
    case HistoryOutcome::Succeeded:
        return {Job::Completed};
    case HistoryOutcome::Failed:
        return {Job::Timeout, Job::FailedNoWorker, Job::FailedWorkerError};
    case HistoryOutcome::Deleted:
        return {Job::Deleted};
    case HistoryOutcome::Unknown:
        break;
    }
    return {Job::Unknown};
}

Db::Db(const Args& args, VDb::Handler* handler, QObject* parent) : QObject(parent), m_args(args), m_handler(handler)
{
}

Db::~Db()
{
    finalize();
}

// Drops the connection of the calling thread only; storing a null pointer deletes the one held
// before. A later connection() on this thread would open a new one.
void Db::finalize()
{
    // The other threads that read or wrote (the queues', the node link's) have ended by now.
    if (m_connections.hasLocalData())
        m_connections.setLocalData(nullptr);
}

VDb::Connection Db::connection()
{
    try {
        // A missing slot and a null pointer both lead to a new connection, so the dereference
        // below always has an object.
        if (!m_connections.hasLocalData() || !*m_connections.localData())
            m_connections.setLocalData(new VDb::Connection(m_handler->connection(QString())));
        return *m_connections.localData();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        throw Exception("No database connection", Exception::OperationFailed);
    }
}

// Whether to lock is decided before the batch opens its own transaction, as afterwards the test
// would always find one. A batch made inside another transaction of the thread neither takes nor
// releases the lock.
Db::Batch::Batch(Db& db) : m_connection(db.connection()), m_locked(!m_connection->in_transaction())
{
    if (m_locked)
        m_connection.lock_for_writing();
    try {
        m_unit.emplace(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to begin a transaction: {}", e.what());
        // The destructor does not run for an object whose constructor throws, so the lock has to
        // be released here.
        if (m_locked)
            m_connection.unlock_for_writing();
        throw Exception("Database error", Exception::OperationFailed);
    }
}

Db::Batch::~Batch()
{
    // The transaction must end while the lock is still held, or another writer could get in before
    // it is over.
    m_unit.reset();
    if (m_locked)
        m_connection.unlock_for_writing();
}

// The write lock stays held after the commit, until the batch is destroyed.
void Db::Batch::commit()
{
    try {
        m_unit->commit();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to commit a transaction: {}", e.what());
        throw Exception("Database error", Exception::OperationFailed);
    }
}

// The lock is declared before the transaction and so outlives it on every way out, exceptions
// included. Exceptions of other types thrown by the work skip the commit and reach the caller as
// they are.
template <typename Work> void Db::write(Work&& work, const std::string& failure)
{
    VDb::Connection conn = connection();
    // Inside a batch of this thread, which holds the lock: a savepoint of its own.
    LockRelease lock(conn, true, !conn->in_transaction());
    try {
        VDb::Connection::Unit transaction(conn);
        work(conn);
        transaction.commit();
    } catch (const VDb::Exception& e) {
        // Only beginning or committing gets here: the records report their own statements.
        VLOG(VLogger::Error, "{}: {}", failure, e.what());
        throw Exception("Database error", Exception::OperationFailed);
    }
}

// The work has to build its whole result before it returns: its query ends with it, and the lock
// is released right after. The caller can switch the lock off; inside a transaction it is skipped
// anyway.
template <typename Work> auto Db::read(Work&& work, const std::string& failure, bool lock)
{
    VDb::Connection conn = connection();
    LockRelease guard(conn, false, lock && !conn->in_transaction());
    try {
        return work(conn);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}: {}", failure, e.what());
        throw Exception("Database error", Exception::OperationFailed);
    }
}

qint64 Db::store_queue(QueueAttr& queue)
{
    try {
        write([&](VDb::Connection& conn) { queue->store(conn); }, "Failed to store queue in DB");
    } catch (...) {
        // A row that was rolled back has no id.
        queue->id = -1;
        // The caller gets the original exception, with the record marked as unsaved. This covers a
        // failure in this call only, not a surrounding batch that is given up later.
        throw;
    }
    return queue->id;
}

void Db::modify_queue(const QueueAttr& queue, const Attributes& attributes)
{
    write([&](VDb::Connection& conn) { queue->modify(conn, attributes); },
          fmt::format("Failed to modify queue {} in DB", queue->id));
}

void Db::update_queue_status(const QueueAttr& queue)
{
    write([&](VDb::Connection& conn) { queue->update_status(conn); },
          fmt::format("Failed to update queue {} status in DB", queue->id));
}

qint64 Db::store_job(JobDef& job)
{
    try {
        write([&](VDb::Connection& conn) { job->store(conn); }, "Failed to store job definition in DB");
    } catch (...) {
        // As in store_queue(): the id may have been set before the commit failed.
        job->id = -1;
        throw;
    }
    return job->id;
}

// The first job is the record being modified, the second carries the changed definition.
void Db::modify_job(const JobDef& job, const JobDef& changed)
{
    write([&](VDb::Connection& conn) { job->modify(conn, *changed); },
          fmt::format("Failed to modify job {} in DB", text(job->to_string())));
}

void Db::update_job_status(const JobDef& job)
{
    write([&](VDb::Connection& conn) { job->update_status(conn); },
          fmt::format("Failed to update job {} in DB", text(job->to_string())));
}

qint64 Db::store_task(Task& task)
{
    try {
        write([&](VDb::Connection& conn) { task.store(conn); }, "Failed to store task in DB");
    } catch (...) {
        // Without this, a task whose insert failed could pass for a stored one.
        task->id = -1;
        throw;
    }
    return task->id;
}

void Db::modify_task(const Task& task)
{
    write([&](VDb::Connection& conn) { task.modify(conn); },
          fmt::format("Failed to modify task {} in DB", text(task.to_string())));
}

void Db::update_task_status(const Task& task, bool update_job)
{
    write(
        [&](VDb::Connection& conn) {
            // Both updates share one transaction, so the task and its job change together or not
            // at all.
            task.update_status(conn);
            if (update_job)
                task->job->update_status(conn);
        },
        fmt::format("Failed to update task {} in DB", text(task.to_string())));
}

QueueAttr Db::get_queue(qint64 queue_id)
{
    const QueueAttr queue = read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-queue").bind(QStringLiteral(":queue_id"), queue_id).exec();
            // A missing row gives a null handle, which becomes a refusal outside read(), after the
            // lock is released.
            if (!q.next())
                return QueueAttr();
            QueueAttr found = QueueAttr::create(&m_args);
            found->load(q);
            return found;
        },
        "Failed to retrieve queue");
    if (!queue)
        throw_invalid("No queue with the ID {}", QString::number(queue_id));
    return queue;
}

QList<QueueAttr> Db::get_running_or_suspended_queues()
{
    return read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-running-or-suspended-queues")
                .bind(QStringLiteral(":running"), int(Queue::Running))
                .bind(QStringLiteral(":suspended"), int(Queue::Suspended))
                .exec();
            QList<QueueAttr> queues;
            while (q.next()) {
                // Rows are not guarded one by one as in load_jobs(): an exception while loading
                // one queue ends the whole call.
                QueueAttr queue = QueueAttr::create(&m_args);
                queue->load(q);
                queues.append(queue);
            }
            return queues;
        },
        "Failed to retrieve queues");
}

JobDef Db::get_job(qint64 job_id, qint64 queue_id, bool check_queue)
{
    const JobDef job = read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            // The queue condition is put into the query text only when the queue is checked, and
            // its value is bound under the same test below. The two must stay in step.
            q.prepare_named_query("get-job-with-two-tasks",
                                  {{QStringLiteral("{filter}"),
                                    check_queue ? QStringLiteral("AND j.queue_id=:queue_id") : QString()}});
            q.bind(QStringLiteral(":job_id"), job_id).bind(QStringLiteral(":flag_run_now"), qint64(TaskFlagRunNow));
            if (check_queue)
                q.bind(QStringLiteral(":queue_id"), queue_id);
            q.exec();
            if (!q.next())
                return JobDef();
            return JobDef::create(conn, q, true);
        },
        fmt::format("Failed to retrieve job with ID {}", job_id));
    if (!job) {
        // throw_invalid() does not return, so the second message is reached only when the queue
        // was not part of the search.
        if (check_queue)
            throw_invalid("No job with the ID value {} in the queue {}", QString::number(job_id), QString::number(queue_id));
        throw_invalid("No job with the ID value {}", QString::number(job_id));
    }
    return job;
}

namespace {

// Each row on its own: a row that cannot be read is skipped with a warning.
QList<JobDef> load_jobs(VDb::Connection& conn, VDb::Query& q)
{
    // Only the module's own exception skips a row. A database error passes through to read() and
    // fails the whole list.
    QList<JobDef> jobs;
    while (q.next()) {
        try {
            jobs.append(JobDef::create(conn, q, false));
        } catch (const Exception& e) {
            VLOG(VLogger::Warning, "Failed to load job: {}", e.what());
        }
    }
    return jobs;
}

// The queries of a queue's live jobs share their parameters: the queue, the run-now flag and the
// job statuses.
void run_live_jobs_query(VDb::Query& q, const char* name, qint64 queue_id)
{
    // A parameter added here is bound for both callers, get_listed_jobs() and
    // reload_jobs_in_queue(), so both query texts have to know it.
    q.prepare_named_query(name)
        .bind(QStringLiteral(":queue_id"), queue_id)
        .bind(QStringLiteral(":flag_run_now"), qint64(TaskFlagRunNow))
        .bind(QStringLiteral(":status_created"), int(Job::Created))
        .bind(QStringLiteral(":status_scheduled"), int(Job::Scheduled))
        .bind(QStringLiteral(":status_suspended"), int(Job::Suspended))
        .bind(QStringLiteral(":status_waiting"), int(Job::WaitingOnParent))
        .bind(QStringLiteral(":status_running"), int(Job::Running))
        .bind(QStringLiteral(":status_deleted"), int(Job::Deleted))
        .exec();
}

} // namespace

QList<JobDef> Db::get_jobs_in_queue(qint64 queue_id, const QSet<Job::Status>& statuses)
{
    // The same list sizes the filter and supplies the values, so the number of placeholders
    // matches the number of bound statuses.
    const QList<int> values = status_values(statuses);
    return read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-jobs-in-queue",
                                  {{QStringLiteral("{filter}"), status_filter("j.status", values.size())}});
            q.bind(QStringLiteral(":queue_id"), queue_id).bind(QStringLiteral(":flag_run_now"), qint64(TaskFlagRunNow));
            bind_statuses(q, values);
            q.exec();
            return load_jobs(conn, q);
        },
        "Failed to retrieve jobs");
}

// Reads the queue's live jobs with one query and then picks the listed ones, instead of one query
// per id. The result follows the order of the ids and repeats a job whose id is repeated. It can
// be shorter than the list, since a job that cannot be loaded is left out.
QList<JobDef> Db::get_listed_jobs(qint64 queue_id, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return {};
    QHash<qint64, JobDef> found = read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            run_live_jobs_query(q, "get-live-jobs-with-two-tasks", queue_id);
            // Rows come per job, its newest task first, then the one before.
            QHash<qint64, JobDef> jobs;
            // Unsaved records carry -1, so the first row read always starts a new job.
            qint64 current = -1;
            bool previous_read = false;
            while (q.next()) {
                const qint64 id = q.value(QStringLiteral("id")).toLongLong();
                // With rows for jobs 7, 7, 7 and 9, the first creates job 7, the second adds its
                // previous run, the third is ignored, and the fourth creates job 9 without a
                // previous run. This relies on the rows of a job being next to each other.
                if (id == current) {
                    // A job whose first row failed to load is not in the hash; indexing it would
                    // insert a null job and then use it.
                    if (!previous_read && jobs.contains(id))
                        jobs[id]->load_previous_run(q);
                    previous_read = true;
                    continue;
                }
                // Set before the job is created, so that the second row of a job that failed to
                // load is still seen as a continuation and not taken for its newest task.
                current = id;
                previous_read = false;
                try {
                    jobs.insert(id, JobDef::create(conn, q, false));
                } catch (const Exception& e) {
                    VLOG(VLogger::Warning, "Failed to load job: {}", e.what());
                }
            }
            return jobs;
        },
        "Failed to retrieve jobs");
    QList<JobDef> jobs;
    jobs.reserve(ids.size());
    for (const qint64 id : ids) {
        // An id that is not in the hash gives a null job, which fails the test.
        if (const JobDef job = found.value(id)) {
            jobs.append(job);
            continue;
        }
        // Not live in the database when read (it changed since it was listed): on its own.
        try {
            // Runs after the first read has released its lock and takes its own. The queue is
            // checked, so a job that now belongs to another queue is not returned. A failure of
            // any kind only leaves this job out.
            jobs.append(get_job(id, queue_id, true));
        } catch (const Exception&) {
        }
    }
    return jobs;
}

// Jobs that cannot be loaded are skipped with a warning, so one bad row does not stop the others
// from being reloaded.
QList<JobDef> Db::reload_jobs_in_queue(qint64 queue_id)
{
    return read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            run_live_jobs_query(q, "reload-jobs-in-queue", queue_id);
            return load_jobs(conn, q);
        },
        "Failed to reload jobs");
}

Task Db::get_task(qint64 task_id)
{
    const Task task = read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-task").bind(QStringLiteral(":task_id"), task_id).exec();
            // The task is made from the row alone, whereas get_last_task_for_job() starts from the
            // job it is given.
            return q.next() ? Task::create(q) : Task();
        },
        "Failed to retrieve task");
    if (!task)
        throw Exception("No such task", Exception::InvalidArgument);
    return task;
}

Task Db::get_last_task_for_job(const JobDef& job)
{
    const Task task = read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-last-task-for-job")
                .bind(QStringLiteral(":job_id"), job->id)
                .bind(QStringLiteral(":flag_run_now"), qint64(TaskFlagRunNow))
                .exec();
            if (!q.next())
                return Task();
            // Created from the caller's job first, then filled from the row.
            Task found = Task::create(job);
            found.load(q);
            return found;
        },
        "Failed to retrieve task");
    if (!task)
        throw Exception("No such task", Exception::InvalidArgument);
    return task;
}

// The false at the end makes read() take no handler lock even outside a transaction. No matching
// task gives an empty list, not an exception.
QList<Task> Db::get_interrupted_run_now_tasks(const JobDef& job)
{
    return read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-interrupted-run-now-tasks")
                .bind(QStringLiteral(":job_id"), job->id)
                .bind(QStringLiteral(":flag_run_now"), qint64(TaskFlagRunNow))
                .bind(QStringLiteral(":status_running"), int(Job::Running))
                .exec();
            QList<Task> tasks;
            while (q.next()) {
                Task task = Task::create(job);
                task.load(q);
                tasks.append(task);
            }
            return tasks;
        },
        "Failed to retrieve tasks", false);
}

// Lists tasks newest first in one of two paging modes: by completion time and id with a cursor, or
// by id alone after the last id seen. The query text is put together from optional conditions, and
// each one included needs its value bound later under the same test.
QList<Task> Db::get_job_history(const HistoryFilter& filter)
{
    const bool by_queue = is_given(filter.queue);
    const QList<int> statuses = status_values(filter.statuses);
    // Every variable is a fragment of our own; every value is bound.
    VDb::Query::Vars vars;
    // The order has to agree with the paging condition below. The id breaks ties between tasks
    // completed in the same microsecond, so that pages neither repeat nor lose rows.
    vars.insert(QStringLiteral("{order}"), filter.use_cursor ? QStringLiteral("t.completion_time_usec DESC, t.id DESC")
                                                             : QStringLiteral("t.id DESC"));
    QString task_filter;
    // After a cursor of time 5000 and id 40, the next page holds tasks completed before 5000 and
    // those completed at 5000 with an id below 40. Task 39 at that time is listed; task 41 belongs
    // to an earlier page. Without a cursor the first page has no such condition.
    if (filter.use_cursor && filter.cursor)
        task_filter = QStringLiteral("AND (t.completion_time_usec < :cursor_ct OR (t.completion_time_usec = :cursor_ct "
                                     "AND t.id < :cursor_id))");
    else if (!filter.use_cursor && filter.last_id)
        task_filter = QStringLiteral("AND t.id < :task_id");
    vars.insert(QStringLiteral("{filter-task}"), task_filter);
    QString schedule;
    // Three cases: an absent value lists all jobs, true only those with a cron schedule, false
    // only those without.
    if (filter.recurring)
        schedule = *filter.recurring ? QStringLiteral("AND j.cron_schedule IS NOT NULL")
                                     : QStringLiteral("AND j.cron_schedule IS NULL");
    vars.insert(QStringLiteral("{filter-schedule}"), schedule);
    vars.insert(QStringLiteral("{filter-queue}"), by_queue ? QStringLiteral("AND t.queue_id=:queue_id") : QString());
    vars.insert(QStringLiteral("{filter-job}"), filter.job_id ? QStringLiteral(" AND t.job_id=:job_id") : QString());
    vars.insert(QStringLiteral("{filter-status}"), status_filter("t.status", statuses.size()));
    vars.insert(QStringLiteral("{filter-time-from}"),
                filter.time_from ? QStringLiteral("AND t.completion_time_usec >= :time_from") : QString());
    vars.insert(QStringLiteral("{filter-time-to}"),
                filter.time_to ? QStringLiteral("AND t.completion_time_usec <= :time_to") : QString());

    return read(
        [&](VDb::Connection& conn) {
            VDb::Query q(conn);
            q.prepare_named_query("get-job-history", vars);
            q.bind(QStringLiteral(":cnt"), filter.count);
            // Repeats the tests that chose the paging condition, so exactly the parameters present
            // in the text are bound.
            if (filter.use_cursor && filter.cursor) {
                q.bind(QStringLiteral(":cursor_ct"), filter.cursor->first);
                q.bind(QStringLiteral(":cursor_id"), filter.cursor->second);
            } else if (!filter.use_cursor && filter.last_id) {
                q.bind(QStringLiteral(":task_id"), *filter.last_id);
            }
            if (by_queue) {
                // The queue filter arrives as text. One that is not a number is refused here, and
                // this exception leaves read() unchanged, as an invalid argument and not a
                // database error.
                bool ok = false;
                const qint64 queue_id = filter.queue.toLongLong(&ok);
                if (!ok) {
                    VLOG(VLogger::Error, "Invalid filter 'queue' value");
                    throw Exception("Invalid filter 'queue' value", Exception::InvalidArgument);
                }
                q.bind(QStringLiteral(":queue_id"), queue_id);
            }
            if (filter.job_id)
                q.bind(QStringLiteral(":job_id"), *filter.job_id);
            bind_statuses(q, statuses);
            // The filter counts in seconds, the column in microseconds: 10 becomes 10000000, the
            // first microsecond of that second.
            if (filter.time_from)
                q.bind(QStringLiteral(":time_from"), *filter.time_from * 1000000);
            // The upper bound takes in its whole last second: 10 becomes 10999999, so a task
            // completed at 10500000 is still listed.
            if (filter.time_to)
                q.bind(QStringLiteral(":time_to"), *filter.time_to * 1000000 + 999999);
            q.exec();
            QList<Task> tasks;
            while (q.next()) {
                Task task = Task::create(q);
                // Tasks whose job or job copy is missing or invalid are dropped after the query
                // has applied the count, so a page can hold fewer tasks than asked for while older
                // ones remain.
                if (task->job && task->job_copy && task->job->valid && task->job_copy->valid)
                    tasks.append(task);
            }
            return tasks;
        },
        "Failed to retrieve task history");
}

} // namespace JQ
