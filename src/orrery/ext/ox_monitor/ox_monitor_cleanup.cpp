/*
 * Deletes issues older than the history time, with their events and the requests no other event
 * needs, and then unused targets and nodes. The work runs in batches on a retention thread: init()
 * starts it and does a first run, and after that the timer posts runs whose completion callback
 * arms the timer again. Deletion goes down from issue to events to request; a flag on
 * delete_issue() and delete_event() says whether the other side is still to be dealt with, which
 * keeps the two from calling each other in circles. Ids of deleted requests are collected during a
 * run and announced after it.
 */
#include "ox_monitor_cleanup.h"

#include "ox_monitor_args.h"
#include "ox_monitor_shared_rows.h"
#include "ox_monitor_store.h"

#include <vdb.h>

#include <QElapsedTimer>
#include <QScopeGuard>

#include <VLogger.h>
#include <VTime.h>
#include <fmt/format.h>

#include <string>

namespace Monitor {

namespace {

constexpr qint64 SecondsPerDay = 86400;
// How long a run waits for the storage threads to let go of the shared rows.
constexpr int k_shared_rows_wait_ms = 10000;

// The requests that the cleanup thread's run deleted, announced once its transaction is committed;
// none on other threads, where a deletion is announced at once.
thread_local QList<uint>* t_deleted_requests = nullptr;

// Logs how long a run took, however it ends.
class RunTimer
{
public:
    RunTimer() { m_timer.start(); }
    ~RunTimer() { VLOG(VLogger::Debug, "Monitoring cleanup took {:.0f} msec", double(m_timer.nsecsElapsed()) / 1e6); }
    RunTimer(const RunTimer&) = delete;
    RunTimer& operator=(const RunTimer&) = delete;

private:
    QElapsedTimer m_timer;
};

// The first column of every row, as read; the query is finished before the caller goes on.
QList<QVariant> first_column(const VDb::Connection& connection, const char* statement, const char* parameter,
                             const QVariant& value)
{
    VDb::Query query(connection);
    query.prepare_named_query(statement).bind(QString::fromLatin1(parameter), value).exec();
    // The values are gathered before returning because callers go on to delete through the same
    // connection while they walk the list.
    QList<QVariant> values;
    while (query.next())
        values.append(query.value(0));
    return values;
}

// Catches nothing: a VDb::Exception passes up through the delete methods, and during a cleanup
// run() turns it into a failed run.
void exec_for(const VDb::Connection& connection, const char* statement, const char* parameter, const QVariant& value)
{
    VDb::Query query(connection);
    query.prepare_named_query(statement).bind(QString::fromLatin1(parameter), value).exec();
}

} // namespace

Cleanup::Cleanup(const Args* args, QObject* parent) : QObject(parent), m_args(args), m_timer(this)
{
    connect(&m_timer, &VornPHPX::LongTimer::timeout, this, &Cleanup::on_timer);
}

bool Cleanup::init(VDb::Handler* handler, SharedRows* shared_rows)
{
    m_shared_rows = shared_rows;
    // Opened only to learn whether the database can be reached, and handed back before the thread
    // starts.
    VDb::Connection probe;
    if (!Db::open_connection(handler, probe, "Failed to open Monitoring database connection: {}"))
        return false;
    handler->remove_connection(std::move(probe));
    m_thread = std::make_unique<VDb::RetentionThread>(
        handler, QStringLiteral("cleanup of monitoring"),
        [this](VDb::Connection& connection) -> std::optional<VDb::RetentionThread::Outcome> {
            QList<uint> deleted;
            // delete_request() appends to this local list through the thread's pointer, which is
            // cleared right after the run so that it never outlives the list.
            t_deleted_requests = &deleted;
            const std::optional<bool> more = run(connection);
            t_deleted_requests = nullptr;
            // A failed run drops the list, so none of its requests is announced as deleted.
            if (!more)
                return std::nullopt;
            // The callback holds its own copy of the ids, since the local list is gone by the time
            // it is called.
            return VDb::RetentionThread::Outcome{*more, [this, deleted] {
                                                     for (const uint request_id : deleted)
                                                         emit request_deleted(request_id);
                                                 }};
        },
        [this](std::optional<bool> more) { schedule(more.value_or(false)); });
    m_thread->start();
    // The first run happens within init(), so a database that cannot be cleaned up makes the start
    // fail; finalize() then stops the thread started above.
    const std::optional<bool> more = cleanup();
    if (!more) {
        VLOG(VLogger::Error, "Failed to cleanup the Monitoring database");
        finalize();
        return false;
    }
    schedule(*more);
    return true;
}

// The timer goes first so that it cannot post another run to a thread that is being stopped. Both
// parts are checked, so a second call does nothing.
void Cleanup::finalize()
{
    if (m_timer.isActive())
        m_timer.stop();
    if (m_thread) {
        m_thread->stop();
        m_thread.reset();
    }
}

std::optional<bool> Cleanup::cleanup()
{
    if (!m_thread)
        return std::nullopt;
    return m_thread->run();
}

// Gives nullopt when the run failed, true when old issues are left for another batch, and false
// when there is nothing more to do. With a history time of 0 it returns before touching the
// database, so unused targets and nodes stay as well.
std::optional<bool> Cleanup::run(const VDb::Connection& connection)
{
    if (m_args->history_time <= 0)
        return false;
    RunTimer took;
    VLOG(VLogger::Info, "Monitoring database cleanup");

    int handled = 0;
    bool more = false;
    const VTime::Timestamp now = VTime::now();
    // The oldest time to keep, in microseconds. With a history time of 30 days it lies 30 * 86400
    // = 2592000 seconds before now.
    const qint64 threshold = Db::to_usec({now.sec - qint64(m_args->history_time) * SecondsPerDay, now.nsec});

    QList<QVariant> ids;
    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-issues-older-than-time")
            .bind(QStringLiteral(":time_usec"), threshold)
            .bind(QStringLiteral(":cnt"), BatchSize + 1)
            .exec();
        while (query.next())
            ids.append(query.value(0));
    } catch (const VDb::Exception& e) {
        VDb::RetentionThread::log_failure("Failed to query old issues", e);
        return std::nullopt;
    }

    // The query asks for one id more than a batch handles; the extra issue is not deleted but
    // shows that more are waiting. If BatchSize were 100, 101 ids would give 100 deletions and
    // true, while exactly 100 would give false.
    for (const QVariant& id : ids) {
        if (handled == BatchSize) {
            more = true;
            break;
        }
        try {
            if (!delete_issue(connection, id.toLongLong(), true))
                return std::nullopt;
        } catch (const VDb::Exception& e) {
            VDb::RetentionThread::log_failure(fmt::format("Failed to delete issue {}", id.toLongLong()), e);
            return std::nullopt;
        }
        // An issue that had already gone counts too, as delete_issue() reports it as success.
        ++handled;
    }

    // Comes after the issues, so that targets and nodes whose last use ended in this run can go
    // with them. It runs even when no issue was old enough.
    if (!delete_unused(connection))
        return std::nullopt;
    if (handled > 0)
        VLOG(VLogger::Notice, "Deleted {} oldest monitoring issues from the database", handled);
    return more;
}

bool Cleanup::delete_unused(const VDb::Connection& connection)
{
    // The targets and nodes that an open batch of a database thread refers to stay, and no thread
    // finds them meanwhile. A thread holds the lock for a statement or two; a run that cannot have
    // it within a while leaves the unused rows to the next one.
    QVariantList keep_targets, keep_nodes;
    if (m_shared_rows) {
        if (!m_shared_rows->lock()->tryLock(k_shared_rows_wait_ms)) {
            VLOG(VLogger::Warning, "Unused monitoring targets and nodes are left to the next cleanup: the storage "
                                   "threads hold their rows");
            // Not a failure: returning false would make the whole run fail, although its issues
            // were deleted properly.
            return true;
        }
        keep_targets = m_shared_rows->pinned(SharedRows::Kind::Target);
        keep_nodes = m_shared_rows->pinned(SharedRows::Kind::Node);
    }
    // Set up only after the lock has been taken, so the early return above does not release a lock
    // it never got. The lock is held across both statements below.
    const auto unlock = qScopeGuard([this] {
        if (m_shared_rows)
            m_shared_rows->lock()->unlock();
    });
    const auto exec = [&](const char* statement, const QVariantList& keep, const char* failure) {
        try {
            // With nothing pinned the clause is left out altogether, since an empty NOT IN list is
            // not valid in standard SQL. With two pinned ids it becomes a NOT IN with two
            // placeholders.
            const QString clause = keep.isEmpty() ? QString()
                                                  : QStringLiteral(" AND id NOT IN (%1)")
                                                        .arg(VDb::Query::list_placeholders(QStringLiteral(":keep"),
                                                                                           keep.size()));
            VDb::Query query(connection);
            query.prepare_named_query(statement, {{QStringLiteral("{keep}"), clause}});
            // Bound only when the clause is there; otherwise the statement has no such
            // placeholders.
            if (!keep.isEmpty())
                query.bind(QStringLiteral(":keep..."), keep);
            query.exec();
            return true;
        } catch (const VDb::Exception& e) {
            VDb::RetentionThread::log_failure(failure, e);
            return false;
        }
    };
    // If the targets fail, the nodes are not tried, and run() reports the failure.
    return exec("delete-unused-targets", keep_targets, "Failed to delete unused targets") &&
           exec("delete-unused-nodes", keep_nodes, "Failed to delete unused nodes");
}

// A backlog is worked off in batches a second apart. This case is tested first, so it continues
// even when cleanup_frequency is 0 and periodic runs are off. The thread's callback passes false
// for a failed run, which therefore waits the normal interval instead of trying again at once.
void Cleanup::schedule(bool more)
{
    if (more) {
        VLOG(VLogger::Debug, "Scheduling the next cleanup in {} seconds", 1);
        m_timer.start(std::chrono::seconds(1));
        return;
    }
    if (m_args->cleanup_frequency <= 0)
        return;
    VLOG(VLogger::Debug, "Scheduling the next cleanup in {} minutes", m_args->cleanup_frequency);
    m_timer.start(std::chrono::minutes(m_args->cleanup_frequency));
}

void Cleanup::on_timer()
{
    VLOG(VLogger::Trace, "Monitoring cleanup timer");
    // One run at a time: a run still going re-arms the timer when it ends.
    if (running())
        return;
    // If no run could be posted, no callback will arm the timer, so it is done here.
    if (!m_thread || !m_thread->post())
        schedule(false);
}

// `events` is false when delete_event() calls this after removing the issue's last event, as there
// are none left to look for. An issue that does not exist counts as deleted, so that the caller
// can go on.
bool Cleanup::delete_issue(const VDb::Connection& connection, qint64 issue_id, bool events)
{
    VLOG(VLogger::Debug, "Deleting the monitoring issue with ID {}", issue_id);
    {
        VDb::Query query(connection);
        query.prepare_named_query("has-issue").bind(QStringLiteral(":issue_id"), issue_id).exec();
        if (!query.next()) {
            VLOG(VLogger::Warning, "No monitoring issue with ID {}", issue_id);
            return true;
        }
    }
    if (events) {
        // The false tells delete_event() to leave the issue alone: recounting it after each event
        // would be wasted, and the last one would call back into this method.
        for (const QVariant& event_id : first_column(connection, "get-event-ids-for-issue", ":issue_id", issue_id))
            if (!delete_event(connection, event_id.toLongLong(), false))
                return false;
    }
    exec_for(connection, "delete-issue", ":issue_id", issue_id);
    VLOG(VLogger::Info, "Deleted monitoring issue with ID {}", issue_id);
    return true;
}

// With `issue` true the event's issue is brought up to date afterwards, or deleted if this was its
// last event. An unknown event counts as deleted.
bool Cleanup::delete_event(const VDb::Connection& connection, qint64 event_id, bool issue)
{
    VLOG(VLogger::Debug, "Deleting the monitoring event with ID {}", event_id);
    QVariant issue_id;
    QVariant request_id;
    {
        VDb::Query query(connection);
        query.prepare_named_query("get-issue-and-request-for-event").bind(QStringLiteral(":event_id"), event_id).exec();
        if (!query.next()) {
            VLOG(VLogger::Warning, "No monitoring event with ID {}", event_id);
            return true;
        }
        // Both ids are read now because the event's row, which holds the link to them, is deleted
        // below.
        issue_id = query.value(0);
        request_id = query.value(1);
    }

    // Children first: every part refers to the event, the arguments to their function.
    for (const char* statement : {"delete-actions-for-event", "delete-custom-events-for-event",
                                  "delete-jobqueue-events-for-event", "delete-event-data-for-event",
                                  "delete-php-errors-for-event"})
        exec_for(connection, statement, ":event_id", event_id);
    // The arguments are reached only through the function ids, so these have to be read before the
    // functions themselves are deleted.
    for (const QVariant& function_id : first_column(connection, "get-function-ids-for-event", ":event_id", event_id))
        exec_for(connection, "delete-function-args-for-function", ":function_id", function_id);
    for (const char* statement : {"delete-functions-for-event", "delete-stacktrace-frames-for-event", "delete-event"})
        exec_for(connection, statement, ":event_id", event_id);

    // An event may have no request, shown by null or 0; there is then nothing to count or delete.
    if (!request_id.isNull() && request_id.toLongLong() > 0) {
        VDb::Query query(connection);
        // Counted after the event's own row is gone. For a request with two events, deleting the
        // first finds one left and keeps the request; deleting the second finds none and removes
        // it.
        query.prepare_named_query("count-events-for-request").bind(QStringLiteral(":request_id"), request_id).exec();
        const bool used = query.next() && query.value(0).toLongLong() != 0;
        if (!used && !delete_request(connection, quint32(request_id.toLongLong())))
            return false;
    }

    if (issue) {
        VDb::Query query(connection);
        // Count and last time are read afresh from the remaining events rather than adjusted. An
        // issue with three events that loses its newest gets a count of 2 and the time of the
        // latest one left.
        query.prepare_named_query("get-event-count-and-last-time-for-issue")
            .bind(QStringLiteral(":issue_id"), issue_id)
            .exec();
        if (!query.next()) {
            VLOG(VLogger::Error, "Failed to count events with issue ID {}", issue_id.toLongLong());
            return false;
        }
        const int count = query.value(0).toInt();
        const QVariant last_time = query.value(1);
        // No event is left, so the issue goes too; false spares it another search for events.
        if (count < 1) {
            if (!delete_issue(connection, issue_id.toLongLong(), false))
                return false;
        } else {
            VDb::Query update(connection);
            update.prepare_named_query("update-issue-count-and-time")
                .bind(QStringLiteral(":cnt"), count)
                .bind(QStringLiteral(":time_usec"), last_time)
                .bind(QStringLiteral(":issue_id"), issue_id)
                .exec();
        }
    }
    VLOG(VLogger::Info, "Deleted monitoring event with ID {}", event_id);
    return true;
}

bool Cleanup::delete_request(const VDb::Connection& connection, quint32 request_id)
{
    VLOG(VLogger::Debug, "Deleting the monitoring request with ID {}", request_id);
    const qint64 id = request_id;
    // The values are found through the ids of their superglobals, so they go first; once those
    // rows were deleted, nothing would lead to them.
    for (const QVariant& superglobal_id : first_column(connection, "get-superglobal-ids-for-request", ":request_id", id))
        exec_for(connection, "delete-superglobal-values-for-superglobal", ":superglobal_id", superglobal_id);
    exec_for(connection, "delete-superglobals-for-request", ":request_id", id);
    exec_for(connection, "delete-request", ":request_id", id);
    VLOG(VLogger::Info, "Deleted monitoring request with ID {}", request_id);
    if (t_deleted_requests)
        t_deleted_requests->append(request_id);
    else
        emit request_deleted(request_id);
    return true;
}

} // namespace Monitor
