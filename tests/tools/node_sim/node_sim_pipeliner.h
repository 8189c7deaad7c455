#pragma once
// A peer that sends without waiting for replies (a DEALER): each message behind the empty
// delimiter that a request socket adds, the replies read in the order they arrive.

#include <zmq.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nodesim {

class Pipeliner {
public:
    Pipeliner(zmq::context_t& context, const std::string& endpoint, int timeoutMs)
        : m_socket(context, zmq::socket_type::dealer)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, timeoutMs);
        m_socket.connect(endpoint);
    }

    void send(std::string_view body)
    {
        m_socket.send(zmq::message_t(), zmq::send_flags::sndmore);
        m_socket.send(zmq::buffer(body), zmq::send_flags::none);
    }

    // The next reply's body; none when none came in time (or, with `wait` false, none is there).
    std::optional<std::string> receive(bool wait = true)
    {
        zmq::message_t delimiter;
        if (!m_socket.recv(delimiter, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait))
            return std::nullopt;
        zmq::message_t body;
        if (!delimiter.more() || !m_socket.recv(body, zmq::recv_flags::none))
            return std::nullopt;
        return body.to_string();
    }

private:
    zmq::socket_t m_socket;
};

} // namespace nodesim
