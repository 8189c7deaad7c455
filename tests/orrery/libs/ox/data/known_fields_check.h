#pragma once
// The walk that the node link parses with (parseKnownFields, WireCutter) against protobuf's parse
// of the same bytes: both accept or both refuse, and where both accept, the message is the parse
// with its unknown fields discarded and holds none of its own. Shared by the table test and the
// fuzz target.

#include "input_mutation.h"

#include <QtCore/QtGlobal>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace walkcheck {

// The messages that the node link parses from node bytes, each with its shape (see WireShape).
enum class Kind : uint8_t {
    LegacyFunctions,
    LegacyStorage,
    LegacySqlQueries,
    LegacyError,
    LegacyMonitorEvent,
    LegacySuperglobals,
    KiteNotification,
    MonitorNotification,
    PhpNotification,
    // The request data that is charged by the same walk: a body, header lines, and the PHP
    // notification with its start and end data.
    LegacyBody,
    LegacyHeaders,
    PhpWhole,
    Count
};

struct Outcome {
    bool parsed = false; // protobuf's parse
    bool walked = false; // parseKnownFields
    // Where both accept: the parse's message without its unknown fields, and the walk's, serialized.
    std::string parsed_message, walked_message;
    // The walk's message, and WireCutter's within the bound, hold no unknown field; WireCutter
    // refuses only what the parse refuses, and within the bound parses what the walk parses; its
    // charge is memoryCost's, and no less than that of the message the walk parses.
    bool cutter_agrees = true;

    bool same() const { return parsed == walked && parsed_message == walked_message && cutter_agrees; }
};

Outcome compare(Kind kind, std::string_view bytes, qsizetype max_chars);

// For an input of the fuzz target: its first byte picks the message and the bound, the rest is the
// message's bytes.
Outcome compare(std::string_view input);

// Inputs of that form to start from: every message with entries and with unknown fields of every
// wire type (a group holding a group), with the bounds in turn.
std::vector<std::string> seeds();
// `input` changed in a few places, as drawn from `random`.
using inputmutation::mutated;

} // namespace walkcheck
