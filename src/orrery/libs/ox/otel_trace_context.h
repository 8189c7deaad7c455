#pragma once
// A W3C trace context, as carried by monitoring events and jobs: the fields only. Parsing it from a
// traceparent text and printing it back belong to the monitoring side.

#include <array>
#include <cstdint>

namespace Orrery::OTel {

struct TraceContext {
    bool valid = false; // the traceparent parsed and neither id is all zero
    std::array<uint8_t, 16> trace_id{};
    std::array<uint8_t, 8> parent_id{};
    uint8_t trace_flags = 0;
};

} // namespace Orrery::OTel
