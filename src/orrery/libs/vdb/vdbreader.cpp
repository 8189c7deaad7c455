#include "vdbreader.h"

#include "vdbexception.h"
#include "vdbhandler.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <ox_refusal_log.h>

#include <VLogger.h>

#include <pthread.h>

namespace VDb {

namespace {

// How long a reader whose database cannot be reached waits before it tries again.
constexpr int k_retry_ms = 1000;
// Refusals past the first are reported once per this interval.
constexpr qint64 k_warning_interval_ms = 10000;

} // namespace

Reader::Reader(Handler* handler, QString what, qsizetype capacity, QObject* parent)
    : QObject(parent), m_handler(handler), m_what(std::move(what)), m_capacity(std::max<qsizetype>(1, capacity))
{
}

Reader::~Reader()
{
    stop();
}

void Reader::start()
{
    QMutexLocker lock(&m_mutex);
    if (m_thread)
        return;
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { run(); });
}

bool Reader::post(Work work)
{
    // A refusal that the read states is told under the call that queued it, with its method.
    if (Orrery::RefusalLog::Carried call = Orrery::RefusalLog::carried(); call.log)
        work = [call = std::move(call), work = std::move(work)](Connection& connection) {
            const Orrery::RefusalLog::Call resumed(call);
            return work(connection);
        };
    QMutexLocker lock(&m_mutex);
    if (!m_running)
        return false;
    if (qsizetype(m_reads.size()) >= m_capacity) {
        ++m_refused_unreported;
        if (!m_since_warning.isValid() || m_since_warning.elapsed() >= k_warning_interval_ms) {
            VLOG(VLogger::Warning, "The queue of {} is full ({} reads); {} refused since the last report", m_what,
                 m_capacity, m_refused_unreported);
            m_refused_unreported = 0;
            m_since_warning.restart();
        }
        return false;
    }
    m_reads.push_back(std::move(work));
    m_wake.wakeOne();
    return true;
}

void Reader::stop()
{
    std::unique_ptr<std::thread> thread;
    {
        QMutexLocker lock(&m_mutex);
        m_running = false;
        m_wake.wakeOne();
        thread = std::move(m_thread);
    }
    if (thread && thread->joinable())
        thread->join();
    QMutexLocker lock(&m_mutex);
    m_reads.clear();
}

bool Reader::running() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

void Reader::run()
{
    // Named after its reads, so that top and perf tell the threads apart (15 bytes at most).
    pthread_setname_np(pthread_self(), m_what.toUtf8().left(15).constData());
    Connection connection;
    QMutexLocker lock(&m_mutex);
    while (m_running) {
        if (m_reads.empty()) {
            m_wake.wait(&m_mutex);
            continue;
        }
        if (!connection) {
            lock.unlock();
            try {
                connection = m_handler->connection(QString());
            } catch (const VException& e) {
                VLOG(VLogger::Warning, "The thread of {} has no database connection: {}; it tries again", m_what,
                     e.what());
            }
            lock.relock();
            if (!connection) {
                m_wake.wait(&m_mutex, QDeadlineTimer(k_retry_ms));
                continue;
            }
        }
        Work work = std::move(m_reads.front());
        m_reads.pop_front();
        lock.unlock();
        Done done;
        try {
            done = work(connection);
        } catch (const std::exception& e) {
            // A read catches its own database errors; whatever leaves it loses only its answer.
            VLOG(VLogger::Error, "A read of {} failed: {}", m_what, e.what());
        }
        if (done)
            QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
        lock.relock();
    }
    lock.unlock();
    if (connection)
        m_handler->remove_connection(std::move(connection));
}

} // namespace VDb
