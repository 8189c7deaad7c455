/*
 * Answers the calls a PHP node makes over the life of a request: handing out an id, starting the
 * request, delivering its events and ending it. The request tracker is the shared state: a start
 * puts the id in, events are taken only for ids it contains, and the end takes the id out. An
 * event's bytes are bounded and decoded with the link lock let go, then checked against the
 * tracker, charged to storage and emitted as signals. Refusals are stated through VLOG_REFUSED or
 * carried in the returned status.
 */
#include "ox_zmq_rpc_php.h"

#include "ox_zmq_link_lock.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_request_tracker.h"

#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "data/php_bounded_decoder.h"
#include "data/wire_cutter.h"

#include <VLogger.h>

namespace ZMQ::rpc {

using orrery::rpc::Status;
namespace pb = orrery::rpc::php::v1;
using orrery::data::php::RequestId;

std::optional<Status> checkRequestId(bool present, int64_t value, const char* missing)
{
    if (present && value >= 1 && value <= MaxRequestId)
        return std::nullopt;
    // Zero is told like an absent id, because an unset protobuf number also reads as 0. A present
    // value of -5 gets the second message, which names it. The node receives the same status 2 in
    // both cases.
    if (!present || value == 0)
        VLOG_REFUSED(missing);
    else
        VLOG_REFUSED("Request ID {} is outside the IDs 1 to {} that the daemon hands out", value, MaxRequestId);
    return Status{2, "Invalid request ID"};
}

unsigned int takeRequestId(VornPHPX::IPhpRequest& ids)
{
    // Held until the function returns, so the id is fetched before the link lock is taken again.
    const LinkLock::Outside outside;
    return ids.nextRequestId();
}

// The counter is kept by address when no interface is given, so it must outlive the service. The
// data bound starts as unbounded and holds only once setMaxRequestDataChars has been called.
PhpService::PhpService(NodeDataCollector* nodes, RequestTracker& tracker, VornPHPX::IPhpRequest* phpRequest,
                       RequestIdCounter& counter, QObject* parent)
    : QObject(parent), m_nodes(nodes), m_tracker(tracker), m_ids(phpRequest ? phpRequest : &counter)
{
    if (!phpRequest)
        VLOG(VLogger::Warning, "IPhpRequest interface is not available, using internal request ID counter");
}

Status PhpService::getRequestId(orrery::rpc::CallContext&, const pb::GetRequestIdRequest&, pb::GetRequestIdReply& reply)
{
    const unsigned int id = takeRequestId(*m_ids);
    // An id of 0 means that the source had none to give; the reply then stays without an id and
    // the status alone tells the node.
    if (id == 0) {
        VLOG(VLogger::Warning, "Failed to get a valid request ID");
        return {9, "No request ID"};
    }
    reply.mutable_request_id()->set_value(id);
    return Status::ok();
}

// The rinit signal goes out only after the tracker has taken the id, so a refused start is not
// announced to the receivers. The node is marked active before that, even when the tracker then
// refuses the request.
Status PhpService::handleRinit(orrery::rpc::CallContext& context, const pb::RinitRequest& request, pb::RinitReply&)
{
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    if (context.client && m_nodes)
        m_nodes->markNodeActive(context.client->id);
    if (!m_tracker.track(id, QString::fromStdString(context.peer)))
        return {5, m_tracker.storage().refusal(StorageGate::Kind::RequestData)};
    emit rinit(id);
    return Status::ok();
}

// Works in a fixed order: measure, cut and decode the bytes without the lock, check the id and the
// event kind, get the charge, then emit. Each check returns before the first signal, so a refused
// notification emits nothing.
Status PhpService::notify(orrery::rpc::CallContext& context, std::string_view bytes, pb::NotifyReply&)
{
    // An error event's stack frames and their arguments are held to the bound first; the start and
    // end data are decoded under it by the bounded decoder. Both run outside the link lock: other
    // nodes' messages go on while a large notification is decoded.
    std::string cut;
    // Each of these guards is declared after the object it refers to. Locals are destroyed in
    // reverse order, so the guard ends while its object still exists; swapping the two
    // declarations would break that.
    const LinkLock::FreedOutside freedCut(cut);
    std::optional<orrery::data::php::BoundedDecoder::Notification> decoded;
    const LinkLock::FreedOutside freedDecoded(decoded);
    qint64 cost = 0;
    {
        const LinkLock::Outside outside;
        // The charge's walk ends at the data bound, but that may still be many entries: not under
        // the lock either.
        cost = orrery::data::memoryCost(bytes, orrery::data::shapes::phpNotification(), m_maxRequestDataChars);
        // The cost above is taken from the bytes as received, before this step can shorten them.
        // On Cut the view is pointed at the string `cut`, which is why that string is declared
        // outside the block. On Whole the original bytes are decoded without a copy.
        switch (orrery::data::WireCutter(m_maxRequestDataChars).cut(bytes, orrery::data::shapes::phpErrorNotification(), cut)) {
        case orrery::data::WireCutter::Result::Whole:
            break;
        case orrery::data::WireCutter::Result::Cut:
            bytes = cut;
            break;
        case orrery::data::WireCutter::Result::Malformed:
            return {orrery::rpc::codes::MalformedFrame, "Malformed request message"};
        }
        decoded = orrery::data::php::BoundedDecoder(m_maxRequestDataChars).notification(bytes);
    }
    if (!decoded)
        return {orrery::rpc::codes::MalformedFrame, "Malformed request message"};
    // A reference into `decoded`, which must stay alive and unmoved until the last emit below.
    const pb::NotifyRequest& request = decoded->message;
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    // Asked after the decode and not before it: the lock was let go meanwhile, so an earlier
    // answer could be out of date by now.
    if (!m_tracker.contains(id)) {
        VLOG_REFUSED("PHP event received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    // Unknown kinds are turned away before storage is asked, so no charge is taken for an event
    // that would not be emitted.
    switch (request.event_case()) {
    case pb::NotifyRequest::kRinit:
    case pb::NotifyRequest::kRshutdown:
    case pb::NotifyRequest::kError:
    case pb::NotifyRequest::kJobScheduled:
        break;
    default:
        VLOG_REFUSED("Unknown PHP event type");
        return {2, "Unknown event type"};
    }
    // The request data waits for storage; a job's id is bookkeeping and always taken.
    Orrery::Charge charge;
    // The kind is 1000 plus the event case: a case numbered 2 would be admitted as 1002. A
    // scheduled job skips this step and leaves the charge empty.
    if (request.event_case() != pb::NotifyRequest::kJobScheduled) {
        // Kinds of their own, apart from the legacy message types.
        RequestTracker::Admitted admitted = m_tracker.admitData(id, 1000 + int(request.event_case()), cost,
                                                                request.event_case() == pb::NotifyRequest::kRshutdown,
                                                                QString::fromStdString(context.peer));
        if (!admitted.charge)
            return {5, admitted.refusal};
        charge = std::move(admitted.charge);
    }
    switch (request.event_case()) {
    case pb::NotifyRequest::kRinit: {
        // The records made from one notification all take the same charge, since the cost was
        // measured once for the whole message.
        const orrery::data::php::RInit start = charged(orrery::data::php::RInit(request), charge);
        // The tracked entry learns the node name before the start record goes out. The lookup can
        // give null, and then only this step is skipped.
        if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id))
            RequestTracker::started(*tracked, start->node_name);
        emit rinit_data(start);
        if (decoded->request_headers)
            emit request_headers(charged(*decoded->request_headers, charge));
        if (decoded->post_data)
            emit post_data(charged(*decoded->post_data, charge));
        if (decoded->superglobals)
            emit superglobals(charged(*decoded->superglobals, charge));
        break;
    }
    case pb::NotifyRequest::kRshutdown:
        if (decoded->response_headers)
            emit response_headers(charged(*decoded->response_headers, charge));
        if (decoded->response_body)
            emit response_body(charged(*decoded->response_body, charge));
        if (decoded->superglobals_changed)
            emit superglobals_changed(charged(*decoded->superglobals_changed, charge));
        // The end record goes last, so a directly connected receiver already has the response
        // headers, body and changed superglobals when it arrives.
        emit rshutdown_data(charged(orrery::data::php::RShutdown(request), charge));
        break;
    case pb::NotifyRequest::kError:
        emit php_error(charged(orrery::data::php::ErrorData(request), charge));
        break;
    case pb::NotifyRequest::kJobScheduled:
        // A job without job info is passed on with job id 0.
        emit job_scheduled(id, request.job_scheduled().has_job_info() ? request.job_scheduled().job_info().job_id() : 0);
        break;
    default:
        VLOG_REFUSED("Unknown PHP event type");
        return {2, "Unknown event type"};
    }
    return Status::ok();
}

Status PhpService::handleRshutdown(orrery::rpc::CallContext&, const pb::RshutdownRequest& request, pb::RshutdownReply&)
{
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    // Removing the id decides the answer: a second end for the same id finds nothing to remove,
    // emits no signal and gets status 5.
    if (m_tracker.untrack(id)) {
        emit rshutdown(id);
        return Status::ok();
    }
    VLOG_REFUSED("RSHUTDOWN received for unknown request ID {}", id.value());
    return {5, "Unknown request ID"};
}

} // namespace ZMQ::rpc
