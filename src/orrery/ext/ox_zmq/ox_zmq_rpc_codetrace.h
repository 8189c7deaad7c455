/*
 * Turns a node's code-trace calls into Qt signals: notify handles the trace request and the dump
 * header, upload the dump's data. Both look the request ID up in the shared RequestTracker first,
 * and its dump intake decides whether a header or chunk is admitted before a signal goes out.
 */
#pragma once
// The code-trace service of version-3 nodes: trace requests, dump headers, and dump data whose
// frames travel on inside the records without being copied.

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_request_id.h"

#include <ox_refusal_log.h>
#include <vrpc_services.h>

#include <QObject>

namespace ZMQ {
class RequestTracker;
}

namespace ZMQ::rpc {

class CodetraceService : public QObject, public orrery::rpc::codetrace::v1::CodetraceService {
    Q_OBJECT
public:
    explicit CodetraceService(RequestTracker& tracker, QObject* parent = nullptr) : QObject(parent), m_tracker(tracker) {}

    orrery::rpc::Status notify(orrery::rpc::CallContext& context, const orrery::rpc::codetrace::v1::NotifyRequest& request,
                               orrery::rpc::codetrace::v1::NotifyReply& reply) override;
    orrery::rpc::Status upload(orrery::rpc::CallContext& context, const orrery::rpc::codetrace::v1::UploadRequest& request,
                               orrery::rpc::codetrace::v1::UploadReply& reply) override;

signals:
    void codetrace_requested(orrery::data::php::RequestId id);
    void codetrace_header(const orrery::data::codetrace::Header& data);
    // Emitted once per attachment frame, so one upload call can raise it several times for the
    // same request.
    void codetrace_data(const orrery::data::codetrace::Data& data);
    void codetrace_add_data(const orrery::data::codetrace::AddData& data);
    // Tells the consumer to give up a dump: either this request's chunk was refused with a
    // roll-back, or another request's header evicted it, so the id need not be the caller's.
    void codetrace_refused(orrery::data::php::RequestId id);

private:
    RequestTracker& m_tracker;
};

} // namespace ZMQ::rpc
