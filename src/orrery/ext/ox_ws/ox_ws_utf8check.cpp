/*
 * Walks the bytes as a small state machine: a lead byte sets how many continuation bytes follow
 * and the range of the first, and each later byte is held against that range. The state stays in
 * the members between calls, so a character cut between two pieces is resumed, and an invalid byte
 * is remembered until reset().
 */
#include "ox_ws_utf8check.h"

#include <cstdint>
#include <cstring>

namespace WS {

bool Utf8Check::feed(const char* data, qsizetype size)
{
    if (m_invalid)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    while (i < size) {
        if (m_needed == 0) {
            // JSON is mostly ASCII: eight bytes at a time while no high bit is set.
            while (i + 8 <= size) {
                std::uint64_t word;
                // The piece may start at any address, so the word is copied rather than read
                // through a cast pointer.
                std::memcpy(&word, bytes + i, 8);
                if (word & 0x8080808080808080ULL)
                    break;
                i += 8;
            }
            if (i == size)
                break;
            const unsigned char b = bytes[i++];
            if (b < 0x80)
                continue;
            m_low = 0x80;
            m_high = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                m_needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                m_needed = 2;
                if (b == 0xE0)
                    m_low = 0xA0; // else overlong
                else if (b == 0xED)
                    m_high = 0x9F; // else a surrogate
            } else if (b >= 0xF0 && b <= 0xF4) {
                m_needed = 3;
                if (b == 0xF0)
                    m_low = 0x90; // else overlong
                else if (b == 0xF4)
                    m_high = 0x8F; // else past U+10FFFF
            } else {
                m_invalid = true;
                return false;
            }
            continue;
        }
        const unsigned char b = bytes[i++];
        if (b < m_low || b > m_high) {
            m_invalid = true;
            return false;
        }
        // With E2 82 in one piece and AC in the next, the first call leaves m_needed at 1 and the
        // second brings it to 0.
        --m_needed;
        m_low = 0x80;
        m_high = 0xBF;
    }
    return true;
}

} // namespace WS
