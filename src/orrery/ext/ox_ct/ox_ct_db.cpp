#include "ox_ct_db.h"

#include "ox_ct_args.h"
#include "ox_ct_db_writer.h"
#include "ox_ct_dump.h"
#include "ox_ct_processor.h"
#include "ox_ct_queue.h"
#include "ox_ct_request_meta.h"
#include "ox_ct_trace_files.h"

#include <ox_refusal_log.h>
#include <ox_utils.h>

#include <QCryptographicHash>
#include <QFile>
#include <QScopeGuard>

#include <VLogger.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace CT {

namespace {

// Database errors may quote what a node sent.
constexpr std::size_t k_error_bytes = 1024;
// A failure's reason as the catalogue keeps it: the first line of an error, paths included.
constexpr qsizetype k_max_failure_chars = 1024;

std::string error_text(const QString& error)
{
    return Orrery::log_text(error, k_error_bytes);
}

// Whether the request's row is the dump's own, kept by an earlier run of its transaction whose commit
// went unanswered: the file took its name in that run. The row of another trace refuses the dump.
bool ownRow(const VDb::Connection& connection, quint64 request_id, const DumpFile& file)
{
    VDb::Prepared query(connection, "get-id-and-filenames-by-request-id");
    if (!query.bind(0, qint64(request_id)).exec().next())
        return false;
    const bool named = file.part == file.path || !QFile::exists(file.part);
    if (named && query.value(1).toString() == file.path)
        return true;
    throw VException("a trace with this ID is stored");
}

// Gives the dump file its name, inside the transaction of its row: a file named and then rolled
// back with its row is found named when the row is written again. True when it renamed the part.
bool nameFile(const DumpFile& file)
{
    if (file.part != file.path) {
        if (std::rename(QFile::encodeName(file.part).constData(), QFile::encodeName(file.path).constData()) == 0)
            return true;
        if (errno != ENOENT)
            throw VException(fmt::format("Failed to name the dump file {}: {}", file.path.toStdString(),
                                         std::strerror(errno)));
    }
    if (!QFile::exists(file.path))
        throw VException(fmt::format("No dump file {}", file.path.toStdString()));
    return false;
}

} // namespace

DumpFile DumpFile::of(const Dump& dump)
{
    return {dump.path(), dump.partPath(), dump.size(), dump.dumpReason(), qint64(dump.phpApiVersion())};
}

Db::Db(const Args& args, Queue* queue, VDb::Handler* handler, QObject* parent)
    : QObject(parent), m_args(args), m_queue(queue), m_handler(handler)
{
}

Db::~Db()
{
    close();
}

bool Db::open()
{
    try {
        m_connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    m_writer = std::make_unique<DbWriter>(m_handler);
    m_writer->begin();
    m_connected = true;
    return true;
}

void Db::close()
{
    m_connected = false;
    if (m_writer) {
        m_writer->end();
        m_writer.reset();
    }
    m_connection.reset();
}

qsizetype Db::backlog() const
{
    return m_writer ? m_writer->backlog() : 0;
}

quint64 Db::maxRequestId() const
{
    return m_handler->type() == VDb::Type::Sqlite ? k_max_request_id : k_max_server_request_id;
}

qint64 Db::timeUsec(qint64 seconds, qint32 nanoseconds)
{
    qint64 usec = 0;
    // A start time no clock reaches saturates rather than wrapping.
    if (__builtin_mul_overflow(seconds, qint64(1000000), &usec))
        return seconds < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    const qint64 fraction = nanoseconds / 1000 + (nanoseconds % 1000 > 499 ? 1 : 0);
    qint64 sum = 0;
    if (__builtin_add_overflow(usec, fraction, &sum))
        return fraction < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return sum;
}

qint64 Db::targetId(const VDb::Connection& connection, const QString& url)
{
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex());
    {
        VDb::Prepared query(connection, "get-target-id");
        query.bind(0, hash).exec();
        // Two URLs may share a hash: only the exact URL counts.
        while (query.next())
            if (query.value(1).toString() == url)
                return query.value(0).toLongLong();
    }
    VDb::Prepared store(connection, "store-target");
    store.bind(0, url).bind(1, hash).exec();
    return store.last_insert_id();
}

qint64 Db::nodeId(const VDb::Connection& connection, const QString& name)
{
    {
        VDb::Prepared query(connection, "get-node-id");
        if (query.bind(0, name).exec().next())
            return query.value(0).toLongLong();
    }
    VDb::Prepared store(connection, "store-node");
    store.bind(0, name).exec();
    return store.last_insert_id();
}

bool Db::storeTrace(const RequestMeta& meta, const Dump& dump)
{
    return storeTrace(meta, DumpFile::of(dump));
}

bool Db::storeTrace(const RequestMeta& meta, const DumpFile& file)
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return false;
    }
    const quint64 id = meta.request_id;
    const qint64 time_usec = timeUsec(meta.start_seconds, meta.start_nanoseconds);
    // Whether a run of the job named the file: a row that is never committed leaves it named.
    auto named = std::make_shared<std::atomic<bool>>(false);
    DbWriter::Job job;
    job.work = [meta, file, time_usec, named](const VDb::Connection& c) {
        // A run after a commit whose outcome was unknown finds the row it wrote, and writes none.
        if (ownRow(c, meta.request_id, file))
            return;
        const qint64 target = targetId(c, meta.target);
        const qint64 node = nodeId(c, meta.node_name);
        VDb::Prepared query(c, "store-trace");
        query.bind(0, qint64(meta.request_id))
            .bind(1, file.reason)
            .bind(2, meta.method)
            .bind(3, target)
            .bind(4, node)
            .bind(5, meta.php_major)
            .bind(6, meta.php_minor)
            .bind(7, meta.php_release)
            .bind(8, file.php_api)
            .bind(9, time_usec)
            .bind(10, 2)
            .bind(11, file.path)
            .bind(12, file.size)
            .exec();
        if (nameFile(file))
            *named = true;
    };
    // A dump that could not be catalogued does not stay, also when its name came with a row that
    // was rolled back (a commit refused at its end); a file of that name found there before is
    // another trace's.
    job.finish = [this, id, file, named](bool committed, const QString& error) {
        if (!committed) {
            VLOG(VLogger::Error, "Failed to store Code Trace with ID {}: {}", id, error_text(error));
            if (*named)
                QFile::remove(file.path);
            QFile::remove(file.part);
        }
        emit trace_stored(id, file.path, file.size, committed);
    };
    if (m_writer->submit(std::move(job)))
        return true;
    m_dropped.drop();
    return false;
}

void Db::dump_file_processed(uint rqst_id, QString path, qint64 size)
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return;
    }
    auto found = std::make_shared<bool>(false);
    DbWriter::Job job;
    job.work = [rqst_id, path, size, found](const VDb::Connection& c) {
        VDb::Query update(c);
        update.prepare_named_query("update-trace-by-request-id")
            .bind(QStringLiteral(":status"), k_processed)
            .bind(QStringLiteral(":path"), path)
            .bind(QStringLiteral(":size"), size)
            .bind(QStringLiteral(":request_id"), qint64(rqst_id))
            .exec();
        *found = update.numRowsAffected() > 0;
        if (!*found) {
            VDb::Query has(c);
            has.prepare_named_query("has-trace").bind(QStringLiteral(":request_id"), qint64(rqst_id)).exec();
            *found = has.next();
        }
    };
    const QString root = m_args.path;
    job.finish = [this, rqst_id, path, size, found, root](bool committed, const QString& error) {
        if (!committed) {
            // The row stays stored (status 2), and the next start processes its dump again: its JSON
            // file meanwhile would belong to no row.
            VLOG(VLogger::Error, "Failed to update Code Trace with ID {}: {}", rqst_id, error_text(error));
            if (TraceFiles::isInside(root, path) && QFile::remove(path))
                VLOG(VLogger::Debug, "Removed Code Trace json file {}", path);
            return;
        }
        if (!*found) {
            // Deleted while it was processed: its JSON file would belong to no trace.
            if (TraceFiles::isInside(root, path))
                QFile::remove(path);
            VLOG(VLogger::Notice, "No Code Trace with ID {} any more; its json file {} removed", rqst_id, path);
            return;
        }
        emit trace_processed(rqst_id, path, size);
    };
    if (!m_writer->submit(std::move(job)))
        m_dropped.drop();
}

void Db::dump_file_failed(uint rqst_id, QString reason)
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return;
    }
    auto marked = std::make_shared<bool>(false);
    DbWriter::Job job;
    // Only a row still stored: one processed or deleted meanwhile keeps what it has.
    job.work = [rqst_id, reason, marked](const VDb::Connection& c) {
        VDb::Query update(c);
        update.prepare_named_query("update-trace-failure-by-request-id")
            .bind(QStringLiteral(":status"), k_failed)
            .bind(QStringLiteral(":failure"), reason.left(k_max_failure_chars))
            .bind(QStringLiteral(":request_id"), qint64(rqst_id))
            .bind(QStringLiteral(":stored"), k_stored)
            .exec();
        *marked = update.numRowsAffected() > 0;
    };
    job.finish = [this, rqst_id, marked](bool committed, const QString& error) {
        if (!committed) {
            // The row stays stored, and the next start tries its dump again.
            VLOG(VLogger::Error, "Failed to update Code Trace with ID {}: {}", rqst_id, error_text(error));
            return;
        }
        if (*marked)
            emit trace_failed(rqst_id);
    };
    if (!m_writer->submit(std::move(job)))
        m_dropped.drop();
}

int Db::traceStatus(uint request_id)
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return 5;
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-trace-status-by-request-id")
            .bind(QStringLiteral(":request_id"), qint64(request_id))
            .exec();
        if (!query.next())
            return 0;
        const qint64 status = query.value(0).toLongLong();
        return status == k_failed ? k_failed : status < 0 || status > 5 ? 5 : int(status);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return 5;
    }
}

unsigned int Db::highestRequestId(unsigned int from, unsigned int to)
{
    VDb::Query query(m_connection);
    query.prepare_named_query("get-highest-request-id")
        .bind(QStringLiteral(":from"), qint64(from))
        .bind(QStringLiteral(":to"), qint64(to))
        .exec();
    return query.next() ? query.value(0).toUInt() : 0;
}

std::optional<QSet<quint64>> Db::requestIds()
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return std::nullopt;
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-request-ids").exec();
        QSet<quint64> ids;
        while (query.next())
            ids.insert(quint64(query.value(0).toLongLong()));
        return ids;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return std::nullopt;
    }
}

bool Db::pendingDumps(const std::function<bool(quint64, const QString&)>& callback)
{
    if (!m_connected) {
        VLOG(VLogger::Error, "No database connection");
        return false;
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-request-id-and-filename-to-process")
            .bind(QStringLiteral(":stored"), k_stored)
            .bind(QStringLiteral(":failed"), k_failed)
            .exec();
        while (query.next())
            if (!callback(quint64(query.value(0).toLongLong()), query.value(1).toString()))
                return false;
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
}

void Db::deleteTraces(const QList<uint>& request_ids)
{
    QList<DeletedTrace> deleted;
    {
        // One writer at a time where the engine needs it (SQLite's WAL).
        m_connection.lock_for_writing();
        const auto unlock = qScopeGuard([this] { m_connection.unlock_for_writing(); });
        VDb::Connection::Transaction transaction(m_connection);
        for (const uint id : request_ids)
            if (auto trace = deleteTrace(m_connection, id))
                deleted.append(*trace);
        transaction.commit();
    }
    // Only a committed deletion is final.
    for (const DeletedTrace& trace : std::as_const(deleted))
        removeFiles(trace);
}

std::optional<Db::DeletedTrace> Db::deleteTrace(const VDb::Connection& connection, uint request_id)
{
    VLOG(VLogger::Debug, "Deleting the Code Trace with ID {}", request_id);
    VDb::Query query(connection);
    query.prepare_named_query("get-id-and-filenames-by-request-id")
        .bind(QStringLiteral(":request_id"), qint64(request_id))
        .exec();
    if (!query.next()) {
        VLOG_REFUSED("No Code Trace with ID {}", request_id);
        return std::nullopt;
    }
    const qint64 row = query.value(0).toLongLong();
    DeletedTrace trace{request_id, query.value(1).toString(), query.value(2).toString()};
    VDb::Query del(connection);
    del.prepare_named_query("delete-trace").bind(QStringLiteral(":id"), row).exec();
    return trace;
}

void Db::removeFiles(const DeletedTrace& trace)
{
    // Before the files go: the processing thread drops the dump, or passes it over should it hold it.
    if (m_queue && m_queue->processor())
        m_queue->processor()->forget(trace.request_id);
    auto remove = [this](const QString& path, const char* kind) {
        if (path.isEmpty())
            return;
        // A catalogued path is trusted only inside the trace folder.
        if (!TraceFiles::isInside(m_args.path, path)) {
            VLOG(VLogger::Warning, "Code Trace {} file {} is not inside {}; left in place", kind,
                 Orrery::log_text(path), m_args.path);
            return;
        }
        QFile file(path);
        if (file.remove())
            VLOG(VLogger::Info, "Removed Code Trace {} file {}", kind, path);
        else
            VLOG(VLogger::Warning, "Failed to remove Code Trace {} file {} : {}", kind, path, file.errorString());
    };
    remove(trace.filename, "dump");
    remove(trace.processed_filename, "json");
    emit dump_file_deleted(trace.request_id);
    VLOG(VLogger::Info, "Deleted Code Trace for the request with ID {}", trace.request_id);
}

} // namespace CT
