#include "ox_zmq_decode_pool.h"

#include <ox_burst_trim.h>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr qint64 k_trimBytes = 8 * 1024 * 1024;
// Decode threads run a little below the other threads: a huge frame's decode is bulk work that
// may wait, while the main thread's calls and the socket worker's answers to the other nodes may
// not. When the cores are short, those get them first.
constexpr int k_lowerBy = 5;
} // namespace

namespace ZMQ {

DecodePool::DecodePool(int threads, Bounds bounds)
    : m_bounds(bounds), m_byteUnit(VornPHPX::PoolShares::unit_for(bounds.bytes)),
      m_messageShares(bounds.messages, bounds.messages),
      m_byteShares(bytePlaces(bounds.bytes), bytePlaces(bounds.bytes))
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

int DecodePool::bytePlaces(qint64 bytes) const
{
    return VornPHPX::PoolShares::places_of(bytes, m_byteUnit);
}

int DecodePool::threadsFor(int cores)
{
    return std::clamp(cores / 2, 2, 4);
}

bool DecodePool::submit(const std::string& lane, const QString& peer, qint64 bytes, Task task)
{
    {
        std::lock_guard locker(m_lock);
        const bool fits = m_messages < m_bounds.messages && (m_messages == 0 || m_bytes + bytes <= m_bounds.bytes);
        if (!peer.isEmpty()) {
            const bool underCeiling = m_messages < 2 * m_bounds.messages && m_bytes + bytes <= 2 * m_bounds.bytes;
            using VornPHPX::PoolShares;
            const PoolShares::Verdict messages = m_messageShares.ask(peer, fits ? 0 : m_messageShares.places());
            const PoolShares::Verdict bytesHeld = m_byteShares.ask(peer, fits ? 0 : m_byteShares.places());
            if (!PoolShares::lets_in(messages, underCeiling) || !PoolShares::lets_in(bytesHeld, underCeiling))
                return false;
        } else if (!fits) {
            return false;
        }
        Lane& target = m_lanes[lane];
        if (qsizetype(target.items.size()) + (target.running ? 1 : 0) >= m_bounds.laneMessages) {
            if (target.items.empty() && !target.running)
                m_lanes.erase(lane);
            return false;
        }
        if (!peer.isEmpty()) {
            m_messageShares.take(peer);
            m_byteShares.take(peer, bytePlaces(bytes));
        }
        target.items.push_back({bytes, peer, std::move(task)});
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
    // Linux keeps a niceness per thread, counted from the daemon's own; failing that, the thread
    // runs as the others do.
    const id_t self = id_t(gettid());
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, self);
    if (errno == 0)
        setpriority(PRIO_PROCESS, self, std::min(niceness + k_lowerBy, 19));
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
        // the largest messages each thread ever decoded. The trimming thread does it.
        if (item.bytes >= k_trimBytes)
            Orrery::BurstTrim::trim();
        locker.lock();
        --m_messages;
        m_bytes -= item.bytes;
        if (!item.peer.isEmpty()) {
            m_messageShares.give_back(item.peer);
            m_byteShares.give_back(item.peer, bytePlaces(item.bytes));
        }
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
