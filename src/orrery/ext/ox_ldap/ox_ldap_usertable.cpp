/*
 * Keeps one current record per login name, reachable by uid and by name, and reuses the uid that
 * the caller stored in the shared record.
 */
#include "ox_ldap_usertable.h"

namespace VLdap {

quint32 UserTable::register_user(const User& user)
{
    quint32 uid = 0;
    const auto known = m_by_name.constFind(user->name);
    if (known != m_by_name.cend() && known.value()->uid) {
        uid = *known.value()->uid;
        // The old record is removed from both maps before the new one goes in, under the same uid.
        for (auto it = m_by_uid.begin(); it != m_by_uid.end();) {
            if (it.value()->name == user->name)
                it = m_by_uid.erase(it);
            else
                ++it;
        }
        m_by_name.remove(user->name);
    } else {
        uid = m_next_uid++;
    }
    m_by_uid.insert(uid, user);
    if (!user->name.isEmpty())
        m_by_name.insert(user->name, user);
    return uid;
}

quint32 UserTable::permissions(quint32 uid, quint32 service) const
{
    const auto it = m_by_uid.constFind(uid);
    return it == m_by_uid.cend() ? 0 : it.value()->acl.value(service, 0);
}

} // namespace VLdap
