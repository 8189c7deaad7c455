#include "ct_function.h"

#include "ct_class_entry.h"
#include "ct_cursor.h"
#include "ct_storage.h"

#include <QJsonObject>
#include <QTextStream>

namespace CT::Checkpoint {

namespace {

// Bytes after the type byte up to the last field read: the line for a script function, the flags else.
constexpr size_t ScriptFunctionBytes = 44 - 1;
constexpr size_t OtherFunctionBytes = 28 - 1;
constexpr uint8_t ScriptType = 2;

} // namespace

Function::Function(const File::Iterator& it, const char* location, Storage* storage, int32_t id)
    : m_id(id), m_location(location)
{
    const File* file = it.file();
    if (file == nullptr || location == nullptr)
        return;
    Cursor pos(location, file->addDataEnd(), it.isSwapped());
    m_type = pos.u8();
    if (pos.failed() || pos.left() < (m_type == ScriptType ? ScriptFunctionBytes : OtherFunctionBytes))
        return;
    pos.skip(7);
    m_name = StrRef::fromReference(it, pos);
    const uint64_t classReference = pos.u64();
    m_flags = pos.u32();
    m_ctorOrDtor = m_name.equals("__construct") || m_name.equals("__destruct");
    m_classEntry = ClassEntry::lookup(it, file->addDataPointer(classReference), storage);
    if (m_type == ScriptType) {
        pos.skip(4);
        m_filename = StrRef::fromReference(it, pos);
        m_lineno = pos.u32();
    }
    m_valid = !pos.failed();
}

std::shared_ptr<Function> Function::lookup(const File::Iterator& it, const char* location, Storage* storage)
{
    if (location == nullptr)
        return {};
    if (storage != nullptr)
        return storage->getFunction(it, location);
    auto entry = std::make_shared<Function>(it, location, nullptr, -1);
    return entry->isValid() ? entry : nullptr;
}

QTextStream& Function::print(QTextStream& out) const
{
    out << "\tFUNCTION: " << static_cast<const void*>(m_location) << "\n";
    out << "\t\tTYPE: " << uint(m_type) << "\n";
    out << "\t\tNAME: " << m_name << "\n";
    if (m_classEntry)
        m_classEntry->print(out);
    out << "\t\tFN_FLAGS: " << m_flags << "\n";
    if (m_type == ScriptType && m_filename.hasText())
        out << "\t\tFILENAME: " << m_filename << ", LINENO: " << m_lineno << "\n";
    return out;
}

QJsonValue Function::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), m_name.toJson());
    if (m_id >= 0)
        o.insert(QStringLiteral("id"), m_id);
    if (m_type == ScriptType && m_filename.hasText()) {
        o.insert(QStringLiteral("filename"), m_filename.toJson());
        o.insert(QStringLiteral("line_no"), qint64(m_lineno));
    }
    if (m_classEntry)
        o.insert(QStringLiteral("class"), m_classEntry->reference());
    return o;
}

} // namespace CT::Checkpoint
