#pragma once
// The users who logged in through the LDAP user manager, by uid and by login name. A user who
// logs in again keeps the uid of the first login, and the new record (groups, permissions)
// replaces the old one for every session that carries the uid. Uids are never handed out twice
// while the table lives; they are not persisted.

#include "ox_ldap_user.h"

#include <QHash>
#include <QString>

#include <optional>

namespace VLdap {

class UserTable
{
public:
    // Enters the record; its uid (the earlier one of the same name, or the next free one).
    quint32 register_user(const User& user);
    // The permission bits of the uid's record on the service; 0 for an unknown uid or service.
    quint32 permissions(quint32 uid, quint32 service) const;
    // Whether the uid's record holds any of the bits on the service.
    bool check(quint32 uid, quint32 service, quint32 bits) const { return (permissions(uid, service) & bits) != 0; }

private:
    quint32 m_next_uid = 1;
    QHash<quint32, User> m_by_uid;
    QHash<QString, User> m_by_name;
};

} // namespace VLdap
