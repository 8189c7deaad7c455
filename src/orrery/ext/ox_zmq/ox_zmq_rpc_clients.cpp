/*
 * Matches a connecting node's vorn-rpc API range with the daemon's and keeps one client record per
 * node name. onConnect settles the name, negotiates the version, then either refreshes the known
 * record under its old id or stores a new one. touch later resolves an id back to its record and
 * passes the sign of life to the node collector, if there is one.
 */
#include "ox_zmq_rpc_clients.h"

#include "ox_utils.h"
#include "ox_zmq_node_data_collector.h"

#include <VLogger.h>

#include <algorithm>

namespace ZMQ::rpc {

orrery::rpc::Status ClientProvider::negotiateApiVersion(orrery::rpc::Client& client)
{
    if (client.api_version_min == 0 || client.api_version_max == 0) {
        VLOG_RATED(m_warnings, "Nodes without a supported vorn-rpc API version", VLogger::Warning,
                   "PHP node '{}' did not provide any supported vorn-rpc API versions", Orrery::log_text(client.node_name));
        return {7, "Client did not provide any supported API versions"};
    }
    // The ranges overlap from lo to hi and the highest shared version wins: a client offering
    // 20260401..20270101 gets 20260811. One starting at 20260901 puts lo above hi and is refused,
    // as is a client whose own minimum exceeds its maximum.
    const uint32_t lo = std::max(client.api_version_min, MinApiVersion);
    const uint32_t hi = std::min(client.api_version_max, MaxApiVersion);
    if (hi < lo) {
        VLOG_RATED(m_warnings, "Nodes without a supported vorn-rpc API version", VLogger::Warning,
                   "PHP node '{}' requested vorn-rpc API {}..{}, but daemon supports {}..{}",
                   Orrery::log_text(client.node_name), client.api_version_min, client.api_version_max, MinApiVersion,
                   MaxApiVersion);
        return {7, "Unsupported API version"};
    }
    client.api_version = hi;
    return orrery::rpc::Status::ok();
}

void ClientProvider::warnOldVersion(const orrery::rpc::Client& client)
{
    if (client.api_version < MaxApiVersion)
        VLOG_RATED(m_warnings, "Nodes on an older vorn-rpc API version", VLogger::Warning,
             "PHP node '{}' (hostname '{}') is using vorn-rpc API version {}, but version {} is expected; some features "
             "may not work properly",
             Orrery::log_text(client.node_name), Orrery::log_text(client.host_name), client.api_version, MaxApiVersion);
}

orrery::rpc::Status ClientProvider::onConnect(orrery::rpc::Client& client)
{
    // The name is the map key, so it is settled before the lookup. api_version is still the value
    // the client arrived with, as negotiation comes later.
    if (client.api_version <= HostNameKeyedApiVersion)
        client.node_name = client.host_name;

    auto it = m_clients.find(client.node_name);
    if (it != m_clients.end()) {
        client.id = it->second.id;
        orrery::rpc::Status status = negotiateApiVersion(client);
        if (!status.isOk()) {
            // Copied first, because erasing the entry destroys the record. If the node returns
            // with a usable version, it gets a new id.
            const uint32_t id = it->second.id;
            m_clients.erase(it);
            if (m_nodes)
                m_nodes->markNodeOffline(id);
            return status;
        }
        orrery::rpc::Client& stored = it->second;
        stored.host_name = client.host_name;
        stored.flags = client.flags;
        if (stored.api_version != client.api_version) {
            stored.api_version = client.api_version;
            VLOG(VLogger::Notice, "PHP node '{}' (hostname: '{}') re-connected using vorn-rpc API version {}",
                 Orrery::log_text(client.node_name), Orrery::log_text(client.host_name), client.api_version);
            warnOldVersion(client);
        }
        return orrery::rpc::Status::ok();
    }

    orrery::rpc::Status status = negotiateApiVersion(client);
    if (!status.isOk())
        return status;
    // Taken after negotiation, so a refused newcomer uses up no id. Once 4294967295 is handed out
    // the counter wraps to 0 and is moved on to 1.
    client.id = m_nextClientId++;
    if (m_nextClientId == 0) // 0 means "no client" on the wire
        m_nextClientId = 1;
    m_clients.emplace(client.node_name, client);
    VLOG(VLogger::Notice, "PHP node '{}' (hostname: '{}') connected using vorn-rpc API version {}",
         Orrery::log_text(client.node_name), Orrery::log_text(client.host_name), client.api_version);
    warnOldVersion(client);
    return orrery::rpc::Status::ok();
}

orrery::rpc::Client* ClientProvider::touch(uint32_t id)
{
    // The map is keyed by name, hence the scan. The returned pointer leads into the map and holds
    // until onConnect erases that entry; inserting others does not move it.
    for (auto& [name, client] : m_clients) {
        if (client.id == id) {
            if (m_nodes)
                m_nodes->touchNode(id);
            return &client;
        }
    }
    return nullptr;
}

} // namespace ZMQ::rpc
