/*
 * Reads and prints a script error: a signed 32-bit number, then the message.
 */
#include "ct_cp_script_error.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

ScriptError::ScriptError(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_errorNum = pos.i32();
    // Follows the number in the payload, so the two reads cannot be swapped.
    m_errorMessage = StrRef::readSized(pos);
    finish(pos);
}

QTextStream& ScriptError::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tERROR NUM: " << m_errorNum << "\n";
    out << "\tERROR MESSAGE: " << m_errorMessage << "\n";
    return out;
}

} // namespace CT::Checkpoint
