#include "data/php_rinit.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

namespace orrery::data::php::detail {

using namespace orrery::data::internal;

RInit::RInit(const vorn::protobuf::VornPHP::RInitData& msg, RequestId id)
    : request_id(id)
    , node_name(utf8(msg.node_name()))
    , method(utf8(msg.method()))
    , target(utf8(msg.target()))
    , pid(msg.pid())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    if (msg.has_php_version()) {
        php_version.major = msg.php_version().major();
        php_version.minor = msg.php_version().minor();
        php_version.release = msg.php_version().release();
    }
    // The legacy message cannot tell an empty token from none.
    if (!msg.kite_token().empty())
        kite_token = bytes(msg.kite_token());
}

RInit::RInit(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    if (!msg.has_rinit())
        return;
    const auto& data = msg.rinit();
    if (data.has_info()) {
        const auto& info = data.info();
        node_name = utf8(info.node_name());
        pid = info.pid();
        if (info.has_php_version()) {
            const auto& v = info.php_version();
            php_version.suffix = utf8(v.suffix());
            php_version.major = v.major();
            php_version.minor = v.minor();
            php_version.release = v.patch();
            php_version.build = v.build();
        }
    }
    if (data.has_request()) {
        const auto& request = data.request();
        method = utf8(request.method());
        target = utf8(request.target());
        if (request.has_kite_token())
            kite_token = bytes(request.kite_token());
        if (request.has_traceparent())
            traceparent = bytes(request.traceparent());
    }
}

} // namespace orrery::data::php::detail
