#pragma once
// The bounded decoder against protobuf's parse of the same bytes: whether each accepts them and,
// where both do, the records that each makes under the same bound, as text. Shared by the decoder's
// table test and its fuzz target.

#include "input_mutation.h"

#include <QtCore/QtGlobal>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace boundedcheck {

// The messages that the node link decodes from its frames' bytes.
enum class Kind : uint8_t {
    Notification,    // orrery.rpc.php.v1.NotifyRequest
    RequestHeaders,  // vorn.protobuf.Kite.RequestHeaders
    ResponseHeaders, // vorn.protobuf.Kite.ResponseHeaders
    Superglobals,    // vorn.protobuf.Kite.Superglobals, as at the start and as changed
    ServerVariables, // vorn.protobuf.Monitor.Superglobals
    PostData,        // vorn.protobuf.Kite.RawPostData
    ResponseBody,    // vorn.protobuf.Kite.ResponseBody
    Count
};

struct Outcome {
    bool parsed = false;
    bool decoded = false;
    // The records, where both accept; empty otherwise.
    std::string parsed_records, decoded_records;

    bool same() const { return parsed == decoded && parsed_records == decoded_records; }
};

Outcome compare(Kind kind, std::string_view bytes, qsizetype max_chars);

// The same for an input of the fuzz target: its first byte picks the message and the bound, the
// rest is the message's bytes.
Outcome compare(std::string_view input);

// Inputs of that form to start from: for every message, a realistic one, with the bounds in turn.
std::vector<std::string> seeds();
// `input` changed in a few places, as drawn from `random`.
using inputmutation::mutated;

} // namespace boundedcheck
