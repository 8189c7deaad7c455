#pragma once
// The node side of the framework: calls over a connected ZeroMQ REQ socket, one reply per call.

#include "vrpc.h"

#include <string>
#include <vector>

namespace orrery::rpc {

class RpcClient {
public:
    // The socket stays owned by the caller.
    explicit RpcClient(void* reqSocket) : m_socket(reqSocket) {}

    // Connects with the offered API range; on success the client id is kept for later calls.
    Status connect(const frame::ConnectRequest& request, frame::ConnectReply* reply = nullptr);
    // Calls one method; the request's bytes go in the first frame, `attachments` as further
    // frames. `reply` may be null.
    Status call(const std::string& service, uint32_t method, const google::protobuf::MessageLite& request,
                google::protobuf::MessageLite* reply, const std::vector<std::string>& attachments = {});
    Status pollUpdates(const UpdatesRequest& request, UpdatesReply& reply);

    uint32_t clientId() const { return m_clientId; }
    void setClientId(uint32_t id) { m_clientId = id; }
    // What the last reply reported about updates.
    uint64_t updateId() const { return m_updateId; }
    uint32_t changedTopics() const { return m_changedTopics; }
    void setSeenUpdateId(uint64_t id) { m_seenUpdateId = id; }
    // Time-out for the call's send and for its reply, milliseconds: a REQ socket whose peer dropped
    // the connection has no pipe to send on until it reconnects, and would wait for it forever.
    void setTimeout(int ms) { m_timeoutMs = ms; }

private:
    Status exchange(frame::CallHeader header, const google::protobuf::MessageLite& request,
                    google::protobuf::MessageLite* reply, const std::vector<std::string>& attachments);

    void* m_socket;
    uint32_t m_clientId = 0;
    uint64_t m_seenUpdateId = 0;
    uint64_t m_updateId = 0;
    uint32_t m_changedTopics = 0;
    int m_timeoutMs = 5000;
};

} // namespace orrery::rpc
