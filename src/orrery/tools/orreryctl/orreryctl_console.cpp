#include "orreryctl_console.h"

#include "orreryctl_line_check.h"

#include <VLogger.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace OrreryCtl {

std::atomic<bool> sigint_received{false};

namespace {

void on_sigint(int)
{
    sigint_received.store(true, std::memory_order_relaxed);
}

void set_sigint_action(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
}

// One line of a stream without its line feed; no value at the end of input or on an error. The
// buffer is wiped before it is freed, since it may hold a password.
std::optional<std::string> read_line(FILE* in)
{
    char* buffer = nullptr;
    size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, in);
    std::optional<std::string> line;
    if (n >= 0) {
        line.emplace(buffer, size_t(n));
        if (!line->empty() && line->back() == '\n')
            line->pop_back();
    } else {
        ::clearerr(in);
    }
    if (buffer) {
        ::explicit_bzero(buffer, capacity);
        std::free(buffer);
    }
    return line;
}

void wipe(std::string& s)
{
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// The terminal on standard input with echo off for as long as it lives. The signals that end a
// process at the prompt are caught meanwhile, and blocked except while the prompt waits for input,
// so that one cannot slip in before the wait begins. The terminal, the signals' former actions and
// the mask are put back before the caught signal is raised again: Ctrl-C never leaves the terminal
// without echo.
class SilentTerminal
{
public:
    SilentTerminal()
    {
        m_fd = ::fileno(stdin);
        m_prompt = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
        s_caught = 0;
        sigset_t block;
        sigemptyset(&block);
        for (const int sig : SIGNALS)
            sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, &m_saved_mask);
        m_waiting_mask = m_saved_mask;
        for (int i = 0; i < SIGNAL_COUNT; ++i) {
            sigdelset(&m_waiting_mask, SIGNALS[i]);
            struct sigaction action {};
            action.sa_handler = &SilentTerminal::on_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            ::sigaction(SIGNALS[i], &action, &m_saved_actions[i]);
        }
        if (::tcgetattr(m_fd, &m_saved) == 0) {
            termios silent = m_saved;
            silent.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
            m_restore = ::tcsetattr(m_fd, TCSAFLUSH, &silent) == 0;
        }
    }

    ~SilentTerminal()
    {
        if (m_restore)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        for (int i = 0; i < SIGNAL_COUNT; ++i)
            ::sigaction(SIGNALS[i], &m_saved_actions[i], nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_saved_mask, nullptr);
        if (m_prompt >= 0)
            ::close(m_prompt);
        if (s_caught != 0)
            ::raise(s_caught);
    }

    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

    bool interrupted() const { return s_caught != 0; }

    // A line typed at the prompt, without its line feed, which is echoed; no value at the end of
    // input, on an error or once a signal was caught.
    std::optional<std::string> read(const char* prompt) const
    {
        if (interrupted())
            return std::nullopt;
        write(prompt);
        std::string line;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::ppoll(&p, 1, nullptr, &m_waiting_mask) < 0) {
                if (errno == EINTR && !interrupted())
                    continue;
                break;
            }
            // A terminal in canonical mode hands out at most one line per read.
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            line.append(buffer, size_t(n));
            ::explicit_bzero(buffer, sizeof buffer);
            if (line.back() == '\n') {
                line.pop_back();
                write("\n");
                return line;
            }
        }
        wipe(line);
        return std::nullopt;
    }

private:
    static constexpr int SIGNAL_COUNT = 4;
    static constexpr int SIGNALS[SIGNAL_COUNT] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static inline volatile sig_atomic_t s_caught = 0;

    static void on_signal(int sig) { s_caught = sig; }

    void write(const char* text) const
    {
        const int fd = m_prompt >= 0 ? m_prompt : STDERR_FILENO;
        if (::write(fd, text, std::strlen(text)) < 0) {
            // The prompt is a courtesy; reading goes on without it.
        }
    }

    int m_fd = -1;
    int m_prompt = -1;
    termios m_saved{};
    bool m_restore = false;
    sigset_t m_saved_mask{};
    sigset_t m_waiting_mask{};
    struct sigaction m_saved_actions[SIGNAL_COUNT] {};
};

} // namespace

void install_sigint_handler()
{
    sigint_received.store(false);
    set_sigint_action(&on_sigint);
}

void restore_sigint_handler()
{
    set_sigint_action(SIG_DFL);
    sigint_received.store(false);
}

std::optional<QString> read_password()
{
    LineCheck::work_begins();
    if (!stdin_is_tty()) {
        std::optional<std::string> line = read_line(stdin);
        if (!line)
            return std::nullopt;
        const QString password = QString::fromUtf8(line->data(), qsizetype(line->size()));
        wipe(*line);
        return password;
    }

    bool match = false;
    QString password;
    {
        const SilentTerminal terminal;
        std::optional<std::string> first = terminal.read("Enter password: ");
        if (!first)
            return std::nullopt;
        std::optional<std::string> second = terminal.read("Re-enter password: ");
        if (second) {
            match = *first == *second;
            if (match)
                password = QString::fromUtf8(first->data(), qsizetype(first->size()));
            wipe(*second);
        }
        wipe(*first);
        if (!second)
            return std::nullopt;
    }
    if (!match) {
        std::fputs("Passwords do not match\n", stdout);
        std::fflush(stdout);
        return std::nullopt;
    }
    return password;
}

bool confirm(bool default_answer)
{
    LineCheck::work_begins();
    std::fputs(default_answer ? " [Y/n]: " : " [y/N]: ", stdout);
    std::fflush(stdout);
    for (;;) {
        const std::optional<std::string> line = read_line(stdin);
        if (!line)
            return false;
        if (!line->empty() && line->front() == '\0')
            return false;
        const QString answer = QString::fromUtf8(line->data(), qsizetype(line->size())).trimmed();
        if (answer.isEmpty())
            return default_answer;
        if (answer.compare(QLatin1String("y"), Qt::CaseInsensitive) == 0 ||
            answer.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
            return true;
        if (answer.compare(QLatin1String("n"), Qt::CaseInsensitive) == 0 ||
            answer.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0)
            return false;
        std::fputs("Please answer with 'y' or 'n': ", stdout);
        std::fflush(stdout);
    }
}

QString format_date_time(const QDateTime& t, bool utc)
{
    static const QString pattern = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    if (utc)
        return t.toUTC().toString(pattern) + QLatin1Char('Z');
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1 %2%3:%4")
        .arg(t.toString(pattern), offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

std::optional<int> terminal_width()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return std::nullopt;
    return int(size.ws_col);
}

bool stdin_is_tty()
{
    return ::isatty(STDIN_FILENO) != 0;
}

bool stdout_is_tty()
{
    return ::isatty(STDOUT_FILENO) != 0;
}

std::optional<QString> login_name()
{
    errno = 0;
    if (const passwd* entry = ::getpwuid(::getuid()))
        return QString::fromUtf8(entry->pw_name);
    const int lookup_error = errno;
    if (const char* name = ::getlogin())
        return QString::fromUtf8(name);
    VLOG(VLogger::Error, "Failed to get the login name: {}",
         std::strerror(lookup_error != 0 ? lookup_error : (errno != 0 ? errno : ENOENT)));
    return std::nullopt;
}

} // namespace OrreryCtl
