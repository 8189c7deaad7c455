#include "vctl_mod_jq_job_actions.h"

#include "orreryctl_output.h"

namespace OrreryCtl::JQ {

JobRemove::JobRemove(Command* parent) : SubCommand(parent, QStringLiteral("remove"), QStringLiteral("Remove a job"))
{
    add_alias(QStringLiteral("delete"));
}

void JobRemove::print_help()
{
    print_out("\n  remove|delete ID [-y,--yes]\n\n    Remove the specified job.\n\n"
              "    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n");
}

JobSuspend::JobSuspend(Command* parent) : SubCommand(parent, QStringLiteral("suspend"), QStringLiteral("Suspend a job")) {}

void JobSuspend::print_help()
{
    print_out("\n  suspend ID\n\n    Suspend the specified job.\n\n"
              "    Suspended jobs are not processed until they are resumed with the 'resume'\n"
              "    subcommand.\n");
}

JobResume::JobResume(Command* parent) : SubCommand(parent, QStringLiteral("resume"), QStringLiteral("Resume a job"))
{
    add_alias(QStringLiteral("activate"));
}

void JobResume::print_help()
{
    print_out("\n  resume|activate ID\n\n    Resume the specified job.\n\n"
              "    Resumed jobs are processed again on the schedule they had before. If the queue\n"
              "    is suspended, the job is not processed until the queue is resumed.\n");
}

JobRun::JobRun(Command* parent) : SubCommand(parent, QStringLiteral("run"), QStringLiteral("Run the scheduled job now")) {}

void JobRun::print_help()
{
    print_out("\n  run ID\n\n    Run the scheduled job now.\n\n"
              "    The job is executed immediately regardless of its schedule, to test it or to run\n"
              "    a future job without changing its schedule. The job can be suspended when this\n"
              "    command is used and stays suspended after the execution. The queue must be\n"
              "    running, otherwise the command fails with an error.\n\n"
              "    Jobs executed now are marked with '!' in the job history.\n");
}

} // namespace OrreryCtl::JQ
