#include "ox_zmq_decode_pool.h"

#include <malloc.h>

#include <algorithm>

namespace {
constexpr qint64 k_trimBytes = 8 * 1024 * 1024;
} // namespace

namespace ZMQ {

DecodePool::DecodePool(int threads, Bounds bounds) : m_bounds(bounds)
{
    m_threads.reserve(std::size_t(std::max(threads, 1)));
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { work(); });
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard locker(m_lock);
        m_stop = true;
    }
    m_ready.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

int DecodePool::threadsFor(int cores)
{
    return std::clamp(cores / 2, 2, 4);
}

bool DecodePool::submit(const std::string& lane, qint64 bytes, Task task)
{
    {
        std::lock_guard locker(m_lock);
        if (m_messages >= m_bounds.messages || (m_messages > 0 && m_bytes + bytes > m_bounds.bytes))
            return false;
        Lane& target = m_lanes[lane];
        if (qsizetype(target.items.size()) + (target.running ? 1 : 0) >= m_bounds.laneMessages)
            return false;
        target.items.push_back({bytes, std::move(task)});
        ++m_messages;
        m_bytes += bytes;
        if (target.running || target.items.size() > 1)
            return true;
        m_runnable.push_back(lane);
    }
    m_ready.notify_one();
    return true;
}

bool DecodePool::busy(const std::string& lane) const
{
    std::lock_guard locker(m_lock);
    return m_lanes.count(lane) > 0;
}

void DecodePool::waitIdle()
{
    std::unique_lock locker(m_lock);
    m_idle.wait(locker, [this] { return m_messages == 0; });
}

void DecodePool::work()
{
    std::unique_lock locker(m_lock);
    for (;;) {
        m_ready.wait(locker, [this] { return m_stop || !m_runnable.empty(); });
        if (m_runnable.empty())
            return;
        const std::string name = std::move(m_runnable.front());
        m_runnable.pop_front();
        Lane& lane = m_lanes[name];
        Item item = std::move(lane.items.front());
        lane.items.pop_front();
        lane.running = true;
        locker.unlock();
        item.task();
        // The task's captures (the message's frames) go before the pool counts their bytes free.
        item.task = nullptr;
        // What a large message's decode freed goes back to the system: glibc would keep it in this
        // thread's arena, and each thread of the pool has one, so the daemon would keep the size of
        // the largest messages each thread ever decoded.
        if (item.bytes >= k_trimBytes)
            malloc_trim(0);
        locker.lock();
        --m_messages;
        m_bytes -= item.bytes;
        // The lane stays where it is while it runs: only the thread that runs a lane erases it.
        lane.running = false;
        if (lane.items.empty()) {
            m_lanes.erase(name);
        } else {
            m_runnable.push_back(name);
            m_ready.notify_one();
        }
        if (m_messages == 0)
            m_idle.notify_all();
    }
}

} // namespace ZMQ
