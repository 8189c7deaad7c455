#include "ox_zmq_rpc_codetrace.h"

#include "ox_zmq_request_tracker.h"
#include "ox_zmq_rpc_php.h"

#include <VLogger.h>

namespace ZMQ::rpc {

namespace pb = orrery::rpc::codetrace::v1;

orrery::rpc::Status CodetraceService::notify(orrery::rpc::CallContext&, const pb::NotifyRequest& request, pb::NotifyReply&)
{
    if (auto refusal =
            checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid Codetrace event request ID"))
        return *refusal;
    const orrery::data::php::RequestId id(request.request_id());
    if (!m_tracker.contains(id)) {
        VLOG(VLogger::Warning, "Codetrace event received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    switch (request.event_case()) {
    case pb::NotifyRequest::kRequested:
        emit codetrace_requested(id);
        break;
    case pb::NotifyRequest::kHeader:
        emit codetrace_header(orrery::data::codetrace::Header(request));
        break;
    default:
        return {6, "Unsupported Codetrace event type"};
    }
    return orrery::rpc::Status::ok();
}

orrery::rpc::Status CodetraceService::upload(orrery::rpc::CallContext& context, const pb::UploadRequest& request,
                                             pb::UploadReply&)
{
    if (context.attachments.empty() || request.frames() != context.attachments.size())
        return {2, "Invalid number of attachment frames"};
    if (auto refusal =
            checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid Codetrace event request ID"))
        return *refusal;
    const orrery::data::php::RequestId id(request.request_id());
    if (!m_tracker.contains(id)) {
        VLOG(VLogger::Warning, "Codetrace upload received for unknown request ID {}", id.value());
        return {5, "Unknown request ID"};
    }
    const auto kind = request.kind_case();
    if (kind != pb::UploadRequest::kData && kind != pb::UploadRequest::kAddData)
        return {2, "Upload request must have either data or add_data"};
    for (auto& frame : context.attachments) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        frame.moveTo(msg);
        if (kind == pb::UploadRequest::kData)
            emit codetrace_data(orrery::data::codetrace::Data(std::move(msg), id));
        else
            emit codetrace_add_data(orrery::data::codetrace::AddData(std::move(msg), id));
        zmq_msg_close(&msg); // emptied by the record, which took the bytes over
    }
    context.attachments.clear();
    return orrery::rpc::Status::ok();
}

} // namespace ZMQ::rpc
