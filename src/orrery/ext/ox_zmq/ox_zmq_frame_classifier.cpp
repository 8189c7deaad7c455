/*
 * Sorts the first body frame of a node's message by its leading bytes: RPC messages are told by
 * their magic, other frames by their legacy type number. isLargeRequestData() builds on isRpc(),
 * which builds on looksRpc(), and a frame below the pool size is never given to the pool.
 */
#include "ox_zmq_frame_classifier.h"

#include <ox_legacy_message.h>
#include <vrpc_services.h>

#include <string>
#include <string_view>

namespace ZMQ {

// The length test comes first, so that a short frame is not read past its end; isRpc() relies on
// it for bytes 2 and 3.
bool FrameClassifier::looksRpc(const uint8_t* bytes, std::size_t size)
{
    return size >= 8 && bytes[0] == 'O' && bytes[1] == 'R';
}

bool FrameClassifier::isRpc(const uint8_t* bytes, std::size_t size)
{
    return looksRpc(bytes, size) && bytes[2] == 1 && bytes[3] <= 1;
}

bool FrameClassifier::isLargeRequestData(const Message& first)
{
    const std::size_t size = first.size();
    if (size < PoolMessageBytes)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(first.data());
    if (isRpc(bytes, size)) {
        // Only the node link's own request-data services: the others' handlers stay on the worker.
        orrery::rpc::frame::CallHeader header;
        uint8_t kind = 0;
        std::string_view body;
        if (!orrery::rpc::FrameCodec::decode({reinterpret_cast<const char*>(bytes), size}, kind, header, body))
            return false;
        const std::string& service = header.service();
        // Node data and job-queue calls too: a node can make them of many small entries.
        return service == orrery::rpc::php::v1::PhpService::ServiceName ||
               service == orrery::rpc::kite::v1::KiteService::ServiceName ||
               service == orrery::rpc::monitor::v1::MonitorService::ServiceName ||
               service == orrery::rpc::v1::DaemonService::ServiceName ||
               service == orrery::rpc::jobqueue::v1::JobQueueService::ServiceName;
    }
    if (size < Orrery::Message::HeaderSize)
        return false;
    // Big-endian, with the top four bits dropped: bytes 0x30 0x0A give 0x300A, then 0x00A, type
    // 10.
    const int type = ((int(bytes[0]) << 8) | bytes[1]) & 0x0FFF;
    return type >= int(Orrery::MessageType::RINIT) && type <= int(Orrery::MessageType::CT_HEADER);
}

} // namespace ZMQ
