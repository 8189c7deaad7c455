/*
 * Checks the PHP value and array records: decoding from both protobuf families, writing back to
 * v1, equality, key differences and display text. VVal and VornArray are handles to shared detail
 * objects, so several tests tell the same object, compared with same(), from equal content,
 * compared with ==. The small helpers in the first unnamed namespace build values for the tests,
 * and text() prints a value with a mark for its kind, such as i for an integer and d for a double.
 */
#include "data/php_vval.h"

#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/vornphp.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

using namespace orrery::data::php;
namespace legacy = vorn::protobuf::VornPHP;
namespace v1 = orrery::rpc::php::v1;
using recordtext::text;

namespace {

// The new detail object is handed over to the handle; nothing in these helpers deletes it.
VVal decode(const legacy::VVal& m)
{
    return VVal(new detail::VVal(m));
}

VVal decode(const v1::VVal& m)
{
    return VVal(new detail::VVal(m));
}

// The C++ type of the argument picks the kind of the value: int64_t(1) is an integer, 1.0 a
// double, and a QByteArray is JSON text, not a string.
VVal val(detail::VVal::Value v)
{
    return VVal(new detail::VVal(std::move(v)));
}

// Strings need their own helper because val() turns a QByteArray into JSON. The length is found by
// the terminating zero, so bytes after an embedded zero would be lost.
VVal str(const char* s)
{
    return VVal(std::string_view(s));
}

// Pairs are appended in the order given and repeated keys are kept, which the diff test below
// depends on. The handles are copied, so the array shares the key and value objects with the
// caller.
VornArray arr(std::initializer_list<std::pair<VVal, VVal>> pairs)
{
    VornArray a;
    for (const auto& [k, v] : pairs)
        a.push_back(k, v);
    return a;
}

} // namespace

TEST(PhpValue, LegacyDecodingGoesByTypeNotByMember)
{
    struct Case {
        const char* name;
        std::function<void(legacy::VVal&)> fill;
        std::string expected;
    };
    // The type number alone selects the member to read. Type 4 with just the string "9" set reads
    // the unset integer member and gives 0, and type 9 gives undef although a bool was sent. The
    // string case holds a byte that is not valid UTF-8, which shows that decoding keeps raw bytes.
    const Case cases[] = {
        {"no type", [](legacy::VVal&) {}, "undef"},
        {"null reads no member", [](legacy::VVal& m) { m.set_type(1); m.set_int_value(5); }, "null"},
        {"bool", [](legacy::VVal& m) { m.set_type(2); m.set_bool_value(true); }, "true"},
        {"string", [](legacy::VVal& m) { m.set_type(3); m.set_string_value("h\xff"); }, "s\"h\xff\""},
        {"integer", [](legacy::VVal& m) { m.set_type(4); m.set_int_value(-7); }, "i-7"},
        {"integer type holding the string member", [](legacy::VVal& m) { m.set_type(4); m.set_string_value("9"); }, "i0"},
        {"double", [](legacy::VVal& m) { m.set_type(5); m.set_double_value(1.5); }, "d1.5"},
        {"json", [](legacy::VVal& m) { m.set_type(6); m.set_json_value("{\"a\":1}"); }, "json b\"{\"a\":1}\""},
        {"timestamp", [](legacy::VVal& m) {
             m.set_type(7);
             m.mutable_timestamp_value()->set_seconds(12);
             m.mutable_timestamp_value()->set_nanos(34);
         }, "ts 12s34n"},
        {"timestamp type without member", [](legacy::VVal& m) { m.set_type(7); }, "ts 0s0n"},
        {"unknown type", [](legacy::VVal& m) { m.set_type(9); m.set_bool_value(true); }, "undef"},
    };
    for (const auto& c : cases) {
        legacy::VVal m;
        c.fill(m);
        EXPECT_EQ(text(decode(m)), c.expected) << c.name;
    }
}

TEST(PhpValue, V1DecodingGoesByMemberAndWritesBack)
{
    struct Case {
        const char* name;
        std::function<void(v1::VVal&)> fill;
        std::string expected;
    };
    // Without a type number, the member that is set decides the kind. The string case passes
    // explicit lengths, 3 for the input and 6 for the expected text with its s and two quotes,
    // because a plain literal would end at the zero byte. An object or resource without a value
    // prints undef in its place.
    const Case cases[] = {
        {"null", [](v1::VVal& m) { m.set_null_value(v1::NULL_VALUE); }, "null"},
        {"bool", [](v1::VVal& m) { m.set_bool_value(false); }, "false"},
        {"integer", [](v1::VVal& m) { m.set_int_value(INT64_MIN); }, "i-9223372036854775808"},
        {"double", [](v1::VVal& m) { m.set_double_value(-0.25); }, "d-0.25"},
        {"string", [](v1::VVal& m) { m.set_string_value(std::string("a\0b", 3)); }, std::string("s\"a\0b\"", 6)},
        {"json", [](v1::VVal& m) { m.set_json_value("[1]"); }, "json b\"[1]\""},
        {"timestamp", [](v1::VVal& m) { m.mutable_timestamp_value()->set_seconds(-1); }, "ts -1s0n"},
        {"array", [](v1::VVal& m) {
             auto* e = m.mutable_array_value()->add_element();
             e->set_str_key("k");
             e->mutable_value()->set_int_value(1);
         }, "[s\"k\"=>i1,]"},
        {"object without properties and value", [](v1::VVal& m) { m.mutable_object_value()->set_class_name("Foo"); },
         "object \"Foo\" [] undef"},
        {"object", [](v1::VVal& m) {
             auto* o = m.mutable_object_value();
             o->set_class_name("Bar");
             o->mutable_value()->set_bool_value(true);
             auto* e = o->mutable_properties()->add_element();
             e->set_int_key(3);
             e->mutable_value()->mutable_resource_value()->set_type_name("stream");
         }, "object \"Bar\" [i3=>resource \"stream\" undef,] true"},
    };
    for (const auto& c : cases) {
        v1::VVal m;
        c.fill(m);
        const VVal v = decode(m);
        EXPECT_EQ(text(v), c.expected) << c.name;
        // Writing into an empty message and decoding again must give the same text, so neither
        // direction may lose anything that the text shows.
        v1::VVal back;
        v->to_protobuf(back);
        EXPECT_EQ(text(decode(back)), c.expected) << c.name << " written back";
    }
}

TEST(PhpValue, UndefinedLeavesTheTargetUntouched)
{
    const VVal v = decode(v1::VVal());
    EXPECT_EQ(v.kind(), std::size_t(detail::VVal::KindUndefined));
    v1::VVal target;
    target.set_int_value(42);
    // An undefined value writes nothing, so a caller that reuses a message has to clear it first
    // or the old value, here 42, stays.
    v->to_protobuf(target);
    EXPECT_EQ(target.int_value(), 42);
}

TEST(PhpValue, WritingTheSameMemberAgainOverwritesInPlace)
{
    v1::VVal target;
    target.set_string_value("old");
    // The target still holds the string "old"; writing an integer switches the message to its
    // integer member, and the second write then replaces 5 with 6.
    val(int64_t(5))->to_protobuf(target);
    EXPECT_EQ(target.value_case(), v1::VVal::kIntValue);
    val(int64_t(6))->to_protobuf(target);
    EXPECT_EQ(target.int_value(), 6);
}

TEST(PhpArray, KeysAreNumberedInReverseInTheTwoFamilies)
{
    legacy::VornArray l;
    v1::VornArray n;
    // Both helpers take the key setter as an argument, so the same four elements go into each
    // family: a string key, an integer key, no key, and the first key again.
    auto addL = [&l](auto setKey, int64_t v) {
        auto* e = l.add_element();
        setKey(*e);
        e->mutable_value()->set_type(4);
        e->mutable_value()->set_int_value(v);
    };
    auto addN = [&n](auto setKey, int64_t v) {
        auto* e = n.add_element();
        setKey(*e);
        e->mutable_value()->set_int_value(v);
    };
    addL([](legacy::VornArrayElement& e) { e.set_str_key("name"); }, 1);
    addL([](legacy::VornArrayElement& e) { e.set_int_key(7); }, 2);
    addL([](legacy::VornArrayElement&) {}, 3);
    addL([](legacy::VornArrayElement& e) { e.set_str_key("name"); }, 4);
    addN([](v1::VornArrayElement& e) { e.set_str_key("name"); }, 1);
    addN([](v1::VornArrayElement& e) { e.set_int_key(7); }, 2);
    addN([](v1::VornArrayElement&) {}, 3);
    addN([](v1::VornArrayElement& e) { e.set_str_key("name"); }, 4);

    // The repeated "name" stays as two elements and the element without a key gets an undefined
    // one, the same in both families.
    const VornArray a(new detail::VornArray(l));
    const VornArray b(new detail::VornArray(n));
    EXPECT_EQ(text(a), "[s\"name\"=>i1,i7=>i2,undef=>i3,s\"name\"=>i4,]");
    EXPECT_EQ(text(a), text(b));

    // On the wire the legacy string key is member 1, the v1 string key member 2.
    EXPECT_EQ(l.element(0).key_case(), 1);
    EXPECT_EQ(n.element(0).key_case(), 2);

    // The array decoded from the legacy message is written out as v1. Its undefined key leaves the
    // key of that element unset, while the value is still written.
    v1::VornArray out;
    a->to_protobuf(out);
    ASSERT_EQ(out.element_size(), 4);
    EXPECT_EQ(out.element(0).str_key(), "name");
    EXPECT_EQ(out.element(1).int_key(), 7);
    EXPECT_EQ(out.element(2).key_case(), v1::VornArrayElement::KEY_NOT_SET);
    EXPECT_TRUE(out.element(2).has_value());
    // Appends; does not clear first.
    a->to_protobuf(out);
    EXPECT_EQ(out.element_size(), 8);
}

TEST(PhpValue, EqualityIsOneLevelDeep)
{
    // s1 and s2 are separate objects with the same text, so their equality has to come from the
    // content.
    const VVal s1 = str("x"), s2 = str("x"), s3 = str("y");
    const VVal nan = val(std::nan(""));
    const VornArray shared = arr({{str("k"), s1}});
    // Pushes the very handles that shared holds, whereas sameContent below is made of new objects.
    // Array equality accepts the first and refuses the second, because the members are compared by
    // identity and not by content.
    VornArray sameMembers;
    sameMembers.push_back(shared.pairs()[0].first, shared.pairs()[0].second);
    const VornArray sameContent = arr({{str("k"), str("x")}});

    struct Case {
        const char* name;
        VVal a, b;
        bool equal;
    };
    // Values of different kinds are unequal even when the numbers agree, as with the integer 1 and
    // the double 1. NaN follows the floating-point rule of differing from itself.
    const Case cases[] = {
        {"undefined", val(Undefined{}), val(Undefined{}), true},
        {"null", val(Null{}), val(Null{}), true},
        {"undefined vs null", val(Undefined{}), val(Null{}), false},
        {"integer 1 vs double 1", val(int64_t(1)), val(1.0), false},
        {"bool vs integer", val(true), val(int64_t(1)), false},
        {"equal strings", s1, s2, true},
        {"different strings", s1, s3, false},
        {"string vs json", str("{}"), val(QByteArray("{}")), false},
        {"NaN is not equal to itself", nan, val(std::nan("")), false},
        {"timestamps", val(VTime::Timestamp(1, 2)), val(VTime::Timestamp(1, 2)), true},
        {"timestamps differing in nanoseconds", val(VTime::Timestamp(1, 2)), val(VTime::Timestamp(1, 3)), false},
        {"arrays sharing members", val(shared), val(sameMembers), true},
        {"arrays of equal content", val(shared), val(sameContent), false},
        {"empty arrays", val(VornArray()), val(VornArray()), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(PhpArray, DiffKeysReportsMissingKeysAndLooksIntoNestedArrays)
{
    // a: x => 1, y => (p => 1); b: x => 2, y => (p => 1, q => 2), z => 3
    const VornArray a = arr({{str("x"), val(int64_t(1))}, {str("y"), val(arr({{str("p"), val(int64_t(1))}}))}});
    // Kept in a variable so that the result can be checked for holding this same object.
    const VVal z = val(int64_t(3));
    const VornArray b = arr({{str("x"), val(int64_t(2))},
                             {str("y"), val(arr({{str("p"), val(int64_t(1))}, {str("q"), val(int64_t(2))}}))},
                             {str("z"), z}});
    // Reports what the argument has and the array it is called on lacks. x is in both, so its
    // change from 1 to 2 is ignored; y is an array on both sides, so it is searched and yields
    // only q; z is missing and is taken whole.
    const VornArray d = a->diff_keys(*b);
    EXPECT_EQ(text(d), "[s\"y\"=>[s\"q\"=>i2,],s\"z\"=>i3,]");
    EXPECT_TRUE(d.pairs()[1].second.same(z)) << "pairs are shared, not copied";
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 3u);

    EXPECT_TRUE(a->diff_keys(*a).empty());
    // A default-built array works as an empty one on either side: as the argument it adds nothing,
    // and as the array called on it makes the result the whole of the argument.
    EXPECT_TRUE(a->diff_keys(*VornArray()).empty());
    EXPECT_EQ(text(VornArray()->diff_keys(*b)), text(b));

    // Repeated keys: the first one is matched, so a nested difference is found against it.
    const VornArray dup = arr({{str("k"), val(arr({}))}, {str("k"), val(arr({{str("n"), val(int64_t(1))}}))}});
    const VornArray other = arr({{str("k"), val(arr({{str("n"), val(int64_t(1))}}))}});
    EXPECT_EQ(dup.size(), 2u);
    // Had the second k been matched, n would have been found there and the result would be empty.
    EXPECT_EQ(text(dup->diff_keys(*other)), "[s\"k\"=>[s\"n\"=>i1,],]");

    // Keys are equal only when of one kind: the string "1" is not the integer 1, and keys of kinds
    // that are compared one by one (a double) still find their equal.
    const VornArray mixed = arr({{str("1"), val(int64_t(1))}, {val(2.5), val(int64_t(2))}, {val(Null{}), val(Null{})}});
    const VornArray probe = arr({{val(int64_t(1)), val(int64_t(1))}, {val(2.5), val(int64_t(3))}, {val(Null{}), val(true)},
                                 {str("1"), val(int64_t(4))}});
    // 2.5, null and "1" are found in mixed although their values differ, so only the integer key 1
    // is left over.
    EXPECT_EQ(text(mixed->diff_keys(*probe)), "[i1=>i1,]");
}

TEST(PhpArray, PushBackIsSharedAndAtChecksTheRange)
{
    VornArray a;
    // Taken while the array is still empty. The later push shows up in it too, so copying a
    // VornArray makes a second handle, not an independent array; code that needs its own copy must
    // build one.
    const VornArray copy = a;
    const VVal key = str("k");
    a.push_back(key, val(int64_t(1)));
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_TRUE(copy.at(0).first.same(key));

    // Written as try and catch because the message is compared as well as the exception type.
    try {
        (void)copy.at(1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // This is the wording of vector::at in libstdc++, so the line depends on that standard
        // library. Index 1 is one past the single pair.
        EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)");
    }
}

TEST(PhpValue, AsStringDecodesUtf8AndRefusesOtherKinds)
{
    EXPECT_EQ(str("gr\xc3\xbc\xc3\x9f").as_string(), QStringLiteral(u"grüß"));
    // as_string() never formats other kinds: the integer 3 throws instead of giving "3", and so
    // does a default-built value.
    EXPECT_THROW((void)val(int64_t(3)).as_string(), std::bad_variant_access);
    EXPECT_THROW((void)VVal().as_string(), std::bad_variant_access);
}

TEST(PhpValue, IsARegisteredMetaType)
{
    // The registered names include the namespace, so moving or renaming either type breaks these
    // checks.
    EXPECT_STREQ(QMetaType::fromType<VVal>().name(), "orrery::data::php::VVal");
    EXPECT_STREQ(QMetaType::fromType<VornArray>().name(), "orrery::data::php::VornArray");
}

#include "data/php_value_text.h"

namespace {

TEST(PhpValueText, EveryKind)
{
    auto obj = VornObjectPtr(new detail::VornObject);
    auto res = VornResourcePtr(new detail::VornResource);
    // Doubles keep six significant digits and switch to an exponent from 1e+06 upward and below
    // 1e-04. Timestamps are seconds and nanoseconds rounded to milliseconds: 1500000 ns is 1.5 ms
    // and gives .002, 1499999 ns gives .001. With 59 s and 999500000 ns the rounding reaches a
    // full second, so the minute changes as well. Arrays, objects and resources give a fixed word,
    // so their content does not matter.
    const struct {
        const char* name;
        VVal value;
        QString text;
    } cases[] = {
        {"undefined", val(Undefined{}), QString()},
        {"null", val(Null{}), QString()},
        {"true", val(true), "true"},
        {"false", val(false), "false"},
        {"negative integer", val(int64_t(-42)), "-42"},
        {"double keeps six digits", val(3.14159265), "3.14159"},
        {"large double switches to exponent", val(1234567.0), "1.23457e+06"},
        {"small double switches to exponent", val(0.00001), "1e-05"},
        {"whole double", val(2.0), "2"},
        {"string as UTF-8", str("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9")},
        {"array whatever its content", val(arr({{str("a"), str("b")}})), "<array>"},
        {"object", val(obj), "<object>"},
        {"resource", val(res), "<resource>"},
        {"JSON text", val(QByteArray("{\"a\":1}")), "{\"a\":1}"},
        {"timestamp rounds half up", val(VTime::Timestamp(0, 1500000)), "1970-01-01T00:00:00.002Z"},
        {"timestamp below half", val(VTime::Timestamp(86400, 1499999)), "1970-01-02T00:00:00.001Z"},
        {"timestamp carries into the second", val(VTime::Timestamp(59, 999500000)), "1970-01-01T00:01:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_text(c.value), c.text);
        // Qt treats a null and an empty QString as equal, so the comparison above cannot tell them
        // apart. Undefined and null must give a null string, and the other kinds one that is not
        // null.
        EXPECT_EQ(value_text(c.value).isNull(), c.text.isNull());
    }
}

} // namespace
