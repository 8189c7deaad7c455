/*
 * Opens the access database through the VDb library and carries out the lookups and changes behind
 * the commands. open() must succeed first; it leaves m_connection set only after the file, handler
 * and schema checks have passed, and the other methods take that pointer as the sign of an open
 * database. Changes then run between begin_transaction and commit or rollback, with success
 * messages held back until the commit. A typical change tests writable(), finds ids by name, runs
 * named statements through write(), and reports with notice(). Library exceptions are caught here,
 * logged and turned into false or an empty result.
 */
#include "access_db.h"

#include "access_permissions.h"
#include "access_statements.h"
#include "module_access.h"
#include "orreryctl_app.h"

#include <vcrypto.h>
#include <vdbmanager.h>
#include <vdbquery.h>
#include <vdbstatements.h>

#include <QFile>
#include <QFileInfo>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

// Serves both as the handler's name in the manager and as the base name of the SQLite file, so
// changing it changes which file is checked.
const QString HANDLER_NAME = QStringLiteral("user");
const char* const SCHEMA_VERSION = "2.1";

} // namespace

AccessDb::AccessDb(ModuleAccess* module) : m_module(module) {}

// Converts a database value to a 32-bit number, or gives no value for NULL, text that is not a
// number, or a number out of range. 4294967295 passes; 4294967296 is rejected instead of wrapping
// to 0. NULL is tested separately because a typed null can convert to 0 without an error.
std::optional<quint32> AccessDb::number(const QVariant& value)
{
    bool ok = false;
    const qulonglong n = value.toULongLong(&ok);
    if (value.isNull() || !ok || n > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return quint32(n);
}

AccessDb::~AccessDb()
{
    m_connection.reset();
}

// Safe to call repeatedly: once connected it returns at once, and after a failure m_connection is
// null, so the next call goes through the steps again.
bool AccessDb::open()
{
    if (m_connection)
        return true;
    const VornPHPX::ConfigFile* config = nullptr;
    try {
        config = &m_module->app()->config_file();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }

    // The SQLite file is checked before the database manager exists: making it creates a missing
    // database directory, and a missing database must leave nothing behind.
    VDb::Manager* manager = VDb::Manager::instance();
    // Cleared because an earlier attempt may have set it. Only the SQLite file check sets it
    // again; other database types keep false.
    m_read_only = false;
    // An existing manager knows its type; without one the type is read from the configuration,
    // which avoids creating the manager too early.
    const VDb::Type type = manager ? manager->type() : VDb::Manager::configured_type(*config);
    if (type == VDb::Type::Sqlite) {
        const QString directory = manager && manager->driver() ? manager->driver()->path()
                                                               : VDb::SqliteDriver::configured_path(*config);
        if (!check_sqlite_file(directory))
            return false;
    }
    if (!manager) {
        if (!VDb::Manager::init(*config, QString(), nullptr))
            return false;
        manager = VDb::Manager::instance();
    }

    // A handler of an earlier attempt in this run already holds the statements.
    VDb::Handler* handler = manager->handler(HANDLER_NAME);
    // Remembered before the handler may be created below, as afterwards a new handler could not be
    // told from an old one.
    const bool registered = handler != nullptr;
    if (!handler)
        handler = manager->create_handler(
            HANDLER_NAME, config->get_value(QStringLiteral("session.database_prefix"), QStringLiteral("user")));
    if (!handler || !init_handler(*handler, registered))
        return false;
    try {
        m_connection = handler->connection(QString());
    } catch (const VDb::Exception& e) {
        m_connection.reset();
        VLOG(VLogger::Error, "Failed to open User database connection: {}", e.what());
        return false;
    }
    // The check queries through m_connection, so the connection has to be set beforehand and
    // dropped on failure. Left in place, it would make the next open() return true for a schema
    // that was refused.
    if (!check_schema()) {
        m_connection.reset();
        return false;
    }
    return true;
}

// Checks `<directory>/user.db` before the library touches it. False means the database must not be
// opened; a file that can be read but not written passes and sets m_read_only.
bool AccessDb::check_sqlite_file(const QString& directory)
{
    const QString path = QStringLiteral("%1/%2.db").arg(directory, HANDLER_NAME);
    const QByteArray native = QFile::encodeName(path);
    struct stat file {};
    if (::stat(native.constData(), &file) != 0) {
        print_err("\nRBAC database '{}' does not exist\n", path);
        print_err("Please run the Orrery daemon once to initialize databases\n");
        return false;
    }
    // Whoever may write the file, or the folder where SQLite keeps its journal, may change every
    // account and permission.
    struct stat folder {};
    const QByteArray native_folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::stat(native_folder.constData(), &folder) == 0 && (folder.st_mode & S_IWOTH)) {
        print_err("\nRBAC database directory '{}' can be written by every local user\n", QFileInfo(path).absolutePath());
        print_err("Refusing to open it; remove the write permission of others (chmod o-w)\n");
        return false;
    }
    if (file.st_mode & S_IWOTH) {
        print_err("\nRBAC database '{}' can be written by every local user\n", path);
        print_err("Refusing to open it; remove the write permission of others (chmod o-w)\n");
        return false;
    }
    // Really opening the file lets the system decide, which also covers access rules that the mode
    // bits do not show. The descriptor is closed at once, since SQLite opens the file itself.
    const int reading = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (reading < 0) {
        VLOG(VLogger::Error, "No permissions to open the RBAC database file '{}'", path);
        return false;
    }
    ::close(reading);
    // Asks for write access without truncating or changing the file.
    const int writing = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Lack of write access is no error at this point: listing and printing still work, and
    // writable() refuses changes later.
    if (writing < 0)
        m_read_only = true;
    else
        ::close(writing);
    return true;
}

// Prepares the handler for use. Variables and statements are added only to a new handler, while
// init runs in both cases.
bool AccessDb::init_handler(VDb::Handler& handler, bool registered)
{
    if (!registered) {
        // Both placeholders become `key` on SQLite and two different words elsewhere, so one set
        // of statements, registered for any type, can serve them all.
        const bool sqlite = handler.type() == VDb::Type::Sqlite;
        handler.add_vars({
            {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
            {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
        });
        handler.add_named_statements(VDb::common_named_statements, VDb::Type::Any)
            .add_named_statements(access_statements, VDb::Type::Any);
    }
    try {
        handler.init(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", handler.name(), e.what());
        return false;
    }
    return true;
}

// Tells three failures apart: the query throws, it gives no row because the database was not
// initialized, or the stored version differs.
bool AccessDb::check_schema()
{
    if (!m_connection)
        return false;
    QString version;
    try {
        VDb::Query query(m_connection);
        run(query, "get-schema-version");
        if (!query.next()) {
            print_err("\nRBAC database is not initialized.\n");
            print_err("Please run the Orrery daemon once to initialize databases.\n");
            return false;
        }
        version = query.value(QStringLiteral("value")).toString();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query user database schema version: {}", e.what());
        return false;
    }
    // The versions are compared as plain text with no ordering, so "2.0" and "2.10" are both
    // refused, a newer schema as well as an older one.
    if (version != QLatin1String(SCHEMA_VERSION)) {
        print_err("\nRBAC database schema version mismatch: expected {}, actual {}\n", SCHEMA_VERSION, version);
        print_err("Please run the Orrery daemon once to upgrade database schemas.\n");
        return false;
    }
    return true;
}

// Prepares, binds and executes, but fetches nothing; a caller that wants a row must call next().
// `values` must be in the order of the statement's placeholders. Exceptions pass through to the
// caller, which knows the fitting message.
void AccessDb::run(VDb::Query& query, const char* statement, const QVariantList& values) const
{
    query.prepare_named_query(statement);
    // Bound by position through QSqlQuery: the library's own binder writes values to its trace
    // log, and a password hash must not reach any log.
    for (const QVariant& value : values)
        query.addBindValue(value);
    query.exec();
}

bool AccessDb::opened() const
{
    if (m_connection)
        return true;
    VLOG(VLogger::Error, "Database is not opened");
    return false;
}

// Includes the test for an open database, so changing methods need just this one call before using
// m_connection.
bool AccessDb::writable() const
{
    if (!opened())
        return false;
    if (m_read_only) {
        print_err("\nThe database file is read-only.\n");
        return false;
    }
    return true;
}

bool AccessDb::begin_transaction()
{
    if (!opened())
        return false;
    try {
        // A writing transaction: on SQLite it waits for the daemon's lock instead of failing.
        m_connection->transaction(m_connection, true);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to start transaction: {}", e.what());
        return false;
    }
    // Holding starts only once the transaction exists. Clearing the text keeps messages of an
    // earlier transaction out of this one.
    m_holding = true;
    m_held.clear();
    return true;
}

bool AccessDb::commit()
{
    if (!opened())
        return false;
    try {
        m_connection->commit(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to commit transaction: {}", e.what());
        return false;
    }
    // The held messages are printed only after the commit has succeeded, so the user is not told
    // of a change that was not stored. When the commit throws, they stay held until rollback()
    // discards them.
    m_holding = false;
    std::fputs(m_held.c_str(), stdout);
    m_held.clear();
    return true;
}

bool AccessDb::rollback()
{
    // The messages are dropped before anything can return early, because they describe changes
    // that will not be kept.
    m_holding = false;
    m_held.clear();
    if (!opened())
        return false;
    // With no transaction there is nothing to undo, which counts as success; a caller may
    // therefore roll back after a failed start.
    if (!m_connection->in_transaction())
        return true;
    try {
        m_connection->rollback(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to roll back transaction: {}", e.what());
        return false;
    }
    return true;
}

// --- lookups -------------------------------------------------------------------------------

bool AccessDb::exists(const char* statement, const char* failure, const QString& name)
{
    // False stands for a missing name as well as for a failed query, the latter also being logged.
    // Use lookup() where the two must be told apart.
    if (!m_connection)
        return false;
    try {
        VDb::Query query(m_connection);
        run(query, statement, {name});
        // A row is enough; its value is not read, so this does not prove that the id is a valid
        // number.
        return query.next();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, std::string_view(failure), e.what());
        return false;
    }
}

// Finds an id by name with three outcomes. NotFound is set only when the query ran and gave no
// row; a missing connection, an exception or an invalid id returns the initial state, which stands
// for failure. The id may be used only when the state is Found.
IdLookup AccessDb::lookup(const char* statement, const char* failure, const char* invalid, const QString& name)
{
    IdLookup result;
    if (!m_connection)
        return result;
    try {
        VDb::Query query(m_connection);
        run(query, statement, {name});
        if (!query.next()) {
            result.state = IdLookup::State::NotFound;
            return result;
        }
        const std::optional<quint32> id = number(query.value(0));
        if (!id) {
            VLOG(VLogger::Error, std::string_view(invalid), name);
            return result;
        }
        result.state = IdLookup::State::Found;
        result.id = *id;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, std::string_view(failure), e.what());
    }
    return result;
}

// An empty table gives an empty list, while no value means the query could not be completed, so
// callers must test the optional before the list.
std::optional<QStringList> AccessDb::names(const char* statement, const char* failure)
{
    if (!m_connection)
        return std::nullopt;
    try {
        VDb::Query query(m_connection);
        run(query, statement);
        QStringList list;
        while (query.next())
            list.append(query.value(0).toString());
        return list;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, std::string_view(failure), e.what());
        return std::nullopt;
    }
}

bool AccessDb::user_exists(const QString& name)
{
    return exists("get-user-id", "Failed to get user ID: {}", name);
}

bool AccessDb::group_exists(const QString& name)
{
    return exists("get-group-id", "Failed to get group ID: {}", name);
}

bool AccessDb::service_exists(const QString& name)
{
    return exists("get-service-id", "Failed to get service ID: {}", name);
}

IdLookup AccessDb::user_id(const QString& name)
{
    return lookup("get-user-id", "Failed to get user ID: {}", "Invalid ID value for the user '{}'", name);
}

IdLookup AccessDb::group_id(const QString& name)
{
    return lookup("get-group-id", "Failed to get group ID: {}", "Invalid ID value for the group '{}'", name);
}

IdLookup AccessDb::service_id(const QString& name)
{
    return lookup("get-service-id", "Failed to get service ID: {}", "Invalid ID value for the service '{}'", name);
}

std::optional<QStringList> AccessDb::users()
{
    return names("get-users", "Failed to get users: {}");
}

std::optional<QStringList> AccessDb::groups()
{
    return names("get-groups", "Failed to get groups: {}");
}

std::optional<QStringList> AccessDb::services()
{
    return names("get-services", "Failed to get services: {}");
}

// --- changes -------------------------------------------------------------------------------

namespace {

// Writes the refusal for a name that was not found; true when the lookup found the id.
bool found_or_report(const IdLookup& lookup, const char* what, const QString& name)
{
    // Only a name that was not found is reported here; for a failed query or an invalid id,
    // lookup() has already written the log entry.
    if (lookup.state == IdLookup::State::NotFound)
        print_err("\nNo {} with the name '{}'\n", what, name);
    return lookup.found();
}

} // namespace

// Adds a user or a group, as `user` selects, after making sure the name is free.
bool AccessDb::add_named(bool user, const QString& name)
{
    if (!writable())
        return false;
    const IdLookup existing = user ? user_id(name) : group_id(name);
    // A failed lookup must stop here: it does not show that the name is free, and going on would
    // attempt the insert without knowing.
    if (existing.failed())
        return false;
    if (existing.found()) {
        print_err("\n{} with the name '{}' already exists\n", user ? "User" : "Group", name);
        return false;
    }
    if (!write(user ? "add-user" : "add-group", {name}, user ? "Failed to add user: {}" : "Failed to add group: {}"))
        return false;
    notice("\n{} '{}' added\n", user ? "User" : "Group", name);
    return true;
}

bool AccessDb::add_user(const QString& name)
{
    return add_named(true, name);
}

bool AccessDb::add_group(const QString& name)
{
    return add_named(false, name);
}

bool AccessDb::set_user_comment(const QString& name, const QString& comment)
{
    if (!writable())
        return false;
    const IdLookup user = user_id(name);
    // The && keeps write() from running with an id that was not found. The comment comes before
    // the id because values are bound by position.
    return found_or_report(user, "user", name) &&
           write("set-user-comment", {comment, user.id}, "Failed to set user comment: {}");
}

bool AccessDb::set_group_comment(const QString& name, const QString& comment)
{
    if (!writable())
        return false;
    const IdLookup group = group_id(name);
    return found_or_report(group, "group", name) &&
           write("set-group-comment", {comment, group.id}, "Failed to set group comment: {}");
}

bool AccessDb::add_user_to_group(const QString& user, const QString& group)
{
    return change_membership(user, group, true);
}

bool AccessDb::remove_user_from_group(const QString& user, const QString& group)
{
    return change_membership(user, group, false);
}

// Adds or removes one membership. Both names are resolved to ids first, so an unknown one is
// reported before the membership table is queried.
bool AccessDb::change_membership(const QString& user, const QString& group, bool adding)
{
    if (!writable())
        return false;
    const IdLookup uid = user_id(user);
    if (!found_or_report(uid, "user", user))
        return false;
    const IdLookup gid = group_id(group);
    if (!found_or_report(gid, "group", group))
        return false;
    try {
        VDb::Query member(m_connection);
        run(member, "query-user-and-group", {uid.id, gid.id});
        // next() says whether the membership exists. Adding with a row (true == true) and removing
        // without one (false == false) both mean that nothing needs to change; this returns true
        // so that a list of names continues and can still be committed.
        if (member.next() == adding) {
            if (adding)
                notice("\nUser '{}' is already member of the group '{}'\n", user, group);
            else
                notice("\nUser '{}' is not a member of the group '{}'\n", user, group);
            return true;
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query group membership: {}", e.what());
        return false;
    }
    if (adding) {
        if (!write("add-user-to-group", {uid.id, gid.id}, "Failed to add user to the group: {}"))
            return false;
        notice("\nUser '{}' added to the group '{}'\n", user, group);
    } else {
        if (!write("remove-user-from-group", {uid.id, gid.id}, "Failed to remove user from the group: {}"))
            return false;
        notice("\nUser '{}' removed from the group '{}'\n", user, group);
    }
    return true;
}

// Reads an id and a flag in one query; the statement must return the id in column 0 and the flag
// in column 1. `user` only chooses the word in the messages. There is no test of m_connection
// here, so callers must have passed writable() before.
std::optional<std::pair<quint32, bool>> AccessDb::id_and_flag(const char* statement, bool user, const QString& name)
{
    const char* const kind = user ? "user" : "group";
    try {
        VDb::Query query(m_connection);
        run(query, statement, {name});
        if (!query.next()) {
            print_err("\nNo {} with the name '{}'\n", kind, name);
            return std::nullopt;
        }
        const std::optional<quint32> id = number(query.value(0));
        if (!id) {
            VLOG(VLogger::Error, "Invalid ID value for the {} '{}'", kind, name);
            return std::nullopt;
        }
        return std::make_pair(*id, query.value(1).toBool());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query {}: {}", kind, e.what());
        return std::nullopt;
    }
}

// True means the statement ran without an exception, not that a row was changed. An update that
// matches no row also succeeds, which is why callers look up the id first. `failure` needs one {}
// for the exception text.
bool AccessDb::write(const char* statement, const QVariantList& values, const char* failure)
{
    try {
        VDb::Query query(m_connection);
        run(query, statement, values);
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, std::string_view(failure), e.what());
        return false;
    }
}

bool AccessDb::remove_user(const QString& name)
{
    if (!writable())
        return false;
    const auto row = id_and_flag("get-user-id-and-default-flag", true, name);
    if (!row)
        return false;
    // The flag column holds the default mark in this query; a default user is kept, and the
    // refusal comes before anything is deleted.
    if (row->second) {
        print_err("\nCannot delete default user\n");
        return false;
    }
    // Memberships go first so that none is left pointing at a deleted user. If the second
    // statement fails, the caller's rollback brings the memberships back.
    if (!write("remove-user-from-groups", {row->first}, "Failed to remove user from groups: {}") ||
        !write("delete-user", {row->first}, "Failed to remove user: {}"))
        return false;
    notice("\nUser '{}' removed\n", name);
    return true;
}

bool AccessDb::remove_group(const QString& name)
{
    if (!writable())
        return false;
    const auto row = id_and_flag("get-group-id-and-default-flag", false, name);
    if (!row)
        return false;
    if (row->second) {
        print_err("\nCannot delete default group\n");
        return false;
    }
    // Rows that refer to the group, its members and its permissions, are removed before the group
    // itself. The || chain stops at the first failure, and the earlier deletions depend on the
    // surrounding transaction to be undone.
    if (!write("remove-users-from-group", {row->first}, "Failed to remove users from this group: {}") ||
        !write("remove-group-permissions", {row->first}, "Failed to remove permissions for this group: {}") ||
        !write("delete-group", {row->first}, "Failed to remove group: {}"))
        return false;
    notice("\nGroup '{}' removed\n", name);
    return true;
}

// Shared by users and groups, enabling and disabling; `user` selects the statements and messages,
// and `disabled` is the value to store.
bool AccessDb::set_disabled(bool user, const QString& name, bool disabled)
{
    if (!writable())
        return false;
    const char* const word = disabled ? "disabled" : "enabled";
    const char* const title = user ? "User" : "Group";
    const auto row = id_and_flag(user ? "get-user-id-and-disabled-flag" : "get-group-id-and-disabled-flag", user, name);
    if (!row)
        return false;
    // Disabling a group whose flag is already true changes nothing and still succeeds, so
    // repeating the command is harmless.
    if (row->second == disabled) {
        notice("\n{} '{}' is already {}\n", title, name, word);
        return true;
    }
    if (!write(user ? "set-user-disabled-flag" : "set-group-disabled-flag", {disabled, row->first},
               user ? "Failed to update user disabled flag: {}" : "Failed to update group disabled flag: {}"))
        return false;
    notice("\n{} '{}' is {}\n", title, name, word);
    return true;
}

bool AccessDb::set_user_disabled(const QString& name, bool disabled)
{
    return set_disabled(true, name, disabled);
}

bool AccessDb::set_group_disabled(const QString& name, bool disabled)
{
    return set_disabled(false, name, disabled);
}

bool AccessDb::unlock_user(const QString& name)
{
    if (!writable())
        return false;
    const auto row = id_and_flag("get-user-id-and-locked-flag", true, name);
    if (!row)
        return false;
    // A user who is not locked needs no write; the message says so and the call succeeds.
    if (!row->second) {
        notice("\nUser '{}' is not locked\n", name);
        return true;
    }
    if (!write("unlock-user", {row->first}, "Failed to unlock user: {}"))
        return false;
    notice("\nUser '{}' unlocked\n", name);
    return true;
}

// Stores a password hash, or NULL for an empty password. The user is looked up first, so the
// costly hashing is not done for an unknown name.
bool AccessDb::set_user_password(const QString& name, const QString& password)
{
    if (!writable())
        return false;
    const IdLookup user = user_id(name);
    if (!found_or_report(user, "user", name))
        return false;
    // The form the session plug-in verifies: PBKDF2 over the hex SHA-256 of the password; NULL
    // leaves the user without a password.
    QVariant hash{QMetaType(QMetaType::QString)};
    if (!password.isEmpty()) {
        // The UTF-8 bytes are a separate copy that can be overwritten as soon as the digest
        // exists. explicit_bzero is used because a plain memset on a buffer that is not read again
        // may be optimised away.
        QByteArray utf8 = password.toUtf8();
        std::string digest = VCrypto::password_digest(std::string_view(utf8.constData(), size_t(utf8.size())));
        ::explicit_bzero(utf8.data(), size_t(utf8.size()));
        // An empty digest means the first step failed and skips the second. Both failures end in
        // the one test below, after the digest has been wiped, so the error path clears it as
        // well.
        const std::optional<std::string> stored = digest.empty() ? std::nullopt : VCrypto::hash_password(digest);
        ::explicit_bzero(digest.data(), digest.size());
        if (!stored) {
            VLOG(VLogger::Error, "Failed to hash user password");
            return false;
        }
        hash = QString::fromStdString(*stored);
    }
    if (!write("set-user-password", {hash, user.id}, "Failed to set user password: {}"))
        return false;
    notice("\nUser '{}' password {}\n", name, password.isEmpty() ? "cleared" : "set");
    return true;
}

// Changes one group's permission mask for one service: parse the text, resolve both names, read
// the stored mask, compute the wanted one, write the difference and print what is then stored.
bool AccessDb::set_group_permissions(const QString& group, const QString& permission_text, const QString& service)
{
    if (!writable())
        return false;
    const std::optional<quint32> parsed = parse_permissions(permission_text);
    if (!parsed) {
        print_err("\nInvalid permissions value\n");
        return false;
    }
    // The first character chooses between adding, removing and replacing. front() must not be
    // called on an empty string, so a null character stands in and selects replacing.
    const QChar op = permission_text.isEmpty() ? QChar() : permission_text.front();
    const IdLookup gid = group_id(group);
    if (!found_or_report(gid, "group", group))
        return false;
    const IdLookup sid = service_id(service);
    if (!found_or_report(sid, "service", service))
        return false;

    // The stored mask, or none.
    const auto stored_mask = [&](const char* failure, bool& present, quint32& mask) {
        // The results are reset first, so a missing row is a normal answer: true, with `present`
        // false and a mask of 0. False is kept for an exception or a value that is not a valid
        // number.
        present = false;
        mask = 0;
        try {
            VDb::Query query(m_connection);
            run(query, "get-group-permissions-for-service", {gid.id, sid.id});
            if (!query.next())
                return true;
            const std::optional<quint32> value = number(query.value(0));
            if (!value) {
                VLOG(VLogger::Error, "Invalid permissions value for the group '{}' and service '{}'", group, service);
                return false;
            }
            present = true;
            mask = *value;
            return true;
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, std::string_view(failure), e.what());
            return false;
        }
    };

    bool present = false;
    quint32 current = 0;
    if (!stored_mask("Failed to query existing permissions: {}", present, current))
        return false;
    if (present)
        VLOG(VLogger::Info, "Group '{}' current permissions for service '{}' are {}", group, service,
             permissions_text(current));
    // With a stored mask of 6 (binary 110) and a parsed 3 (011), "+" gives 7, "-" gives 4, and no
    // sign gives 3. Without a stored row the mask is 0, so "+" acts like replacing and "-" leaves
    // 0.
    const quint32 wanted = op == QLatin1Char('+')   ? (current | *parsed)
                           : op == QLatin1Char('-') ? (current & ~*parsed)
                                                    : *parsed;
    VLOG(VLogger::Info, "Permissions: {}, new permissions: {}, old permissions: {}", permissions_text(*parsed),
         permissions_text(wanted), permissions_text(current));

    // The statement depends on the wanted mask and on whether a row exists. A mask of 0 is
    // represented by having no row: removing 4 from a stored 4 deletes the row. Zero without a row
    // leaves `statement` null, and nothing is written.
    const char* statement = nullptr;
    const char* failure = nullptr;
    QVariantList values;
    if (wanted == 0 && present) {
        VLOG(VLogger::Info, "Deleting permissions for group '{}' and service '{}'", group, service);
        statement = "remove-group-permissions-for-service";
        failure = "Failed to remove permissions: {}";
        values = {gid.id, sid.id};
    } else if (wanted != 0 && present) {
        VLOG(VLogger::Info, "Updating permissions for group '{}' and service '{}' to {}", group, service,
             permissions_text(wanted));
        statement = "update-group-permissions-for-service";
        failure = "Failed to update permissions: {}";
        // The mask comes first, then the group and the service; this order has to match the
        // statement, since values are bound by position.
        values = {wanted, gid.id, sid.id};
    } else if (wanted != 0) {
        VLOG(VLogger::Info, "Setting permissions for group '{}' and service '{}' to {}", group, service,
             permissions_text(wanted));
        statement = "add-group-permissions-for-service";
        failure = "Failed to set permissions: {}";
        values = {wanted, gid.id, sid.id};
    }
    if (statement && !write(statement, values, failure))
        return false;

    // The mask is read again so that the line printed shows what the database holds, not what was
    // computed. After a deletion no row is found and the mask is 0.
    quint32 now = 0;
    if (!stored_mask("Failed to query new permissions: {}", present, now))
        return false;
    // The group name is padded to 32 characters to line up the last column; a longer name is
    // printed in full.
    notice("\t{}\t{:32}\t{}\n", service, group, permissions_text(now));
    return true;
}

} // namespace OrreryCtl
