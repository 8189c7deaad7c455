// The reading operations of AccessDb: listings of users, groups and services and the details of
// one of them with its status and permission columns. They work on a read-only file too.

#include "access_db.h"

#include "access_permissions.h"
#include "orreryctl_console.h"

#include <vdbquery.h>

#include <QDateTime>

#include <map>

namespace OrreryCtl {

namespace {

// The width of "no password, disabled, locked".
constexpr int STATUS_WIDTH = 29;

// The marker is printed directly before the name, with no separator, so a default row is one
// character wider: 33 instead of 32 for a short name. With tab stops of eight the tab that follows
// still lands on column 40 in both cases. A NULL flag reads as false and gives no marker.
const char* default_marker(const QVariant& is_default)
{
    return is_default.toBool() ? "*" : "";
}

const char* disabled_word(const QVariant& is_disabled)
{
    return is_disabled.toBool() ? "disabled" : "";
}

// Only presence is tested, and the hash itself is never printed. NULL and an empty value both
// count as no password, so the status does not depend on which of the two the database holds.
bool no_password(const QVariant& hash)
{
    return hash.isNull() || hash.toByteArray().isEmpty();
}

} // namespace

// Joining a list puts separators only between words that are present: no password and locked
// without disabled gives "no password, locked", and no flag at all gives an empty text. All three
// flags give 11 + 2 + 8 + 2 + 6 = 29 characters, the value of STATUS_WIDTH, so a longer or
// additional word needs a wider column there.
QString AccessDb::status_text(bool no_password, bool disabled, bool locked)
{
    QStringList words;
    if (no_password)
        words << QStringLiteral("no password");
    if (disabled)
        words << QStringLiteral("disabled");
    if (locked)
        words << QStringLiteral("locked");
    return words.join(QLatin1String(", "));
}

// Rows are written as they are read. A failure in the middle returns false but leaves the earlier
// rows on stdout, so callers must go by the result and not by whether there was output. An empty
// table prints just the heading and counts as success.
bool AccessDb::list_users()
{
    if (!opened())
        return false;
    try {
        VDb::Query query(m_connection);
        run(query, "list-users");
        // Written after the statement has run, so that a failure to prepare or run it leaves no
        // heading without a list.
        print_out("\nUSERS:\n");
        // name, id, is_default, is_disabled, is_locked, hash, comment
        while (query.next()) {
            const QString name = query.value(0).toString();
            const std::optional<quint32> id = number(query.value(1));
            if (!id) {
                VLOG(VLogger::Error, "Invalid ID value for the user '{}'", name);
                return false;
            }
            // The inner braces take their width from the argument after the status text, so
            // STATUS_WIDTH must stay directly behind it. Columns are read by position, and the
            // indexes here must follow the order in which the statement selects them.
            print_out("\t{}\t{}{:32}\t{:{}}\t{}\n", *id, default_marker(query.value(2)), name,
                      status_text(no_password(query.value(5)), query.value(3).toBool(), query.value(4).toBool()),
                      STATUS_WIDTH, query.value(6).toString());
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query users: {}", e.what());
        return false;
    }
    return true;
}

bool AccessDb::list_groups()
{
    if (!opened())
        return false;
    try {
        VDb::Query query(m_connection);
        run(query, "list-groups");
        print_out("\nGROUPS:\n");
        // name, id, is_default, is_disabled, comment
        while (query.next()) {
            const QString name = query.value(0).toString();
            const std::optional<quint32> id = number(query.value(1));
            if (!id) {
                VLOG(VLogger::Error, "Invalid ID value for the group '{}'", name);
                return false;
            }
            // Groups have just one status word here, so the column is 8 wide, the length of
            // "disabled".
            print_out("\t{}\t{}{:32}\t{:8}\t{}\n", *id, default_marker(query.value(2)), name,
                      disabled_word(query.value(3)), query.value(4).toString());
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query groups: {}", e.what());
        return false;
    }
    return true;
}

bool AccessDb::list_services()
{
    if (!opened())
        return false;
    try {
        VDb::Query query(m_connection);
        run(query, "list-services");
        print_out("\nSERVICES:\n");
        // name, id, comment
        while (query.next()) {
            const QString name = query.value(0).toString();
            const std::optional<quint32> id = number(query.value(1));
            if (!id) {
                VLOG(VLogger::Error, "Invalid ID value for the service '{}'", name);
                return false;
            }
            // Services have no default or disabled flag. The empty text padded to 8 stands in for
            // the status column, so that comments line up as they do in the group listing.
            print_out("\t{}\t{:32}\t{:8}\t{}\n", *id, name, "", query.value(2).toString());
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query services: {}", e.what());
        return false;
    }
    return true;
}

// Works in two stages: the first finds the user's row and keeps its id, the second uses that id to
// walk the groups and collect their permissions. Each stage has its own try block, so the log
// names the query that failed. The name shown is the one passed in, as the row does not contain
// it, and utc affects nothing but the time of the last failed login.
bool AccessDb::print_user(const QString& name, bool utc)
{
    if (!opened())
        return false;
    quint32 id = 0;
    try {
        VDb::Query query(m_connection);
        run(query, "get-user", {name});
        // id, is_default, is_disabled, is_locked, hash, failed_count, last_failed_login_sec, comment
        if (!query.next()) {
            // An unknown name is an answer and not a database failure, so it is written to the
            // user instead of logged, but the result is still false.
            print_err("\nNo user with the name '{}'\n", name);
            return false;
        }
        const std::optional<quint32> row_id = number(query.value(0));
        if (!row_id) {
            VLOG(VLogger::Error, "Invalid ID value for the user '{}'", name);
            return false;
        }
        id = *row_id;
        const bool locked = query.value(3).toBool();
        print_out("\nUSER:\n");
        print_out("\t{}\t{}{:32}\t{:{}}\t{}\n", id, default_marker(query.value(1)), name,
                  status_text(no_password(query.value(4)), query.value(2).toBool(), locked), STATUS_WIDTH,
                  query.value(7).toString());
        if (locked) {
            print_out("\nLOCKED:\n");
            print_out("\tfailed attempts:   {}\n", query.value(5).toULongLong());
            // A NULL time would convert to 0 and be shown as a login failure in 1970, so the line
            // is left out.
            if (!query.value(6).isNull())
                print_out("\tlast failed login: {}\n",
                          format_date_time(QDateTime::fromSecsSinceEpoch(query.value(6).toLongLong()), utc));
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query user: {}", e.what());
        return false;
    }

    // Permissions by service name, combined over the user's groups with a bitwise or: masks 1 and
    // 4 from two groups for the same service become 5. The map also sorts the services for output.
    std::map<QString, quint32> active;
    try {
        VDb::Query groups(m_connection);
        run(groups, "get-user-groups", {id});
        print_out("\nGROUPS:\n");
        // name, group_id, is_default, is_disabled, comment
        while (groups.next()) {
            const QString group = groups.value(0).toString();
            const std::optional<quint32> group_id = number(groups.value(1));
            if (!group_id) {
                VLOG(VLogger::Error, "Invalid ID value for the group '{}'\n", group);
                return false;
            }
            const bool disabled = groups.value(3).toBool();
            print_out("\t{}\t{}{:32}\t{:{}}\t{}\n", *group_id, default_marker(groups.value(2)), group,
                      disabled_word(groups.value(3)), STATUS_WIDTH, groups.value(4).toString());
            // A disabled group is still listed as a membership, but adds nothing to the active
            // permissions.
            if (disabled)
                continue;
            try {
                // The outer query is still being stepped through, so this needs a Query object of
                // its own; running the statement on the outer one would lose the remaining groups.
                VDb::Query permissions(m_connection);
                run(permissions, "get-group-permissions", {*group_id});
                while (permissions.next()) {
                    const QString service = permissions.value(0).toString();
                    const std::optional<quint32> mask = number(permissions.value(1));
                    if (!mask) {
                        VLOG(VLogger::Error, "Invalid permissions value for the service '{}' and group '{}'\n",
                             service, group);
                        return false;
                    }
                    // The index operator creates missing entries, so without this test a service
                    // with a zero mask would appear among the active permissions with nothing
                    // granted.
                    if (*mask != 0)
                        active[service] |= *mask;
                }
            } catch (const VDb::Exception& e) {
                VLOG(VLogger::Error, "Failed to query group permissions: {}", e.what());
                return false;
            }
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query user groups: {}", e.what());
        return false;
    }
    // This has to wait until the last group is read, because any later group can still add bits to
    // a service.
    print_out("\nACTIVE PERMISSIONS:\n");
    for (const auto& [service, mask] : active)
        print_out("\t{}\t{}\n", service, permissions_text(mask));
    return true;
}

// Prints three sections from three queries, the last two using the id found by the first. When a
// later one fails, the sections before it have already been written.
bool AccessDb::print_group(const QString& name)
{
    if (!opened())
        return false;
    quint32 id = 0;
    try {
        VDb::Query query(m_connection);
        run(query, "get-group", {name});
        // id, is_default, is_disabled, comment
        if (!query.next()) {
            print_err("\nNo group with the name '{}'\n", name);
            return false;
        }
        const std::optional<quint32> row_id = number(query.value(0));
        if (!row_id) {
            VLOG(VLogger::Error, "Invalid ID value for the group '{}'", name);
            return false;
        }
        id = *row_id;
        print_out("\nGROUP:\n");
        print_out("\t{}\t{}{:32}\t{:8}\t{}\n", id, default_marker(query.value(1)), name, disabled_word(query.value(2)),
                  query.value(3).toString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query group: {}", e.what());
        return false;
    }
    try {
        VDb::Query permissions(m_connection);
        run(permissions, "get-group-permissions", {id});
        print_out("\nPERMISSIONS:\n");
        while (permissions.next()) {
            const QString service = permissions.value(0).toString();
            const std::optional<quint32> mask = number(permissions.value(1));
            if (!mask) {
                VLOG(VLogger::Error, "Invalid permissions value for the service '{}' and group '{}'", service, name);
                return false;
            }
            // The masks are those stored for this one group, so nothing is combined. They are
            // shown for a disabled group too, unlike in print_user, where such a group is skipped.
            if (*mask != 0)
                print_out("\t{}\t{}\n", service, permissions_text(*mask));
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query group permissions: {}", e.what());
        return false;
    }
    try {
        VDb::Query users(m_connection);
        run(users, "get-users-in-group", {id});
        print_out("\nUSERS:\n");
        // name, id, is_default, is_disabled, comment
        while (users.next()) {
            const QString user = users.value(0).toString();
            const std::optional<quint32> user_id = number(users.value(1));
            if (!user_id) {
                VLOG(VLogger::Error, "Invalid ID value for the user '{}'", user);
                return false;
            }
            // Only the disabled flag is shown for members; a missing password or a lock appears in
            // list_users and print_user.
            print_out("\t{}\t{}{:32}\t{:8}\t{}\n", *user_id, default_marker(users.value(2)), user,
                      disabled_word(users.value(3)), users.value(4).toString());
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query users in this group: {}", e.what());
        return false;
    }
    return true;
}

// The reverse view of print_group: the service is looked up first, then the groups that hold
// permissions for it.
bool AccessDb::print_service(const QString& name)
{
    if (!opened())
        return false;
    quint32 id = 0;
    try {
        VDb::Query query(m_connection);
        run(query, "get-service", {name});
        // id, comment
        if (!query.next()) {
            print_err("\nNo service with the name '{}'\n", name);
            return false;
        }
        const std::optional<quint32> row_id = number(query.value(0));
        if (!row_id) {
            VLOG(VLogger::Error, "Invalid ID value for the service '{}'", name);
            return false;
        }
        id = *row_id;
        print_out("\nSERVICE:\n");
        print_out("\t{}\t{:32}\t{:8}\t{}\n", id, name, "", query.value(1).toString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query service: {}", e.what());
        return false;
    }
    try {
        VDb::Query groups(m_connection);
        run(groups, "get-groups-with-service-permissions", {id});
        print_out("\nGROUP PERMISSIONS:\n");
        // name, is_disabled, permissions
        while (groups.next()) {
            const QString group = groups.value(0).toString();
            // The mask is the third column here, behind the disabled flag, whereas the group
            // permissions statement returns it second.
            const std::optional<quint32> mask = number(groups.value(2));
            if (!mask) {
                VLOG(VLogger::Error, "Invalid permissions for the service '{}' and group '{}'", name, group);
                return false;
            }
            // Groups with a zero mask are left out, while disabled ones stay in the list and are
            // marked at the end of the row.
            if (*mask != 0)
                print_out("\t{:32}\t{:3}\t{:8}\n", group, permissions_text(*mask), disabled_word(groups.value(1)));
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query groups with service permissions: {}", e.what());
        return false;
    }
    return true;
}

} // namespace OrreryCtl
