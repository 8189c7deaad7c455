/*
 * Holds one PHP value as a type tag over a union and converts it to text or JSON. Reading first
 * drops the old payload, then takes a type byte and lets the matching payload reader go on from
 * the same cursor, with the storage passed down to nested values. The tag decides which union
 * member is live, so it must agree with the payload whenever a value is released, copied or
 * rendered. Arrays, objects and resources are heap objects with a single owning value: copying
 * makes a new one, moving hands the pointer over.
 */
#include "ct_value.h"

#include "ct_array_value.h"
#include "ct_cursor.h"
#include "ct_object_value.h"
#include "ct_resource_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <new>

namespace CT {

Value::Value(ArrayValue array) : m_type(Array), m_array(new ArrayValue(std::move(array))) {}

// The tag starts as Undef, so the clear() inside assign finds nothing to release.
Value::Value(const Value& other) : m_long(0)
{
    assign(other);
}

Value::Value(Value&& other) noexcept : m_long(0)
{
    *this = std::move(other);
}

Value& Value::operator=(const Value& other)
{
    if (this != &other)
        assign(other);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept
{
    if (this == &other)
        return *this;
    clear();
    m_type = other.m_type;
    switch (m_type) {
    case String:
        // The union holds no live StrRef after clear(), so one is constructed in place; assigning
        // to it would use an object that does not exist.
        new (&m_string) StrRef(std::move(other.m_string));
        break;
    case Array:
        m_array = other.m_array;
        break;
    case Object:
        m_object = other.m_object;
        break;
    case Resource:
        m_resource = other.m_resource;
        break;
    case Double:
        m_double = other.m_double;
        break;
    default:
        m_long = other.m_long;
    }
    // The payload moved along; the source must not release it.
    other.m_type = Undef;
    // With its tag back at Undef, the source can be destroyed or assigned again without touching
    // the payload.
    other.m_long = 0;
    return *this;
}

Value::~Value()
{
    clear();
}

// Copies the payload into a new object of its own, so two values never delete the same pointer.
void Value::assign(const Value& other)
{
    if (this == &other)
        return;
    clear();
    switch (other.m_type) {
    case String:
        new (&m_string) StrRef(other.m_string);
        break;
    case Array:
        m_array = new ArrayValue(*other.m_array);
        break;
    case Object:
        m_object = new ObjectValue(*other.m_object);
        break;
    case Resource:
        m_resource = new ResourceValue(*other.m_resource);
        break;
    case Double:
        m_double = other.m_double;
        break;
    default:
        m_long = other.m_long;
    }
    // The tag is set last: if an allocation above throws, the value is still Undef and its
    // destructor releases nothing.
    m_type = other.m_type;
}

// The one place where payloads are released. It ends as Undef, so calling it again does nothing;
// the destructor, both assignments and read rely on that.
void Value::clear()
{
    switch (m_type) {
    case String:
        m_string.~StrRef();
        break;
    case Array:
        delete m_array;
        break;
    case Object:
        delete m_object;
        break;
    case Resource:
        delete m_resource;
        break;
    default:
        break;
    }
    m_type = Undef;
    m_long = 0;
}

// The results of the nested reads are not looked at, because a failure stays in the shared cursor
// and is picked up by the final return. After a failed nested read the value keeps its tag and the
// partly read payload, which clear() later frees.
bool Value::read(const File::Iterator& it, Cursor& pos, Storage* storage, int depth)
{
    clear();
    const uint8_t type = pos.u8();
    if (pos.failed())
        return false;
    switch (type) {
    case Undef:
    case Null:
    case False:
    case True:
        m_type = Type(type);
        break;
    case Long:
        m_long = pos.i64();
        m_type = Long;
        break;
    case Double:
        m_double = pos.f64();
        m_type = Double;
        break;
    case String: {
        StrRef s;
        s.read(it, pos);
        // After a failed string read this is still a default reference, so the tag String always
        // has a constructed StrRef behind it.
        new (&m_string) StrRef(std::move(s));
        m_type = String;
        break;
    }
    case Array:
        // Depths 0 to 63 pass, so 64 arrays may nest and the 65th fails the cursor before anything
        // is allocated.
        if (depth >= MaxDepth) {
            pos.fail();
            return false;
        }
        m_type = Array;
        (m_array = new ArrayValue)->read(it, pos, storage, depth);
        break;
    case Object:
        m_type = Object;
        (m_object = new ObjectValue)->read(it, pos, storage);
        break;
    case Resource:
        m_type = Resource;
        (m_resource = new ResourceValue)->read(it, pos, storage);
        break;
    default:
        // An unknown type byte: nothing after it belongs to the value.
        break;
    }
    return !pos.failed();
}

// Only Long counts: a Double of 3.7 gives 0, not 3, and so does a numeric string.
int64_t Value::toLong() const
{
    return m_type == Long ? m_long : 0;
}

double Value::toDouble() const
{
    if (m_type == Double)
        return m_double;
    if (m_type == Long)
        return double(m_long);
    return 0;
}

QString Value::stringValue() const
{
    return m_type == String ? m_string.plainText() : QString();
}

// The quoted flag affects only a string at this level; it is not passed on to arrays, objects or
// resources.
QString Value::toString(bool quoted) const
{
    switch (m_type) {
    case Null:
        return QStringLiteral("null");
    case False:
        return QStringLiteral("false");
    case True:
        return QStringLiteral("true");
    case Long:
        return QString::number(m_long);
    case Double:
        // Six significant digits: 1234567.0 becomes 1.23457e+06.
        return QString::number(m_double, 'g', 6);
    case String:
        // Both arguments go in with one arg() call, so a "%1" inside the dump's text is not taken
        // for a placeholder.
        return QStringLiteral("%1%2%1").arg(quoted ? QStringLiteral("\"") : QString(), m_string.toQString());
    case Array:
        return m_array->toString();
    case Object:
        return m_object->toString();
    case Resource:
        return m_resource->toString();
    default:
        return QStringLiteral("undef");
    }
}

// Differs from toString only for a string itself, whose tabs, line ends and quotes are escaped;
// strings inside an array go through the array's toString.
QString Value::toDisplayString(bool quoted) const
{
    if (m_type != String)
        return toString(quoted);
    return QStringLiteral("%1%2%1").arg(quoted ? QStringLiteral("\"") : QString(), m_string.escaped());
}

QJsonValue Value::toJson() const
{
    switch (m_type) {
    case Null:
        return QJsonValue(QJsonValue::Null);
    case False:
        return QJsonValue(false);
    case True:
        return QJsonValue(true);
    case Long:
        return QJsonValue(qint64(m_long));
    case Double:
        return QJsonValue(m_double);
    case String:
        return m_string.toJson();
    case Array:
        return m_array->toJson();
    case Object:
        return m_object->toJson();
    case Resource:
        return m_resource->toJson();
    default:
        // Undefined is not null: inserting it into a QJsonObject leaves the key out.
        return QJsonValue(QJsonValue::Undefined);
    }
}

// Values without a payload print in angle brackets, which sets a null apart from the string
// "null".
QTextStream& Value::print(QTextStream& out) const
{
    switch (m_type) {
    case Null:
        return out << "<null>";
    case False:
        return out << "<false>";
    case True:
        return out << "<true>";
    case Long:
        return out << qint64(m_long);
    case Double:
        return out << m_double;
    case String:
        return m_string.print(out);
    case Array:
        return m_array->print(out);
    case Object:
        return m_object->print(out);
    case Resource:
        return m_resource->print(out);
    default:
        return out << "<undef>";
    }
}

QTextStream& operator<<(QTextStream& out, const Value& v)
{
    return v.print(out);
}

// QJsonDocument takes only an object or an array at its top level, so a scalar has no text here.
QByteArray toJsonText(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QByteArray();
}

} // namespace CT
