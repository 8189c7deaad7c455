#pragma once
// A small pool of threads on which the socket worker has large messages handled (their decode
// being the costly part), so that one node's huge frame holds up no other node. Messages of one
// lane (one node connection) run one at a time, in the order they were handed in; lanes run side
// by side. What the pool holds, running or waiting, is bounded in messages and bytes, in total and
// per lane: past a bound the worker refuses the message instead of handing it in. The bounds are
// shared out among the peers' addresses (a peer opens as many lanes as it likes): an address at its
// share is refused, and one below it that meets a full pool still goes in, up to twice the bounds,
// while another address holds more. Its threads run at a lower priority than the daemon's others,
// so that the main thread and the socket worker get the cores first when they are short.

#include <ox_pool_shares.h>

#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ZMQ {

class DecodePool {
public:
    using Task = std::function<void()>;

    struct Bounds {
        // Messages held (running or waiting), in total and per lane.
        int messages = 64;
        int laneMessages = 8;
        // Bytes held in total; one message alone is always taken, however large.
        qint64 bytes = qint64(512) << 20;
    };

    explicit DecodePool(int threads, Bounds bounds);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Queues the task on its lane, behind the lane's earlier tasks, counted against the share of
    // `peer` (empty: none); false past a bound (nothing queued). Any thread.
    bool submit(const std::string& lane, const QString& peer, qint64 bytes, Task task);
    // The lane has a task running or waiting: a later message of it must go behind it.
    bool busy(const std::string& lane) const;
    // Returns when every task handed in so far has run.
    void waitIdle();

    // Threads for a machine of `cores` cores: half of them, 2 to 4.
    static int threadsFor(int cores);

private:
    struct Item {
        qint64 bytes;
        QString peer;
        Task task;
    };
    struct Lane {
        std::deque<Item> items;
        bool running = false;
    };

    void work();
    int bytePlaces(qint64 bytes) const;

    const Bounds m_bounds;
    const qint64 m_byteUnit;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::unordered_map<std::string, Lane> m_lanes;
    // Lanes with a waiting task and none running, in the order they became so.
    std::deque<std::string> m_runnable;
    int m_messages = 0;
    qint64 m_bytes = 0;
    // The peers' shares of the messages and of the bytes.
    VornPHPX::PoolShares m_messageShares;
    VornPHPX::PoolShares m_byteShares;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace ZMQ
