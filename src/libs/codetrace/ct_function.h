#pragma once
// A function entry of ADD DATA: the function or method a call record names. Read once per
// location when a storage is given, and shared by every call of it.

#include "ct_file.h"
#include "ct_strref.h"

#include <QJsonValue>

#include <cstdint>
#include <memory>

class QTextStream;

namespace CT {

class Storage;

namespace Checkpoint {

class ClassEntry;

class Function
{
public:
    // Reads the entry at an ADD DATA location; its scope's class entry comes from the storage when
    // there is one. An entry that does not fit in ADD DATA is not valid.
    Function(const File::Iterator& it, const char* location, Storage* storage, int32_t id);

    // The storage's shared entry for the location, or one held by the caller alone without storage;
    // empty when the location holds no whole entry.
    static std::shared_ptr<Function> lookup(const File::Iterator& it, const char* location, Storage* storage);

    bool isValid() const { return m_valid; }
    int32_t id() const { return m_id; }
    const char* location() const { return m_location; }
    uint8_t type() const { return m_type; }
    const StrRef& name() const { return m_name; }
    const std::shared_ptr<ClassEntry>& classEntry() const { return m_classEntry; }
    uint32_t flags() const { return m_flags; }
    const StrRef& filename() const { return m_filename; }
    uint32_t lineno() const { return m_lineno; }
    bool isCtorOrDtor() const { return m_ctorOrDtor; }

    QTextStream& print(QTextStream& out) const;
    QJsonValue toJson() const;

private:
    bool m_valid = false;
    int32_t m_id = -1;
    const char* m_location = nullptr;
    uint8_t m_type = 0;
    StrRef m_name{nullptr, 0, -1};
    std::shared_ptr<ClassEntry> m_classEntry;
    uint32_t m_flags = 0;
    StrRef m_filename;
    uint32_t m_lineno = 0;
    bool m_ctorOrDtor = false;
};

} // namespace Checkpoint
} // namespace CT
