#pragma once
// The catalogue's database thread: the changes that traffic makes (new traces, processed traces)
// are queued here and committed in batches, so that the main thread never waits on a commit. A
// batch is one transaction; when it fails, its jobs run again one transaction each, so that one bad
// row costs only itself.

#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>

namespace VDb {
class Connection;
class Handler;
} // namespace VDb

namespace CT {

class DbWriter : public QThread
{
public:
    struct Job {
        // Runs inside the job's transaction on the writer's connection; throws on failure.
        std::function<void(const VDb::Connection&)> work;
        // Runs on the writer's thread once the job's outcome is final: committed, or not with the
        // reason.
        std::function<void(bool committed, const QString& error)> finish;
    };

    static constexpr qsizetype k_max_queued = 10000;
    static constexpr qsizetype k_max_batch = 500;

    explicit DbWriter(VDb::Handler* handler, QObject* parent = nullptr);
    ~DbWriter() override;

    // Starts the thread and waits until it holds its own connection; false when it cannot.
    bool begin();
    // Lets the thread commit what is queued, then ends it and waits for it.
    void end();
    // Queues a job; false, and the job is not run, when the queue is full or the writer ended.
    bool submit(Job job);
    // The jobs queued or running.
    qsizetype backlog() const { return m_backlog; }

protected:
    void run() override;

private:
    void runBatch(const VDb::Connection& connection, const QList<Job>& batch);
    // Runs the jobs in one transaction; false, with everything rolled back, on a failure.
    bool runTogether(const VDb::Connection& connection, const QList<Job>& jobs, QString* error);

    VDb::Handler* m_handler;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Job> m_jobs;
    bool m_ending = false;
    bool m_accepting = false;
    QSemaphore m_ready;
    std::atomic<bool> m_connected{false};
    std::atomic<qsizetype> m_backlog{0};
};

} // namespace CT
