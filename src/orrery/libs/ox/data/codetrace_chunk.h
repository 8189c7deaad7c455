#pragma once
// Code-trace dump chunks (trace data and additional data). A chunk owns the ZeroMQ message it
// arrived in and points into it: no byte is copied between the socket and the dump file.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "data/zmq_message.h"
#include "ox_export.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>

#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace orrery::data::codetrace {

// Bytes of chunks that are alive (received, not yet written and released), counted by their
// receiver so that what waits between threads stays bounded.
using InFlight = std::shared_ptr<std::atomic<int64_t>>;

namespace detail {

struct OX_EXPORT Chunk : public QSharedData {
    php::RequestId request_id;
    const char* payload_data = nullptr;
    std::size_t payload_size = 0;
    bool more = false;
    zmq_msg_t message;
    // Given back the payload's size when the chunk goes.
    InFlight in_flight;

    Chunk();
    // Legacy frame: the chunk starts `offset` bytes into the frame (after header and request id).
    Chunk(ZMQ::Message msg, php::RequestId id, int64_t offset, InFlight counter = {});
    // RPC attachment frame: the whole frame is the chunk. The message is moved from.
    Chunk(zmq_msg_t&& msg, php::RequestId id, InFlight counter = {});
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk();

    QByteArrayView payload() const { return {payload_data, qsizetype(payload_size)}; }
};

struct OX_EXPORT Data : public Chunk {
    using Chunk::Chunk;
};

struct OX_EXPORT AddData : public Chunk {
    using Chunk::Chunk;
};

} // namespace detail

class OX_EXPORT Data : public SharedRecord<detail::Data> {
public:
    using SharedRecord::SharedRecord;
    Data(ZMQ::Message msg, php::RequestId id, int64_t offset, InFlight counter = {})
        : SharedRecord(new detail::Data(std::move(msg), id, offset, std::move(counter))) {}
    Data(zmq_msg_t&& msg, php::RequestId id, InFlight counter = {})
        : SharedRecord(new detail::Data(std::move(msg), id, std::move(counter))) {}
};

class OX_EXPORT AddData : public SharedRecord<detail::AddData> {
public:
    using SharedRecord::SharedRecord;
    AddData(ZMQ::Message msg, php::RequestId id, int64_t offset, InFlight counter = {})
        : SharedRecord(new detail::AddData(std::move(msg), id, offset, std::move(counter))) {}
    AddData(zmq_msg_t&& msg, php::RequestId id, InFlight counter = {})
        : SharedRecord(new detail::AddData(std::move(msg), id, std::move(counter))) {}
};

} // namespace orrery::data::codetrace

Q_DECLARE_METATYPE(orrery::data::codetrace::Data)
Q_DECLARE_METATYPE(orrery::data::codetrace::AddData)
