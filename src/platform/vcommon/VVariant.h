#pragma once
// A small tagged value: empty, null, bool, 32- and 64-bit integers, double, text or JSON text. The
// kind is the index of the alternative, which stored values and documents are mapped by.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

class VVariant
{
public:
    enum Kind : std::size_t {
        KindEmpty = 0,
        KindNull = 1,
        KindBool = 2,
        KindInt32 = 3,
        KindUInt32 = 4,
        KindInt64 = 5,
        KindUInt64 = 6,
        KindDouble = 7,
        KindString = 8,
        KindJson = 9,
    };

    struct Null {
        bool operator==(const Null&) const = default;
    };
    // JSON text of an array or object, kept apart from plain text.
    struct Json {
        std::string text;
        bool operator==(const Json&) const = default;
    };
    using Value = std::variant<std::monostate, Null, bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string, Json>;

    VVariant() = default;
    explicit VVariant(Value value) : m_value(std::move(value)) {}
    // Text from bytes (UTF-8 expected, not checked); zero bytes give the empty text.
    VVariant(const char* data, std::size_t size) : m_value(std::string(data ? data : "", data ? size : 0)) {}
    explicit VVariant(std::string_view text) : VVariant(text.data(), text.size()) {}

    static VVariant null() { return VVariant(Value(Null{})); }
    static VVariant json(std::string text) { return VVariant(Value(Json{std::move(text)})); }

    Kind kind() const { return Kind(m_value.index()); }
    bool is_empty() const { return kind() == KindEmpty; }
    const Value& value() const { return m_value; }
    // The alternative of that type, or null.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&m_value); }

    bool operator==(const VVariant&) const = default;

private:
    Value m_value;
};
