#pragma once
// Retention of the monitoring database: issues whose last event is older than the history time go,
// with their events, the events' parts, the requests no event refers to any more, and unused targets
// and nodes. One run deletes at most a batch of issues in one transaction; a full batch brings the
// next run after a second, else after the cleanup frequency. Runs go on a thread of their own with
// a connection of its own: neither the main thread nor another plug-in's cleanup waits for them, nor
// they for those.

#include <ox_long_timer.h>
#include <vdbconnection.h>
#include <vdbretentionthread.h>

#include <QObject>

#include <memory>
#include <optional>

namespace VDb {
class Handler;
}

namespace Monitor {

class Args;
class SharedRows;

class Cleanup : public QObject
{
    Q_OBJECT
public:
    static constexpr int BatchSize = 100;

    explicit Cleanup(const Args* args, QObject* parent = nullptr);

    // Checks that the database opens, starts the cleanup thread and runs the first cleanup there,
    // waiting for it (the daemon serves nobody yet); false when either fails. With the rows that
    // the store's database threads share, unused targets and nodes are deleted under their lock
    // and those of open batches stay.
    bool init(VDb::Handler* handler, SharedRows* shared_rows = nullptr);
    void finalize();

    // One run on the cleanup thread, waited for: no value when it failed and was rolled back, else
    // whether old issues are waiting.
    std::optional<bool> cleanup();
    // Whether a run posted by the timer has not ended yet.
    bool running() const { return m_thread && m_thread->pending() > 0; }
    // Arms the timer: after a second when more is waiting, else after the cleanup frequency (not at
    // all when that is 0).
    void schedule(bool more);
    const VornPHPX::LongTimer& timer() const { return m_timer; }

    // One issue, with its events when `events` is set. Runs in the caller's transaction on the
    // caller's connection; database errors pass to the caller. A missing issue counts as deleted.
    bool delete_issue(const VDb::Connection& connection, qint64 issue_id, bool events);
    // One event with its parts, and its request when no other event refers to it; with `issue` set
    // the issue's count and last time follow, and an issue left without events goes.
    bool delete_event(const VDb::Connection& connection, qint64 event_id, bool issue);
    // One request with its superglobals.
    bool delete_request(const VDb::Connection& connection, quint32 request_id);

signals:
    // A request row was deleted: by a run once it is committed, by the caller's own deletion at once
    // (whose transaction may still roll back).
    void request_deleted(uint request_id);

public slots:
    void on_timer();

private:
    // One run inside the caller's transaction on `connection`.
    std::optional<bool> run(const VDb::Connection& connection);
    // The targets and nodes that nothing refers to; false after logging a failure.
    bool delete_unused(const VDb::Connection& connection);

    const Args* m_args;
    SharedRows* m_shared_rows = nullptr;
    std::unique_ptr<VDb::RetentionThread> m_thread;
    VornPHPX::LongTimer m_timer;
};

} // namespace Monitor
