/*
 * Builds a function entry from its fixed layout in ADD DATA and links it to its class entry. A
 * constructor cannot return a failure, so it leaves m_valid false for a cut entry, and lookup()
 * turns that into an empty pointer when it builds the entry itself.
 */
#include "ct_function.h"

#include "ct_class_entry.h"
#include "ct_storage.h"

#include <QTextStream>

namespace CT::Checkpoint {

Function::Function(const File::Iterator& it, const char* location, Storage* storage, int32_t id)
    : Entry(id, location)
{
    // Type @0, name @8, class @16, flags @24, and for a script function file @32 and line @40.
    Cursor pos = readHead(it, 44, 28);
    const uint64_t classReference = pos.u64();
    m_flags = pos.u32();
    readFile(it, pos);
    // One test covers all the reads above, because a failed cursor stays failed. The class is
    // looked up only for a whole entry.
    if (pos.failed())
        return;
    // FunctionCall nodes leave out the return value of these two.
    m_ctorOrDtor = m_name.equals("__construct") || m_name.equals("__destruct");
    m_classEntry = ClassEntry::lookup(it, it.file()->addDataPointer(classReference), storage);
    m_valid = true;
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
    printHead(out, "\t", "FUNCTION");
    if (m_classEntry)
        m_classEntry->print(out);
    out << "\t\tFN_FLAGS: " << m_flags << "\n";
    printFile(out, "\t\t");
    return out;
}

QJsonValue Function::toJson() const
{
    QJsonObject o = jsonHead();
    if (m_classEntry)
        o.insert(QStringLiteral("class"), m_classEntry->reference());
    return o;
}

} // namespace CT::Checkpoint
