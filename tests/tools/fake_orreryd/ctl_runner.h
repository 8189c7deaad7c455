#pragma once
// Runs the real orreryctl binary as its users do: standard output on a pipe, or on a
// pseudo-terminal with a set number of columns; standard error always on its own pipe, so that
// tests see both streams apart; standard input fed from a text and then closed.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace FakeOrreryd {

struct CtlOptions {
    // Standard output on a pseudo-terminal of this width (and 24 rows); 0: on a pipe.
    int columns = 0;
    // Written to standard input, which is closed afterwards (end of input for prompts).
    std::string input;
    // Set in the tool's environment; std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Killed after this long; the result then has status -2.
    int timeout_ms = 60000;
    // Standard input on the same pseudo-terminal as standard output (columns > 0), without echo;
    // the input is typed into it and followed by Ctrl-D.
    bool stdin_terminal = false;
    // The largest file the program may write (RLIMIT_FSIZE; SIGXFSZ ignored); 0: no limit.
    long long file_size_limit = 0;
    // Standard output on this file (such as /dev/full) instead of a pipe or terminal; the run's
    // `out` then stays empty.
    std::string stdout_file;
};

struct CtlRun;

// Called while the program runs, after every read and at least every 100 ms, with what it has
// written so far; returning true sends it SIGINT (once).
using CtlWatcher = std::function<bool(const CtlRun& so_far)>;

struct CtlRun {
    // The exit status, -1 when it ended by a signal, -2 when it was killed after the time-out.
    int status = -1;
    std::string out;
    std::string err;
    long long ms = 0;
};

// The build's bin/orreryctl (ORRERY_BUILD_DIR, else the build tree this was built in).
QString ctl_program();

// Runs the program with the arguments. On a terminal its line feeds are not turned into CR LF,
// so that the text compares byte for byte with a pipe's.
CtlRun run_program(const QString& program, const QStringList& args, const CtlOptions& options = {},
                   const CtlWatcher& watcher = {});

// orreryctl with "-c config" before the arguments.
CtlRun run_ctl(const QString& config, const QStringList& args, const CtlOptions& options = {},
               const CtlWatcher& watcher = {});

} // namespace FakeOrreryd
