#pragma once
// The replies that the node socket owes, one lane per peer connection in the order its messages
// came. A reply is filled by whichever thread handles its message (the worker, or a decode thread
// for a large one) and sent by the worker alone, which alone touches the socket, once the replies
// to the peer's earlier messages have gone.

#include "data/zmq_message.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZMQ {

// The reply owed to one message.
struct Outbound {
    // The message's envelope (the peer's routing id up to the empty delimiter), which the reply
    // repeats.
    std::vector<ZMQ::Message> envelope;
    // The peer's share (its address's network, or its connection): what it makes the daemon hold
    // counts against it, and its warnings are told once per interval under it.
    QString peer;
    ZMQ::Message body;
    // The body holds the reply (a message may be owed none).
    bool replied = false;
    // The handling failed in a way that rebuilds the sockets.
    bool failed = false;
    // Set last by the thread that handled the message: the fields above are final.
    std::atomic<bool> done{false};
};

class ReplyLanes {
public:
    using OutboundPtr = std::shared_ptr<Outbound>;
    // Sends one filled reply on the socket; false when the socket failed. Worker.
    using Send = std::function<bool(Outbound&)>;

    // Worker: whether the peer is owed replies that have not gone.
    bool owes(const std::string& lane) const { return m_lanes.count(lane) != 0; }
    // Worker: a reply owed to the peer, behind its earlier ones.
    OutboundPtr add(const std::string& lane);
    // Any thread, after a reply of the lane is done: the worker sends it at its next turn.
    void filled(const std::string& lane);
    bool anyFilled() const { return m_filled.load(std::memory_order_acquire); }
    // Worker: sends the replies that other threads filled, each peer's in order; false when one
    // failed.
    bool sendFilled(const Send& send);
    // Worker: sends the peer's replies that are done, up to the first that is not; false when one
    // could not be sent, or its message failed in a way that rebuilds the sockets.
    bool flush(const std::string& lane, const Send& send);
    // Worker, once no thread fills replies any more: sends what is done while `send` succeeds (not
    // at all without it), then forgets every lane.
    void close(const Send* send);

private:
    // Worker only: each peer's replies still owed; a peer with none has no entry.
    std::unordered_map<std::string, std::deque<OutboundPtr>> m_lanes;
    // Peers with a reply that another thread filled, for the worker to send.
    QMutex m_outboxLock;
    std::vector<std::string> m_filledLanes;
    std::atomic<bool> m_filled{false};
};

} // namespace ZMQ
