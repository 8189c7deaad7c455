/*
 * Reads the part that class and function entries share and renders it as text or JSON. A derived
 * constructor such as Function's calls readHead(), reads its own fields from the returned cursor
 * and passes the same cursor to readFile(), so each step relies on the one before having stopped
 * at the right offset.
 */
#include "ct_entry.h"

#include <QTextStream>

namespace CT::Checkpoint {

Cursor Entry::readHead(const File::Iterator& it, size_t scriptSize, size_t otherSize)
{
    const File* file = it.file();
    if (file == nullptr || m_location == nullptr) {
        Cursor none;
        none.fail();
        return none;
    }
    Cursor pos(m_location, file->addDataEnd(), it.isSwapped());
    m_type = pos.u8();
    // Checked before anything is followed, so that a cut entry names no further entry either.
    if (!pos.failed() && pos.left() < (m_type == ScriptType ? scriptSize : otherSize) - 1)
        pos.fail();
    // The type byte and these seven reach offset 8, where the name reference starts.
    pos.skip(7);
    if (!pos.failed())
        m_name = StrRef::fromReference(it, pos);
    return pos;
}

void Entry::readFile(const File::Iterator& it, Cursor& pos)
{
    if (m_type != ScriptType)
        return;
    pos.skip(4);
    m_filename = StrRef::fromReference(it, pos);
    m_lineno = pos.u32();
}

void Entry::printHead(QTextStream& out, const char* indent, const char* label) const
{
    out << indent << label << ": " << static_cast<const void*>(m_location) << "\n";
    out << indent << "\tTYPE: " << uint(m_type) << "\n";
    out << indent << "\tNAME: " << m_name << "\n";
}

void Entry::printFile(QTextStream& out, const char* indent) const
{
    if (hasFile())
        out << indent << "FILENAME: " << m_filename << ", LINENO: " << m_lineno << "\n";
}

QJsonObject Entry::jsonHead() const
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), m_name.toJson());
    // A function read without a storage has id -1 and so gets no "id" member.
    if (m_id >= 0)
        o.insert(QStringLiteral("id"), m_id);
    if (hasFile()) {
        o.insert(QStringLiteral("filename"), m_filename.toJson());
        o.insert(QStringLiteral("line_no"), qint64(m_lineno));
    }
    return o;
}

} // namespace CT::Checkpoint
