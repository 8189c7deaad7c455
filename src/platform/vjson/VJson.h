#pragma once
// A JSON reader: parse a document, walk its arrays and objects, convert values with defaults.
// Handles are cheap copies of the parsed data; an element that is absent (a missing member, an index
// past the end, a failed parse) is not valid and converts to every default.

#include <QJsonValue>

#include <cstddef>
#include <string>
#include <string_view>

namespace VJson {

class Array;
class Object;

class Element {
public:
    bool is_valid() const { return !m_value.isUndefined(); }
    bool is_null() const { return m_value.isNull(); }
    bool is_bool() const { return m_value.isBool(); }
    bool is_number() const { return m_value.isDouble(); }
    bool is_string() const { return m_value.isString(); }
    bool is_array() const { return m_value.isArray(); }
    bool is_object() const { return m_value.isObject(); }

protected:
    Element() = default;
    explicit Element(QJsonValue value) : m_value(std::move(value)) {}

    QJsonValue m_value{QJsonValue::Undefined};
};

class Value : public Element {
public:
    Value() = default;
    explicit Value(QJsonValue value) : Element(std::move(value)) {}

    // A number truncated toward zero and clamped to the 32-bit range; the default for anything else.
    int to_int(int def) const;
    double to_number(double def) const;
    // A string's UTF-8 bytes, or a number's shortest decimal text; the default for anything else.
    std::string to_string(const std::string& def) const;
    // An empty, invalid handle for anything else.
    Array to_array() const;
    Object to_object() const;
};

class Array : public Element {
public:
    Array() = default;

    std::size_t size() const;
    bool is_empty() const { return size() == 0; }
    // An invalid value past the end.
    Value at(std::size_t index) const;

private:
    friend class Value;
    friend class Document;
    explicit Array(QJsonValue value) : Element(std::move(value)) {}
};

class Object : public Element {
public:
    Object() = default;

    bool contains(const char* name) const;
    // An invalid value when the member is absent.
    Value value(const char* name) const;

private:
    friend class Value;
    friend class Document;
    explicit Object(QJsonValue value) : Element(std::move(value)) {}
};

// A parsed text; not valid when the text is no JSON array or object.
class Document : public Element {
public:
    Document() = default;

    static Document fromJson(std::string_view text);

    Array array() const { return Array(is_array() ? m_value : QJsonValue(QJsonValue::Undefined)); }
    Object object() const { return Object(is_object() ? m_value : QJsonValue(QJsonValue::Undefined)); }

private:
    explicit Document(QJsonValue value) : Element(std::move(value)) {}
};

} // namespace VJson
