/*
 * Answers ZeroMQ's connection checks on a reply socket. bind() opens the socket, then
 * answerPending() reads the waiting requests one after another, judges each by the peer's address
 * and sends a six-frame reply to it. Refusals go through a rate limit keyed by address, which
 * decides only how loudly they are logged.
 */
#include "ox_zmq_zap_handler.h"

#include "ox_zmq_peer_filter.h"

#include <QString>

#include <VLogger.h>
#include <string>
#include <vector>
#include <zmq.h>

namespace ZMQ {

namespace {

// ZAP fixes this name: libzmq looks for the handler here, within the same context as the sockets
// being checked.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

} // namespace

bool ZapHandler::bind(void* context)
{
    // m_socket is overwritten next, so a socket from an earlier bind() has to be closed first.
    close();
    m_socket = zmq_socket(context, ZMQ_REP);
    if (m_socket && zmq_bind(m_socket, kZapEndpoint) == 0)
        return true;
    m_error = m_socket ? zmq_errno() : ENOTSOCK;
    VLOG(VLogger::Error, "Failed to bind the 0MQ peer check to {} : ({}) {}", kZapEndpoint, m_error,
         m_error == 0 ? "" : zmq_strerror(m_error));
    return false;
}

void ZapHandler::close()
{
    if (m_socket)
        zmq_close(m_socket);
    m_socket = nullptr;
}

void ZapHandler::answerPending()
{
    for (;;) {
        std::vector<std::string> frames;
        bool more = true;
        while (more) {
            zmq_msg_t part;
            zmq_msg_init(&part);
            // Only the first frame may be absent, so only it is read without waiting. ZeroMQ
            // delivers a multipart message whole, so the later frames are already there.
            if (zmq_msg_recv(&part, m_socket, frames.empty() ? ZMQ_DONTWAIT : 0) < 0) {
                zmq_msg_close(&part);
                if (!frames.empty())
                    m_error = zmq_errno();
                return; // nothing more pending, or a hand-shake cut short
            }
            frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            more = zmq_msg_more(&part) != 0;
            zmq_msg_close(&part);
        }
        // version, request id, domain, address, routing id, mechanism[, credentials...]
        if (frames.size() < 6)
            continue;
        const QString address = QString::fromStdString(frames[3]);
        // Peers on non-network transports (ipc, inproc) carry no address.
        const bool allowed = address.isEmpty() || m_peers.allows(address);
        if (!allowed) {
            if (m_refusedPeers.warn(address))
                VLOG(VLogger::Warning, "Refused a 0MQ connection from {}: the address is not in daemon_allowed_peers",
                     address);
            else
                VLOG(VLogger::Debug, "Refused a 0MQ connection from {}", address);
        }
        // A connection let in is named for the bounds that key on it (user id, frame 4).
        const std::string reply[6] = {"1.0", frames[1], allowed ? "200" : "400", allowed ? "OK" : "Address not allowed",
                                      allowed ? PeerFilter::newConnectionName() : std::string(), ""};
        // A reply socket has to send its whole answer before it can receive again: frames 0 to 4
        // announce a further one, and frame 5, the empty metadata, ends the message. Frame 1
        // echoes the request id.
        for (int i = 0; i < 6; ++i) {
            if (zmq_send(m_socket, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0) < 0) {
                m_error = zmq_errno();
                break;
            }
        }
    }
}

} // namespace ZMQ
