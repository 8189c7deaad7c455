/*
 * Writes the databases into one export, either on standard output or in a private file that
 * replaces the target at the end. After the flags are read, the command makes sure that the daemon
 * is down, loads the configuration and a manager, picks the output device and lets the registered
 * writers fill it. Only the choice of device and the final step differ between the two outputs;
 * the writing in between is the same. Every failure before the commit returns early, so an
 * incomplete export does not take the target's place.
 */
#include "vctl_mod_database_export.h"

#include "vctl_mod_database_export_base.h"
#include "vctl_mod_database_access.h"
#include "vctl_mod_database_flags.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"
#include "orreryctl_private_file.h"

#include <vconfigfile.h>
#include <vexception.h>

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace OrreryCtl::Database {

Export::Export(Module* module) : Command(module, QStringLiteral("export"), QStringLiteral("Export Orrery database")) {}

void Export::print_help()
{
    App* app = module()->app();
    print_out("\n"
              "Export the Orrery database to the standard output or to the specified file.\n"
              "\n"
              "USAGE:\n"
              "\n"
              "    {0} {1} {2} [-y,--yes] [-f,--file PATH]\n"
              "\n"
              "Exports the Orrery database from the existing database engine configured in the\n"
              "Orrery daemon's configuration file to the standard output or to the specified file.\n"
              "The output of the command can be used as an input for the 'import' command.\n"
              "\n"
              "OPTIONS:\n"
              "\n"
              "    -y,--yes\n"
              "        Answer yes to prompts.\n"
              "\n"
              "    -f,--file PATH\n"
              "        Specify the file to export the database to. If not specified, the\n"
              "        database will be exported to the standard output.\n"
              "\n"
              "Uses the Orrery daemon's configuration file:\n"
              "\n"
              "    '{3}'.\n"
              "\n"
              "Run '{0} --help' for more information how to change the configuration file.\n"
              "\n"
              "The Orrery daemon must be stopped before exporting the database and the command\n"
              "will fail if the daemon is running.\n"
              "\n"
              "EXAMPLES:\n"
              "\n"
              "Export the Orrery database to the file 'orrery_db_export.txt':\n"
              "\n"
              "> {0} {1} {2} -f orrery_db_export.txt\n"
              "\n"
              "Export the Orrery database to the standard output using 'gzip' to compress:\n"
              "\n"
              "> {0} {1} {2} | gzip > orrery_db_export.txt.gz\n",
              app->program_name(), module()->name(), name(), app->config_file_path());
}

Result Export::execute(QStringList& args)
{
    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    m_yes = false;
    m_file.reset();
    // --yes is a plain switch, while --file takes a value. m_file stays without one when the
    // option is absent, and that is what selects standard output later.
    const CommandFlag flags[] = {{"--yes", "-y", &m_yes}};
    const CommandOption options[] = {{"--file", "-f", &m_file}};
    if (read_flags(args, flags, options, "\nInvalid flag '{}' for the command '{}'\n", name()) != CONTINUE)
        return STOP_FAILURE;
    return run();
}

Result Export::run()
{
    // Works on the flags as they stand; execute() is what resets and reads them.
    return export_database();
}

Result Export::export_database()
{
    App* app = module()->app();
    // The daemon could change the databases while they are being read one after another, so a
    // successful connection ends the command.
    if (app->try_connect()) {
        print_err("The Orrery daemon must be stopped before exporting the database!\n");
        return STOP_FAILURE;
    }

    // Declared in the reverse of their release: the writers go first, then the output, the
    // manager and the configuration that it refers to.
    std::optional<VornPHPX::ConfigFile> config;
    std::unique_ptr<VDb::Manager> manager;
    if (!load_config_and_manager(app->config_file_path(), app->application_name(), QStringLiteral("EXPORT"), config,
                                 manager))
        return STOP_FAILURE;

    // The export holds password hashes, sessions' secrets and request bodies: a file is written as
    // a new private one and takes the target's place only once it is whole.
    std::unique_ptr<PrivateFile> private_file;
    QFile standard_output;
    // Points at standard output until a file is chosen. Both possible targets are declared outside
    // the branches, so the device is still alive when the writers use it below.
    QFile* output = &standard_output;
    if (m_file) {
        // Asked before the prompt, so nobody has to confirm overwriting a target that would be
        // refused anyway.
        if (const std::optional<QString> why = PrivateFile::refusal(*m_file)) {
            print_err("Failed to open the file '{}': {}\n", *m_file, *why);
            return STOP_FAILURE;
        }
        // The question goes to standard output, which is free here because the export itself goes
        // to the file; the other branch never asks, so no prompt can end up inside exported data.
        // Declining leaves the existing file as it was.
        if (!m_yes && QFileInfo::exists(*m_file)) {
            print_out("Are you sure you want to overwrite '{}'?", *m_file);
            if (!confirm(false))
                return STOP_FAILURE;
        }
        // Opening makes the private file, not the target, so the existing file keeps its contents
        // while the export runs.
        private_file = std::make_unique<PrivateFile>(*m_file);
        if (!private_file->open()) {
            print_err("Failed to open the file '{}': {}\n", *m_file, private_file->error());
            return STOP_FAILURE;
        }
        output = &private_file->device();
    } else {
        // Whatever stdio holds goes out first; the device shares the descriptor and leaves it open.
        std::fflush(stdout);
        if (!standard_output.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            print_err("Failed to open the standard output: {}\n", standard_output.errorString());
            return STOP_FAILURE;
        }
    }

    // The export file works with plain pointers to the manager and the configuration, so both must
    // outlive it.
    ExportFile file(manager.get(), &*config);
    add_writers(file);
    // Returning here skips the commit, so a failed export to a file leaves the target unreplaced.
    // On standard output, what has already been written cannot be taken back.
    if (!file.write(output))
        return STOP_FAILURE;
    if (private_file) {
        // The one step that changes the target. An export that was written in full still counts as
        // failed when this fails.
        if (!private_file->commit()) {
            print_err("Failed to flush the export file: {}\n", private_file->error());
            return STOP_FAILURE;
        }
        return CONTINUE;
    }
    // The device buffers its writes, so an error such as a full disk may show up only now; without
    // this test a cut-off export could be reported as a success.
    if (!standard_output.flush()) {
        end_if_output_reader_gone();
        print_err("Failed to flush the export file: {}\n", standard_output.errorString());
        return STOP_FAILURE;
    }
    // Closes only the device: the descriptor stays open, so the rest of the program can go on
    // printing to standard output.
    standard_output.close();
    return CONTINUE;
}

} // namespace OrreryCtl::Database
