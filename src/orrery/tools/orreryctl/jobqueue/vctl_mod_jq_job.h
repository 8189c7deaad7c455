#pragma once
// The `job` command of the jobqueue module: its help, the flags and cron references, and the
// dispatch of its ten subcommands, which several may follow one another on one command line.

#include "vctl_mod_jq_command.h"

namespace OrreryCtl::JQ {

// "--help-flags" and "--help-cron" are its references; other flags are refused on standard error.
class Job : public ReferenceCommand
{
    Q_OBJECT

public:
    explicit Job(Module* module);
};

} // namespace OrreryCtl::JQ
