/*
 * A thread-local pointer to the held lock lets Outside release and retake it without being handed
 * it, and do nothing on a thread that holds none.
 */
#include "ox_zmq_link_lock.h"

namespace ZMQ {

namespace {

// The lock that this thread holds, for Outside.
thread_local LinkLock* t_held = nullptr;

} // namespace

LinkLock::Held::Held(LinkLock& lock) : m_lock(lock), m_outer(t_held)
{
    m_lock.m_mutex.lock();
    t_held = &m_lock;
}

LinkLock::Held::~Held()
{
    t_held = m_outer;
    m_lock.m_mutex.unlock();
}

LinkLock::Outside::Outside() : m_lock(t_held)
{
    if (!m_lock)
        return;
    // Cleared so that an Outside nested in this one does not unlock again.
    t_held = nullptr;
    m_lock->m_mutex.unlock();
}

LinkLock::Outside::~Outside()
{
    if (!m_lock)
        return;
    m_lock->m_mutex.lock();
    t_held = m_lock;
}

} // namespace ZMQ
