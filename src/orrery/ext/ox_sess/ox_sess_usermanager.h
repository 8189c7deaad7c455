#pragma once
// The local user manager: the bottom of the user-manager chain, registered as "IUserManager".
// authenticateAsync hands the password's hash to a small pool of threads and answers when it is
// done, so that a login never holds up the main thread. The checks that wait for the pool are
// bounded, and shared out: one user has at most one check there, one address at most a share that
// shrinks as more addresses want the pool, and the addresses take turns at the pool's threads.

#include "ox_sess_userdb.h"

#include <iusermanager.h>
#include <ox_fair_queue.h>

#include <QHash>
#include <QQueue>
#include <QSet>

#include <memory>
#include <optional>

namespace VornPHPX {
class IApplication;
}

namespace Session {

class Args;
class PasswordChecker;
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

    // Password checks with the pool (waiting for a thread or running), at most; past that a login
    // is refused at once, as paused, unless its address holds fewer than its share: then the
    // address that holds the most gives up its newest waiting check.
    static constexpr int MAX_WAITING_CHECKS = 32;
    // Of those, the checks of logins from one address (an IPv6 host: its /64) at most, however few
    // addresses want the pool; with more, the pool divided among them. A login without an address
    // (the local socket's) is a share of its own.
    static constexpr int CHECKS_PER_ADDRESS = MAX_WAITING_CHECKS / 4;
    // A user has one check at a time: its further logins wait behind it, without a place with the
    // pool, at most this many; past that they are refused at once, as paused.
    static constexpr int LOGINS_BEHIND_A_CHECK = 8;
    int waiting_checks() const { return m_checks.used(); }
    // Logins waiting behind the check of their user.
    int logins_behind() const;
    // For tests: the pool that checks the passwords, set while no check waits.
    void set_password_checker(std::unique_ptr<PasswordChecker> checker);
    // For tests: answers every waiting login now.
    void finish_checks();

private:
    struct Login {
        VornPHPX::Session session;
        QString name;
        QString digest;
        // The share of the checks that the login counts against: its address's, or its own.
        QString share;
    };
    struct Check {
        Login login;
        UserDb::PasswordCheck check;
    };
    void start_check(const Login& login);
    // Hands waiting checks to the pool while it has a thread free.
    void run_checks();
    // The logins of the user that waited behind its check go on.
    void resume(quint32 checked);
    void refuse(const Login& login, const QString& why);
    void answer(const VornPHPX::Session& session, const AuthResult& result);
    void reset_checks();

    const Args& m_args;
    std::unique_ptr<UserDb> m_db;
    std::unique_ptr<PasswordChecker> m_checker;
    // Users whose check is with the pool, and the logins of those users waiting behind it.
    QSet<quint32> m_checking;
    QHash<quint32, QQueue<Login>> m_behind;
    // Checks with the pool, waiting or running, by share; and those running.
    VornPHPX::FairQueue<Check> m_checks{MAX_WAITING_CHECKS, CHECKS_PER_ADDRESS};
    int m_running = 0;
    Orrery::RateWarning m_refusals{"Refused logins", 60000};
};

} // namespace Session
