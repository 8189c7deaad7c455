// Session manager: the namespace registry and the JSON-RPC dispatch of incoming messages.

#include "ox_sess_audit.h"
#include "ox_sess_manager.h"

#include <iusermanager.h>
#include <rpcwire_message.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <VLogger.h>

namespace Session {

namespace {

QJsonValue request_id(const QJsonObject& request)
{
    const auto it = request.constFind(QLatin1String("id"));
    return it == request.constEnd() ? QJsonValue(QJsonValue::Undefined) : it.value();
}

std::unique_ptr<QJsonObject> error(const QJsonObject& request, int code, const char* message)
{
    return RpcWire::createResponse(request_id(request), code, QString::fromLatin1(message),
                                   QJsonValue(QJsonValue::Null));
}

} // namespace

bool Manager::registerHandler(const QString& ns, unsigned serviceId, VornPHPX::ISession::Handler handler, int flags)
{
    if (m_handlers.count(ns)) {
        VLOG(VLogger::Warning, "A session handler for the namespace '{}' already exists", ns);
        return false;
    }
    m_handlers.emplace(ns, Handler{ns, serviceId, std::move(handler), flags});
    VLOG(VLogger::Info, "Registered session handler for the namespace '{}'", ns);
    return true;
}

bool Manager::unregisterHandler(const QString& ns)
{
    const auto it = m_handlers.find(ns);
    if (it == m_handlers.end()) {
        VLOG(VLogger::Warning, "A session handler for the namespace '{}' does not exist", ns);
        return false;
    }
    m_handlers.erase(it);
    VLOG(VLogger::Info, "Unregistered session handler for the namespace '{}'", ns);
    return true;
}

bool Manager::handleMessage(QObject* client, const QString& text, bool system)
{
    Client* c = find_client(client);
    if (!c) {
        VLOG(VLogger::Warning, "Message from an unknown client");
        return false;
    }
    if (system) {
        const auto& user = c->session->user;
        if (!user || user->isNull() || (*user)->kind != VornPHPX::Auth::UserData::System) {
            VLOG(VLogger::Warning, "System message for a non-system or invalid session");
            return false;
        }
    }

    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        VLOG(VLogger::Warning, "Received an invalid JSON message: '{}'; {} at offset {}", loggable_message(text),
             parse_error.errorString(), parse_error.offset);
        reply(client, *error(QJsonObject(), -32700, "Parse error"));
        return false;
    }

    if (document.isArray()) {
        const QJsonArray batch = document.array();
        if (batch.isEmpty())
            VLOG(VLogger::Warning, "Received an empty batch");
        QJsonArray replies;
        for (const QJsonValue& element : batch) {
            if (!element.isObject()) {
                VLOG(VLogger::Warning, "Invalid request object in the JSON message");
                continue;
            }
            // Each request sees the client's session as it is now: an earlier login of the
            // same batch may have replaced it.
            Client* current = find_client(client);
            const VornPHPX::Session session = current ? current->session : VornPHPX::Session(nullptr);
            if (auto answer = dispatch(session, element.toObject()))
                replies.append(*answer);
        }
        if (Client* current = find_client(client))
            send_array_to_client(*current, replies);
        else
            VLOG(VLogger::Warning, "Invalid client");
        return true;
    }

    const VornPHPX::Session session = c->session;
    if (auto answer = dispatch(session, document.object()))
        reply(client, *answer);
    return true;
}

std::unique_ptr<QJsonObject> Manager::dispatch(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull()) {
        VLOG(VLogger::Warning, "Invalid session");
        return error(request, -32000, "Invalid session");
    }
    const QJsonValue id = request.value(QLatin1String("id"));
    if (!id.isString() && !id.isDouble()) {
        VLOG(VLogger::Warning, "Invalid request : no 'id'");
        return error(request, -32600, "Invalid Request");
    }
    const QJsonValue method_value = request.value(QLatin1String("method"));
    if (!method_value.isString()) {
        VLOG(VLogger::Warning, "Invalid request : no 'method'");
        return error(request, -32600, "Invalid Request");
    }
    const QString method = method_value.toString();
    const qsizetype point = method.indexOf(QLatin1Char('.'));
    if (method.isEmpty() || point < 0) {
        VLOG(VLogger::Warning, "Invalid method '{}'", method);
        return error(request, -32601, "Method not found");
    }
    const QString ns = method.left(point);
    const auto it = m_handlers.find(ns);
    if (it == m_handlers.end()) {
        VLOG(VLogger::Warning, "No handler for the namespace '{}'", ns);
        return error(request, -32601, "Method not found");
    }
    if ((it->second.flags & RequiresUser) && !session->user)
        return error(request, -32000, "Temporary session");

    // A copy: the handler may unregister namespaces while it runs.
    const VornPHPX::ISession::Handler handler = it->second.handler;
    return handler(session, method.mid(point + 1), request);
}

std::unique_ptr<QJsonObject> Manager::session_namespaces(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull())
        return error(request, -32000, "Invalid Session");
    QJsonArray list;
    for (const auto& [name, handler] : m_handlers) {
        QJsonObject entry;
        entry.insert(QStringLiteral("namespace"), name);
        entry.insert(QStringLiteral("authorized"), !(handler.flags & RequiresUser) || bool(session->user));
        entry.insert(QStringLiteral("info"), bool(handler.flags & Informational));
        if (m_user_manager && (handler.flags & HasPermissions) && session->user) {
            if (const auto bits = m_user_manager->userPermissions(*session->user, handler.service_id))
                entry.insert(QStringLiteral("permissions"), permission_letters(*bits));
        }
        list.append(entry);
    }
    return RpcWire::createResponse(request_id(request), list);
}

QString Manager::permission_letters(unsigned bits)
{
    QString letters;
    if (bits & 4)
        letters += QLatin1Char('r');
    if (bits & 2)
        letters += QLatin1Char('w');
    if (bits & 1)
        letters += QLatin1Char('x');
    return letters;
}

} // namespace Session
