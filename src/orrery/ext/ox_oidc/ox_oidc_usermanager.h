#pragma once
// The OpenID Connect link of the user-manager chain: it takes the place of the user manager
// registered before it, serves logins with an ID token and the permissions of OpenID Connect users,
// and hands everything else to that predecessor, whose answers it relays.

#include "ox_oidc_jwt.h"

#include <iusermanager.h>
#include <ox_rate_warning.h>

namespace VornPHPX {
class IApplication;
}

namespace OIDC {

class Extension;
class Provider;

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    explicit UserManager(Extension* owner);

    // False (logged) when there is no user manager to follow.
    bool init(VornPHPX::IApplication* app);
    // Puts the predecessor back.
    void finalize(VornPHPX::IApplication* app);
    void connect_provider(Provider* provider);

    AuthResult authenticate(const VornPHPX::Auth::Request& request) override;
    void authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request) override;
    bool authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission) override;
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId) override;
    std::optional<unsigned> serviceId(const QString& name) override;
    QStringList services() override;
    std::optional<unsigned> findServiceId(const QString& name) override;
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList& groups, AclMap& acl) override;
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32 userId, AclMap& acl) override;

    VornPHPX::IUserManager* predecessor() const { return m_predecessor; }

public slots:
    void token_signature_ok(VornPHPX::Session sid, OIDC::JWT::Token token);

private:
    // The provider an ID-token request names; throws VException for none.
    Provider* provider_of(const VornPHPX::Auth::Request& request) const;
    // Null, with the warning, when the chain is not joined.
    VornPHPX::IUserManager* next() const;

    Extension* m_owner;
    VornPHPX::IUserManager* m_predecessor = nullptr;
    // Logins a client can repeat: told once per kind and interval, with the count of the others.
    mutable Orrery::RateWarning m_warnings{std::string()};
};

} // namespace OIDC
