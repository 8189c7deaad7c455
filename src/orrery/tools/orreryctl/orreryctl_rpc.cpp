#include "orreryctl_rpc.h"

#include "orreryctl_socket.h"
#include "orreryctl_text.h"

#include <VLogger.h>
#include <vexception.h>

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>

namespace OrreryCtl {

namespace {

// The next message that is no notification, within the time of the whole wait.
QJsonDocument receive_reply(Socket& socket, const Wait& wait)
{
    const QDeadlineTimer deadline(wait.timeout_ms);
    for (;;) {
        QJsonDocument reply;
        try {
            reply = QJsonDocument::fromJson(socket.receive(int(std::max<qint64>(deadline.remainingTime(), 0))));
        } catch (const ReceiveTimeout& e) {
            if (!wait.changes)
                throw;
            throw ReceiveTimeout(fmt::format("{}\n\n{}", e.what(), UNKNOWN_OUTCOME));
        }
        // A subscription's notification may come before the reply.
        if (reply.isObject() && reply.object().contains(QStringLiteral("event"))) {
            VLOG(VLogger::Debug, "Passed over a notification while waiting for a reply");
            continue;
        }
        return reply;
    }
}

} // namespace

QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, const CallOptions& options)
{
    socket.switch_to_json_rpc();
    QJsonObject request{{QStringLiteral("id"), qint64(socket.take_request_id())}, {QStringLiteral("method"), method}};
    if (!params.isNull() && !params.isUndefined())
        request.insert(QStringLiteral("params"), params);
    const QJsonDocument::JsonFormat format =
        options.layout == RequestLayout::Indented ? QJsonDocument::Indented : QJsonDocument::Compact;
    // The indented form keeps its last line feed: with the empty line that `send` adds, such a
    // request ends in three line feeds; the compact form ends in the empty line alone.
    socket.send(QJsonDocument(request).toJson(format));

    const QJsonDocument reply = receive_reply(socket, options.wait);
    if (!reply.isObject())
        throw VException("Failed to parse response from Orrery daemon");
    const QJsonObject object = reply.object();
    if (object.contains(QStringLiteral("error"))) {
        const QString message =
            printable(object.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString());
        throw DaemonError(options.prefix_error ? fmt::format("Error: {}", message) : message.toStdString());
    }
    if (options.needs_result && !object.contains(QStringLiteral("result")))
        throw VException("Missing 'result' in the response");
    return object.value(QStringLiteral("result"));
}

QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, RequestLayout layout)
{
    CallOptions options;
    options.layout = layout;
    return call(socket, method, params, options);
}

} // namespace OrreryCtl
