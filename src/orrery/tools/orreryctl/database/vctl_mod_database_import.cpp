/*
 * Runs one import from the command line. The flags are read into members, a running daemon is
 * ruled out, the configuration and the database manager are loaded, the user is asked where that
 * applies, and the opened input is handed to an ImportFile that has its readers registered. Each
 * failure before ImportFile::read returns STOP_FAILURE, with no import transaction begun yet. From
 * there on the result is that of read, and whatever it leaves uncommitted is rolled back when the
 * ImportFile is destroyed at the end of import_database.
 */
#include "vctl_mod_database_import.h"

#include "vctl_mod_database_access.h"
#include "vctl_mod_database_flags.h"
#include "vctl_mod_database_import_base.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

#include <vconfigfile.h>
#include <vexception.h>

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace OrreryCtl::Database {

// ImportFile opens, begins, commits and rolls back its readers in the order of registration. The
// database sections of the input are found by name instead, so this order does not dictate theirs.
// The readers are given the address of `file`, which must therefore outlive them.
ImportFile& add_readers(ImportFile& file)
{
    return file.add_importer(std::make_unique<ImportUser>(&file))
        .add_importer(std::make_unique<ImportConf>(&file))
        .add_importer(std::make_unique<ImportJq>(&file))
        .add_importer(std::make_unique<ImportKite>(&file))
        .add_importer(std::make_unique<ImportCt>(&file))
        .add_importer(std::make_unique<ImportMon>(&file));
}

Import::Import(Module* module) : Command(module, QStringLiteral("import"), QStringLiteral("Import Orrery database")) {}

void Import::print_help()
{
    App* app = module()->app();
    // The placeholders are numbered because {0} to {2} return in the examples and {0} in the hint
    // about the configuration file.
    print_out("\n"
              "Import the Orrery database from the standard input or from the specified file.\n"
              "\n"
              "USAGE:\n"
              "\n"
              "    {0} {1} {2} [-y,--yes] [-f,--file PATH][-n,--dry-run] [-r,--retain-id-values]\n"
              "\n"
              "Imports the Orrery database from the standard input or from the specified file to\n"
              "the existing database engine configured in the Orrery daemon's configuration file.\n"
              "The input of the command must be the output of the 'export' command. All the\n"
              "existing data in the database will be lost.\n"
              "\n"
              "OPTIONS:\n"
              "\n"
              "    -n,--dry-run\n"
              "        Perform a dry run without importing the database. The command will execute\n"
              "        all the necessary steps including database cleanup and insert statements, but\n"
              "        will not commit the transaction.\n"
              "\n"
              "    -r,--retain-id-values\n"
              "        Retain the original ID values when importing some of the tables (users,\n"
              "        groups, job queue queues). On Mysql/MariaDB, this option may cause corruption\n"
              "        of the database if import fails. Use with caution.\n"
              "\n"
              "    -f,--file PATH\n"
              "        Specify the file to import the database from. If not specified, the\n"
              "        database will be imported from the standard input.\n"
              "\n"
              "    -y,--yes\n"
              "        Answer yes to prompts. Notice that reading from the standard input implies\n"
              "        that the command will not prompt for confirmations.\n"
              "\n"
              "Uses the Orrery daemon's configuration file:\n"
              "\n"
              "    '{3}'.\n"
              "\n"
              "Run '{0} --help' for more information how to change the configuration file.\n"
              "\n"
              "The Orrery database must be initialized by running the Orrery daemon at least once\n"
              "or with the 'orreryd -c <config> --init-only' command before importing the data.\n"
              "\n"
              "The Orrery daemon must be stopped before importing the database and the command\n"
              "will fail if the daemon is running.\n"
              "\n"
              "EXAMPLES:\n"
              "\n"
              "Import the Orrery database from the file 'orrery_db_export.txt':\n"
              "\n"
              "> {0} {1} {2} -f orrery_db_export.txt\n"
              "\n"
              "Import the Orrery database from the standard input using 'gzip' to decompress:\n"
              "\n"
              "> gzip -d < orrery_db_export.txt.gz | {0} {1} {2}\n",
              app->program_name(), module()->name(), name(), app->config_file_path());
}

Result Import::execute(QStringList& args)
{
    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    m_yes = false;
    m_dry_run = false;
    m_retain_ids = false;
    m_file.reset();
    // Both tables point at the members that the flags set, so the resets above have to come before
    // the parsing.
    const CommandFlag flags[] = {
        {"--yes", "-y", &m_yes}, {"--dry-run", "-n", &m_dry_run}, {"--retain-id-values", "-r", &m_retain_ids}};
    const CommandOption options[] = {{"--file", "-f", &m_file}};
    if (read_flags(args, flags, options, "\nInvalid flag '{}' for the command '{}'\n", name()) != CONTINUE)
        return STOP_FAILURE;
    return run();
}

Result Import::run()
{
    return import_database();
}

// The daemon, the path and the configuration are checked before the question, so nobody is asked
// to confirm an import that could not start.
Result Import::import_database()
{
    App* app = module()->app();
    // A connection that succeeds means that a daemon is running, and the import would replace the
    // tables under it.
    if (app->try_connect()) {
        print_err("The Orrery daemon must be stopped before importing the database!\n");
        return STOP_FAILURE;
    }
    // A mistyped path fails here, before the configuration is loaded. The open further down can
    // still fail, for example on a missing read permission.
    if (m_file && !QFileInfo::exists(*m_file)) {
        print_err("The file '{}' does not exist!\n", *m_file);
        return STOP_FAILURE;
    }

    // Declared in the reverse of their release: the readers go first (their rollback), then the
    // input, the manager and the configuration that it refers to.
    std::optional<VornPHPX::ConfigFile> config;
    std::unique_ptr<VDb::Manager> manager;
    // `config` and `manager` are dereferenced below without another test, so success has to mean
    // that both are set.
    if (!load_config_and_manager(app->config_file_path(), app->application_name(), QStringLiteral("IMPORT"), config,
                                 manager))
        return STOP_FAILURE;

    print_out("Importing Orrery database to '{}' with global prefix {}\n", manager->get_dsn(),
              global_prefix_text(*manager));
    if (m_file)
        print_out("from the file '{}'.\n", *m_file);
    else
        print_out("from the standard input.\n");
    if (m_dry_run)
        print_out("This is a dry run. No data will be imported.\n\n");
    else
        print_out("All the existing data in the database will be lost!\n\n");
    // Standard input carries the data, so nothing is asked there.
    if (m_file && !m_yes) {
        // Reached only with -f and without -y. A dry run asks as well, since it also clears the
        // tables and inserts rows before it is rolled back.
        print_out("Are you sure you want to continue?");
        if (!confirm(m_dry_run)) {
            print_out("\nImport cancelled!\n");
            // A script has no terminal to answer on: say what it lacks.
            if (!stdin_is_tty())
                print_err("No answer from a terminal: add -y to import without the question\n");
            // Declining gives the same result as a failed import, so a caller cannot take it for a
            // finished one.
            return STOP_FAILURE;
        }
    }

    auto input = std::make_unique<QFile>();
    if (m_file) {
        input->setFileName(*m_file);
        if (!input->open(QIODevice::ReadOnly)) {
            print_err("Failed to open the file '{}': {}\n", *m_file, input->errorString());
            return STOP_FAILURE;
        }
    } else {
        // The device shares the descriptor and leaves it open.
        if (!input->open(STDIN_FILENO, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            print_err("Failed to open the standard input: {}\n", input->errorString());
            return STOP_FAILURE;
        }
        print_out("Importing database from the standard input (Ctrl+C to cancel)...\n");
    }

    ImportFile file(manager.get(), &*config);
    file.set_dry_run(m_dry_run);
    // This may stand before or after add_readers: set_retain_ids updates the readers already
    // present, and add_importer passes the flag to each later one.
    file.set_retain_ids(m_retain_ids);
    add_readers(file);
    ImportInput reader{input.get(), 0, {}};
    // True includes a successful commit, except in a dry run: that returns true with the
    // transaction still open, and the destructor of `file` rolls it back.
    return file.read(reader) ? CONTINUE : STOP_FAILURE;
}

} // namespace OrreryCtl::Database
