// orreryd: reads its command line and configuration, daemonises, loads the plug-ins and takes
// them through their life cycle around the Qt event loop, restarting in place on request.

#include "orrery_app.h"
#include "orrery_args.h"
#include "orrery_extmgr.h"

#include <ox_burst_trim.h>
#include <ox_utils.h>

#include <QSocketNotifier>

#include <VConsoleWriter.h>
#include <VLogger.h>
#include <VUtils.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Process-wide state, kept across passes.
bool g_signalsInstalled = false;
bool g_daemonised = false;
bool g_privilegesDropped = false;
bool g_firstPass = true;
int g_statusPipe[2] = {-1, -1};
std::optional<std::string> g_pidPath;
int g_lastExitCode = 0;

// The signal handler only writes one byte here; the event loop reads it and ends itself.
int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_appAlive = 0;

constexpr unsigned char SIGNAL_STOP = 0;
constexpr unsigned char SIGNAL_RESTART = 1;
// How long the child's report to its parent waits for the console to take the lines before it.
constexpr int k_console_drain_ms = 2000;

const char* err()
{
    return strerror(errno);
}

} // namespace

void on_signal(int signum)
{
    unsigned char code = 0;
    switch (signum) {
    case SIGUSR1: code = SIGNAL_RESTART; break;
    case SIGHUP:
    case SIGINT:
    case SIGTERM: code = SIGNAL_STOP; break;
    default: return;
    }
    if (!g_appAlive)
        _exit(0);
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &code, 1);
    errno = saved;
}

void notify_parent(int status)
{
    if (g_statusPipe[1] > 0) {
        // The child's lines (the reason of a failure) reach the console before the parent ends.
        VConsoleWriter::instance().drain(k_console_drain_ms);
        const int32_t value = status;
        [[maybe_unused]] const ssize_t n = write(g_statusPipe[1], &value, sizeof value);
    }
}

namespace {

bool install_signal_handlers()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        VLOG(VLogger::Error, "Failed to create pipe: {}", err());
        return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    const std::pair<int, const char*> handled[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}};
    for (const auto& [signum, name] : handled) {
        if (sigaction(signum, &sa, nullptr) != 0) {
            VLOG(VLogger::Error, "sigaction({}) failed: {}", name, err());
            return false;
        }
    }
    return true;
}

// Returns only in the child; the parent ends the process with the child's start-up status.
bool daemonize()
{
    if (pipe2(g_statusPipe, O_CLOEXEC) != 0) {
        VLOG(VLogger::Error, "Failed to create pipe: {}", err());
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        VLOG(VLogger::Error, "Failed to daemonize: {}", err());
        return false;
    }
    if (pid > 0) {
        close(g_statusPipe[1]);
        g_statusPipe[1] = -1;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(g_statusPipe[0], &fds);
        struct timeval timeout = {300, 0};
        const int ready = select(g_statusPipe[0] + 1, &fds, nullptr, nullptr, &timeout);
        if (ready < 0) {
            VLOG(VLogger::Error, "Failed to select: {}", err());
            exit(1);
        }
        if (ready == 0) {
            VLOG(VLogger::Error, "Timed out waiting for data from the daemonized child");
            exit(1);
        }
        int32_t status = 0;
        const ssize_t n = read(g_statusPipe[0], &status, sizeof status);
        if (n < 0) {
            VLOG(VLogger::Error, "Failed to read: {}", err());
            exit(1);
        }
        if (n == 0) {
            VLOG(VLogger::Error, "No data from the daemonized child");
            exit(1);
        }
        if (status != 1) {
            VLOG(VLogger::Error, "Daemonized child returned an error!");
            exit(1);
        }
        VLOG(VLogger::Info, "Daemonized child is up and running");
        exit(0);
    }
    g_daemonised = true;
    close(g_statusPipe[0]);
    g_statusPipe[0] = -1;
    setsid();
    return true;
}

// Never follows a symbolic link and writes only into a regular file, so that a pid-file path
// in a directory others can write cannot be turned against another file.
bool write_pid_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        VLOG(VLogger::Error, "Failed to open the pid file: {}", err());
        return false;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        VLOG(VLogger::Error, "Failed to open the pid file: {}", "not a regular file");
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        VLOG(VLogger::Error, "Failed to write the pid file: {}", err());
        close(fd);
        return false;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        VLOG(VLogger::Error, "Failed to open the pid file: {}", err());
        close(fd);
        return false;
    }
    const bool written = fprintf(f, "%d", VUtils::get_pid()) > 0;
    const int writeError = errno;
    if (fclose(f) != 0 || !written) {
        if (!written)
            errno = writeError;
        VLOG(VLogger::Error, "Failed to write the pid file: {}", err());
        return false;
    }
    return true;
}

// Supplementary groups, then the primary group, then the user; and root must stay out of reach.
bool drop_privileges(int uid, int gid)
{
    if (getuid() != 0) {
        VLOG(VLogger::Error, "Dropping privileges requires root permissions");
        return false;
    }
    const struct passwd* pw = uid != -1 ? getpwuid(uid_t(uid)) : nullptr;
    gid_t primary = gid != -1 ? gid_t(gid) : (pw ? pw->pw_gid : getgid());
    if (pw) {
        if (initgroups(pw->pw_name, primary) != 0) {
            VLOG(VLogger::Error, "initgroups failed: {}", err());
            return false;
        }
    } else if (setgroups(1, &primary) != 0) {
        VLOG(VLogger::Error, "setgroups failed: {}", err());
        return false;
    }
    if ((gid != -1 || pw) && setgid(primary) != 0) {
        VLOG(VLogger::Error, "setgid failed: {}", err());
        return false;
    }
    if (uid != -1) {
        if (setuid(uid_t(uid)) != 0) {
            VLOG(VLogger::Error, "setuid failed: {}", err());
            return false;
        }
        if (uid != 0 && setuid(0) == 0) {
            VLOG(VLogger::Error, "setuid failed: {}", "root permissions could be regained");
            return false;
        }
    }
    return true;
}

// Ends the running event loop for the signals that the handler queued.
class SignalReader
{
public:
    SignalReader() : m_notifier(g_signalPipe[0], QSocketNotifier::Read)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [] {
            // One signal per wake-up: a later one in the pipe is served by the next loop.
            unsigned char code = 0;
            if (read(g_signalPipe[0], &code, 1) == 1)
                QCoreApplication::exit(code == SIGNAL_RESTART ? -1 : 0);
        });
    }

private:
    QSocketNotifier m_notifier;
};

int run(int argc, char** argv)
{
    for (;;) {
        // 1-3: console level, arguments, stage one.
        VLogger::setMaxVerbosity(VLogger::Warning, "");
        auto args = std::make_unique<Orrery::Args>();
        if (!args->parse(argc, argv))
            return args->exitCode();

        if (!args->stopAfterLoading()) {
            if (!g_signalsInstalled) {
                if (!install_signal_handlers())
                    return 1;
                g_signalsInstalled = true;
            }

            if (!args->logFile().empty()) {
                if (g_firstPass)
                    VLogger::addSink(std::make_unique<VLogger::FileSink>(args->logFile()), args->logVerbosityLevel());
                else
                    VLogger::setMaxVerbosity(args->logVerbosityLevel(), "file");
            }

            args->logBanner();

            if (args->daemonize() && !g_daemonised && !daemonize())
                return 1;

            g_pidPath = args->pidFile();
            if (g_pidPath && !write_pid_file(*g_pidPath)) {
                // Not ours to remove: it may be a link, a device or another process's file.
                g_pidPath.reset();
                notify_parent(0);
                return 1;
            }

            if (!g_privilegesDropped && (args->uid() != -1 || args->gid() != -1)) {
                if (!drop_privileges(args->uid(), args->gid())) {
                    notify_parent(0);
                    return 1;
                }
                g_privilegesDropped = true;
            }
        }

        // 11: the objects of the pass, destroyed in reverse order.
        // The main thread runs on Qt's own event loop rather than glib's: every call and notification
        // passes through it, and glib's adds some 40 % to the CPU of each call. Only this thread's
        // loop is chosen here; programs the daemon starts do not inherit the choice.
        const bool alreadySet = qEnvironmentVariableIsSet("QT_NO_GLIB");
        if (!alreadySet)
            qputenv("QT_NO_GLIB", "1");
        auto app = std::make_unique<Orrery::App>(argc, argv);
        if (!alreadySet)
            qunsetenv("QT_NO_GLIB");
        std::unique_ptr<SignalReader> signalReader;
        if (g_signalsInstalled)
            signalReader = std::make_unique<SignalReader>();
        g_appAlive = 1;
        auto manager = std::make_unique<Orrery::ExtensionManager>(nullptr);
        const auto destroy = [&] {
            manager.reset();
            g_appAlive = 0;
            signalReader.reset();
            app.reset();
            args.reset();
        };

        if (!args->loadExtensions(manager.get())) {
            const int code = args->exitCode();
            destroy();
            return code;
        }

        args->logConfig();

        if (!app->init(args.get())) {
            destroy();
            return 1;
        }
        VornPHPX::IApplication* impl = app->impl();
        if (!manager->initExtensions(impl)) {
            manager->finalizeExtensions(impl);
            app->finalize();
            destroy();
            return 1;
        }
        if (!manager->postInitExtensions(impl)) {
            app->beginStop();
            manager->preFinalizeExtensions(impl);
            manager->finalizeExtensions(impl);
            app->finalize();
            destroy();
            return 1;
        }

        if (args->daemonize()) {
            notify_parent(1);
            if (g_statusPipe[1] > 0) {
                close(g_statusPipe[1]);
                g_statusPipe[1] = -1;
            }
        }

        const QString name = args->applicationName();
        VLOG(VLogger::Notice, "Running {}", name);
        g_lastExitCode = app->exec();
        if (g_lastExitCode == -1)
            VLOG(VLogger::Notice, "Restarting {}", name);
        else
            VLOG(VLogger::Notice, "Exiting {} with exit code {}", name, g_lastExitCode);

        manager->preFinalizeExtensions(impl);
        manager->finalizeExtensions(impl);
        app->finalize();
        destroy();
        g_firstPass = false;

        if (g_lastExitCode != -1) {
            VLOG(VLogger::Notice, "Exit {}", g_lastExitCode);
            return g_lastExitCode;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Orrery::BurstTrim::fixThresholds();
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stdout, stderr, stdout), VLogger::Warning);
    Orrery::install_qt_message_handler();

    const int result = run(argc, argv);

    Orrery::remove_qt_message_handler();
    if (g_pidPath)
        unlink(g_pidPath->c_str());
    VLogger::destroyInstance();
    return result;
}
