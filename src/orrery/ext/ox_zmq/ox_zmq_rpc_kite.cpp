/*
 * Receives function statistics, user storage and SQL activity for a tracked request and passes
 * them on as charged records. The handler from methods() decodes within the data bound and
 * supplies the memory cost; the plain notify works the cost out itself. Both end in the overload
 * with the cost, which checks the request ID, has the tracker admit the data and then emits the
 * signal that fits the payload.
 */
#include "ox_zmq_rpc_kite.h"

#include "ox_zmq_request_tracker.h"
#include "ox_zmq_rpc_php.h"

#include "data/memory_cost.h"
#include "data/node_message_shapes.h"

#include <VLogger.h>

namespace ZMQ::rpc {

std::unordered_map<uint32_t, orrery::rpc::Registry::Handler> KiteService::methods()
{
    namespace pb = orrery::rpc::kite::v1;
    // The limit is passed by address, not by value, so it can still be changed through
    // setMaxRequestDataChars after the handler is made.
    return {{Notify, boundedNotify<pb::NotifyRequest, pb::NotifyReply>(this, orrery::data::shapes::kiteNotification(),
                                                                      &m_maxRequestDataChars)}};
}

orrery::rpc::Status KiteService::notify(orrery::rpc::CallContext& context, const orrery::rpc::kite::v1::NotifyRequest& request,
                                        orrery::rpc::kite::v1::NotifyReply& reply)
{
    // A request that did not come through the bounded decode is charged from its bytes.
    return notify(context, request,
                  orrery::data::memoryCost(request.SerializeAsString(), orrery::data::shapes::kiteNotification(), m_maxRequestDataChars),
                  reply);
}

// Nothing is emitted unless the ID is valid, the tracker knows it and the cost is admitted. The
// payload case is added to 2000 to form the kind: case 3 is admitted as 2003, an unset payload as
// 2000.
orrery::rpc::Status KiteService::notify(orrery::rpc::CallContext& context, const orrery::rpc::kite::v1::NotifyRequest& request,
                                        qint64 cost, orrery::rpc::kite::v1::NotifyReply&)
{
    if (auto refusal =
            checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid Kite event request ID"))
        return *refusal;
    const orrery::data::php::RequestId id(request.request_id());
    if (!m_tracker.contains(id)) {
        VLOG_REFUSED("Kite event received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    using Req = orrery::rpc::kite::v1::NotifyRequest;
    // Kinds of their own, apart from the legacy message types and the PHP service's.
    RequestTracker::Admitted admitted =
        m_tracker.admitData(id, 2000 + int(request.payload_case()), cost, false,
                            QString::fromStdString(context.peer));
    // An empty charge means the tracker refused the data; its own refusal text goes back to the
    // node.
    if (!admitted.charge)
        return {5, admitted.refusal};
    const Orrery::Charge charge = std::move(admitted.charge);
    // The record is built only after admission, so refused data is never converted into one.
    switch (request.payload_case()) {
    case Req::kFunctions:
        emit functions(charged(orrery::data::kite::Functions(request), charge));
        break;
    case Req::kStorage:
        emit storage(charged(orrery::data::kite::Storage(request), charge));
        break;
    case Req::kSqlQueries:
        emit sql_queries(charged(orrery::data::kite::SqlQueries(request), charge));
        break;
    // An unset or unknown payload gets this far because admission does not depend on a known case;
    // no record is built and no signal goes out.
    default:
        VLOG_REFUSED("Unknown Kite event type");
        return {2, "Unknown event type"};
    }
    return orrery::rpc::Status::ok();
}

} // namespace ZMQ::rpc
