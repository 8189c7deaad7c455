// The console utilities through the core library, in a pseudo-terminal where a terminal matters:
// the password prompt, the yes/no prompt, the Ctrl-C flag, the terminal width and colour.

#include "child_process.h"
#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "qt_print.h"
#include "std_capture.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <pwd.h>

using namespace OrreryCtl;
using namespace OrreryCtlTest;

namespace {

// Asks about the calling process's own standard input, so it is meant for code running inside the
// child. A failed tcgetattr counts as not echoing, which is also the answer when standard input is
// no terminal.
bool stdin_echoes()
{
    termios t{};
    return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// The same question asked from the parent through the descriptor of the child's terminal, while
// the child is blocked in a prompt.
bool terminal_echoes(int fd)
{
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// read_password's answer as text: "<none>" or the password in brackets, and whether the
// terminal echoes again afterwards.
std::string password_and_echo()
{
    // The password is read in a statement of its own because the echo state must be taken after
    // read_password has returned, not while it runs.
    const std::optional<QString> p = read_password();
    return (p ? "[" + p->toStdString() + "]" : std::string("<none>")) + (stdin_echoes() ? " echo" : " silent");
}

// A signal handler may portably write only such a type, and volatile makes the code after the
// prompt read the value afresh.
volatile sig_atomic_t g_child_sigint = 0;

} // namespace

// Each round types a password twice and compares three things: the text the child returns, the
// state of the echo, and what appeared on the terminal.
TEST(OrreryCtlConsole, PasswordPromptOnATerminal)
{
    const struct {
        const char* first;
        const char* second;
        std::string result;
        bool mismatch;
    } cases[] = {
        {"s3cret-one\n", "s3cret-one\n", "[s3cret-one] echo", false},
        {"s3cret-one\n", "s3cret-two\n", "<none> echo", true},
        {"\n", "\n", "[] echo", false},
    };
    for (const auto& c : cases) {
        Child child(Child::Stdio::Terminal, password_and_echo);
        ASSERT_TRUE(child.started());
        // Waiting for the prompt comes first; before it appears the child may not have switched
        // the echo off yet, and the check below would race with it.
        ASSERT_TRUE(child.wait_for("Enter password: "));
        // Echo is off while the prompt waits.
        EXPECT_FALSE(terminal_echoes(child.terminal()));
        child.type(c.first);
        ASSERT_TRUE(child.wait_for("Re-enter password: "));
        child.type(c.second);
        int status = 0;
        EXPECT_EQ(child.finish(&status), c.result) << c.first;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Both sample passwords begin with "s3cret", so one search finds either of them if the
        // terminal echoed the typing.
        EXPECT_EQ(child.output().find("s3cret"), std::string::npos) << child.output();
        // The message must appear in the mismatch case and be absent in the others, hence a
        // comparison with the flag and not a plain search.
        EXPECT_EQ(child.output().find("Passwords do not match\n") != std::string::npos, c.mismatch) << child.output();
    }
}

// Ctrl-C at the prompt gives the terminal its echo back, then the signal takes its course: here a
// handler of the caller's, which runs once the prompt has given up.
TEST(OrreryCtlConsole, CtrlCAtThePasswordPromptRestoresEcho)
{
    Child child(Child::Stdio::Terminal, [] {
        g_child_sigint = 0;
        ::signal(SIGINT, [](int) { g_child_sigint = 1; });
        // If the handler ran, the flag is set by the time this returns, so the text can report the
        // echo and the signal together.
        std::string text = password_and_echo();
        return text + (g_child_sigint ? " interrupted" : "");
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Enter password: "));
    EXPECT_FALSE(terminal_echoes(child.terminal()));
    // The byte 3 is the terminal's interrupt character: the terminal turns it into SIGINT, and the
    // half line before it never reaches the reader as input.
    child.type("half-typed\x03");
    EXPECT_EQ(child.finish(), "<none> echo interrupted");
    EXPECT_EQ(child.output().find("half-typed"), std::string::npos) << child.output();

    // With the default action the process ends by the signal, its terminal echoing again.
    Child plain(Child::Stdio::Terminal, password_and_echo);
    // This child gets a complete first entry, so the interrupt meets the second prompt and not the
    // first.
    ASSERT_TRUE(plain.wait_for("Enter password: "));
    plain.type("x\n");
    ASSERT_TRUE(plain.wait_for("Re-enter password: "));
    plain.type("\x03");
    int status = 0;
    // A process ended by a signal never returns its text, so the result is empty and the wait
    // status tells how it ended.
    EXPECT_EQ(plain.finish(&status), "");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(terminal_echoes(plain.terminal()));
}

// Without a terminal the password is one line of standard input, without a prompt.
TEST(OrreryCtlConsole, PasswordFromStandardInput)
{
    // Two lines are sent but three reads made: the third meets the end of input and must give no
    // password, not an empty one.
    Child child(Child::Stdio::Pipes, [] {
        const std::optional<QString> first = read_password();
        const std::optional<QString> second = read_password();
        const std::optional<QString> third = read_password();
        return first.value_or("<none>").toStdString() + "|" + second.value_or("<none>").toStdString() + "|" +
               third.value_or("<none>").toStdString();
    });
    ASSERT_TRUE(child.started());
    child.type("pass word\nlast line without end");
    // The second line has no line feed, so only the end of input completes it; with the pipe left
    // open that read would go on waiting.
    child.close_input();
    EXPECT_EQ(child.finish(), "pass word|last line without end|<none>");
    EXPECT_EQ(child.output(), "");
}

TEST(OrreryCtlConsole, ConfirmOnATerminal)
{
    // The byte 4 is the terminal's end-of-file character, and it means no even where the default
    // is yes. Unknown answers repeat the question: "ja" and "maybe" before the end of file make
    // two repeats.
    const struct {
        bool default_answer;
        const char* input;
        bool result;
        int asked_again;
    } cases[] = {
        {true, "\n", true, 0},
        {false, "\n", false, 0},
        {true, "\x04", false, 0},
        {false, "\x04", false, 0},
        {false, "Y\n", true, 0},
        {false, "YES\n", true, 0},
        {true, "No\n", false, 0},
        {false, "  yes \n", true, 0},
        {true, "ja\nn\n", false, 1},
        {true, "ja\nmaybe\n\x04", false, 2},
    };
    for (const auto& c : cases) {
        Child child(Child::Stdio::Terminal, [&] { return std::string(confirm(c.default_answer) ? "true" : "false"); });
        ASSERT_TRUE(child.started());
        // The capital letter in the prompt marks the answer that a bare line feed gives.
        ASSERT_TRUE(child.wait_for(c.default_answer ? " [Y/n]: " : " [y/N]: "));
        child.type(c.input);
        EXPECT_EQ(child.finish(), c.result ? "true" : "false") << c.input;
        size_t again = 0;
        // Counts the repeats of the question; the step past each hit keeps the search from finding
        // the same one again.
        for (size_t at = 0; (at = child.output().find("Please answer with 'y' or 'n': ", at)) != std::string::npos; ++at)
            ++again;
        EXPECT_EQ(int(again), c.asked_again) << c.input;
    }
}

// Ctrl-C sets the flag instead of ending the process until the default action is back.
TEST(OrreryCtlConsole, SigintFlagSetAndRestored)
{
    Child child(Child::Stdio::Terminal, [] {
        // Starts out as true, so "clear-before" proves that installing the handler resets a flag
        // left from earlier.
        sigint_received = true;
        install_sigint_handler();
        std::string text = sigint_received ? "set-before " : "clear-before ";
        std::printf("waiting\n");
        std::fflush(stdout);
        // Gives up after 1000 naps of 10 ms, about ten seconds, so a lost signal ends in "missed"
        // and not in a hang.
        for (int i = 0; i < 1000 && !sigint_received; ++i)
            ::usleep(10000);
        text += sigint_received ? "caught " : "missed ";
        restore_sigint_handler();
        text += sigint_received ? "set-after" : "clear-after";
        // The text goes out through the terminal because the second Ctrl-C ends the process before
        // it can return anything.
        std::printf("restored %s\n", text.c_str());
        std::fflush(stdout);
        ::pause();
        return text;
    });
    ASSERT_TRUE(child.wait_for("waiting\n"));
    child.type("\x03");
    ASSERT_TRUE(child.wait_for("restored clear-before caught clear-after\n")) << child.output();
    // Sent only after the "restored" line has been seen; any earlier and the handler could still
    // catch it.
    child.type("\x03");
    int status = 0;
    child.finish(&status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(OrreryCtlConsole, TerminalWidthAndTests)
{
    Child child(Child::Stdio::Terminal, [] {
        // The width is read once the parent has set it and says so with a line.
        char go = 0;
        while (::read(STDIN_FILENO, &go, 1) == 1 && go != '\n') {
        }
        // The -1 stands for no width, so a failed query shows up in the text.
        return std::to_string(terminal_width().value_or(-1)) + (stdin_is_tty() ? " in" : "") +
               (stdout_is_tty() ? " out" : "");
    });
    winsize size{};
    size.ws_col = 97;
    size.ws_row = 20;
    ::ioctl(child.terminal(), TIOCSWINSZ, &size);
    child.type("\n");
    EXPECT_EQ(child.finish(), "97 in out");

    // In the test process itself, with standard output captured, there is no terminal to measure
    // and the width is empty, not a default number.
    StdCapture redirected;
    EXPECT_EQ(terminal_width(), std::nullopt);
    EXPECT_FALSE(stdout_is_tty());
}

// Colour is on for a terminal unless NO_COLOR is non-empty; a non-empty FORCE_COLOR turns it on
// in every case; empty values count as unset.
TEST(OrreryCtlConsole, ColourDecision)
{
    // A null pointer leaves the variable unset and "" sets it to an empty value, two states that
    // must give the same decision.
    const struct {
        Child::Stdio stdio;
        const char* no_color;
        const char* force_color;
        bool colour;
    } cases[] = {
        {Child::Stdio::Terminal, nullptr, nullptr, true},
        {Child::Stdio::Terminal, "", nullptr, true},
        {Child::Stdio::Terminal, "1", nullptr, false},
        {Child::Stdio::Terminal, "1", "", false},
        {Child::Stdio::Terminal, "1", "1", true},
        {Child::Stdio::Pipes, nullptr, nullptr, false},
        {Child::Stdio::Pipes, nullptr, "", false},
        {Child::Stdio::Pipes, nullptr, "yes", true},
        {Child::Stdio::Pipes, "1", "1", true},
    };
    for (const auto& c : cases) {
        // The environment is changed inside the child, so no case leaks its variables into the
        // next or into the test process.
        Child child(c.stdio, [&] {
            ::unsetenv("NO_COLOR");
            ::unsetenv("FORCE_COLOR");
            if (c.no_color)
                ::setenv("NO_COLOR", c.no_color, 1);
            if (c.force_color)
                ::setenv("FORCE_COLOR", c.force_color, 1);
            // The App is created after the variables are set, so it sees this case's environment
            // whenever it looks at them.
            return std::string(App(0, nullptr).color() ? "colour" : "plain");
        });
        EXPECT_EQ(child.finish(), c.colour ? "colour" : "plain")
            << (c.stdio == Child::Stdio::Terminal ? "terminal" : "pipe") << " NO_COLOR=" << (c.no_color ? c.no_color : "-")
            << " FORCE_COLOR=" << (c.force_color ? c.force_color : "-");
    }
}

TEST(OrreryCtlConsole, DateTimeText)
{
    const QDateTime instant(QDate(2026, 3, 13), QTime(9, 5, 7), Qt::UTC);
    EXPECT_EQ(format_date_time(instant, true), QStringLiteral("2026-03-13 09:05:07Z"));
    EXPECT_EQ(format_date_time(instant.toOffsetFromUtc(3600), false), QStringLiteral("2026-03-13 10:05:07 +01:00"));
    // The offset is -19800 seconds, five and a half hours: 09:05:07 becomes 03:35:07, and the half
    // hour must survive in "-05:30".
    EXPECT_EQ(format_date_time(instant.toOffsetFromUtc(-(5 * 3600 + 1800)), false),
              QStringLiteral("2026-03-13 03:35:07 -05:30"));
    // With the flag set, the time is converted back to UTC and ends in "Z"; without it, as in the
    // next check, even UTC is written as "+00:00".
    EXPECT_EQ(format_date_time(instant.toOffsetFromUtc(3600), true), QStringLiteral("2026-03-13 09:05:07Z"));
    EXPECT_EQ(format_date_time(QDateTime(QDate(2026, 3, 13), QTime(23, 0), Qt::UTC), false),
              QStringLiteral("2026-03-13 23:00:00 +00:00"));
}

TEST(OrreryCtlConsole, LoginNameIsTheAccountOfTheUserId)
{
    const passwd* entry = ::getpwuid(::getuid());
    // getpwuid gives null for a user id without an account entry, so this must stop the test
    // before the name is read.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(login_name(), std::optional<QString>(QString::fromUtf8(entry->pw_name)));
}
