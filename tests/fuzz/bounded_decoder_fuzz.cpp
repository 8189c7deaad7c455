// The bounded decoder of request data against protobuf's parse of the same bytes: the first byte
// picks the message and the data bound, the rest is the message. Both must accept or both refuse,
// and where both accept, the records must be the same. bounded_decoder_seeds writes the seed
// corpus; the seeds and a few thousand changes of them also run in ox_data_test
// (BoundedDecoder.ChangedMessagesAsTheParse).

#include "bounded_decoder_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto out = boundedcheck::compare(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.same())
        __builtin_trap();
    return 0;
}
