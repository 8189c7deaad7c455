/*
 * Answers a node's login, its query for the daemon's identity, and its reports of PHP modules and
 * INI directives. Login enters the node into the NodeDataCollector, and the collector's answer
 * decides whether the reply asks for node data; updateNodeData then files what the node sends
 * under the same client id. Collector and config may both be null, in which case the calls still
 * succeed without registering or storing anything, or without the system UUID.
 */
#include "ox_zmq_rpc_daemon.h"

#include "iconfig.h"
#include "ox_utils.h"
#include "ox_zmq_node_data_collector.h"

#include <VLogger.h>

namespace ZMQ::rpc {

std::string versionText(const orrery::rpc::v1::VersionInfo& version)
{
    std::string text = fmt::format("{}.{}.{}", version.major(), version.minor(), version.patch());
    if (!version.suffix().empty())
        text += "." + version.suffix();
    return text;
}

// Serves both LoginReply and InfoReply, which share these field names. The definition can stay out
// of the header because both callers are in this translation unit.
template <typename Reply>
void DaemonService::fillIdentity(Reply& reply)
{
    auto* version = reply.mutable_daemon_version();
    version->set_major(ReleaseMajor);
    version->set_minor(ReleaseMinor);
    version->set_patch(ReleasePatch);
    if (m_config)
        reply.set_system_uuid(m_config->systemUuid().toStdString());
}

orrery::rpc::Status DaemonService::login(orrery::rpc::CallContext& context, const orrery::rpc::v1::LoginRequest& request,
                                         orrery::rpc::v1::LoginReply& reply)
{
    // A login without a client record is still answered: it is logged with id 0 and host
    // "unknown", and is not registered.
    const uint32_t id = context.client ? context.client->id : 0;
    const std::string host = context.client ? context.client->host_name : std::string("unknown");
    if (!request.node_name().empty() && VLogger::admits(VLogger::Notice)) {
        VLOG(VLogger::Notice,
             "PHP node '{}' (hostname: '{}') logged in: PHP version '{}', Orrery extension version '{}', id: {}",
             Orrery::log_text(request.node_name()), Orrery::log_text(host),
             Orrery::log_text(versionText(request.php_version())),
             Orrery::log_text(versionText(request.extension_version())), id);
    }
    fillIdentity(reply);
    if (context.client && !request.node_name().empty() && m_nodes) {
        // The name comes from the client record, not from the request: for nodes up to
        // HostNameKeyedApiVersion, onConnect has replaced it with the host name, so it can differ
        // from the name logged above.
        NodeClientInfo info;
        info.id = context.client->id;
        info.nodeName = context.client->node_name;
        info.hostName = context.client->host_name;
        info.apiVersion = context.client->api_version;
        // The mutable accessor is called for its effect alone: it marks the empty sub-message as
        // present, and that presence is the signal to the node.
        if (m_nodes->registerNode(info, request))
            reply.mutable_node_data_trigger();
    }
    return orrery::rpc::Status::ok();
}

orrery::rpc::Status DaemonService::getInfo(orrery::rpc::CallContext&, const orrery::rpc::v1::InfoRequest&,
                                           orrery::rpc::v1::InfoReply& reply)
{
    fillIdentity(reply);
    return orrery::rpc::Status::ok();
}

orrery::rpc::Status DaemonService::updateNodeData(orrery::rpc::CallContext& context,
                                                  const orrery::rpc::v1::UpdateNodeDataRequest& request,
                                                  orrery::rpc::v1::UpdateNodeDataReply&)
{
    // The updates below dereference context.client, so this check has to stay ahead of them.
    if (!context.negotiated())
        return {orrery::rpc::codes::Unauthenticated, "Client is not authenticated"};
    if (m_nodes) {
        // Each part is optional, and an absent one leaves what the collector holds for the node
        // untouched.
        if (request.has_modules())
            m_nodes->updateNodeExtensions(context.client->id, request.modules());
        if (request.has_ini_directives())
            m_nodes->updateNodeIniDirectives(context.client->id, request.ini_directives());
    }
    return orrery::rpc::Status::ok();
}

} // namespace ZMQ::rpc
