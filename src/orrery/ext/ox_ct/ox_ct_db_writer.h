#pragma once
// The catalogue's database thread: the changes that traffic makes (new traces, processed traces)
// are queued on a VDb::Writer and committed in batches, so that the main thread never waits on a
// commit. A batch is one transaction; when it fails, the writer runs its jobs again one
// transaction each, so that one bad row costs only itself. Each job learns its outcome once, on the
// owner's thread: its commit, or the final failure that ended it (also a commit refused at its end,
// by a deferred constraint or trigger). A failure that may succeed when run again (VDb::Retryable)
// is never a job's outcome: the writer runs the job again.

#include <vdb.h>

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace CT {

class DbWriter
{
public:
    struct Job {
        // Runs inside the job's transaction on the writer's connection; throws on failure.
        std::function<void(const VDb::Connection&)> work;
        // Runs once on the owner's thread when the job's outcome is final: after the commit, or with
        // the reason of the failure.
        std::function<void(bool committed, const QString& error)> finish;
    };

    // The node link takes at most 40,000 dumps waiting for their row (CodeTraceIntakeLimits), and
    // the processing thread holds at most 10,000 dumps whose updates may follow: neither is dropped.
    static constexpr qsizetype k_max_queued = 50000;
    static constexpr qsizetype k_max_batch = 500;

    // The writer lives on the thread that makes it, which receives the commits.
    explicit DbWriter(VDb::Handler* handler);
    ~DbWriter();
    DbWriter(const DbWriter&) = delete;
    DbWriter& operator=(const DbWriter&) = delete;

    // Starts the thread, which takes its connection (trying again while it cannot).
    void begin();
    // Commits what is queued, then ends the thread; commits not yet announced are not.
    void end();
    // Queues a job; false, and the job is not run, when the queue is full or the writer ended.
    bool submit(Job job);
    // The jobs queued, running, or committed and not yet announced.
    qsizetype backlog() const { return *m_backlog; }

private:
    struct Pending;

    VDb::Writer m_writer;
    std::shared_ptr<std::atomic<qsizetype>> m_backlog = std::make_shared<std::atomic<qsizetype>>(0);
};

} // namespace CT
