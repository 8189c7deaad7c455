/*
 * Converts PHP values between protobuf messages and an in-memory variant, and compares arrays by
 * their keys. Constructors read the legacy and the v1 messages; those for v1 recurse through
 * arrays, objects and resources, and to_protobuf walks the same tree back into v1 messages only.
 * VVal and VornArray are handles to detail objects allocated here. A handle may have no data, so
 * the code tests for that before following one where it matters.
 */
#include "data/php_vval.h"

#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

#include <functional>
#include <optional>
#include <unordered_map>

namespace orrery::data::php {

namespace {

// The explicit size keeps embedded zero bytes.
QString fromUtf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QByteArray toBytes(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// The type of the argument picks the variant's alternative and thereby the kind of the value.
VVal newValue(detail::VVal::Value v)
{
    return VVal(new detail::VVal(std::move(v)));
}

using V1Element = orrery::rpc::php::v1::VornArrayElement;

// An element without a key gets an Undefined value as its key, so it still takes part in
// comparisons and keeps its place in the array.
VVal v1Key(const V1Element& e)
{
    switch (e.key_case()) {
    case V1Element::kIntKey:
        return newValue(int64_t(e.int_key()));
    case V1Element::kStrKey:
        return newValue(e.str_key());
    case V1Element::KEY_NOT_SET:
        break;
    }
    return newValue(Undefined{});
}

// A key as diff_keys compares it (payload equality), for the kinds that hash. Keys of other kinds
// (doubles, containers, which PHP never uses as keys) are compared one by one.
struct KeyRef {
    // The variant's index. It keeps integer 1, true and the string "1" apart, although PHP itself
    // would merge some of these as keys.
    std::size_t kind = 0;
    int64_t number = 0;
    int64_t number2 = 0;
    // Borrowed from the key it was made from, so a KeyRef must not outlive that key or a change to
    // it.
    std::string_view bytes;
    bool operator==(const KeyRef&) const = default;
};

// Folds the parts one after another into the hash of the bytes. It has to cover no more than what
// operator== compares; a collision costs time but not correctness.
struct KeyRefHash {
    std::size_t operator()(const KeyRef& k) const
    {
        std::size_t h = std::hash<std::string_view>()(k.bytes);
        for (const std::size_t part : {k.kind, std::size_t(k.number), std::size_t(k.number2)})
            h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// Gives the comparable form of a key, or nothing if the key has no data or is of a kind that does
// not hash. Undefined and null need just their index, and a timestamp uses both numbers for
// seconds and nanoseconds.
std::optional<KeyRef> keyRef(const VVal& key)
{
    using K = detail::VVal;
    if (key.isNull())
        return std::nullopt;
    const K::Value& v = key->value;
    switch (v.index()) {
    case K::KindUndefined:
    case K::KindNull:
        return KeyRef{v.index(), 0, 0, {}};
    case K::KindBool:
        return KeyRef{v.index(), std::get<bool>(v) ? 1 : 0, 0, {}};
    case K::KindInteger:
        return KeyRef{v.index(), std::get<int64_t>(v), 0, {}};
    case K::KindString:
        return KeyRef{v.index(), 0, 0, std::get<std::string>(v)};
    case K::KindJson: {
        const QByteArray& json = std::get<QByteArray>(v);
        return KeyRef{v.index(), 0, 0, std::string_view(json.constData(), std::size_t(json.size()))};
    }
    case K::KindTimestamp: {
        const VTime::Timestamp& t = std::get<VTime::Timestamp>(v);
        return KeyRef{v.index(), int64_t(t.sec), int64_t(t.nsec), {}};
    }
    default:
        return std::nullopt;
    }
}

} // namespace

VVal::VVal() : d(new detail::VVal) {}

// Copies the bytes into a std::string, so the view may end afterwards and the value is of the
// string kind, not JSON.
VVal::VVal(std::string_view bytes) : d(new detail::VVal(std::string(bytes))) {}

VornArray::VornArray() : d(new detail::VornArray) {}

void VornArray::push_back(const VVal& key, const VVal& value)
{
    // A handle without data gets an empty array first, so appending works on it too.
    if (!d)
        d = new detail::VornArray;
    d->pairs.emplace_back(key, value);
}

namespace detail {

// The legacy type selects the member; a member of another type reads as the default.
VVal::VVal(const vorn::protobuf::VornPHP::VVal& msg)
{
    using M = vorn::protobuf::VornPHP::VVal;
    // Type 4 with a string member, for example, gives the integer 0 and not the string. Type 0 and
    // unknown types leave the value at its default.
    switch (msg.type()) {
    case 0:
        break;
    case 1:
        value = Null{};
        break;
    case 2:
        value = msg.value_case() == M::kBoolValue ? msg.bool_value() : false;
        break;
    case 3:
        value = msg.value_case() == M::kStringValue ? msg.string_value() : std::string();
        break;
    case 4:
        value = int64_t(msg.value_case() == M::kIntValue ? msg.int_value() : 0);
        break;
    case 5:
        value = msg.value_case() == M::kDoubleValue ? msg.double_value() : 0.0;
        break;
    case 6:
        // JSON is held as a QByteArray on purpose of kind: the same text in a std::string would be
        // a PHP string.
        value = msg.value_case() == M::kJsonValue ? toBytes(msg.json_value()) : QByteArray();
        break;
    case 7:
        if (msg.value_case() == M::kTimestampValue)
            value = VTime::Timestamp(msg.timestamp_value().seconds(), msg.timestamp_value().nanos());
        else
            value = VTime::Timestamp();
        break;
    default:
        break;
    }
}

// The member that is set decides the kind, with no separate type field. Arrays, objects and
// resources construct their detail objects from the submessage, which come back here for inner
// values, so the recursion is as deep as the message is nested.
VVal::VVal(const orrery::rpc::php::v1::VVal& msg)
{
    using M = orrery::rpc::php::v1::VVal;
    switch (msg.value_case()) {
    case M::kNullValue:
        value = Null{};
        break;
    case M::kBoolValue:
        value = msg.bool_value();
        break;
    case M::kIntValue:
        value = int64_t(msg.int_value());
        break;
    case M::kDoubleValue:
        value = msg.double_value();
        break;
    case M::kStringValue:
        value = msg.string_value();
        break;
    case M::kArrayValue:
        value = php::VornArray(new VornArray(msg.array_value()));
        break;
    case M::kObjectValue:
        value = VornObjectPtr(new VornObject(msg.object_value()));
        break;
    case M::kResourceValue:
        value = VornResourcePtr(new VornResource(msg.resource_value()));
        break;
    case M::kJsonValue:
        value = toBytes(msg.json_value());
        break;
    case M::kTimestampValue:
        value = VTime::Timestamp(msg.timestamp_value().seconds(), msg.timestamp_value().nanos());
        break;
    case M::VALUE_NOT_SET:
        break;
    }
}

// Sets at most one member of the message. Undefined sets none, so `out` should be a fresh message:
// a member it already had would stay, and the value would read back as that.
void VVal::to_protobuf(orrery::rpc::php::v1::VVal& out) const
{
    switch (value.index()) {
    case KindUndefined:
        break;
    case KindNull:
        out.set_null_value(orrery::rpc::php::v1::NULL_VALUE);
        break;
    case KindBool:
        out.set_bool_value(std::get<bool>(value));
        break;
    case KindInteger:
        out.set_int_value(std::get<int64_t>(value));
        break;
    case KindDouble:
        out.set_double_value(std::get<double>(value));
        break;
    case KindString:
        out.set_string_value(std::get<std::string>(value));
        break;
    case KindArray: {
        const auto& a = std::get<php::VornArray>(value);
        // Asking for the submessage selects the array member even if the handle has no data. Such
        // a value is thus sent as an empty array and not as an unset value; objects and resources
        // follow the same order.
        auto* sub = out.mutable_array_value();
        if (a.data())
            a->to_protobuf(*sub);
        break;
    }
    case KindObject: {
        const auto& o = std::get<VornObjectPtr>(value);
        auto* sub = out.mutable_object_value();
        if (o)
            o->to_protobuf(*sub);
        break;
    }
    case KindResource: {
        const auto& r = std::get<VornResourcePtr>(value);
        auto* sub = out.mutable_resource_value();
        if (r)
            r->to_protobuf(*sub);
        break;
    }
    case KindJson: {
        const auto& j = std::get<QByteArray>(value);
        out.set_json_value(j.constData(), std::size_t(j.size()));
        break;
    }
    case KindTimestamp: {
        const auto& t = std::get<VTime::Timestamp>(value);
        auto* ts = out.mutable_timestamp_value();
        ts->set_seconds(t.sec);
        ts->set_nanos(t.nsec);
        break;
    }
    }
}

// Keeps the order of the elements and any duplicate keys. Values of this message are scalars, JSON
// or timestamps, so there is no recursion as in the v1 constructor.
VornArray::VornArray(const vorn::protobuf::VornPHP::VornArray& msg)
{
    using E = vorn::protobuf::VornPHP::VornArrayElement;
    pairs.reserve(std::size_t(msg.element_size()));
    for (const auto& e : msg.element()) {
        php::VVal key;
        switch (e.key_case()) {
        case E::kStrKey:
            key = newValue(e.str_key());
            break;
        case E::kIntKey:
            key = newValue(int64_t(e.int_key()));
            break;
        case E::KEY_NOT_SET:
            key = newValue(Undefined{});
            break;
        }
        // An element without a value reads as the default message and still adds a pair.
        pairs.emplace_back(std::move(key), php::VVal(new VVal(e.value())));
    }
}

VornArray::VornArray(const orrery::rpc::php::v1::VornArray& msg)
{
    pairs.reserve(std::size_t(msg.element_size()));
    for (const auto& e : msg.element())
        pairs.emplace_back(v1Key(e), php::VVal(new VVal(e.value())));
}

// Returns what `b` has and this array lacks, in the order of `b`. Pairs whose key is on both sides
// are dropped even if their values differ, except that two arrays are compared in turn. With {a:
// 1, l: {x: 1}} here and {a: 2, l: {x: 5, y: 6}, c: 3} in `b`, the result is {l: {y: 6}, c: 3}.
php::VornArray VornArray::diff_keys(const VornArray& b) const
{
    // The first place of each key of this array; keys that do not hash are searched in order.
    std::unordered_map<KeyRef, std::size_t, KeyRefHash> first;
    first.reserve(pairs.size());
    std::vector<std::size_t> unhashed;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // try_emplace leaves an existing entry alone, so the first of several equal keys wins, as
        // it does in the linear search below.
        if (const auto key_ref = keyRef(pairs[i].first))
            first.try_emplace(*key_ref, i);
        else
            unhashed.push_back(i);
    }
    // A key of a kind that hashes never equals one that does not.
    auto find = [&](const php::VVal& key) -> const php::VornArray::Pair* {
        if (const auto key_ref = keyRef(key)) {
            const auto it = first.find(*key_ref);
            // Points into `pairs`, which stays unchanged during the call.
            return it == first.end() ? nullptr : &pairs[it->second];
        }
        for (const std::size_t i : unhashed) {
            if (pairs[i].first == key)
                return &pairs[i];
        }
        return nullptr;
    };

    php::VornArray result;
    for (const auto& [key, value] : b.pairs) {
        const php::VornArray::Pair* found = find(key);
        if (!found) {
            result.push_back(key, value);
            continue;
        }
        // If only one side is an array, the key counts as present and nothing is reported.
        if (value.kind() == VVal::KindArray && found->second.kind() == VVal::KindArray) {
            const auto& mine = std::get<php::VornArray>(found->second->value);
            const auto& theirs = std::get<php::VornArray>(value->value);
            // Both are dereferenced next; a side without data ends the comparison of this key with
            // no output.
            if (!mine.data() || !theirs.data())
                continue;
            php::VornArray nested = mine->diff_keys(*theirs);
            // An empty difference is left out, so a key in the result means that something below
            // it is new.
            if (!nested.empty())
                result.push_back(key, newValue(std::move(nested)));
        }
    }
    return result;
}

// Writes one element per pair. A key that is neither an integer nor a string is left unset, and
// such an element reads back with an Undefined key.
void VornArray::to_protobuf(orrery::rpc::php::v1::VornArray& out) const
{
    for (const auto& [key, value] : pairs) {
        auto* e = out.add_element();
        if (key.kind() == VVal::KindInteger)
            e->set_int_key(std::get<int64_t>(key->value));
        else if (key.kind() == VVal::KindString)
            e->set_str_key(std::get<std::string>(key->value));
        // Requested before the test, so the element has a value field even if the handle has no
        // data.
        auto* v = e->mutable_value();
        if (value.data())
            value->to_protobuf(*v);
    }
}

// Missing properties and a missing value become default handles, which are the same as those of an
// object that never had them.
VornObject::VornObject(const orrery::rpc::php::v1::VornObject& msg)
    : class_name(fromUtf8(msg.class_name()))
    , properties(msg.has_properties() ? php::VornArray(new VornArray(msg.properties())) : php::VornArray())
    , value(msg.has_value() ? php::VVal(new VVal(msg.value())) : php::VVal())
{
}

void VornObject::to_protobuf(orrery::rpc::php::v1::VornObject& out) const
{
    out.set_class_name(class_name.toStdString());
    // An undefined value is not written, so has_value() is false for the reader and the
    // constructor above restores the default.
    if (value.kind() != VVal::KindUndefined)
        value->to_protobuf(*out.mutable_value());
    // Empty properties are omitted, so after a round trip they cannot be told from absent ones.
    if (!properties.empty())
        properties->to_protobuf(*out.mutable_properties());
}

VornResource::VornResource(const orrery::rpc::php::v1::VornResource& msg)
    : type_name(fromUtf8(msg.type_name()))
    , value(msg.has_value() ? php::VVal(new VVal(msg.value())) : php::VVal())
{
}

// Works like the object's version: the type name is written in any case, the value only when it is
// defined.
void VornResource::to_protobuf(orrery::rpc::php::v1::VornResource& out) const
{
    out.set_type_name(type_name.toStdString());
    if (value.kind() != VVal::KindUndefined)
        value->to_protobuf(*out.mutable_value());
}

} // namespace detail

} // namespace orrery::data::php
