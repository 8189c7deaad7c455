#include "kite_db_cleanup.h"

#include "kite_db_args.h"
#include "kite_db_cleanup_lanes.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>

#include <VLogger.h>
#include <VTime.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace KiteDB {

namespace {

using Ids = QList<qint64>;

// Ids of one statement's list on SQLite: well within its limit of bound values. A list is bound in
// one of two lengths, the last id repeated up to it, so that each statement is prepared once per
// connection and then only executed.
constexpr qsizetype k_short_list = Cleanup::k_batch;
constexpr qsizetype k_ids_per_statement = 1000;
// On MariaDB the ids are numbers in the text: a pass's set in one statement per table.
constexpr qsizetype k_mysql_ids_per_statement = Cleanup::k_largest_set;

// On MariaDB a pass reads and locks committed rows only (READ COMMITTED): its deletions then lock
// the rows they remove and no gap beside them. Under the server's REPEATABLE READ they locked the
// gaps next to the deleted ids (next-key locks), where the storage inserts the rows of requests
// that nodes ended out of id order, and the two met in deadlocks. A session's level holds from its
// next transaction on: a session that lacks it ends the pass's transaction, still empty, and begins
// another. A server that writes its binary log as statements refuses data changes under READ
// COMMITTED; there the pass keeps the server's level.
void read_committed(VDb::Connection& connection)
{
    VDb::Query query(connection);
    query.exec(QStringLiteral("SELECT @@session.tx_isolation = 'READ-COMMITTED' OR"
                              " (@@log_bin AND @@session.binlog_format = 'STATEMENT')"));
    if (!query.next() || query.value(0).toBool())
        return;
    for (const char* sql : {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "COMMIT", "START TRANSACTION"})
        query.exec(QString::fromLatin1(sql));
}

// Ids of a select's column `name`, NULLs and negative values left out.
void collect(VDb::Query& query, const char* name, QSet<qint64>& ids)
{
    const QVariant value = query.value(QString::fromLatin1(name));
    bool ok = false;
    const qint64 id = value.toLongLong(&ok);
    if (!value.isNull() && ok && id >= 0)
        ids.insert(id);
}

Ids sorted(const QSet<qint64>& ids)
{
    Ids list(ids.cbegin(), ids.cend());
    std::sort(list.begin(), list.end());
    return list;
}

// The ids first..end as numbers with commas between them.
QString joined(const Ids& ids, qsizetype first, qsizetype end)
{
    QString text;
    text.reserve((end - first) * 8);
    for (qsizetype i = first; i < end; ++i) {
        if (i > first)
            text += QLatin1Char(',');
        text += QString::number(ids[i]);
    }
    return text;
}

// The condition that `column` is one of the sorted ids first..end, for MariaDB: runs of consecutive
// ids (those of old requests mostly are) as ranges, which the server reads along the index where a
// list costs a lookup per value; the ids outside any run as one list.
QString mysql_condition(const QString& column, const Ids& ids, qsizetype first, qsizetype end)
{
    QString ranges;
    Ids single;
    for (qsizetype i = first; i < end;) {
        qsizetype last = i;
        while (last + 1 < end && ids[last + 1] == ids[last] + 1)
            ++last;
        if (last == i) {
            single.append(ids[i]);
        } else {
            ranges += QStringLiteral(" OR %1 BETWEEN %2 AND %3").arg(column).arg(ids[i]).arg(ids[last]);
        }
        i = last + 1;
    }
    QString condition = single.isEmpty() ? ranges.mid(4)
                                         : QStringLiteral("%1 IN (%2)").arg(column, joined(single, 0, single.size())) + ranges;
    return QLatin1Char('(') + condition + QLatin1Char(')');
}

// Runs the named statement, whose list of ids is "IN ({ids})", over `ids`: on PostgreSQL in one
// statement, elsewhere a part at a time; `read` sees the rows of each statement.
void for_ids(VDb::Connection& connection, const char* name, const Ids& ids,
             const std::function<void(VDb::Query&)>& read = {})
{
    if (ids.isEmpty())
        return;
    if (connection.type() == VDb::Type::Psql) {
        // One array for the whole set: the driver writes each bound value of a prepared statement
        // into the text that the server parses, and plans a list of a thousand values anew
        // at each of its first runs, which costs more than the deletion of a few hundred requests.
        const QString array = QLatin1Char('{') + joined(ids, 0, ids.size()) + QLatin1Char('}');
        VDb::Handler* handler = connection.handler();
        VDb::Query query(connection);
        query.setForwardOnly(true);
        query.prepare_kept(handler->name().toUtf8() + '/' + name + "/array",
                           VDb::Statement(handler->named_statement(name))
                               .expand(QStringLiteral("IN ({ids})"), QStringLiteral("= ANY(CAST(:ids AS BIGINT[]))")));
        query.bind(QStringLiteral(":ids"), array);
        query.exec();
        if (read)
            read(query);
        return;
    }
    if (connection.type() == VDb::Type::Mysql) {
        // The ids as numbers in the text: the driver's prepared statements give no rows back from
        // a DELETE ... RETURNING. The numbers are ids read from the database, nothing from outside.
        const QString sql = connection.handler()->named_statement(name).sql();
        static const QRegularExpression in_list(QStringLiteral("(\\w+(?:\\.\\w+)?) IN \\(\\{ids\\}\\)"));
        const QRegularExpressionMatch match = in_list.match(sql);
        const Ids all = sorted(QSet<qint64>(ids.cbegin(), ids.cend()));
        for (qsizetype first = 0; first < all.size(); first += k_mysql_ids_per_statement) {
            const qsizetype end = std::min(all.size(), first + k_mysql_ids_per_statement);
            QString text = sql;
            text.replace(match.capturedStart(), match.capturedLength(), mysql_condition(match.captured(1), all, first, end));
            VDb::Query query(connection);
            query.setForwardOnly(true);
            query.exec(VDb::Statement(text));
            if (read)
                read(query);
        }
        return;
    }
    for (qsizetype first = 0; first < ids.size(); first += k_ids_per_statement) {
        const Ids part = ids.mid(first, k_ids_per_statement);
        const qsizetype length = part.size() <= k_short_list ? k_short_list : k_ids_per_statement;
        QVariantList values;
        values.reserve(length);
        for (const qint64 id : part)
            values.append(id);
        while (values.size() < length)
            values.append(part.last());
        VDb::Handler* handler = connection.handler();
        VDb::Query query(connection);
        query.setForwardOnly(true);
        query.prepare_kept(handler->name().toUtf8() + '/' + name + '/' + QByteArray::number(length),
                           VDb::Statement(handler->named_statement(name))
                               .expand(QStringLiteral("{ids}"), VDb::Query::list_placeholders(QStringLiteral(":ids"), length)));
        query.bind(QStringLiteral(":ids..."), values);
        query.exec();
        if (read)
            read(query);
    }
}

// The ids that a statement over `ids` selects in its column `column`.
QSet<qint64> ids_of(VDb::Connection& connection, const char* name, const Ids& ids, const char* column)
{
    QSet<qint64> found;
    for_ids(connection, name, ids, [&](VDb::Query& query) {
        while (query.next())
            collect(query, column, found);
    });
    return found;
}

// Runs a deletion whose rows name others (RETURNING), `read` seeing them. On MariaDB the deletion
// goes in the form that takes an index hint, which returns no rows: a locking read through the same
// index (`lock`) names them first.
void delete_naming(VDb::Connection& connection, const char* name, const char* lock, const Ids& ids,
                   const std::function<void(VDb::Query&)>& read)
{
    if (connection.type() == VDb::Type::Mysql) {
        for_ids(connection, lock, ids, read);
        for_ids(connection, name, ids);
        return;
    }
    for_ids(connection, name, ids, read);
}

// The ids in the column `column` of the rows that a deletion over `ids` removed.
QSet<qint64> deleted_ids_of(VDb::Connection& connection, const char* name, const char* lock, const Ids& ids,
                            const char* column)
{
    QSet<qint64> found;
    delete_naming(connection, name, lock, ids, [&](VDb::Query& query) {
        while (query.next())
            collect(query, column, found);
    });
    return found;
}

// The stack traces with their frames and the frames' arguments.
void delete_stacktraces(VDb::Connection& connection, const Ids& traces)
{
    for (const char* name : {"delete-stacktrace-args-of", "delete-stacktrace-frames-of", "delete-stacktraces-of"})
        for_ids(connection, name, traces);
}

// The targets and nodes that a set of requests used.
struct Refs {
    QSet<qint64> targets;
    QSet<qint64> nodes;
};

// The highest ids of stack traces, SQL connections and SQL transactions that a deletion removed.
using Highest = std::array<qint64, 3>;

qint64 highest(const QSet<qint64>& ids)
{
    return ids.isEmpty() ? 0 : *std::max_element(ids.cbegin(), ids.cend());
}

// Every row of the requests but their targets and nodes, which the caller removes when no other
// request uses them.
Highest delete_request_set(VDb::Connection& connection, const Ids& requests)
{
    for (const qint64 id : requests)
        VLOG(VLogger::Debug, "Deleting the request with ID = {}\n", id);

    // Rows that refer to others before those; the errors and queries name, as they go, the stack
    // traces, connections and transactions that go after them.
    QSet<qint64> traces = deleted_ids_of(connection, "delete-errors-of", "lock-errors-of", requests, "strace_id");
    QSet<qint64> connections, transactions;
    delete_naming(connection, "delete-sql-queries-of", "lock-sql-queries-of", requests, [&](VDb::Query& query) {
        while (query.next()) {
            collect(query, "connection_id", connections);
            collect(query, "transaction_id", transactions);
            collect(query, "strace_id", traces);
        }
    });
    for (const char* name : {"delete-superglobal-values-of", "delete-superglobals-of", "delete-response-headers-of",
                             "delete-request-headers-of", "delete-user-data-of", "delete-function-stats-of",
                             "delete-job-queue-jobs-of", "delete-requests-of"})
        for_ids(connection, name, requests);
    delete_stacktraces(connection, sorted(traces));
    for_ids(connection, "delete-sql-connections-of", sorted(connections));
    // Enclosing transactions belong to the requests too, also those that no query names: one
    // statement per level of nesting, each naming the next.
    for (Ids level = sorted(transactions); !level.isEmpty();) {
        QSet<qint64> parents =
            deleted_ids_of(connection, "delete-sql-transactions-of", "lock-sql-transactions-of", level, "parent_id");
        parents -= transactions;
        transactions += parents;
        level = sorted(parents);
    }

    for (const qint64 id : requests)
        VLOG(VLogger::Info, "Deleted the request with ID = {}\n", id);
    return {highest(traces), highest(connections), highest(transactions)};
}

// Deletes the requests `ids` in `sets` disjoint runs of ids, one per connection of `lanes`, each
// committed on its own; false when the lanes had stopped (nothing deleted). The pass's own
// transaction deletes none of them: the sets may wait for each other's locks, which the server sees
// and ends, but a set that waited for a lock of the pass would wait for good, as the pass waits for
// the set.
bool delete_in_sets(CleanupLanes& lanes, VDb::Type type, Ids ids, qsizetype sets, Highest& highest)
{
    std::sort(ids.begin(), ids.end());
    std::vector<Highest> reached(std::size_t(sets), Highest{});
    std::vector<CleanupLanes::Work> work;
    for (qsizetype set = 0; set < sets; ++set) {
        const qsizetype first = ids.size() * set / sets;
        work.push_back([&reached, set, part = ids.mid(first, ids.size() * (set + 1) / sets - first),
                        type](VDb::Connection& lane) {
            if (type == VDb::Type::Mysql)
                read_committed(lane);
            reached[std::size_t(set)] = delete_request_set(lane, part);
        });
    }
    if (!lanes.run(work))
        return false;
    for (const Highest& h : reached)
        for (std::size_t table = 0; table < h.size(); ++table)
            highest[table] = std::max(highest[table], h[table]);
    return true;
}

// Of the given targets (or nodes), those that no stored request uses.
void delete_unused(VDb::Connection& connection, bool nodes, const Ids& ids)
{
    const Ids unused = sorted(ids_of(connection, nodes ? "get-unused-nodes-of" : "get-unused-targets-of", ids, "id"));
    for_ids(connection, nodes ? "delete-unused-nodes-of" : "delete-unused-targets-of", unused);
}

void delete_unused(VDb::Connection& connection, const Refs& refs)
{
    delete_unused(connection, false, sorted(refs.targets));
    delete_unused(connection, true, sorted(refs.nodes));
}

// Deletes the given transactions that no query and no nested transaction owns, then those of
// their parents that this leaves unowned, and so on up.
void delete_unowned_transactions(VDb::Connection& connection, Ids candidates)
{
    while (!candidates.isEmpty()) {
        Ids unowned;
        QSet<qint64> parents;
        for_ids(connection, "get-unowned-sql-transactions-of", candidates, [&](VDb::Query& query) {
            while (query.next()) {
                unowned.append(query.value(0).toLongLong());
                collect(query, "parent_id", parents);
            }
        });
        for_ids(connection, "delete-sql-transactions-of", unowned);
        candidates = sorted(parents);
    }
}

// Of the given stack traces, SQL connections or SQL transactions (`table` 0, 1, 2), those that no
// stored request owns go.
void delete_unowned(VDb::Connection& connection, int table, const Ids& candidates)
{
    if (table == 0) {
        Ids unowned;
        for_ids(connection, "get-unowned-stacktraces-of", candidates, [&](VDb::Query& query) {
            while (query.next())
                unowned.append(query.value(0).toLongLong());
        });
        delete_stacktraces(connection, unowned);
    } else if (table == 1) {
        for_ids(connection, "delete-unowned-sql-connections-of", candidates);
    } else {
        delete_unowned_transactions(connection, candidates);
    }
}

// Ids of a select, in the first column.
Ids select_ids(VDb::Query& query)
{
    Ids ids;
    while (query.next())
        ids.append(query.value(0).toLongLong());
    return ids;
}

// Rows left among those that the passes of this run deleted, from the highest id that the last
// sweep reached up to the highest that this pass deleted.
void sweep_deleted_range(VDb::Connection& connection, Cleanup::Run& run, const Highest& deleted)
{
    static const char* const between[] = {"get-stacktrace-ids-between", "get-sql-connection-ids-between",
                                          "get-sql-transaction-ids-between"};
    for (int table = 0; table < 3; ++table) {
        if (deleted[std::size_t(table)] <= run.swept[table])
            continue;
        VDb::Query query(connection);
        query.setForwardOnly(true);
        query.prepare_named_query(between[table])
            .bind(QStringLiteral(":from"), run.swept[table])
            .bind(QStringLiteral(":to"), deleted[std::size_t(table)])
            .exec();
        delete_unowned(connection, table, select_ids(query));
        run.swept[table] = deleted[std::size_t(table)];
    }
}

// The next `Cleanup::k_window` ids of a table after `from`; `from` moves to the last of them, or
// back to the start when the table ends.
Ids next_window(VDb::Connection& connection, const char* name, qint64& from)
{
    VDb::Query query(connection);
    query.setForwardOnly(true);
    query.prepare_named_query(name)
        .bind(QStringLiteral(":from"), from)
        .bind(QStringLiteral(":cnt"), Cleanup::k_window)
        .exec();
    const Ids ids = select_ids(query);
    from = ids.size() < Cleanup::k_window ? 0 : ids.last();
    return ids;
}

// A failed pass, told; it goes again at once after a failure of the connection or the server.
Cleanup::Result failed(std::string_view what, const VException& e)
{
    VDb::RetentionThread::log_failure(what, e);
    return {false, false, dynamic_cast<const VDb::Retryable*>(&e) != nullptr};
}

// The targets and nodes that the requests deleted in this pass used, and the rows left up to the
// highest ids it reached, with those of the lanes' sets whose collection no pass has committed yet.
void collect(VDb::Connection& connection, Cleanup::Run& run, Refs refs, Highest highest)
{
    refs.targets.unite(run.lane_targets);
    refs.nodes.unite(run.lane_nodes);
    for (std::size_t table = 0; table < highest.size(); ++table)
        highest[table] = std::max(highest[table], run.lane_reached[table]);
    delete_unused(connection, refs);
    sweep_deleted_range(connection, run, highest);
}

} // namespace

void Cleanup::Run::kept()
{
    lane_targets.clear();
    lane_nodes.clear();
    std::fill(std::begin(lane_reached), std::end(lane_reached), 0);
    std::copy(std::begin(swept), std::end(swept), std::begin(swept_kept));
}

void Cleanup::Run::undone()
{
    std::copy(std::begin(swept_kept), std::end(swept_kept), std::begin(swept));
}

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
    m_run = Run();
    m_run.set = m_first_set;
    if (handler->type() != VDb::Type::Sqlite && k_connections > 1) {
        m_lanes = std::make_unique<CleanupLanes>(handler, k_connections);
        m_run.lanes = m_lanes.get();
    }
    m_thread = std::make_unique<VDb::RetentionThread>(
        handler, QStringLiteral("cleanup of request history"),
        [&args = m_args, &run = m_run](VDb::Connection& connection) -> std::optional<VDb::RetentionThread::Outcome> {
            const Result result = cleanup(connection, args, run);
            // A lane's failure left this connection as it was: the thread would take the pass
            // as failed on its own and wait a whole interval.
            if (!result.ok && result.retry)
                throw VDb::Retryable("A connection of the pass met a failure of the connection or the server");
            if (!result.ok)
                return std::nullopt;
            return VDb::RetentionThread::Outcome{result.more_work, {}};
        },
        [this](std::optional<bool> more_work) { on_pass_ended(more_work); });
    m_thread->start([&run = m_run] { run.kept(); }, [&run = m_run] { run.undone(); });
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
    // The lanes first: the pass in progress, which the thread's stop waits for, waits for them.
    if (m_lanes)
        m_lanes->stop();
    if (m_thread) {
        m_thread->stop();
        m_thread.reset();
    }
    m_run.lanes = nullptr;
    m_lanes.reset();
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

Cleanup::Result Cleanup::cleanup(VDb::Connection& connection, const Args& args, Run& run)
{
    const VTime::ScopedTimer timer([](const VTime::Duration& d) {
        VLOG(VLogger::Debug, "Kite cleanup took {:.0f} msec", double(d.sec) * 1000.0 + double(d.nsec) / 1000000.0);
    });
    VLOG(VLogger::Info, "Kite database cleanup");
    if (connection.type() == VDb::Type::Mysql) {
        try {
            read_committed(connection);
        } catch (const VException& e) {
            return failed("Failed to begin the cleanup", e);
        }
    }
    // A failed pass leaves nothing for the next one to carry on: it counts afresh.
    const qint64 carried = std::exchange(run.due, 0);
    const bool again = std::exchange(run.again, false);
    // A run counts once, at its first pass: a count reads the whole history, and the passes that
    // follow at once delete what it found due.
    const bool counts = carried <= 0;
    qint64 due = counts ? 0 : carried;

    if (counts && args.history_time > 0) {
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
            return failed("Failed to count old requests", e);
        }
    }
    due = std::max<qint64>(due, 0);

    if (counts && args.history_requests >= 1) {
        try {
            // The newest request beyond the limit, then how many go up to it: the statements read
            // the newest `history_requests` requests and those over the limit, never more.
            VDb::Query beyond(connection);
            beyond.setForwardOnly(true);
            beyond.prepare_named_query("get-request-beyond-limit").bind(QStringLiteral(":limit"), args.history_requests).exec();
            if (beyond.next()) {
                const qint64 time = beyond.value(0).toLongLong();
                const qint64 id = beyond.value(1).toLongLong();
                VDb::Query query(connection);
                query.prepare_named_query("count-requests-up-to")
                    .bind(QStringLiteral(":before"), time)
                    .bind(QStringLiteral(":at"), time)
                    .bind(QStringLiteral(":id"), id)
                    .exec();
                const qint64 excess = query.next() ? query.value(0).toLongLong() : 0;
                if (excess > 0) {
                    VLOG(VLogger::Debug, "Number of requests over the limit {}: {}", args.history_requests, excess);
                    due = std::max(due, excess);
                }
            }
        } catch (const VException& e) {
            return failed("Failed to count requests", e);
        }
    }

    // The count that follows a large run keeps its pass size for what arrived meanwhile, unless
    // that fits one pass of a hundred.
    if (counts) {
        run.large = due > qint64(k_large_run) || (again && run.large && due > qint64(k_batch));
        if (!again)
            run.deleted = false;
    }
    std::optional<unsigned> deleted = 0;
    const unsigned asked = unsigned(std::min<qint64>(due, run.large ? run.set : k_batch));
    // Fewer than asked: the history ended (another deletion went first), which the next count
    // finds out.
    bool more = false;
    // A large run that deleted what it counted counts again at once: what arrived while it ran
    // goes too, so that it ends near the limit rather than the limit and the seconds it took.
    bool recount = false;
    try {
        QElapsedTimer spent;
        spent.start();
        if (due > 0)
            deleted = delete_oldest_requests(connection, asked, run);
        else
            collect(connection, run, {}, {});
        if (run.large && asked == run.set && deleted == asked)
            run.set = next_set(run.set, std::chrono::milliseconds(spent.elapsed()));
        if (!deleted)
            return {};
        more = due > qint64(*deleted) && *deleted > 0;
        recount = !more && run.large && *deleted > 0;
        // Once a run, in its last pass, as the old rows of a failed writer are rare: the history
        // falls first, and the search costs the run's way down nothing.
        if (!more && !recount)
            delete_unowned_rows(connection, run, run.deleted || *deleted > 0);
    } catch (const VException& e) {
        // A lock wait or a deadlock: the pass goes again smaller, leaving the storage more room.
        if (dynamic_cast<const VDb::Retryable*>(&e))
            run.set = contended_set(run.set);
        return failed("Failed to cleanup database", e);
    }
    run.due = more ? due - qint64(*deleted) : 0;
    run.deleted = (more || recount) && (run.deleted || *deleted > 0);
    if (recount) {
        run.again = true;
        return {true, true};
    }
    return {true, more};
}

std::optional<unsigned> Cleanup::delete_oldest_requests(VDb::Connection& connection, unsigned count, Run& run)
{
    VDb::Query query(connection);
    query.setForwardOnly(true);
    query.prepare_named_query("get-oldest-request-ids").bind(QStringLiteral(":cnt"), int(count)).exec();
    Ids ids;
    Refs refs;
    while (query.next()) {
        ids.append(query.value(0).toUInt());
        collect(query, "target_id", refs.targets);
        collect(query, "node_id", refs.nodes);
    }
    Highest highest{};
    if (!ids.isEmpty()) {
        const qsizetype sets =
            run.lanes ? std::min<qsizetype>(run.lanes->size(), (ids.size() + k_batch - 1) / k_batch) : 1;
        if (sets > 1 && delete_in_sets(*run.lanes, connection.type(), ids, sets, highest)) {
            // Committed already, whatever becomes of this pass: its collection waits in the run
            // until a pass's commit keeps it.
            run.lane_targets.unite(refs.targets);
            run.lane_nodes.unite(refs.nodes);
            for (std::size_t table = 0; table < highest.size(); ++table)
                run.lane_reached[table] = std::max(run.lane_reached[table], highest[table]);
        } else {
            highest = delete_request_set(connection, ids);
        }
    }
    collect(connection, run, std::move(refs), highest);
    VLOG(VLogger::Notice, "Deleted {} oldest Kite request from the database", ids.size());
    return unsigned(ids.size());
}

unsigned Cleanup::next_set(unsigned set, std::chrono::milliseconds took)
{
    const double per_ms = double(set) / double(std::max<qint64>(took.count(), 1));
    const double aimed = std::clamp(per_ms * double(k_pass_aim.count()), 0.75 * double(set), 4.0 * double(set));
    return std::clamp(unsigned(aimed), k_batch, k_largest_set);
}

unsigned Cleanup::contended_set(unsigned set)
{
    return std::max(k_batch, set / 2);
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
    delete_requests(connection, {request_id});
    return true;
}

void Cleanup::delete_requests(VDb::Connection& connection, const QList<uint32_t>& request_ids)
{
    Ids ids;
    for (const uint32_t id : request_ids)
        ids.append(id);
    Refs refs;
    for_ids(connection, "get-request-refs-of", ids, [&](VDb::Query& query) {
        while (query.next()) {
            collect(query, "target_id", refs.targets);
            collect(query, "node_id", refs.nodes);
        }
    });
    delete_request_set(connection, ids);
    delete_unused(connection, refs);
}

bool Cleanup::delete_request_rows(VDb::Connection& connection, uint32_t request_id)
{
    delete_request_set(connection, {qint64(request_id)});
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
    delete_stacktraces(connection, {qint64(strace_id)});
    return true;
}

void Cleanup::delete_unowned_rows(VDb::Connection& connection, Run& run, bool targets_and_nodes)
{
    static const char* const windows[] = {"get-stacktrace-window", "get-sql-connection-window",
                                          "get-sql-transaction-window"};
    for (int table = 0; table < 3; ++table)
        delete_unowned(connection, table, next_window(connection, windows[table], run.window[table]));
    if (targets_and_nodes) {
        delete_unused(connection, false, next_window(connection, "get-target-window", run.window[3]));
        delete_unused(connection, true, next_window(connection, "get-node-window", run.window[4]));
    }
}

} // namespace KiteDB
