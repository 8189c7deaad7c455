#include "orreryctl_rpc.h"

#include "orreryctl_socket.h"

#include <VLogger.h>
#include <vexception.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace OrreryCtl {

QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, RequestLayout layout)
{
    socket.switch_to_json_rpc();
    QJsonObject request{{QStringLiteral("id"), qint64(socket.take_request_id())}, {QStringLiteral("method"), method}};
    if (!params.isNull() && !params.isUndefined())
        request.insert(QStringLiteral("params"), params);
    const QJsonDocument::JsonFormat format =
        layout == RequestLayout::Indented ? QJsonDocument::Indented : QJsonDocument::Compact;
    // Without the indented form's last line feed, which would make a second empty line.
    socket.send(QJsonDocument(request).toJson(format).trimmed());

    const QJsonDocument reply = QJsonDocument::fromJson(socket.receive(1000));
    if (!reply.isObject())
        throw VException("Failed to parse response from Orrery daemon");
    const QJsonObject object = reply.object();
    if (object.contains(QStringLiteral("error")))
        throw VException(fmt::format(
            "Error: {}", object.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString()));
    if (!object.contains(QStringLiteral("result")))
        throw VException("Missing 'result' in the response");
    return object.value(QStringLiteral("result"));
}

} // namespace OrreryCtl
