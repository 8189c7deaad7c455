#pragma once
// Retention of the trace catalogue: by count, age and size of files, the strictest limit winning,
// at most 10 traces deleted per run in one transaction, the oldest first. The first run comes in
// the plug-in's init; the next ones on a single-shot timer of any length, 1 second later while
// work is left, else after codetracing.cleanup_frequency minutes. Runs go on a thread of their own
// with a connection of its own: neither the main thread nor another plug-in's cleanup waits for them,
// nor they for those.

#include <ox_long_timer.h>
#include <vdbretentionthread.h>

#include <QObject>

#include <memory>
#include <optional>

namespace CT {

class Args;
class Db;
class Queue;

class Cleanup : public QObject
{
    Q_OBJECT
public:
    static constexpr int k_max_per_run = 10;

    Cleanup(const Args& args, Queue* queue, QObject* parent = nullptr);

    // Takes the queue's connected catalogue, starts the cleanup thread and runs once there, waiting
    // for it (the daemon serves nobody yet); then arms the timer. False, with the timer idle, when
    // there is no catalogue or the run failed.
    bool start();
    void stop();
    // Arms the timer: 1 second when more is due, else cleanup_frequency minutes (0: not at all).
    void schedule(bool more_due);
    // One run on the cleanup thread, waited for: none when it failed, else whether more work is due
    // at once.
    std::optional<bool> cleanup();

    // The microsecond bound below which traces are older than `days` days at `now_usec`; it
    // saturates rather than wrapping for a directive no retention needs.
    static qint64 ageBound(qint64 now_usec, int days);

    const VornPHPX::LongTimer& timer() const { return m_timer; }
    // Whether a run posted by the timer has not ended yet.
    bool running() const { return m_thread && m_thread->pending() > 0; }

public slots:
    // The timer's run: one cleanup, then the timer armed again by its outcome.
    void timeout();

private:
    // One run inside the caller's transaction on `connection`; throws VDb::Exception.
    std::optional<VDb::RetentionThread::Outcome> run(const VDb::Connection& connection) const;

    const Args& m_args;
    Queue* m_queue;
    Db* m_db = nullptr;
    std::unique_ptr<VDb::RetentionThread> m_thread;
    VornPHPX::LongTimer m_timer;
};

} // namespace CT
