#pragma once
// The directory side of an LDAP login, on the user manager's worker thread: one connection per
// attempt, the user's DN when so configured, the bind as the user, the user's groups mapped to
// system groups. Every request gets exactly one answer, auth_ok or auth_failed.

#include "ox_ldap_user.h"

#include <ox_auth.h>
#include <ox_session.h>

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace VLdap {

class Args;
class Connection;

// A failed login as this plug-in reports it (backend "ldap").
VornPHPX::Auth::Failure ldap_failure(quint8 reason, const QString& message);

class AuthWorker : public QObject
{
    Q_OBJECT
public:
    explicit AuthWorker(const Args& args);
    ~AuthWorker() override;

public slots:
    void authenticate(VornPHPX::Session sid, VLdap::User user);

signals:
    void auth_ok(VornPHPX::Session sid, VLdap::User user);
    void auth_failed(VornPHPX::Session sid, VLdap::User user, VornPHPX::Auth::Failure err);

private:
    void attempt(const VornPHPX::Session& sid, const User& user);
    void fail(const VornPHPX::Session& sid, const User& user, const QString& message);
    // The user's DN, found with the service account.
    QString lookup_user(Connection& connection, const QString& name);
    // The system groups of the user's LDAP groups.
    QStringList lookup_groups(Connection& connection, const QString& name);
    // Binds as the service account; any failure is a configuration fault.
    void bind_service(Connection& connection);

    const Args& m_args;
    QHash<QString, QString> m_vars;
};

} // namespace VLdap
