#pragma once
// Retention of the request-inspection database, and the one procedure that deletes a stored
// request with everything that belongs to it. Passes run on a thread of their own, so that the main
// thread never waits for a deletion; the timer that drives them stays on the main thread.

#include <ox_long_timer.h>
#include <vdb.h>
#include <vdbretentionthread.h>

#include <QList>
#include <QSet>
#include <QObject>

#include <VTime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace KiteDB {

class Args;
class CleanupLanes;

class Cleanup : public QObject
{
    Q_OBJECT
public:
    // The outcome of one pass.
    struct Result {
        bool ok = false;
        bool more_work = false; // more requests were due than the pass deleted
        // A failed pass met a failure of the connection or the server, on its own connection or on
        // a lane's: it goes again at once, not after cleanup_frequency.
        bool retry = false;
    };

    static constexpr unsigned k_batch = 100;
    // A run that finds more than this due works it off in larger passes, each sized by next_set
    // from the time per request that the pass before it measured, up to k_largest_set. Each
    // statement of a set costs a round trip to the server whatever the set's size, which on a busy
    // server bounds passes of a hundred far below the rate at which requests may arrive.
    static constexpr unsigned k_large_run = 10 * k_batch;
    static constexpr unsigned k_largest_set = 5000;
    // A pass of a large run aims at about this long: long enough that its round trips cost little
    // beside its rows, short enough that the storage's commits find the database between passes
    // (SQLite's write lock, MariaDB's row locks on the tables that both write).
    static constexpr std::chrono::milliseconds k_pass_aim{400};
    // Connections that a pass of a large run on a server deletes its requests on at once, beside its
    // own, each given a disjoint set of at least k_batch requests. SQLite has one writer.
    static constexpr int k_connections = 3;

    explicit Cleanup(Args& args, QObject* parent = nullptr);
    ~Cleanup() override;

    // Checks that the database opens, starts the cleanup thread, runs the first pass there and
    // waits for it (the daemon serves nobody yet), and arms the timer.
    bool start(VDb::Handler* handler);
    void stop();

    // What a run of passes carries from one pass to the next, on the cleanup thread: the run counts
    // once at its first pass, and its follow-ups delete what that count found due; its last pass
    // searches the rows that no request owns, from where that search's window stands.
    struct Run {
        qint64 due = 0; // requests still due from the run's count; none: the next pass counts
        bool large = false; // the run's count found more than k_large_run due
        bool again = false; // the next pass counts again for a large run that ended (what arrived)
        bool deleted = false; // the run's passes so far deleted requests
        unsigned set = k_batch; // the requests a pass of a large run deletes; kept from run to run
        // Per table (stack traces, SQL connections, SQL transactions, targets, nodes): the last id
        // that the moving window reached.
        qint64 window[5] = {};
        // Per table (the first three): the highest id that a pass's deletions reached.
        qint64 swept[3] = {};
        // The connections beside the pass's own that its sets go on; none: it deletes on its own.
        CleanupLanes* lanes = nullptr;
        // What the lanes deleted, each set committed on its own, whose collection by the pass's own
        // transaction (the targets and nodes that no request uses any more, the rows up to the
        // highest ids reached) is not committed yet: a pass that fails after its lanes committed
        // leaves it to the next pass, which collects it first.
        QSet<qint64> lane_targets;
        QSet<qint64> lane_nodes;
        qint64 lane_reached[3] = {};
        // `swept` as the last committed pass left it.
        qint64 swept_kept[3] = {};

        // After a pass's commit: what it collected is gone for good.
        void kept();
        // After a pass was rolled back: its sweep did not happen.
        void undone();
    };

    // One pass on the cleanup thread, waited for.
    Result cleanup();
    // One pass inside the caller's transaction on the caller's connection. On MariaDB a session not
    // yet at READ COMMITTED is set to it, and the caller's transaction, which must be empty so far,
    // is committed and begun again at that level.
    static Result cleanup(VDb::Connection& connection, const Args& args, Run& run);
    void schedule_next(bool more_work);
    // The set of a large run's next pass after one that deleted all `set` requests it asked for in
    // `took`: as many as the measured time per request gives k_pass_aim. It grows fourfold at most
    // and shrinks by a quarter at most, so that one pass slowed by a busy machine does not take a
    // run back to passes of a hundred; only a pass that met a lock wait or a deadlock halves it
    // (contended_set).
    static unsigned next_set(unsigned set, std::chrono::milliseconds took);
    static unsigned contended_set(unsigned set);
    // Deletes up to `count` of the oldest requests in one set, and the rows that no request owns
    // among the ids of the rows it deleted; the number deleted, none at a failure.
    static std::optional<unsigned> delete_oldest_requests(VDb::Connection& connection, unsigned count, Run& run);

    // Deletes one stored request with all its rows inside the caller's transaction; database
    // errors propagate as VDb::Exception.
    static bool delete_request(VDb::Connection& connection, uint32_t request_id);
    // The same for many requests at once: a few statements for the whole set, and of their targets
    // and nodes those that no other request uses.
    static void delete_requests(VDb::Connection& connection, const QList<uint32_t>& request_ids);
    // The same as delete_request without the targets and nodes that no request uses any more, which
    // a batch of deletions removes once at its end.
    static bool delete_request_rows(VDb::Connection& connection, uint32_t request_id);
    static void delete_unused_targets_and_nodes(VDb::Connection& connection);
    static bool delete_stacktrace(VDb::Connection& connection, uint64_t strace_id);
    // Removes stack traces, SQL connections and SQL transactions that no stored request owns, and
    // with `targets_and_nodes` the targets and nodes that none uses, among the next rows of each
    // table after where `run` stands; it moves the run on.
    static void delete_unowned_rows(VDb::Connection& connection, Run& run, bool targets_and_nodes);
    // Rows of each table that a run looks at for delete_unowned_rows.
    static constexpr int k_window = 1000;

    // The age threshold in microseconds since the epoch for `days` days before `now`.
    static qint64 threshold_usec(const VTime::Timestamp& now, int days);

    const VornPHPX::LongTimer& timer() const { return m_timer; }
    // For tests: the set that a large run's first pass deletes, from the next start on (the later
    // passes size theirs by the time it took).
    void set_first_set(unsigned set) { m_first_set = std::clamp(set, k_batch, k_largest_set); }
    // Whether a pass posted by the timer has not ended yet.
    bool running() const { return m_thread && m_thread->pending() > 0; }

private:
    void on_timer();

    void on_pass_ended(std::optional<bool> more_work);

    Args& m_args;
    Run m_run; // used on the cleanup thread only
    unsigned m_first_set = k_batch;
    std::unique_ptr<CleanupLanes> m_lanes;
    std::unique_ptr<VDb::RetentionThread> m_thread;
    VornPHPX::LongTimer m_timer;
};

} // namespace KiteDB
