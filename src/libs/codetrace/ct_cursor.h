#pragma once
// A reading position inside one part of a loaded dump (a record's payload, or ADD DATA from an
// entry on). Every read is checked against the end of that part; a read that would pass it fails
// the cursor for good and yields zeros, so a short or hostile record can never make a reader step
// outside the loaded contents.

#include <cstddef>
#include <cstdint>

namespace CT {

class Cursor
{
public:
    Cursor() = default;
    // Numbers are read big-endian when swapped, little-endian otherwise.
    Cursor(const char* begin, const char* end, bool swapped) : m_pos(begin), m_end(end), m_swapped(swapped) {}

    // No position at all: the record has no payload.
    bool isNull() const { return m_pos == nullptr; }
    bool failed() const { return m_failed; }
    void fail() { m_failed = true; }
    bool isSwapped() const { return m_swapped; }

    const char* position() const { return m_pos; }
    const char* end() const { return m_end; }
    size_t left() const { return m_failed || m_pos == nullptr ? 0 : size_t(m_end - m_pos); }

    // The next n bytes (the position when n is 0), or null and failed when fewer are left.
    const char* take(size_t n);
    bool skip(size_t n) { return n == 0 ? !m_failed : take(n) != nullptr; }

    uint8_t u8();
    int32_t i32();
    uint32_t u32();
    int64_t i64();
    uint64_t u64();
    double f64();

private:
    template <typename T> T number();

    const char* m_pos = nullptr;
    const char* m_end = nullptr;
    bool m_swapped = false;
    bool m_failed = false;
};

} // namespace CT
