#pragma once
// The daemon RPC service: a node's login (which enters it into the node registry), the daemon's
// identity, and the node's PHP modules and INI directives.

#include <vrpc_services.h>

namespace VornPHPX {
class IConfig;
}

namespace ZMQ {
class NodeDataCollector;
}

namespace ZMQ::rpc {

// The product release the daemon reports to the nodes (the build's version).
inline constexpr uint32_t ReleaseMajor = ORRERY_RELEASE_MAJOR;
inline constexpr uint32_t ReleaseMinor = ORRERY_RELEASE_MINOR;
inline constexpr uint32_t ReleasePatch = ORRERY_RELEASE_PATCH;

// "major.minor.patch", with ".suffix" when the suffix is not empty.
std::string versionText(const orrery::rpc::v1::VersionInfo& version);

class DaemonService : public orrery::rpc::v1::DaemonService {
public:
    DaemonService(NodeDataCollector* nodes, VornPHPX::IConfig* config) : m_nodes(nodes), m_config(config) {}

    orrery::rpc::Status login(orrery::rpc::CallContext& context, const orrery::rpc::v1::LoginRequest& request,
                              orrery::rpc::v1::LoginReply& reply) override;
    orrery::rpc::Status getInfo(orrery::rpc::CallContext& context, const orrery::rpc::v1::InfoRequest& request,
                                orrery::rpc::v1::InfoReply& reply) override;
    orrery::rpc::Status updateNodeData(orrery::rpc::CallContext& context,
                                       const orrery::rpc::v1::UpdateNodeDataRequest& request,
                                       orrery::rpc::v1::UpdateNodeDataReply& reply) override;

private:
    template <typename Reply>
    void fillIdentity(Reply& reply);

    NodeDataCollector* m_nodes;
    VornPHPX::IConfig* m_config;
};

} // namespace ZMQ::rpc
