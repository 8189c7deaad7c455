/*
 * Reads and prints the end of an include, whose one own field refers back to the opening record.
 */
#include "ct_cp_include_return.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

IncludeReturn::IncludeReturn(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_start = readStart(it, pos);
    finish(pos);
}

QTextStream& IncludeReturn::print(QTextStream& out) const
{
    Base::print(out);
    // Cast so that the address is printed, not the record's bytes.
    out << "\tSTART: " << static_cast<const void*>(m_start) << "\n";
    return out;
}

} // namespace CT::Checkpoint
