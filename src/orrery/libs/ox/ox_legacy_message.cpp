/*
 * Builds and decodes frames in place inside one ZeroMQ message. Both sending constructors go
 * through allocate, which stamps the header; the readers check validity and length themselves,
 * except requestId, whose caller must do so.
 */
#include "ox_legacy_message.h"

#include <VTime.h>
#include <google/protobuf/message_lite.h>

namespace Orrery {

void Message::writeHeader(uint8_t* out, quint16 type, int64_t seconds)
{
    // The upper four bits hold version 3 (HeaderVersion), the lower four the top of the type: type
    // 0x136 gives the bytes 0x31 0x36.
    out[0] = uint8_t(0x30 | ((type >> 8) & 0x0F));
    out[1] = uint8_t(type & 0xFF);
    // Shifts of 40, 32, down to 0 write the low 48 bits, highest byte first.
    for (int i = 0; i < 6; ++i)
        out[2 + i] = uint8_t((uint64_t(seconds) >> (40 - 8 * i)) & 0xFF);
    out[8] = uint8_t(ApiVersion >> 24);
    out[9] = uint8_t(ApiVersion >> 16);
    out[10] = uint8_t(ApiVersion >> 8);
    out[11] = uint8_t(ApiVersion);
}

void Message::allocate(MessageType type, std::size_t payloadSize)
{
    m_msg = ZMQ::Message(HeaderSize + payloadSize);
    if (m_msg.valid())
        writeHeader(data(), quint16(type), VTime::now().sec);
}

Message::Message(MessageType type, std::size_t payloadSize)
{
    allocate(type, payloadSize);
}

// The payload starts right after the 12 header bytes, with no room for a request id, so this
// constructor fits types that are not request-scoped.
Message::Message(MessageType type, const google::protobuf::MessageLite& payload)
{
    const std::size_t size = payload.ByteSizeLong();
    allocate(type, size);
    if (!m_msg.valid())
        return;
    if (!payload.SerializeToArray(data() + HeaderSize, int(size))) {
        const int rc = zmq_msg_close(m_msg.handle());
        // The error number is read at once, before a later call can change it.
        const int error = rc == 0 ? 0 : zmq_errno();
        m_msg.release();
        m_msg.setError(error);
    }
}

int Message::rawType() const
{
    // 0xFFFF cannot be confused with a real type, since the mask below allows at most 0x0FFF.
    if (!valid() || size() < HeaderSize)
        return 0xFFFF;
    const uint8_t* p = data();
    return ((p[0] << 8) | p[1]) & 0x0FFF;
}

MessageType Message::type() const
{
    const int t = rawType();
    return t > int(MessageType::UNKNOWN) ? MessageType::UNKNOWN : MessageType(t);
}

int Message::headerVersion() const
{
    if (!valid() || size() < HeaderSize)
        return 15;
    return data()[0] >> 4;
}

int64_t Message::apiVersion() const
{
    if (!valid() || size() < HeaderSize)
        return -1;
    const uint8_t* p = data();
    return (int64_t(p[8]) << 24) | (int64_t(p[9]) << 16) | (int64_t(p[10]) << 8) | int64_t(p[11]);
}

int32_t Message::requestId() const
{
    const uint8_t* p = data();
    return int32_t((uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) | (uint32_t(p[14]) << 8) | uint32_t(p[15]));
}

QByteArrayView Message::payload() const
{
    if (!valid())
        return {};
    // A frame shorter than the header has raw type 0xFFFF, takes offset 12 and so ends up empty
    // below. The view points into this message and is valid only as long as it is.
    const std::size_t offset = isRequestScoped(rawType()) ? RequestHeaderSize : HeaderSize;
    if (size() <= offset)
        return {};
    return {reinterpret_cast<const char*>(data()) + offset, qsizetype(size() - offset)};
}

} // namespace Orrery
