/*
 * Answers the calls of one RPC namespace: handle checks the session and the method name, then
 * replies from the provider list or passes the request to the provider it names. Immediate answers
 * are returned as a response object, while send_result and send_error push later ones through the
 * session manager. That manager is known only between post_init and pre_finalize, and the handler
 * registered there refers to this object, so pre_finalize has to run before the object is
 * destroyed.
 */
#include "ox_oidc_session.h"

#include "ox_oidc_main.h"
#include "ox_oidc_provider.h"

#include <iapplication.h>
#include <ox_log_text.h>
#include <ox_utils.h>
#include <rpcwire_message.h>

#include <QJsonArray>

#include <algorithm>

#include <VLogger.h>

namespace OIDC {

namespace {

const QString Namespace = QStringLiteral("oauth2");

// The methods that the handler answers; any other name is not found.
const VornPHPX::NamespaceMethod k_methods[] = {
    {"version", 0}, {"providers", 0}, {"authorize", 0}, {"grant_access", 0}, {"refresh_access", 0},
};

// Echoes the request's id, by which the client matches the error to its call; the data part is an
// explicit JSON null.
std::unique_ptr<QJsonObject> error(const QJsonObject& request, int code, const QString& message)
{
    return RpcWire::createResponse(request.value(QLatin1String("id")), code, message, QJsonValue(QJsonValue::Null));
}

} // namespace

Session::Session(Extension* owner) : m_owner(owner) {}

VornPHPX::NamespaceMethods Session::methods()
{
    // Copied from the table that handle checks, so the announced and the accepted names stay the
    // same. A name added to the table also needs a branch in handle.
    return VornPHPX::NamespaceMethods(std::begin(k_methods), std::end(k_methods));
}

bool Session::post_init(VornPHPX::IApplication* app)
{
    m_sessions = VornPHPX::find_interface<VornPHPX::ISession>(app, "ISession");
    if (!m_sessions) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    // The lambda holds a bare this, which the session manager keeps until unregisterHandler is
    // called.
    m_sessions->registerHandler(
        Namespace, 0,
        [this](const VornPHPX::Session& sid, const QString& method, const QJsonObject& request) {
            return handle(sid, method, request);
        },
        0);
    return true;
}

void Session::pre_finalize()
{
    // The null check makes a second call, or one after a failed post_init, do nothing.
    if (m_sessions) {
        m_sessions->unregisterHandler(Namespace);
        m_sessions = nullptr;
    }
}

void Session::send_result(const VornPHPX::Session& sid, const QJsonValue& id, const QJsonValue& result)
{
    // Before post_init and after pre_finalize there is no session manager, and the answer is
    // dropped without a log entry.
    if (m_sessions)
        m_sessions->sendResult(sid, id, result);
}

void Session::send_error(const VornPHPX::Session& sid, const QJsonValue& id, const QString& message,
                         const QJsonValue& data)
{
    if (m_sessions)
        m_sessions->sendError(sid, id, -32603, message, data);
}

std::unique_ptr<QJsonObject> Session::handle(const VornPHPX::Session& sid, const QString& method,
                                             const QJsonObject& request)
{
    // Comes first, because the provider steps below pass the session on to the provider.
    if (sid.isNull()) {
        VLOG_RATED(m_warnings, "Invalid session", VLogger::Warning, "Invalid session '{}'", "");
        return error(request, -32000, QStringLiteral("Invalid session"));
    }
    // The comparison is exact and case-sensitive: "Version" is refused although "version" is in
    // the table.
    if (std::none_of(std::begin(k_methods), std::end(k_methods),
                     [&method](const VornPHPX::NamespaceMethod& m) { return method == QLatin1String(m.name); })) {
        VLOG_RATED(m_warnings, "Unknown method", VLogger::Warning, "Unknown method {}", Orrery::quoted(method));
        return error(request, -32601, QStringLiteral("Method not found"));
    }
    if (method == QLatin1String("providers"))
        return providers(request);
    // These three share the parameter checks and the provider lookup, so they are told apart only
    // afterwards, in provider_step.
    if (method == QLatin1String("authorize") || method == QLatin1String("grant_access") ||
        method == QLatin1String("refresh_access"))
        return provider_step(sid, method, request);
    if (method == QLatin1String("version"))
        return RpcWire::createResponse(request.value(QLatin1String("id")),
                                       QJsonObject{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 1}});
    // Reached only by a name that is in k_methods but has no branch above; with the present table
    // there is none.
    VLOG_RATED(m_warnings, "Unknown method", VLogger::Warning, "Unknown method {}", Orrery::quoted(method));
    return error(request, -32601, QStringLiteral("Method not found"));
}

std::unique_ptr<QJsonObject> Session::providers(const QJsonObject& request) const
{
    // Missing or non-object params read as an empty object, so here they mean the short list and
    // not an error, unlike in provider_step.
    const QJsonValue full = request.value(QLatin1String("params")).toObject().value(QLatin1String("full"));
    QJsonArray result;
    // Only a JSON true selects the list of objects; 1 or "true" still gives the plain array of
    // names.
    if (full.isBool() && full.toBool()) {
        for (const Provider* provider : m_owner->providers()) {
            QJsonObject entry{{QStringLiteral("name"), provider->name()},
                              {QStringLiteral("pretty_name"), provider->display_name()}};
            // Without an icon the key is left out, not sent as null.
            if (provider->icon())
                entry.insert(QStringLiteral("icon"), *provider->icon());
            result.append(entry);
        }
    } else {
        for (const Provider* provider : m_owner->providers())
            result.append(provider->name());
    }
    return RpcWire::createResponse(request.value(QLatin1String("id")), result);
}

std::unique_ptr<QJsonObject> Session::provider_step(const VornPHPX::Session& sid, const QString& method,
                                                    const QJsonObject& request)
{
    // Checked apart from the type test below, since value() alone would not let the client learn
    // whether params is absent or of the wrong type.
    if (!request.contains(QLatin1String("params")))
        return error(request, -32602, QStringLiteral("Missing 'params' element"));
    if (!request.value(QLatin1String("params")).isObject())
        return error(request, -32602, QStringLiteral("Invalid 'params' element; expected an object"));
    const QJsonObject params = request.value(QLatin1String("params")).toObject();
    if (!params.contains(QLatin1String("provider")))
        return error(request, -32602, QStringLiteral("Missing 'provider' element"));
    // A provider that is not a JSON string becomes an empty name here and goes through the same
    // lookup.
    const QString name = params.value(QLatin1String("provider")).toString();
    Provider* provider = m_owner->provider(name);
    if (!provider) {
        VLOG_RATED(m_warnings, "No OIDC provider found", VLogger::Warning, "No OIDC provider found with name {}",
                   Orrery::quoted(name));
        return error(request, -32602, QStringLiteral("Unknown provider"));
    }
    if (method == QLatin1String("authorize"))
        return provider->authorize(sid, request, params);
    if (method == QLatin1String("grant_access"))
        return provider->grant_access(sid, request, params);
    // Must be refresh_access, as handle lets just three names through to here. A further step
    // needs its own test above, or it would be run as a refresh.
    return provider->refresh_access(sid, request, params);
}

} // namespace OIDC
