/*
 * Reads and prints the return from a call: the reference to the opening record, then the returned
 * value.
 */
#include "ct_cp_function_return.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

FunctionReturn::FunctionReturn(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    // Comes before the value in the payload, so the order matters.
    m_start = readStart(it, pos);
    m_returnValue.read(it, pos, storage);
    finish(pos);
}

QTextStream& FunctionReturn::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tSTART: " << static_cast<const void*>(m_start) << "\n";
    out << "\tRVAL: " << m_returnValue.toString(true) << "\n";
    return out;
}

} // namespace CT::Checkpoint
