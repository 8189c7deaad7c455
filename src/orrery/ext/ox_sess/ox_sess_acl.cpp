// Service registry, access-control lists and permission tests of UserDb.

#include "ox_sess_userdb.h"

#include <vdb.h>

#include <VLogger.h>
#include <limits>
#include <vector>

namespace Session {

namespace {

// Turns a database value into a 32-bit number, or into nothing for a NULL, for text that is not a
// number and for anything too large. 4294967296 is refused here, where a plain cast would wrap it
// to 0.
std::optional<quint32> to_u32(const QVariant& value)
{
    bool ok = false;
    const qulonglong n = value.toULongLong(&ok);
    if (!ok || value.isNull() || n > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return quint32(n);
}

// The answer for any database trouble in the ACL loads. It carries a fixed text, while the details
// of the exception go to the log alone.
VornPHPX::Auth::Failure internal_error()
{
    VornPHPX::Auth::Failure f;
    f.reason = VornPHPX::Auth::Failure::InternalError;
    f.backend = QStringLiteral("local");
    f.message = QStringLiteral("Internal database error");
    return f;
}

} // namespace

// Looks the ID up in the database and keeps it in m_service_cache. The ACL loads and refresh_users
// walk that cache, so permissions for a service count only once it has been registered here. A
// failed lookup leaves the cache as it was.
std::optional<quint32> UserDb::service_id(const QString& name)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-service-id-for-name").bind(QStringLiteral(":name"), name).exec();
        if (!q.next()) {
            VLOG(VLogger::Error, "No service with the name '{}'", name);
            return std::nullopt;
        }
        const auto id = to_u32(q.value(0));
        if (!id) {
            VLOG(VLogger::Error, "Invalid ID value for the service '{}'", name);
            return std::nullopt;
        }
        m_service_cache.insert(name, *id);
        VLOG(VLogger::Info, "Registered service '{}' with ID {}", name, *id);
        return id;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to register service: {}", e.what());
        return std::nullopt;
    }
}

// Answers from the cache without asking the database: a service that service_id has not registered
// is not found, even if the database knows it.
std::optional<quint32> UserDb::find_service_id(const QString& name) const
{
    const auto it = m_service_cache.constFind(name);
    if (it == m_service_cache.cend())
        return std::nullopt;
    return it.value();
}

QStringList UserDb::services() const
{
    return m_service_cache.keys();
}

// Collects the user's groups, then ORs the permission bits of every group for every registered
// service into acl. The map is added to, not cleared, so the caller passes an empty one for a
// fresh result. After a failure it may be half filled and must be thrown away, as logged_in does.
std::optional<UserDb::Failure> UserDb::load_user_acl(quint32 id, AclMap& acl)
{
    VLOG(VLogger::Info, "Loading ACL for the user {}", id);
    // The group list is read to its end and its query closed before the permission queries start
    // on the same connection.
    std::vector<quint32> groups;
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("get-user-groups").bind(QStringLiteral(":user_id"), id).exec();
        while (q.next()) {
            const auto group = to_u32(q.value(0));
            if (!group) {
                VLOG(VLogger::Error, "Invalid group ID value (user ID {})", id);
                return internal_error();
            }
            groups.push_back(*group);
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query user ID {} groups: {}", id, e.what());
        return internal_error();
    }

    for (const quint32 group : groups) {
        for (auto it = m_service_cache.cbegin(); it != m_service_cache.cend(); ++it) {
            const quint32 service = it.value();
            // Starts from what earlier groups granted, since the insert below replaces the entry:
            // one group with bits 1 and another with bits 4 give 5.
            quint32 bits = acl.value(service, 0);
            try {
                VDb::Query q(m_connection);
                q.prepare_named_query("get-group-permissions")
                    .bind(QStringLiteral(":group_id"), group)
                    .bind(QStringLiteral(":service_id"), service)
                    .exec();
                while (q.next()) {
                    const auto p = to_u32(q.value(0));
                    if (!p) {
                        VLOG(VLogger::Error, "Invalid permission value (group ID {}, service ID {})", group, service);
                        return internal_error();
                    }
                    bits |= *p;
                }
            } catch (const VDb::Exception& e) {
                VLOG(VLogger::Error, "Failed to query group ID {} permissions for service ID {}: {}", group, service,
                     e.what());
                return internal_error();
            }
            // A service without permissions gets no entry. refresh_users leaves zeros out as well
            // and compares whole maps, so a stored 0 would look like a change.
            if (bits != 0)
                acl.insert(service, bits);
        }
    }
    return std::nullopt;
}

// The same union as load_user_acl, for groups given by name instead of a local user's stored
// memberships. Nothing goes into m_acl_cache, the caller keeps the map. A name for which the query
// returns no rows adds nothing, and a failure may leave acl half filled.
std::optional<UserDb::Failure> UserDb::load_groups_acl(const QStringList& groups, AclMap& acl)
{
    for (const QString& group : groups) {
        for (auto it = m_service_cache.cbegin(); it != m_service_cache.cend(); ++it) {
            const quint32 service = it.value();
            quint32 bits = acl.value(service, 0);
            try {
                VDb::Query q(m_connection);
                q.prepare_named_query("get-group-permissions-for-name")
                    .bind(QStringLiteral(":name"), group)
                    .bind(QStringLiteral(":service_id"), service)
                    .exec();
                while (q.next()) {
                    const auto p = to_u32(q.value(0));
                    if (!p) {
                        VLOG(VLogger::Error, "Invalid permission value (group {}, service ID {})", group, service);
                        return internal_error();
                    }
                    bits |= *p;
                }
            } catch (const VDb::Exception& e) {
                VLOG(VLogger::Error, "Failed to query group '{}' permissions for service ID {}: {}", group, service,
                     e.what());
                return internal_error();
            }
            if (bits != 0)
                acl.insert(service, bits);
        }
    }
    return std::nullopt;
}

// Reads m_acl_cache alone, so it sees the permissions of the last login or refresh. A missing user
// or service gives 0, which means no access.
quint32 UserDb::user_permissions(const VornPHPX::Auth::User& user, quint32 service) const
{
    // The cache is keyed by local user ids; a user of another kind may carry the same number.
    if (user.isNull() || user->kind != VornPHPX::Auth::UserData::Local || !user->uid)
        return 0;
    const auto it = m_acl_cache.constFind(*user->uid);
    if (it == m_acl_cache.cend())
        return 0;
    return it.value().value(service, 0);
}

// Brings the cached ACLs of the given users in line with the database and reports what became of
// each user. Two queries over all users replace the per-group queries of load_user_acl. Without a
// value the database could not be read, and no cached ACL has changed.
std::optional<UserDb::UserStates> UserDb::refresh_users(const QSet<quint32>& ids)
{
    UserStates states;
    // Each user counts as removed until a row of the first query says otherwise, so a deleted user
    // needs no query of its own.
    for (const quint32 id : ids)
        states.insert(id, UserState::Removed);
    // Only registered services count, as in load_user_acl. Otherwise the map built here would
    // differ from the one cached at login although nothing had changed.
    QSet<quint32> services;
    for (auto it = m_service_cache.cbegin(); it != m_service_cache.cend(); ++it)
        services.insert(it.value());
    QHash<quint32, AclMap> acls;
    try {
        VDb::Query users(m_connection);
        users.exec_named_query("get-user-states");
        while (users.next()) {
            const auto id = to_u32(users.value(0));
            if (id && states.contains(*id))
                states[*id] = users.value(1).toBool() ? UserState::Disabled : UserState::Active;
        }
        VDb::Query permissions(m_connection);
        permissions.exec_named_query("get-users-permissions");
        while (permissions.next()) {
            const auto id = to_u32(permissions.value(0));
            const auto service = to_u32(permissions.value(1));
            const auto bits = to_u32(permissions.value(2));
            // One user and service may come in several rows, so their bits are ORed together. Rows
            // with an unreadable value, for other users or with no bits are passed over.
            if (id && service && bits && ids.contains(*id) && services.contains(*service) && *bits != 0)
                acls[*id][*service] |= *bits;
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to read the users of the live sessions: {}", e.what());
        return std::nullopt;
    }
    // The cache is touched only now that both queries have succeeded. A disabled or removed user
    // loses the entry, and user_permissions then gives 0.
    for (const quint32 id : ids) {
        if (states.value(id) != UserState::Active) {
            m_acl_cache.remove(id);
            continue;
        }
        const AclMap acl = acls.value(id);
        // A user without an entry compares as an empty map, so one who has no permissions and was
        // never cached is not reported as changed.
        if (m_acl_cache.value(id) != acl) {
            VLOG(VLogger::Info, "Permissions of the user ID {} changed", id);
            m_acl_cache.insert(id, acl);
        }
    }
    return states;
}

// One common bit is enough: with 4 granted, a request for 6 passes. A caller that needs several
// bits together has to ask for each separately, and a request for 0 is refused for everyone.
bool UserDb::authorize(const VornPHPX::Session& session, quint32 service, quint32 bits) const
{
    if (session.isNull() || !session->user) {
        VLOG(VLogger::Info, "Invalid session {}", session.isNull() ? QString() : session.sid_fingerprint());
        return false;
    }
    return (user_permissions(*session->user, service) & bits) != 0;
}

} // namespace Session
