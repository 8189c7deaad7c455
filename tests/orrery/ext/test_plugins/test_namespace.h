#pragma once
// A JSON-RPC namespace through which end-to-end tests drive a test plug-in over the daemon's
// transports. Registered in postInit, removed in preFinalize; it checks no permission, and by
// default needs a logged-in session.

#include <iapplication.h>
#include <isession.h>
#include <rpcwire_message.h>

#include <QJsonObject>
#include <QString>

#include <functional>

namespace TestPlugins {

class TestNamespace
{
public:
    // (method, params) -> the result; an invalid value answers the error "Invalid params".
    using Method = std::function<QJsonValue(const QString& method, const QJsonObject& params)>;

    bool registerWith(VornPHPX::IApplication* app, const QString& name, Method method,
                      int flags = VornPHPX::ISession::RequiresUser)
    {
        QObject* object = app->getInterface("ISession");
        m_sessions = object ? qobject_cast<VornPHPX::ISession*>(object) : nullptr;
        if (!m_sessions)
            return false;
        m_name = name;
        return m_sessions->registerHandler(
            name, 0,
            [method](const VornPHPX::Session&, const QString& called, const QJsonObject& request) {
                const QJsonValue id = request.value(QStringLiteral("id"));
                const QJsonValue result = method(called, request.value(QStringLiteral("params")).toObject());
                if (result.isUndefined())
                    return RpcWire::createResponse(id, -32602, QStringLiteral("Invalid params"), QJsonValue());
                return RpcWire::createResponse(id, result);
            },
            flags);
    }

    void unregister()
    {
        if (m_sessions)
            m_sessions->unregisterHandler(m_name);
        m_sessions = nullptr;
    }

private:
    VornPHPX::ISession* m_sessions = nullptr;
    QString m_name;
};

} // namespace TestPlugins
