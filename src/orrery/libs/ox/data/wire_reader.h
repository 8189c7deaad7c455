#pragma once
// A reader of the protobuf wire format over bytes that it does not own: one field at a time, a
// length-delimited value as a view into the bytes. For the decoders that must not materialise a
// whole message: request data past the data bound is counted and skipped, never parsed into
// objects. It refuses what the protobuf parser refuses in the framing (a cut varint or value, a
// field number 0, an unknown wire type, an end of group without its start, groups nested past the
// parser's recursion limit); what a field holds is its caller's to check.

#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::data {

class WireReader {
public:
    enum WireType : int { Varint = 0, Fixed64 = 1, Bytes = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };
    // The protobuf parser's default limit on nested messages (and groups).
    static constexpr int MaxDepth = 100;

    struct Field {
        uint32_t number = 0;
        int type = 0;
        // A varint's value.
        uint64_t value = 0;
        // A length-delimited value.
        std::string_view bytes;
        // The whole field, tag and value, as it stands in the bytes.
        std::string_view raw;

        bool is(uint32_t n, int t) const { return number == n && type == t; }
    };

    explicit WireReader(std::string_view bytes) : m_rest(bytes) {}

    // The next field; false at the end and on malformed bytes (then failed() is true).
    inline bool next(Field& field);
    bool failed() const { return m_failed; }

    // Whether the framing of every field parses.
    static bool valid(std::string_view bytes);

    // Appends a length-delimited field (tag, length, value) to `out`.
    static void appendBytes(std::string& out, uint32_t number, std::string_view value);

private:
    bool fail()
    {
        m_failed = true;
        return false;
    }
    inline bool readVarint(uint64_t& value);
    // Skips the fields of a group up to its end; false when it has none or nests too deep.
    bool skipGroup(uint32_t number, int depth);
    inline bool readField(Field& field, int depth);

    std::string_view m_rest;
    bool m_failed = false;
};

// Inline: decoders call these once for every entry of a message that may hold millions.

inline bool WireReader::readVarint(uint64_t& value)
{
    // Most varints are one byte: tags, lengths of small values.
    if (!m_rest.empty() && !(static_cast<uint8_t>(m_rest.front()) & 0x80)) {
        value = static_cast<uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return true;
    }
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (m_rest.empty())
            return false;
        const auto byte = static_cast<uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        value |= uint64_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

inline bool WireReader::readField(Field& field, int depth)
{
    const std::string_view start = m_rest;
    uint64_t tag = 0;
    if (!readVarint(tag) || tag > 0xFFFFFFFFu || (tag >> 3) == 0)
        return false;
    field.number = uint32_t(tag >> 3);
    field.type = int(tag & 7);
    field.value = 0;
    field.bytes = {};
    switch (field.type) {
    case Varint:
        if (!readVarint(field.value))
            return false;
        break;
    case Fixed64:
    case Fixed32: {
        const std::size_t size = field.type == Fixed64 ? 8 : 4;
        if (m_rest.size() < size)
            return false;
        m_rest.remove_prefix(size);
        break;
    }
    case Bytes: {
        uint64_t size = 0;
        if (!readVarint(size) || size > m_rest.size())
            return false;
        field.bytes = m_rest.substr(0, std::size_t(size));
        m_rest.remove_prefix(std::size_t(size));
        break;
    }
    case StartGroup:
        if (!skipGroup(field.number, depth + 1))
            return false;
        break;
    case EndGroup:
        // Only skipGroup takes an end of group; anywhere else it ends the parse early.
        break;
    default:
        return false;
    }
    field.raw = start.substr(0, start.size() - m_rest.size());
    return true;
}

inline bool WireReader::next(Field& field)
{
    if (m_failed || m_rest.empty())
        return false;
    if (!readField(field, 0) || field.type == EndGroup)
        return fail();
    return true;
}

} // namespace orrery::data
