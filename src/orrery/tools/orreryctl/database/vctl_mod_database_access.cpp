/*
 * The shared steps by which the database commands get from a configuration file to a usable
 * connection. A command loads the configuration and a manager, has the SQLite file checked,
 * creates the handler, opens the connection and may then compare the schema version. Database
 * exceptions are caught here and become false, null or an empty connection, with the reason
 * logged, so callers test results instead of catching.
 */
#include "vctl_mod_database_access.h"

#include "orreryctl_output.h"

#include <vexception.h>

#include <VLogger.h>
#include <vconfigfile.h>

#include <QFile>
#include <QFileInfo>

namespace OrreryCtl::Database {

QHash<QString, QString> statement_vars(VDb::Type type, bool rows_variable)
{
    const bool sqlite = type == VDb::Type::Sqlite;
    QHash<QString, QString> vars;
    // One statement text serves every engine: a column written as {prop_key} becomes key on SQLite
    // and prop_key elsewhere.
    vars.insert(QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key"));
    vars.insert(QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key"));
    if (rows_variable)
        vars.insert(QStringLiteral("{rows}"), sqlite ? QStringLiteral("rows") : QStringLiteral("row_count"));
    return vars;
}

QString database_prefix(const VornPHPX::ConfigFile& config, const DatabaseInfo& database)
{
    return config.get_value(QString::fromLatin1(database.prefix_directive), QString::fromLatin1(database.default_prefix));
}

VDb::Handler* create_database_handler(VDb::Manager& manager, const VornPHPX::ConfigFile& config,
                                      const DatabaseInfo& database)
{
    const QString name = QString::fromLatin1(database.name);
    VDb::Handler* handler = manager.create_handler(name, database_prefix(config, database));
    if (!handler)
        return nullptr;
    // Variables and both statement tables are in place before init() runs, the common statements
    // ahead of the database's own.
    handler->add_vars(statement_vars(manager.type(), database.rows_variable));
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->add_named_statements(database.statements, VDb::Type::Any);
    try {
        handler->init(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", name, e.what());
        return nullptr;
    }
    return handler;
}

bool load_config_and_manager(const QString& path, const QString& application, const QString& tag,
                             std::optional<VornPHPX::ConfigFile>& config, std::unique_ptr<VDb::Manager>& manager)
{
    try {
        // The configuration is stored in the caller's optional before the manager is made, because
        // the manager keeps referring to it; a local one would be gone on return.
        config.emplace(VornPHPX::ConfigFile::load(path, application));
    } catch (const VException& e) {
        print_err("Failed to load configuration file '{}': {}\n", path, e.what());
        return false;
    }
    // A true result with an empty manager counts as a failure too, so callers may use the manager
    // without testing it again.
    if (!VDb::Manager::init(*config, tag, &manager) || !manager) {
        print_err("Failed to initialize the database manager\n");
        return false;
    }
    return true;
}

QString global_prefix_text(const VDb::Manager& manager)
{
    const std::optional<QString>& prefix = manager.global_prefix();
    // A prefix that is set but empty shows as '', which differs from <undef> for one that is not
    // set at all.
    return prefix ? QStringLiteral("'%1'").arg(*prefix) : QStringLiteral("<undef>");
}

QString database_file_path(const VDb::Manager& manager, const QString& name)
{
    return QStringLiteral("%1/%2.db").arg(manager.driver()->path(), name);
}

bool check_database_file(const VDb::Manager& manager, const QString& name, FileAccess access)
{
    // Server engines have no file to test here; whether they can be reached shows only when the
    // connection is opened.
    if (manager.type() != VDb::Type::Sqlite)
        return true;
    const QString path = database_file_path(manager, name);
    if (!QFileInfo::exists(path)) {
        VLOG(VLogger::Error, "Database file '{}' does not exist", path);
        return false;
    }
    // ExistingOnly: the test must not create the file that SQLite would otherwise make empty.
    QFile file(path);
    // Writing is tested with ReadWrite, not WriteOnly, because Qt truncates a file opened for
    // writing alone. The test leaves the contents as they are, and the file closes again when the
    // function returns.
    const bool read_only = access == FileAccess::Read;
    if (!file.open((read_only ? QIODevice::ReadOnly : QIODevice::ReadWrite) | QIODevice::ExistingOnly)) {
        VLOG(VLogger::Error, read_only ? "Database file '{}' cannot be opened for reading"
                                       : "Database file '{}' cannot be opened for writing",
             path);
        return false;
    }
    return true;
}

VDb::Connection open_connection(VDb::Handler& handler, const QString& name)
{
    try {
        return handler.connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open '{}' database connection: {}", name, e.what());
        // An empty connection tests as false, which check_schema_version reports on its own, so
        // its result may be passed straight on.
        return VDb::Connection();
    }
}

bool check_schema_version(const VDb::Connection& connection, const QString& name, const QString& expected)
{
    if (!connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", name);
        return false;
    }
    QString stored;
    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-schema-version").exec();
        // A properties table without the version row ends here, while a missing table makes the
        // query throw and ends in the catch below; both hint at a database that was never
        // initialised.
        if (!query.next()) {
            VLOG(VLogger::Error, "Failed to get '{}' database schema version.\nIs the database initialized?", name);
            return false;
        }
        stored = query.value(QStringLiteral("value")).toString();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query '{}' database schema version: {}\nIs the database initialized?", name,
             e.what());
        return false;
    }
    // Compared as text and for equality alone: a newer version is refused like an older one, and
    // "2" does not match "02".
    if (stored != expected) {
        VLOG(VLogger::Error, "Database '{}' schema version mismatch: expected '{}', got '{}'.", name, expected, stored);
        return false;
    }
    return true;
}

} // namespace OrreryCtl::Database
