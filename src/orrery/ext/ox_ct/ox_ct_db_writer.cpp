#include "ox_ct_db_writer.h"

#include <vdb.h>

#include <VLogger.h>

namespace CT {

namespace {

// The handler's write lock for the length of a transaction (SQLite in WAL mode admits one writer).
class WriteLock
{
public:
    explicit WriteLock(const VDb::Connection& connection) : m_connection(connection)
    {
        m_connection.lock_for_writing();
    }
    ~WriteLock() { m_connection.unlock_for_writing(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    const VDb::Connection& m_connection;
};

} // namespace

DbWriter::DbWriter(VDb::Handler* handler, QObject* parent) : QThread(parent), m_handler(handler) {}

DbWriter::~DbWriter()
{
    end();
}

bool DbWriter::begin()
{
    {
        QMutexLocker lock(&m_mutex);
        m_ending = false;
        m_accepting = true;
    }
    start();
    m_ready.acquire();
    if (m_connected)
        return true;
    wait();
    QMutexLocker lock(&m_mutex);
    m_accepting = false;
    return false;
}

void DbWriter::end()
{
    {
        QMutexLocker lock(&m_mutex);
        m_accepting = false;
        m_ending = true;
    }
    m_wake.wakeAll();
    wait();
}

bool DbWriter::submit(Job job)
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_accepting || m_jobs.size() >= k_max_queued)
            return false;
        m_jobs.append(std::move(job));
        ++m_backlog;
    }
    m_wake.wakeOne();
    return true;
}

void DbWriter::run()
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
    }
    m_connected = connection.is_open();
    m_ready.release();
    if (!m_connected)
        return;

    for (;;) {
        QList<Job> batch;
        {
            QMutexLocker lock(&m_mutex);
            while (m_jobs.isEmpty() && !m_ending)
                m_wake.wait(&m_mutex);
            if (m_jobs.isEmpty())
                break;
            // Whatever arrived while the last batch committed goes together.
            const qsizetype n = std::min(m_jobs.size(), k_max_batch);
            batch = m_jobs.mid(0, n);
            m_jobs.remove(0, n);
        }
        runBatch(connection, batch);
    }
    m_handler->remove_connection(std::move(connection));
}

void DbWriter::runBatch(const VDb::Connection& connection, const QList<Job>& batch)
{
    QString error;
    if (batch.size() > 1 && runTogether(connection, batch, &error)) {
        for (const Job& job : batch) {
            job.finish(true, QString());
            --m_backlog;
        }
        return;
    }
    for (const Job& job : batch) {
        const bool committed = runTogether(connection, {job}, &error);
        job.finish(committed, committed ? QString() : error);
        --m_backlog;
    }
}

bool DbWriter::runTogether(const VDb::Connection& connection, const QList<Job>& jobs, QString* error)
{
    WriteLock lock(connection);
    try {
        VDb::Connection::Transaction transaction(connection);
        for (const Job& job : jobs)
            job.work(connection);
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace CT
