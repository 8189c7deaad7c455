#include "rpcwire_message.h"

#include <QJsonArray>

namespace RpcWire {

// QJsonObject::insert of an undefined value leaves the member out, which is what a reply with an
// undefined id or result should look like.

std::unique_ptr<QJsonObject> createResponse(const QJsonValue& id, const QJsonValue& result)
{
    auto reply = std::make_unique<QJsonObject>();
    reply->insert(QStringLiteral("id"), id);
    reply->insert(QStringLiteral("result"), result);
    return reply;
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

    auto reply = std::make_unique<QJsonObject>();
    reply->insert(QStringLiteral("id"), id);
    reply->insert(QStringLiteral("error"), error);
    return reply;
}

std::unique_ptr<QJsonObject> createNotification(const QString& event, const QJsonValue& params)
{
    auto message = std::make_unique<QJsonObject>();
    message->insert(QStringLiteral("event"), event);
    message->insert(QStringLiteral("params"), params);
    return message;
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
