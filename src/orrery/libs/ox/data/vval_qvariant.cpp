/*
 * Converts single values between QVariant and two protobuf value messages. Writing picks the field
 * by the variant's type id, and maps and lists first become compact JSON text. The vorn message
 * also carries a type number, which its reader goes by, while the orrery message is read by which
 * value field is set. Type ids without a case of their own are written as type 0 or as null, and
 * both read back as an invalid QVariant.
 */
#include "data/vval_qvariant.h"

#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTime>

namespace VornPHPX {

namespace {

std::string jsonText(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string jsonText(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

// Nested maps and lists become nested JSON through toJsonValue, so the whole tree ends up in one
// string. QMap iterates in key order.
std::string mapText(const QMap<QString, QVariant>& map)
{
    QJsonObject o;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        o.insert(it.key(), it.value().toJsonValue());
    return jsonText(o);
}

std::string listText(const QList<QVariant>& list)
{
    QJsonArray a;
    for (const auto& v : list)
        a.append(v.toJsonValue());
    return jsonText(a);
}

// Only objects and arrays come back; a bare value or broken text is no value.
QVariant fromJson(const std::string& text)
{
    // The byte array only borrows the text, which saves a copy. That holds because the document is
    // parsed at once and the returned variants own their data.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
    if (doc.isObject())
        return doc.object().toVariantMap();
    if (doc.isArray())
        return doc.array().toVariantList();
    return {};
}

QVariant fromTimestamp(const google::protobuf::Timestamp& ts)
{
    // QDateTime counts in milliseconds, so finer digits are dropped: 123456789 nanos add 123 ms.
    // The result is in UTC whatever zone the sender used.
    return QDateTime::fromSecsSinceEpoch(ts.seconds(), Qt::UTC).addMSecs(ts.nanos() / 1000000);
}

void setTimestamp(google::protobuf::Timestamp& ts, const QDateTime& dt)
{
    // The instant is split into whole seconds and the millisecond part scaled to nanos, so 250 ms
    // become 250000000. The time zone itself is not sent.
    ts.set_seconds(dt.toSecsSinceEpoch());
    ts.set_nanos(dt.time().msec() * 1000000);
}

} // namespace

// The type numbers written here must stay in step with the switch in qvariant_from_protobuf_vval,
// which trusts the type first and the value field second. Signed and unsigned integers of both
// widths share type 4 and the signed 64-bit field.
void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        out.set_type(2);
        out.set_bool_value(v.toBool());
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        out.set_type(4);
        out.set_int_value(v.toLongLong());
        return;
    case QMetaType::Double:
        out.set_type(5);
        out.set_double_value(v.toDouble());
        return;
    case QMetaType::QString:
        out.set_type(3);
        out.set_string_value(v.toString().toStdString());
        return;
    case QMetaType::QVariantMap:
        out.set_type(6);
        out.set_json_value(mapText(v.toMap()));
        return;
    case QMetaType::QVariantList:
        out.set_type(6);
        out.set_json_value(listText(v.toList()));
        return;
    case QMetaType::QDateTime:
        out.set_type(7);
        setTimestamp(*out.mutable_timestamp_value(), v.toDateTime());
        return;
    default:
        out.set_type(0);
        return;
    }
}

void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QMap<QString, QVariant>& map)
{
    out.set_type(6);
    out.set_json_value(mapText(map));
}

void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QList<QVariant>& list)
{
    out.set_type(6);
    out.set_json_value(listText(list));
}

void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QVariant& v)
{
    // Clearing first drops whatever a reused message held, so that only the value written below
    // remains.
    out.Clear();
    switch (v.typeId()) {
    case QMetaType::Bool:
        out.set_bool_value(v.toBool());
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        out.set_int_value(v.toLongLong());
        return;
    case QMetaType::Double:
        out.set_double_value(v.toDouble());
        return;
    case QMetaType::QString:
        out.set_string_value(v.toString().toStdString());
        return;
    case QMetaType::QVariantMap:
        out.set_json_value(mapText(v.toMap()));
        return;
    case QMetaType::QVariantList:
        out.set_json_value(listText(v.toList()));
        return;
    case QMetaType::QDateTime:
        setTimestamp(*out.mutable_timestamp_value(), v.toDateTime());
        return;
    default:
        out.set_null_value(orrery::rpc::php::v1::NULL_VALUE);
        return;
    }
}

void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QMap<QString, QVariant>& map)
{
    out.Clear();
    out.set_json_value(mapText(map));
}

void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QList<QVariant>& list)
{
    out.Clear();
    out.set_json_value(listText(list));
}

// The type alone decides which kind of variant comes back. If the message holds a different value
// field than its type announces, the result is that type's default: type 4 with a string inside
// gives 0, type 2 gives false. Type 7 without a timestamp reads protobuf's default instance, which
// is the epoch.
QVariant qvariant_from_protobuf_vval(const vorn::protobuf::VornPHP::VVal& in)
{
    using M = vorn::protobuf::VornPHP::VVal;
    switch (in.type()) {
    case 2:
        return in.value_case() == M::kBoolValue ? in.bool_value() : false;
    case 3:
        return in.value_case() == M::kStringValue ? QString::fromStdString(in.string_value()) : QString();
    case 4:
        // The cast picks the QVariant constructor: int64_t is long on some platforms, which would
        // not select the qlonglong one by itself.
        return qlonglong(in.value_case() == M::kIntValue ? in.int_value() : 0);
    case 5:
        return in.value_case() == M::kDoubleValue ? in.double_value() : 0.0;
    case 6:
        return fromJson(in.value_case() == M::kJsonValue ? in.json_value() : std::string());
    case 7:
        return fromTimestamp(in.timestamp_value());
    default:
        return {};
    }
}

// There is no separate type number here, so the field that is set decides. Null, an unset value
// and the kinds not listed below all give an invalid QVariant.
QVariant qvariant_from_protobuf_vval(const orrery::rpc::php::v1::VVal& in)
{
    using M = orrery::rpc::php::v1::VVal;
    switch (in.value_case()) {
    case M::kBoolValue:
        return in.bool_value();
    case M::kIntValue:
        return qlonglong(in.int_value());
    case M::kDoubleValue:
        return in.double_value();
    case M::kStringValue:
        return QString::fromStdString(in.string_value());
    case M::kJsonValue:
        return fromJson(in.json_value());
    case M::kTimestampValue:
        return fromTimestamp(in.timestamp_value());
    default:
        return {};
    }
}

} // namespace VornPHPX
