/*
 * Decodes monitoring events from two protobuf families into one Event made of common fields, a
 * type and details for that type. In the NotifyRequest form the oneof that is set decides the
 * type; in the other form a type number does, and the details are then read to match it. Function
 * and stack trace are kept on the event itself, not in the details.
 */
#include "data/monitor_event.h"

#include "data/proto_util.h"
#include "orrery/monitor.pb.h"
#include "vorn/monitor.pb.h"

namespace orrery::data::monitor::detail {

using namespace orrery::data::internal;

namespace {

// -1, 0 and 1 are kept; anything else, 2 included, is critical.
int32_t mapSeverity(int32_t severity)
{
    return (severity >= -1 && severity <= 1) ? severity : 2;
}

} // namespace

Event::Event(const orrery::rpc::monitor::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? php::RequestId(msg.request_id()) : php::RequestId())
    , name(utf8(msg.name()))
    , codetrace(msg.codetrace())
{
    using M = orrery::rpc::monitor::v1::NotifyRequest;
    if (msg.has_time())
        time = timestamp(msg.time());

    // There is no default branch, so a compiler that warns about unhandled enum values will point
    // out a newly added event kind.
    switch (msg.event_case()) {
    case M::kSlowFunctionExec: {
        type = SlowFunctionExecType;
        const auto& e = msg.slow_function_exec();
        if (e.has_function())
            function = php::Function(e.function());
        if (e.has_stack_trace())
            stack_trace = php::StackTrace(e.stack_trace());
        SlowFunctionExec d;
        if (e.has_duration())
            d.duration = duration(e.duration());
        // Set even when no duration came, so that details always fits type.
        details = d;
        break;
    }
    case M::kFunctionError: {
        type = FunctionErrorType;
        const auto& e = msg.function_error();
        if (e.has_function())
            function = php::Function(e.function());
        if (e.has_stack_trace())
            stack_trace = php::StackTrace(e.stack_trace());
        details = FunctionError{};
        break;
    }
    case M::kSlowRequest: {
        type = SlowRequestType;
        SlowRequest d;
        if (msg.slow_request().has_duration())
            d.duration = duration(msg.slow_request().duration());
        details = d;
        break;
    }
    case M::kHighMemoryUsage:
        type = HighMemoryUsageType;
        details = HighMemoryUsage{msg.high_memory_usage().memory_usage()};
        break;
    case M::kPhpError: {
        type = PhpErrorType;
        // Protobuf returns an empty default message for an unset submessage, so this chain can be
        // read without testing each step.
        const auto& e = msg.php_error().error();
        PhpError d;
        if (e.has_error_type()) {
            d.error_type = e.error_type().type();
            d.error_type_str = utf8(e.error_type().text());
        }
        d.message = utf8(e.message());
        // Only a starting line is known, so the end line is passed as 0.
        if (e.has_location())
            d.location = php::SourceLocation(utf8(e.location().file_name()), e.location().line_start(), 0);
        details = d;
        break;
    }
    case M::kCustom: {
        type = CustomEventType;
        const auto& e = msg.custom();
        CustomEvent d;
        d.type = utf8(e.type());
        d.text = utf8(e.text());
        // Without user data, user_data keeps its default value and no value object is built.
        if (e.has_user_data())
            d.user_data = php::VVal(new php::detail::VVal(e.user_data()));
        d.severity = mapSeverity(e.severity());
        if (e.has_stack_trace())
            stack_trace = php::StackTrace(e.stack_trace());
        details = d;
        break;
    }
    // Only the common fields read above are filled; details is left as it was initialised.
    case M::EVENT_NOT_SET:
        type = UnknownType;
        break;
    }
}

Event::Event(const vorn::protobuf::Monitor::Event& msg, php::RequestId id)
    : request_id(id)
    , type(msg.type() >= 0 && msg.type() <= 5 ? msg.type() : int32_t(UnknownType))
    , name(utf8(msg.name()))
    , codetrace(msg.codetrace())
{
    using M = vorn::protobuf::Monitor::Event;
    if (msg.has_time())
        time = timestamp(msg.time());
    if (msg.has_function())
        function = php::Function(msg.function());
    // The frames are a repeated field without a presence flag, so an empty list counts as no stack
    // trace.
    if (msg.stack_trace_size() > 0)
        stack_trace = php::StackTrace(msg.stack_trace());

    // The type chooses the branch, and each branch then checks that the matching details were
    // sent. A slow request that carries a memory figure therefore becomes a SlowRequest with a
    // default duration, and the figure is ignored.
    switch (type) {
    case SlowFunctionExecType:
    case SlowRequestType: {
        VTime::Duration d;
        if (msg.details_case() == M::kDuration)
            d = duration(msg.duration());
        if (type == SlowFunctionExecType)
            details = SlowFunctionExec{d};
        else
            details = SlowRequest{d};
        break;
    }
    case HighMemoryUsageType:
        // Reading the field without this check would also give 0, but the check makes the mismatch
        // case explicit.
        details = HighMemoryUsage{msg.details_case() == M::kMemoryUsage ? msg.memory_usage() : 0};
        break;
    case PhpErrorType: {
        PhpError d;
        if (msg.details_case() == M::kPhpError) {
            const auto& e = msg.php_error();
            d.error_type_str = utf8(e.error_type_str());
            d.message = utf8(e.message());
            d.error_type = e.error_type();
            // An empty file name means that the place is unknown; the line number is then dropped
            // too.
            if (!e.file_name().empty())
                d.location = php::SourceLocation(utf8(e.file_name()), e.line(), 0);
        }
        details = d;
        break;
    }
    case CustomEventType: {
        CustomEvent d;
        if (msg.details_case() == M::kCustom) {
            const auto& e = msg.custom();
            d.type = utf8(e.type());
            d.text = utf8(e.text());
            // Built for every custom payload here, without the presence test that the other
            // constructor makes.
            d.user_data = php::VVal(new php::detail::VVal(e.user_data()));
            d.severity = mapSeverity(e.severity());
        }
        details = d;
        break;
    }
    // Function errors have no details of their own beyond the common fields. UnknownType ends here
    // as well, so the two must be told apart by type, not by details.
    default:
        details = FunctionError{};
        break;
    }
}

} // namespace orrery::data::monitor::detail
