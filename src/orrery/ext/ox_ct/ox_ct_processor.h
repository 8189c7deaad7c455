#pragma once
// The processing thread: turns each stored dump into its processed trace, "<id>.json" beside it,
// at the lowest priority. The main thread queues dumps without ever waiting: the thread takes one
// entry under its lock and processes it with the lock released.

#include "ox_ct_drop_counter.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

namespace CT {

class Args;

class Processor : public QThread
{
    Q_OBJECT
public:
    // Entries beyond this wait for the next start: their rows keep status 2.
    static constexpr qsizetype k_max_queued = 10000;

    explicit Processor(const Args& args, QObject* parent = nullptr);
    ~Processor() override;

    bool start();
    // Ends the thread at once: the dump in hand is given up between two records or two nodes (its
    // partial JSON removed) and, like what is still queued, keeps its row stored for the next start.
    // What the thread finished before is signalled; the caller delivers those signals before it
    // closes the catalogue.
    void stop();
    // Queues a dump; false when the queue is full.
    bool enqueue(uint request_id, const QString& dump_path);
    // The trace is deleted, and its files go next: a dump of it still queued is dropped, and the one
    // in hand, should its file be gone before it is opened, is passed over quietly (the race that
    // retention allows), not reported as lost.
    void forget(uint request_id);
    // Writes "<codetracing.path>/<id>.json" from the dump; true when it was written and signalled.
    // A dump that fails (unreadable, a failed write, memory exhausted) leaves no JSON, an ERROR and
    // dump_file_failed with the reason; one given up for the stop leaves no JSON and no signal.
    bool process(uint request_id, const QString& dump_path);
    // The dumps queued or in hand.
    qsizetype backlog() const { return m_backlog; }

signals:
    void dump_file_processed(uint rqst_id, QString path, qint64 size);
    // The dump could not be processed, for a reason that another try at once would meet again.
    void dump_file_failed(uint rqst_id, QString reason);

protected:
    void run() override;

private:
    // Whether the trace of the dump in hand was deleted since it was taken.
    bool deleted(uint request_id);
    enum class Outcome { Processed, Failed, Stopped, Gone };
    // process() without its answer to an allocation failure; *reason tells a failure.
    Outcome processDump(uint request_id, const QString& dump_path, QString* reason);
    // Logs the failure as an ERROR that names what is lost and tells the catalogue.
    void fail(uint request_id, const QString& reason);

private:
    struct Entry {
        uint request_id;
        QString dump_path;
    };

    const Args& m_args;
    std::atomic<bool> m_stop{false};
    QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Entry> m_work;
    // The request id of the dump in hand (-1: none), and whether its trace was deleted meanwhile.
    qint64 m_in_hand = -1;
    bool m_in_hand_deleted = false;
    std::atomic<qsizetype> m_backlog{0};
    DropCounter m_dropped{"Code Trace processor queue"};
};

} // namespace CT
