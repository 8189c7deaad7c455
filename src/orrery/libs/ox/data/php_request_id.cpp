/*
 * Unwraps the v1 message's number; the header only forward-declares that class.
 */
#include "data/php_request_id.h"

#include "orrery/php.pb.h"

namespace orrery::data::php {

RequestId::RequestId(const orrery::rpc::php::v1::RequestId& msg) : m_id(msg.value()) {}

} // namespace orrery::data::php
