/*
 * Builds source locations, functions and stack traces from the v1 messages and from the legacy
 * VornPHP and Monitor ones. A StackTrace appends one Function for each frame, and each Function
 * builds its own location and arguments. Legacy messages have their location made by
 * legacyLocation() from a file name and a line.
 */
#include "data/php_function.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

namespace orrery::data::php {

using namespace orrery::data::internal;

namespace {

// Legacy messages carry a file name and one line; no file name means no location.
std::optional<SourceLocation> legacyLocation(const std::string& file, int32_t line)
{
    if (file.empty())
        return std::nullopt;
    return SourceLocation(utf8(file), line, 0);
}

} // namespace

SourceLocation::SourceLocation(const orrery::rpc::php::v1::SourceLocation& msg)
    : file_name(utf8(msg.file_name())), line_start(msg.line_start()), line_end(msg.line_end())
{
}

Function::Function(const orrery::rpc::php::v1::Function& msg) : function_name(utf8(msg.function_name()))
{
    if (msg.has_location())
        location = SourceLocation(msg.location());
    // Without arguments in the message, function_args stays the default empty array.
    if (msg.has_args())
        function_args = VornArray(new detail::VornArray(msg.args()));
    if (msg.has_value())
        value = VVal(new detail::VVal(msg.value()));
}

// A frame without a function still becomes an entry, with an empty name and its frame id, so the
// trace keeps its length.
Function::Function(const orrery::rpc::php::v1::StackTraceFrame& msg)
    : Function(msg.has_function() ? Function(msg.function()) : Function())
{
    // Set in the body because a delegating constructor can have no other initialisers.
    frame_id = msg.frame_id();
}

Function::Function(const vorn::protobuf::VornPHP::StackTraceFrame& msg)
    : function_name(utf8(msg.function_name()))
    , location(legacyLocation(msg.file_name(), msg.line()))
    , frame_id(msg.frame_id())
{
    if (msg.has_args())
        function_args = VornArray(new detail::VornArray(msg.args()));
}

Function::Function(const vorn::protobuf::Monitor::FunctionData& msg)
    : function_name(utf8(msg.function_name())), location(legacyLocation(msg.file_name(), msg.line()))
{
    if (msg.has_args())
        function_args = VornArray(new detail::VornArray(msg.args()));
}

StackTrace::StackTrace(const orrery::rpc::php::v1::StackTrace& msg)
{
    reserve(msg.frame_size());
    for (const auto& frame : msg.frame())
        append(Function(frame));
}

// Passes its frames to the constructor below, which also serves callers that hold a bare list of
// frames.
StackTrace::StackTrace(const vorn::protobuf::VornPHP::StackTrace& msg) : StackTrace(msg.frame()) {}

StackTrace::StackTrace(const google::protobuf::RepeatedPtrField<vorn::protobuf::VornPHP::StackTraceFrame>& frames)
{
    reserve(frames.size());
    for (const auto& frame : frames)
        append(Function(frame));
}

} // namespace orrery::data::php
