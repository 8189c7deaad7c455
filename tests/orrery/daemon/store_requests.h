#pragma once
// One inspected request as the stop and fault tests' and the stop_under_load bench's nodes send it:
// the node simulator's whole request (start data, inspection data, a PHP error, end data) without
// its code trace and its monitoring event, and instead two monitoring events that the sample rules
// keep (a slow request, a PHP error), before the end data.

#include "node_sim_rpc.h"

#include <vrpc_services.h>

#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace storetest {

// The monitoring events of each request below: what a request's events are counted against.
inline constexpr int64_t monitoring_events_per_request = 2;

inline std::vector<nodesim::RpcCall> inspected_request(int64_t id, const std::string& kite_token)
{
    using Monitor = orrery::rpc::monitor::v1::MonitorService;
    std::vector<nodesim::RpcCall> calls;
    for (nodesim::RpcCall& call : nodesim::requestCalls(id, kite_token))
        if (call.service != orrery::rpc::codetrace::v1::CodetraceService::ServiceName && call.service != Monitor::ServiceName)
            calls.push_back(std::move(call));
    static constexpr std::tuple<int, const char*, int64_t> kept[] = {{2, "Slow Request Execution", 6000},
                                                                      {4, "PHP Error", 2}};
    static_assert(std::size(kept) == monitoring_events_per_request);
    std::vector<nodesim::RpcCall> events;
    for (const auto& [type, rule, measure] : kept)
        events.push_back({Monitor::ServiceName, Monitor::Notify,
                          std::make_shared<orrery::rpc::monitor::v1::NotifyRequest>(
                              nodesim::monitorNotification(id, type, rule, measure)),
                          {}});
    // The last two calls are the end data and the end.
    calls.insert(calls.end() - 2, events.begin(), events.end());
    return calls;
}

} // namespace storetest
