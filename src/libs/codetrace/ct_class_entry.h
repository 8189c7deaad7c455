#pragma once
// A class entry of ADD DATA: the class of an object value or of a method. Read once per location
// when a storage is given, and shared from then on.

#include "ct_entry.h"

#include <QJsonValue>

#include <memory>

namespace CT {

class Storage;

namespace Checkpoint {

class ClassEntry : public Entry
{
public:
    // Reads the entry at an ADD DATA location; id is its index in the storage's class table, -1
    // without storage. An entry that does not fit in ADD DATA is not valid.
    ClassEntry(const File::Iterator& it, const char* location, int32_t id);

    // The storage's shared entry for the location, or one held by the caller alone without storage;
    // empty when the location holds no whole entry.
    static std::shared_ptr<ClassEntry> lookup(const File::Iterator& it, const char* location, Storage* storage);

    QTextStream& print(QTextStream& out) const;
    QJsonValue toJson() const;
    // How others name this entry in JSON: its id, or its whole object when it has none.
    QJsonValue reference() const;
};

QTextStream& operator<<(QTextStream& out, const ClassEntry& ce);

} // namespace Checkpoint
} // namespace CT
