#pragma once
// The LDAP link of the chain of user managers: on top of the one registered before it, it checks
// password logins against the directory (through its worker thread) and gives an LDAP user the
// permissions of the local groups that the user's LDAP groups map to. Everything else, and the
// permission tests of every user who is not an LDAP user, go to the previous manager, whose
// answers it forwards. At finalize the previous manager is put back. Directory logins pause after
// failures by the session plug-in's rule, per name as the directory compares it, wait in a bounded
// queue shared out by address (the addresses take turns at the worker), and while the directory is
// silent they fail at once (local fallback users are judged at once). A login that the directory
// did not judge is never answered as a wrong password.

#include "ox_ldap_user.h"
#include "ox_ldap_usertable.h"
#include "ox_ldap_worker.h"

#include <iusermanager.h>
#include <ox_fair_queue.h>
#include <ox_login_throttle.h>
#include <ox_rate_warning.h>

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
    // Logins waiting for the directory or with the worker, at most; an address has a share of them
    // that shrinks as more addresses want them, and one that holds none always finds a place.
    static constexpr int MAX_QUEUED = 32;
    // Logins handed to the worker at a time: the others wait here, where a place can be taken back.
    static constexpr int AT_WORKER = 2;
    static constexpr const char* BUSY_MESSAGE = "Too many LDAP logins waiting, try again later.";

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
    // Hands waiting logins to the worker while it has room.
    void dispatch();
    // A login that the directory does not judge (silent, or no place for it): the local fallback
    // judges it, or it fails with the message.
    void not_judged(const VornPHPX::Session& sid, User user, const QString& message);
    // The worker answered a login: its place is free.
    void answered(const User& user);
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
    struct Waiting {
        VornPHPX::Session sid;
        User user;
    };
    VornPHPX::FairQueue<Waiting> m_queue{MAX_QUEUED, MAX_QUEUED};
    int m_at_worker = 0;
    Orrery::RateWarning m_refusals{"Refused LDAP logins", 60000};
    // The warnings that any client can repeat with every login, keyed by their kind.
    Orrery::RateWarning m_warnings{std::string()};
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
