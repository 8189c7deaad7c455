#pragma once
// The node link's client provider: negotiates the vorn-rpc API version of every connecting
// node, hands out client ids and finds the client of each call again.

#include <ox_rate_warning.h>
#include <vrpc.h>

#include <QtGlobal>

#include <set>
#include <string>
#include <unordered_map>

namespace ZMQ {
class NodeDataCollector;
}

namespace ZMQ::rpc {

class ClientProvider : public orrery::rpc::ClientProvider {
public:
    static constexpr uint32_t MinApiVersion = 20260313;
    static constexpr uint32_t MaxApiVersion = 20260811;
    // Nodes that arrive with this version or an older one are known by their host name.
    static constexpr uint32_t HostNameKeyedApiVersion = 20260510;

    // `nextClientId` outlives the provider (the socket server keeps it), so that a rebuilt RPC
    // server never hands out an id that a node may still use.
    ClientProvider(NodeDataCollector* nodes, quint32& nextClientId) : m_nodes(nodes), m_nextClientId(nextClientId) {}

    orrery::rpc::Status onConnect(orrery::rpc::Client& client) override;
    orrery::rpc::Client* touch(uint32_t id) override;

private:
    orrery::rpc::Status negotiateApiVersion(orrery::rpc::Client& client);
    void warnOldVersion(const orrery::rpc::Client& client);

    NodeDataCollector* m_nodes;
    quint32& m_nextClientId;
    std::unordered_map<std::string, orrery::rpc::Client> m_clients;
    // Negotiations a node can repeat per call: told once per interval for each kind, with the count.
    Orrery::RateWarning m_warnings{std::string()};
};

} // namespace ZMQ::rpc
