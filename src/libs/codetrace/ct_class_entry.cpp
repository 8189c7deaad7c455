#include "ct_class_entry.h"

#include "ct_cursor.h"
#include "ct_storage.h"

#include <QJsonObject>
#include <QTextStream>

namespace CT::Checkpoint {

namespace {

// Bytes after the type byte up to the last field read: the line for a script class, the flags else.
constexpr size_t ScriptClassBytes = 36 - 1;
constexpr size_t OtherClassBytes = 20 - 1;
constexpr uint8_t ScriptType = 2;

} // namespace

ClassEntry::ClassEntry(const File::Iterator& it, const char* location, int32_t id) : m_id(id), m_location(location)
{
    const File* file = it.file();
    if (file == nullptr || location == nullptr)
        return;
    Cursor pos(location, file->addDataEnd(), it.isSwapped());
    m_type = pos.u8();
    if (pos.failed() || pos.left() < (m_type == ScriptType ? ScriptClassBytes : OtherClassBytes))
        return;
    pos.skip(7);
    m_name = StrRef::fromReference(it, pos);
    m_flags = pos.u32();
    if (m_type == ScriptType) {
        pos.skip(4);
        m_filename = StrRef::fromReference(it, pos);
        m_lineno = pos.u32();
    }
    m_valid = !pos.failed();
}

std::shared_ptr<ClassEntry> ClassEntry::lookup(const File::Iterator& it, const char* location, Storage* storage)
{
    if (location == nullptr)
        return {};
    if (storage != nullptr)
        return storage->getClassEntry(it, location);
    auto entry = std::make_shared<ClassEntry>(it, location, -1);
    return entry->isValid() ? entry : nullptr;
}

QTextStream& ClassEntry::print(QTextStream& out) const
{
    out << "\t\tCE: " << static_cast<const void*>(m_location) << "\n";
    out << "\t\t\tTYPE: " << uint(m_type) << "\n";
    out << "\t\t\tNAME: " << m_name << "\n";
    out << "\t\t\tCE_FLAGS: " << m_flags << "\n";
    if (m_type == ScriptType && m_filename.hasText())
        out << "\t\t\tFILENAME: " << m_filename << ", LINENO: " << m_lineno << "\n";
    return out;
}

QJsonValue ClassEntry::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), m_name.toJson());
    if (m_id >= 0)
        o.insert(QStringLiteral("id"), m_id);
    if (m_type == ScriptType && m_filename.hasText()) {
        o.insert(QStringLiteral("filename"), m_filename.toJson());
        o.insert(QStringLiteral("line_no"), qint64(m_lineno));
    }
    return o;
}

QJsonValue ClassEntry::reference() const
{
    return m_id >= 0 ? QJsonValue(m_id) : toJson();
}

QTextStream& operator<<(QTextStream& out, const ClassEntry& ce)
{
    return ce.print(out);
}

} // namespace CT::Checkpoint
