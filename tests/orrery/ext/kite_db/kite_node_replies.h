#pragma once
// What the simulated nodes of the request-inspection tests get back, for assertions that never use
// a reply that did not come, and the waits those tests allow a daemon on a loaded machine.

#include "node_sim.h"

#include <optional>
#include <vector>

namespace kitetest {

// How long a node waits for each reply, and a test for what it checks: a reply or a stored row
// later than this is a fault, not the machine's load.
constexpr int k_reply_wait_ms = 120000;
constexpr int k_store_wait_ms = 120000;

// The type of a reply; NoReply when none came in time.
constexpr int NoReply = -1;

inline int reply_type(const std::optional<nodesim::Reply>& reply)
{
    return reply ? int(reply->type()) : NoReply;
}

// Whether every message of a played script was answered in time.
inline bool all_answered(const std::vector<std::optional<nodesim::Reply>>& replies)
{
    for (const auto& reply : replies) {
        if (!reply)
            return false;
    }
    return !replies.empty();
}

} // namespace kitetest
