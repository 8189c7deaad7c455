/*
 * Turns a PHP error from either a v1 notification or a Kite message into the same record. The
 * detail::ErrorData constructors fill the common fields and choose Error or Exception for the
 * variant; the constructors of those two copy the parts that differ. What a message lacks stays at
 * its default.
 */
#include "data/php_error.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::php {

using namespace orrery::data::internal;

namespace {

uint8_t mapSeverity(int severity)
{
    // The range is tested before the narrowing cast, which would turn 257 into 1.
    return (severity >= 1 && severity <= 3) ? uint8_t(severity) : 0;
}

} // namespace

Error::Error(const orrery::rpc::php::v1::Error& msg)
    : severity(mapSeverity(msg.severity()))
    , error_type(msg.error_type().type())
    , error_type_str(utf8(msg.error_type().text()))
{
}

Error::Error(const vorn::protobuf::Kite::Error& msg)
    : severity(mapSeverity(msg.severity())), error_type(msg.error_type()), error_type_str(utf8(msg.type_or_class()))
{
}

Exception::Exception(const orrery::rpc::php::v1::Exception& msg)
    : class_name(utf8(msg.class_name())), code(utf8(msg.code()))
{
}

Exception::Exception(const vorn::protobuf::Kite::Error& msg)
    : class_name(utf8(msg.type_or_class())), code(utf8(msg.exception_code()))
{
}

namespace detail {

ErrorData::ErrorData(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    // The variant stays at undef_t here, with the id and the time already set.
    if (!msg.has_error())
        return;
    const auto& event = msg.error();
    if (event.has_exception()) {
        const auto& e = event.exception();
        error = php::Exception(e);
        message = utf8(e.message());
        if (e.has_location())
            location = SourceLocation(e.location());
        if (e.has_stack_trace())
            stack_trace = StackTrace(e.stack_trace());
        // Without this return the code below would replace the exception with an empty error.
        return;
    }
    // The error member, or none at all, which reads as an empty error.
    const auto& e = event.php_error();
    error = php::Error(e);
    message = utf8(e.message());
    if (e.has_location())
        location = SourceLocation(e.location());
    if (e.has_stack_trace())
        stack_trace = StackTrace(e.stack_trace());
}

ErrorData::ErrorData(const vorn::protobuf::Kite::Error& msg, RequestId id)
    : request_id(id), message(utf8(msg.message()))
{
    if (msg.has_time())
        time = timestamp(msg.time());
    // A line number without a file name gives no location.
    if (!msg.file_name().empty())
        location = SourceLocation(utf8(msg.file_name()), msg.line(), 0);
    if (msg.has_stack_trace())
        stack_trace = StackTrace(msg.stack_trace());
    // The type number decides the kind: 0 is read as an exception. The field type_or_class then
    // gives its class name, where for an error it gives the text of the type.
    if (msg.error_type() != 0)
        error = php::Error(msg);
    else
        error = php::Exception(msg);
}

} // namespace detail

} // namespace orrery::data::php
