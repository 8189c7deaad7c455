#pragma once
// The control tool's direct access to the user database that the session plug-in owns: opening
// with its checks, lookups, changes of users, groups, memberships, passwords and permissions, and
// the listings and details. It never creates tables, never contacts the daemon and never opens a
// transaction of its own; failures are logged or written, never thrown.

#include "orreryctl_output.h"

#include <vdbconnection.h>

#include <QStringList>

#include <optional>
#include <string>
#include <utility>

namespace VDb {
class Query;
}

namespace OrreryCtl {

class ModuleAccess;

// A lookup of an id by name: failed (already logged), not found, or the id.
struct IdLookup {
    enum class State { Failed, NotFound, Found };
    State state = State::Failed;
    quint32 id = 0;

    bool failed() const { return state == State::Failed; }
    bool found() const { return state == State::Found; }
};

class AccessDb
{
public:
    explicit AccessDb(ModuleAccess* module);
    ~AccessDb();
    AccessDb(const AccessDb&) = delete;
    AccessDb& operator=(const AccessDb&) = delete;

    bool open();
    bool check_schema();
    bool read_only() const { return m_read_only; }

    // While a transaction is open the success notices of the changes are held; the commit writes
    // them, a rollback drops them, so that only what was stored is reported.
    bool begin_transaction();
    bool commit();
    bool rollback();

    bool user_exists(const QString& name);
    bool group_exists(const QString& name);
    bool service_exists(const QString& name);
    IdLookup user_id(const QString& name);
    IdLookup group_id(const QString& name);
    IdLookup service_id(const QString& name);
    std::optional<QStringList> users();
    std::optional<QStringList> groups();
    std::optional<QStringList> services();

    bool add_user(const QString& name);
    bool add_group(const QString& name);
    bool set_user_comment(const QString& name, const QString& comment);
    bool set_group_comment(const QString& name, const QString& comment);
    bool add_user_to_group(const QString& user, const QString& group);
    bool remove_user_from_group(const QString& user, const QString& group);
    bool remove_user(const QString& name);
    bool remove_group(const QString& name);
    bool set_user_disabled(const QString& name, bool disabled);
    bool set_group_disabled(const QString& name, bool disabled);
    bool unlock_user(const QString& name);
    // An empty password clears the stored hash.
    bool set_user_password(const QString& name, const QString& password);
    bool set_group_permissions(const QString& group, const QString& permission_text, const QString& service);

    bool list_users();
    bool list_groups();
    bool list_services();
    bool print_user(const QString& name, bool utc);
    bool print_group(const QString& name);
    bool print_service(const QString& name);

    static QString status_text(bool no_password, bool disabled, bool locked);

private:
    // An id or mask as stored; no value when it is not an unsigned 32-bit number.
    static std::optional<quint32> number(const QVariant& value);
    bool check_sqlite_file(const QString& directory);
    bool init_handler(VDb::Handler& handler, bool registered);
    // Open and, for changes, writable; says why not.
    bool opened() const;
    bool writable() const;
    // The statement prepared with its values bound by position, and run; throws VDb::Exception.
    void run(VDb::Query& query, const char* statement, const QVariantList& values = {}) const;
    IdLookup lookup(const char* statement, const char* failure, const char* invalid, const QString& name);
    bool exists(const char* statement, const char* failure, const QString& name);
    std::optional<QStringList> names(const char* statement, const char* failure);
    // Runs a changing statement; false, logged with `failure`, when it fails.
    bool write(const char* statement, const QVariantList& values, const char* failure);
    // The id and the flag of the user or group that a "get-...-id-and-...-flag" statement finds;
    // no value (said why) when it fails, finds nothing or reads an invalid id.
    std::optional<std::pair<quint32, bool>> id_and_flag(const char* statement, bool user, const QString& name);
    bool add_named(bool user, const QString& name);
    bool change_membership(const QString& user, const QString& group, bool adding);
    bool set_disabled(bool user, const QString& name, bool disabled);

    // A success text: held while a transaction is open.
    template <typename... Args> void notice(fmt::format_string<Args...> format, Args&&... args)
    {
        std::string text = fmt::format(format, std::forward<Args>(args)...);
        if (m_holding)
            m_held += text;
        else
            std::fputs(text.c_str(), stdout);
    }

    ModuleAccess* m_module;
    bool m_read_only = false;
    VDb::Connection m_connection;
    bool m_holding = false;
    std::string m_held;
};

} // namespace OrreryCtl
