#pragma once
// A command line is checked whole before any of it runs. The check reads every word as the run
// will, with standard output and standard error muted, and ends each command where its work would
// begin (a connection to the daemon, the configuration and databases, a question, an input read,
// a file written): those places call work_begins(). Only a line that passes runs. One that fails
// is read once more, heard from where the last command before the refusal reached its work, so
// that the refusal's messages appear as they always did and nothing else does: nothing on the
// line has run. A word refused at the end of a line thus never follows an export that already
// replaced a file or a change already sent to the daemon.

#include "orreryctl_handler.h"

#include <functional>

namespace OrreryCtl {

class LineCheck
{
public:
    // What work_begins() throws during a check; no std::exception, so that no command's error
    // handling takes it. The dispatch that ran the command takes it as the command's end.
    struct WorkBegins {
    };

    // Called where a command's work begins: during a check it ends the command there, its own
    // words read; otherwise nothing.
    static void work_begins();
    static bool running();

    // Runs `dispatch` (which reads the whole line) as a check. CONTINUE or SUCCESS when the line
    // may run, or the stop with success that ended the check (a help); otherwise the refusal,
    // whose messages the second reading wrote.
    static Result check(const std::function<Result()>& dispatch);
};

} // namespace OrreryCtl
