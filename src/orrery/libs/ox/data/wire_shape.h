#pragma once
// What a bounded decode needs to know of a protobuf message: which of its length-delimited fields
// are texts, which are messages (read as part of the entry that holds them), which are repeated
// messages or texts (each an entry of its own, counted against the data bound), and where an entry
// that the bound cuts takes the marker. Fields a shape does not name are counted by their bytes and
// kept as they are.

#include <cstdint>
#include <span>
#include <vector>

namespace orrery::data {

struct WireShape {
    enum Kind {
        Text,        // counted by its bytes; cut to what fits in the entry that the bound cuts
        Opaque,      // a small message of numbers (a time stamp, a duration, an id): kept as it is
        Child,       // a message read as part of the entry that holds it
        Entries,     // a repeated message: each occurrence an entry
        TextEntries, // a repeated text: each occurrence an entry
    };
    struct Field {
        uint32_t number = 0;
        Kind kind = Text;
        const WireShape* shape = nullptr; // Child and Entries
    };
    using Path = std::vector<uint32_t>;

    std::vector<Field> fields;
    // Where an entry that the bound cuts takes the marker: a path of Child fields ending at a Text
    // field, created when the entry does not hold it. The first path whose messages the entry holds
    // (one-of members each have their own); none for an entry without text.
    std::vector<Path> marks;

    const Field* find(uint32_t number) const
    {
        for (const Field& f : fields) {
            if (f.number == number)
                return &f;
        }
        return nullptr;
    }
};

} // namespace orrery::data
