#pragma once
// Node bytes parsed without the fields their message does not know. Protobuf keeps every field it
// does not know as an object of its own, a group with all it holds: one frame of empty fields in
// one unknown group would become millions of objects however small the data bound. The node link
// never reads those fields, so they are left out before the parse: the one walk over the bytes
// (WireWalk, at the parser's depth bound) with the message's shape, taken from its descriptor,
// finds them, and only a message that holds one is parsed from a copy without them. A known field
// number with a wire type its field does not take is unknown to protobuf as well, and left out the
// same way.

#include "ox_export.h"

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class Message;
} // namespace google::protobuf

namespace orrery::data {

// Whether the message of `type` that `bytes` hold, `depth` deep in the message that is parsed, has
// a field that `type` does not know, at any depth; false too for malformed framing.
OX_EXPORT bool holdsUnknownFields(std::string_view bytes, const google::protobuf::Descriptor& type, int depth = 0);

// Appends to `out` the fields of `bytes` that `type` knows, and of each message field those its
// type knows; false for malformed framing (which the parse refuses as well).
OX_EXPORT bool appendKnownFields(std::string_view bytes, const google::protobuf::Descriptor& type, std::string& out,
                                 int depth = 0);

// Parses `message` from `bytes` without the fields it does not know; false when they do not parse.
OX_EXPORT bool parseKnownFields(google::protobuf::Message& message, std::string_view bytes);

} // namespace orrery::data
