#pragma once
// Authentication and permission checks, as a chain: the session plug-in registers the local user
// manager as "IUserManager"; a login plug-in registers itself in its place, serves what it can and
// hands everything else to the manager it replaced.

#include "ox_auth.h"
#include "ox_export.h"
#include "ox_session.h"
#include "ox_version.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace VornPHPX {

class OX_EXPORT IUserManager : public QObject
{
    Q_OBJECT
public:
    // Permission bits on a service.
    enum Permission : unsigned { Execute = 1, Write = 2, Read = 4 };
    // Service id -> permission bits.
    using AclMap = QHash<quint32, quint32>;
    using AuthResult = std::variant<VornPHPX::Auth::User, VornPHPX::Auth::Failure>;

    using QObject::QObject;

    virtual AuthResult authenticate(const VornPHPX::Auth::Request& request) = 0;
    // Returns at once; the outcome arrives as authOk or authFailed for the session.
    virtual void authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request) = 0;
    virtual bool authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission) = 0;
    virtual std::optional<unsigned> userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId) = 0;
    // Registers the service when it is new.
    virtual std::optional<unsigned> serviceId(const QString& name) = 0;
    virtual QStringList services() = 0;
    // Registers nothing.
    virtual std::optional<unsigned> findServiceId(const QString& name) = 0;
    // OR the permissions of the named local groups, or of a local user's groups, into acl;
    // no value on success.
    virtual std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList& groups, AclMap& acl) = 0;
    virtual std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32 userId, AclMap& acl) = 0;

signals:
    void authOk(VornPHPX::Session sid, VornPHPX::Auth::User user);
    void authFailed(VornPHPX::Session sid, VornPHPX::Auth::Failure failure);
};

} // namespace VornPHPX

// The lower-case first letter is part of the identifier, the same in every deliverable.
#define VornPHPX_IUserManager_iid ORRERY_IID_PREFIX "vornPHPX.IUserManager/3.0"
Q_DECLARE_INTERFACE(VornPHPX::IUserManager, VornPHPX_IUserManager_iid)
