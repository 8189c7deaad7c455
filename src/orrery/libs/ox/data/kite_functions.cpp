/*
 * Converts function statistics from two protobuf families into the same records. The list
 * constructors go through the repeated field in message order and let the matching FunctionStats
 * constructor read each entry.
 */
#include "data/kite_functions.h"

#include "data/proto_util.h"
#include "orrery/kite.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::kite {

using namespace orrery::data::internal;

// This message states the kind of function as a number: type 1 is a user function, and for others
// the file and lines are ignored.
FunctionStats::FunctionStats(const vorn::protobuf::Kite::Function& msg)
    : is_user(msg.function_type() == 1)
    , function_name(utf8(msg.name()))
    , times_called(msg.times_called())
    , duration_inclusive(duration(msg.time_inclusive()))
    , duration_exclusive(duration(msg.time_exclusive()))
{
    if (is_user)
        location = php::SourceLocation(utf8(msg.file_name()), msg.line_start(), msg.line_end());
}

// Here the presence of a location is what marks a user function.
FunctionStats::FunctionStats(const orrery::rpc::kite::v1::Function& msg)
    : is_user(msg.has_location()), function_name(utf8(msg.name()))
{
    if (is_user)
        location = php::SourceLocation(msg.location());
    // Without stats the count stays 0 and the durations keep their default.
    if (msg.has_stats()) {
        const auto& s = msg.stats();
        times_called = s.times_called();
        duration_inclusive = duration(s.time_inclusive());
        duration_exclusive = duration(s.time_exclusive());
    }
}

namespace detail {

Functions::Functions(const vorn::protobuf::Kite::Functions& msg, php::RequestId id) : request_id(id)
{
    functions.reserve(msg.function_size());
    for (const auto& f : msg.function())
        functions.append(FunctionStats(f));
}

Functions::Functions(const orrery::rpc::kite::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? php::RequestId(msg.request_id()) : php::RequestId())
{
    // The request id is already set at this point, so a message without functions still yields a
    // record, with an empty list.
    if (!msg.has_functions())
        return;
    functions.reserve(msg.functions().function_size());
    for (const auto& f : msg.functions().function())
        functions.append(FunctionStats(f));
}

} // namespace detail

} // namespace orrery::data::kite
