#pragma once
// Version-3 nodes uploading whole traced requests, as the code-tracing end-to-end tests and the
// pipeline benchmark drive them: what each node was told.

#include "node_sim.h"
#include "node_sim_rpc.h"

#include <QList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace cttest {

// One traced request, whole: its id, start and start data, the code trace (request, header, data
// and additional data in frames), its end data and end. The id once every call was acknowledged.
inline std::optional<int64_t> uploadTracedRequest(nodesim::RpcNode& node,
                                                  const std::function<std::string(uint32_t id)>& dump)
{
    const auto id = node.getRequestId();
    if (!id || !node.rinit(*id).isOk() || !node.notify(nodesim::rinitNotification(*id)).isOk())
        return std::nullopt;
    bool ok = true;
    for (const nodesim::RpcCall& call : nodesim::codeTraceCalls(*id, dump(uint32_t(*id))))
        ok = node.call(call).isOk() && ok;
    ok = node.notify(nodesim::rshutdownNotification(*id)).isOk() && ok;
    ok = node.rshutdown(*id).isOk() && ok;
    return ok ? id : std::nullopt;
}

// What the nodes were told: the requests whose every call was acknowledged, and those refused.
struct Uploads {
    std::mutex mutex;
    QList<int64_t> acknowledged;
    std::atomic<int> refused{0};

    // One node named `name` uploading until `stop`, or `count` requests when it is above 0.
    void node(zmq::context_t& context, const std::string& endpoint, const std::string& name,
              const std::atomic<bool>& stop, const std::function<std::string(uint32_t)>& dump, int count = 0)
    {
        nodesim::RpcNode rpc(context, endpoint, 30000);
        if (!rpc.connect(name, name).isOk()) {
            ++refused;
            return;
        }
        for (int done = 0; !stop && (count <= 0 || done < count); ++done) {
            const auto id = uploadTracedRequest(rpc, dump);
            if (!id) {
                ++refused;
                continue;
            }
            std::lock_guard lock(mutex);
            acknowledged << *id;
        }
    }
};

} // namespace cttest
