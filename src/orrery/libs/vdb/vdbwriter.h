#pragma once
// A database thread for the data that a component takes in. The owner's thread only queues work;
// the writer runs it in batched transactions (whatever arrived within a short window, or a few
// thousand items, or about a second of work, in one commit, in arrival order) and hands each item's
// follow-up back to the owner's thread once its batch is committed. The queue is bounded: past the
// bound new items are dropped, counted, and reported in one warning per interval. A batch whose
// connection was lost runs again once the connection is back; the stop stores what is queued
// within a bound of time. What could not be stored is counted in one log line.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
        // How long the stop goes on storing what is queued; negative: the handler's
        // "database.stop_timeout" directive (30 s by default; 0 there means no bound).
        int stop_ms = -1;
        // Names the ids of post()'s third argument in the line that counts items not stored.
        QString ids = QStringLiteral("ids");
    };

    // The follow-up of an item, run on the owner's thread after its batch committed; may be empty.
    using Done = std::function<void()>;
    // An item: runs on the writer's thread inside the batch's transaction, on `connection`. A batch
    // takes no savepoint per item: an item that fails (an exception leaves it, or a
    // Connection::Unit of it ends without its commit) spoils the batch, which is rolled back and
    // run again item by item, each in a transaction of its own, so that it costs only itself.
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
        // After a transaction was rolled back or failed to commit: what the thread learnt from it
        // (ids of rows it wrote, counters) is no longer true.
        std::function<void()> rolled_back;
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
    // Waits until everything queued before the call is committed (or lost to a failed commit), then
    // runs the follow-ups when called on the owner's thread.
    void flush();
    // Commits what is queued, within the stop bound, and ends the thread; follow-ups not yet
    // delivered are dropped. Items posted afterwards are refused.
    void stop();
    // The first half of stop(), which does not wait: writers that stop together start their bounds
    // together, and stop() then waits for each.
    void begin_stop();

    qsizetype backlog() const;
    qint64 dropped() const;
    qint64 committed() const;
    // Items given up for good: left at the stop bound, or whose batch kept losing its connection.
    qint64 unstored() const;
    bool running() const;

signals:
    // A batch whose commit failed: its items' rows are gone and their follow-ups dropped.
    void batch_lost(qsizetype items);

private:
    struct Item {
        Work work;
        qint64 sequence;
        bool urgent;
        qint64 id = -1;
    };
    enum class Outcome {
        Done,  // committed, or failed for good
        Retry, // not written (no transaction, or its connection was lost): back in the queue
    };

    void run();
    // Takes the items of the next batch: waits for the first, then up to the window for more.
    std::deque<Item> take_batch(std::unique_lock<QMutex>& lock);
    // One transaction for the batch, whose follow-ups are delivered once it is committed (or run at
    // once for urgent items); a spoiled batch goes again item by item. Retry when the transaction
    // could not begin or lost its connection: the batch is back in the queue.
    Outcome write_batch(Connection& connection, std::deque<Item>& batch, bool urgent);
    // Runs items inside the transaction in progress, then the hook before the commit; false, at the
    // first failure, when the transaction is spoiled. A batch (not `alone`) is cut once its items
    // took the batch time or the stop bound is over: the items not run go back to the queue.
    bool run_items(Connection& connection, std::deque<Item>& batch, std::size_t first, std::size_t last,
                   std::vector<Done>& dones, bool alone);
    // After a batch's transaction lost its connection: back to the queue, or given up when that
    // keeps happening.
    Outcome after_loss(std::deque<Item>& batch, bool urgent);
    // A batch's items took their time, or the stop's bound is over.
    bool cut_now(const QElapsedTimer& clock) const;
    // Puts the batch's items from `first` on back at the front of its queue.
    void requeue(std::deque<Item>& batch, std::size_t first, bool urgent);
    // Gives up the items (in one log line with their count and id range) and counts them.
    void give_up(const std::deque<Item>& items, const char* why);
    // Under the mutex: the stop's bound is over.
    bool stop_bound_over() const;
    // One item in a transaction of its own; false when it failed or its commit did.
    bool write_alone(Connection& connection, std::deque<Item>& batch, std::size_t index, std::vector<Done>& dones);
    void rolled_back();
    // The overflow warning, at most once per interval; under the mutex.
    void report_drops(bool force);
    void deliver(std::vector<Done> dones);

    Handler* m_handler;
    Options m_options;
    Hooks m_hooks;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;      // the writer: work, flush or stop
    QWaitCondition m_progress;  // flushers: a batch is done
    std::deque<Item> m_items;
    std::deque<Item> m_urgent;
    qint64 m_next_sequence = 1;
    qint64 m_done_sequence = 0; // every item up to this one is committed or lost
    int m_flushing = 0;
    bool m_stopping = false;
    bool m_running = false;
    qint64 m_dropped = 0;
    qint64 m_dropped_unreported = 0;
    qint64 m_committed = 0;
    qint64 m_unstored = 0;
    QDeadlineTimer m_stop_deadline{QDeadlineTimer::Forever};
    // Set by the writer's thread while a batch runs: its items saw the connection go.
    bool m_lost = false;
    int m_losses = 0; // batches in a row that lost their connection
    QElapsedTimer m_since_warning;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace VDb
