#pragma once
// The PHP request service of version-3 nodes: request ids, request start and end, and the PHP
// request events, emitted as the same records as the legacy path.

#include "ox_zmq_link_lock.h"
#include "ox_zmq_request_ids.h"
#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"
#include "data/wire_cutter.h"

#include <ox_refusal_log.h>
#include <vrpc_services.h>

#include <QObject>

#include <optional>

namespace ZMQ {
class NodeDataCollector;
class RequestTracker;

// The largest request id the daemon hands out; the stores keep ids in 32-bit signed columns.
constexpr qint64 MaxRequestId = VornPHPX::RequestIdBlocks::MaxId;

} // namespace ZMQ

namespace ZMQ::rpc {

class PhpService : public QObject, public orrery::rpc::php::v1::PhpService {
    Q_OBJECT
public:
    PhpService(NodeDataCollector* nodes, RequestTracker& tracker, VornPHPX::IPhpRequest* phpRequest,
               RequestIdCounter& counter, QObject* parent = nullptr);
    // Request data (bodies, headers, superglobals) is cut at this many characters while it is decoded.
    void setMaxRequestDataChars(qsizetype chars) { m_maxRequestDataChars = chars; }

    orrery::rpc::Status getRequestId(orrery::rpc::CallContext& context,
                                     const orrery::rpc::php::v1::GetRequestIdRequest& request,
                                     orrery::rpc::php::v1::GetRequestIdReply& reply) override;
    orrery::rpc::Status handleRinit(orrery::rpc::CallContext& context, const orrery::rpc::php::v1::RinitRequest& request,
                                    orrery::rpc::php::v1::RinitReply& reply) override;
    // Decodes the request's headers, superglobals and bodies from its bytes, cut at the bound.
    orrery::rpc::Status notify(orrery::rpc::CallContext& context, std::string_view request,
                               orrery::rpc::php::v1::NotifyReply& reply) override;
    orrery::rpc::Status handleRshutdown(orrery::rpc::CallContext& context,
                                        const orrery::rpc::php::v1::RshutdownRequest& request,
                                        orrery::rpc::php::v1::RshutdownReply& reply) override;

signals:
    void rinit(orrery::data::php::RequestId id);
    void rinit_data(const orrery::data::php::RInit& data);
    void rshutdown_data(const orrery::data::php::RShutdown& data);
    void rshutdown(orrery::data::php::RequestId id);
    void php_error(const orrery::data::php::ErrorData& data);
    void superglobals(const orrery::data::php::Superglobals& data);
    void superglobals_changed(const orrery::data::php::Superglobals& data);
    void request_headers(const orrery::data::php::RequestHeaders& data);
    void post_data(const orrery::data::php::PostData& data);
    void response_headers(const orrery::data::php::ResponseHeaders& data);
    void response_body(const orrery::data::php::ResponseBody& data);
    void job_scheduled(orrery::data::php::RequestId request_id, qlonglong job_id);

private:
    NodeDataCollector* m_nodes;
    RequestTracker& m_tracker;
    // The request history's ids, or the node link's own counter.
    VornPHPX::IPhpRequest* m_ids;
    qsizetype m_maxRequestDataChars = Orrery::DataBound::Unbounded;
};

// Shared by the request-data services: the request id must be present and one the daemon hands
// out (1 to MaxRequestId). Otherwise the refusal to answer with, its reason stated for the call's
// boundary: `missing` for an absent or zero id, one naming the value for any other.
std::optional<orrery::rpc::Status> checkRequestId(bool present, int64_t value, const char* missing);

// The next request id of `ids`, taken outside the link lock (the source may wait for its next
// block of ids to be written: the large messages on the decode pool go on meanwhile); 0 for none.
unsigned int takeRequestId(VornPHPX::IPhpRequest& ids);

// The Notify method of a request-data service whose request is held to the data bound (`*max`
// characters, see WireCutter) before protobuf parses it; the same walk over its bytes gives the
// charge of what the parse holds, which the service's notify(context, request, cost, reply) takes.
template <class Request, class Reply, class Service>
orrery::rpc::Registry::Handler boundedNotify(Service* service, const orrery::data::WireShape& shape, const qsizetype* max)
{
    return [service, &shape, max](orrery::rpc::CallContext& context, std::string_view bytes, std::string& out) {
        Request request;
        const LinkLock::FreedOutside freed(request);
        bool parsed = false;
        qint64 cost = 0;
        {
            // Outside the link lock: other nodes' messages go on while a large call is parsed.
            const LinkLock::Outside outside;
            orrery::data::WireCutter cutter(*max);
            std::string copy;
            const auto result = cutter.cut(bytes, shape, copy);
            parsed = orrery::data::WireCutter::parseAs(request, result, bytes, copy);
            cost = cutter.cost();
        }
        if (!parsed)
            return orrery::rpc::Status{orrery::rpc::codes::MalformedFrame, "Malformed request message"};
        Reply reply;
        return orrery::rpc::replyOut(service->notify(context, request, cost, reply), reply, out);
    };
}

} // namespace ZMQ::rpc
