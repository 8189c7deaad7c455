// The one walk that the node link reads node bytes with (parseKnownFields, WireCutter and
// memoryCost) against protobuf's parse of the same bytes: the first byte picks the message and the
// data bound, the rest is the message. Both must accept or both refuse; where both accept, the
// walk's message must be the parse's without its unknown fields, and hold none itself, and the
// cutter's charge must be memoryCost's, no less than that of the message parsed. known_fields_seeds
// writes the seed corpus; the seeds and changes of them also run in ox_data_test
// (KnownFields.ChangedMessagesAsTheParse).

#include "known_fields_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto out = walkcheck::compare(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.same())
        __builtin_trap();
    return 0;
}
