#pragma once
// A PHP value read from a dump: a type tag and a payload that the value owns. Strings stay
// references into the loaded dump.

#include "ct_file.h"
#include "ct_strref.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <cstdint>

class QTextStream;

namespace CT {

class ArrayValue;
class Cursor;
class ObjectValue;
class ResourceValue;
class Storage;

class Value
{
public:
    // PHP's own value type numbers.
    enum Type : uint8_t { Undef = 0, Null, False, True, Long, Double, String, Array, Object, Resource };

    // Arrays nested deeper than this make their record invalid: no dump can exhaust the stack of
    // the reader, the printers or the destructors.
    static constexpr int MaxDepth = 64;

    Value() noexcept : m_long(0) {}
    explicit Value(ArrayValue array);
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    void assign(const Value& other);
    void clear();

    // Reads one value; depth counts the arrays around it. A malformed value fails the cursor.
    bool read(const File::Iterator& it, Cursor& pos, Storage* storage, int depth = 0);

    Type type() const { return m_type; }
    bool isTrue() const { return m_type == True; }
    int64_t toLong() const;
    double toDouble() const;
    QString stringValue() const;

    const StrRef* string() const { return m_type == String ? &m_string : nullptr; }
    const ArrayValue* array() const { return m_type == Array ? m_array : nullptr; }
    const ObjectValue* object() const { return m_type == Object ? m_object : nullptr; }
    const ResourceValue* resource() const { return m_type == Resource ? m_resource : nullptr; }

    QString toString(bool quoted) const;
    QString toDisplayString(bool quoted) const;
    QJsonValue toJson() const;
    QTextStream& print(QTextStream& out) const;

private:
    Type m_type = Undef;
    union {
        int64_t m_long;
        double m_double;
        StrRef m_string;
        ArrayValue* m_array;
        ObjectValue* m_object;
        ResourceValue* m_resource;
    };
};

QTextStream& operator<<(QTextStream& out, const Value& v);

// Compact JSON text of an array or object; empty for any other JSON value.
QByteArray toJsonText(const QJsonValue& value);

} // namespace CT
