/*
 * Drops the tables and the view of the six databases one after another, then the request ID blocks
 * that SQLite keeps in a separate file. After the flags are read, run() makes sure that the daemon
 * is down, sets up the manager and asks for consent; each database is then opened and its objects
 * go one by one through drop_object, the one place where a statement is executed. The
 * configuration pointer and the manager are members that the later steps share, so run() must set
 * them first. The first failure ends the command, and what was dropped before it stays dropped.
 */
#include "vctl_mod_database_drop.h"

#include "vctl_mod_database_access.h"
#include "vctl_mod_database_flags.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

#include <kite_db_id_blocks.h>

#include <VLogger.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QFileInfo>

#include <vector>

namespace OrreryCtl::Database {

// One database's objects in drop order: what refers to others goes first.
struct Drop::Objects {
    // A reference is enough, as the descriptions are globals that outlive the static list in
    // run().
    const DatabaseInfo& database;
    // "<prefix>_writers" first: the marks of the storage threads' transactions, which the database
    // library keeps on PostgreSQL and MariaDB only (SQLite never has the table).
    bool writers;
    const char* view; // dropped before the tables, or none
    std::vector<const char*> tables;
};

namespace {

// The braces are filled in as text, because SQL cannot bind a table or view name as a parameter.
// IF EXISTS lets a run succeed on objects that are already gone, so a drop that stopped halfway
// can be repeated. The null pair ends the table.
const VDb::NamedStatement drop_statements[] = {
    {"drop-table", "\nDROP TABLE IF EXISTS {table name}\n"},
    {"drop-view", "\nDROP VIEW IF EXISTS {view name}\n"},
    {nullptr, nullptr},
};

} // namespace

Drop::Drop(Module* module) : Command(module, QStringLiteral("drop"), QStringLiteral("Drop Orrery tables")) {}

// The handlers live in the manager, which goes with the command.
Drop::~Drop() = default;

void Drop::print_help()
{
    App* app = module()->app();
    print_out("\n"
              "Drop Orrery database tables.\n"
              "\n"
              "USAGE:\n"
              "\n"
              "     {0} {1} {2} [-y|--yes] [-n,--dry-run]\n"
              "\n"
              "Drops all the tables created by the Orrery daemon from the database configured in\n"
              "the Orrery daemon's configuration file.\n"
              "\n"
              "OPTIONS:\n"
              "\n"
              "    -y,--yes\n"
              "        Answer yes to prompts.\n"
              "\n"
              "    -n,--dry-run\n"
              "        Perform a dry-run without dropping any tables.\n"
              "\n"
              "Uses the Orrery daemon's configuration file:\n"
              "\n"
              "    '{3}'.\n"
              "\n"
              "Run '{0} --help' for more information how to change the configuration file.\n"
              "\n"
              "The Orrery daemon must be stopped before dropping the tables and the command\n"
              "will fail if the daemon is running.\n"
              "\n"
              "WARNING: All the Orrery data will be lost and cannot be recovered! Use the '--dry-run'\n"
              "flag to see the names of tables that would be dropped.\n"
              "\n"
              "This command drops only database tables, indexes and views created by the Orrery\n"
              "daemon. It does not drop the database itself nor delete Sqlite database files.\n",
              app->program_name(), module()->name(), name(), app->config_file_path());
}

Result Drop::execute(QStringList& args)
{
    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    m_yes = false;
    m_dry_run = false;
    const CommandFlag flags[] = {{"--yes", "-y", &m_yes}, {"--dry-run", "-n", &m_dry_run}};
    // Anything but CONTINUE from the flag reader becomes a failure, so nothing is dropped on a
    // line that was not fully understood.
    if (read_flags(args, flags, {}, "\nInvalid flag '{}' for command '{}'\n", name()) != CONTINUE)
        return STOP_FAILURE;
    return run();
}

Result Drop::run()
{
    App* app = module()->app();
    // A successful connection is the bad case here: it means that the daemon is running and may be
    // using the tables.
    if (app->try_connect()) {
        print_err("Orrery daemon is running. Stop the daemon before dropping the tables.\n");
        return STOP_FAILURE;
    }
    bool initialized = false;
    try {
        // Kept as a pointer into the application's configuration, because drop_database reads each
        // database's prefix from it later. Both this call and the manager's set-up stand in the
        // try block, so an exception from either is logged and ends the command before any
        // database is touched.
        m_config = &app->config_file();
        initialized = VDb::Manager::init(*m_config, QStringLiteral("DROP"), &m_manager);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    if (!initialized || !m_manager) {
        print_err("Failed to initialize the database manager\n");
        return STOP_FAILURE;
    }

    print_out("Dropping Orrery tables...\nFrom '{}' with global prefix {}\n", m_manager->get_dsn(),
              global_prefix_text(*m_manager));
    print_out("All the data will be lost!\n");
    // Only -y skips the question, so a dry run asks it as well. A refusal ends with STOP_FAILURE,
    // and no database has been opened by then.
    if (!m_yes) {
        print_out("Are you sure you want to continue?");
        if (!confirm(false))
            return STOP_FAILURE;
    }

    // Table names stand without their prefix, which drop_database puts in front. The order within
    // a list matters: a new table belongs before the tables that it refers to, or an engine that
    // enforces foreign keys may refuse to drop them.
    static const Objects databases[] = {
        {conf_database, false, nullptr, {"values", "namespaces", "properties"}},
        {codetracing_database, true, nullptr, {"traces", "nodes", "targets", "properties"}},
        {jobqueue_database, false, nullptr, {"tasks", "jobs", "values", "vars", "queues", "properties"}},
        {monitor_database, true, nullptr,
         {"actions", "event_data", "jobqueue_events", "custom_events", "php_errors", "function_args",
          "functions", "stacktrace_frames", "events", "issues", "superglobal_values", "superglobals", "requests",
          "nodes", "targets", "properties"}},
        {user_database, false, "group_permissions_view",
         {"permissions", "services", "user_groups", "groups", "users", "properties"}},
        {kite_database, true, nullptr,
         {"jobqueue_jobs", "sql_queries", "sql_transactions", "sql_connections", "superglobal_values",
          "superglobals", "response_headers", "request_headers", "user_data", "errors", "stacktrace_args",
          "stacktrace_frames", "stacktraces", "function_stats", "requests", "nodes", "targets", "request_id",
          "properties"}},
    };
    // No transaction spans the databases: if the third one fails, the first two are already
    // dropped and the last three are left alone.
    for (const Objects& objects : databases) {
        if (!drop_database(objects.database, objects))
            return STOP_FAILURE;
    }
    return drop_id_blocks() ? CONTINUE : STOP_FAILURE;
}

bool Drop::drop_id_blocks()
{
    // On a server the blocks' ends go to the history's own <prefix>_request_id, dropped with it.
    if (m_manager->type() != VDb::Type::Sqlite)
        return true;
    // These blocks have a handler and a file name of their own, derived from the history
    // database's name, so the loop over the six databases does not reach them.
    const QString name = KiteDB::IdBlocks::handler_name(QString::fromLatin1(kite_database.name));
    // SQLite would make the file that an opening finds missing.
    if (!QFileInfo::exists(database_file_path(*m_manager, name)))
        return true;
    // No prefix is passed, as the table's full name comes from IdBlocks::table(). The existence
    // test above has to come first: open_database treats a missing file as an error, while here it
    // just means that there is nothing to drop.
    const VDb::Connection connection = open_database(name, std::nullopt);
    if (!connection)
        return false;
    print_out("* dropping the request ID blocks of '{}'...\n", kite_database.name);
    return drop_table(connection, KiteDB::IdBlocks::table());
}

bool Drop::drop_database(const DatabaseInfo& database, const Objects& objects)
{
    // The connection lives for this one database and is released on return, before the next one is
    // opened.
    const VDb::Connection connection = open_database(QString::fromLatin1(database.name), database_prefix(*m_config, database));
    if (!connection)
        return false;
    // Names come from the handler's effective prefix, which the manager has checked.
    const QString prefix = connection.handler()->prefix();
    print_out("* dropping '{}_*'...\n", prefix);
    // The writers table is skipped on SQLite, and elsewhere a failure to drop it ends this
    // database before its view and tables are touched.
    if (objects.writers && m_manager->type() != VDb::Type::Sqlite &&
        !drop_table(connection, QStringLiteral("%1_writers").arg(prefix)))
        return false;
    // The view reads from the tables, and PostgreSQL refuses to drop a table while a view still
    // depends on it.
    if (objects.view && !drop_view(connection, QStringLiteral("%1_%2").arg(prefix, QLatin1String(objects.view))))
        return false;
    for (const char* table : objects.tables) {
        // With the prefix "abc" the entry "values" becomes "abc_values".
        if (!drop_table(connection, QStringLiteral("%1_%2").arg(prefix, QLatin1String(table))))
            return false;
    }
    return true;
}

VDb::Connection Drop::open_database(const QString& name, const std::optional<QString>& prefix)
{
    // Tested before the handler exists, since connecting would let SQLite create a missing file.
    // The test asks for write access even in a dry run.
    if (m_manager->type() == VDb::Type::Sqlite && !check_database_file(name))
        return VDb::Connection();
    VDb::Handler* handler = m_manager->create_handler(name, prefix);
    if (!handler)
        return VDb::Connection();
    // The drop statements are the only ones this command registers itself, and the stored schema
    // version is not compared, so tables of an older or newer schema can be dropped too.
    handler->add_named_statements(drop_statements, VDb::Type::Any);
    return handler->init_and_connect();
}

bool Drop::check_database_file(const QString& name)
{
    // The namespace qualifier is needed: inside the class the plain name finds this method, not
    // the shared function.
    return Database::check_database_file(*m_manager, name, FileAccess::ReadWrite);
}

bool Drop::drop_table(const VDb::Connection& connection, const QString& table)
{
    return drop_object(connection, table, false);
}

bool Drop::drop_view(const VDb::Connection& connection, const QString& view)
{
    return drop_object(connection, view, true);
}

bool Drop::drop_object(const VDb::Connection& connection, const QString& name, bool view)
{
    // Printed before the attempt, so the last line of the listing names the object that a failure
    // concerns.
    print_to(stdout, view ? "*\tdropping view '{}'...\n" : "*\tdropping table '{}'...\n", name);
    // A dry run turns back only here, after the files, handlers and connections have been tried,
    // so it also shows whether a real run could reach each database.
    if (m_dry_run)
        return true;
    try {
        VDb::Query query(connection);
        // The placeholder must match the one in the chosen statement: {view name} for drop-view,
        // {table name} for drop-table.
        query.exec_named_query(view ? "drop-view" : "drop-table",
                               {{view ? QStringLiteral("{view name}") : QStringLiteral("{table name}"), name}});
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, view ? "Failed to drop view '{}': {}" : "Failed to drop table '{}': {}", name, e.what());
        return false;
    }
    return true;
}

} // namespace OrreryCtl::Database
