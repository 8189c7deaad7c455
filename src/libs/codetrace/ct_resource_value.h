#pragma once
// The payload of a resource value: its type name and handle.

#include "ct_strref.h"

#include <cstdint>

namespace CT {

class Storage;

class ResourceValue
{
public:
    // The storage is not needed: a resource names no entry.
    bool read(const File::Iterator& it, Cursor& pos, Storage* storage);

    const StrRef& typeName() const { return m_typeName; }
    int64_t handle() const { return m_handle; }

    QString toString() const;
    QJsonValue toJson() const;
    QTextStream& print(QTextStream& out) const;

private:
    StrRef m_typeName{nullptr, 0, -1};
    int64_t m_handle = 0;
};

QTextStream& operator<<(QTextStream& out, const ResourceValue& r);

} // namespace CT
