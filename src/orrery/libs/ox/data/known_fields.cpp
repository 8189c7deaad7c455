/*
 * Ties a message's descriptor to its shape and hands the bytes to the shared walk or cutter, which
 * do the actual work.
 */
#include "data/known_fields.h"

#include "data/node_message_shapes.h"
#include "data/wire_cutter.h"
#include "data/wire_walk.h"
#include "ox_data_bound.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace orrery::data {

bool holdsUnknownFields(std::string_view bytes, const google::protobuf::Descriptor& type, int depth)
{
    WireWalk walk(Orrery::DataBound::Unbounded);
    WireWalk::Tally tally;
    // The walk has to run first because it fills the tally; when it fails, the answer is false
    // whatever was counted until then.
    return walk.walk(bytes, shapes::of(type), tally, depth) && tally.unknown;
}

bool appendKnownFields(std::string_view bytes, const google::protobuf::Descriptor& type, std::string& out, int depth)
{
    return WireCutter::appendKnown(bytes, shapes::of(type), out, depth);
}

bool parseKnownFields(google::protobuf::Message& message, std::string_view bytes)
{
    return WireCutter::parse(message, bytes, shapes::of(*message.GetDescriptor()), Orrery::DataBound::Unbounded);
}

} // namespace orrery::data
