#pragma once
// The terminal and the calling user: the Ctrl-C flag of the watch loops, the password and yes/no
// prompts, time stamps of listings, the terminal's width and the login name sent to the daemon.

#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

namespace OrreryCtl {

// Set by the SIGINT handler, read by the watch loops without a lock.
extern std::atomic<bool> sigint_received;
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag is written from a signal handler");

// Clears the flag, then lets Ctrl-C set it instead of ending the process.
void install_sigint_handler();
// Gives Ctrl-C its default action back, then clears the flag.
void restore_sigint_handler();

// Asks twice without echo on a terminal; no value when reading failed or the two entries differ
// ("Passwords do not match"). Without a terminal on standard input it reads one line from it, so
// that scripts need not put a password on the command line. Ctrl-C at the prompt restores the
// terminal before the signal takes its course.
std::optional<QString> read_password();

// The caller has written its question; answers y/yes/n/no (any case, blanks trimmed), an empty
// answer takes the default, anything else asks again; false at end of input.
bool confirm(bool default_answer);

// "2026-03-13 09:05:07Z" in UTC, or "2026-03-13 10:05:07 +01:00" in local time.
QString format_date_time(const QDateTime& t, bool utc);

// Columns of the terminal on standard output; no value when it is not a terminal.
std::optional<int> terminal_width();

bool stdin_is_tty();
bool stdout_is_tty();

// The account of the process's user id, which the daemon checks an IDENT line against; the
// session's login name only when the account has no password entry.
std::optional<QString> login_name();

} // namespace OrreryCtl
