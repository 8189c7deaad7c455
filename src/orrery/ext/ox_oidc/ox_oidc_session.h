#pragma once
// The `oauth2` namespace: the configured identity providers, and the authorization, grant and
// refresh steps that a client takes before it logs in with the ID token. It belongs to no service:
// clients that have not logged in yet use it.

#include <isession.h>
#include <ox_namespace_service.h>
#include <ox_rate_warning.h>

#include <QJsonObject>
#include <QObject>

#include <memory>

namespace VornPHPX {
class IApplication;
}

namespace OIDC {

class Extension;

class Session : public QObject
{
    Q_OBJECT
public:
    explicit Session(Extension* owner);

    bool init(VornPHPX::IApplication* /*app*/) { return true; }
    // Registers the namespace; false (logged) without a session manager.
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize() {}

    // The later answers of grant_access and refresh_access; errors always carry -32603.
    void send_result(const VornPHPX::Session& sid, const QJsonValue& id, const QJsonValue& result);
    void send_error(const VornPHPX::Session& sid, const QJsonValue& id, const QString& message, const QJsonValue& data);

    std::unique_ptr<QJsonObject> handle(const VornPHPX::Session& sid, const QString& method, const QJsonObject& request);
    // Every method of the namespace; none needs a permission bit.
    static VornPHPX::NamespaceMethods methods();

private:
    std::unique_ptr<QJsonObject> providers(const QJsonObject& request) const;
    std::unique_ptr<QJsonObject> provider_step(const VornPHPX::Session& sid, const QString& method,
                                               const QJsonObject& request);

    Extension* m_owner;
    VornPHPX::ISession* m_sessions = nullptr;
    // Calls a client can repeat: told once per kind and interval, with the count of the others.
    mutable Orrery::RateWarning m_warnings{std::string()};
};

} // namespace OIDC
