/*
 * The parts of the reader that stay out of line: skipping a group, checking the framing of a whole
 * message and writing one field. skipGroup and the inline readField call each other, one level
 * deeper for each nested group.
 */
#include "data/wire_reader.h"

namespace orrery::data {

bool WireReader::skipGroup(uint32_t tag)
{
    // The parser counts a group as a nested message.
    if (!m_in.IncrementRecursionDepth())
        return false;
    Field inner;
    while (position() < int(m_bytes.size())) {
        if (!readField(inner))
            return false;
        if (inner.type == EndGroup) {
            // Given back only when a group closes; after a failure next() reads nothing more.
            m_in.DecrementRecursionDepth();
            return (tag >> 3) == inner.number;
        }
    }
    return false;
}

bool WireReader::valid(std::string_view bytes, int depth)
{
    WireReader reader(bytes, depth);
    Field field;
    while (reader.next(field)) {
    }
    return !reader.failed();
}

void WireReader::appendBytes(std::string& out, uint32_t number, std::string_view value)
{
    auto varint = [&out](uint64_t v) {
        while (v >= 0x80) {
            out.push_back(char(uint8_t(v) | 0x80));
            v >>= 7;
        }
        out.push_back(char(uint8_t(v)));
    };
    // Field 1 gives the tag byte 0x0A, (1 << 3) | 2; a size of 300 follows as 0xAC 0x02.
    varint((uint64_t(number) << 3) | Bytes);
    varint(value.size());
    out.append(value);
}

} // namespace orrery::data
