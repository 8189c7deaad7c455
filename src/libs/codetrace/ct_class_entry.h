#pragma once
// A class entry of ADD DATA: the class of an object value or of a method. Read once per location
// when a storage is given, and shared from then on.

#include "ct_file.h"
#include "ct_strref.h"

#include <QJsonValue>

#include <cstdint>
#include <memory>

class QTextStream;

namespace CT {

class Storage;

namespace Checkpoint {

class ClassEntry
{
public:
    // Reads the entry at an ADD DATA location; id is its index in the storage's class table, -1
    // without storage. An entry that does not fit in ADD DATA is not valid.
    ClassEntry(const File::Iterator& it, const char* location, int32_t id);

    // The storage's shared entry for the location, or one held by the caller alone without storage;
    // empty when the location holds no whole entry.
    static std::shared_ptr<ClassEntry> lookup(const File::Iterator& it, const char* location, Storage* storage);

    bool isValid() const { return m_valid; }
    int32_t id() const { return m_id; }
    const char* location() const { return m_location; }
    uint8_t type() const { return m_type; }
    const StrRef& name() const { return m_name; }
    uint32_t flags() const { return m_flags; }
    const StrRef& filename() const { return m_filename; }
    uint32_t lineno() const { return m_lineno; }

    QTextStream& print(QTextStream& out) const;
    QJsonValue toJson() const;
    // How others name this entry in JSON: its id, or its whole object when it has none.
    QJsonValue reference() const;

private:
    bool m_valid = false;
    int32_t m_id = -1;
    const char* m_location = nullptr;
    uint8_t m_type = 0;
    StrRef m_name{nullptr, 0, -1};
    uint32_t m_flags = 0;
    StrRef m_filename;
    uint32_t m_lineno = 0;
};

QTextStream& operator<<(QTextStream& out, const ClassEntry& ce);

} // namespace Checkpoint
} // namespace CT
