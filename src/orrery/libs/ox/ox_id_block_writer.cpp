#include "ox_id_block_writer.h"

#include "ox_request_id_blocks.h"
#include "vexception.h"

#include <QDeadlineTimer>

#include <VLogger.h>

namespace VornPHPX {

namespace {

// How long a reservation that failed (a database that is down) waits before the next try.
constexpr int k_retry_ms = 500;

} // namespace

IdBlockWriter::IdBlockWriter(RequestIdBlocks* ids, Write write, Done done)
    : m_ids(ids), m_write(std::move(write)), m_done(std::move(done))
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
            const QSet<unsigned int> skip = m_write(from, end);
            // Only now, with the block written, may its ids be handed out.
            m_ids->reserved(end, skip);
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
    if (m_done)
        m_done();
}

} // namespace VornPHPX
