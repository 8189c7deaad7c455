#pragma once
// A simulated PHP node that speaks the version-3 RPC protocol: it connects with an offered API
// range, logs in, asks for request ids, reports request data and polls update topics, through
// the RPC framework's node-side client on a real ZeroMQ REQ socket.

#include <vrpc_client.h>

#include "orrery/codetrace.pb.h"
#include "orrery/common.pb.h"
#include "orrery/jobqueue.pb.h"
#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"

#include "node_sim.h"

#include <zmq.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodesim {

constexpr uint32_t kRpcApiVersion = 20260811;

// One call of a node: service, method, request message and attachment frames.
struct RpcCall {
    std::string service;
    uint32_t method = 0;
    std::shared_ptr<const google::protobuf::MessageLite> request;
    std::vector<std::string> attachments;
};

class RpcNode {
public:
    RpcNode(zmq::context_t& context, const std::string& endpoint, int timeoutMs = 5000);

    // Connect with the offered range; `frameworkVersion` is what the node's framework speaks.
    orrery::rpc::Status connect(const std::string& nodeName, const std::string& hostName,
                                uint32_t lo = kRpcApiVersion, uint32_t hi = kRpcApiVersion,
                                uint32_t frameworkVersion = kRpcApiVersion);
    orrery::rpc::Status login(const std::string& nodeName, orrery::rpc::v1::LoginReply* reply = nullptr);
    orrery::rpc::Status updateNodeData(const orrery::rpc::v1::UpdateNodeDataRequest& request);

    // The id, none on a failure status.
    std::optional<int64_t> getRequestId(orrery::rpc::Status* status = nullptr);
    orrery::rpc::Status rinit(int64_t id);
    orrery::rpc::Status notify(const orrery::rpc::php::v1::NotifyRequest& request);
    orrery::rpc::Status rshutdown(int64_t id);
    orrery::rpc::Status monitor(const orrery::rpc::monitor::v1::NotifyRequest& request);
    orrery::rpc::Status kite(const orrery::rpc::kite::v1::NotifyRequest& request);
    orrery::rpc::Status codetrace(const orrery::rpc::codetrace::v1::NotifyRequest& request);
    orrery::rpc::Status upload(const orrery::rpc::codetrace::v1::UploadRequest& request,
                               const std::vector<std::string>& frames);
    orrery::rpc::Status pollUpdates(uint64_t since, uint32_t topics, orrery::rpc::UpdatesReply& reply);
    orrery::rpc::Status call(const RpcCall& call);
    // One operation of the job-queue service (JobQueueService::Method); the response is parsed
    // into `response` when given.
    orrery::rpc::Status jobQueue(uint32_t method, const google::protobuf::MessageLite& request,
                                 google::protobuf::MessageLite* response = nullptr);

    // Plays one whole request: id, start, start data (headers, posted data, superglobals),
    // functions, storage, SQL, a PHP error, a monitoring event, a code trace (request, header,
    // data and additional data uploads of the fixture dump, in frames), end data (response headers and body, changed
    // superglobals) and end. The id, none when a call failed.
    std::optional<int64_t> playRequest();
    // The same request inspected for the API session `kiteToken`, reporting the job `jobId` that
    // it scheduled.
    std::optional<int64_t> playRequest(const std::string& kiteToken, std::optional<int64_t> jobId = std::nullopt);

    orrery::rpc::RpcClient& client() { return m_client; }

private:
    zmq::socket_t m_socket;
    orrery::rpc::RpcClient m_client;
};

// Job-queue selectors and attribute lists of the version-3 protocol.
orrery::rpc::jobqueue::v1::QueueSelector rpcQueue(const JqQueue& queue);
orrery::rpc::jobqueue::v1::JobSelector rpcJob(int64_t id, const std::optional<JqQueue>& queue = std::nullopt);
orrery::rpc::jobqueue::v1::AttrList rpcAttrList(const JqAttrs& attrs);

// Representative payloads of one request (request id filled in).
orrery::rpc::php::v1::NotifyRequest rinitNotification(int64_t id);
orrery::rpc::php::v1::NotifyRequest rinitNotification(int64_t id, const std::string& kiteToken);
orrery::rpc::php::v1::NotifyRequest jobScheduledNotification(int64_t id, int64_t jobId);
orrery::rpc::php::v1::NotifyRequest rshutdownNotification(int64_t id);
// The start data of a request at the current time that carries a traceparent and the superglobal
// _SERVER as an array (REQUEST_METHOD, REQUEST_URI) for the given method and URL.
orrery::rpc::php::v1::NotifyRequest tracedRinitNotification(int64_t id, const std::string& traceparent,
                                                            const std::string& method = "POST",
                                                            const std::string& target = "/index.php?x=1");
// A monitoring event of the type (0 to 5) under the rule name it reports, with its measure:
// milliseconds for slow functions and requests, bytes for memory, the error type of a PHP error.
orrery::rpc::monitor::v1::NotifyRequest monitorNotification(int64_t id, int eventType, const std::string& name,
                                                             int64_t measure = 0);

// The calls that upload a dump over version 3: the header (reason 1 user, 2 event, 3 request), then
// one Upload call for DATA in `dataFrames` attachment frames and one for ADD DATA in `addFrames`
// (a part shorter than that in fewer, at least one).
std::vector<RpcCall> codeTraceCalls(int64_t id, const std::string& dump, int reason = 3, int dataFrames = 3,
                                    int addFrames = 2);

// The calls of one whole request after its id was handed out, from start to end, as
// `RpcNode::playRequest` makes them.
std::vector<RpcCall> requestCalls(int64_t id, const std::string& kiteToken = {},
                                  std::optional<int64_t> jobId = std::nullopt);

} // namespace nodesim
