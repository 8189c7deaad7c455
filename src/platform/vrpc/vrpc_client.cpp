/*
 * Sends each call as one ZeroMQ message and blocks until its reply or a time-out. The public calls
 * differ in how they fill the header; exchange does the sending, receiving and decoding for them.
 * The client id that connect stores goes into the headers of later calls, and each decoded reply
 * header refreshes the update state.
 */
#include "vrpc_client.h"

#include <cerrno>

namespace orrery::rpc {

namespace {
// Marks failures found on this side; the peer's own codes arrive in the reply header.
constexpr int32_t TransportFailure = -1;

bool sendBytes(void* socket, const std::string& bytes, bool more)
{
    // An empty frame yields 0 bytes sent, which is a success; only a negative result is an error.
    return zmq_send(socket, bytes.data(), bytes.size(), more ? ZMQ_SNDMORE : 0) >= 0;
}
} // namespace

Status RpcClient::connect(const frame::ConnectRequest& request, frame::ConnectReply* reply)
{
    frame::CallHeader header;
    header.set_method(frame::METHOD_CONNECT);
    frame::ConnectReply out;
    Status status = exchange(header, request, &out, {});
    if (status.isOk())
        m_clientId = out.client_id();
    // Copied on failure too, so the caller has to check the status before using the fields.
    if (reply)
        *reply = out;
    return status;
}

Status RpcClient::call(const std::string& service, uint32_t method, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* reply, const std::vector<std::string>& attachments)
{
    frame::CallHeader header;
    header.set_client_id(m_clientId);
    header.set_service(service);
    header.set_method(method);
    return exchange(header, request, reply, attachments);
}

Status RpcClient::pollUpdates(const UpdatesRequest& request, UpdatesReply& reply)
{
    frame::CallHeader header;
    header.set_client_id(m_clientId);
    header.set_method(frame::METHOD_POLL_UPDATES);
    return exchange(header, request, &reply, {});
}

Status RpcClient::exchange(frame::CallHeader header, const google::protobuf::MessageLite& request,
                           google::protobuf::MessageLite* reply, const std::vector<std::string>& attachments)
{
    header.set_seen_update_id(m_seenUpdateId);
    zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &m_timeoutMs, sizeof m_timeoutMs);
    zmq_setsockopt(m_socket, ZMQ_SNDTIMEO, &m_timeoutMs, sizeof m_timeoutMs);
    // With two attachments the call frame and attachment 0 carry ZMQ_SNDMORE; attachment 1 ends
    // the message, as 1 + 1 < 2 is false.
    if (!sendBytes(m_socket, FrameCodec::encodeCall(header, request), !attachments.empty()))
        return {TransportFailure, zmq_strerror(zmq_errno())};
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (!sendBytes(m_socket, attachments[i], i + 1 < attachments.size()))
            return {TransportFailure, zmq_strerror(zmq_errno())};
    }
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, m_socket, 0) < 0) {
        Status failed{TransportFailure, zmq_strerror(zmq_errno())};
        zmq_msg_close(&msg);
        return failed;
    }
    Frame frame(std::move(msg));
    zmq_msg_close(&msg);
    uint8_t kind = 0;
    frame::ReplyHeader head;
    // A view and not a copy, so frame has to outlive the parsing below.
    std::string_view body;
    if (!FrameCodec::decode(frame.view(), kind, head, body) || kind != FrameCodec::KindReply)
        return {TransportFailure, "Reply is not an RPC frame"};
    // Stored before the body is parsed, so a malformed body or an error status still updates both
    // values.
    m_updateId = head.update_id();
    m_changedTopics = head.changed_topics();
    if (reply && !parseMessage(*reply, body))
        return {TransportFailure, "Malformed reply message"};
    return {head.status_code(), head.status_message()};
}

} // namespace orrery::rpc
