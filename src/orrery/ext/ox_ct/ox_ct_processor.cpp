#include "ox_ct_processor.h"

#include "ox_ct_args.h"
#include "ox_ct_trace_files.h"

#include "ct_checkpoint.h"
#include "ct_file.h"
#include "ct_storage.h"

#include <ox_utils.h>

#include <QFile>

#include <VLogger.h>
#include <VUtils.h>

#include <new>

#include <sys/resource.h>

namespace CT {

namespace {

// Qt's lowest thread priority means nothing to Linux's normal scheduler; the nice value does.
constexpr int k_nice = 19;
// The pages of a mapped dump that the walk has passed go back every this many bytes.
constexpr qint64 k_release_bytes = qint64(32) << 20;

} // namespace

Processor::Processor(const Args& args, QObject* parent) : QThread(parent), m_args(args) {}

Processor::~Processor()
{
    stop();
}

bool Processor::start()
{
    VLOG(VLogger::Info, "Initialize Code Trace dump file processor");
    m_stop = false;
    QThread::start(QThread::LowestPriority);
    return true;
}

void Processor::stop()
{
    if (!isRunning())
        return;
    VLOG(VLogger::Info, "Finalize Code Trace dump file processor");
    m_stop = true;
    m_wake.wakeAll();
    wait();
}

bool Processor::enqueue(uint request_id, const QString& dump_path)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_work.size() >= k_max_queued) {
            lock.unlock();
            m_dropped.drop();
            return false;
        }
        m_work.append(Entry{request_id, dump_path});
        ++m_backlog;
        VLOG(VLogger::Debug, "Queued Code Trace dump file {} with request ID {}", Orrery::log_text(dump_path),
             request_id);
    }
    m_wake.wakeOne();
    return true;
}

void Processor::forget(uint request_id)
{
    QMutexLocker lock(&m_mutex);
    m_backlog -= m_work.removeIf([request_id](const Entry& entry) { return entry.request_id == request_id; });
    if (m_in_hand == qint64(request_id))
        m_in_hand_deleted = true;
}

bool Processor::deleted(uint request_id)
{
    QMutexLocker lock(&m_mutex);
    return m_in_hand == qint64(request_id) && m_in_hand_deleted;
}

void Processor::run()
{
    if (::setpriority(PRIO_PROCESS, id_t(VUtils::get_tid()), k_nice) != 0)
        VLOG(VLogger::Debug, "Failed to lower the Code Trace dump file processor's priority");
    VLOG(VLogger::Info, "Running the Code Trace dump file processor");
    while (!m_stop) {
        Entry entry;
        {
            QMutexLocker lock(&m_mutex);
            if (m_work.isEmpty()) {
                m_wake.wait(&m_mutex, 1000);
                continue;
            }
            entry = m_work.takeFirst();
            m_in_hand = entry.request_id;
            m_in_hand_deleted = false;
        }
        process(entry.request_id, entry.dump_path);
        {
            QMutexLocker lock(&m_mutex);
            m_in_hand = -1;
        }
        --m_backlog;
    }
    VLOG(VLogger::Info, "Exiting the Code Trace dump file processor");
}

bool Processor::process(uint request_id, const QString& dump_path)
{
    QString reason;
    Outcome outcome = Outcome::Failed;
    // One dump that needs more memory than there is fails alone; the daemon and the next dumps go on.
    try {
        outcome = processDump(request_id, dump_path, &reason);
    } catch (const std::bad_alloc&) {
        QFile::remove(m_args.jsonPath(request_id));
        reason = QString::fromStdString(fmt::format("Out of memory while processing Code Trace dump file {}",
                                                    Orrery::log_text(dump_path)));
    }
    switch (outcome) {
    case Outcome::Processed:
        return true;
    case Outcome::Failed:
        fail(request_id, reason);
        return false;
    case Outcome::Stopped:
        VLOG(VLogger::Info, "Processing of the Code Trace dump file {} with request ID {} stopped; it is processed at "
                            "the next start",
             Orrery::log_text(dump_path), request_id);
        return false;
    case Outcome::Gone:
        return false;
    }
    return false;
}

void Processor::fail(uint request_id, const QString& reason)
{
    VLOG(VLogger::Error, "{}; the trace of the request with ID {} is marked failed", reason, request_id);
    emit dump_file_failed(request_id, reason);
}

Processor::Outcome Processor::processDump(uint request_id, const QString& dump_path, QString* reason)
{
    const QString json_path = m_args.jsonPath(request_id);
    VLOG(VLogger::Debug, "Processing Code Trace dump file {} with request ID {}", Orrery::log_text(dump_path),
         request_id);
    // The dump's name comes from the catalogue: it is read only inside the trace folder.
    if (!TraceFiles::isInside(m_args.path, dump_path)) {
        *reason = QString::fromStdString(fmt::format("Failed to open Code Trace dump file {} : not inside {}",
                                                     Orrery::log_text(dump_path), m_args.path));
        return Outcome::Failed;
    }
    // Mapped, not loaded: pages are read as the walk reaches them and given back behind it.
    File dump(dump_path);
    if (!dump.map()) {
        if (deleted(request_id)) {
            VLOG(VLogger::Debug, "The Code Trace with ID {} was deleted before its dump file was processed", request_id);
            return Outcome::Gone;
        }
        *reason = QString::fromStdString(fmt::format("Failed to open Code Trace dump file {} : {}",
                                                     Orrery::log_text(dump_path), dump.errorString()));
        return Outcome::Failed;
    }
    QFile json;
    QString error;
    if (!TraceFiles::create(json, json_path, &error)) {
        *reason = QString::fromStdString(fmt::format("Failed to open Code Trace json file {} : {}", json_path, error));
        return Outcome::Failed;
    }
    // A stop gives the dump up between two records or two nodes: its row stays stored, and the next
    // start processes it from the beginning.
    const auto stopped = [&] {
        json.close();
        QFile::remove(json_path);
        return Outcome::Stopped;
    };
    // The tree's outline goes to a file beside the dumps and the JSON is written a node at a time,
    // so the memory a dump takes does not grow with its size.
    Storage storage(dump, m_args.path);
    storage.stopWhen(&m_stop);
    File::Iterator it(dump);
    uint64_t invalid = 0;
    uint64_t first_invalid = 0;
    uint8_t first_invalid_type = 0;
    qint64 release_at = k_release_bytes;
    while (it.next()) {
        if (m_stop.load(std::memory_order_relaxed))
            return stopped();
        if (const auto checkpoint = Checkpoint::create(it, &storage)) {
            storage.add(checkpoint);
        } else if (invalid++ == 0) {
            first_invalid = uint64_t(it.record() - dump.data()) + File::HeaderSize;
            first_invalid_type = it.type();
        }
        if (it.record() - dump.data() >= release_at) {
            dump.release();
            release_at += k_release_bytes;
        }
    }
    storage.tellRefusals(fmt::format("the Code Trace dump file {} (request ID {})", Orrery::log_text(dump_path),
                                     request_id));
    // A dump can hold millions of records that are no checkpoint: told once, with where to look.
    if (invalid > 0)
        VLOG(VLogger::Warning,
             "Invalid Code Trace checkpoint type {} at byte {} of the Code Trace dump file {} (request ID {}), {} "
             "invalid records in this dump",
             first_invalid_type, first_invalid, Orrery::log_text(dump_path), request_id, invalid);
    const bool written = !storage.failed() && storage.writeJson(json) && json.flush() && !storage.failed();
    if (!written) {
        if (storage.stopRequested())
            return stopped();
        const QString error_text = storage.failed() ? storage.errorString() : json.errorString();
        json.close();
        QFile::remove(json_path);
        *reason = QString::fromStdString(
            fmt::format("Failed to write to the Code Trace json file {} : {}", json_path, error_text));
        return Outcome::Failed;
    }
    const qint64 size = json.size();
    json.close();
    VLOG(VLogger::Info, "Code Trace json file {} saved", json_path);
    emit dump_file_processed(request_id, json_path, size);
    return Outcome::Processed;
}

} // namespace CT
