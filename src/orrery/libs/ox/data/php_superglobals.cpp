/*
 * Builds superglobals records from legacy, monitor and v1 messages by serialising each message
 * again and running the bytes through BoundedDecoder, so that the character limit is applied by
 * the same code as for received bytes. A decoding that yields no value ends as empty variables,
 * not as an error.
 */
#include "data/php_superglobals.h"

#include "data/php_bounded_decoder.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

namespace orrery::data::php::detail {

namespace {

// A message that protobuf serialised decodes; a value it could not check (a string that is not
// UTF-8, set in memory) leaves the variables empty.
php::VornArray orEmpty(std::optional<php::Superglobals> record)
{
    return record ? (*record)->variables : php::VornArray();
}

// Serialises just the array, not the whole notification around it.
php::VornArray v1Variables(const orrery::rpc::php::v1::VornArray& msg, qsizetype max_chars)
{
    return BoundedDecoder(max_chars).array(msg.SerializeAsString(), 2, BoundedDecoder::SuperglobalsDepth).value_or(php::VornArray());
}

} // namespace

// The tag selects this overload and is also passed on, so the decoder knows which set it reads.
Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, init_t tag, qsizetype max_chars)
    : request_id(id), variables(orEmpty(BoundedDecoder(max_chars).superglobals(msg.SerializeAsString(), id, tag)))
{
}

Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, change_t tag, qsizetype max_chars)
    : request_id(id), variables(orEmpty(BoundedDecoder(max_chars).superglobals(msg.SerializeAsString(), id, tag)))
{
}

Superglobals::Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id, qsizetype max_chars)
    : request_id(id), variables(orEmpty(BoundedDecoder(max_chars).serverVariables(msg.SerializeAsString(), id)))
{
}

// The start values come from the rinit part; a message without it gives a record with its id and
// no variables.
Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, init_t, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rinit() && msg.rinit().has_superglobals())
        variables = v1Variables(msg.rinit().superglobals(), max_chars);
}

// The changed values come from the rshutdown part, so the tag must match the kind of notification.
Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, change_t, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_superglobals())
        variables = v1Variables(msg.rshutdown().superglobals(), max_chars);
}

} // namespace orrery::data::php::detail
