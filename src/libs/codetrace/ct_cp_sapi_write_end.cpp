/*
 * Reads and prints the end of an output write, whose one own field refers back to the opening
 * record.
 */
#include "ct_cp_sapi_write_end.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

SapiWriteEnd::SapiWriteEnd(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_start = readStart(it, pos);
    finish(pos);
}

QTextStream& SapiWriteEnd::print(QTextStream& out) const
{
    Base::print(out);
    // Cast to print the address, not text.
    out << "\tSTART: " << static_cast<const void*>(m_start) << "\n";
    return out;
}

} // namespace CT::Checkpoint
