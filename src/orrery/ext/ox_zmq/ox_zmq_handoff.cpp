#include "ox_zmq_handoff.h"

#include <QCoreApplication>
#include <QEvent>

namespace ZMQ {

namespace {

const QEvent::Type kHandoffEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

void Handoff::post(Delivery delivery)
{
    {
        QMutexLocker locker(&m_lock);
        m_pending.push_back(std::move(delivery));
        if (m_posted)
            return;
        m_posted = true;
    }
    // Outside the lock: posting wakes the main thread, which would otherwise wait for this lock.
    QCoreApplication::postEvent(this, new QEvent(kHandoffEvent));
}

void Handoff::deliver()
{
    // A receiver that spins an event loop of its own must not start the batch again.
    if (m_delivering)
        return;
    m_delivering = true;
    for (;;) {
        {
            QMutexLocker locker(&m_lock);
            if (m_pending.empty()) {
                m_posted = false;
                break;
            }
            m_batch.swap(m_pending);
        }
        // Swapped back and forth, the two vectors keep their capacity: no allocation per batch.
        for (Delivery& delivery : m_batch)
            delivery();
        m_batch.clear();
    }
    m_delivering = false;
}

bool Handoff::event(QEvent* event)
{
    if (event->type() != kHandoffEvent)
        return QObject::event(event);
    deliver();
    return true;
}

} // namespace ZMQ
