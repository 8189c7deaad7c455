/*
 * Reads a class entry of a dump and writes it as text or JSON. lookup() either leaves the work to
 * the storage or builds an unshared entry with the id -1, and reference() later goes by that id.
 */
#include "ct_class_entry.h"

#include "ct_storage.h"

#include <QTextStream>

namespace CT::Checkpoint {

ClassEntry::ClassEntry(const File::Iterator& it, const char* location, int32_t id) : Entry(id, location)
{
    // Type @0, name @8, flags @16, and for a script class file @24 and line @32.
    Cursor pos = readHead(it, 36, 20);
    m_flags = pos.u32();
    // Has to follow the flags, because the cursor then stands on the file fields.
    readFile(it, pos);
    m_valid = !pos.failed();
}

std::shared_ptr<ClassEntry> ClassEntry::lookup(const File::Iterator& it, const char* location, Storage* storage)
{
    // Checked before both paths, so a null location never reaches the storage.
    if (location == nullptr)
        return {};
    if (storage != nullptr)
        return storage->getClassEntry(it, location);
    auto entry = std::make_shared<ClassEntry>(it, location, -1);
    return entry->isValid() ? entry : nullptr;
}

QTextStream& ClassEntry::print(QTextStream& out) const
{
    printHead(out, "\t\t", "CE");
    out << "\t\t\tCE_FLAGS: " << m_flags << "\n";
    printFile(out, "\t\t\t");
    return out;
}

QJsonValue ClassEntry::toJson() const
{
    return jsonHead();
}

QJsonValue ClassEntry::reference() const
{
    // 0 is a real table index; only a negative id means that there is none.
    return m_id >= 0 ? QJsonValue(m_id) : toJson();
}

QTextStream& operator<<(QTextStream& out, const ClassEntry& ce)
{
    return ce.print(out);
}

} // namespace CT::Checkpoint
