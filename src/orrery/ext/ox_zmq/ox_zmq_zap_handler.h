#pragma once
// The node link's answer to ZeroMQ's authentication hand-shake: a reply socket on the ZAP endpoint
// that the node sockets ask, for every connecting peer, whether it may connect. A peer is let in
// when its address is among `daemon_allowed_peers` (or it comes on a transport without an address),
// and its connection is named for the bounds that key on it (PeerFilter::newConnectionName). Used
// on the socket worker only.

#include <ox_rate_warning.h>

namespace ZMQ {

class PeerFilter;

class ZapHandler {
public:
    // The domain the node sockets ask in (ZMQ_ZAP_DOMAIN).
    static constexpr const char* Domain = "orrery";

    // `peers` is read on every hand-shake, so that it may change with the directives; it must
    // outlive the handler.
    explicit ZapHandler(const PeerFilter& peers) : m_peers(peers) {}
    ~ZapHandler() { close(); }
    ZapHandler(const ZapHandler&) = delete;
    ZapHandler& operator=(const ZapHandler&) = delete;

    // Binds the handler's socket in `context`; false (logged) when it cannot. Before the node
    // sockets, so that no connection is ever accepted unchecked.
    bool bind(void* context);
    void close();
    // The socket to poll for hand-shakes; null when not bound.
    void* socket() const { return m_socket; }
    // Answers every hand-shake pending, without waiting.
    void answerPending();

private:
    const PeerFilter& m_peers;
    void* m_socket = nullptr;
    int m_error = 0;
    // Refused peers are warned about once a minute per address, with the count.
    Orrery::RateWarning m_refusedPeers{"Refused 0MQ connections", 60000};
};

} // namespace ZMQ
