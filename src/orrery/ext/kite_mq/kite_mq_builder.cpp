#include "kite_mq_builder.h"

#include <QDateTime>
#include <QMutexLocker>

#include <VLogger.h>

namespace KiteMQ {

Builder::Builder(QObject* parent) : QObject(parent) {}

Builder::~Builder()
{
    stop();
}

void Builder::start()
{
    QMutexLocker lock(&m_lock);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

bool Builder::post(Make make, Send send)
{
    QMutexLocker lock(&m_lock);
    if (!m_thread.joinable() || m_stopping)
        return false;
    if (m_queue.size() + m_built.size() >= Capacity) {
        ++m_dropped;
        ++m_dropped_untold;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (m_last_warning_ms < 0 || now - m_last_warning_ms >= WarningIntervalMs) {
            VLOG(VLogger::Warning, "The live feed's queue is full ({} notifications); {} dropped since the last report",
                 Capacity, m_dropped_untold);
            m_last_warning_ms = now;
            m_dropped_untold = 0;
        }
        return false;
    }
    m_queue.push_back({std::move(make), std::move(send)});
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
        lock.relock();
        m_busy = false;
        m_built.push_back({std::move(item.send), std::move(texts)});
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
        built.swap(m_built);
        m_posted = false;
    }
    for (const Built& b : built)
        b.send(b.texts);
}

void Builder::flush()
{
    {
        QMutexLocker lock(&m_lock);
        while ((!m_queue.empty() || m_busy) && m_thread.joinable() && !m_stopping)
            m_idle.wait(&m_lock);
    }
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
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
    QMutexLocker lock(&m_lock);
    m_built.clear();
}

qint64 Builder::dropped() const
{
    QMutexLocker lock(&m_lock);
    return m_dropped;
}

} // namespace KiteMQ
