#pragma once
// The local user manager: the bottom of the user-manager chain, registered as "IUserManager".

#include <iusermanager.h>

#include <memory>

namespace VornPHPX {
class IApplication;
}

namespace Session {

class Args;
class UserDb;

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    explicit UserManager(const Args& args);
    ~UserManager() override;

    bool init(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);

    AuthResult authenticate(const VornPHPX::Auth::Request& request) override;
    void authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request) override;
    bool authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission) override;
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId) override;
    std::optional<unsigned> serviceId(const QString& name) override;
    QStringList services() override;
    std::optional<unsigned> findServiceId(const QString& name) override;
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList& groups, AclMap& acl) override;
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32 userId, AclMap& acl) override;

    UserDb* userDb() const { return m_db.get(); }

private:
    const Args& m_args;
    std::unique_ptr<UserDb> m_db;
};

} // namespace Session
