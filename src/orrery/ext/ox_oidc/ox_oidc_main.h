#pragma once
// The plug-in entry of ox_oidc: logins through OpenID Connect identity providers. It owns the
// providers (in oidc.provider order, with an index by name), the one network access manager they
// share, the sweep of stale pending authorizations, its link of the user-manager chain and the
// `oauth2` namespace.

#include "ox_oidc_args.h"

#include <ox_extension_frame.h>

#include <QDateTime>
#include <QHash>
#include <QList>

#include <functional>
#include <memory>

class QTimer;

namespace OIDC {

class Http;
class Provider;
class Session;
class UserManager;

// The wall clock of the plug-in (UTC), replaceable so that expiry and retries can be driven by hand.
using Clock = std::function<QDateTime()>;

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.OIDC")
public:
    Extension();
    ~Extension() override;

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    Provider* provider(const QString& name) const { return m_index.value(name); }
    const QList<Provider*>& providers() const { return m_providers; }
    const Args& args() const { return m_args; }
    Http* http() const { return m_http; }
    Session* session() const { return m_session.get(); }
    UserManager* user_manager() const { return m_user_manager.get(); }

    QDateTime now() const { return m_clock(); }
    void set_clock(Clock clock) { m_clock = std::move(clock); }

    // Drops the pending authorizations older than the session timeout (every 60 s).
    void sweep();

private:
    bool initPlugin(VornPHPX::IApplication* app) override;
    bool create_providers(VornPHPX::IAppConfig* config);
    void print_providers(std::ostream& out) const;

    QList<Provider*> m_providers;
    QHash<QString, Provider*> m_index;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<UserManager> m_user_manager;
    Http* m_http;
    QTimer* m_sweep = nullptr;
    Clock m_clock;
};

} // namespace OIDC
