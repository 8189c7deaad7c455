/*
 * Reads and prints the start of an output write, whose one own field is the body.
 */
#include "ct_cp_sapi_write_start.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

SapiWriteStart::SapiWriteStart(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_body.read(it, pos);
    finish(pos);
}

QTextStream& SapiWriteStart::print(QTextStream& out) const
{
    Base::print(out);
    // Printed even when the body is empty, unlike a header line.
    out << "\tBODY: " << m_body.toQString() << "\n";
    return out;
}

} // namespace CT::Checkpoint
