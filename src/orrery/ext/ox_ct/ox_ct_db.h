#pragma once
// The trace catalogue: one row per stored trace with its request, target and node, its dump and
// JSON files and its status. Reads run on the main thread's connection; the rows that traffic
// writes go through the database thread (DbWriter) and their outcome comes back as signals.

#include "ox_ct_drop_counter.h"

#include <vdb.h>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace CT {

class Args;
class DbWriter;
class Dump;
class Queue;
struct RequestMeta;

// A complete dump on its way into the catalogue: written as `part`, it takes its name `path` in the
// transaction that stores its row (a file found without its row at a start has both names alike).
struct DumpFile {
    QString path;
    QString part;
    qint64 size = 0;
    int reason = 3;
    qint64 php_api = 0;

    static DumpFile of(const Dump& dump);
};

class Db : public QObject
{
    Q_OBJECT
public:
    // The request ids the catalogue's column holds on the server engines (signed 32-bit), and
    // everywhere the 32-bit request ids of the interfaces.
    static constexpr quint64 k_max_server_request_id = 2147483647;
    static constexpr quint64 k_max_request_id = 4294967295;
    // The status column: 2 stored, 3 processed, 6 the processing failed (its reason in `failure`).
    // 5 is the interfaces' "no database", never a row's.
    static constexpr int k_stored = 2;
    static constexpr int k_processed = 3;
    static constexpr int k_failed = 6;

    Db(const Args& args, Queue* queue, VDb::Handler* handler, QObject* parent = nullptr);
    ~Db() override;

    // Takes the main thread's connection and starts the database thread; false after logging.
    bool open();
    // Lets the database thread commit what it holds, ends it, and drops the connection.
    void close();
    bool isConnected() const { return m_connected; }
    const VDb::Connection& connection() const { return m_connection; }
    VDb::Handler* handler() const { return m_handler; }

    // Queues the row of a committed dump (status 2); its outcome comes as trace_stored. False when
    // the catalogue is not connected or its queue is full: then nothing will be stored. The row's
    // transaction gives the file its name; a row that another trace holds under the request id
    // refuses the dump, which is then removed, as after any final failure. A failure that may pass
    // when run again (a lost connection) is run again, however long it takes while the daemon runs.
    bool storeTrace(const RequestMeta& meta, const Dump& dump);
    bool storeTrace(const RequestMeta& meta, const DumpFile& file);
    // 0 no trace, 2 stored, 3 processed, 6 failed, 5 no database (also on a failure of the
    // catalogue or a stored value it does not know).
    int traceStatus(uint request_id);
    // The highest request id in from..to that the catalogue holds; 0 for none. Throws VException.
    unsigned int highestRequestId(unsigned int from, unsigned int to);
    // The request ids of every row; none when the catalogue failed.
    std::optional<QSet<quint64>> requestIds();
    // Calls back with every trace still to be processed (stored, or failed at an earlier try) in
    // ascending request id while the callback answers true; false when the catalogue failed or the
    // callback said stop.
    bool pendingDumps(const std::function<bool(quint64 request_id, const QString& filename)>& callback);
    // The rows queued for the database thread or being written.
    qsizetype backlog() const;
    // The largest request id a trace may have in this catalogue.
    quint64 maxRequestId() const;

    // The id of a target URL (by its MD5, then the exact URL) or of a node name, made when missing.
    // Throw VDb::Exception.
    static qint64 targetId(const VDb::Connection& connection, const QString& url);
    static qint64 nodeId(const VDb::Connection& connection, const QString& name);
    // Microseconds since the epoch, the nanoseconds rounded (a remainder above 499 adds one).
    static qint64 timeUsec(qint64 seconds, qint32 nanoseconds);

    // A trace whose row went in a transaction: its files and its announcement wait for the commit.
    struct DeletedTrace {
        uint request_id = 0;
        QString filename;
        QString processed_filename;
    };

    // Deletes the rows of the traces in one transaction on the main thread's connection; once it
    // is committed, removes their files (inside the trace folder only) and emits dump_file_deleted
    // with each request id. An id without a row is only logged. On a failure nothing is deleted,
    // removed or announced, and the VDb::Exception is thrown on after the rollback.
    void deleteTraces(const QList<uint>& request_ids);
    // Deletes one row in the caller's transaction on `connection`; none when no row holds the id.
    static std::optional<DeletedTrace> deleteTrace(const VDb::Connection& connection, uint request_id);
    // After the commit, on the main thread: the files go and the deletion is announced.
    void removeFiles(const DeletedTrace& trace);

signals:
    void dump_file_deleted(uint rqst_id);
    // The row of a dump was committed (stored), or its store failed and the dump file is removed.
    void trace_stored(quint64 rqst_id, QString path, qint64 size, bool stored);
    // The row of a processed trace was committed with status 3.
    void trace_processed(uint rqst_id, QString path, qint64 size);
    // The row of a trace whose processing failed was committed with status 6 and the reason.
    void trace_failed(uint rqst_id);

public slots:
    // The processing thread wrote a JSON file: its row turns processed once committed.
    void dump_file_processed(uint rqst_id, QString path, qint64 size);
    // The processing thread gave the dump up: its row turns failed, with the reason, once committed.
    void dump_file_failed(uint rqst_id, QString reason);

private:
    const Args& m_args;
    Queue* m_queue;
    VDb::Handler* m_handler;
    bool m_connected = false;
    VDb::Connection m_connection;
    std::unique_ptr<DbWriter> m_writer;
    DropCounter m_dropped{"Code Trace catalogue queue"};
};

} // namespace CT
