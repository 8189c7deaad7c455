#pragma once
// The legacy frame of the node protocol: a 12-byte header (version and type, a 48-bit time stamp,
// the ZeroMQ API number), for request-scoped types a 4-byte request id, then the payload. All
// numbers are big-endian. One frame is one ZeroMQ message, owned here and never copied.

#include "data/zmq_message.h"
#include "ox_export.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QMetaType>

#include <cstddef>
#include <cstdint>

namespace google::protobuf {
class MessageLite;
}

namespace Orrery {

enum class MessageType : quint16 {
    LOGIN = 0,
    LOGIN_CONFIG = 1,
    ACK = 2,
    NACK = 3,
    GET_REQUEST_ID = 4,
    REQUEST_ID = 5,
    GET_CONF_ID = 6,
    CONF_ID = 7,
    GET_CONF = 8,
    CONF = 9,
    RINIT = 10,
    RINIT_DATA = 11,
    RSHUTDOWN_DATA = 12,
    RSHUTDOWN = 13,
    KITE_FUNCTIONS = 14,
    KITE_ERROR = 15,
    KITE_STORAGE = 16,
    KITE_SUPERGLOBALS = 17,
    KITE_RESPONSE_HEADERS = 18,
    KITE_REQUEST_HEADERS = 19,
    KITE_RAW_POST_DATA = 20,
    KITE_RESPONSE_BODY = 21,
    KITE_SQL_CONNECTIONS = 22,
    KITE_SQL_TRANSACTIONS = 23,
    KITE_SQL_QUERIES = 24,
    MON_SERVER_VARS = 25,
    MON_FUNCTION_ERROR = 26,
    MON_FUNCTION_SLOW_EXEC = 27,
    MON_PHP_ERROR = 28,
    MON_REQUEST_SLOW_EXEC = 29,
    MON_REQUEST_HIGH_MEM_USAGE = 30,
    MON_CUSTOM = 31,
    CT_REQUESTED = 32,
    CT_HEADER = 33,
    CT_DATA = 34,
    CT_ADD_DATA = 35,
    HAS_QUEUE = 36,
    GET_QUEUES = 37,
    JQ_QUEUES = 38,
    CREATE_QUEUE = 39,
    JQ_QUEUE = 40,
    MODIFY_QUEUE = 41,
    DELETE_QUEUE = 42,
    IS_QUEUE_SUSPENDED = 43,
    SUSPEND_QUEUE = 44,
    RESUME_QUEUE = 45,
    SCHEDULE_JOB = 46,
    JQ_JOB = 47,
    JOB_SCHEDULED_EVENT = 48,
    GET_JOBS = 49,
    JQ_JOBS = 50,
    DELETE_JOB = 51,
    JQ_RESULT = 52,
    JQ_DONE = 53,
    UNKNOWN = 54,
};

class OX_EXPORT Message {
public:
    static constexpr int HeaderVersion = 3;
    static constexpr uint32_t ApiVersion = 20250603;
    static constexpr std::size_t HeaderSize = 12;
    static constexpr std::size_t RequestHeaderSize = 16;

    // Types 10 to 35 and 48 carry a request id after the header.
    static constexpr bool isRequestScoped(int type) { return (type >= 10 && type <= 35) || type == 48; }
    // Writes the 12 header bytes for a type below 4096 and a time in seconds since the epoch.
    static void writeHeader(uint8_t* out, quint16 type, int64_t seconds);

    // An empty message to receive into.
    Message() = default;
    // A frame of the type with room for `payloadSize` bytes after the header, left to the caller.
    Message(MessageType type, std::size_t payloadSize);
    // A frame of the type carrying the serialised protobuf message after the header.
    Message(MessageType type, const google::protobuf::MessageLite& payload);
    // Takes a received ZeroMQ message over.
    explicit Message(ZMQ::Message&& msg) : m_msg(std::move(msg)) {}
    Message(Message&& other) noexcept = default;
    Message& operator=(Message&& other) noexcept = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    bool valid() const { return m_msg.valid(); }
    int error() const { return m_msg.error(); }
    std::size_t size() const { return m_msg.size(); }
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_msg.data()); }
    uint8_t* data() { return static_cast<uint8_t*>(m_msg.data()); }

    // UNKNOWN for an invalid or short frame and for types above 54.
    MessageType type() const;
    // Bits 11-0 of the first word as written, 0xFFFF for an invalid or short frame.
    int rawType() const;
    // 15 for an invalid or short frame.
    int headerVersion() const;
    // -1 for an invalid or short frame.
    int64_t apiVersion() const;
    // Bytes 12-15 as a signed number; only for frames of at least 16 bytes.
    int32_t requestId() const;
    // From offset 16 for request-scoped types (present from 17 bytes), else from offset 12.
    QByteArrayView payload() const;

    ZMQ::Message& zmq() { return m_msg; }
    // Hands the ZeroMQ message over (to a code-trace record); this object becomes empty.
    ZMQ::Message take() { return std::move(m_msg); }

private:
    void allocate(MessageType type, std::size_t payloadSize);

    ZMQ::Message m_msg;
};

} // namespace Orrery

Q_DECLARE_METATYPE(Orrery::MessageType)
