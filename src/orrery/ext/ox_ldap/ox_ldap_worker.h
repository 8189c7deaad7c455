#pragma once
// The directory side of an LDAP login, on the user manager's worker thread: one connection per
// attempt, the user's DN when so configured, the bind as the user, the user's groups mapped to
// system groups. Every request gets exactly one answer, auth_ok or auth_failed.

#include "ox_ldap_user.h"

#include <ox_auth.h>
#include <ox_rate_warning.h>
#include <ox_session.h>

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

namespace VLdap {

class Args;
class Connection;

// A failed login as this plug-in reports it (backend "ldap").
VornPHPX::Auth::Failure ldap_failure(quint8 reason, const QString& message);

// Whether the directory has gone silent: the worker sets it when a call of an attempt waited into
// the time-out without the directory's answer, and the user manager and the worker read it. Shared
// between the two threads.
class DirectoryState
{
public:
    // How long a directory that timed out is not asked again.
    static constexpr qint64 BACKOFF_MS = 30000;
    static constexpr const char* SILENT_MESSAGE = "LDAP server is not answering, try again later.";

    bool silent() const;
    void timed_out();

private:
    std::atomic<qint64> m_silent_until_ms{0}; // of the monotonic clock
};

class AuthWorker : public QObject
{
    Q_OBJECT
public:
    AuthWorker(const Args& args, DirectoryState& directory);
    ~AuthWorker() override;

public slots:
    void authenticate(VornPHPX::Session sid, VLdap::User user);

signals:
    void auth_ok(VornPHPX::Session sid, VLdap::User user);
    void auth_failed(VornPHPX::Session sid, VLdap::User user, VornPHPX::Auth::Failure err);

private:
    void attempt(const VornPHPX::Session& sid, const User& user);
    // `reason` InvalidCredentials for a refused name or password. A call on the connection that
    // waited into the time-out without an answer marks the directory silent; the time that the
    // login waited before it, or that this process spent elsewhere, does not count.
    void fail(const VornPHPX::Session& sid, const User& user, const Connection* connection, const QString& message,
              quint8 reason = VornPHPX::Auth::Failure::None);
    // The user's DN, found with the service account.
    QString lookup_user(Connection& connection, const QString& name);
    // The system groups of the user's LDAP groups.
    QStringList lookup_groups(Connection& connection, const QString& name);
    // Binds as the service account; any failure is a configuration fault.
    void bind_service(Connection& connection);

    const Args& m_args;
    DirectoryState& m_directory;
    QHash<QString, QString> m_vars;
    // The warnings that any client can repeat with every login, keyed by their kind.
    Orrery::RateWarning m_warnings{std::string()};
};

} // namespace VLdap
