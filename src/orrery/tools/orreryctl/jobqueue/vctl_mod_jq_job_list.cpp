/*
 * Parses the queue and the flags of the job listing into a bit set, then fetches, sorts and prints
 * the jobs. The flags are gathered first and their combinations judged only after the loop, so
 * their order on the command line does not matter. The listing step reads the all-queues and UTC
 * bits itself and hands the whole set to the sorting.
 */
#include "vctl_mod_jq_job_list.h"

#include "orreryctl_console.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_job_format.h"
#include "vctl_mod_jq_rpc.h"

#include <vexception.h>

namespace OrreryCtl::JQ {

JobList::JobList(Command* parent) : SubCommand(parent, QStringLiteral("list"), QStringLiteral("List jobs")) {}

void JobList::print_help()
{
    print_out("\n  list [QUEUE] [-a,--all-queues [-s,--sort-status] [-t,--sort-time]] [-u,--utc]\n\n"
              "    List all the jobs in the default queue or in the specified queue using the\n"
              "    following format:\n\n"
              "    <id> <name> <queue> <priority> <R(ecurring)?> <status> <scheduled time>\n\n"
              "    List all the jobs in all the queues with the '--all-queues' flag. Sort entries\n"
              "    with '--sort-status' and '--sort-time' flags.\n\n"
              "    Optionally display the scheduled time in UTC using the '--utc' flag.\n");
}

Result JobList::execute(QStringList& args)
{
    const std::optional<QVariant> taken = take_queue(args);
    if (!taken)
        return STOP_FAILURE;
    const QVariant queue = *taken;
    // A new switch needs a row here with its own bit from JobListOption. The bits are joined with
    // OR, so '-a -s' gives 2 | 4 = 6 and repeating a flag changes nothing.
    static const struct {
        const char* long_name;
        const char* short_name;
        unsigned bit;
    } flags[] = {{"--all-queues", "-a", LIST_ALL_QUEUES},
                 {"--utc", "-u", LIST_UTC},
                 {"--sort-status", "-s", LIST_SORT_STATUS},
                 {"--sort-time", "-t", LIST_SORT_TIME}};
    unsigned options = 0;
    while (has_argument(args) && args.constFirst().startsWith(QLatin1Char('-'))) {
        bool matched = false;
        // The break keeps one pass to one flag. When no row matches, the argument is still first
        // in the list and is named in the message below.
        for (const auto& flag : flags) {
            if (match_option_value(args, QLatin1String(flag.long_name), QLatin1String(flag.short_name), nullptr) ==
                OPTION_MATCHED) {
                options |= flag.bit;
                matched = true;
                break;
            }
        }
        if (!matched) {
            print_err("\nInvalid flag '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return STOP_FAILURE;
        }
    }
    if ((options & LIST_ALL_QUEUES) && queue.isValid()) {
        print_err("\nFlags '--all-queues' and 'QUEUE' are mutually exclusive\n");
        return STOP_FAILURE;
    }
    // For example, '-s' alone gives 4, which lacks the all-queues bit 2, and is refused.
    if ((options & (LIST_SORT_STATUS | LIST_SORT_TIME)) && !(options & LIST_ALL_QUEUES)) {
        print_err("\nFlags '--sort-status' and '--sort-time' require the '--all-queues' option\n");
        return STOP_FAILURE;
    }
    return list(queue, options);
}

Result JobList::list(const QVariant& queue, unsigned options)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    // Filled and sorted inside the try and printed after it, so a failed call leaves no heading
    // without rows.
    QJsonArray jobs;
    try {
        jobs = sort_jobs(rpc->get_jobs(queue, options & LIST_ALL_QUEUES), options);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nJOBS:\n");
    const std::optional<int> columns = terminal_width();
    const bool utc = options & LIST_UTC;
    format_job_row(QJsonObject(), utc, columns);
    for (const QJsonValue& job : jobs)
        format_job_row(job.toObject(), utc, columns);
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
