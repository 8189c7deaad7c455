#pragma once
// A function entry of ADD DATA: the function or method a call record names. Read once per
// location when a storage is given, and shared by every call of it.

#include "ct_entry.h"

#include <QJsonValue>

#include <memory>

namespace CT {

class Storage;

namespace Checkpoint {

class ClassEntry;

class Function : public Entry
{
public:
    // Reads the entry at an ADD DATA location; its scope's class entry comes from the storage when
    // there is one. An entry that does not fit in ADD DATA is not valid.
    Function(const File::Iterator& it, const char* location, Storage* storage, int32_t id);

    // The storage's shared entry for the location, or one held by the caller alone without storage;
    // empty when the location holds no whole entry.
    static std::shared_ptr<Function> lookup(const File::Iterator& it, const char* location, Storage* storage);

    const std::shared_ptr<ClassEntry>& classEntry() const { return m_classEntry; }
    bool isCtorOrDtor() const { return m_ctorOrDtor; }

    QTextStream& print(QTextStream& out) const;
    QJsonValue toJson() const;

private:
    std::shared_ptr<ClassEntry> m_classEntry;
    bool m_ctorOrDtor = false;
};

} // namespace Checkpoint
} // namespace CT
