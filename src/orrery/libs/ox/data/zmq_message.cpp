/*
 * Ties the life of a ZeroMQ message to m_valid: it is set when an init or a move succeeds, and the
 * accessors and the destructor touch m_msg only while it holds. A failed init or move leaves its
 * errno in m_error.
 */
#include "data/zmq_message.h"

#include <cerrno>

namespace ZMQ {

Message::Message()
{
    m_valid = zmq_msg_init(&m_msg) == 0;
    m_error = m_valid ? 0 : zmq_errno();
}

Message::Message(std::size_t size)
{
    m_valid = zmq_msg_init_size(&m_msg, size) == 0;
    m_error = m_valid ? 0 : zmq_errno();
}

Message::Message(Message&& other) noexcept
{
    // zmq_msg_move releases what its target holds, so the target must be an initialised message
    // first.
    zmq_msg_init(&m_msg);
    if (!other.m_valid) {
        m_valid = false;
        m_error = other.m_error;
        return;
    }
    m_valid = zmq_msg_move(&m_msg, &other.m_msg) == 0;
    m_error = m_valid ? 0 : zmq_errno();
}

Message& Message::operator=(Message&& other) noexcept
{
    // A self-move has to leave here, since the close below would drop the content it is about to
    // move.
    if (this == &other)
        return *this;
    if (m_valid)
        zmq_msg_close(&m_msg);
    zmq_msg_init(&m_msg);
    if (!other.m_valid) {
        m_valid = false;
        m_error = other.m_error;
        return *this;
    }
    m_valid = zmq_msg_move(&m_msg, &other.m_msg) == 0;
    m_error = m_valid ? 0 : zmq_errno();
    return *this;
}

Message::~Message()
{
    if (m_valid)
        zmq_msg_close(&m_msg);
}

std::size_t Message::size() const
{
    return m_valid ? zmq_msg_size(&m_msg) : 0;
}

const void* Message::data() const
{
    return m_valid ? zmq_msg_data(const_cast<zmq_msg_t*>(&m_msg)) : nullptr;
}

void* Message::data()
{
    return m_valid ? zmq_msg_data(&m_msg) : nullptr;
}

bool Message::more() const
{
    return m_valid && zmq_msg_more(&m_msg) != 0;
}

} // namespace ZMQ
