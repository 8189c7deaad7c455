#pragma once
// The local user database as the user manager sees it: the connection, password checks with
// failure counting, throttling and lockout, the service registry and the access-control lists.

#include "ox_sess_clock.h"

#include <iusermanager.h>
#include <ox_auth.h>
#include <ox_rate_warning.h>
#include <ox_session.h>
#include <vdbconnection.h>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

// moc cannot read the standard headers that the time types pull in.
#ifndef Q_MOC_RUN
#include <VTime.h>
#endif
#include <optional>
#include <variant>

namespace VDb {
class Handler;
}

namespace VornPHPX {
class IApplication;
}

namespace Session {

class Args;

class UserDb : public QObject
{
    Q_OBJECT
public:
    using AclMap = VornPHPX::IUserManager::AclMap;
    using Failure = VornPHPX::Auth::Failure;

    explicit UserDb(const Args& args);
    ~UserDb() override;

    bool init(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);
    bool is_open() const { return m_connection.is_open(); }

    // Password check; `digest` is the lower-case hexadecimal SHA-256 of the password.
    std::variant<VornPHPX::Auth::User, Failure> authenticate(const QString& name, const QString& digest);
    std::variant<quint32, Failure> authenticate_local(const QString& name, const QString& digest);

    // The same check in two halves around the password's hash, which may run on another thread.
    // What the hash is checked against, read from the user's row.
    struct PasswordCheck {
        quint32 id = 0;
        int failed_count = 0;
        bool is_disabled = false;
        QByteArray stored;
    };
    // The user has a check under way: this one waits for its outcome and then starts again.
    struct CheckBusy {
        quint32 id = 0;
    };
    using CheckStart = std::variant<PasswordCheck, Failure, CheckBusy>;
    // Everything before the hash: the row, the lock, the pause and which stored hash applies.
    // `running` holds the users whose check is under way.
    CheckStart begin_check(const QString& name, const QSet<quint32>& running = {});
    // Everything after it: failures counted, paused or locked; success resets the counter, then
    // the disabled test and the user's access-control list.
    std::variant<VornPHPX::Auth::User, Failure> finish_check(const QString& name, const PasswordCheck& check,
                                                             bool verified);
    // True when this failure locks the account.
    bool record_failed_login(quint32 id, int failed_count);
    void reset_failed_login(quint32 id);
    VTime::Duration throttle_delay(int attempt) const;
    bool is_throttled(quint32 id);
    void set_throttle(quint32 id, int attempt);
    void clear_throttle(quint32 id);

    std::optional<quint32> service_id(const QString& name);
    std::optional<quint32> find_service_id(const QString& name) const;
    QStringList services() const;
    std::optional<Failure> load_user_acl(quint32 id, AclMap& acl);
    std::optional<Failure> load_groups_acl(const QStringList& groups, AclMap& acl);
    quint32 user_permissions(const VornPHPX::Auth::User& user, quint32 service) const;

    // What the database says now of local users with live sessions.
    enum class UserState { Active, Disabled, Removed };
    using UserStates = QHash<quint32, UserState>;
    // Reads the users again (the database may have been changed behind the daemon's back): each
    // one's state, and for those still active the permissions of their enabled groups, which
    // replace the cached ones. None when the database cannot be read.
    std::optional<UserStates> refresh_users(const QSet<quint32>& ids);
    bool authorize(const VornPHPX::Session& session, quint32 service, quint32 bits) const;

    void set_clock(Clock clock) { m_clock = std::move(clock); }
    VDb::Handler* handler() const { return m_handler; }

private:
    static Failure failure(quint8 reason, const QString& message);
    std::variant<quint32, Failure> conclude_check(const QString& name, const PasswordCheck& check, bool verified);
    // The user of a passed check with its access-control list loaded afresh.
    std::variant<VornPHPX::Auth::User, Failure> logged_in(const QString& name, const std::variant<quint32, Failure>& id);
    // Writes failed logins that an earlier attempt could not store; false while that still fails.
    bool flush_unrecorded_failures(quint32 id);
    bool store_failed_login(quint32 id);

    const Args& m_args;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
    QHash<quint32, AclMap> m_acl_cache;
    QHash<QString, quint32> m_service_cache;
    QHash<quint32, VTime::Timestamp> m_throttle;
    // Failed logins of a user that the database did not take; the user cannot log in until it does.
    QHash<quint32, int> m_unrecorded_failures;
    Clock m_clock = system_clock();
    // The warnings that a client can repeat with every login, keyed by their kind (and user).
    Orrery::RateWarning m_warnings{std::string()};
};

} // namespace Session
