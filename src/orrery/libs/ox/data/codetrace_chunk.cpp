/*
 * Takes over a ZeroMQ message on construction and points the payload into it; destruction lowers
 * the shared counter by the payload's size and closes the message.
 */
#include "data/codetrace_chunk.h"

namespace orrery::data::codetrace::detail {

Chunk::Chunk()
{
    zmq_msg_init(&message);
}

Chunk::Chunk(ZMQ::Message msg, php::RequestId id, int64_t offset, InFlight counter)
    : request_id(id), in_flight(std::move(counter))
{
    zmq_msg_init(&message);
    if (msg.valid() && zmq_msg_move(&message, msg.handle()) == 0)
        msg.release();
    const std::size_t size = zmq_msg_size(&message);
    // A 100-byte frame with offset 12 leaves 88 bytes; an offset at or past the end leaves the
    // payload empty.
    if (offset > 0 && uint64_t(offset) < size) {
        payload_data = static_cast<const char*>(zmq_msg_data(&message)) + offset;
        payload_size = size - std::size_t(offset);
    }
}

Chunk::Chunk(zmq_msg_t&& msg, php::RequestId id, InFlight counter) : request_id(id), in_flight(std::move(counter))
{
    zmq_msg_init(&message);
    zmq_msg_move(&message, &msg);
    more = zmq_msg_more(&message) != 0;
    payload_size = zmq_msg_size(&message);
    // Read after the move, since small messages lie inside zmq_msg_t itself and change address
    // with it.
    payload_data = payload_size ? static_cast<const char*>(zmq_msg_data(&message)) : nullptr;
}

Chunk::~Chunk()
{
    if (in_flight)
        in_flight->fetch_sub(int64_t(payload_size));
    zmq_msg_close(&message);
}

} // namespace orrery::data::codetrace::detail
