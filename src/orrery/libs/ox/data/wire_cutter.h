#pragma once
// A node message held to the data bound (Orrery::DataBound) before protobuf parses it. One walk
// over the bytes (WireWalk) counts every entry the message holds (see WireShape), as CutBudget
// counts headers: EntryChars for each, plus the bytes of its texts; the same walk gives the charge
// of what the parse keeps (cost) and finds the fields the message does not know. A message within
// the bound that holds none is parsed from its bytes as they are. One past it is copied as far as
// the bound goes: the entries kept whole while they fit, the one that does not with its texts cut to
// what is left and the marker at the end of its marked text, the later ones only counted and left
// out; protobuf then parses the copy. So a flood of empty entries costs what the bound allows,
// never one object per entry received. Fields the message does not know (numbers, fixed values,
// groups of any depth) are never kept: a message that holds one is parsed from a copy without them.

#include "data/wire_shape.h"
#include "data/wire_walk.h"
#include "ox_export.h"

#include <QtCore/QtGlobal>

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace orrery::data {

class OX_EXPORT WireCutter {
public:
    enum class Result {
        Whole,     // within the bound and all known: parse the bytes as they are
        Cut,       // past it, or with fields the message does not know: parse the copy
        Malformed, // the framing does not parse, or nests deeper than protobuf reads
    };

    explicit WireCutter(qsizetype max_chars) : m_max(max_chars) {}
    WireCutter(const WireCutter&) = delete;
    WireCutter& operator=(const WireCutter&) = delete;

    // `bytes` as a message of `shape`; for Cut, the copy within the bound in `out`.
    Result cut(std::string_view bytes, const WireShape& shape, std::string& out);
    // What the walk counted, and what the copy keeps of it.
    qsizetype received() const { return m_total; }
    qsizetype kept() const { return m_kept; }
    // What the records of the message that the parse gives cost (see memoryCost): the same as
    // memoryCost of the bytes.
    qint64 cost() const { return m_cost; }

    // Parses `message` from what a cut gave: `bytes` for Whole, `copy` for Cut; false for Malformed
    // and when protobuf refuses them.
    static bool parseAs(google::protobuf::Message& message, Result result, std::string_view bytes,
                        std::string_view copy);
    // Parses `message` from `bytes` held to the bound, without the fields it does not know; false
    // when they do not parse.
    static bool parse(google::protobuf::Message& message, std::string_view bytes, const WireShape& shape,
                      qsizetype max_chars);
    // Appends to `out` the fields of `bytes` that `shape` knows, and of each message field those
    // its shape knows; false for malformed framing.
    static bool appendKnown(std::string_view bytes, const WireShape& shape, std::string& out, int depth = 0);

private:
    using Chars = WireWalk::Tally;
    static bool count(std::string_view bytes, const WireShape& shape, int depth, Chars& chars);
    // An entry whose own share is taken: its fields, its entries as far as the bound goes.
    void keep(std::string_view bytes, const WireShape& shape, int depth, std::string& out);
    // The entry that passes the bound.
    void cutEntry(std::string_view bytes, const WireShape& shape, std::string& out);
    void keepCut(std::string_view bytes, const WireShape& shape, std::span<const uint32_t> mark, bool& marked,
                 std::string& out);
    std::string_view fitting(std::string_view text);
    qsizetype left() const { return m_max - m_kept; }

    qsizetype m_max;
    qsizetype m_kept = 0;
    qsizetype m_total = 0;
    qint64 m_cost = 0;
    bool m_past = false;
    std::string m_marker;
};

} // namespace orrery::data
