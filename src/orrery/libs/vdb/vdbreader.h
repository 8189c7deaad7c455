#pragma once
// A database thread for the reads of an API namespace. It has a connection of its own, so that a
// read never waits on the main thread for a storage thread's transaction (WAL lets it read beside
// the writer) and a large read holds up no other client. The owner's thread queues reads, one
// thread runs them in the order queued, and each read's answer is handed back to the owner's
// thread. The queue is bounded: past the bound a read is refused, counted, and reported in one
// warning per interval.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace VDb {

class Handler;

class VDB_EXPORT Reader : public QObject
{
    Q_OBJECT

public:
    // The answer of a read, run on the owner's thread; may be empty.
    using Done = std::function<void()>;
    // A read: runs on the reader's thread with its connection.
    using Work = std::function<Done(Connection& connection)>;

    // Names the reads in log lines and the thread ("kiteh reads"). The reader lives on the thread
    // that makes it, which receives the answers.
    Reader(Handler* handler, QString what, qsizetype capacity = 1000, QObject* parent = nullptr);
    // Stops.
    ~Reader() override;

    void start();
    // Queues a read; false when the queue is full or the reader is not running. The refusal call in
    // progress (Orrery::RefusalLog::Call) goes on around the read: what it refuses is told under the
    // method that queued it.
    bool post(Work work);
    // Ends the thread after the read in progress; queued reads and answers not yet delivered are
    // dropped.
    void stop();
    bool running() const;

private:
    void run();

    Handler* m_handler;
    QString m_what;
    qsizetype m_capacity;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<Work> m_reads;
    qint64 m_refused_unreported = 0;
    QElapsedTimer m_since_warning;
    bool m_running = false;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace VDb
