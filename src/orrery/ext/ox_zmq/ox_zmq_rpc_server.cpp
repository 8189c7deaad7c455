// The socket server's version-3 side: building and tearing down the RPC server with the node
// link's five services, and answering one RPC message.

#include "ox_zmq_socket.h"

#include "ox_zmq_args.h"
#include "ox_zmq_feeds.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_rpc_clients.h"
#include "ox_zmq_rpc_codetrace.h"
#include "ox_zmq_rpc_daemon.h"
#include "ox_zmq_rpc_ivornrpc.h"
#include "ox_zmq_rpc_kite.h"
#include "ox_zmq_rpc_monitor.h"
#include "ox_zmq_rpc_php.h"

#include <VLogger.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ZMQ {

// Registers the five services one after the other, then builds the client provider, the dispatcher
// and the server on top of them. It stops at the first failure and returns false with the services
// made so far still in their holders; finalizeRpcServer can take down such a half-built state,
// because it skips empty holders.
bool SocketServer::initRpcServer()
{
    // The holder owns the service before it is registered, so a failed registration leaks nothing.
    // The registry is given only the raw pointer, so a service must be unregistered before its
    // holder lets it go.
    auto enter = [this](auto& holder, auto* service) {
        holder.reset(service);
        return m_vornRpc->registerService(holder.get());
    };
    if (!enter(m_rpcDaemon, new rpc::DaemonService(m_nodeRegistry.get(), m_config)))
        return false;

    if (!enter(m_rpcPhp, new rpc::PhpService(m_nodeRegistry.get(), m_tracker, m_phpRequest, *m_requestIds)))
        return false;
    // The service copies the number, so a later change of the argument does not reach it. The same
    // holds for the kite and monitor services below.
    m_rpcPhp->setMaxRequestDataChars(m_args->maxRequestDataChars);
    // Relayed through this server's own signals, which carry the legacy path's records to the
    // feed objects: consumers see one stream whatever the node speaks. Direct, so that they
    // leave the worker thread exactly as the legacy path's do, in the order the node sent them.
    auto* php = m_rpcPhp.get();
    connect(php, &rpc::PhpService::rinit, this, &SocketServer::php_rinit, Qt::DirectConnection);
    connect(php, &rpc::PhpService::rinit_data, this, &SocketServer::php_rinit_data, Qt::DirectConnection);
    connect(php, &rpc::PhpService::rshutdown_data, this, &SocketServer::php_rshutdown_data, Qt::DirectConnection);
    connect(php, &rpc::PhpService::rshutdown, this, &SocketServer::php_rshutdown, Qt::DirectConnection);
    connect(php, &rpc::PhpService::php_error, this, &SocketServer::php_error, Qt::DirectConnection);
    connect(php, &rpc::PhpService::superglobals, this, &SocketServer::php_superglobals, Qt::DirectConnection);
    connect(php, &rpc::PhpService::superglobals_changed, this, &SocketServer::php_superglobals_changed, Qt::DirectConnection);
    connect(php, &rpc::PhpService::request_headers, this, &SocketServer::php_request_headers, Qt::DirectConnection);
    connect(php, &rpc::PhpService::post_data, this, &SocketServer::emitPostData, Qt::DirectConnection);
    connect(php, &rpc::PhpService::response_headers, this, &SocketServer::php_response_headers, Qt::DirectConnection);
    connect(php, &rpc::PhpService::response_body, this, &SocketServer::emitResponseBody, Qt::DirectConnection);
    connect(php, &rpc::PhpService::job_scheduled, this, &SocketServer::php_job_scheduled, Qt::DirectConnection);

    if (!enter(m_rpcKite, new rpc::KiteService(m_tracker)))
        return false;
    m_rpcKite->setMaxRequestDataChars(m_args->maxRequestDataChars);
    connect(m_rpcKite.get(), &rpc::KiteService::functions, this, &SocketServer::kite_functions, Qt::DirectConnection);
    connect(m_rpcKite.get(), &rpc::KiteService::storage, this, &SocketServer::kite_storage, Qt::DirectConnection);
    connect(m_rpcKite.get(), &rpc::KiteService::sql_queries, this, &SocketServer::kite_sql_queries, Qt::DirectConnection);

    if (!enter(m_rpcMonitor, new rpc::MonitorService(m_tracker)))
        return false;
    m_rpcMonitor->setMaxRequestDataChars(m_args->maxRequestDataChars);
    connect(m_rpcMonitor.get(), &rpc::MonitorService::monitor_event, this, &SocketServer::monitor_event, Qt::DirectConnection);

    if (!enter(m_rpcCodetrace, new rpc::CodetraceService(m_tracker)))
        return false;
    auto* ct = m_rpcCodetrace.get();
    connect(ct, &rpc::CodetraceService::codetrace_requested, this, &SocketServer::codetrace_requested, Qt::DirectConnection);
    connect(ct, &rpc::CodetraceService::codetrace_header, this, &SocketServer::codetrace_header, Qt::DirectConnection);
    connect(ct, &rpc::CodetraceService::codetrace_data, this, &SocketServer::codetrace_data, Qt::DirectConnection);
    connect(ct, &rpc::CodetraceService::codetrace_add_data, this, &SocketServer::codetrace_add_data, Qt::DirectConnection);
    connect(ct, &rpc::CodetraceService::codetrace_refused, this, &SocketServer::codetrace_refused, Qt::DirectConnection);

    m_rpcClients = std::make_unique<rpc::ClientProvider>(m_nodeRegistry.get(), m_nextRpcClientId);
    orrery::rpc::DispatcherConfig config;
    // The dispatcher is given the provider as a raw pointer, so m_rpcClients has to live as long
    // as the server built from this config. That fixes the order in finalizeRpcServer.
    config.client_provider = m_rpcClients.get();
    config.update_provider = m_vornRpc->updateProvider();
    orrery::transport::ServerConfig serverConfig;
    // Made after the last registration, when the registry already holds the five services, so no
    // call can be served while some of them are still to be added.
    serverConfig.dispatcher = orrery::rpc::Dispatcher::make(config, m_vornRpc->registry());
    auto built = orrery::rpc::ServerBuilder::build(std::move(serverConfig));
    m_rpcServer = std::move(built.server);
    // The builder reports failure by an empty server together with an error text.
    if (!m_rpcServer) {
        VLOG(VLogger::Error, "Failed to initialize the Orrery v3 RPC server: {}", built.error);
        return false;
    }
    VLOG(VLogger::Notice, "Orrery v3 RPC server initialized");
    return true;
}

// Takes things down in the reverse order of initRpcServer. The server goes first, as its
// dispatcher was given the client provider's address and the service registry; only then can the
// provider and the services be destroyed.
void SocketServer::finalizeRpcServer()
{
    m_rpcServer.reset();
    m_rpcClients.reset();
    auto leave = [this](auto& holder) {
        // A holder is empty when the start failed before its service was made, or when this has
        // run before. Unregistering comes before the reset so that the registry is not left with a
        // pointer to a deleted service.
        if (holder) {
            m_vornRpc->unregisterService(holder.get());
            holder.reset();
        }
    };
    leave(m_rpcCodetrace);
    leave(m_rpcMonitor);
    leave(m_rpcKite);
    leave(m_rpcPhp);
    leave(m_rpcDaemon);
    VLOG(VLogger::Notice, "Orrery v3 RPC server finalized");
}

// Turns the message parts into RPC frames, has the server process them and sends back the one
// reply. Returns false when the framework reports a failure, in which case no reply is sent from
// here; otherwise the result is that of the send.
bool SocketServer::handleRpcMessage(Outbound& out, ZMQ::Message&& first, std::vector<ZMQ::Message>&& further)
{
    if (!m_rpcServer) {
        VLOG(VLogger::Warning, "Received a Orrery v3 RPC message but the RPC server is not initialized");
        return sendNack(out, "RPC server not initialized");
    }
    // Named before the frames go: what its service states as a refusal is told once it is answered.
    rpc::CallRefusals::Scope call(m_callRefusals,
                                  std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
    std::vector<orrery::rpc::Frame> frames;
    // Room for the first part and the others, so three further parts reserve four frames and the
    // vector does not grow while they are moved in.
    frames.reserve(1 + further.size());
    auto take = [&frames](ZMQ::Message& msg) {
        // The message handle is moved into the frame first and the wrapper released after it; the
        // wrapper must not be used once its content has gone.
        frames.emplace_back(std::move(*msg.handle()));
        msg.release();
    };
    // The first part goes in front because it carries the call header; the others keep the order
    // in which they arrived.
    take(first);
    for (auto& part : further)
        take(part);

    std::vector<uint8_t> reply;
    orrery::rpc::Status status;
    // The one place where a version-3 decode that cannot allocate is caught: the call is answered
    // as one whose request does not parse, and the daemon goes on.
    const auto outOfMemory = [&] {
        // Counts the failure, replaces whatever the reply held so far and returns an ok status, so
        // that the code below sends this answer instead of dropping the call.
        m_decodeFailures.note("version-3 call");
        const std::string bytes = statusReply(orrery::rpc::codes::MalformedFrame, "Malformed request message");
        reply.assign(bytes.begin(), bytes.end());
        return orrery::rpc::Status::ok();
    };
    // Two exception types are caught because a standard container throws length_error, not
    // bad_alloc, when asked for more than its maximum size. The frames have been moved away by
    // then, so the call cannot be tried again.
    try {
        status = m_rpcServer->process_frames(std::move(frames), reply, out.peer.toStdString());
    } catch (const std::bad_alloc&) {
        status = outOfMemory();
    } catch (const std::length_error&) {
        status = outOfMemory();
    }
    // This status is about processing the frames. The status of the call itself travels in the
    // header of the reply bytes, where call.replied reads it.
    if (!status.isOk()) {
        VLOG(VLogger::Warning, "Failed to process vorn-rpc message frames: {}", status.message);
        return false;
    }
    call.replied(reply);
    ZMQ::Message body(reply.size());
    // The data pointer of an empty vector may be null, and memcpy must not be given one even for
    // zero bytes.
    if (body.valid() && !reply.empty())
        std::memcpy(body.data(), reply.data(), reply.size());
    return sendBody(out, body, true);
}

} // namespace ZMQ
