/*
 * Reads and prints the request's opening checkpoint, whose own fields are four string references.
 */
#include "ct_cp_startup.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

Startup::Startup(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    // The references lie back to back with nothing to tell them apart, so changing the order would
    // silently swap the fields.
    m_finalUrl = StrRef::fromReference(it, pos);
    m_origUri = StrRef::fromReference(it, pos);
    m_host = StrRef::fromReference(it, pos);
    m_method = StrRef::fromReference(it, pos);
    finish(pos);
}

QTextStream& Startup::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tFINAL URL: " << m_finalUrl << "\n";
    out << "\tORIG URI: " << m_origUri << "\n";
    out << "\tHOST: " << m_host << "\n";
    out << "\tMETHOD: " << m_method << "\n";
    return out;
}

} // namespace CT::Checkpoint
