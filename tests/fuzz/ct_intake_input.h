#pragma once
// The input form of ct_intake_fuzz: a run of operations on the code-tracing intake queue, each an
// operation byte and an id byte, then what the operation needs:
//   0 request start;   1 dump header: a mode byte (even: the fixture dump's header, odd: a frame
//   of 36 bytes as it comes);   2 DATA chunk and 3 ADD DATA chunk: a mode byte (below 128: the
//   fixture part, whole (mode % 3 == 0), its first half with "more" (1) or its second half (2);
//   else a frame as it comes, "more" from bit 0);   4 request end;   5 let the catalogue and the
//   processing thread answer.
// Frames are a 4-byte little-endian length and the bytes (fuzz_input.h).

#include <cstdint>

namespace ctintake {

enum Op : uint8_t { Start = 0, Header = 1, Data = 2, AddData = 3, End = 4, Settle = 5 };

// The request ids an id byte selects: a few ordinary ones, 0, and ids beyond the catalogue's range.
constexpr int64_t k_ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 2147483648LL, 4294967296LL, -1};
constexpr int k_id_count = int(sizeof(k_ids) / sizeof(k_ids[0]));

} // namespace ctintake
