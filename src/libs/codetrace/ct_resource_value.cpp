/*
 * Reads a resource value, a type name reference followed by a 64-bit handle, and renders it as
 * text, JSON or stream output. The two reads must keep this order, as both take from the same
 * cursor.
 */
#include "ct_resource_value.h"

#include "ct_cursor.h"

#include <QJsonObject>
#include <QTextStream>

namespace CT {

bool ResourceValue::read(const File::Iterator& it, Cursor& pos, Storage*)
{
    m_typeName = StrRef::fromReference(it, pos);
    m_handle = pos.i64();
    return !pos.failed();
}

QString ResourceValue::toString() const
{
    // A type name "stream" with handle 5 gives resource(stream#5).
    return QStringLiteral("resource(%1#%2)").arg(m_typeName.toQString(), QString::number(m_handle));
}

QJsonValue ResourceValue::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("resource"), m_typeName.toJson());
    o.insert(QStringLiteral("handle"), qint64(m_handle));
    return o;
}

QTextStream& ResourceValue::print(QTextStream& out) const
{
    out << "<resource ";
    m_typeName.print(out);
    return out << "#" << qint64(m_handle) << ">";
}

QTextStream& operator<<(QTextStream& out, const ResourceValue& r)
{
    return r.print(out);
}

} // namespace CT
