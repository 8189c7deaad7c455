#pragma once
// A database thread for the data that a component takes in. The owner's thread only queues work;
// the writer runs it in batched transactions (whatever arrived within a short window, or a few
// thousand items, or about a second of work, in one commit, in arrival order) and hands each item's
// follow-up back to the owner's thread once its batch is committed, or the item's failure answer,
// with the reason, once the item is given up for good. The queue is bounded: past the bound new
// items are dropped, counted, and reported in one warning per interval.
//
// Nothing is given up while the daemon runs. A batch that met a failure that says nothing about its
// items (VDb::Retryable: its connection was lost, the server chose it as a deadlock's victim) is
// rolled back and runs again as a whole, once the connection is back; only an item that fails on
// its own (any other exception) fails alone. A batch whose COMMIT lost its connection is run again
// only when the database did not keep it: on PostgreSQL and MariaDB every transaction of the writer
// also writes its own mark into one row of the table <prefix>_writers, which the writer reads back
// on the reopened connection. Consumers therefore see each item's work committed at most once.
//
// The stop stores what is queued within the stop's bound: the manager's, from Manager::begin_stop()
// on (the daemon arms it when its event loop ends), or the writer's own from begin_stop(). What
// could not be stored by then is counted in one log line with the count and the range of the ids.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace VDb {

class Handler;

class VDB_EXPORT Writer : public QObject
{
    Q_OBJECT

public:
    struct Options {
        // Names the data in log lines ("monitoring events", "inspected requests").
        QString what;
        int window_ms = 50;
        int batch_items = 4000;
        // Ordinary items held at most; the others are never dropped.
        qsizetype capacity = 50000;
        int warning_interval_ms = 10000;
        // A batch takes no more items once running its items took this long, so that an urgent
        // item never waits long behind one.
        int batch_ms = 1000;
        // How long a stop of this writer alone goes on storing what is queued; negative: the
        // "database.stop_timeout" directive (30 s by default; 0 there means no bound). Under a
        // stopping manager (Manager::begin_stop) the manager's bound holds instead, and only it
        // also cuts connections that wait for their server.
        int stop_ms = -1;
        // Names the ids of post()'s third argument in the line that counts items not stored.
        QString ids = QStringLiteral("ids");
        // The Failed answers tell each loss, naming the item as only the owner can: the writer logs
        // no error line of its own for an item that has one.
        bool answers_tell = false;
    };

    // The follow-up of an item, run on the owner's thread after its batch committed; may be empty.
    using Done = std::function<void()>;
    // The answer of an item given up for good, with the reason, run on the owner's thread in the
    // item's place among the follow-ups: the item failed on its own, or its commit failed with no
    // Retryable failure (a deferred constraint, a trigger at COMMIT) while it ran alone. Its rows
    // are gone. Items left at the stop's bound are counted in the stop's line instead.
    using Failed = std::function<void(const QString& reason)>;
    // An item: runs on the writer's thread inside the batch's transaction, on `connection`. A batch
    // takes no savepoint per item: an item that fails (an exception leaves it, or a
    // Connection::Unit of it ends without its commit) spoils the batch, which is rolled back and
    // run again item by item, each in a transaction of its own, so that it costs only itself. A
    // Retryable failure is no item's: the batch runs again as a whole, also when the item caught
    // it, on the writer's connection or on one of its own on the writer's thread (the thread's
    // connections remember it). An item may run more than once, but only one run is
    // committed; what it keeps in memory across runs is reset by the rolled_back hook.
    using Work = std::function<Done(Connection& connection)>;
    using Setup = std::function<void(Connection& connection)>;
    struct Hooks {
        // Once on the writer's thread with its connection, before any item.
        Setup setup;
        // After the last item, to let go of what the setup kept of the connection.
        std::function<void()> teardown;
        // Inside every transaction, after its items and before its commit: the rows that the items
        // folded together (one update per counter instead of one per item). Throwing spoils it.
        Setup before_commit;
        // After a transaction was rolled back, failed to commit, or ended with an outcome that
        // the stop left unknown: what the thread learnt from it (ids of rows it wrote, counters)
        // is no longer true.
        std::function<void()> rolled_back;
        // After a transaction was committed (also one whose lost answer the writer found kept),
        // before its follow-ups go: what the thread held for it (rows pinned against the cleanup)
        // ends with it, also when no other item comes.
        std::function<void()> committed;
    };

    // The writer lives on the thread that makes it, which receives the follow-ups.
    Writer(Handler* handler, Options options, QObject* parent = nullptr);
    // Stops: commits what is queued, without follow-ups.
    ~Writer() override;

    void start(Hooks hooks = {});
    enum class Lane {
        Normal,    // dropped when the queue is full
        Essential, // small bookkeeping that keeps its place in the order and is never dropped
        // Never dropped; goes before everything queued, in a small transaction of its own, and its
        // follow-up runs on the writer's thread right after that commit: for a caller on another
        // thread that waits for it.
        Urgent,
    };

    // Queues an item; false (and counted) when it is refused.
    bool post(Work work, Lane lane = Lane::Normal);
    // The same for an item with an id of its own (a request id), named when the item is counted
    // as not stored.
    bool post(Work work, Lane lane, qint64 id);
    // The same for an item whose caller waits for its outcome: `failed` answers it when it is
    // given up for good.
    bool post(Work work, Failed failed, Lane lane = Lane::Normal, qint64 id = -1);
    // Waits until everything queued before the call is committed (or failed alone, or given up at
    // the stop's bound), then runs the follow-ups when called on the owner's thread. Returns at
    // the stop's bound at the latest.
    void flush();
    // Commits what is queued, within the stop's bound, and ends the thread; follow-ups not yet
    // delivered are dropped. Items posted afterwards are refused.
    void stop();
    // The first half of stop(), which does not wait: writers that stop together start their bounds
    // together, and stop() then waits for each. Under a stopping manager the bound is the
    // manager's.
    void begin_stop();

    qsizetype backlog() const;
    qint64 dropped() const;
    qint64 committed() const;
    // Items given up for good: left at the stop's bound (also those whose commit's outcome the
    // bound left unknown).
    qint64 unstored() const;
    bool running() const;

private:
    struct Item {
        Work work;
        qint64 sequence;
        bool urgent;
        qint64 id = -1;
        Failed failed;
    };
    enum class Outcome {
        Done,  // committed, failed alone, or given up at the bound
        Again, // not written (a Retryable failure): back in the queue, to go again at once
        Later, // not written (no transaction): back in the queue, to go again after a pause
    };
    // What became of one transaction's commit.
    enum class Commit { Kept, Again, Failed, Unknown };

    void run();
    // The writer's connection, tried again while the database cannot be reached; none once the
    // stop's bound is over.
    Connection connect();
    // Takes the items of the next batch: waits for the first, then up to the window for more.
    std::deque<Item> take_batch(std::unique_lock<QMutex>& lock);
    // Opens the batch's transaction; false, with the failure told, when it could not begin.
    bool begin(Connection& connection, std::optional<Connection::Transaction>& transaction);
    // One transaction for the batch, whose follow-ups are delivered once it is committed (or run at
    // once for urgent items); a spoiled batch goes again item by item.
    Outcome write_batch(Connection& connection, std::deque<Item>& batch, bool urgent);
    // The items of a spoiled batch, each in a transaction of its own.
    Outcome write_one_by_one(Connection& connection, std::deque<Item>& batch, bool urgent);
    // One item alone; Kept when it was committed, else its answer is among `dones` when it failed.
    Commit write_alone(Connection& connection, std::deque<Item>& batch, std::size_t index, std::vector<Done>& dones);
    // Runs items inside the transaction in progress, then the hook before the commit; false, at the
    // first failure, when the transaction is spoiled. A batch (not `alone`) is cut once its items
    // took the batch time, a connection with the lock priority waits, or the stop bound is over:
    // the items not run go back to the queue.
    bool run_items(Connection& connection, std::deque<Item>& batch, std::size_t first, std::size_t last,
                   std::vector<Done>& dones, bool alone);
    // A Retryable failure met the transaction in progress (an item may have caught it).
    bool must_go_again(Connection& connection);
    // The batch after a Retryable failure: back at the front of its queue, to run again as a whole.
    Outcome go_again(Connection& connection, std::deque<Item>& batch, bool urgent);
    // Writes the transaction's mark, commits, and finds out what became of a commit that lost its
    // connection. `owner_tells`: the transaction is of one item whose Failed answer tells its loss.
    Commit commit(Connection& connection, Connection::Transaction& transaction, qsizetype items, bool owner_tells);
    // Whether the item's loss is told by its owner's answer.
    bool told(const Item& item) const { return m_options.answers_tell && item.failed; }
    // Makes the table of marks and the writer's row when they are missing; false when the database
    // could not be asked (the batch then waits).
    bool prepare_marks(Connection& connection);
    // The mark of the transaction in progress, or none without marks.
    std::optional<qint64> write_mark(Connection& connection);
    // Whether the transaction that wrote `mark` was committed, asked on the reopened connection.
    Commit kept(Connection& connection, std::optional<qint64> mark);
    // A batch's items took their time, a connection with the lock priority waits, or the stop's
    // bound is over.
    bool cut_now(const QElapsedTimer& clock) const;
    // Puts the batch's items from `first` on back at the front of its queue.
    void requeue(std::deque<Item>& batch, std::size_t first, bool urgent);
    // Counts the items as not stored; they are named in one log line when the thread ends.
    void give_up(const std::deque<Item>& items, const char* why);
    void report_given_up();
    // The stop's deadline (own and manager's) and whether it is over; under the mutex.
    QDeadlineTimer stop_deadline() const;
    bool stopping() const;
    bool stop_bound_over() const;
    // Waits on m_wake for the retry pause or the stop's deadline, whichever comes first.
    void pause(std::unique_lock<QMutex>& lock);
    void rolled_back();
    void after_commit();
    // The answer of an item given up for good, with the reason of the failure it met last.
    void answer_failed(Item& item, std::vector<Done>& dones) const;
    // Counts committed items and hands their follow-ups on (at once for urgent items).
    void count_committed(qsizetype items, std::vector<Done> dones, bool urgent);
    // The overflow warning, at most once per interval; under the mutex.
    void report_drops(bool force);
    void deliver(std::vector<Done> dones);

    Handler* m_handler;
    Options m_options;
    Hooks m_hooks;
    // The writer's row in the table of marks.
    QString m_mark_name;
    bool m_marks_ready = false;
    bool m_marks_off = false;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;      // the writer: work, flush or stop
    QWaitCondition m_progress;  // flushers: a batch is done
    std::deque<Item> m_items;
    std::deque<Item> m_urgent;
    qint64 m_next_sequence = 1;
    qint64 m_done_sequence = 0; // every item up to this one is committed, failed or given up
    int m_flushing = 0;
    bool m_stopping = false;
    // m_stopping, read without the mutex by the writer's thread between items.
    std::atomic<bool> m_stop_begun{false};
    bool m_running = false;
    qint64 m_dropped = 0;
    qint64 m_dropped_unreported = 0;
    qint64 m_committed = 0;
    qint64 m_unstored = 0;
    // Given up and not yet told: count, id range, and the reason of the first.
    qint64 m_given_up = 0;
    qint64 m_given_up_first = -1;
    qint64 m_given_up_last = -1;
    const char* m_given_up_why = nullptr;
    QDeadlineTimer m_stop_deadline{QDeadlineTimer::Forever};
    // Set by the writer's thread while a batch runs: an item saw a Retryable failure.
    bool m_retry = false;
    // The writer's thread: what spoiled the transaction in progress or failed its commit.
    QString m_failure;
    // The most items of the next batch: halved by each batch that has to go again, so that a batch
    // fits between the losses of a connection that keeps breaking; doubled back by each commit.
    int m_batch_cap = 0;
    QElapsedTimer m_since_warning;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace VDb
