#include "rpcwire_message_cost.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <vector>

namespace RpcWire {

namespace {

qint64 next_power_of_two(qint64 n)
{
    return n <= 1 ? 1 : qint64(std::bit_ceil(quint64(n)));
}

// UTF-8 bytes of a UTF-16 unit: a surrogate is half of a four-byte character.
int utf8_length(char16_t u)
{
    return u < 0x80 ? 1 : (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) ? 2 : 3;
}

int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

bool blank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool delimiter(char16_t c)
{
    return blank(c) || c == u',' || c == u':' || c == u']' || c == u'}' || c == u'[' || c == u'{' || c == u'"';
}

// An open array or object: its slots so far and the bytes of its strings' block.
struct Frame {
    qint64 used = 0;
    qint64 data = 0;
    bool object = false;
};

qint64 container_bytes(const Frame& frame)
{
    // An empty one is a slot of its parent's and nothing more.
    if (frame.used == 0)
        return 0;
    qint64 bytes = MessageCost::CONTAINER_BYTES +
                   MessageCost::block(next_power_of_two(MessageCost::LIST_HEADER_BYTES +
                                                        MessageCost::SLOT_BYTES *
                                                            std::max(frame.used, MessageCost::MIN_SLOTS)));
    if (frame.data > 0)
        bytes += MessageCost::block(next_power_of_two(MessageCost::BLOCK_HEADER_BYTES + frame.data));
    return bytes;
}

} // namespace

MessageCost MessageCost::of(QStringView text)
{
    MessageCost cost;
    cost.m_chars = text.size();
    cost.m_document_bytes = DOCUMENT_BYTES;
    const char16_t* const p = text.utf16();
    const qsizetype n = text.size();
    std::vector<Frame> stack;
    qint64 utf8 = 0;
    // The top-level object's "id": its key was just read, its value comes next.
    bool id_next = false;

    // A value (or a key) begins in the innermost container.
    const auto add_slot = [&]() -> bool {
        ++cost.m_values;
        if (stack.empty())
            return false;
        Frame& frame = stack.back();
        const bool key = frame.object && frame.used % 2 == 0;
        ++frame.used;
        return key;
    };

    bool expect_value = true;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i];
        if (u == u'"') {
            const qsizetype start = i;
            const bool at_top = stack.size() == 1;
            const bool key = add_slot();
            // The parser keeps a string as its UTF-8 bytes, unless it holds an escape: then as
            // UTF-16.
            qint64 bytes = 0;
            qint64 units = 0;
            bool escaped = false;
            ++utf8;
            for (++i; i < n && p[i] != u'"'; ++i) {
                const char16_t c = p[i];
                utf8 += utf8_length(c);
                ++units;
                if (c != u'\\' || i + 1 >= n) {
                    bytes += utf8_length(c);
                    continue;
                }
                escaped = true;
                const char16_t e = p[++i];
                ++utf8;
                int code = -1;
                if (e == u'u' && i + 4 < n) {
                    code = 0;
                    for (int k = 1; k <= 4 && code >= 0; ++k) {
                        const int d = hex_digit(p[i + k]);
                        code = d < 0 ? -1 : code * 16 + d;
                    }
                }
                if (code < 0) {
                    ++bytes;
                    continue;
                }
                utf8 += 4;
                i += 4;
                bytes += utf8_length(char16_t(code));
            }
            if (escaped)
                bytes = 2 * units;
            if (i < n)
                ++utf8;
            ++cost.m_strings;
            cost.m_string_bytes += bytes;
            if (!stack.empty()) {
                Frame& frame = stack.back();
                frame.data = ((frame.data + 7) & ~qint64(7)) + STRING_LENGTH_BYTES + bytes;
            }
            if (at_top && stack.back().object) {
                if (key) {
                    id_next = text.sliced(start, std::min(i + 1, n) - start) == u"\"id\"";
                } else if (id_next) {
                    cost.m_id_begin = start;
                    cost.m_id_end = std::min(i + 1, n);
                    id_next = false;
                }
            }
            expect_value = false;
            continue;
        }
        utf8 += utf8_length(u);
        switch (u) {
        case u'[':
        case u'{':
            if (stack.size() == 1)
                id_next = false;
            add_slot();
            stack.push_back(Frame{0, 0, u == u'{'});
            ++cost.m_containers;
            cost.m_depth = std::max(cost.m_depth, int(std::min<size_t>(stack.size(), INT_MAX)));
            expect_value = true;
            break;
        case u']':
        case u'}':
            if (!stack.empty()) {
                cost.m_document_bytes += container_bytes(stack.back());
                stack.pop_back();
            }
            expect_value = false;
            break;
        case u',':
        case u':':
            expect_value = true;
            break;
        default:
            if (blank(u) || !expect_value)
                break;
            // A number, true, false or null: a slot and nothing more.
            {
                const bool at_top = stack.size() == 1;
                const bool key = add_slot();
                const qsizetype start = i;
                while (i + 1 < n && !delimiter(p[i + 1]))
                    utf8 += utf8_length(p[++i]);
                if (at_top && !key && id_next) {
                    cost.m_id_begin = start;
                    cost.m_id_end = i + 1;
                }
                if (at_top)
                    id_next = false;
            }
            expect_value = false;
            break;
        }
    }
    // What a text cut short leaves open is built until the parser stops.
    for (const Frame& frame : stack)
        cost.m_document_bytes += container_bytes(frame);
    cost.m_utf8_bytes = utf8;
    return cost;
}

} // namespace RpcWire
