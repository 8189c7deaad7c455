/*
 * Implements a command that proves a database usable by running real statements on it. execute()
 * reads the options into m_table_prefix and calls run(), which loads the configuration, sets up
 * the database manager if none exists, opens a connection, asks the user, and then has
 * run_statements() create, fill and drop one table. The order matters: the prefix is validated
 * before it can reach SQL or a file name, and the question comes before the first statement. On
 * SQLite a passed or declined test also removes the scratch database file.
 */
#include "vctl_mod_database_test.h"

#include "vctl_mod_database_access.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

#include <VLogger.h>
#include <vconfigfile.h>
#include <vdb.h>
#include <vexception.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace OrreryCtl::Database {

namespace {

// The prefix names a table in SQL text and, on SQLite, a file next to the databases: a plain
// identifier only, never a path or SQL.
bool valid_table_prefix(const QString& prefix)
{
    // Built once and anchored at both ends, so the whole prefix has to fit: "ab_1" passes, while
    // "1ab", "a-b", "a/b" and an empty prefix do not match.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z_0-9]*$"));
    return identifier.match(prefix).hasMatch();
}

// Asks before anything is changed; false when declined.
bool ask(const QString& prefix, const QString& dsn)
{
    // The drop is announced because run_statements() begins with DROP TABLE IF EXISTS: with the
    // default prefix, an existing table orreryctl_test would lose its data.
    print_out("Creating the test table '{}_test' in the database '{}'...\n", prefix, dsn);
    print_out("This will drop the table '{}_test' if it already exists in the database.\n", prefix);
    print_out("Are you sure you want to continue?");
    if (confirm(true))
        return true;
    print_out("Test cancelled.\n");
    return false;
}

// Creates, fills and drops the scratch table; false when a statement failed.
bool run_statements(const VDb::Connection& connection, const QString& prefix)
{
    // The query lives only inside this function, so it is gone before run() gives the connection
    // back to the handler.
    VDb::Query query(connection);
    // The prefix is put into the statement text, since a table name cannot be a bound parameter;
    // this is why execute() accepts plain identifiers only. With "abc", {prefix}_test becomes
    // abc_test.
    const VDb::Query::Vars vars{{QStringLiteral("{prefix}"), prefix}};
    // One statement after another; a failure ends the run where it happened.
    const auto step = [&](const char* failure, const std::function<void()>& statement) {
        // Only VDb::Exception becomes a logged false; another exception type would leave
        // run_statements(). The failure text serves as the format string, so each one needs its
        // single {} for the exception's message.
        try {
            statement();
            return true;
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, failure, e.what());
            return false;
        }
    };
    // The leftover of an earlier run has to go first, or CREATE TABLE would fail on the existing
    // name. The || stops at the first failure, so nothing is created after a failed drop.
    if (!step("Failed to drop test table: {}", [&] { query.exec(QStringLiteral("DROP TABLE IF EXISTS {prefix}_test"), vars); }) ||
        !step("Failed to create test table: {}",
              [&] { query.exec(QStringLiteral("CREATE TABLE {prefix}_test (value TEXT)"), vars); }))
        return false;
    print_out("Test table '{}_test' created.\n", prefix);
    print_out("Inserting data into the test table '{}_test' ...\n", prefix);
    if (!step("Failed to insert data into test table: {}", [&] {
            query.prepare(QStringLiteral("INSERT INTO {prefix}_test (value) VALUES ('test data')"), vars).exec();
        }))
        return false;
    print_out("Dropping the test table '{}_test' ...\n", prefix);
    // No IF EXISTS this time: the table was created above, so its absence here counts as a failed
    // test.
    if (!step("Failed to drop test table: {}", [&] { query.exec(QStringLiteral("DROP TABLE {prefix}_test"), vars); }))
        return false;
    return true;
}

} // namespace

Test::Test(Module* module) : Command(module, QStringLiteral("test"), QStringLiteral("Test database connection")) {}

void Test::print_help()
{
    App* app = module()->app();
    // The prefix shown is the current member, so "-t abc --help" prints abc, while "--help" alone
    // prints the default set at the start of execute().
    print_out("\nTest the database connection.\n\nUSAGE:\n\n    {0} {1} {2} [-t,--table-prefix PREFIX]\n\n"
              "Tests the database connection configured in the main Orrery daemon's configuration\n"
              "file by opening the connection, creating a test table '{3}_test', inserting data\n"
              "to the table, and then dropping the table.\n\n"
              "OPTIONS:\n\n    -t,--table-prefix PREFIX\n        Set the table prefix (currently '{3}')\n\n"
              "Uses the main Orrery daemon's configuration file:\n\n    '{4}'\n\n"
              "Run '{0} --help' for more information how to change the configuration file.\n\n"
              "EXAMPLES:\n\nTest the database connection:\n\n> {0} {1} {2}\n",
              app->program_name(), module()->name(), name(), m_table_prefix, app->config_file_path());
}

Result Test::execute(QStringList& args)
{
    // Only this run's prefix: the line was read once before, and the command may stand on it twice.
    m_table_prefix = QLatin1String(DEFAULT_TABLE_PREFIX);
    // Options are taken from the front until "--" or a word without a leading dash, and that word
    // stays in args for the caller. When -t is repeated, the last prefix wins.
    while (!args.isEmpty()) {
        if (args.constFirst() == QLatin1String("--") || !args.constFirst().startsWith(QLatin1Char('-')))
            break;
        const QString option = args.takeFirst();
        if (option == QLatin1String("-t") || option == QLatin1String("--table-prefix")) {
            // Only the end of the line or "--" counts as a missing value. In "-t -h" the "-h" is
            // taken as the prefix and then refused as an invalid identifier.
            if (args.isEmpty() || args.constFirst() == QLatin1String("--")) {
                print_out("\nMissing value for option '{}'\n", option);
                return STOP_FAILURE;
            }
            const QString prefix = args.takeFirst();
            if (!valid_table_prefix(prefix)) {
                print_out("\nInvalid table prefix '{}' for command '{}'\n", prefix, name());
                return STOP_FAILURE;
            }
            m_table_prefix = prefix;
        } else if (option == QLatin1String("-h") || option == QLatin1String("--help")) {
            print_help();
            return STOP_FAILURE;
        } else {
            print_out("\nInvalid option '{}' for command '{}'\n", option, name());
            return STOP_FAILURE;
        }
    }
    return run();
}

Result Test::run()
{
    App* app = module()->app();
    const QString& prefix = m_table_prefix;
    print_out("Loading configuration file '{}'...\n", app->config_file_path());
    // A pointer, because the reference from config_file() is obtained inside the try block but
    // needed after it.
    const VornPHPX::ConfigFile* config = nullptr;
    try {
        config = &app->config_file();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    // The manager is one shared instance for the process: an existing one is reused as it is, and
    // only a missing one is initialised from the configuration just loaded.
    if (!VDb::Manager::instance() && !VDb::Manager::init(*config, QString(), nullptr))
        return STOP_FAILURE;
    VDb::Manager* manager = VDb::Manager::instance();
    // The handler bears the same name as the table, PREFIX_test, and that name later yields the
    // path of the SQLite file.
    VDb::Handler* handler = manager->create_handler(QStringLiteral("%1_test").arg(prefix), std::nullopt);
    if (!handler)
        return STOP_FAILURE;
    print_out("Configuration file is OK.\n");
    print_out("Opening database connection '{}' ...\n", manager->get_dsn());

    VDb::Connection connection;
    try {
        connection = handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return STOP_FAILURE;
    }
    print_out("Database connection opened.\n");
    const bool sqlite = handler->type() == VDb::Type::Sqlite;
    // The path is worked out while the handler is in use, for every engine, but it is used only
    // when the type is SQLite.
    const QString file = database_file_path(*manager, handler->name());
    if (sqlite)
        print_out("SQLITE database file: '{}'\n", file);

    // Opening the connection made the scratch file: it goes with a declined test as with a passed one.
    const auto remove_scratch_file = [&] {
        // Other engines have no scratch file, so there is nothing to do and the result is success.
        if (!sqlite)
            return true;
        // SQLite removes a write-ahead log and its shared memory with the last connection; what a
        // journal mode leaves behind goes with the file.
        handler->remove_connection(std::move(connection));
        // The connection has been moved from by now, so nothing may use it after this lambda has
        // run on SQLite.
        for (const QString& name : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm"),
                                    file + QStringLiteral("-journal")}) {
            // The three side files may be absent and are then skipped. The database file itself
            // gets no such check: if it is missing, QFile::remove() fails and so does the cleanup.
            if (name != file && !QFileInfo::exists(name))
                continue;
            if (!QFile::remove(name)) {
                VLOG(VLogger::Error, "Failed to remove database file '{}'", name);
                return false;
            }
        }
        return true;
    };
    if (!ask(prefix, manager->get_dsn())) {
        // The result is ignored because a declined test ends in failure either way; a file that
        // cannot be removed has already been logged.
        remove_scratch_file();
        return STOP_FAILURE;
    }
    if (!run_statements(connection, prefix))
        return STOP_FAILURE;
    if (sqlite)
        print_out("Removing SQLITE database file '{}' ...\n", file);
    // The cleanup is part of the test: a file that cannot be removed turns a run with good
    // statements into a failure, and the OK line is not printed.
    if (!remove_scratch_file())
        return STOP_FAILURE;
    print_out("Database connection test OK.\n");
    return CONTINUE;
}

} // namespace OrreryCtl::Database
