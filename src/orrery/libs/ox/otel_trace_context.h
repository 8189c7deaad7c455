#pragma once
// A W3C trace context, the parent reference of a request or a job: parsed from a traceparent text and
// printed back. A plain value, copied as bytes.

#include "ox_export.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Orrery::OTel {

struct OX_EXPORT TraceContext {
    bool valid = false; // the traceparent parsed and neither id is all zero
    std::array<uint8_t, 16> trace_id{};
    std::array<uint8_t, 8> parent_id{};
    uint8_t trace_flags = 0;

    TraceContext() = default;
    // Parses a version-00 traceparent ("00-<32 hex>-<16 hex>-<2 hex>"); never fails, the outcome is in
    // `valid`. A bad part leaves that part and those after it zero.
    explicit TraceContext(std::string_view traceparent);

    // "00-<trace id>-<parent id>-<flags>" in lower-case hexadecimal, 55 characters, whatever `valid` says.
    std::string to_traceparent() const;
};

} // namespace Orrery::OTel
