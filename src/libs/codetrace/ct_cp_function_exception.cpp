/*
 * Reads and prints a call that ended in an exception: the reference to the opening record, then
 * the thrown value.
 */
#include "ct_cp_function_exception.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

FunctionException::FunctionException(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_start = readStart(it, pos);
    // The result is not looked at, since finish() judges by the cursor.
    m_exception.read(it, pos, storage);
    finish(pos);
}

QTextStream& FunctionException::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tSTART: " << static_cast<const void*>(m_start) << "\n";
    out << "\tEXCEPTION: " << m_exception.toString(true) << "\n";
    return out;
}

} // namespace CT::Checkpoint
