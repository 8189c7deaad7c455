#include "vctl_mod_database_export.h"

#include "vctl_mod_database_export_base.h"
#include "vctl_mod_database_flags.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

#include <vconfigfile.h>
#include <vexception.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl::Database {

namespace {

// The export holds password hashes, sessions' secrets and request bodies: a regular file gets
// mode 0600, whether it is new or was there, before its first byte. The descriptor is tightened,
// not the path, so that nothing can be swapped in between.
std::unique_ptr<QFile> open_export_file(const QString& path, QString& error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        error = file->errorString();
        ::close(fd);
        return nullptr;
    }
    return file;
}

} // namespace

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
    const CommandFlag flags[] = {{"--yes", "-y", &m_yes}};
    const CommandOption options[] = {{"--file", "-f", &m_file}};
    if (read_flags(args, flags, options, "\nInvalid flag '{}' for the command '{}'\n", name()) != CONTINUE)
        return STOP_FAILURE;
    return run();
}

Result Export::run()
{
    return export_database();
}

Result Export::export_database()
{
    App* app = module()->app();
    if (app->try_connect()) {
        print_err("The Orrery daemon must be stopped before exporting the database!\n");
        return STOP_FAILURE;
    }

    // Declared in the reverse of their release: the writers go first, then the output, the
    // manager and the configuration that it refers to.
    std::optional<VornPHPX::ConfigFile> config;
    try {
        config.emplace(VornPHPX::ConfigFile::load(app->config_file_path(), app->application_name()));
    } catch (const VException& e) {
        print_err("Failed to load configuration file '{}': {}\n", app->config_file_path(), e.what());
        return STOP_FAILURE;
    }

    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(*config, QStringLiteral("EXPORT"), &manager) || !manager) {
        print_err("Failed to initialize the database manager\n");
        return STOP_FAILURE;
    }

    std::unique_ptr<QFile> output;
    if (m_file) {
        if (!m_yes && QFileInfo::exists(*m_file)) {
            print_out("Are you sure you want to overwrite '{}'?", *m_file);
            if (!confirm(false))
                return STOP_FAILURE;
        }
        QString error;
        output = open_export_file(*m_file, error);
        if (!output) {
            print_err("Failed to open the file '{}': {}\n", *m_file, error);
            return STOP_FAILURE;
        }
    } else {
        // Whatever stdio holds goes out first; the device shares the descriptor and leaves it open.
        std::fflush(stdout);
        output = std::make_unique<QFile>();
        if (!output->open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            print_err("Failed to open the standard output: {}\n", output->errorString());
            return STOP_FAILURE;
        }
    }

    ExportFile file(manager.get(), &*config);
    add_writers(file);
    if (!file.write(output.get()))
        return STOP_FAILURE;
    if (!output->flush()) {
        print_err("Failed to flush the export file: {}\n", output->errorString());
        return STOP_FAILURE;
    }
    output->close();
    return CONTINUE;
}

} // namespace OrreryCtl::Database
