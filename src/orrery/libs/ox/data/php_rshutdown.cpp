/*
 * Copies the end-of-request figures from the legacy or the v1 message into one record. The legacy
 * form is flat, while v1 groups its figures in optional submessages that are tested one by one, so
 * a missing group leaves the defaults of its fields.
 */
#include "data/php_rshutdown.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

namespace orrery::data::php::detail {

using namespace orrery::data::internal;

RShutdown::RShutdown(const vorn::protobuf::VornPHP::RShutdownData& msg, RequestId id)
    : request_id(id)
    , http_response_code(msg.http_response_code())
    , memory_usage(msg.memory_usage())
    , memory_peak_usage(msg.memory_peak_usage())
    , memory_limit(msg.memory_limit())
{
    if (msg.has_duration())
        total_time = duration(msg.duration());
}

RShutdown::RShutdown(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    // A notification of another kind still yields its id and time.
    if (!msg.has_rshutdown())
        return;
    const auto& data = msg.rshutdown();
    if (data.has_duration())
        total_time = duration(data.duration());
    if (data.has_response())
        http_response_code = data.response().http_response_code();
    // An absent group and one filled with zeros give the same record: all three figures are 0.
    if (data.has_memory()) {
        memory_usage = data.memory().usage();
        memory_peak_usage = data.memory().peak_usage();
        memory_limit = data.memory().limit();
    }
}

} // namespace orrery::data::php::detail
