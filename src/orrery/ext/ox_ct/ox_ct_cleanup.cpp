/*
 * Deletes the oldest traces in small batches until the configured limits hold. start() makes the
 * thread and waits for a first run; later runs are posted by the timer, and the end of each arms
 * the timer again through schedule(). run() works out on the cleanup thread how many traces are
 * too many, deletes up to k_max_per_run rows, and returns a follow-up that removes their files
 * after the commit. stop() must end the thread before the catalogue pointer is cleared, because
 * run() reads that pointer.
 */
#include "ox_ct_cleanup.h"

#include "ox_ct_args.h"
#include "ox_ct_db.h"
#include "ox_ct_queue.h"

#include <vdb.h>

#include <VLogger.h>
#include <VTime.h>

#include <algorithm>
#include <limits>

namespace CT {

namespace {

// 86400000000 does not fit in 32 bits, so the product is formed in qint64.
constexpr qint64 k_usec_per_day = qint64(86400) * 1000000;

// Runs a named statement that yields one number, with at most one bound value; a null name binds
// nothing. Without a result row it gives -1, which run() treats like an empty catalogue when it
// asks for the total.
qint64 count(const VDb::Connection& connection, const char* statement, const char* name = nullptr,
             const QVariant& value = QVariant())
{
    VDb::Query query(connection);
    query.prepare_named_query(statement);
    if (name)
        query.bind(QString::fromLatin1(name), value);
    query.exec();
    return query.next() ? query.value(0).toLongLong() : -1;
}

} // namespace

Cleanup::Cleanup(const Args& args, Queue* queue, QObject* parent)
    : QObject(parent), m_args(args), m_queue(queue), m_timer(this)
{
    connect(&m_timer, &VornPHPX::LongTimer::timeout, this, &Cleanup::timeout);
}

bool Cleanup::start()
{
    Db* db = m_queue->db();
    if (!db || !db->isConnected()) {
        VLOG(VLogger::Error, "No database connection");
        return false;
    }
    m_db = db;
    m_thread = std::make_unique<VDb::RetentionThread>(
        db->handler(), QStringLiteral("cleanup of code traces"),
        [this](VDb::Connection& connection) { return run(connection); },
        [this](std::optional<bool> more) { schedule(more.value_or(false)); });
    m_thread->start();
    // The thread must exist and be started by now: cleanup() refuses to run without it.
    const std::optional<bool> more = cleanup();
    if (!more) {
        VLOG(VLogger::Error, "Failed to cleanup the Code Trace database");
        stop();
        return false;
    }
    schedule(*more);
    return true;
}

void Cleanup::stop()
{
    if (m_timer.isActive())
        m_timer.stop();
    // The thread goes first and m_db last, since a run on that thread copies m_db for its
    // follow-up.
    if (m_thread) {
        m_thread->stop();
        m_thread.reset();
    }
    m_db = nullptr;
}

void Cleanup::schedule(bool more_due)
{
    // Checked before the frequency, so even with cleanup_frequency 0 a backlog is worked off at
    // one batch a second; after that the timer stays idle.
    if (more_due) {
        VLOG(VLogger::Debug, "Scheduling the next cleanup in {} seconds", 1);
        m_timer.start(std::chrono::seconds(1));
    } else if (m_args.cleanup_frequency > 0) {
        VLOG(VLogger::Debug, "Scheduling the next cleanup in {} minutes", m_args.cleanup_frequency);
        m_timer.start(std::chrono::minutes(m_args.cleanup_frequency));
    }
}

void Cleanup::timeout()
{
    VLOG(VLogger::Trace, "Code Trace cleanup timer");
    // One run at a time: a run still going re-arms the timer when it ends.
    if (running())
        return;
    // When nothing could be posted, no run will end and arm the timer, so it is armed here for the
    // ordinary interval.
    if (!m_thread || !m_thread->post())
        schedule(false);
}

qint64 Cleanup::ageBound(qint64 now_usec, int days)
{
    qint64 age = 0;
    qint64 bound = 0;
    // 30 days is 2592000000000 microseconds, far within range, but 2147483647 days overflows the
    // product. The smallest qint64 is then returned, and no time lies below it, so nothing counts
    // as too old.
    if (__builtin_mul_overflow(qint64(days), k_usec_per_day, &age) || __builtin_sub_overflow(now_usec, age, &bound))
        return std::numeric_limits<qint64>::min();
    return bound;
}

std::optional<bool> Cleanup::cleanup()
{
    if (!m_thread) {
        VLOG(VLogger::Error, "No database connection");
        return std::nullopt;
    }
    return m_thread->run();
}

std::optional<VDb::RetentionThread::Outcome> Cleanup::run(const VDb::Connection& connection) const
{
    // With all three limits off there is nothing to enforce, and the catalogue is not even
    // queried.
    if (m_args.history_time == 0 && m_args.history_size == 0 && m_args.history_traces == 0)
        return VDb::RetentionThread::Outcome{};
    const VTime::ScopedTimer stopwatch([](const VTime::Duration& elapsed) {
        VLOG(VLogger::Debug, "Code Trace cleanup took {:.0f} msec",
             double(elapsed.sec) * 1000.0 + double(elapsed.nsec) / 1000000.0);
    });
    VLOG(VLogger::Info, "Code Trace database cleanup");
    try {
        const qint64 traces = count(connection, "count-traces");
        if (traces <= 0)
            return VDb::RetentionThread::Outcome{};
        qint64 to_delete = 0;
        if (m_args.history_traces > 0 && traces > m_args.history_traces) {
            // With 137 traces and a limit of 100, 37 are too many.
            to_delete = traces - m_args.history_traces;
            VLOG(VLogger::Debug, "Number of traces over the limit {}: {}", m_args.history_traces, to_delete);
        }
        if (m_args.history_time > 0) {
            const VTime::Timestamp now = VTime::now();
            // Rounded to the nearest microsecond, halves up, as Db::timeUsec does for the stored
            // start times: 1500 nanoseconds give 2.
            const qint64 now_usec = now.sec * 1000000 + now.nsec / 1000 + (now.nsec % 1000 >= 500 ? 1 : 0);
            const qint64 older = count(connection, "count-traces-less-than-time", ":time_usec",
                                       ageBound(now_usec, m_args.history_time));
            if (older > 0) {
                VLOG(VLogger::Debug, "Number of traces older than {} days: {}", m_args.history_time, older);
                // The larger number, not the sum: every limit is met by removing the oldest
                // traces, so the sets overlap. With 5 over the count and 12 too old, 12 go, not
                // 17.
                to_delete = std::max(to_delete, older);
            }
        }
        if (m_args.history_size > 0) {
            // The limit is widened before it is multiplied into bytes: 500 gives 524288000. The
            // count is of traces that fit within it, so with 40 traces of which 33 fit, 7 are
            // over.
            const qint64 kept = count(connection, "count-traces-less-than-running-size-desc", ":bytes",
                                      qint64(m_args.history_size) * 1024 * 1024);
            const qint64 over = traces - kept;
            if (over > 0) {
                VLOG(VLogger::Debug, "Number of traces exceeding the size limit {} MBytes: {}", m_args.history_size,
                     over);
                to_delete = std::max(to_delete, over);
            }
        }
        if (to_delete == 0)
            return VDb::RetentionThread::Outcome{};

        // Keeps each transaction short. With 12 to delete, this run takes 10 and reports more due,
        // and the run a second later finds the remaining 2.
        const int n = int(std::min<qint64>(to_delete, k_max_per_run));
        VLOG(VLogger::Debug, "Deleting {} oldest traces", n);
        QList<uint> ids;
        {
            // The IDs are read out in full and the query closed before rows are deleted on the
            // same connection.
            VDb::Query query(connection);
            query.prepare_named_query("get-oldest-request-id-values").bind(QStringLiteral(":cnt"), n).exec();
            while (query.next())
                ids << uint(query.value(0).toLongLong());
        }
        QList<Db::DeletedTrace> deleted;
        // A trace that is no longer in the catalogue yields nothing and is passed over.
        for (const uint id : std::as_const(ids))
            if (auto trace = Db::deleteTrace(connection, id))
                deleted.append(*trace);
        VLOG(VLogger::Notice, "Deleted {} oldest Code Trace traces from the database", ids.size());
        // Only a committed deletion is final: the files go afterwards, on the main thread.
        Db* db = m_db;
        // The list is captured by value because the follow-up runs after this method has returned.
        return VDb::RetentionThread::Outcome{to_delete > k_max_per_run, [db, deleted] {
                                                 for (const Db::DeletedTrace& trace : deleted)
                                                     db->removeFiles(trace);
                                             }};
    } catch (const VDb::Exception& e) {
        // A deadlock or a lost connection runs the pass again (a warning); anything else ends it.
        VDb::RetentionThread::log_failure("Failed to cleanup database", e);
        return std::nullopt;
    }
}

} // namespace CT
