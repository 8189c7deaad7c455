/*
 * Brings the local user database to the current schema and fills in its default rows. create()
 * registers the statement tables with the handler, connects, moves the stored version forward one
 * upgrade at a time and then calls seed(). The seed stores the services, the user and the group
 * first, because the membership and permission rows are built from the ids those steps return.
 * Failures below create() travel as VDb::Exception, which it logs and turns into false. A rerun
 * after a failure is expected: the upgrades and the seed steps look at what is already there
 * before they change it.
 */
#include "ox_sess_db.h"

#include <vdb.h>
#include <vcrypto.h>

#include <QSqlRecord>

#include <VLogger.h>
#include <fmt/format.h>
#include <limits>
#include <utility>
#include <vector>

namespace Session {

namespace {

// "00" is the shared properties table.
const VDb::NamedStatement k_init_statements[] = {
    {"01", "CREATE TABLE IF NOT EXISTS {prefix}_users ("
           "id {serial}, "
           "is_default {boolean} NOT NULL DEFAULT FALSE, "
           "is_disabled {boolean} NOT NULL DEFAULT FALSE, "
           "is_locked {boolean} NOT NULL DEFAULT FALSE, "
           "name VARCHAR(255) NOT NULL, "
           "hash VARCHAR(255), "
           "last_failed_login_sec {bigint} NULL, "
           "failed_count INT NOT NULL DEFAULT 0, "
           "comment TEXT)"},
    {"02", "CREATE UNIQUE INDEX {if not exists} {prefix}_users_name_idx ON {prefix}_users (name)"},
    {"03", "CREATE TABLE IF NOT EXISTS {prefix}_groups ("
           "id {serial}, "
           "is_default {boolean} DEFAULT FALSE, "
           "is_disabled {boolean} DEFAULT FALSE, "
           "name VARCHAR(255) NOT NULL, "
           "comment TEXT)"},
    {"04", "CREATE UNIQUE INDEX {if not exists} {prefix}_groups_name_idx ON {prefix}_groups (name)"},
    {"05", "CREATE TABLE IF NOT EXISTS {prefix}_user_groups ("
           "user_id {bigint} NOT NULL, "
           "group_id {bigint} NOT NULL)"},
    {"06", "CREATE INDEX {if not exists} {prefix}_user_groups_user_id_idx ON {prefix}_user_groups (user_id)"},
    {"07", "CREATE TABLE IF NOT EXISTS {prefix}_services ("
           "id {serial}, "
           "name VARCHAR(32) NOT NULL, "
           "comment TEXT)"},
    {"08", "CREATE UNIQUE INDEX {if not exists} {prefix}_services_name_idx ON {prefix}_services (name)"},
    {"09", "CREATE TABLE IF NOT EXISTS {prefix}_permissions ("
           "group_id {bigint} NOT NULL, "
           "service_id {bigint} NOT NULL, "
           "permissions {bigint} NOT NULL)"},
    {"10", "CREATE UNIQUE INDEX {if not exists} {prefix}_permissions_group_id_service_id_idx "
           "ON {prefix}_permissions (group_id, service_id)"},
    {"11", "{create view} {prefix}_group_permissions_view AS "
           "SELECT p.permissions, g.id AS group_id, g.name AS group_name, p.service_id "
           "FROM {prefix}_permissions p INNER JOIN {prefix}_groups g ON p.group_id=g.id AND NOT g.is_disabled"},
    {nullptr, nullptr},
};

// In update-user-failed-login, is_locked is set before failed_count on purpose: a server that
// applies assignments left to right, as MySQL does, would otherwise count the same failure twice.
// With a limit of 5 and failed_count at 4, 4 + 1 >= 5 locks the user and stores 5. The reset
// clears the counter only and leaves is_locked as it is. The statements that read the permissions
// view skip disabled groups, while get-group-permissions reads the table directly and does not.
const VDb::NamedStatement k_user_statements[] = {
    {"count-user-groups", "SELECT COUNT(*) FROM {prefix}_user_groups WHERE user_id=:user_id AND group_id=:group_id"},
    {"store-user-group", "INSERT INTO {prefix}_user_groups (user_id, group_id) VALUES (:user_id, :group_id)"},
    {"count-group-permissions",
     "SELECT COUNT(*) FROM {prefix}_permissions WHERE group_id=:group_id AND service_id=:service_id"},
    {"store-group-permissions", "INSERT INTO {prefix}_permissions (group_id, service_id, permissions) "
                                "VALUES (:group_id, :service_id, :permissions)"},
    {"get-group-id-for-name", "SELECT id FROM {prefix}_groups WHERE name=:name"},
    {"store-default-group", "INSERT INTO {prefix}_groups (is_default, name) VALUES (TRUE, :name)"},
    {"get-user-for-name",
     "SELECT id, is_default, is_disabled, hash, is_locked, failed_count FROM {prefix}_users WHERE name=:name"},
    {"update-user-failed-login",
     "UPDATE {prefix}_users SET "
     "is_locked = CASE WHEN failed_count + 1 >= :max_failed_login_attempts THEN TRUE ELSE is_locked END, "
     "last_failed_login_sec = :last_failed_login_sec, "
     "failed_count = failed_count + 1 "
     "WHERE id = :id"},
    {"reset-user-failed-login", "UPDATE {prefix}_users SET failed_count=0 WHERE id=:id"},
    {"get-user-hashes", "SELECT id, hash FROM {prefix}_users WHERE hash IS NOT NULL"},
    {"update-user-hash", "UPDATE {prefix}_users SET hash=:hash WHERE id=:id"},
    {"store-default-user", "INSERT INTO {prefix}_users (is_default, name) VALUES (TRUE, :name)"},
    {"get-service-id-for-name", "SELECT id FROM {prefix}_services WHERE name=:name"},
    {"store-service", "INSERT INTO {prefix}_services (name, comment) VALUES (:name, :comment)"},
    {"get-user-groups", "SELECT ug.group_id, is_disabled FROM {prefix}_user_groups ug "
                        "INNER JOIN {prefix}_groups g ON g.id=ug.group_id "
                        "WHERE ug.user_id=:user_id AND NOT g.is_disabled"},
    {"get-group-permissions",
     "SELECT permissions FROM {prefix}_permissions WHERE group_id=:group_id AND service_id=:service_id"},
    {"get-group-permissions-for-name",
     "SELECT permissions FROM {prefix}_group_permissions_view WHERE group_name=:name AND service_id=:service_id"},
    {"get-user-states", "SELECT id, is_disabled FROM {prefix}_users"},
    {"get-users-permissions", "SELECT ug.user_id, gp.service_id, gp.permissions FROM {prefix}_user_groups ug "
                              "INNER JOIN {prefix}_group_permissions_view gp ON gp.group_id=ug.group_id"},
    {nullptr, nullptr},
};

// One row for the services table. The name is the lookup key and has to fit the VARCHAR(32) column
// with its unique index.
struct DefaultService {
    const char* name;
    const char* comment;
};

// An entry added here is stored on the next run of create(), with full permissions for the default
// group. An entry taken out is not deleted from databases that already have it.
const DefaultService k_default_services[] = {
    {"conf", "Configuration"}, {"kite", "Kite"}, {"ct", "Code Tracing"},
    {"mon", "Monitoring"},     {"jq", "Job Queue"}, {"fleet", "PHP nodes fleet"},
};

// 4 + 2 + 1, the three bits that Manager::permission_letters() turns into "rwx".
constexpr unsigned k_all_permissions = 7;

// An id that fits an unsigned 32-bit number, or none.
std::optional<quint32> to_id(const QVariant& value)
{
    // A null of a numeric type can convert to 0 with ok set, so isNull() is asked as well;
    // otherwise a missing id would pass as id 0. 4294967295 is still accepted, 4294967296 gives
    // none, so the cast below never cuts off bits.
    bool ok = false;
    const qulonglong n = value.toULongLong(&ok);
    if (!ok || value.isNull() || n > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return quint32(n);
}

// The id of the row just inserted; drivers that cannot tell are asked by name.
std::optional<quint32> inserted_id(VDb::Query& insert, const VDb::Connection& connection, const char* lookup,
                                   const QString& name)
{
    // A valid id that does not fit 32 bits gives none here; the lookup by name is tried only when
    // the driver reports no id.
    if (const QVariant id = insert.lastInsertId(); id.isValid())
        return to_id(id);
    // The lookup statement must take :name and select the id as its first column. The name columns
    // have unique indexes, so at most one row can match.
    VDb::Query q(connection);
    q.prepare_named_query(lookup).bind(QStringLiteral(":name"), name).exec();
    if (!q.next())
        return std::nullopt;
    return to_id(q.value(0));
}

bool has_column(const VDb::Connection& connection, const QString& table, const QString& column)
{
    // A table that does not exist gives an empty record, so the answer is then false and not an
    // error.
    const QSqlRecord record = connection->database().record(table);
    return record.contains(column);
}

// Removes the indexes under their 1.0 names; those under the present names come from
// k_init_statements. IF EXISTS lets the step run again after a failure. The new version number is
// stored by create(), not here.
void upgrade_1_0(const VDb::Connection& connection, VDb::Type type)
{
    VLOG(VLogger::Notice, "Upgrading Orrery User database schema from version 1.0 to version 2.0");
    // Checked before the first DROP, so another database type is refused with its indexes
    // untouched.
    if (type != VDb::Type::Sqlite)
        throw VDb::Exception(fmt::format("Unsupported database type {} for upgrading schema version from {} to 2.0",
                                         VDb::type_name(type), "1.0"));
    for (const char* sql : {"DROP INDEX IF EXISTS idx_user_users_name", "DROP INDEX IF EXISTS idx_user_groups_name",
                            "DROP INDEX IF EXISTS idx_user_user_groups_user_id",
                            "DROP INDEX IF EXISTS idx_user_services_name",
                            "DROP INDEX IF EXISTS idx_user_permissions_group_id_service_id"}) {
        VDb::Query q(connection);
        q.exec(QString::fromLatin1(sql));
    }
}

// Hashes the stored password values again, then adds the columns for failed logins. create()
// records 2.1 only after both parts are done, so a failure in either makes the next run start this
// step again, and both parts skip what is already done.
void upgrade_2_0(VDb::Handler& handler, const VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Orrery User database schema from version 2.0 to version 2.1");

    // All rows are read into memory and the query is closed by its scope before the first update,
    // so no read is open on the users table while it is being changed.
    std::vector<std::pair<QVariant, QByteArray>> hashes;
    {
        VDb::Query q(connection);
        q.exec_named_query("get-user-hashes");
        while (q.next())
            hashes.emplace_back(q.value(0), q.value(1).toByteArray());
    }

    {
        // Values already in the '$' form are left alone, so a repeated run rehashes nothing twice.
        VDb::Connection::Transaction transaction(connection);
        for (const auto& [id, hash] : hashes) {
            if (!hash.isEmpty() && hash.startsWith('$'))
                continue;
            // The input is the value already stored, since the password itself is not available
            // here. A failure for one user throws before commit(), so the new hashes are committed
            // for all of these users or for none.
            const auto rehashed = VCrypto::hash_password(std::string_view(hash.constData(), size_t(hash.size())));
            if (!rehashed)
                throw VDb::Exception(fmt::format("Failed to migrate password hash for user with ID {}", id));
            VDb::Query q(connection);
            q.prepare_named_query("update-user-hash")
                .bind(QStringLiteral(":hash"), QString::fromStdString(*rehashed))
                .bind(QStringLiteral(":id"), id)
                .exec();
        }
        transaction.commit();
    }

    // A run that failed half-way may have added some of the columns already.
    const QString users = handler.prefix() + QStringLiteral("_users");
    // CREATE TABLE IF NOT EXISTS leaves an older users table as it is, so its missing columns have
    // to be added one by one. The definitions repeat those of statement "01" and must stay equal
    // to them, or upgraded and new databases would differ. The defaults give existing rows a value
    // for the NOT NULL columns.
    const std::pair<const char*, const char*> columns[] = {
        {"is_locked", "ALTER TABLE {prefix}_users ADD COLUMN is_locked {boolean} NOT NULL DEFAULT FALSE"},
        {"last_failed_login_sec", "ALTER TABLE {prefix}_users ADD COLUMN last_failed_login_sec {bigint} NULL"},
        {"failed_count", "ALTER TABLE {prefix}_users ADD COLUMN failed_count INT NOT NULL DEFAULT 0"},
    };
    for (const auto& [column, sql] : columns) {
        if (has_column(connection, users, QString::fromLatin1(column)))
            continue;
        VDb::Statement statement(QString::fromLatin1(sql));
        // This statement is not one of the registered named ones, so its placeholders must be
        // expanded here before it runs.
        handler.expand_vars(statement);
        VDb::Query q(connection);
        q.exec(statement);
    }
}

// Finds or creates the default user and returns its id. The row is created without a hash, and the
// password variable is used only while the hash is NULL. A user created while the variable was
// empty can therefore still get its password on a later run, but a password once set is never
// replaced from here.
quint32 seed_default_user(const VDb::Connection& connection)
{
    const QString name = QString::fromLatin1(UserDbSchema::k_default_user);
    // An unset variable and an empty one both give an empty string, and both mean that no password
    // is seeded.
    const QString password = qEnvironmentVariable(UserDbSchema::k_password_env);

    std::optional<quint32> id;
    bool needs_password = false;
    {
        VDb::Query q(connection);
        q.prepare_named_query("get-user-for-name").bind(QStringLiteral(":name"), name).exec();
        if (!q.next()) {
            VDb::Query insert(connection);
            insert.prepare_named_query("store-default-user").bind(QStringLiteral(":name"), name).exec();
            // get-user-for-name can serve as the lookup because id is the first column it selects.
            id = inserted_id(insert, connection, "get-user-for-name", name);
            if (!id)
                throw VDb::Exception(fmt::format("Invalid id value for user '{}'", name));
            VLOG(VLogger::Notice, "Created default user '{}' with ID {}", name, *id);
            needs_password = true;
        } else {
            id = to_id(q.value(QStringLiteral("id")));
            if (!id)
                throw VDb::Exception(fmt::format("Invalid id value for user '{}'", name));
            VLOG(VLogger::Info, "Default user '{}' ID {}", name, *id);
            if (q.value(QStringLiteral("hash")).isNull())
                needs_password = true;
            else if (!password.isEmpty())
                VLOG(VLogger::Warning,
                     "The {} environment variable is set but the default user '{}' already has a password; the "
                     "variable is ignored. Use 'orreryctl access user password {}' to change the password.",
                     UserDbSchema::k_password_env, name, name);
        }
    }

    if (needs_password && !password.isEmpty()) {
        const QByteArray utf8 = password.toUtf8();
        // The column holds a hash of the digest, not of the password. Code that checks a password
        // against it has to take the digest first.
        const std::string digest = VCrypto::password_digest(std::string_view(utf8.constData(), size_t(utf8.size())));
        const auto hash = VCrypto::hash_password(digest);
        // Under seed_step() this throw comes before the commit, so a user inserted a moment ago is
        // not kept either and the next run starts from the same state.
        if (!hash)
            throw VDb::Exception(
                fmt::format("Failed to hash the {} value for the default user", UserDbSchema::k_password_env));
        VDb::Query q(connection);
        q.prepare_named_query("update-user-hash")
            .bind(QStringLiteral(":hash"), QString::fromStdString(*hash))
            .bind(QStringLiteral(":id"), *id)
            .exec();
        VLOG(VLogger::Notice, "Seeded the default user '{}' password from the {} environment variable", name,
             UserDbSchema::k_password_env);
    }
    // Set on both paths above; each throws when it has no usable id.
    return *id;
}

// Finds the default group by name or creates it, and returns its id. A group that exists is only
// read: its flags and comment stay as they are.
quint32 seed_default_group(const VDb::Connection& connection)
{
    const QString name = QString::fromLatin1(UserDbSchema::k_default_group);
    VDb::Query q(connection);
    q.prepare_named_query("get-group-id-for-name").bind(QStringLiteral(":name"), name).exec();
    if (q.next()) {
        const auto id = to_id(q.value(0));
        if (!id)
            throw VDb::Exception(fmt::format("Invalid id value for group '{}'", name));
        VLOG(VLogger::Info, "Default group '{}' ID {}", name, *id);
        return *id;
    }
    VDb::Query insert(connection);
    insert.prepare_named_query("store-default-group").bind(QStringLiteral(":name"), name).exec();
    // Asked on the insert query itself, as the driver ties the last id to the query that made the
    // row.
    const auto id = inserted_id(insert, connection, "get-group-id-for-name", name);
    if (!id)
        throw VDb::Exception(fmt::format("Invalid id value for group '{}'", name));
    VLOG(VLogger::Notice, "Created default group '{}' with ID {}", name, *id);
    return *id;
}

// Runs one step of the seed in a transaction of its own, again as a whole when a lost connection or
// a deadlock ends it. Each step looks for its rows before it adds them, so a run whose commit was
// kept before the loss was seen adds nothing twice; the steps are small, so that a server that ends
// its sessions often still lets each of them through.
template <typename Step> auto seed_step(const VDb::Connection& connection, Step&& step)
{
    // The step has to return a value, which is why seed_membership() and seed_permissions() answer
    // a bool that seed() ignores. It may run more than once, so it must not rely on anything left
    // over from an earlier attempt. The result is handed out only after the commit.
    return VDb::StartStep("The default user, group and permissions were not stored").run([&] {
        VDb::Connection::Transaction transaction(connection);
        auto result = step();
        transaction.commit();
        return result;
    });
}

// Finds or creates one service and returns its id. The comment text is written on insert only, so
// changing it in k_default_services does not alter a stored row.
quint32 seed_service(const VDb::Connection& connection, const DefaultService& service)
{
    const QString name = QString::fromLatin1(service.name);
    VDb::Query q(connection);
    q.prepare_named_query("get-service-id-for-name").bind(QStringLiteral(":name"), name).exec();
    std::optional<quint32> id;
    if (q.next()) {
        id = to_id(q.value(0));
    } else {
        VDb::Query insert(connection);
        insert.prepare_named_query("store-service")
            .bind(QStringLiteral(":name"), name)
            .bind(QStringLiteral(":comment"), QString::fromLatin1(service.comment))
            .exec();
        id = inserted_id(insert, connection, "get-service-id-for-name", name);
    }
    // One check for both paths: a found id that does not fit 32 bits ends here just like an insert
    // whose id cannot be learned.
    if (!id)
        throw VDb::Exception(fmt::format("Invalid ID value for the service '{}'", name));
    return *id;
}

// The index on user_groups is not unique, so the database would accept the same pair twice; the
// count is what prevents it. True means that a row was added.
bool seed_membership(const VDb::Connection& connection, quint32 user_id, quint32 group_id)
{
    VDb::Query q(connection);
    q.prepare_named_query("count-user-groups")
        .bind(QStringLiteral(":user_id"), user_id)
        .bind(QStringLiteral(":group_id"), group_id)
        .exec();
    if (q.next() && q.value(0).toLongLong() > 0) {
        VLOG(VLogger::Info, "User with ID {} already belongs to the group with ID {}", user_id, group_id);
        return false;
    }
    VDb::Query insert(connection);
    insert.prepare_named_query("store-user-group")
        .bind(QStringLiteral(":user_id"), user_id)
        .bind(QStringLiteral(":group_id"), group_id)
        .exec();
    VLOG(VLogger::Info, "Added user with ID {} to the group with ID {}", user_id, group_id);
    return true;
}

// Rows that exist are never changed, so permissions an administrator lowered stay lowered.
bool seed_permissions(const VDb::Connection& connection, quint32 group_id, quint32 service_id)
{
    // The pair of group and service has a unique index, so inserting without this count would fail
    // on every run after the first.
    VDb::Query q(connection);
    q.prepare_named_query("count-group-permissions")
        .bind(QStringLiteral(":group_id"), group_id)
        .bind(QStringLiteral(":service_id"), service_id)
        .exec();
    if (q.next() && q.value(0).toLongLong() >= 1)
        return false;
    VDb::Query insert(connection);
    insert.prepare_named_query("store-group-permissions")
        .bind(QStringLiteral(":group_id"), group_id)
        .bind(QStringLiteral(":service_id"), service_id)
        .bind(QStringLiteral(":permissions"), k_all_permissions)
        .exec();
    return true;
}

// Each step commits on its own, so a failure in the middle keeps the earlier rows and the next run
// adds the rest. The ids are kept in local variables because membership and permissions need them
// after the steps that found them have ended.
void seed(const VDb::Connection& connection)
{
    std::vector<quint32> service_ids;
    for (const DefaultService& service : k_default_services)
        service_ids.push_back(seed_step(connection, [&] { return seed_service(connection, service); }));
    const quint32 user_id = seed_step(connection, [&] { return seed_default_user(connection); });
    const quint32 group_id = seed_step(connection, [&] { return seed_default_group(connection); });
    seed_step(connection, [&] { return seed_membership(connection, user_id, group_id); });
    for (const quint32 service_id : service_ids)
        seed_step(connection, [&] { return seed_permissions(connection, group_id, service_id); });
}

} // namespace

bool UserDbSchema::create(VDb::Handler* handler)
{
    const VDb::Type type = handler->manager().type();
    const bool sqlite = type == VDb::Type::Sqlite;
    const QHash<QString, QString> vars{
        {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
        {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
    };

    handler->use_locks = true;
    // Everything is registered before init_and_connect(), which needs the init statements and the
    // placeholder values; the upgrades and the seed then look up their statements by name.
    handler->add_vars(vars)
        .add_init_statements(VDb::properties_init_statement, VDb::Type::Any)
        .add_init_statements(k_init_statements, VDb::Type::Any)
        .add_named_statements(VDb::common_named_statements, VDb::Type::Any)
        .add_named_statements(k_user_statements, VDb::Type::Any);

    VDb::Connection connection = handler->init_and_connect();
    if (!connection)
        return false;

    try {
        QString version = VDb::stored_schema_version(connection, QString::fromLatin1(k_version));
        VLOG(VLogger::Notice, "Orrery User database schema version {}", version);

        if (version != QLatin1String(k_version)) {
            VLOG(VLogger::Info, "Upgrading Orrery User database schema from version {} to version {}", version,
                 k_version);
            // Runs one upgrade per round: 1.0 goes to 2.0 and then to 2.1, while 2.0 needs a
            // single round. The version is stored at the end of each round, so if the second
            // upgrade fails, the next start resumes from 2.0.
            while (version != QLatin1String(k_version)) {
                // Any other version, a newer one such as "2.2" included, is refused. Without this
                // the else branch would treat it as 2.0.
                if (version.size() != 3 || (version != QLatin1String("1.0") && version != QLatin1String("2.0")))
                    throw VDb::Exception(fmt::format("Unexpected database schema version {}", version));
                if (version == QLatin1String("1.0")) {
                    upgrade_1_0(connection, type);
                    version = QStringLiteral("2.0");
                } else {
                    upgrade_2_0(*handler, connection);
                    version = QString::fromLatin1(k_version);
                }
                VDb::Query q(connection);
                // Running this twice does no harm, because it writes a fixed value and does not
                // depend on the old one.
                q.prepare_named_query("update-schema-version")
                    .bind(QStringLiteral(":version"), version)
                    .exec(VDb::ExecPolicy::RunTwiceSafe);
                VLOG(VLogger::Info, "Upgraded Orrery User database schema to {}", version);
            }
            VLOG(VLogger::Notice, "Orrery User database schema version is upgraded to {}", version);
        }

        // Runs on every start, not just after an upgrade. It must follow the upgrades, because
        // get-user-for-name selects is_locked and failed_count, which a users table older than 2.1
        // may lack.
        seed(connection);
    } catch (const VDb::Exception& e) {
        // Upgrade and seed errors both end here. What was committed before the error stays, and
        // the next call goes on from there.
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

} // namespace Session
