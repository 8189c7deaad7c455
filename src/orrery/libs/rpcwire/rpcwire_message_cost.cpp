#include "rpcwire_message_cost.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <QScopeGuard>

namespace RpcWire {

namespace {

qint64 next_power_of_two(qint64 n)
{
    return n <= 1 ? 1 : qint64(std::bit_ceil(quint64(n)));
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool delimiter(char c)
{
    return blank(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"';
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 units that a byte of UTF-8 starts: none for a continuation byte, two for the lead of
// a four-byte character.
int utf16_units(char c)
{
    const auto b = quint8(c);
    return (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
}

// A container's list block and byte block as the parser allocates them; an empty one is a slot of
// its parent's and nothing more.
struct Blocks {
    qint64 list = 0;
    qint64 data = 0;
};

template <class Frame> Blocks blocks_of(const Frame& frame)
{
    Blocks blocks;
    if (frame.used == 0)
        return blocks;
    blocks.list = MessageCost::block(next_power_of_two(MessageCost::LIST_HEADER_BYTES +
                                                       MessageCost::SLOT_BYTES * std::max(frame.used, MessageCost::MIN_SLOTS)));
    if (frame.data > 0)
        blocks.data = MessageCost::block(next_power_of_two(MessageCost::BLOCK_HEADER_BYTES + frame.data));
    return blocks;
}

} // namespace

QByteArray MessageCost::id_text() const
{
    if (m_id_size > MAX_ID_BYTES)
        return QByteArray();
    return m_id_size > ID_INLINE_BYTES ? m_id_long : QByteArray(m_id_inline, m_id_size);
}

void MessageCost::clear_id()
{
    m_id_size = 0;
    m_id_long.clear();
}

void MessageCost::append_id(const char* bytes, qsizetype size)
{
    if (m_id_size + size <= ID_INLINE_BYTES) {
        std::memcpy(m_id_inline + m_id_size, bytes, size_t(size));
    } else {
        if (m_id_size <= ID_INLINE_BYTES)
            m_id_long = QByteArray(m_id_inline, m_id_size);
        m_id_long.append(bytes, size);
    }
    m_id_size += size;
}

MessageCost MessageCost::of(QByteArrayView utf8)
{
    Walk walk;
    walk.feed(utf8);
    return walk.cost();
}

void MessageCost::Walk::capture(const char* piece, qsizetype from, qsizetype to)
{
    // One byte past the bound tells an id too long to answer with.
    const qsizetype room = MAX_ID_BYTES + 1 - m_cost.m_id_size;
    if (room > 0 && to > from)
        m_cost.append_id(piece + from, std::min(room, to - from));
}

void MessageCost::Walk::reset()
{
    m_capturing = false;
    m_cost = MessageCost();
    m_stack.clear();
    m_state = State::Between;
    m_expect_value = true;
    m_id_next = false;
}

qint64 MessageCost::Walk::container_bytes(const Frame& frame)
{
    const Blocks blocks = blocks_of(frame);
    m_cost.m_largest_block = std::max({m_cost.m_largest_block, blocks.list, blocks.data});
    return blocks.list == 0 ? 0 : CONTAINER_BYTES + blocks.list + blocks.data;
}

MessageCost MessageCost::Walk::cost() const
{
    MessageCost cost = m_cost;
    // An id that runs to the end of what came.
    if (m_state == State::Scalar && m_scalar_id) {
        cost.m_id_begin = m_scalar_start;
        cost.m_id_end = m_cost.m_utf8_bytes;
    }
    // What a text cut short leaves open is built until the parser stops.
    for (const Frame& frame : m_stack) {
        const Blocks blocks = blocks_of(frame);
        cost.m_largest_block = std::max({cost.m_largest_block, blocks.list, blocks.data});
        if (blocks.list > 0)
            cost.m_document_bytes += CONTAINER_BYTES + blocks.list + blocks.data;
    }
    return cost;
}

bool MessageCost::Walk::add_slot()
{
    ++m_cost.m_values;
    if (m_stack.empty())
        return false;
    Frame& frame = m_stack.back();
    const bool key = frame.object && frame.used % 2 == 0;
    ++frame.used;
    return key;
}

void MessageCost::Walk::open(bool object)
{
    if (m_stack.size() >= size_t(MAX_DEPTH)) {
        m_cost.m_too_deep = true;
        return;
    }
    if (m_stack.size() == 1)
        m_id_next = false;
    add_slot();
    m_stack.push_back(Frame{0, 0, object});
    ++m_cost.m_containers;
    m_cost.m_depth = std::max(m_cost.m_depth, int(m_stack.size()));
    m_expect_value = true;
}

void MessageCost::Walk::close()
{
    if (!m_stack.empty()) {
        m_cost.m_document_bytes += container_bytes(m_stack.back());
        m_stack.pop_back();
    }
    m_expect_value = false;
}

void MessageCost::Walk::end_string(qint64 end)
{
    // The parser keeps a string as its UTF-8 bytes, unless it holds an escape: then as UTF-16.
    const qint64 bytes = m_string_escaped ? 2 * m_string_units : m_string_raw;
    ++m_cost.m_strings;
    m_cost.m_string_bytes += bytes;
    if (!m_stack.empty()) {
        Frame& frame = m_stack.back();
        frame.data = ((frame.data + 7) & ~qint64(7)) + STRING_LENGTH_BYTES + bytes;
    }
    if (m_string_at_top) {
        if (m_string_key) {
            m_id_next = !m_string_escaped && m_string_raw == 2 && m_key_size == 2 && m_key[0] == 'i' && m_key[1] == 'd';
        } else if (m_id_next) {
            m_cost.m_id_begin = m_string_start;
            m_cost.m_id_end = end;
            m_id_next = false;
        }
    }
    if (m_capturing) {
        capture(m_piece, m_capture_from, end - m_piece_base);
        m_capturing = false;
    }
    m_expect_value = false;
    m_state = State::Between;
}

void MessageCost::Walk::feed(QByteArrayView utf8)
{
    const qint64 base = m_cost.m_utf8_bytes;
    m_cost.m_utf8_bytes += utf8.size();
    if (m_cost.m_too_deep)
        return;
    const char* const p = utf8.data();
    const qsizetype n = utf8.size();
    m_piece = p;
    m_piece_base = base;
    m_capture_from = 0;
    // An id still being read at the piece's end is kept up to there.
    const auto keep_capture = qScopeGuard([&] {
        if (m_capturing)
            capture(p, m_capture_from, n);
    });
    for (qsizetype i = 0; i < n; ++i) {
        const char c = p[i];
        switch (m_state) {
        case State::String: {
            // The run of plain bytes up to the next quote or backslash at once: most of a long
            // string is that.
            qsizetype j = i;
            while (j < n && p[j] != '"' && p[j] != '\\') {
                m_string_units += utf16_units(p[j]);
                if (m_key_size < 3 && m_string_key)
                    m_key[m_key_size++] = p[j];
                ++j;
            }
            m_string_raw += j - i;
            i = j;
            if (i == n)
                return;
            if (p[i] == '"') {
                end_string(base + i + 1);
            } else {
                ++m_string_raw;
                m_string_escaped = true;
                m_state = State::Escape;
            }
            break;
        }
        case State::Escape:
            ++m_string_raw;
            if (c == 'u') {
                m_hex_digits = 0;
                m_state = State::Unicode;
            } else {
                // The character after the backslash as it decodes: its first byte here, the rest
                // as the string's own bytes.
                m_state = State::String;
            }
            m_string_units += utf16_units(c);
            break;
        case State::Unicode:
            if (hex_digit(c)) {
                ++m_string_raw;
                if (++m_hex_digits == 4)
                    m_state = State::String;
                break;
            }
            // Not an escape after all (the parser refuses it): the digits and this byte are the
            // string's own.
            m_string_units += m_hex_digits;
            m_state = State::String;
            --i;
            break;
        case State::Scalar:
            if (!delimiter(c))
                break;
            if (m_scalar_id) {
                m_cost.m_id_begin = m_scalar_start;
                m_cost.m_id_end = base + i;
            }
            if (m_capturing) {
                capture(p, m_capture_from, i);
                m_capturing = false;
            }
            m_state = State::Between;
            [[fallthrough]];
        case State::Between:
            switch (c) {
            case '"': {
                m_string_at_top = m_stack.size() == 1 && m_stack.back().object;
                m_string_key = add_slot() && m_string_at_top;
                m_string_start = base + i;
                if (m_string_at_top && !m_string_key && m_id_next) {
                    m_cost.clear_id();
                    m_capturing = true;
                    m_capture_from = i;
                }
                m_string_raw = 0;
                m_string_units = 0;
                m_string_escaped = false;
                m_key_size = 0;
                m_state = State::String;
                break;
            }
            case '[':
            case '{':
                open(c == '{');
                if (m_cost.m_too_deep)
                    return;
                break;
            case ']':
            case '}':
                close();
                break;
            case ',':
            case ':':
                m_expect_value = true;
                break;
            default:
                if (blank(c) || !m_expect_value)
                    break;
                // A number, true, false or null: a slot and nothing more.
                {
                    const bool at_top = m_stack.size() == 1 && m_stack.back().object;
                    const bool key = add_slot();
                    m_scalar_id = at_top && !key && m_id_next;
                    if (at_top)
                        m_id_next = false;
                    m_scalar_start = base + i;
                    if (m_scalar_id) {
                        m_cost.clear_id();
                        m_capturing = true;
                        m_capture_from = i;
                    }
                    m_state = State::Scalar;
                }
                m_expect_value = false;
                break;
            }
            break;
        }
    }
}

} // namespace RpcWire
