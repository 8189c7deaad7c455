#pragma once
// One run of ctdump after its command line: the dump read with the code-trace library, then the
// outputs of the modes in their fixed order (headers, binary blocks, checkpoints, JSON, text).

#include <QTextStream>

#include <cstdint>
#include <cstdio>

namespace CT {

class Options;

// Each byte as "0x" and two lowercase hexadecimal digits, ", " after every byte but the last, a
// newline after every 16th byte and after the last; nothing at all for an empty block.
void hexDump(const char* bytes, uint32_t length, QTextStream& out);

// The run; its exit status. Failures to read the dump or open the output go to `err`.
int run(const Options& options, FILE* err = stderr);

} // namespace CT
