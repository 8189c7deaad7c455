#pragma once
// Retention of the request-inspection database, and the one procedure that deletes a stored
// request with everything that belongs to it.

#include <ox_long_timer.h>
#include <vdb.h>

#include <QObject>

#include <VTime.h>

#include <cstdint>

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

    explicit Cleanup(Args& args, QObject* parent = nullptr);
    ~Cleanup() override;

    // Takes the default connection, runs the first pass and arms the timer.
    bool start(VDb::Handler* handler);
    void stop();

    Result cleanup();
    void schedule_next(bool more_work);
    bool delete_oldest_requests(VDb::Connection& connection, unsigned count);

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

private:
    void on_timer();

    Args& m_args;
    VDb::Connection m_connection;
    VornPHPX::LongTimer m_timer;
};

} // namespace KiteDB
