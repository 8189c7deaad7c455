#pragma once
// What the records of a node message cost the process once decoded, which is what the storage
// bounds charge: not the bytes the message came in, since a record of many small entries holds
// several times its bytes (a list slot and a pair of value objects for each header of one byte).
// The cost is counted on the bytes before they are decoded, by the one walk that the cutter and the
// leaving out of unknown fields read them with (WireWalk), so that a message is charged before it
// is taken, and as the decoders hold it to the data bound: the entries and texts they keep, nothing
// of what they cut; fields the message does not know cost nothing, as the parse leaves them out.

#include "data/wire_shape.h"
#include "ox_export.h"

#include <QtCore/QtGlobal>

#include <string_view>

namespace Orrery {
class Message;
}

namespace orrery::data {

struct MemoryCost {
    // An entry: its slot in a list and its objects (a pair of value payloads, or a struct of
    // fields), each with the allocator's overhead.
    static constexpr qint64 Entry = 160;
    // A message read as part of the entry that holds it.
    static constexpr qint64 Child = 32;
    // A number of a repeated field: its slot in the list.
    static constexpr qint64 Slot = 8;
    // A text of `bytes`: as UTF-16, with the string's header and the allocator's overhead.
    static constexpr qint64 text(qint64 bytes) { return bytes > 0 ? 2 * bytes + 32 : 0; }
};

// The records of a message of `shape` in `bytes`, held to `max_chars` (Orrery::DataBound). The walk
// ends at the bound.
OX_EXPORT qint64 memoryCost(std::string_view bytes, const WireShape& shape, qsizetype max_chars);
// The records of a legacy frame of request data or a monitoring event, by its type; its bytes for
// any other type.
OX_EXPORT qint64 memoryCost(const Orrery::Message& frame, qsizetype max_chars);
// The shape of a legacy frame's payload by its type; null for a type that is not request data or a
// monitoring event.
OX_EXPORT const WireShape* legacyShape(int type);

} // namespace orrery::data
