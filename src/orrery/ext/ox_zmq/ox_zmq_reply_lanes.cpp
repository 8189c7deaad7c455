/*
 * Each lane is a queue from which flush sends only at the front, so a reply finished early waits
 * for those before it. Other threads note a lane through filled, and sendFilled later takes all
 * noted lanes at once and flushes them.
 */
#include "ox_zmq_reply_lanes.h"

#include <QMutexLocker>

namespace ZMQ {

ReplyLanes::OutboundPtr ReplyLanes::add(const std::string& lane)
{
    auto out = std::make_shared<Outbound>();
    m_lanes[lane].push_back(out);
    return out;
}

void ReplyLanes::filled(const std::string& lane)
{
    QMutexLocker locker(&m_outboxLock);
    m_filledLanes.push_back(lane);
    m_filled.store(true, std::memory_order_release);
}

bool ReplyLanes::sendFilled(const Send& send)
{
    std::vector<std::string> lanes;
    {
        QMutexLocker locker(&m_outboxLock);
        lanes.swap(m_filledLanes);
        // Cleared under the mutex together with the swap, so a lane noted afterwards sets the flag
        // again and is not missed.
        m_filled.store(false, std::memory_order_relaxed);
    }
    bool ok = true;
    for (const std::string& lane : lanes)
        ok = flush(lane, send) && ok;
    return ok;
}

bool ReplyLanes::flush(const std::string& lane, const Send& send)
{
    auto it = m_lanes.find(lane);
    if (it == m_lanes.end())
        return true;
    std::deque<OutboundPtr>& owed = it->second;
    bool ok = true;
    // With the first and third replies done but not the second, only the first goes out.
    while (!owed.empty() && owed.front()->done.load(std::memory_order_acquire)) {
        const OutboundPtr out = std::move(owed.front());
        owed.pop_front();
        // A message that failed without a reply rebuilds the sockets once the replies before it
        // are out.
        if (out->failed) {
            ok = false;
            continue;
        }
        if (!send(*out))
            return false;
    }
    if (owed.empty())
        m_lanes.erase(it);
    return ok;
}

void ReplyLanes::close(const Send* send)
{
    if (send) {
        // The names are copied first because flush erases an emptied lane, which would break an
        // iteration over the map.
        std::vector<std::string> lanes;
        lanes.reserve(m_lanes.size());
        for (const auto& lane : m_lanes)
            lanes.push_back(lane.first);
        for (const std::string& lane : lanes) {
            if (!flush(lane, *send))
                break;
        }
    }
    m_lanes.clear();
    QMutexLocker locker(&m_outboxLock);
    m_filledLanes.clear();
    m_filled.store(false, std::memory_order_relaxed);
}

} // namespace ZMQ
