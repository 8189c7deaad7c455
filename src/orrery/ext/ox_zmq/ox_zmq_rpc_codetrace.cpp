#include "ox_zmq_rpc_codetrace.h"

#include "ox_zmq_request_tracker.h"
#include "ox_zmq_rpc_php.h"

#include <VLogger.h>

namespace ZMQ::rpc {

namespace pb = orrery::rpc::codetrace::v1;

orrery::rpc::Status CodetraceService::notify(orrery::rpc::CallContext& context, const pb::NotifyRequest& request, pb::NotifyReply&)
{
    if (auto refusal =
            checkRequestId(request.has_request_id(), request.request_id().value(), "Invalid Codetrace event request ID"))
        return *refusal;
    const orrery::data::php::RequestId id(request.request_id());
    const RequestTracker::TrackedRequest* tracked = m_tracker.heard(id);
    // Warned about at most once per interval: a broken node sends them in floods.
    if (!tracked)
        return {5, *m_tracker.dumps().refuseUnknown(id.value()).refusal};
    switch (request.event_case()) {
    case pb::NotifyRequest::kRequested:
        emit codetrace_requested(id);
        break;
    case pb::NotifyRequest::kHeader: {
        // Without its start the dump could not be catalogued: it is refused as the request's
        // later data is after a start that was refused and not sent again.
        if (!(tracked->flags & RequestTracker::StartTaken))
            return {5, *m_tracker.dumps().refuseUnknown(id.value()).refusal};
        orrery::data::codetrace::Header header(request);
        const auto verdict = m_tracker.dumps().admitHeader(tracked->node, header, QString::fromStdString(context.peer));
        if (verdict.evicted)
            emit codetrace_refused(orrery::data::php::RequestId(*verdict.evicted));
        if (verdict.refusal)
            return {5, *verdict.refusal};
        header.hold(verdict.place);
        emit codetrace_header(header);
        break;
    }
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
    if (!m_tracker.heard(id))
        return {5, *m_tracker.dumps().refuseUnknown(id.value()).refusal};
    const auto kind = request.kind_case();
    if (kind != pb::UploadRequest::kData && kind != pb::UploadRequest::kAddData)
        return {2, "Upload request must have either data or add_data"};
    const bool add = kind == pb::UploadRequest::kAddData;
    DumpIntake& dumps = m_tracker.dumps();
    // The call is taken or refused whole, before a frame goes on: a part refused midway would
    // leave the consumer half a call.
    qint64 size = 0;
    for (const auto& frame : context.attachments)
        size += qint64(frame.size());
    if (const auto verdict = dumps.admitChunk(id.value(), add, size, true); verdict.refusal) {
        if (verdict.rollBack)
            emit codetrace_refused(id);
        return {5, *verdict.refusal};
    }
    for (auto& frame : context.attachments) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        frame.moveTo(msg);
        if (add)
            emit codetrace_add_data(orrery::data::codetrace::AddData(std::move(msg), id, dumps.inFlight()));
        else
            emit codetrace_data(orrery::data::codetrace::Data(std::move(msg), id, dumps.inFlight()));
        zmq_msg_close(&msg); // emptied by the record, which took the bytes over
    }
    context.attachments.clear();
    return orrery::rpc::Status::ok();
}

} // namespace ZMQ::rpc
