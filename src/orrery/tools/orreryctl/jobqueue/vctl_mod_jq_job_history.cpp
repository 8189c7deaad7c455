#include "vctl_mod_jq_job_history.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

namespace OrreryCtl::JQ {

namespace {

// The page size that the daemon uses when none is asked for.
constexpr int DEFAULT_LIMIT = 50;

} // namespace

JobHistory::JobHistory(Command* parent) : SubCommand(parent, QStringLiteral("history"), QStringLiteral("List job history")) {}

void JobHistory::print_help()
{
    print_to(stdout,
             "\n  history [QUEUE]\n"
             "          [-a,--all-queues]\n"
             "          [-j,--job ID]\n"
             "          [-u,--utc]\n"
             "          [-F,--time-from TIME]\n"
             "          [-T,--time-to TIME]\n"
             "          [-D,--date DATE]\n"
             "          [--completed]\n"
             "          [--failed]\n"
             "          [--deleted]\n"
             "          [--unknown]\n"
             "          [--limit COUNT]\n"
             "          [--cursor TOKEN]\n"
             "\n    List job history in the default queue or in the specified queue.\n"
             "\n    Retrieves up to {3} job history entries by default. Use the '--limit' flag\n"
             "    to change the limit.\n"
             "\n    List job history in all the queues with the '--all-queues' flag.\n"
             "\n    List history for the specified job with the '--job' flag.\n"
             "\n    Optionally display time values in UTC using the '--utc' flag.\n"
             "\n    Filter the job history by status using the '--completed', '--failed', '--deleted',\n"
             "    and '--unknown' flags.\n"
             "\n    Filter the job history by completion time range using the '--time-from', '--time-to',\n"
             "    and '--date' flags.\n"
             "\n    Page through the history with the '--cursor' flag.\n"
             "\n    Run '{0} {1} {2} --help-flags' for more information on flags.\n",
             module()->app()->program_name(), module()->name(), parent_command()->name(), DEFAULT_LIMIT);
}

} // namespace OrreryCtl::JQ
