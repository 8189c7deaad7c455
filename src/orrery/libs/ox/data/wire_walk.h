#pragma once
// The one walk over a node message's bytes before protobuf parses them, with the message's shape
// (see WireShape, taken from its descriptor). In the same pass it finds what the message holds
// against the data bound (every entry EntryChars plus the bytes of its texts, as CutBudget counts
// headers), what its records cost in memory (see MemoryCost), as far as the decoders keep them under
// the bound, and whether it holds a field that the parse would keep apart as unknown. The cutter
// (WireCutter), the charge (memoryCost) and the leaving out of unknown fields (parseKnownFields)
// all read their message through it, so they cannot disagree: a field the parse drops costs
// nothing and counts nothing.

#include "data/wire_shape.h"
#include "ox_export.h"

#include <QtCore/QtGlobal>

#include <string_view>

namespace orrery::data {

class OX_EXPORT WireWalk {
public:
    // What a message holds, whole.
    struct Tally {
        qsizetype own = 0;    // its texts and those of the messages it holds
        qsizetype nested = 0; // the entries it holds, each with what it holds
        bool unknown = false; // a field its shape does not know, at any depth
    };

    // `max_chars`: the data bound, past which the records keep nothing more and nothing more is
    // charged. `whole`: the walk goes on to the end of the bytes past the bound, for a tally of
    // all they hold (the cutter's); without it, it ends there (only the charge is wanted).
    explicit WireWalk(qsizetype max_chars, bool whole = true);
    WireWalk(const WireWalk&) = delete;
    WireWalk& operator=(const WireWalk&) = delete;

    // `bytes` as a message of `shape`, `depth` deep in the message that is parsed, added to `tally`;
    // false for framing that protobuf's parse refuses (see WireReader).
    bool walk(std::string_view bytes, const WireShape& shape, Tally& tally, int depth = 0);

    // What the records of the messages walked cost: the record with room for the marker of a cut,
    // then each entry, message and text in the order of the bytes while the characters counted are
    // under the bound.
    qint64 cost() const { return m_cost; }
    bool past() const { return m_chars >= m_max; }

private:
    void text(qsizetype bytes);
    void entry(qsizetype own_chars);

    qsizetype m_max;
    bool m_whole;
    qsizetype m_chars = 0;
    qint64 m_cost;
};

} // namespace orrery::data
