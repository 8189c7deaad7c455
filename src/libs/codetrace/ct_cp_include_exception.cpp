#include "ct_cp_include_exception.h"

#include "ct_cursor.h"

#include <QTextStream>

namespace CT::Checkpoint {

IncludeException::IncludeException(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_start = readStart(it, pos);
    m_exception.read(it, pos, storage);
    finish(pos);
}

QTextStream& IncludeException::print(QTextStream& out) const
{
    Base::print(out);
    out << "\tSTART: " << static_cast<const void*>(m_start) << "\n";
    // An include's exception shows as compact JSON when it is an array or object, else as nothing.
    out << "\tEXCEPTION: ";
    if (m_exception.type() == Value::Array || m_exception.type() == Value::Object)
        out << toJsonText(m_exception.toJson());
    out << "\n";
    return out;
}

} // namespace CT::Checkpoint
