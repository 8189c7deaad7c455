/*
 * Converts between a traceparent text and its binary fields. Parsing checks the fixed layout
 * first, then decodes from left to right and stops at the first bad field.
 */
#include "otel_trace_context.h"

#include <VUtils.h>

#include <algorithm>

namespace Orrery::OTel {

namespace {

// 2 + 1 + 32 + 1 + 16 + 1 + 2: four fields and three dashes.
constexpr std::size_t TraceparentSize = 55;

// Decodes into `out` only when the text holds exactly out.size() bytes of hexadecimal digits.
template <std::size_t N>
bool decode(std::string_view hex, std::array<uint8_t, N>& out)
{
    // Decoding goes through a local array, so a failure leaves `out` unchanged.
    std::array<uint8_t, N> bytes{};
    if (VUtils::fromHexStr(hex, bytes.data(), bytes.size()) != int64_t(N))
        return false;
    out = bytes;
    return true;
}

template <std::size_t N>
bool any_set(const std::array<uint8_t, N>& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

} // namespace

TraceContext::TraceContext(std::string_view t)
{
    // The length is tested first, which keeps the fixed indexes after it in range.
    if (t.size() != TraceparentSize || t[2] != '-' || t[35] != '-' || t[52] != '-' || t.substr(0, 2) != "00")
        return;
    if (!decode(t.substr(3, 32), trace_id))
        return;
    if (!decode(t.substr(36, 16), parent_id))
        return;
    std::array<uint8_t, 1> flags{};
    if (!decode(t.substr(53, 2), flags))
        return;
    trace_flags = flags[0];
    // With an all-zero id the decoded fields stay set, but `valid` is false.
    valid = any_set(trace_id) && any_set(parent_id);
}

std::string TraceContext::to_traceparent() const
{
    std::string text;
    text.reserve(TraceparentSize);
    text += "00-";
    text += VUtils::toHexStr(trace_id.data(), trace_id.size());
    text += '-';
    text += VUtils::toHexStr(parent_id.data(), parent_id.size());
    text += '-';
    text += VUtils::toHexStr(&trace_flags, 1);
    return text;
}

} // namespace Orrery::OTel
