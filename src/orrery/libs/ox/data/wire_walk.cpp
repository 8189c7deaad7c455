/*
 * Walks a message's fields recursively and keeps two counts side by side: the caller's tally,
 * which adds up what was walked, and m_chars, which stops at m_max and decides what is still
 * charged to m_cost. A Child adds to the tally of the entry that holds it, while a repeated
 * message gets a tally of its own that is folded into nested. m_chars and m_cost carry on through
 * the recursion and from one walk call to the next.
 */
#include "data/wire_walk.h"

#include "data/memory_cost.h"
#include "data/php_cut_budget.h"
#include "data/wire_reader.h"

#include <algorithm>

namespace orrery::data {

namespace {

constexpr qsizetype E = php::CutBudget::EntryChars;

// The numbers that a packed field of `wire` (the type of one number) holds.
qint64 packedCount(std::string_view bytes, int wire)
{
    switch (wire) {
    case WireReader::Fixed64:
        return qint64(bytes.size() / 8);
    case WireReader::Fixed32:
        return qint64(bytes.size() / 4);
    default:
        // A varint ends at its byte without the high bit.
        return qint64(std::count_if(bytes.begin(), bytes.end(), [](char c) { return (uchar(c) & 0x80) == 0; }));
    }
}

} // namespace

// A negative bound becomes 0: past() then holds from the start and only the record itself is
// charged.
WireWalk::WireWalk(qsizetype max_chars, bool whole)
    : m_max(std::max<qsizetype>(max_chars, 0)), m_whole(whole), m_cost(MemoryCost::Entry + MemoryCost::text(E))
{
}

void WireWalk::text(qsizetype bytes)
{
    if (past())
        return;
    // Charged before m_chars moves, and only for the part that fits: with m_max 100 and m_chars
    // 90, a text of 30 is charged as 10.
    m_cost += MemoryCost::text(std::min(bytes, m_max - m_chars));
    // Compared by subtraction, so that a large size cannot overflow the sum.
    m_chars = bytes > m_max - m_chars ? m_max : m_chars + bytes;
}

void WireWalk::entry(qsizetype own_chars)
{
    if (past())
        return;
    // An entry begun under the bound is charged its whole record even when its E characters do not
    // fit; text() then charges nothing.
    m_cost += MemoryCost::Entry;
    m_chars = E > m_max - m_chars ? m_max : m_chars + E;
    text(own_chars);
}

bool WireWalk::walk(std::string_view bytes, const WireShape& shape, Tally& tally, int depth)
{
    WireReader reader(bytes, depth);
    WireReader::Field f;
    while (reader.next(f)) {
        const WireShape::Field* known = shape.find(f.number, f.type);
        if (!known) {
            tally.unknown = true;
            continue;
        }
        const qsizetype size = qsizetype(f.bytes.size());
        switch (known->kind) {
        case WireShape::Text:
            tally.own += size;
            text(size);
            break;
        case WireShape::Scalar:
        case WireShape::Skipped:
            break;
        case WireShape::Scalars:
            // A packed field arrives as Bytes, so the width of one number comes from the shape.
            if (!past())
                m_cost += MemoryCost::Slot * (f.type == WireReader::Bytes ? packedCount(f.bytes, known->wire) : 1);
            break;
        case WireShape::Numbers: {
            // Walked only for the fields it does not know, which the parse would keep.
            Tally inner;
            if (!walk(f.bytes, *known->shape, inner, depth + 1))
                return false;
            tally.unknown = tally.unknown || inner.unknown;
            break;
        }
        case WireShape::Child:
            if (!past())
                m_cost += MemoryCost::Child;
            if (!walk(f.bytes, *known->shape, tally, depth + 1))
                return false;
            break;
        case WireShape::Entries: {
            entry(0);
            Tally inner;
            if (!walk(f.bytes, *known->shape, inner, depth + 1))
                return false;
            // An entry with 5 bytes of text holding one text entry of 3 adds E + 5 + (E + 3).
            tally.nested += E + inner.own + inner.nested;
            tally.unknown = tally.unknown || inner.unknown;
            break;
        }
        case WireShape::TextEntries:
            tally.nested += E + size;
            entry(size);
            break;
        }
        // Returns true with a partial tally; the framing of the remaining bytes stays unchecked.
        if (!m_whole && past())
            return true;
    }
    return !reader.failed();
}

} // namespace orrery::data
