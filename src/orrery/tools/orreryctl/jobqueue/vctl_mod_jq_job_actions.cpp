/*
 * Carries out one action on one job in a fixed order: read the ID, let the action take its flags
 * and ask its question, then call the daemon and print a line. The base class holds that order,
 * and the derived classes supply their texts, the client call and, for removal, the confirmation.
 * The act step can also be entered directly with an ID, which skips the argument reading and the
 * question.
 */
#include "vctl_mod_jq_job_actions.h"

#include "orreryctl_console.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_rpc.h"

#include <vexception.h>

namespace OrreryCtl::JQ {

// The line is kept as a pointer and later used as a format string with one placeholder for the ID,
// so it must outlive the object.
JobAction::JobAction(Command* parent, QString name, QString description, const char* done_line)
    : SubCommand(parent, std::move(name), std::move(description)), m_done_line(done_line)
{
}

Result JobAction::execute(QStringList& args)
{
    const std::optional<qint64> id = take_job_id(args, name());
    if (!id)
        return STOP_FAILURE;
    // A declined question ends as a failure just like a bad flag, and nothing has been sent by
    // then because the client is fetched only in act.
    if (!proceed(args, *id))
        return STOP_FAILURE;
    return act(*id);
}

// By default nothing is read after the ID, so a flag there stays in the list.
bool JobAction::proceed(QStringList&, qint64)
{
    return true;
}

Result JobAction::act(qint64 id)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    try {
        call(*rpc, id);
    } catch (const VException& e) {
        return failed(e);
    }
    // Reached only when the call did not throw, so the line is not printed for a failed action.
    print_to(stdout, m_done_line, id);
    return CONTINUE;
}

// ---- remove ----

JobRemove::JobRemove(Command* parent)
    : JobAction(parent, QStringLiteral("remove"), QStringLiteral("Remove a job"), "\nJob with the ID {} removed\n")
{
    add_alias(QStringLiteral("delete"));
}

void JobRemove::print_help()
{
    print_out("\n  remove|delete ID [-y,--yes]\n\n    Remove the specified job.\n\n"
              "    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n");
}

bool JobRemove::proceed(QStringList& args, qint64 id)
{
    bool yes = false;
    // Only flags directly after the ID are read; the first plain word or "--" ends the loop, and
    // repeating the flag does no harm.
    while (has_argument(args) && is_flag(args.constFirst())) {
        if (match_option_value(args, QStringLiteral("--yes"), QStringLiteral("-y"), nullptr) != OPTION_MATCHED) {
            print_err("\nInvalid flag '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return false;
        }
        yes = true;
    }
    // The question is skipped entirely, so no answer is read.
    if (yes)
        return true;
    print_out("\nRemove the job with ID {}?", id);
    return confirm(false);
}

void JobRemove::call(Rpc& rpc, qint64 id)
{
    // Exceptions are left to act, which prints their text and returns the failure.
    rpc.delete_job(id);
}

// ---- suspend ----

JobSuspend::JobSuspend(Command* parent)
    : JobAction(parent, QStringLiteral("suspend"), QStringLiteral("Suspend a job"), "\nJob with the ID value {} suspended\n")
{
}

void JobSuspend::print_help()
{
    print_out("\n  suspend ID\n\n    Suspend the specified job.\n\n"
              "    Suspended jobs are not processed until they are resumed with the 'resume'\n"
              "    subcommand.\n");
}

void JobSuspend::call(Rpc& rpc, qint64 id)
{
    rpc.suspend_job(id);
}

// ---- resume ----

JobResume::JobResume(Command* parent)
    : JobAction(parent, QStringLiteral("resume"), QStringLiteral("Resume a job"), "\nJob with the ID value {} resumed\n")
{
    add_alias(QStringLiteral("activate"));
}

void JobResume::print_help()
{
    print_out("\n  resume|activate ID\n\n    Resume the specified job.\n\n"
              "    Resumed jobs are processed again on the schedule they had before. If the queue\n"
              "    is suspended, the job is not processed until the queue is resumed.\n");
}

void JobResume::call(Rpc& rpc, qint64 id)
{
    // The client calls this operation activate, which is also the alias of the subcommand.
    rpc.activate_job(id);
}

// ---- run ----

JobRun::JobRun(Command* parent)
    : JobAction(parent, QStringLiteral("run"), QStringLiteral("Run the scheduled job now"),
                "\nJob with the ID value {} is running now\n")
{
}

void JobRun::print_help()
{
    print_out("\n  run ID\n\n    Run the scheduled job now.\n\n"
              "    The job is executed immediately regardless of its schedule, to test it or to run\n"
              "    a future job without changing its schedule. The job can be suspended when this\n"
              "    command is used and stays suspended after the execution. The queue must be\n"
              "    running, otherwise the command fails with an error.\n\n"
              "    Jobs executed now are marked with '!' in the job history.\n");
}

void JobRun::call(Rpc& rpc, qint64 id)
{
    rpc.run_now(id);
}

} // namespace OrreryCtl::JQ
