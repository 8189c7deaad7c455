#pragma once
// The payload of an object value: its class entry (shared, may be missing) and handle.

#include "ct_file.h"

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <memory>

class QTextStream;

namespace CT {

class Cursor;
class Storage;
namespace Checkpoint {
class ClassEntry;
}

class ObjectValue
{
public:
    bool read(const File::Iterator& it, Cursor& pos, Storage* storage);

    const std::shared_ptr<Checkpoint::ClassEntry>& classEntry() const { return m_classEntry; }
    uint32_t handle() const { return m_handle; }

    QString toString() const;
    QJsonValue toJson() const;
    QTextStream& print(QTextStream& out) const;

private:
    std::shared_ptr<Checkpoint::ClassEntry> m_classEntry;
    uint32_t m_handle = 0;
};

QTextStream& operator<<(QTextStream& out, const ObjectValue& o);

} // namespace CT
