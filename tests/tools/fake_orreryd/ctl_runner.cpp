/*
 * Runs a program as a child process with a chosen environment, input and kind of standard output,
 * and collects its output, exit status and running time. The arguments and environment are laid
 * out first, then the pipes or a pseudo-terminal are opened and the child is forked. The parent
 * sends the input and then polls both outputs until they end or the time runs out. A watcher can
 * have the child interrupted in between.
 */
#include "ctl_runner.h"

#include <QFile>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace FakeOrreryd {

namespace {

// The environment of this process with the changes applied, as "NAME=value" texts.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Changed names are left out here and added below if they have a value, so no name appears
        // twice and a change without a value removes the variable.
        if (changes.count(name) == 0)
            out.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

// Reads what is there; false at the end of the stream (a terminal's EIO included).
bool drain(int& fd, std::string& into)
{
    // One read for each call: what exceeds the buffer is still there at the next poll.
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, size_t(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    ::close(fd);
    // The caller's descriptor becomes -1, which tells its loop that this stream has ended.
    fd = -1;
    return false;
}

} // namespace

QString ctl_program()
{
    QString dir = qEnvironmentVariable("ORRERY_BUILD_DIR");
    // An unset and an empty variable both fall back to the directory set at build time.
    if (dir.isEmpty())
        dir = QStringLiteral(FAKE_ORRERYD_BUILD_DIR);
    return dir + QStringLiteral("/bin/orreryctl");
}

CtlRun run_program(const QString& program, const QStringList& args, const CtlOptions& options, const CtlWatcher& watcher)
{
    CtlRun run;
    // Everything the child needs is made before the fork: the parent has other threads.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> arg_bytes{path};
    for (const QString& a : args)
        arg_bytes.push_back(a.toUtf8());
    // These pointers lead into arg_bytes, which must not change or go away before the exec; the
    // same holds for envp and env_strings.
    std::vector<char*> argv;
    for (QByteArray& a : arg_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = environment(options.env);
    std::vector<char*> envp;
    for (std::string& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], err[2], out[2] = {-1, -1};
    // Close-on-exec keeps stray pipe ends out of the new program, where they would hold a stream
    // open. The copies made by dup2 do not inherit the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return run;
    int terminal = -1;
    // A width above 0 puts standard output on a pseudo-terminal, otherwise it is a pipe.
    if (options.columns > 0) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(options.columns);
        size.ws_row = 24;
        termios mode{};
        cfmakeraw(&mode);
        // Line feeds stay line feeds; the rest as a terminal in canonical mode.
        mode.c_iflag = ICRNL;
        mode.c_oflag = 0;
        // Without echo when input is typed, as the typed text would otherwise come back among the
        // captured output.
        mode.c_lflag = options.stdin_terminal ? ISIG | ICANON : ISIG | ICANON | ECHO;
        mode.c_cc[VEOF] = 0x04;
        mode.c_cc[VINTR] = 0x03;
        mode.c_cflag = CS8 | CREAD;
        if (::openpty(&out[0], &terminal, nullptr, &mode, &size) != 0)
            return run;
        ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the leader of a session can take a controlling terminal, so setsid() has to come
        // before TIOCSCTTY.
        if (terminal >= 0) {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            ::dup2(terminal, STDOUT_FILENO);
        } else {
            ::dup2(out[1], STDOUT_FILENO);
        }
        ::dup2(options.stdin_terminal && terminal >= 0 ? terminal : in[0], STDIN_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The file replaces the pipe or terminal and must exist, since nothing creates it; failure
        // ends the child with 126, a failed exec with 127.
        if (!options.stdout_file.empty()) {
            const int file = ::open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
                ::_exit(126);
        }
        ::signal(SIGPIPE, SIG_DFL);
        // With SIGXFSZ ignored, which lasts across the exec, a write past the limit fails with an
        // error instead of killing the program.
        if (options.file_size_limit > 0) {
            const rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    // While the parent held a writing end itself, reading would never reach the end of the stream.
    if (terminal >= 0)
        ::close(terminal);
    else
        ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(err[0]);
        ::close(out[0]);
        return run;
    }

    // The input is small: written at once, then closed (or Ctrl-D typed) for the end of input.
    const bool typed = options.stdin_terminal && terminal >= 0;
    // Ctrl-D means end of input only at the start of a line; after an unfinished line it just
    // hands that line over.
    const std::string input = typed ? options.input + '\x04' : options.input;
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
        const ssize_t n = ::write(typed ? out[0] : in[1], p, left);
        if (n <= 0)
            break;
        p += n;
        left -= size_t(n);
    }
    ::close(in[1]);

    int out_fd = out[0];
    int err_fd = err[0];
    const auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
    bool killed = false;
    bool interrupted = false;
    while (out_fd >= 0 || err_fd >= 0) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left_ms <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // poll() skips negative descriptors, so a finished stream can stay in the array.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // At most 100 ms at a time, so that the deadline and the watcher get their turn while the
        // child is silent.
        if (::poll(fds, 2, int(std::min<long long>(left_ms, 100))) < 0 && errno != EINTR)
            break;
        // A hang-up has to be read as well: that read finds the end and sets the descriptor to -1.
        if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(out_fd, run.out);
        if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(err_fd, run.err);
        // The watcher sees the output gathered so far; once it says yes, SIGINT is sent a single
        // time and reading goes on.
        if (watcher && !interrupted && watcher(run)) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    if (out_fd >= 0)
        ::close(out_fd);
    if (err_fd >= 0)
        ::close(err_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Checked first, because a child killed at the deadline would otherwise count as -1, like one
    // ended by another signal.
    if (killed)
        run.status = -2;
    else
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

CtlRun run_ctl(const QString& config, const QStringList& args, const CtlOptions& options, const CtlWatcher& watcher)
{
    // The configuration option goes before the caller's arguments, ahead of the command they name.
    return run_program(ctl_program(), QStringList{QStringLiteral("-c"), config} + args, options, watcher);
}

} // namespace FakeOrreryd
