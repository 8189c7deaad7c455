/*
 * Reads an object value, a class reference followed by a handle, and renders it as text, JSON or
 * stream output.
 */
#include "ct_object_value.h"

#include "ct_class_entry.h"
#include "ct_cursor.h"
#include "ct_storage.h"

#include <QJsonObject>
#include <QTextStream>

namespace CT {

bool ObjectValue::read(const File::Iterator& it, Cursor& pos, Storage* storage)
{
    const uint64_t reference = pos.u64();
    const File* file = it.file();
    // A class reference that leads nowhere is not an error: the handle is still read, and read()
    // fails only when the cursor does. Handle 7 then prints as object(!unknown!#7).
    const char* location = file && !pos.failed() ? file->addDataPointer(reference) : nullptr;
    if (location != nullptr)
        m_classEntry = Checkpoint::ClassEntry::lookup(it, location, storage);
    m_handle = pos.u32();
    return !pos.failed();
}

QString ObjectValue::toString() const
{
    return QStringLiteral("object(%1#%2)")
        .arg(m_classEntry ? m_classEntry->name().toQString() : QStringLiteral("!unknown!"), QString::number(m_handle));
}

QJsonValue ObjectValue::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("handle"), qint64(m_handle));
    // The class is given by its reference, not in full, and the member is absent when no entry was
    // found.
    if (m_classEntry)
        o.insert(QStringLiteral("class"), m_classEntry->reference());
    return o;
}

QTextStream& ObjectValue::print(QTextStream& out) const
{
    out << "<object " << m_handle << ">";
    if (m_classEntry) {
        out << " ";
        m_classEntry->print(out);
    }
    return out;
}

QTextStream& operator<<(QTextStream& out, const ObjectValue& o)
{
    return o.print(out);
}

} // namespace CT
