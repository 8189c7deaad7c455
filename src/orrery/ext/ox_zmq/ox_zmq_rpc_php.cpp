#include "ox_zmq_rpc_php.h"

#include "iphprequest.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_request_tracker.h"

#include <VLogger.h>

namespace ZMQ::rpc {

using orrery::rpc::Status;
namespace pb = orrery::rpc::php::v1;
using orrery::data::php::RequestId;

std::optional<Status> checkRequestId(bool present, int64_t value, const char* missing)
{
    if (present && value >= 1 && value <= MaxRequestId)
        return std::nullopt;
    if (!present || value == 0)
        VLOG(VLogger::Warning, missing);
    else
        VLOG(VLogger::Warning, "Request ID {} is outside the IDs 1 to {} that the daemon hands out", value, MaxRequestId);
    return Status{2, "Invalid request ID"};
}

PhpService::PhpService(NodeDataCollector* nodes, RequestTracker& tracker, VornPHPX::IPhpRequest* phpRequest,
                       RequestIdCounter& counter, QObject* parent)
    : QObject(parent), m_nodes(nodes), m_tracker(tracker), m_phpRequest(phpRequest), m_counter(counter)
{
    if (!m_phpRequest)
        VLOG(VLogger::Warning, "IPhpRequest interface is not available, using internal request ID counter");
}

Status PhpService::getRequestId(orrery::rpc::CallContext&, const pb::GetRequestIdRequest&, pb::GetRequestIdReply& reply)
{
    qint64 id = 0;
    if (m_phpRequest) {
        id = m_phpRequest->nextRequestId();
        if (id == 0) {
            VLOG(VLogger::Warning, "Failed to get a valid request ID");
            return {9, "No request ID"};
        }
    } else {
        id = m_counter.next();
    }
    reply.mutable_request_id()->set_value(id);
    return Status::ok();
}

Status PhpService::handleRinit(orrery::rpc::CallContext& context, const pb::RinitRequest& request, pb::RinitReply&)
{
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    if (context.client && m_nodes)
        m_nodes->markNodeActive(context.client->id);
    m_tracker.track(id);
    emit rinit(id);
    return Status::ok();
}

Status PhpService::notify(orrery::rpc::CallContext&, const pb::NotifyRequest& request, pb::NotifyReply&)
{
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    if (!m_tracker.contains(id)) {
        VLOG(VLogger::Warning, "PHP event received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    using orrery::data::php::Superglobals;
    switch (request.event_case()) {
    case pb::NotifyRequest::kRinit: {
        const orrery::data::php::RInit start(request);
        if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id))
            tracked->node = start->node_name;
        emit rinit_data(start);
        const auto& data = request.rinit();
        if (data.has_request()) {
            if (data.request().has_headers())
                emit request_headers(orrery::data::php::RequestHeaders(request, m_maxRequestDataChars));
            if (data.request().has_post_data())
                emit post_data(orrery::data::php::PostData(request, m_maxRequestDataChars));
        }
        if (data.has_superglobals())
            emit superglobals(Superglobals(request, Superglobals::init_t{}, m_maxRequestDataChars));
        break;
    }
    case pb::NotifyRequest::kRshutdown: {
        const auto& data = request.rshutdown();
        if (data.has_response()) {
            if (data.response().has_headers())
                emit response_headers(orrery::data::php::ResponseHeaders(request, m_maxRequestDataChars));
            if (data.response().has_body())
                emit response_body(orrery::data::php::ResponseBody(request, m_maxRequestDataChars));
        }
        if (data.has_superglobals())
            emit superglobals_changed(Superglobals(request, Superglobals::change_t{}, m_maxRequestDataChars));
        emit rshutdown_data(orrery::data::php::RShutdown(request));
        break;
    }
    case pb::NotifyRequest::kError:
        emit php_error(orrery::data::php::ErrorData(request));
        break;
    case pb::NotifyRequest::kJobScheduled:
        emit job_scheduled(id, request.job_scheduled().has_job_info() ? request.job_scheduled().job_info().job_id() : 0);
        break;
    default:
        VLOG(VLogger::Warning, "Unknown PHP event type");
        return {2, "Unknown event type"};
    }
    return Status::ok();
}

Status PhpService::handleRshutdown(orrery::rpc::CallContext&, const pb::RshutdownRequest& request, pb::RshutdownReply&)
{
    if (auto refusal = checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid request ID"))
        return *refusal;
    const RequestId id(request.request_id());
    if (m_tracker.untrack(id)) {
        emit rshutdown(id);
        return Status::ok();
    }
    VLOG(VLogger::Warning, "RSHUTDOWN received for unknown request ID {}", id.value());
    return {5, "Unknown request ID"};
}

} // namespace ZMQ::rpc
