/*
 * Copies an Orrery database from one engine to another by exporting it to a temporary text file
 * and importing that file into the target. execute reads the flags and the two configuration paths
 * into members, and migrate does the work from them. It refuses to start while the daemon answers,
 * opens both databases, asks for confirmation, and then runs the export and the import one after
 * the other through the same file. The target is not written to until the export is complete,
 * flushed and rewound, so an earlier failure leaves its data as it was.
 */
#include "vctl_mod_database_migrate.h"

#include "vctl_mod_database_access.h"
#include "vctl_mod_database_export_base.h"
#include "vctl_mod_database_flags.h"
#include "vctl_mod_database_import.h"
#include "vctl_mod_database_import_base.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

#include <vconfigfile.h>
#include <vexception.h>

#include <QDir>
#include <QTemporaryFile>

#include <VLogger.h>

namespace OrreryCtl::Database {

Migrate::Migrate(Module* module) : Command(module, QStringLiteral("migrate"), QStringLiteral("Migrate Orrery database")) {}

// The placeholders are numbered because the program, module and command names are repeated in the
// usage line and the examples; {3} is the path of the daemon's configuration file.
void Migrate::print_help()
{
    App* app = module()->app();
    print_out("\n"
              "Migrate the Orrery database to the new database engine.\n"
              "\n"
              "USAGE:\n"
              "\n"
              "    {0} {1} {2} [-y,--yes] [-k,--keep-migration-file] [-r,--retain-id-values] FROM [TO] \n"
              "\n"
              "Migrates the Orrery database from the existing database engine configured in the\n"
              "configuration file FROM to the new database engine configured in the main Orrery\n"
              "daemon's configuration file. All the existing data in the target database will be\n"
              "overwritten.\n"
              "\n"
              "OPTIONS:\n"
              "\n"
              "    -y,--yes\n"
              "        Answer yes to prompts.\n"
              "\n"
              "    -k,--keep-migration-file\n"
              "        Keep the migration file after the migration is complete.\n"
              "\n"
              "    -r,--retain-id-values\n"
              "        Retain the original ID values when migrating some of the tables (users,\n"
              "        groups, job queue queues). On Mysql/MariaDB, this option may cause corruption\n"
              "        of the database if migration fails. Use with caution.\n"
              "\n"
              "    FROM\n"
              "        Path to the configuration file with the existing database engine\n"
              "        configuration.\n"
              "\n"
              "    TO\n"
              "        Optional path to the configuration file with the new database engine.\n"
              "        If not specified, the main Orrery daemon's configuration file will be used.\n"
              "\n"
              "Uses the main Orrery daemon's configuration file:\n"
              "\n"
              "    '{3}'\n"
              "\n"
              "Run '{0} --help' for more information how to change the configuration file.\n"
              "\n"
              "A temporary migration file is created in the system's temporary directory. The\n"
              "file is removed after the migration is finished unless the --keep-migration-file\n"
              "option is used. Use the TMPDIR environment variable to change the temporary directory\n"
              "location.\n"
              "\n"
              "The new Orrery database must be initialized by running the Orrery daemon at least\n"
              "once with the new configuration or with the 'orreryd -c <config> --init-only' command\n"
              "before migrating the data.\n"
              "\n"
              "The Orrery daemon must be stopped before migrating the database and the command\n"
              "will fail if the daemon is running.\n"
              "\n"
              "EXAMPLES:\n"
              "\n"
              "Migrate the Orrery database from the existing SQLite database configured in the\n"
              "file 'orreryd_sqlite.ini' to the new database configured in the main Orrery\n"
              "daemon's configuration file:\n"
              "\n"
              "> {0} {1} {2} /opt/vorn/vornphp/etc/orreryd_sqlite.ini\n"
              "\n"
              "Migrate the Orrery database from the existing SQLite database configured in the\n"
              "file 'orreryd_sqlite.ini' to the new PostgreSQL database configured in the file\n"
              "'orreryd_pgsql.ini':\n"
              "\n"
              "> {0} {1} {2} /opt/vorn/vornphp/etc/orreryd_sqlite.ini /opt/vorn/vornphp/etc/orreryd_pgsql.ini\n"
              "\n",
              app->program_name(), module()->name(), name(), app->config_file_path());
}

// Takes the command's own arguments off the front of args and leaves the rest for the module. For
// "old.ini new.ini -- x" it uses the two paths and leaves "-- x"; for "old.ini" alone, TO is the
// daemon's configuration file.
Result Migrate::execute(QStringList& args)
{
    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    m_yes = false;
    m_keep = false;
    m_retain_ids = false;
    const CommandFlag flags[] = {
        {"--yes", "-y", &m_yes}, {"--keep-migration-file", "-k", &m_keep}, {"--retain-id-values", "-r", &m_retain_ids}};
    // The flags have to be read before the paths, so that FROM is the first argument left.
    if (read_flags(args, flags, {}, "\nInvalid flag '{}' for the command '{}'\n", name()) != CONTINUE)
        return STOP_FAILURE;
    // "--" ends the command's own arguments and is left to the module.
    const QLatin1String separator("--");
    // A leading "--" means that the command's arguments ended before any path was given, so it
    // counts as a missing FROM.
    if (args.isEmpty() || args.constFirst() == separator) {
        print_out("\nMissing FROM for command '{}'\n", name());
        return STOP_FAILURE;
    }
    m_from = args.takeFirst();
    // The default is set first and replaced only if another argument stands before the separator.
    m_to = module()->app()->config_file_path();
    if (!args.isEmpty() && args.constFirst() != separator)
        m_to = args.takeFirst();
    return migrate() ? CONTINUE : STOP_FAILURE;
}

// Returns true only after a complete import. A refused confirmation returns false like any
// failure, so execute reports STOP_FAILURE for it too.
bool Migrate::migrate()
{
    App* app = module()->app();
    // A connection that succeeds is the sign that the daemon is running, and so the reason to
    // stop.
    if (app->try_connect()) {
        print_err("Orrery daemon is running. Stop the daemon before migrating the database.\n");
        return false;
    }

    // Declared in the reverse of their release: the file, the TO manager, the FROM manager, then
    // the configurations that the managers refer to.
    std::optional<VornPHPX::ConfigFile> from_config;
    // Being optional, the configurations can be declared out here, where they outlive the
    // managers, and still be loaded inside the try blocks below.
    std::optional<VornPHPX::ConfigFile> to_config;
    std::unique_ptr<VDb::Manager> from_manager;
    std::unique_ptr<VDb::Manager> to_manager;
    // Each configuration has its own try block so that the message can tell which of the two paths
    // failed.
    try {
        from_config.emplace(VornPHPX::ConfigFile::load(m_from, app->application_name()));
    } catch (const VException& e) {
        print_err("Failed to load FROM configuration file '{}': {}\n", m_from, e.what());
        return false;
    }
    try {
        to_config.emplace(VornPHPX::ConfigFile::load(m_to, app->application_name()));
    } catch (const VException& e) {
        print_err("Failed to load TO configuration file '{}': {}\n", m_to, e.what());
        return false;
    }
    // Both the result and the pointer are checked, because the manager is dereferenced from here
    // on without another test.
    if (!VDb::Manager::init(*from_config, QStringLiteral("FROM"), &from_manager) || !from_manager) {
        print_err("Failed to initialize the FROM database manager\n");
        return false;
    }
    if (!VDb::Manager::init(*to_config, QStringLiteral("TO"), &to_manager) || !to_manager) {
        print_err("Failed to initialize the TO database manager\n");
        return false;
    }

    const QString from_dsn = from_manager->get_dsn();
    const QString to_dsn = to_manager->get_dsn();
    print_out("\nMigrating Orrery database...\n\nFrom '{0}' with global prefix {1}\nTo '{2}' with global prefix {3}\n\n"
              "All the data in the target database '{2}'\nwith global prefix {3} will be overwritten!\n\n",
              from_dsn, global_prefix_text(*from_manager), to_dsn, global_prefix_text(*to_manager));
    // One database can hold several sets of tables told apart by the global prefix, so source and
    // target are the same only if both the DSN and the prefix match. This is a warning, not an
    // error: the run goes on if confirmed, or at once with --yes.
    if (from_dsn == to_dsn && from_manager->global_prefix() == to_manager->global_prefix())
        print_out("WARNING: The source and target databases are the same!\n\n");
    if (!m_yes) {
        print_out("Are you sure you want to continue?");
        if (!confirm(false)) {
            print_out("\nMigration cancelled!\n");
            return false;
        }
    }

    // The file holds what an export holds: created anew with mode 0600, and removed at the end
    // unless it is kept once the export is complete.
    const QString name_template = QStringLiteral("%1/orrery_db_migration_XXXXXX.txt").arg(QDir::tempPath());
    // No file exists yet: open() creates it and replaces XXXXXX with a unique part. Until then
    // there is no real name to report, which is why the messages around open() use the template.
    QTemporaryFile file(name_template);
    bool kept = false;
    // Captures by reference, so it sees the value that kept has when it is called: a failure
    // during the export prints no file name, while one during the import does if
    // --keep-migration-file was given.
    const auto failed = [&] {
        print_err("Database migration failed!\n");
        // A file that is removed at the end is not named.
        if (kept)
            print_out("Temporary migration file '{}'\n", file.fileName());
        return false;
    };
    VLOG(VLogger::Info, "Opening temporary migration file '{}'", name_template);
    if (!file.open()) {
        VLOG(VLogger::Error, "Failed to open temporay migration file '{}': {}", name_template, file.errorString());
        return failed();
    }
    VLOG(VLogger::Info, "Temporary migration file '{}' opened", file.fileName());

    print_out("Exporting existing data from '{}'...\n", from_dsn);
    {
        // The inner block ends the exporter before the file is flushed and read again. The writers
        // have to be added before write is called.
        ExportFile exporter(from_manager.get(), &*from_config);
        add_writers(exporter);
        if (!exporter.write(&file))
            return failed();
    }
    // Data may still be in the file object's buffer. Writing it out here brings an error such as a
    // full disk to light before the import touches the target.
    if (!file.flush()) {
        VLOG(VLogger::Error, "Failed to flush temporary migration data file '{}': {}", file.fileName(), file.errorString());
        return failed();
    }
    // Writing has left the position at the end of the file, where the importer would find nothing
    // to read.
    if (!file.seek(0)) {
        VLOG(VLogger::Error, "Failed to rewind temporary migration data file '{}': {}", file.fileName(),
             file.errorString());
        return failed();
    }
    print_out("Existing data exported.\n");
    // Automatic removal stays on until this point, so a partial export is deleted even with
    // --keep-migration-file.
    if (m_keep) {
        file.setAutoRemove(false);
        kept = true;
        print_out("Temporary migration file '{}' will NOT be deleted!\n", file.fileName());
    }

    print_out("Importing data to '{}'...\n", to_dsn);
    {
        ImportFile importer(to_manager.get(), &*to_config);
        // Has to be set before read. It concerns the tables marked retainable: job queue queues,
        // groups and users; other tables get new ids in any case.
        importer.set_retain_ids(m_retain_ids);
        add_readers(importer);
        ImportInput input{&file, 0, {}};
        // A failure here can come after the target has been partly changed, and nothing in this
        // method restores it. A kept file still holds the complete export.
        if (!importer.read(input))
            return failed();
    }
    print_out("Database migration completed.\n");
    if (kept)
        print_out("Temporary migration file '{}'\n", file.fileName());
    // On return the file is closed, and deleted unless it is kept, before the managers and
    // configurations are released.
    return true;
}

} // namespace OrreryCtl::Database
