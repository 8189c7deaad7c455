#pragma once
// Retention of the request-inspection database, and the one procedure that deletes a stored
// request with everything that belongs to it. Passes run on a thread of their own, so that the main
// thread never waits for a deletion; the timer that drives them stays on the main thread.

#include <ox_long_timer.h>
#include <vdb.h>
#include <vdbretentionthread.h>

#include <QObject>

#include <VTime.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace KiteDB {

class Args;

class Cleanup : public QObject
{
    Q_OBJECT
public:
    // The outcome of one pass.
    struct Result {
        bool ok = false;
        bool more_work = false; // more requests were due than the pass deleted
    };

    static constexpr unsigned k_batch = 100;
    // A pass stops deleting after this long, whatever is left: the storage thread waits for the
    // database's write lock while a pass holds it.
    static constexpr std::chrono::milliseconds k_pass_budget{500};

    explicit Cleanup(Args& args, QObject* parent = nullptr);
    ~Cleanup() override;

    // Checks that the database opens, starts the cleanup thread, runs the first pass there and
    // waits for it (the daemon serves nobody yet), and arms the timer.
    bool start(VDb::Handler* handler);
    void stop();

    // One pass on the cleanup thread, waited for.
    Result cleanup();
    // One pass inside the caller's transaction on the caller's connection.
    static Result cleanup(VDb::Connection& connection, const Args& args);
    void schedule_next(bool more_work);
    // Deletes up to `count` of the oldest requests, fewer when the pass budget runs out; the number
    // deleted, none at a failure.
    static std::optional<unsigned> delete_oldest_requests(VDb::Connection& connection, unsigned count);

    // Deletes one stored request with all its rows inside the caller's transaction; database
    // errors propagate as VDb::Exception.
    static bool delete_request(VDb::Connection& connection, uint32_t request_id);
    // The same without the targets and nodes that no request uses any more, which a batch of
    // deletions removes once at its end.
    static bool delete_request_rows(VDb::Connection& connection, uint32_t request_id);
    static void delete_unused_targets_and_nodes(VDb::Connection& connection);
    static bool delete_stacktrace(VDb::Connection& connection, uint64_t strace_id);
    // Removes stack traces, SQL connections and SQL transactions that no stored request owns.
    static void delete_unowned_rows(VDb::Connection& connection);

    // The age threshold in microseconds since the epoch for `days` days before `now`.
    static qint64 threshold_usec(const VTime::Timestamp& now, int days);

    const VornPHPX::LongTimer& timer() const { return m_timer; }
    // Whether a pass posted by the timer has not ended yet.
    bool running() const { return m_thread && m_thread->pending() > 0; }

private:
    void on_timer();

    void on_pass_ended(std::optional<bool> more_work);

    Args& m_args;
    std::unique_ptr<VDb::RetentionThread> m_thread;
    VornPHPX::LongTimer m_timer;
};

} // namespace KiteDB
