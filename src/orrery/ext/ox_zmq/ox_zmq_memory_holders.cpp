/*
 * Carries request sizes from the socket worker to the memory limit, and the limit's choices back.
 * turn publishes the sizes; let_go_largest moves an entry to m_let_go and wakes the worker, whose
 * next turn ends that request through the tracker. Both lists are guarded by m_lock, which is not
 * held during calls to the tracker or to m_wake.
 */
#include "ox_zmq_memory_holders.h"

#include <utility>

namespace ZMQ {

MemoryHolders::MemoryHolders(std::function<void()> wake) : m_wake(std::move(wake)) {}

qint64 MemoryHolders::largest()
{
    const std::lock_guard guard(m_lock);
    return m_largest.empty() ? 0 : m_largest.back().first;
}

qint64 MemoryHolders::let_go_largest(const std::string& why)
{
    qint64 bytes = 0;
    {
        const std::lock_guard guard(m_lock);
        if (m_largest.empty())
            return 0;
        bytes = m_largest.back().first;
        // Moved off the published list, so that a further call before the next publication picks
        // the next largest.
        m_let_go.emplace_back(m_largest.back().second, why);
        m_largest.pop_back();
    }
    m_wake();
    return bytes;
}

void MemoryHolders::level_changed(Orrery::MemoryLimit::Level level)
{
    m_level = level;
    if (level == Orrery::MemoryLimit::Level::Below) {
        const std::lock_guard guard(m_lock);
        m_largest.clear();
        return;
    }
    m_publish = true;
    m_wake();
}

bool MemoryHolders::due(const VTime::Timestamp& now)
{
    if (m_publish.load())
        return true;
    // Past the soft limit only: the walk costs what the requests number.
    if (m_level.load() != Orrery::MemoryLimit::Level::Below && !(now < m_next_publish))
        return true;
    const std::lock_guard guard(m_lock);
    return !m_let_go.empty();
}

void MemoryHolders::turn(RequestTracker& tracker, const VTime::Timestamp& now)
{
    std::vector<std::pair<orrery::data::php::RequestId, std::string>> let_go;
    {
        const std::lock_guard guard(m_lock);
        let_go.swap(m_let_go);
    }
    for (const auto& [id, why] : let_go)
        tracker.endForMemory(id, why);
    // Cleared before the level is read, so that a change arriving during the walk makes another
    // turn due.
    m_publish = false;
    if (m_level.load() == Orrery::MemoryLimit::Level::Below) {
        const std::lock_guard guard(m_lock);
        m_largest.clear();
        return;
    }
    m_next_publish = now + VTime::Duration(1, 0);
    const RequestTracker::Holdings holdings = tracker.largestHoldings(PUBLISHED);
    const std::lock_guard guard(m_lock);
    // Holdings come largest first: 9, 5, 2 is stored as 2, 5, 9, and back() gives 9.
    m_largest.assign(holdings.rbegin(), holdings.rend());
}

} // namespace ZMQ
