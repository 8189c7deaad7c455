/*
 * Reads and prints an include, whose one own field is a string reference.
 */
#include "ct_cp_include_call.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

IncludeCall::IncludeCall(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    // Read from where the Base constructor left the cursor, behind the common part.
    m_include = StrRef::fromReference(it, pos);
    finish(pos);
}

QTextStream& IncludeCall::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tINCLUDE: " << m_include << "\n";
    return out;
}

} // namespace CT::Checkpoint
