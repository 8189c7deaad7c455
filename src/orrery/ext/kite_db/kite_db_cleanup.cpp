#include "kite_db_cleanup.h"

#include "kite_db_args.h"

#include <QElapsedTimer>
#include <QSet>

#include <VLogger.h>
#include <VTime.h>

#include <algorithm>
#include <functional>

namespace KiteDB {

namespace {

// Ids of a select's column `name`, NULLs and negative values left out.
void collect(VDb::Query& query, const char* name, QSet<qint64>& ids)
{
    const QVariant value = query.value(QString::fromLatin1(name));
    bool ok = false;
    const qint64 id = value.toLongLong(&ok);
    if (!value.isNull() && ok && id >= 0)
        ids.insert(id);
}

} // namespace

Cleanup::Cleanup(Args& args, QObject* parent) : QObject(parent), m_args(args), m_timer(this)
{
    connect(&m_timer, &VornPHPX::LongTimer::timeout, this, &Cleanup::on_timer);
}

Cleanup::~Cleanup()
{
    stop();
}

bool Cleanup::start(VDb::Handler* handler)
{
    try {
        // The thread opens its own connection; a database that does not open fails the start here.
        VDb::Connection probe = handler->connection(QString());
        handler->remove_connection(std::move(probe));
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to open Kite database connection: {}", e.what());
        return false;
    }
    m_thread = std::make_unique<VDb::RetentionThread>(
        handler, QStringLiteral("cleanup of request history"),
        [&args = m_args](VDb::Connection& connection) -> std::optional<VDb::RetentionThread::Outcome> {
            const Result result = cleanup(connection, args);
            if (!result.ok)
                return std::nullopt;
            return VDb::RetentionThread::Outcome{result.more_work, {}};
        },
        [this](std::optional<bool> more_work) { on_pass_ended(more_work); });
    m_thread->start();
    const Result result = cleanup();
    if (!result.ok) {
        VLOG(VLogger::Error, "Failed to cleanup the Kite database");
        stop();
        return false;
    }
    schedule_next(result.more_work);
    return true;
}

void Cleanup::stop()
{
    if (m_timer.isActive())
        m_timer.stop();
    if (m_thread) {
        m_thread->stop();
        m_thread.reset();
    }
}

qint64 Cleanup::threshold_usec(const VTime::Timestamp& now, int days)
{
    // 64-bit throughout: days × 86400 × 10^6 leaves 32 bits after a few weeks.
    const VTime::Timestamp t = now - VTime::Duration(qint64(days) * 86400, 0);
    return t.sec * 1000000 + t.nsec / 1000 + (t.nsec % 1000 > 499 ? 1 : 0);
}

Cleanup::Result Cleanup::cleanup()
{
    if (!m_thread)
        return {};
    const std::optional<bool> more_work = m_thread->run();
    return {more_work.has_value(), more_work.value_or(false)};
}

Cleanup::Result Cleanup::cleanup(VDb::Connection& connection, const Args& args)
{
    const VTime::ScopedTimer timer([](const VTime::Duration& d) {
        VLOG(VLogger::Debug, "Kite cleanup took {:.0f} msec", double(d.sec) * 1000.0 + double(d.nsec) / 1000000.0);
    });
    VLOG(VLogger::Info, "Kite database cleanup");
    qint64 due = 0;

    if (args.history_time > 0) {
        try {
            VDb::Query query(connection);
            query.prepare_named_query("count-requests-older-than")
                .bind(QStringLiteral(":time_usec"), threshold_usec(VTime::now(), args.history_time))
                .exec();
            if (query.next())
                due = query.value(0).toInt();
            if (due > 0)
                VLOG(VLogger::Debug, "Number of requests older than {} days: {}", args.history_time, due);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to count old requests: {}", e.what());
            return {};
        }
    }
    due = std::max<qint64>(due, 0);

    if (args.history_requests >= 1) {
        try {
            VDb::Query query(connection);
            query.prepare_named_query("count-requests").exec();
            if (query.next()) {
                const qint64 count = query.value(0).toLongLong();
                if (count > args.history_requests) {
                    const qint64 excess = count - args.history_requests;
                    VLOG(VLogger::Debug, "Number of requests over the limit {}: {}", args.history_requests, excess);
                    due = std::max(due, excess);
                }
            }
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to count requests: {}", e.what());
            return {};
        }
    }

    std::optional<unsigned> deleted = 0;
    try {
        if (due > 0)
            deleted = delete_oldest_requests(connection, unsigned(std::min<qint64>(due, k_batch)));
        if (!deleted)
            return {};
        delete_unowned_rows(connection);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to cleanup database: {}", e.what());
        return {};
    }
    return {true, due > qint64(*deleted)};
}

std::optional<unsigned> Cleanup::delete_oldest_requests(VDb::Connection& connection, unsigned count)
{
    QElapsedTimer spent;
    spent.start();
    VDb::Query query(connection);
    query.prepare_named_query("get-oldest-request-ids").bind(QStringLiteral(":cnt"), int(count)).exec();
    QList<uint32_t> ids;
    while (query.next())
        ids.append(query.value(0).toUInt());
    unsigned deleted = 0;
    for (const uint32_t id : std::as_const(ids)) {
        if (!delete_request_rows(connection, id))
            return std::nullopt;
        ++deleted;
        if (spent.elapsed() >= k_pass_budget.count())
            break;
    }
    // Once for the whole batch: each of these reads a whole table.
    delete_unused_targets_and_nodes(connection);
    VLOG(VLogger::Notice, "Deleted {} oldest Kite request from the database", deleted);
    return deleted;
}

void Cleanup::on_timer()
{
    VLOG(VLogger::Trace, "Kite cleanup timer");
    // One pass at a time: a pass still running re-arms the timer when it ends.
    if (running())
        return;
    if (!m_thread || !m_thread->post())
        schedule_next(false);
}

void Cleanup::on_pass_ended(std::optional<bool> more_work)
{
    schedule_next(more_work.value_or(false));
}

void Cleanup::schedule_next(bool more_work)
{
    if (more_work) {
        // No pause while the history is over its limits: a pause would cap deletion below a steady
        // load, and the event loop still runs between two passes.
        VLOG(VLogger::Debug, "Scheduling the next cleanup in {} seconds", 0);
        m_timer.start(std::chrono::seconds(0));
    } else if (m_args.cleanup_frequency > 0) {
        VLOG(VLogger::Debug, "Scheduling the next cleanup in {} minutes", m_args.cleanup_frequency);
        m_timer.start(std::chrono::minutes(m_args.cleanup_frequency));
    }
}

bool Cleanup::delete_request(VDb::Connection& connection, uint32_t request_id)
{
    if (!delete_request_rows(connection, request_id))
        return false;
    delete_unused_targets_and_nodes(connection);
    return true;
}

bool Cleanup::delete_request_rows(VDb::Connection& connection, uint32_t request_id)
{
    VLOG(VLogger::Debug, "Deleting the request with ID = {}\n", request_id);
    const QString rid = QStringLiteral(":request_id");
    const QVariant id = uint(request_id);

    QSet<qint64> traces, connections, transactions;
    {
        VDb::Query query(connection);
        query.prepare_named_query("get-stacktrace-id-from-errors").bind(rid, id).exec();
        while (query.next())
            collect(query, "strace_id", traces);
        query.prepare_named_query("get-ids-from-sql-queries").bind(rid, id).exec();
        while (query.next()) {
            collect(query, "connection_id", connections);
            collect(query, "transaction_id", transactions);
            collect(query, "strace_id", traces);
        }
    }
    // Enclosing transactions belong to the request too, also those that no query names.
    {
        VDb::Query parent(connection);
        parent.prepare_named_query("get-sql-transaction");
        QList<qint64> pending(transactions.cbegin(), transactions.cend());
        while (!pending.isEmpty()) {
            parent.bind(QStringLiteral(":transaction_id"), pending.takeLast()).exec();
            if (!parent.next())
                continue;
            const QVariant value = parent.value(0);
            bool ok = false;
            const qint64 parent_id = value.toLongLong(&ok);
            if (!value.isNull() && ok && parent_id >= 0 && !transactions.contains(parent_id)) {
                transactions.insert(parent_id);
                pending.append(parent_id);
            }
        }
    }

    {
        VDb::Query ids(connection);
        ids.prepare_named_query("get-superglobal-ids").bind(rid, id).exec();
        VDb::Query values(connection);
        values.prepare_named_query("delete-superglobal-values");
        while (ids.next())
            values.bind(QStringLiteral(":superglobal_id"), ids.value(0)).exec();
    }

    VDb::Query query(connection);
    for (const char* name : {"delete-superglobals", "delete-response-headers", "delete-request-headers",
                             "delete-user-data", "delete-errors", "delete-function-stats", "delete-sql-queries",
                             "delete-job-queue-jobs", "delete-request"})
        query.prepare_named_query(name).bind(rid, id).exec();

    for (const qint64 trace : std::as_const(traces))
        delete_stacktrace(connection, uint64_t(trace));
    query.prepare_named_query("delete-sql-connection");
    for (const qint64 c : std::as_const(connections))
        query.bind(QStringLiteral(":id"), c).exec();
    // Children before their parents.
    QList<qint64> ordered(transactions.cbegin(), transactions.cend());
    std::sort(ordered.begin(), ordered.end(), std::greater<>());
    query.prepare_named_query("delete-sql-transaction");
    for (const qint64 t : std::as_const(ordered))
        query.bind(QStringLiteral(":id"), t).exec();
    VLOG(VLogger::Info, "Deleted the request with ID = {}\n", request_id);
    return true;
}

void Cleanup::delete_unused_targets_and_nodes(VDb::Connection& connection)
{
    VDb::Query query(connection);
    query.exec_named_query("delete-unused-targets");
    query.exec_named_query("delete-unused-nodes");
}

bool Cleanup::delete_stacktrace(VDb::Connection& connection, uint64_t strace_id)
{
    const QVariant id = qulonglong(strace_id);
    VDb::Query frames(connection);
    frames.prepare_named_query("get-stacktrace-frame-ids").bind(QStringLiteral(":strace_id"), id).exec();
    VDb::Query args(connection);
    args.prepare_named_query("delete-stacktrace-args");
    while (frames.next())
        args.bind(QStringLiteral(":frame_id"), frames.value(0)).exec();
    VDb::Query query(connection);
    query.prepare_named_query("delete-stacktrace-frames").bind(QStringLiteral(":strace_id"), id).exec();
    query.prepare_named_query("delete-stacktrace").bind(QStringLiteral(":strace_id"), id).exec();
    return true;
}

void Cleanup::delete_unowned_rows(VDb::Connection& connection)
{
    VDb::Query query(connection);
    for (const char* name : {"delete-unowned-stacktrace-args", "delete-unowned-stacktrace-frames",
                             "delete-unowned-stacktraces", "delete-unowned-sql-connections"})
        query.exec_named_query(name);
    // A transaction whose children went first becomes unowned in turn; a chain is as deep as the
    // nesting of one request's transactions.
    for (int round = 0; round < 64; ++round) {
        query.exec_named_query("delete-unowned-sql-transactions");
        if (query.numRowsAffected() <= 0)
            break;
    }
}

} // namespace KiteDB
