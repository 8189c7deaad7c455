#pragma once
// Runs the real orreryctl binary as its users do: standard output on a pipe, or on a
// pseudo-terminal with a set number of columns; standard error always on its own pipe, so that
// tests see both streams apart; standard input fed from a text and then closed.

#include <QString>
#include <QStringList>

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
};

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
CtlRun run_program(const QString& program, const QStringList& args, const CtlOptions& options = {});

// orreryctl with "-c config" before the arguments.
CtlRun run_ctl(const QString& config, const QStringList& args, const CtlOptions& options = {});

} // namespace FakeOrreryd
