#pragma once
// An owning wrapper of one received ZeroMQ message: the message, the errno of the last ZeroMQ
// operation on it (0 when none) and whether it holds a message at all. Move-only; a valid message
// is closed on destruction. Code-trace chunk records take the message over without copying it.

#include "ox_export.h"

#include <zmq.h>

#include <cstddef>

namespace ZMQ {

class OX_EXPORT Message {
public:
    // An empty, valid message (zmq_msg_init), ready to receive into.
    Message();
    // A message of `size` bytes (zmq_msg_init_size); invalid when allocation fails.
    explicit Message(std::size_t size);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    bool valid() const { return m_valid; }
    int error() const { return m_error; }
    std::size_t size() const;
    const void* data() const;
    void* data();
    bool more() const;

    zmq_msg_t* handle() { return &m_msg; }
    // Marks the message as handed over, so that the destructor does not close it.
    void release() { m_valid = false; }
    void setError(int error) { m_error = error; }

private:
    zmq_msg_t m_msg;
    int m_error = 0;
    bool m_valid = false;
};

} // namespace ZMQ
