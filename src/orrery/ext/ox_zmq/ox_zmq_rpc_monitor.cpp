/*
 * Takes monitoring events from nodes and emits each accepted one as a charged record. As in
 * KiteService, the bounded handler or the plain notify supplies the memory cost, and the overload
 * with the cost does the work. Here the charge comes from the tracker's StorageGate under a single
 * kind for all events, not from admitData.
 */
#include "ox_zmq_rpc_monitor.h"

#include "ox_zmq_request_tracker.h"
#include "ox_zmq_rpc_php.h"

#include "data/memory_cost.h"
#include "data/node_message_shapes.h"

#include <VLogger.h>

namespace ZMQ::rpc {

std::unordered_map<uint32_t, orrery::rpc::Registry::Handler> MonitorService::methods()
{
    namespace pb = orrery::rpc::monitor::v1;
    // Passing the limit's address lets a value set later take effect without building the handler
    // again.
    return {{Notify, boundedNotify<pb::NotifyRequest, pb::NotifyReply>(this, orrery::data::shapes::monitorNotification(),
                                                                      &m_maxRequestDataChars)}};
}

orrery::rpc::Status MonitorService::notify(orrery::rpc::CallContext& context, const orrery::rpc::monitor::v1::NotifyRequest& request,
                                           orrery::rpc::monitor::v1::NotifyReply& reply)
{
    // A request that did not come through the bounded decode is charged from its bytes.
    return notify(context, request,
                  orrery::data::memoryCost(request.SerializeAsString(), orrery::data::shapes::monitorNotification(), m_maxRequestDataChars),
                  reply);
}

// The order matters: the ID is validated, the tracker must accept events for it, the gate must
// grant the cost, and only then is the event built and its type checked. A failure at any step
// returns an error status and emits nothing.
orrery::rpc::Status MonitorService::notify(orrery::rpc::CallContext& context, const orrery::rpc::monitor::v1::NotifyRequest& request,
                                           qint64 cost, orrery::rpc::monitor::v1::NotifyReply&)
{
    if (auto refusal =
            checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid monitoring event request ID"))
        return *refusal;
    const orrery::data::php::RequestId id(request.request_id());
    // Also refused when its start data was: the event would be stored without its request.
    if (!m_tracker.acceptsEvents(id)) {
        VLOG_REFUSED("Monitoring event received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    StorageGate& gate = m_tracker.storage();
    // Peer and request ID go along with the cost, so the gate knows whose event it is asked to
    // admit.
    const Orrery::Charge charge = gate.admit(StorageGate::Kind::MonitoringEvent, cost,
                                               QString::fromStdString(context.peer), id.value());
    // The gate supplies the refusal text for this kind, so the node gets the gate's wording and
    // not one made up here.
    if (!charge)
        return {5, gate.refusal(StorageGate::Kind::MonitoringEvent)};
    const orrery::data::monitor::Event event = charged(orrery::data::monitor::Event(request), charge);
    // The type is known only once the record has been built from the request, which is why this
    // check follows the charge. An event of unknown type is dropped here and does not reach the
    // signal.
    if (event->type == orrery::data::monitor::detail::Event::UnknownType) {
        VLOG_REFUSED("Invalid monitoring event data");
        return {2, "Invalid event data"};
    }
    emit monitor_event(event);
    return orrery::rpc::Status::ok();
}

} // namespace ZMQ::rpc
