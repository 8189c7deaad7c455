#pragma once
// The node link's requests as holders at the daemon's hard memory limit: the requests whose data is
// taken, by what their records hold. The limit asks on the main thread, while the requests live on
// the socket worker, under the link lock: the worker publishes its largest requests here while the
// daemon is past its soft limit (at once when it passes it, then once a second), and at its next
// turn ends those the limit let go, each stored as far as it came. Thread-safe.

#include "ox_zmq_request_tracker.h"

#include <ox_memory_limit.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ZMQ {

class MemoryHolders : public Orrery::MemoryLimit::Holders
{
public:
    // The requests published at a time.
    static constexpr qsizetype PUBLISHED = 64;

    // `wake` ends the worker's wait for the sockets, from any thread.
    explicit MemoryHolders(std::function<void()> wake);

    qint64 largest() override;
    qint64 let_go_largest(const std::string& why) override;
    void level_changed(Orrery::MemoryLimit::Level level) override;

    // Socket worker, once per turn: whether turn has work, without the link lock.
    bool due(const VTime::Timestamp& now);
    // Socket worker, under the link lock: ends the requests let go, and publishes the largest anew
    // while the daemon is past its soft limit.
    void turn(RequestTracker& tracker, const VTime::Timestamp& now);

private:
    std::function<void()> m_wake;
    std::mutex m_lock;
    // The largest requests published, the smallest first: the largest is taken from the back.
    std::vector<std::pair<qint64, orrery::data::php::RequestId>> m_largest;
    // Let go and not ended yet, each with the reason.
    std::vector<std::pair<orrery::data::php::RequestId, std::string>> m_let_go;
    std::atomic<bool> m_publish{false};
    // As the limit last told it.
    std::atomic<Orrery::MemoryLimit::Level> m_level{Orrery::MemoryLimit::Level::Below};
    // Worker only.
    VTime::Timestamp m_next_publish;
};

} // namespace ZMQ
