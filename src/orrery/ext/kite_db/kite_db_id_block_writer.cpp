#include "kite_db_id_block_writer.h"

#include "kite_db_php_request.h"

#include <vdb.h>

#include <QDeadlineTimer>

#include <VLogger.h>

namespace KiteDB {

namespace {

// How long a reservation that failed (a database that is down) waits before the next try.
constexpr int k_retry_ms = 500;

} // namespace

IdBlockWriter::IdBlockWriter(VDb::Handler* handler, VDb::Handler* blocks, PhpRequest* ids)
    : m_handler(handler), m_blocks(blocks), m_ids(ids)
{
}

IdBlockWriter::~IdBlockWriter()
{
    stop();
}

void IdBlockWriter::start()
{
    QMutexLocker lock(&m_mutex);
    if (m_thread)
        return;
    m_stopping = false;
    m_thread = std::make_unique<std::thread>([this] { run(); });
}

bool IdBlockWriter::post(unsigned int from, unsigned int end)
{
    QMutexLocker lock(&m_mutex);
    if (!m_thread || m_stopping)
        return false;
    m_block.emplace(from, end);
    m_wake.wakeOne();
    return true;
}

void IdBlockWriter::stop()
{
    std::unique_ptr<std::thread> thread;
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeOne();
        thread = std::move(m_thread);
    }
    if (thread && thread->joinable())
        thread->join();
}

void IdBlockWriter::run()
{
    VDb::Connection connection;
    VDb::Connection blocks;
    QMutexLocker lock(&m_mutex);
    while (!m_stopping) {
        if (!m_block) {
            m_wake.wait(&m_mutex);
            continue;
        }
        const auto [from, end] = *m_block;
        m_block.reset();
        lock.unlock();
        bool written = false;
        try {
            if (!connection)
                connection = m_handler->connection(QStringLiteral("request_ids"));
            QSet<unsigned int> stored;
            if (m_blocks) {
                if (!blocks)
                    blocks = m_blocks->connection(QStringLiteral("request_ids"));
                // The end first: the ids of the block go out only once both are done. The read of
                // the storage's file waits for no writer (write-ahead log).
                PhpRequest::write_block_end(blocks, end, m_ids->stored_value());
                stored = PhpRequest::stored_ids(connection, from, end);
            } else {
                stored = PhpRequest::reserve(connection, from, end);
            }
            // Only now, with the block written, may its ids be handed out.
            m_ids->reserved(end, stored);
            written = true;
        } catch (const VException& e) {
            VLOG(VLogger::Warning, "Failed to store next request ID value: {}; it will be tried again in {} ms", e.what(),
                 k_retry_ms);
        }
        lock.relock();
        if (written)
            continue;
        // The counter still waits for this block and asks for no other meanwhile.
        if (!m_block)
            m_block.emplace(from, end);
        if (!m_stopping)
            m_wake.wait(&m_mutex, QDeadlineTimer(k_retry_ms));
    }
    lock.unlock();
    if (connection)
        m_handler->remove_connection(std::move(connection));
    if (blocks)
        m_blocks->remove_connection(std::move(blocks));
}

} // namespace KiteDB
