#include "data/php_headers.h"

#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

#include <string_view>

namespace orrery::data::php::detail {

namespace {

// "Name: value" lines; a line without ": " becomes a name with an undefined value. No trimming,
// no case folding.
template <class Lines>
php::VornArray splitHeaderLines(const Lines& lines)
{
    php::VornArray headers;
    headers.data()->pairs.reserve(std::size_t(lines.size()));
    for (const std::string& line : lines) {
        const std::string_view view(line);
        const auto p = view.find(": ");
        if (p == std::string_view::npos)
            headers.push_back(php::VVal(view), php::VVal());
        else
            headers.push_back(php::VVal(view.substr(0, p)), php::VVal(view.substr(p + 2)));
    }
    return headers;
}

php::VornArray decode(const orrery::rpc::php::v1::VornArray& msg)
{
    return php::VornArray(new detail::VornArray(msg));
}

} // namespace

RequestHeaders::RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id)
    : request_id(id), headers(splitHeaderLines(msg.header()))
{
}

RequestHeaders::RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rinit() && msg.rinit().has_request() && msg.rinit().request().has_headers())
        headers = decode(msg.rinit().request().headers());
}

ResponseHeaders::ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id)
    : request_id(id), headers(splitHeaderLines(msg.header()))
{
}

ResponseHeaders::ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_response() && msg.rshutdown().response().has_headers())
        headers = decode(msg.rshutdown().response().headers());
}

} // namespace orrery::data::php::detail
