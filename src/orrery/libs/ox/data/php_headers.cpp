/*
 * Fills the header records from messages that are already parsed, by serialising them again and
 * letting BoundedDecoder read the bytes under max_chars. Kite messages go through headerLines()
 * and v1 arrays through array(), so the cutting is left to the decoder.
 */
#include "data/php_headers.h"

#include "data/php_bounded_decoder.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::php::detail {

namespace {

// A message that protobuf serialised decodes; a value it could not check (a string that is not
// UTF-8, set in memory) leaves the headers empty.
php::VornArray v1Headers(const orrery::rpc::php::v1::VornArray& msg, qsizetype max_chars)
{
    // The default depth, HeadersDepth, is 3 and fits both callers: rinit, request, headers is
    // three levels down, and so is rshutdown, response, headers.
    return BoundedDecoder(max_chars).array(msg.SerializeAsString()).value_or(php::VornArray());
}

} // namespace

// If the lines do not decode, the record keeps its id and has an empty array.
RequestHeaders::RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id, qsizetype max_chars)
    : request_id(id), headers(BoundedDecoder(max_chars).headerLines(msg.SerializeAsString()).value_or(php::VornArray()))
{
}

RequestHeaders::RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    // A notification without request headers still gives a record, with its id and the default
    // headers.
    if (msg.has_rinit() && msg.rinit().has_request() && msg.rinit().request().has_headers())
        headers = v1Headers(msg.rinit().request().headers(), max_chars);
}

ResponseHeaders::ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id, qsizetype max_chars)
    : request_id(id), headers(BoundedDecoder(max_chars).headerLines(msg.SerializeAsString()).value_or(php::VornArray()))
{
}

ResponseHeaders::ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_response() && msg.rshutdown().response().has_headers())
        headers = v1Headers(msg.rshutdown().response().headers(), max_chars);
}

} // namespace orrery::data::php::detail
