#include "ox_zmq_handoff.h"

#include <QCoreApplication>
#include <QEvent>

namespace ZMQ {

namespace {

const QEvent::Type kHandoffEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

void Handoff::post(Delivery delivery)
{
    const bool deferring = m_deferring && QThread::currentThread() == m_deferring;
    {
        QMutexLocker locker(&m_lock);
        m_pending.push_back(std::move(delivery));
        if (deferring) {
            // Woken at the flush, unless an event is on its way already.
            if (!m_posted)
                m_posted = m_owed = true;
            return;
        }
        // Another thread (the decode pool) does not wait for the worker's flush: it posts the
        // event that the worker owes, if any.
        if (m_posted && !m_owed)
            return;
        m_posted = true;
        m_owed = false;
    }
    // Outside the lock: posting wakes the main thread, which would otherwise wait for this lock.
    QCoreApplication::postEvent(this, new QEvent(kHandoffEvent));
}

void Handoff::flush()
{
    {
        QMutexLocker locker(&m_lock);
        if (!m_owed)
            return;
        m_owed = false;
    }
    // The main thread may have taken the records meanwhile; then the event finds nothing to do.
    QCoreApplication::postEvent(this, new QEvent(kHandoffEvent));
}

bool Handoff::deliver_batch()
{
    {
        QMutexLocker locker(&m_lock);
        if (m_pending.empty()) {
            m_posted = false;
            return false;
        }
        m_batch.swap(m_pending);
    }
    // Swapped back and forth, the two vectors keep their capacity: no allocation per batch.
    for (Delivery& delivery : m_batch)
        delivery();
    m_batch.clear();
    QMutexLocker locker(&m_lock);
    if (m_pending.empty()) {
        m_posted = false;
        return false;
    }
    return true;
}

void Handoff::deliver()
{
    // A receiver that spins an event loop of its own must not start the batch again.
    if (m_delivering)
        return;
    m_delivering = true;
    while (deliver_batch()) {
    }
    m_delivering = false;
}

bool Handoff::event(QEvent* event)
{
    if (event->type() != kHandoffEvent)
        return QObject::event(event);
    // Inside a delivery (a receiver's own event loop): the running delivery looks again when its batch is done.
    if (m_delivering)
        return true;
    m_delivering = true;
    const bool more = deliver_batch();
    m_delivering = false;
    if (more)
        QCoreApplication::postEvent(this, new QEvent(kHandoffEvent));
    return true;
}

} // namespace ZMQ
