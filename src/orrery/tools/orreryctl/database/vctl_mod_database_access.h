#pragma once
// The six databases as the database commands know them (name, schema version, prefix directive,
// statement table), and the steps by which a command reaches one: the SQLite file test that never
// creates a file, the handler with its variables and statements, the connection, and the schema
// check that reads the stored version without ever writing one.

#include <vdb.h>

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace VornPHPX {
class ConfigFile;
}

namespace OrreryCtl::Database {

struct DatabaseInfo {
    const char* name;             // the handler's name and the SQLite file's base name
    const char* schema_version;   // the only stored version that export and import accept
    const char* prefix_directive; // read with the owning plug-in's default
    const char* default_prefix;
    const VDb::NamedStatement* statements; // registered after the common property statements
    bool rows_variable;           // the database's statements use {rows}
};

// Defined next to their writers, which own the statement tables; the readers register the same.
extern const DatabaseInfo user_database;
extern const DatabaseInfo conf_database;
extern const DatabaseInfo jobqueue_database;
extern const DatabaseInfo kite_database;
extern const DatabaseInfo codetracing_database;
extern const DatabaseInfo monitor_database;

// {prop_key}, {value_key} and, when asked, {rows}: the SQLite column names on SQLite, the others
// elsewhere.
QHash<QString, QString> statement_vars(VDb::Type type, bool rows_variable);

// The database's own prefix from the configuration, with the owning plug-in's default.
QString database_prefix(const VornPHPX::ConfigFile& config, const DatabaseInfo& database);

// Creates the database's handler with its prefix, variables and statements (common ones first) and
// initialises it; nullptr after the manager's or "Failed to initialize database handler for '{}': {}".
VDb::Handler* create_database_handler(VDb::Manager& manager, const VornPHPX::ConfigFile& config,
                                      const DatabaseInfo& database);

// "%1/%2.db" in the SQLite driver's directory.
QString database_file_path(const VDb::Manager& manager, const QString& name);

enum class FileAccess { Read, ReadWrite };

// True on the server engines. On SQLite the file must exist and open for the given access, which
// is tested without creating anything; otherwise "Database file '{}' does not exist" or "... cannot
// be opened for reading" ("... for writing") is logged.
bool check_database_file(const VDb::Manager& manager, const QString& name, FileAccess access);

// The handler's default connection, or an empty one after "Failed to open '{}' database connection: {}".
VDb::Connection open_connection(VDb::Handler& handler, const QString& name);

// The configuration file loaded for one command, then a manager of the command's own with `tag`;
// false after "Failed to load configuration file '{}': {}" or "Failed to initialize the database
// manager" on standard error. The manager refers to the configuration: release it first.
bool load_config_and_manager(const QString& path, const QString& application, const QString& tag,
                             std::optional<VornPHPX::ConfigFile>& config, std::unique_ptr<VDb::Manager>& manager);

// A manager's global prefix as the banners show it: "'prefix'", or "<undef>" without one.
QString global_prefix_text(const VDb::Manager& manager);

// The stored SCHEMA_VERSION must equal `expected`; logs the reason when it does not.
bool check_schema_version(const VDb::Connection& connection, const QString& name, const QString& expected);

} // namespace OrreryCtl::Database
