#pragma once
// A reader of the protobuf wire format over bytes that it does not own: one field at a time, a
// length-delimited value as a view into the bytes. For the decoders that must not materialise a
// whole message: request data past the data bound is counted and skipped, never parsed into
// objects. It refuses what protobuf's parser (ParseFromArray) refuses in the framing: a cut varint
// or value, a field number 0, an unknown wire type, an end of group without its start or of
// another group, groups nested past the parser's recursion limit; what a field holds is its
// caller's to check.
//
// The bytes are read with protobuf's CodedInputStream. It is more lenient than the parser in two
// places, which are checked here: the parser takes a tag or a length of at most five bytes (a tag's
// bits past 32 dropped, a length below 2 GiB), where CodedInputStream reads up to ten.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::data {

class WireReader {
public:
    enum WireType : int { Varint = 0, Fixed64 = 1, Bytes = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };
    // The protobuf parser's default limit on nested messages and groups, counted from the message
    // that is parsed: one nested deeper than this is refused.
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

    // `depth`: how deep the message that the bytes hold stands in the message that is parsed (0 for
    // that one itself); a message deeper than MaxDepth is refused, and its groups count on from it.
    inline explicit WireReader(std::string_view bytes, int depth = 0);
    WireReader(const WireReader&) = delete;
    WireReader& operator=(const WireReader&) = delete;

    // The next field; false at the end and on malformed bytes (then failed() is true).
    inline bool next(Field& field);
    bool failed() const { return m_failed; }

    // Whether the framing of every field parses.
    static bool valid(std::string_view bytes, int depth = 0);

    // Appends a length-delimited field (tag, length, value) to `out`.
    static void appendBytes(std::string& out, uint32_t number, std::string_view value);

private:
    bool fail()
    {
        m_failed = true;
        return false;
    }
    int position() const { return m_in.CurrentPosition(); }
    inline bool readTag(uint32_t& tag);
    inline bool readLength(uint32_t& size);
    // Skips the fields of a group up to its end, which must close `tag`.
    bool skipGroup(uint32_t tag);
    inline bool readField(Field& field);

    std::string_view m_bytes;
    google::protobuf::io::CodedInputStream m_in;
    bool m_failed = false;
};

// Inline: decoders call these once for every entry of a message that may hold millions.

inline WireReader::WireReader(std::string_view bytes, int depth)
    : m_bytes(bytes.size() <= std::size_t(INT_MAX) ? bytes : std::string_view()),
      m_in(reinterpret_cast<const uint8_t*>(m_bytes.data()), int(m_bytes.size())),
      m_failed(bytes.size() > std::size_t(INT_MAX) || depth > MaxDepth)
{
    m_in.SetRecursionLimit(MaxDepth - depth);
}

inline bool WireReader::readTag(uint32_t& tag)
{
    const int start = position();
    tag = m_in.ReadTagNoLastTag();
    // 0 is the end of the bytes or a varint that does not end; below 8 a field number 0.
    return tag >= 8 && position() - start <= 5;
}

inline bool WireReader::readLength(uint32_t& size)
{
    const int start = position();
    if (!m_in.ReadVarint32(&size))
        return false;
    const int length = position() - start;
    // A fifth byte past 7 is a size of 2 GiB or more (which ReadVarint32 would have cut to 32 bits).
    if (length > 5 || (length == 5 && static_cast<uint8_t>(m_bytes[std::size_t(start) + 4]) >= 8))
        return false;
    return size <= uint32_t(INT_MAX);
}

inline bool WireReader::readField(Field& field)
{
    const int start = position();
    uint32_t tag = 0;
    if (!readTag(tag))
        return false;
    field.number = tag >> 3;
    field.type = int(tag & 7);
    field.value = 0;
    field.bytes = {};
    switch (field.type) {
    case Varint:
        if (!m_in.ReadVarint64(&field.value))
            return false;
        break;
    case Fixed64:
    case Fixed32:
        if (!google::protobuf::internal::WireFormatLite::SkipField(&m_in, tag))
            return false;
        break;
    case Bytes: {
        uint32_t size = 0;
        if (!readLength(size))
            return false;
        const int at = position();
        if (!m_in.Skip(int(size)))
            return false;
        field.bytes = m_bytes.substr(std::size_t(at), size);
        break;
    }
    case StartGroup:
        if (!skipGroup(tag))
            return false;
        break;
    case EndGroup:
        // Only skipGroup takes an end of group; anywhere else it ends the parse early.
        break;
    default:
        return false;
    }
    field.raw = m_bytes.substr(std::size_t(start), std::size_t(position() - start));
    return true;
}

inline bool WireReader::next(Field& field)
{
    if (m_failed || position() == int(m_bytes.size()))
        return false;
    if (!readField(field) || field.type == EndGroup)
        return fail();
    return true;
}

} // namespace orrery::data
