#pragma once
// What a walk over a protobuf message's bytes needs to know of the message, taken from its
// descriptor (see shapes::of): which fields it knows and with which wire type, which of them are
// texts, which are messages (read as part of the entry that holds them), which are repeated
// messages or texts (each an entry of its own, counted against the data bound), and where an entry
// that the bound cuts takes the marker. A field the shape does not know (its number, or its number
// with another wire type) is one protobuf's parse would keep apart as unknown: the node link leaves
// it out before the parse, and it costs nothing.

#include <cstdint>
#include <span>
#include <vector>

namespace orrery::data {

struct WireShape {
    enum Kind {
        Text,        // counted by its bytes; cut to what fits in the entry that the bound cuts
        Scalar,      // a number, kept as it is
        Scalars,     // a repeated number, packed or not: each a slot in a list
        Numbers,     // a message of numbers only (a time stamp, a duration): kept, without its unknowns
        Skipped,     // a message decoded apart: kept as it is, not walked
        Child,       // a message read as part of the entry that holds it
        Entries,     // a repeated message: each occurrence an entry
        TextEntries, // a repeated text: each occurrence an entry
    };
    struct Field {
        uint32_t number = 0;
        Kind kind = Text;
        // The wire type the field's type takes (Scalars also take it packed).
        int wire = 2;
        const WireShape* shape = nullptr; // Numbers, Child and Entries
    };
    using Path = std::vector<uint32_t>;

    WireShape() = default;
    // A copy indexes its own fields.
    WireShape(const WireShape& other) : fields(other.fields), marks(other.marks) { index(); }
    WireShape& operator=(const WireShape&) = delete;

    std::vector<Field> fields;
    // Where an entry that the bound cuts takes the marker: a path of Child fields ending at a Text
    // field, created when the entry does not hold it. The first path whose messages the entry holds
    // (one-of members each have their own); none for an entry without text.
    std::vector<Path> marks;
    // fields by number, for the numbers below Direct.
    static constexpr uint32_t Direct = 32;
    const Field* direct[Direct] = {};

    // The field that a field `number` of wire type `wire` sets, as protobuf's parser takes it; null
    // for one it keeps unknown.
    const Field* find(uint32_t number, int wire) const
    {
        const Field* f = number < Direct ? direct[number] : slowFind(number);
        if (!f)
            return nullptr;
        if (f->wire == wire || (f->kind == Scalars && wire == 2))
            return f;
        return nullptr;
    }
    // Fills `direct` from `fields`; once they are complete.
    void index()
    {
        for (const Field& f : fields) {
            if (f.number < Direct)
                direct[f.number] = &f;
        }
    }

private:
    const Field* slowFind(uint32_t number) const
    {
        for (const Field& f : fields) {
            if (f.number == number)
                return &f;
        }
        return nullptr;
    }
};

} // namespace orrery::data
