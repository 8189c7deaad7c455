#include "rpcwire_message.h"

#include <QJsonArray>

namespace RpcWire {

// QJsonObject::insert of an undefined value leaves the member out, which is what a reply with an
// undefined result should look like; an undefined id is written null.
//
// Every message starts as a copy of its shape with both members in place: replacing a member's
// value costs a third of inserting a new member, which was the larger part of a small reply.
namespace {

QJsonObject shape(const char* first, const char* second)
{
    return QJsonObject{{QLatin1String(first), QJsonValue()}, {QLatin1String(second), QJsonValue()}};
}

std::unique_ptr<QJsonObject> filled(const QJsonObject& shape, QLatin1String first, const QJsonValue& a,
                                    QLatin1String second, const QJsonValue& b)
{
    auto message = std::make_unique<QJsonObject>(shape);
    message->insert(first, a);
    message->insert(second, b);
    return message;
}

const QJsonValue& response_id(const QJsonValue& id)
{
    static const QJsonValue k_null(QJsonValue::Null);
    return id.isUndefined() ? k_null : id;
}

} // namespace

std::unique_ptr<QJsonObject> createResponse(const QJsonValue& id, const QJsonValue& result)
{
    static const QJsonObject k_shape = shape("id", "result");
    return filled(k_shape, QLatin1String("id"), response_id(id), QLatin1String("result"), result);
}

std::unique_ptr<QJsonObject> createResponse(const QJsonValue& id, int code, const QString& message,
                                            const QJsonValue& data)
{
    QJsonObject error;
    error.insert(QStringLiteral("code"), code);
    if (!message.isEmpty())
        error.insert(QStringLiteral("message"), message);
    if (!data.isUndefined() && !data.isNull())
        error.insert(QStringLiteral("data"), data);

    static const QJsonObject k_shape = shape("id", "error");
    return filled(k_shape, QLatin1String("id"), response_id(id), QLatin1String("error"), error);
}

std::unique_ptr<QJsonObject> createNotification(const QString& event, const QJsonValue& params)
{
    static const QJsonObject k_shape = shape("event", "params");
    return filled(k_shape, QLatin1String("event"), event, QLatin1String("params"), params);
}

std::optional<QList<QString>> parseInfoSections(const QJsonObject& request, const QList<QString>& all)
{
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (params.isUndefined() || params.isNull())
        return all;
    if (!params.isObject())
        return std::nullopt;
    const QJsonObject object = params.toObject();
    const auto it = object.constFind(QStringLiteral("sections"));
    if (it == object.constEnd())
        return all;
    if (!it->isArray())
        return std::nullopt;
    QList<QString> sections;
    for (const QJsonValue& section : it->toArray()) {
        if (!section.isString())
            return std::nullopt;
        sections.append(section.toString());
    }
    return sections;
}

QString json_value_text(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return value.toVariant().toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

} // namespace RpcWire
