/*
 * Turns the command line and the INI files into the daemon's settings, in two stages that share
 * the Args members. parse() gathers the daemon's own directives in a local configuration and
 * copies them into fields, before any plug-in is loaded. loadExtensions() walks the same arguments
 * again, builds m_config for the plug-ins and loads them as it meets them. It relies on the argc
 * and argv that parse() stored, so argv must stay valid through both. Either stage returns false
 * to end the start, and exitCode() then tells a fulfilled request such as -V from an error.
 */
#include "orrery_args.h"

#include "orrery_db.h"
#include "orrery_extmgr.h"

#include <ox_install_dirs.h>
#include <ox_private_folder.h>
#include <vexception.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <VLogger.h>
#include <VUtils.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sstream>

#ifndef ORRERY_RELEASE
#define ORRERY_RELEASE "0.0.0"
#endif
#ifndef ORRERY_REVISION
#define ORRERY_REVISION "unknown"
#endif

namespace Orrery {

namespace {

constexpr const char* PRODUCT_NAME = "Orrery";
constexpr const char* OWNER_NOTICE = "Copyright (c) 2026 The Orrery developers. All rights reserved.";
constexpr const char* DEFAULT_CONFIG_NAME = "orreryd.ini";
constexpr const char* CONFIG_FILE_ENV = "ORRERY_CONFIG_FILE";

// The entry with letter 0 ends the table, so new options go above it; optionTable() counts on it
// being the last one. An option without a long name, such as -v, has a null there, which
// comparisons must check for.
const VCmdLine::Option DAEMON_OPTIONS[] = {
    {'a', "application", VCmdLine::RequiredArgument},
    {'C', "print-config", VCmdLine::NoArgument},
    {'c', "config-file", VCmdLine::RequiredArgument},
    {'D', "daemonize", VCmdLine::NoArgument},
    {'d', "directive", VCmdLine::RequiredArgument},
    {'E', "extensions-dir", VCmdLine::RequiredArgument},
    {'e', "extension", VCmdLine::RequiredArgument},
    {'g', "group", VCmdLine::RequiredArgument},
    {'h', "help", VCmdLine::NoArgument},
    {'I', "init-only", VCmdLine::NoArgument},
    {'l', "log-file", VCmdLine::RequiredArgument},
    {'p', "pid-file", VCmdLine::RequiredArgument},
    {'u', "user", VCmdLine::RequiredArgument},
    {'V', "version", VCmdLine::NoArgument},
    {'v', nullptr, VCmdLine::NoArgument},
    {0, nullptr, 0},
};

QString release()
{
    // Joined from adjacent literals, so both macros must expand to string literals. With neither
    // set by the build the result is "0.0.0 [#unknown]".
    return QStringLiteral(ORRERY_RELEASE " [#" ORRERY_REVISION "]");
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string.
std::string fromLocal(const char* text)
{
    return text ? std::string(text) : std::string();
}

// The folder of a file that the daemon writes before its plug-ins start (the log and pid files),
// made when missing, as an installation copied without its var folder lacks it.
bool makeFileFolder(const std::string& file, const char* what, mode_t mode)
{
    // An empty path means that no such file was asked for, which counts as success. A relative
    // path is resolved against the working directory of the moment.
    if (file.empty())
        return true;
    const QString folder = QFileInfo(QString::fromStdString(file)).absolutePath();
    if (Orrery::make_private_folder(folder, mode))
        return true;
    VLOG(VLogger::Error, "Failed to create {} directory '{}': {}", what, folder, std::strerror(errno));
    return false;
}

} // namespace

Args::Args() : m_config(defaultConfigFile(), QString()), m_cacheDir(VornPHPX::var_dir() + QStringLiteral("/cache"))
{
    const QByteArray tmp = qgetenv("TMPDIR");
    // The trailing slash is part of the value, so that a file name can be appended directly: a
    // TMPDIR of "/var/tmp" is kept as "/var/tmp/".
    m_tmpDir = qEnvironmentVariableIsSet("TMPDIR") ? QString::fromLocal8Bit(tmp) : QStringLiteral("/tmp/");
    if (!m_tmpDir.endsWith(QLatin1Char('/')))
        m_tmpDir += QLatin1Char('/');
}

QString Args::defaultConfigFile()
{
    if (qEnvironmentVariableIsSet(CONFIG_FILE_ENV))
        return qEnvironmentVariable(CONFIG_FILE_ENV);
    return QStringLiteral("%1/%2").arg(VornPHPX::etc_dir(), QLatin1String(DEFAULT_CONFIG_NAME));
}

// Options that only a plug-in knows are passed over here, since no plug-in has declared them yet;
// checkArguments() judges them in stage two. The exit code is 0 after -V and 1 after an error.
bool Args::parse(int argc, char** argv)
{
    m_argc = argc;
    m_argv = argv;
    m_programName = QString::fromStdString(VUtils::basename(argc > 0 && argv[0] ? argv[0] : ""));
    m_applicationName = m_programName;

    // The daemon directives are read under the program name: -a has not been seen yet.
    VornPHPX::ConfigFile config(defaultConfigFile(), m_applicationName);
    // A default file that cannot be loaded costs only a warning, and the configuration constructed
    // above stays in use. A file named by -c is different: failing to load it ends the start.
    try {
        config = VornPHPX::ConfigFile::load(defaultConfigFile(), m_applicationName);
    } catch (const VException& e) {
        VLOG(VLogger::Warning, "{}", e.what());
    }

    bool firstConfig = true;
    const VCmdLine cmd(DAEMON_OPTIONS, argc, argv);
    // Options act in the order written. "-d daemonize=yes -c x.ini" loses the directive, as the
    // first -c replaces the configuration, while "-c x.ini -d daemonize=yes" adds it to what the
    // file holds. Likewise -a affects only the files loaded by a -c after it.
    for (auto it = cmd.begin(); it != cmd.end(); ++it) {
        if (it->code != VCmdLine::IsOption)
            continue; // left to stage two
        const QString arg = it->argument ? QString::fromLocal8Bit(it->argument) : QString();
        try {
            switch (it->letter) {
            // Neither is answered here, because the output includes what the plug-ins contribute.
            // The flag only keeps this stage from creating folders; loadExtensions() does the
            // printing.
            case 'C':
            case 'h': m_stopAfterLoading = true; break;
            case 'D': m_daemonize = true; break;
            case 'I': m_initOnly = true; break;
            case 'V':
                printVersion();
                m_exitCode = 0;
                return false;
            case 'a': m_applicationName = arg; break;
            case 'c':
                if (!loadConfigArgument(config, firstConfig, arg))
                    return false;
                break;
            case 'd': addDirective(config, arg); break;
            // Goes through the configuration instead of straight into the field, so
            // readDirectives() handles it like a line of the file, and a later first -c drops it
            // too.
            case 'l': addDirective(config, QStringLiteral("log_file=%1").arg(arg)); break;
            case 'p': addDirective(config, QStringLiteral("pid_file=%1").arg(arg)); break;
            case 'u': setUser(arg); break;
            case 'g': setGroup(arg); break;
            case 'v': VLogger::increaseMaxVerbosity(""); break;
            default: break;
            }
        } catch (const VException& e) {
            std::cerr << e.what() << "\n";
            m_exitCode = 1;
            return false;
        }
    }

    // Only now is every -c and -d gathered, so each directive is read once from the final
    // configuration.
    try {
        readDirectives(config);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        m_exitCode = 1;
        return false;
    }

    // Printing the help or the configuration must leave the disk as it was, so the folders below
    // are made only for a real start.
    if (m_stopAfterLoading)
        return true;

    if (!Orrery::make_private_folder(m_cacheDir)) {
        VLOG(VLogger::Error, "Failed to create cache directory '{}'", QDir(m_cacheDir).absolutePath());
        m_exitCode = 1;
        return false;
    }
    // The log is the daemon's alone; the pid file's folder usually holds the local socket too,
    // which the group may be let in to.
    if (!makeFileFolder(m_logFile, "log file", 0700) || (m_pidFile && !makeFileFolder(*m_pidFile, "pid file", 0750))) {
        m_exitCode = 1;
        return false;
    }
    return true;
}

// Serves both stages, each with its own configuration and its own first flag. The flag is cleared
// only after a successful load; later files are loaded on top of the current configuration and
// merged into it.
bool Args::loadConfigArgument(VornPHPX::ConfigFile& config, bool& first, const QString& path)
{
    try {
        if (first) {
            // The first -c drops everything gathered before it.
            config = VornPHPX::ConfigFile::load(path, m_applicationName);
            first = false;
        } else {
            const VornPHPX::ConfigFile child = VornPHPX::ConfigFile::load(config, path);
            config.merge(child);
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        m_exitCode = 1;
        return false;
    }
    return true;
}

void Args::addDirective(VornPHPX::ConfigFile& config, const QString& text)
{
    // Splits at the first '=' so that a value may contain more of them: "key = a=b" gives the key
    // "key" and the value "a=b", both trimmed.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        throw VException("Invalid argument for --directive; expected <key>=<value>");
    config.add_value(text.left(eq).trimmed(), text.mid(eq + 1).trimmed());
}

void Args::setUser(const QString& text)
{
    // A number is taken as the ID without a lookup, so it need not belong to a known account. Text
    // that is no int, including digits too large for one, is looked up as a name.
    bool ok = false;
    const int id = text.toInt(&ok, 10);
    if (ok) {
        m_uid = id;
        return;
    }
    // The returned record lives in storage that the next lookup may overwrite, so the ID is copied
    // out at once. An account whose ID is -1 is refused, because m_uid uses -1 for no user.
    const struct passwd* pw = getpwnam(text.toUtf8().constData());
    if (!pw || pw->pw_uid == uid_t(-1)) {
        m_uid = -1;
        throw VException(fmt::format("Invalid user {}", text));
    }
    m_uid = int(pw->pw_uid);
}

void Args::setGroup(const QString& text)
{
    // Follows the rules of setUser(), with the group database in place of the user database: "20"
    // is taken as it is, "staff" is looked up.
    bool ok = false;
    const int id = text.toInt(&ok, 10);
    if (ok) {
        m_gid = id;
        return;
    }
    const struct group* gr = getgrnam(text.toUtf8().constData());
    if (!gr || gr->gr_gid == gid_t(-1)) {
        m_gid = -1;
        throw VException(fmt::format("Invalid group {}", text));
    }
    m_gid = int(gr->gr_gid);
}

// A directive that is absent leaves its field as it was, so the values set by the constructor and
// by earlier options serve as defaults. Throws on a value that it refuses, and parse() turns that
// into exit code 1.
void Args::readDirectives(const VornPHPX::ConfigFile& config)
{
    if (const auto v = config.opt_value(QStringLiteral("product_description")))
        m_productDescription = *v;

    m_tmpDir = config.get_value(QStringLiteral("tmp_dir"), m_tmpDir);
    // Unlike in the constructor, an empty value stays empty instead of becoming "/".
    if (!m_tmpDir.isEmpty() && !m_tmpDir.endsWith(QLatin1Char('/')))
        m_tmpDir += QLatin1Char('/');

    m_cacheDir = config.get_value(QStringLiteral("cache_dir"), m_cacheDir);
    m_logFile = config.get_value(QStringLiteral("log_file"), QString::fromStdString(m_logFile)).toStdString();

    // Any int, brought into -1..5; past an int it is refused as written.
    const int level = config.value<int>(QStringLiteral("log_verbosity_level"), m_logVerbosityLevel);
    // The clamp has to come before the narrowing. 200 becomes 5 this way; narrowed first it would
    // turn into -56 and end up as -1.
    m_logVerbosityLevel = std::int8_t(std::clamp(level, -1, 5));

    // An absent directive leaves the optional unset, meaning no pid file. As an empty value
    // throws, a pid file that is set has a non-empty path.
    if (const auto v = config.opt_value(QStringLiteral("pid_file"))) {
        if (v->isEmpty())
            throw VException("pid_file cannot be empty");
        m_pidFile = v->toStdString();
    }

    m_daemonize = config.value<bool>(QStringLiteral("daemonize"), m_daemonize);

    if (const auto v = config.opt_value(QStringLiteral("user")))
        setUser(*v);
    if (const auto v = config.opt_value(QStringLiteral("group")))
        setGroup(*v);

    m_memoryLimit.read(config);
}

void Args::loadDefaultConfigFile()
{
    // Assigned before the load, so that a failed load leaves a configuration for the current
    // application name. By now that name includes the effect of -a, which parse() did not yet know
    // when it loaded the same file.
    m_config = VornPHPX::ConfigFile(defaultConfigFile(), m_applicationName);
    try {
        m_config = VornPHPX::ConfigFile::load(defaultConfigFile(), m_applicationName);
    } catch (const VException& e) {
        VLOG(VLogger::Warning, "{}", e.what());
    }
}

void Args::setExtensionsDir(const QString& dir)
{
    if (dir == m_extensionsDir)
        return;
    // The previous folder leaves Qt's library path before the new one joins it, so at most one
    // folder set through here is searched at a time.
    if (!m_extensionsDir.isEmpty())
        QCoreApplication::removeLibraryPath(m_extensionsDir);
    m_extensionsDir = dir;
    QCoreApplication::addLibraryPath(m_extensionsDir);
}

std::vector<VCmdLine::Option> Args::optionTable() const
{
    // Leaves out the terminator, since entries after it would never be reached; it is put back
    // once the plug-ins' options are in. The copies are shallow: a long name still points at the
    // plug-in's own string, so the table must not outlive the plug-in.
    std::vector<VCmdLine::Option> table(std::begin(DAEMON_OPTIONS), std::end(DAEMON_OPTIONS) - 1);
    if (m_extensionManager) {
        for (const VornPHPX::IExtension* ext : m_extensionManager->extensions()) {
            for (const VCmdLine::Option* o = ext->commandLineOptions(); o && o->letter; ++o) {
                // A plug-in cannot take over an option that is already in the table.
                const bool taken = std::any_of(table.begin(), table.end(), [&](const VCmdLine::Option& t) {
                    return t.letter == o->letter || (t.longName && o->longName && qstrcmp(t.longName, o->longName) == 0);
                });
                if (!taken)
                    table.push_back(*o);
            }
        }
    }
    table.push_back({0, nullptr, 0});
    return table;
}

// Needs a successful parse() first. False does not by itself mean failure: after -C or -h it is
// returned as well, with the exit code still 0 if nothing went wrong.
bool Args::loadExtensions(ExtensionManager* manager)
{
    m_extensionManager = manager;
    m_extensionsDir.clear();
    setExtensionsDir(VornPHPX::extensions_dir());
    loadDefaultConfigFile();

    bool printConfigRequested = false;
    bool helpRequested = false;
    bool firstConfig = true;

    // One argument at a time, over a table rebuilt after every load: a plug-in named by -e
    // brings its own options, and those written after it pass with their arguments.
    int pos = 1;
    while (pos < m_argc) {
        const std::vector<VCmdLine::Option> table = optionTable();
        // The parser expects a program name in its first slot, so the window starts one element
        // before pos. With 7 arguments and pos 3 it covers argv[2] to argv[6], 5 elements, and
        // parsing begins at argv[3].
        const VCmdLine cmd(table.data(), m_argc - pos + 1, m_argv + pos - 1);
        auto it = cmd.begin();
        const VCmdLine::Item item = *it;
        ++it;
        // The index counts within the window and is turned back into a position in argv. If "-e
        // name" sits at argv[3] and argv[4], the next item has index 3 in the window that began at
        // pos 3, and 3 + 3 - 1 gives 5.
        pos = it == cmd.end() ? m_argc : it->index + pos - 1;

        if (item.code == VCmdLine::MissingArgument) {
            std::cerr << fmt::format("Command line option {} requires an argument.\n\n", fromLocal(item.text));
            printUsage(QString::fromStdString(VUtils::basename(m_argv[0])), true);
            m_exitCode = 1;
            return false;
        }
        if (item.code != VCmdLine::IsOption)
            continue; // judged once every plug-in is loaded (checkArguments)

        const QString arg = item.argument ? QString::fromLocal8Bit(item.argument) : QString();
        switch (item.letter) {
        case 'C': printConfigRequested = true; break;
        case 'h': helpRequested = true; break;
        // Takes effect at once, so it governs the -e options written after it and not those
        // before.
        case 'E': setExtensionsDir(arg); break;
        case 'c':
            if (!loadConfigArgument(m_config, firstConfig, arg))
                return false;
            break;
        case 'd':
            try {
                addDirective(m_config, arg);
            } catch (const VException& e) {
                std::cerr << e.what() << "\n";
                m_exitCode = 1;
                return false;
            }
            break;
        case 'e':
            // The plug-in receives the whole command line, so it also finds those of its options
            // that stand before the -e.
            if (!loadExtension(arg, m_argc, m_argv)) {
                m_exitCode = 1;
                return false;
            }
            break;
        default: break; // stage one's options, and the plug-ins' own
        }
    }

    VLOG(VLogger::Notice, "Using configuration file: '{}'", m_config.filePath());

    try {
        // Plug-ins named in the configuration are loaded after those given by -e, once all -c and
        // -d options have been merged.
        readExtensionDirectives(m_config);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        m_exitCode = 1;
        // With -C or -h the start goes on far enough to print, but the exit code stays 1.
        if (!printConfigRequested && !helpRequested)
            return false;
    }

    if (!checkArguments())
        return false;

    if (printConfigRequested) {
        if (!m_refusedDirectives) {
            printConfig(std::cout);
            std::cout.flush();
        }
        return false;
    }
    if (helpRequested) {
        printUsage(QString::fromStdString(VUtils::basename(m_argv[0])), false);
        return false;
    }
    return true;
}

bool Args::checkArguments()
{
    // Now that every plug-in has declared its options, whatever is still unknown is an error.
    const std::vector<VCmdLine::Option> table = optionTable();
    // Starts over from the first argument, as the walk in loadExtensions() could not know the
    // options of plug-ins named in the configuration. Missing arguments are checked again for the
    // same reason.
    const VCmdLine cmd(table.data(), m_argc, m_argv);
    for (auto it = cmd.begin(); it != cmd.end(); ++it) {
        if (it->code == VCmdLine::MissingArgument) {
            std::cerr << fmt::format("Command line option {} requires an argument.\n\n", fromLocal(it->text));
        } else if (it->code == VCmdLine::NotAnOption || it->code == VCmdLine::UnknownOption) {
            std::cerr << fmt::format("Unknown command line option '{}'.\n\n", fromLocal(it->text));
        } else {
            continue;
        }
        printUsage(QString::fromStdString(VUtils::basename(m_argv[0])), true);
        m_exitCode = 1;
        return false;
    }
    return true;
}

void Args::readExtensionDirectives(const VornPHPX::ConfigFile& config)
{
    // The folder is set before the names are read, so that the plug-ins listed in the same
    // configuration are searched for in it.
    if (const auto dir = config.opt_value(QStringLiteral("extensions_dir")))
        setExtensionsDir(*dir);
    for (const QString& name : config.get_values(QStringLiteral("extension"))) {
        if (!loadExtension(name, m_argc, m_argv))
            throw VException(fmt::format("Failed to load extension '{}'", name));
    }
}

bool Args::loadExtension(const QString& name, int argc, char** argv)
{
    if (!m_extensionManager) {
        VLOG(VLogger::Error, "No extension manager");
        return false;
    }
    VornPHPX::IExtension* ext = m_extensionManager->load(name);
    if (!ext)
        return false;
    // Recorded once loaded, before the plug-in judges its arguments, so a plug-in that refuses
    // them is still in the list. Only such a refusal sets m_refusedDirectives; a plug-in that
    // fails to load does not.
    m_extensions.append(name);
    if (ext->parseArgs(argc, argv, this))
        return true;
    m_refusedDirectives = true;
    return false;
}

void Args::printVersion() const
{
    std::cout << fmt::format("{} {} v{} (API: {}, vorn-rpc API: {}, ZeroMQ API: {})\n", PRODUCT_NAME,
                             m_applicationName, release(), ORRERY_PLUGIN_API_VERSION, ORRERY_RPC_API_VERSION,
                             ORRERY_ZMQ_API_VERSION)
              << OWNER_NOTICE << "\n"
              << fmt::format("Running on {} {}\n", VUtils::get_pretty_os_name(), VUtils::get_architecture_name());
    std::cout.flush();
}

void Args::logBanner() const
{
    VLOG(VLogger::Always, "{} v{} (API: {}, vorn-rpc API: {}, ZeroMQ API: {})", PRODUCT_NAME, release(),
         ORRERY_PLUGIN_API_VERSION, ORRERY_RPC_API_VERSION, ORRERY_ZMQ_API_VERSION);
    // Null is the state before any product_description was read, in which case nothing is logged
    // for it.
    if (!m_productDescription.isNull())
        VLOG(VLogger::Notice, "{}", m_productDescription);
    VLOG(VLogger::Always, "Running on {} {}", VUtils::get_pretty_os_name(), VUtils::get_architecture_name());
}

void Args::printUsage(const QString& programName, bool toStderr) const
{
    // Usage shown because of an error goes to the error stream, which keeps it out of output that
    // a script reads; usage asked for by -h goes to standard output.
    std::ostream& out = toStderr ? std::cerr : std::cout;
    // The text is a format string, so a literal brace in it must be doubled. {3} is the program
    // name and not the current application name, because -a may have changed the latter and the
    // help states the default.
    out << fmt::format(R"(
USAGE: {0} [args]

Where [args] can be the following:
  -a, --application <name> Name of the application.
                           Must match directives in the configuration file.
                           Default value is '{3}'.
  -C, --print-config       Print current configuration and exit.
  -c, --config-file <path> The configuration file to be used. Can be used multiple
                           times to merge configurations. If not set, uses the
                           default configuration file
                           '{1}'.
                           The default configuration file can be overridden by
                           setting the environment variable {2}.
  -D, --daemonize          Daemonizes the application.
  -d, --directive <key>=<value>
                           Defines INI directive value <key>=<value> (can be used
                           multiple times).
  -E, --extensions-dir <path> Name of the directory where extensions are located.
  -e, --extension <name>   Name of an extension to be loaded.
                           If the <name> is given without path, then looks for the
                           extension in the extensions directory.
                           Specify the full path to load an extension from an
                           alternative location.
                           Can be used multiple times to load more extensions.
  -g, --group <group>      The group name or ID.
  -h, --help               Print this help message and exit.
  -I, --init-only          Only initializes and immediately quits the application.
                           Useful when the application needs to be run once to
                           create or upgrade databases.
  -l, --log-file <path>    The name and path of the log file.
  -p, --pid-file <path>    The name and path of the PID file.
  -u, --user <user>        The user name or ID.
  -V, --version            Print version information and exit.
  -v                       Makes the application more verbose.
                           Can be used multiple times to make it even
                           more verbose.
)",
                       programName, defaultConfigFile(), CONFIG_FILE_ENV, m_programName);
    if (m_extensionManager)
        for (const VornPHPX::IExtension* ext : m_extensionManager->extensions())
            ext->printUsage(out);
    // Pads the variable's name to 24 columns to line up with the entries below: ORRERY_CONFIG_FILE
    // has 18 characters and gets 6 spaces.
    out << fmt::format("\nENVIRONMENT VARIABLES:\n\n  {0:24} The name of the default configuration file.\n"
                       "  NO_COLOR                 Disables colored output.\n"
                       "  FORCE_COLOR              Forces colored output.\n",
                       CONFIG_FILE_ENV);
    out.flush();
}

void Args::printConfig(std::ostream& out) const
{
    // Every line written here starts with the application name, as in "orreryd.daemonize=no". The
    // values are the effective ones after defaults, files and options. An unset pid file appears
    // as a line commented out with ';', since an empty value would be refused when read back.
    const QString& app = m_applicationName;
    out << fmt::format("{}.application='{}'\n", app, app);
    if (!m_productDescription.isNull())
        out << fmt::format("{}.product_description='{}'\n", app, m_productDescription);
    out << fmt::format("{}.tmp_dir='{}'\n", app, m_tmpDir);
    out << fmt::format("{}.cache_dir='{}'\n", app, m_cacheDir);
    out << fmt::format("{}.log_file='{}'\n", app, m_logFile);
    if (m_pidFile)
        out << fmt::format("{}.pid_file='{}'\n", app, *m_pidFile);
    else
        out << fmt::format(";{}.pid_file=\n", app);
    out << fmt::format("{}.log_verbosity_level={}\n", app, int(m_logVerbosityLevel));
    out << fmt::format("{}.daemonize={}\n", app, m_daemonize ? "yes" : "no");
    out << fmt::format("{}.user={}\n", app, m_uid);
    out << fmt::format("{}.group={}\n", app, m_gid);
    out << fmt::format("{}.extensions_dir='{}'\n", app, m_extensionsDir);
    for (const QString& name : m_extensions)
        out << fmt::format("{}.extension='{}'\n", app, name);
    m_memoryLimit.print(out, app);
    db_print_conf(out, app, m_config);
    if (m_extensionManager)
        for (const VornPHPX::IExtension* ext : m_extensionManager->extensions())
            ext->printConfig(out);
}

void Args::logConfig() const
{
    // Collected into one string first, so that the whole configuration is logged as a single
    // message. Plug-ins appear in it only after loadExtensions() has set the manager.
    std::ostringstream text;
    printConfig(text);
    VLOG(VLogger::Info, "Configuration:\n{}", text.str());
}

} // namespace Orrery
