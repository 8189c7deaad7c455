#pragma once
// PHP values as the nodes send them: a tagged value, ordered arrays of key/value pairs, objects and
// resources. Handles share their payloads explicitly (no copy on write), so a value tree built on the
// node link's thread travels to the main thread by copying one pointer.

#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QByteArray>
#include <QtCore/QExplicitlySharedDataPointer>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::protobuf::VornPHP {
class VVal;
class VornArray;
} // namespace vorn::protobuf::VornPHP

namespace orrery::rpc::php::v1 {
class VVal;
class VornArray;
class VornObject;
class VornResource;
} // namespace orrery::rpc::php::v1

namespace orrery::data::php {

namespace detail {
struct VVal;
struct VornArray;
struct VornObject;
struct VornResource;
} // namespace detail

// A handle to one value payload. A default handle holds a fresh undefined value; a handle built from a
// null pointer holds nothing (release tolerates that).
class OX_EXPORT VVal {
public:
    VVal();
    explicit VVal(detail::VVal* payload) : d(payload) {}
    explicit VVal(QExplicitlySharedDataPointer<detail::VVal> payload) : d(std::move(payload)) {}
    // A new string value holding a copy of the bytes.
    explicit VVal(std::string_view bytes);

    // The string value as UTF-8 text; throws std::bad_variant_access for any other kind.
    inline QString as_string() const;
    inline std::size_t kind() const;

    const detail::VVal* data() const { return d.data(); }
    detail::VVal* data() { return d.data(); }
    const detail::VVal* operator->() const { return d.data(); }
    const detail::VVal& operator*() const { return *d; }
    bool isNull() const { return !d; }
    // Payload equality (see detail::VVal::operator==).
    inline bool operator==(const VVal& other) const;
    // Whether both handles point at the very same payload.
    bool same(const VVal& other) const { return d == other.d; }

private:
    QExplicitlySharedDataPointer<detail::VVal> d;
};

// A handle to an ordered list of (key, value) pairs. A default handle holds a fresh empty array.
class OX_EXPORT VornArray {
public:
    using Pair = std::pair<VVal, VVal>;

    VornArray();
    explicit VornArray(detail::VornArray* payload) : d(payload) {}

    // Appends the pair to the shared payload: every handle of this array sees it.
    void push_back(const VVal& key, const VVal& value);
    // A copy of the n-th pair; throws std::out_of_range past the end.
    inline Pair at(std::size_t n) const;
    inline std::size_t size() const;
    inline bool empty() const;
    inline const std::vector<Pair>& pairs() const;
    inline std::vector<Pair>::const_iterator begin() const;
    inline std::vector<Pair>::const_iterator end() const;

    const detail::VornArray* data() const { return d.data(); }
    detail::VornArray* data() { return d.data(); }
    const detail::VornArray* operator->() const { return d.data(); }
    const detail::VornArray& operator*() const { return *d; }
    bool isNull() const { return !d; }
    bool same(const VornArray& other) const { return d == other.d; }

private:
    QExplicitlySharedDataPointer<detail::VornArray> d;
};

using VornObjectPtr = QExplicitlySharedDataPointer<detail::VornObject>;
using VornResourcePtr = QExplicitlySharedDataPointer<detail::VornResource>;

struct Undefined {
    bool operator==(const Undefined&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};

namespace detail {

struct OX_EXPORT VVal : public QSharedData {
    // The kind of a value is the index of its alternative.
    enum Kind : std::size_t {
        KindUndefined = 0,
        KindNull = 1,
        KindBool = 2,
        KindInteger = 3,
        KindDouble = 4,
        KindString = 5,
        KindArray = 6,
        KindObject = 7,
        KindResource = 8,
        KindJson = 9,
        KindTimestamp = 10,
    };
    using Value = std::variant<Undefined, Null, bool, int64_t, double, std::string, php::VornArray, VornObjectPtr,
                               VornResourcePtr, QByteArray, VTime::Timestamp>;

    Value value;

    VVal() = default;
    explicit VVal(Value v) : value(std::move(v)) {}
    explicit VVal(const vorn::protobuf::VornPHP::VVal& msg);
    explicit VVal(const orrery::rpc::php::v1::VVal& msg);

    std::size_t kind() const { return value.index(); }
    void to_protobuf(orrery::rpc::php::v1::VVal& out) const;

    // One level deep: arrays, objects and resources are equal only when they hold the very same
    // member payloads.
    inline bool operator==(const VVal& other) const;
};

struct OX_EXPORT VornArray : public QSharedData {
    std::vector<php::VornArray::Pair> pairs;

    VornArray() = default;
    explicit VornArray(const vorn::protobuf::VornPHP::VornArray& msg);
    explicit VornArray(const orrery::rpc::php::v1::VornArray& msg);

    // The pairs of b whose keys this array lacks, looking into nested arrays; linear in the sizes of
    // both (keys are looked up by hash).
    php::VornArray diff_keys(const VornArray& b) const;
    void to_protobuf(orrery::rpc::php::v1::VornArray& out) const;
};

struct OX_EXPORT VornObject : public QSharedData {
    QString class_name;
    php::VornArray properties;
    php::VVal value;

    VornObject() = default;
    explicit VornObject(const orrery::rpc::php::v1::VornObject& msg);
    void to_protobuf(orrery::rpc::php::v1::VornObject& out) const;
};

struct OX_EXPORT VornResource : public QSharedData {
    QString type_name;
    php::VVal value;

    VornResource() = default;
    explicit VornResource(const orrery::rpc::php::v1::VornResource& msg);
    void to_protobuf(orrery::rpc::php::v1::VornResource& out) const;
};

inline bool VVal::operator==(const VVal& other) const
{
    if (value.index() != other.value.index())
        return false;
    switch (value.index()) {
    case KindUndefined:
    case KindNull:
        return true;
    case KindBool:
        return std::get<bool>(value) == std::get<bool>(other.value);
    case KindInteger:
        return std::get<int64_t>(value) == std::get<int64_t>(other.value);
    case KindDouble:
        return std::get<double>(value) == std::get<double>(other.value);
    case KindString:
        return std::get<std::string>(value) == std::get<std::string>(other.value);
    case KindArray: {
        const auto& a = std::get<php::VornArray>(value);
        const auto& b = std::get<php::VornArray>(other.value);
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto& pa = a.pairs()[i];
            const auto& pb = b.pairs()[i];
            if (!pa.first.same(pb.first) || !pa.second.same(pb.second))
                return false;
        }
        return true;
    }
    case KindObject: {
        const auto& a = std::get<VornObjectPtr>(value);
        const auto& b = std::get<VornObjectPtr>(other.value);
        if (a == b)
            return true;
        if (!a || !b)
            return false;
        return a->class_name == b->class_name && a->properties.same(b->properties) && a->value.same(b->value);
    }
    case KindResource: {
        const auto& a = std::get<VornResourcePtr>(value);
        const auto& b = std::get<VornResourcePtr>(other.value);
        if (a == b)
            return true;
        if (!a || !b)
            return false;
        return a->type_name == b->type_name && a->value.same(b->value);
    }
    case KindJson:
        return std::get<QByteArray>(value) == std::get<QByteArray>(other.value);
    case KindTimestamp: {
        const auto& a = std::get<VTime::Timestamp>(value);
        const auto& b = std::get<VTime::Timestamp>(other.value);
        return a.sec == b.sec && a.nsec == b.nsec;
    }
    }
    return false;
}

} // namespace detail

inline QString VVal::as_string() const
{
    static const detail::VVal::Value undefined;
    const auto& s = std::get<std::string>(d ? d->value : undefined);
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline std::size_t VVal::kind() const
{
    return d ? d->value.index() : std::size_t(detail::VVal::KindUndefined);
}

inline bool VVal::operator==(const VVal& other) const
{
    if (!d || !other.d)
        return !d && !other.d;
    return *d == *other.d;
}

inline VornArray::Pair VornArray::at(std::size_t n) const
{
    static const std::vector<Pair> none;
    return (d ? d->pairs : none).at(n);
}

inline std::size_t VornArray::size() const
{
    return d ? d->pairs.size() : 0;
}

inline bool VornArray::empty() const
{
    return size() == 0;
}

inline const std::vector<VornArray::Pair>& VornArray::pairs() const
{
    static const std::vector<Pair> none;
    return d ? d->pairs : none;
}

inline std::vector<VornArray::Pair>::const_iterator VornArray::begin() const
{
    return pairs().begin();
}

inline std::vector<VornArray::Pair>::const_iterator VornArray::end() const
{
    return pairs().end();
}

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::VVal)
Q_DECLARE_METATYPE(orrery::data::php::VornArray)
