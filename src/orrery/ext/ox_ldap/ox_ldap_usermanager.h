#pragma once
// The LDAP link of the chain of user managers: on top of the one registered before it, it checks
// password logins against the directory (through its worker thread) and gives an LDAP user the
// permissions of the local groups that the user's LDAP groups map to. Everything else, and the
// permission tests of every user who is not an LDAP user, go to the previous manager, whose
// answers it forwards. At finalize the previous manager is put back. Directory logins pause after
// failures by the session plug-in's rule, per name as the directory compares it, wait in a bounded
// queue, and while the directory is silent they fail at once (local fallback users are judged at
// once).

#include "ox_ldap_user.h"
#include "ox_ldap_usertable.h"
#include "ox_ldap_worker.h"

#include <iusermanager.h>
#include <ox_login_throttle.h>

#include <QThread>

namespace VornPHPX {
class IApplication;
}

namespace VLdap {

class Args;

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    // Logins handed to the worker and not answered yet, at most.
    static constexpr int MAX_QUEUED = 32;

    explicit UserManager(const Args& args);
    ~UserManager() override;

    bool init(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);

    AuthResult authenticate(const VornPHPX::Auth::Request& request) override;
    void authenticateAsync(const VornPHPX::Session& sid, const VornPHPX::Auth::Request& request) override;
    bool authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission) override;
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId) override;
    std::optional<unsigned> serviceId(const QString& name) override;
    QStringList services() override;
    std::optional<unsigned> findServiceId(const QString& name) override;
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList& groups, AclMap& acl) override;
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32 userId, AclMap& acl) override;

signals:
    // To the worker: one login attempt.
    void authenticate(VornPHPX::Session sid, VLdap::User user);

public slots:
    void ldap_auth_ok(VornPHPX::Session sid, VLdap::User user);
    void ldap_auth_failed(VornPHPX::Session sid, VLdap::User user, VornPHPX::Auth::Failure err);

private:
    // The previous manager, or null after a warning.
    VornPHPX::IUserManager* previous_or_warn() const;
    // The local fallback: the previous manager judges the name and password, and answers later.
    void authenticate_locally(const VornPHPX::Session& sid, User user, const VornPHPX::Auth::Failure& ldap_err);
    // The previous manager's answers: a local fallback's end here, the others go on up the chain.
    void previous_ok(VornPHPX::Session sid, VornPHPX::Auth::User user);
    void previous_failed(VornPHPX::Session sid, VornPHPX::Auth::Failure failure);
    void fallback_ok(const VornPHPX::Session& sid, User user, const VornPHPX::Auth::User& local);

    const Args& m_args;
    VornPHPX::IUserManager* m_previous = nullptr;
    QThread m_thread;
    UserTable m_users;
    DirectoryState m_directory;
    int m_queued = 0;
    // Local fallbacks that wait for the previous manager's answer, by session id.
    struct Fallback {
        User user;
        VornPHPX::Auth::Failure ldap_err;
    };
    QHash<QByteArray, Fallback> m_fallbacks;
    // Directory logins pause after failures like local ones, per login name.
    VornPHPX::LoginThrottle m_throttle;
};

} // namespace VLdap
