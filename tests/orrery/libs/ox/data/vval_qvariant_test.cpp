/*
 * Sends QVariants through the two protobuf value messages, legacy and version 1, and checks what
 * comes back. Both conversions are overloads chosen by the message type, so one table of cases
 * serves both families. The later tests call a single direction to pin down unsupported values,
 * JSON text and timestamp precision.
 */
#include "data/vval_qvariant.h"

#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

using namespace VornPHPX;
namespace v1 = orrery::rpc::php::v1;
namespace legacy = vorn::protobuf::VornPHP;

namespace {

// Each call starts from a fresh message, because the legacy conversion can leave an earlier member
// in place.
QVariant viaLegacy(const QVariant& v)
{
    legacy::VVal m;
    to_protobuf_vval(m, v);
    return qvariant_from_protobuf_vval(m);
}

QVariant viaV1(const QVariant& v)
{
    v1::VVal m;
    to_protobuf_vval(m, v);
    return qvariant_from_protobuf_vval(m);
}

} // namespace

TEST(VariantConversion, RoundTripsInBothFamilies)
{
    // Half a second past a whole one, so losing the milliseconds would show.
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC);
    // Input and expected output are separate because the trip may change the type: unsigned
    // numbers return as qlonglong.
    struct Case {
        const char* name;
        QVariant in;
        QVariant out;
    };
    // The largest unsigned 64-bit number has all bits set, which reads as -1 when signed. Numbers
    // inside maps and lists may change their type, as only the outer type is compared.
    const Case cases[] = {
        {"invalid", QVariant(), QVariant()},
        {"bool", QVariant(true), QVariant(true)},
        {"string", QVariant(QStringLiteral(u"grüß")), QVariant(QStringLiteral(u"grüß"))},
        {"unsigned int", QVariant(42u), QVariant(qlonglong(42))},
        {"unsigned wraps", QVariant(qulonglong(18446744073709551615ULL)), QVariant(qlonglong(-1))},
        {"double", QVariant(2.5), QVariant(2.5)},
        {"timestamp", QVariant(dt), QVariant(dt)},
        {"map", QVariant(QVariantMap{{"a", 1}, {"b", "x"}}), QVariant(QVariantMap{{"a", 1}, {"b", "x"}})},
        {"list", QVariant(QVariantList{1, "y"}), QVariant(QVariantList{1, "y"})},
        {"byte array is not converted", QVariant(QByteArray("x")), QVariant()},
    };
    for (const auto& c : cases) {
        for (const QVariant& got : {viaLegacy(c.in), viaV1(c.in)}) {
            // QVariant equality converts between numeric types, so 42u would equal a signed 42
            // without this check.
            EXPECT_EQ(got.typeId(), c.out.typeId()) << c.name;
            EXPECT_EQ(got, c.out) << c.name;
        }
    }
}

TEST(VariantConversion, UnsupportedValuesMarkNoneOrNull)
{
    legacy::VVal l;
    l.set_string_value("kept");
    to_protobuf_vval(l, QVariant());
    EXPECT_EQ(l.type(), 0);
    EXPECT_EQ(l.string_value(), "kept") << "the legacy one-of is left as it was";

    v1::VVal n;
    n.set_string_value("cleared");
    // A QStringList is not a QVariantList. Setting the null member clears the string, as a
    // protobuf one-of holds one member at a time.
    to_protobuf_vval(n, QVariant::fromValue(QStringList{"a"}));
    EXPECT_EQ(n.value_case(), v1::VVal::kNullValue);
    EXPECT_EQ(n.null_value(), 0);
}

TEST(VariantConversion, JsonMemberTakesOnlyObjectsAndArrays)
{
    // Two of these are valid JSON, but scalars, and are turned down like malformed text.
    for (const char* json : {"12", "not json", "\"s\""}) {
        v1::VVal n;
        n.set_json_value(json);
        EXPECT_FALSE(qvariant_from_protobuf_vval(n).isValid()) << json;
        legacy::VVal l;
        // The legacy message keeps its type apart from the one-of, so both are set by hand.
        l.set_type(6);
        l.set_json_value(json);
        EXPECT_FALSE(qvariant_from_protobuf_vval(l).isValid()) << json;
    }
    legacy::VVal empty;
    to_protobuf_vval(empty, QVariantMap());
    EXPECT_EQ(empty.json_value(), "{}");
    to_protobuf_vval(empty, QVariantList());
    EXPECT_EQ(empty.json_value(), "[]");
}

TEST(VariantConversion, TimestampsKeepMilliseconds)
{
    v1::VVal n;
    // 900000 ns is 0.9 ms, which is dropped, not rounded up: the result is 1000 ms.
    n.mutable_timestamp_value()->set_seconds(1);
    n.mutable_timestamp_value()->set_nanos(900000);
    EXPECT_EQ(qvariant_from_protobuf_vval(n).toDateTime(), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));

    // 1234 ms splits into 1 s and 234 ms, and 234 times 1000000 gives the nanoseconds.
    to_protobuf_vval(n, QVariant(QDateTime::fromMSecsSinceEpoch(1234, Qt::UTC)));
    EXPECT_EQ(n.timestamp_value().seconds(), 1);
    EXPECT_EQ(n.timestamp_value().nanos(), 234000000);
}
