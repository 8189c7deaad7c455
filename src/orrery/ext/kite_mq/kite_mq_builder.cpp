/*
 * Each notification moves from m_queue through run() on the builder's thread into m_built, then
 * through deliver() on the owner's thread to its send callback. One mutex guards both queues, the
 * flags and the byte count, and is released while either callback runs. Until start() has run,
 * post() refuses everything.
 */
#include "kite_mq_builder.h"

#include <QMutexLocker>

#include <VLogger.h>

namespace KiteMQ {

Builder::Builder(QObject* parent) : QObject(parent) {}

Builder::~Builder()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    stop();
}

void Builder::start()
{
    QMutexLocker lock(&m_lock);
    if (m_thread.joinable())
        return;
    // Left set by an earlier stop(), it would end the new thread at once.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

bool Builder::post(Make make, Send send, qint64 cost)
{
    QMutexLocker lock(&m_lock);
    if (!m_thread.joinable() || m_stopping)
        return false;
    const std::size_t waiting = m_queue.size() + m_built.size() + (m_busy ? 1 : 0);
    // With 120 MiB counted and something waiting, a cost of 10 MiB is refused, as 130 exceeds 128.
    if (waiting >= Capacity || (waiting > 0 && m_bytes + cost > MaxBytes)) {
        ++m_dropped;
        VLOG_RATED(m_fullWarning, {}, VLogger::Warning,
                   "The live feed's queue is full ({} notifications, {} MiB; at most {} and {} MiB); a notification "
                   "dropped",
                   waiting, m_bytes >> 20, Capacity, MaxBytes >> 20);
        return false;
    }
    m_bytes += cost;
    m_unsent.set(m_bytes);
    m_queue.push_back({std::move(make), std::move(send), cost});
    m_wake.wakeOne();
    return true;
}

void Builder::run()
{
    QMutexLocker lock(&m_lock);
    for (;;) {
        while (m_queue.empty() && !m_stopping)
            m_wake.wait(&m_lock);
        if (m_stopping)
            break;
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        QList<QByteArray> texts = item.make();
        // What the item holds (records of a request) goes here, not on the owner's thread.
        item.make = nullptr;
        qint64 bytes = 0;
        for (const QByteArray& text : std::as_const(texts))
            bytes += text.size();
        lock.relock();
        m_busy = false;
        // Replaces the estimate by the real size: posted at 5 MiB and built to 3, an item lowers
        // m_bytes by 2 MiB.
        m_bytes += bytes - item.cost;
        m_unsent.set(m_bytes);
        m_built.push_back({std::move(item.send), std::move(texts), bytes});
        // One queued event sends all that is built by the time it runs.
        if (!m_posted) {
            m_posted = true;
            QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
        }
        if (m_queue.empty())
            m_idle.wakeAll();
    }
    m_idle.wakeAll();
}

void Builder::deliver()
{
    std::deque<Built> built;
    {
        QMutexLocker lock(&m_lock);
        // Swapped out so that a send callback can call post() without deadlocking on m_lock.
        built.swap(m_built);
        m_posted = false;
    }
    for (Built& b : built) {
        b.send(b.texts);
        // Counted until handed on; what the session keeps is the transport's to bound.
        b.texts.clear();
        QMutexLocker lock(&m_lock);
        m_bytes -= b.bytes;
        m_unsent.set(m_bytes);
    }
}

void Builder::flush()
{
    {
        QMutexLocker lock(&m_lock);
        while ((!m_queue.empty() || m_busy) && m_thread.joinable() && !m_stopping)
            m_idle.wait(&m_lock);
    }
    // An event still queued from run() later finds m_built empty and sends nothing.
    deliver();
}

void Builder::stop()
{
    std::thread thread;
    {
        QMutexLocker lock(&m_lock);
        m_stopping = true;
        m_queue.clear();
        m_wake.wakeAll();
        // Joined outside the lock, because run() needs m_lock to finish.
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
    QMutexLocker lock(&m_lock);
    // Cleared only after the join, since run() may add a last item while stopping.
    m_built.clear();
    m_bytes = 0;
    m_unsent.set(m_bytes);
}

qint64 Builder::dropped() const
{
    QMutexLocker lock(&m_lock);
    return m_dropped;
}

qint64 Builder::bytes() const
{
    QMutexLocker lock(&m_lock);
    return m_bytes;
}

} // namespace KiteMQ
