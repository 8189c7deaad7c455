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
    // Ends the thread after the dump in hand; what is still queued stays for the next start.
    void stop();
    // Queues a dump; false when the queue is full.
    bool enqueue(uint request_id, const QString& dump_path);
    // Writes "<codetracing.path>/<id>.json" from the dump; true when it was written and signalled.
    bool process(uint request_id, const QString& dump_path);
    // The dumps queued or in hand.
    qsizetype backlog() const { return m_backlog; }

signals:
    void dump_file_processed(uint rqst_id, QString path, qint64 size);

protected:
    void run() override;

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
    std::atomic<qsizetype> m_backlog{0};
    DropCounter m_dropped{"Code Trace processor queue"};
};

} // namespace CT
