/*
 * Reads and prints a header operation: one byte for the operation, then a header line for some of
 * them.
 */
#include "ct_cp_sapi_header.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

SapiHeader::SapiHeader(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_op = pos.u8();
    // Operations 0 to 2 carry a header line; from 3 on the byte stands alone.
    if (m_op < 3)
        m_header.read(it, pos);
    finish(pos);
}

QTextStream& SapiHeader::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tOP: " << uint(m_op) << "\n";
    if (m_header.hasText())
        out << "\tHDR: " << m_header.toQString() << "\n";
    return out;
}

} // namespace CT::Checkpoint
