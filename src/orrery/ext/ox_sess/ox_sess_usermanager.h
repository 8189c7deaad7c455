#pragma once
// The local user manager: the bottom of the user-manager chain, registered as "IUserManager".
// authenticateAsync hands the password's hash to a small pool of threads and answers when it is
// done, so that a login never holds up the main thread; the checks that wait are bounded.

#include <iusermanager.h>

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

    // Logins whose password check waits for a thread or for an earlier check of the same user, at
    // most; past that a login is refused at once, as paused.
    static constexpr int MAX_WAITING_CHECKS = 32;
    int waiting_checks() const { return m_waiting; }
    // For tests: the pool that checks the passwords, set while no check waits.
    void set_password_checker(std::unique_ptr<PasswordChecker> checker);
    // For tests: answers every waiting login now.
    void finish_checks();

private:
    struct Login {
        VornPHPX::Session session;
        QString name;
        QString digest;
    };
    void start_check(const Login& login);
    // `checked`: the user whose hash was checked, whose waiting logins may now go on.
    void check_done(const Login& login, std::optional<quint32> checked, const AuthResult& result);
    void answer(const VornPHPX::Session& session, const AuthResult& result);

    const Args& m_args;
    std::unique_ptr<UserDb> m_db;
    std::unique_ptr<PasswordChecker> m_checker;
    // Users whose check is with the pool, and the logins of those users waiting behind it.
    QSet<quint32> m_checking;
    QHash<quint32, QQueue<Login>> m_behind;
    int m_waiting = 0;
    // Logins refused since the waiting checks last fell below the bound.
    int m_refused = 0;
};

} // namespace Session
