/*
 * Turns the command line and environment into calls on the registered modules. The constructor
 * settles colour, names and paths and splits the words into m_arguments; run() then takes the
 * global options off the front and dispatches the rest twice, first as a check and then for real,
 * each time from the same saved copy. Modules take their own words off the shared list, so what
 * remains names the next module. The configuration and the socket are made on first use, and both
 * first tell LineCheck that work begins.
 */
#include "orreryctl_app.h"

#include "orreryctl_line_check.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"
#include "orreryctl_socket.h"

#include <VLogger.h>
#include <ox_install_dirs.h>
#include <vexception.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#ifndef ORRERY_RELEASE
#define ORRERY_RELEASE "0.0.0"
#endif

namespace OrreryCtl {

namespace {

const QString DEFAULT_APPLICATION = QStringLiteral("orreryd");
// The installation's configuration file.
QString default_config_file()
{
    return QStringLiteral("%1/%2").arg(VornPHPX::etc_dir(), QStringLiteral("orreryd.ini"));
}

// Set to a non-empty value; an empty one counts as unset.
bool env_non_empty(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Unlike env_non_empty(), a variable that is set but empty yields a value here, an empty string,
// and so replaces the default.
std::optional<QString> env_value(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt;
}

} // namespace

App::App(int argc, char** argv)
    : m_program_name(QStringLiteral("orreryctl")),
      m_application_name(DEFAULT_APPLICATION),
      m_config_file_path(default_config_file())
{
    // FORCE_COLOR has the last word: with output piped and FORCE_COLOR=1 the colours stay on, even
    // if NO_COLOR is set too. Only emptiness is tested, so NO_COLOR=0 also turns colours off.
    if (!::isatty(STDOUT_FILENO) || env_non_empty("NO_COLOR"))
        m_color = false;
    if (!m_color && env_non_empty("FORCE_COLOR"))
        m_color = true;

    // The built-in name stays when argv is empty or its first entry is null or empty. Otherwise
    // "/usr/bin/octl" gives "octl".
    if (argc > 0 && argv[0] && *argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        m_program_name = QString::fromUtf8(slash ? slash + 1 : argv[0]);
    }
    // The environment is read before any option is parsed, so that -a and -c override it.
    if (const auto application = env_value("ORRERY_APPLICATION"))
        m_application_name = *application;
    if (const auto path = env_value("ORRERY_CONFIG_FILE"))
        m_config_file_path = *path;

    for (int i = 1; i < argc; ++i)
        split_argument(QString::fromUtf8(argv[i] ? argv[i] : ""));
}

App::~App()
{
    // Modules are QObject children and are deleted by the base class after all members are gone,
    // so a module's destructor must not call socket() or config_file().
    if (m_socket) {
        m_socket->disconnect();
        m_socket.reset();
    }
    m_config_file.reset();
}

// "--name=value" becomes "--name" and "value"; "-abc" becomes "-a", "-b", "-c", and "-f=value"
// "-f" and "value", so that every level sees one option per word.
void App::split_argument(const QString& argument)
{
    if (argument.startsWith(QLatin1String("--"))) {
        // Only the first '=' splits: "--name=a=b" gives "--name" and "a=b", and "--name=" gives
        // "--name" and an empty word.
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        if (equals < 0) {
            m_arguments.append(argument);
        } else {
            m_arguments.append(argument.left(equals));
            m_arguments.append(argument.mid(equals + 1));
        }
        return;
    }
    // A lone "-" and a two-character option such as "-a" need no splitting. Longer words are cut
    // by character, without knowing which options take a value: "-ab=x=y" gives "-a", "-b" and
    // "x=y".
    if (argument.startsWith(QLatin1Char('-')) && argument.size() >= 3) {
        for (qsizetype i = 1; i < argument.size(); ++i) {
            const QChar c = argument.at(i);
            if (c == QLatin1Char('=')) {
                m_arguments.append(argument.mid(i + 1));
                return;
            }
            m_arguments.append(QStringLiteral("-") + c);
        }
        return;
    }
    m_arguments.append(argument);
}

Result App::run()
{
    if (m_arguments.isEmpty()) {
        print_version();
        print_usage();
        return SUCCESS;
    }
    Result r = parse_global_options();
    if (stops(r))
        return r;
    // The whole line is read before any of it runs: a word refused at its end leaves everything as
    // it was, files and the daemon's state alike.
    const QStringList line = m_arguments;
    r = LineCheck::check([this, &line] {
        m_arguments = line;
        return dispatch_module();
    });
    // STOP_FAILURE is 256, whose low byte is 0, so a line refused by the check ends here.
    // STOP_SUCCESS is 257, low byte 1, and goes on to the real pass, as does CONTINUE.
    if (stops(r) && (r & 0xFF) == 0)
        return r;
    // The check took words off m_arguments, so the real pass needs the whole line back.
    m_arguments = line;
    r = dispatch_module();
    if (stops(r))
        return r;
    return SUCCESS;
}

Result App::usage_error(const std::string& message) const
{
    print_err("{}", message);
    print_usage();
    return STOP_FAILURE;
}

Result App::parse_global_options()
{
    // Stops at the first word without a leading '-', which is left in place as the module name.
    // With options alone, as in "-D", the list runs empty and dispatch_module() reports the
    // missing module.
    while (!m_arguments.isEmpty()) {
        if (!m_arguments.constFirst().startsWith(QLatin1Char('-')))
            return CONTINUE;
        const QString option = m_arguments.takeFirst();
        if (option == QLatin1String("-h") || option == QLatin1String("--help")) {
            print_usage();
            return STOP_SUCCESS;
        }
        if (option == QLatin1String("-V") || option == QLatin1String("--version")) {
            print_version();
            return STOP_SUCCESS;
        }
        if (option == QLatin1String("-D") || option == QLatin1String("--debug")) {
            // Each -D goes one step further: from Notice or below to Info, then Debug, then Trace.
            // "-DD" was split into two words, so from Notice it reaches Debug.
            const int level = VLogger::maxVerbosity(std::string());
            VLogger::setMaxVerbosity(level <= VLogger::Notice ? VLogger::Info
                                     : level == VLogger::Info ? VLogger::Debug
                                                              : VLogger::Trace,
                                     std::string());
        } else if (option == QLatin1String("-c") || option == QLatin1String("--config-file")) {
            if (m_arguments.isEmpty())
                return usage_error("\nMissing PATH\n");
            m_config_file_path = m_arguments.takeFirst();
        } else if (option == QLatin1String("-a") || option == QLatin1String("--application")) {
            if (m_arguments.isEmpty())
                return usage_error("\nMissing NAME\n");
            m_application_name = m_arguments.takeFirst();
        } else {
            return usage_error(fmt::format("\nInvalid OPTION '{}'\n", option));
        }
    }
    return CONTINUE;
}

Result App::dispatch_module()
{
    if (m_arguments.isEmpty())
        return usage_error("\nMissing MODULE\n");
    while (!m_arguments.isEmpty()) {
        const QString word = m_arguments.takeFirst();
        if (word == QLatin1String("--"))
            continue;
        Module* module = find_module(word);
        if (!module) {
            print_err("Invalid MODULE '{}'\n", word);
            return STOP_FAILURE;
        }
        // Stays CONTINUE when WorkBegins cuts handle() short, so the check goes on to the next
        // word instead of stopping at the first module that has work to do.
        Result r = CONTINUE;
        try {
            r = module->handle(m_arguments);
        } catch (const LineCheck::WorkBegins&) {
            // A check reached the module's work: its words are read.
        }
        if (stops(r))
            return r;
    }
    return CONTINUE;
}

void App::print_usage() const
{
    print_out("\nUSAGE:\n"
               "  {0} [<options>] <module> [<command> [<subcommand>] [<flags>]]\n"
               "\nOPTIONS:\n"
               "  -a, --application <name>\n"
               "                      The name of the Orrery application to be used.\n"
               "                      Must match directives in the configuration file.\n"
               "                      The default is '{1}'.\n"
               "  -D, --debug         Enable debug mode.\n"
               "  -c, --config-file <path>\n"
               "                      The Orrery daemon's configuration file to be used.\n"
               "                      The default is '{2}'.\n"
               "  -V, --version       Print version information and quit.\n"
               "\nGLOBAL FLAGS:\n"
               "  -h, --help          Print help information and quit.\n"
               "\nENVIRONMENT VARIABLES:\n"
               "  ORRERY_APPLICATION - The default name of the Orrery application to be used.\n"
               "  {3} - The default configuration file to be used.\n"
               "  NO_COLOR           - Disables colored output.\n"
               "  FORCE_COLOR        - Forces colored output.\n"
               "\nMODULES:\n",
               m_program_name, m_application_name, m_config_file_path, "ORRERY_CONFIG_FILE");
    for (const Module* module : m_modules)
        print_out("  {:20}{}\n", module->name(), module->description());
    print_out("\nRun '{0} <module> --help' for more information on a module.\n"
               "\nRun '{0} <module> <command> --help' for more information on a command.\n\n",
               m_program_name);
}

void App::print_version() const
{
    print_out("\nOrrery command-line interface version {}\n{}\n", ORRERY_RELEASE,
               "Administers the Orrery daemon, its users and its databases.");
}

void App::add_module(Module* module)
{
    // Makes the module a child of this object. One that it replaces in the map stays a child too
    // and is not deleted here.
    module->setParent(this);
    m_modules.insert(module->name(), module);
}

Module* App::find_module(const QString& name) const
{
    return m_modules.value(name, nullptr);
}

QStringList App::module_names() const
{
    return m_modules.keys();
}

const VornPHPX::ConfigFile& App::config_file()
{
    // The configuration leads to the daemon's socket and databases.
    LineCheck::work_begins();
    if (!m_config_file) {
        VLOG(VLogger::Notice, "Using configuration file '{}'", m_config_file_path);
        m_config_file.emplace(VornPHPX::ConfigFile::load(m_config_file_path, m_application_name));
    }
    return *m_config_file;
}

Socket& App::socket()
{
    LineCheck::work_begins();
    if (!m_socket) {
        // Held in a local until connect() succeeds, so that a failed attempt is destroyed and
        // m_socket never holds a half-made connection.
        auto socket = std::make_unique<Socket>(this);
        socket->connect();
        m_socket = std::move(socket);
    }
    return *m_socket;
}

bool App::try_connect()
{
    LineCheck::work_begins();
    if (m_socket)
        return true;
    auto socket = std::make_unique<Socket>(this);
    try {
        socket->connect();
    } catch (const VException& e) {
        // A daemon that is busy or hung still writes its databases: only a socket that nobody
        // accepts on means that it is stopped.
        if (!socket->accepted())
            return false;
        print_err("The Orrery daemon accepted the connection but did not answer ({}); it counts as running.\n", e.what());
        // m_socket stays empty here, so true does not mean that a connection exists: a later
        // socket() connects anew and may throw.
        return true;
    }
    m_socket = std::move(socket);
    return true;
}

} // namespace OrreryCtl
