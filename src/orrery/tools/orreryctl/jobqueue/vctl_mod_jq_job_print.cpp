/*
 * Shows one job with its history, or a single run of it, for an ID of the form 'job' or 'job:run'.
 * The ID is split and checked before the flags are read, and then decides which of the two paths
 * is taken. Both paths fetch what they need before they print, so a failed call leaves no partial
 * listing.
 */
#include "vctl_mod_jq_job_print.h"

#include "orreryctl_console.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_rpc.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_job_format.h"
#include "vctl_mod_jq_rpc.h"

#include <VLogger.h>
#include <vexception.h>

namespace OrreryCtl::JQ {

namespace {

// A job or run ID: a base-10 integer of at least 1.
std::optional<qint64> parse_id(QStringView text)
{
    const std::optional<qint64> id = parse_int64(text);
    return id && *id >= 1 ? id : std::nullopt;
}

} // namespace

JobPrint::JobPrint(Command* parent) : SubCommand(parent, QStringLiteral("print"), QStringLiteral("Print job details"))
{
    add_alias(QStringLiteral("show"));
}

void JobPrint::print_help()
{
    print_out("\n  print|show ID[:RUN-ID] [-u,--utc]\n\n"
              "    Print the details of the specified job or the specified historical run of the\n"
              "    job.\n\n"
              "    Optionally display time values in UTC using the '--utc' flag.\n");
}

Result JobPrint::execute(QStringList& args)
{
    // A leading '-' counts as a missing ID, so '-5' gets this message and not the one for an
    // invalid value.
    if (!has_argument(args) || args.constFirst().startsWith(QLatin1Char('-'))) {
        print_err("\nSubcommand '{}' requires a job ID value\n", name());
        return STOP_FAILURE;
    }
    const QString text = args.takeFirst();
    // Empty parts are kept so that '12:' gives two parts and is refused, rather than being read as
    // job 12. '12:3:4' gives three parts and is refused too.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    const std::optional<qint64> job_id = parts.size() <= 2 ? parse_id(parts[0]) : std::nullopt;
    const std::optional<qint64> run_id = parts.size() == 2 ? parse_id(parts[1]) : std::nullopt;
    if (!job_id || (parts.size() == 2 && !run_id)) {
        print_err("\nInvalid job ID value '{}'\n", text);
        return STOP_FAILURE;
    }
    bool utc = false;
    while (has_argument(args) && is_flag(args.constFirst())) {
        if (match_option_value(args, QStringLiteral("--utc"), QStringLiteral("-u"), nullptr) != OPTION_MATCHED) {
            print_err("\nInvalid flag '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return STOP_FAILURE;
        }
        utc = true;
    }
    return run_id ? print_run(*job_id, *run_id, utc) : print_job(*job_id, utc);
}

Result JobPrint::print_job(qint64 job_id, bool utc)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    QJsonObject job;
    QJsonArray runs;
    try {
        job = rpc->get_job(job_id);
        runs = rpc->get_job_history(job_id);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nJOB:\n");
    const std::optional<int> columns = terminal_width();
    format_job_row(job, utc, columns);
    // The default state has mode 0, the one for a job that is only printed.
    print_job_details(job, JobFlagState(), utc);
    if (!runs.isEmpty()) {
        print_out("\nHISTORY:\n");
        format_history_row(QJsonObject(), utc, columns);
        for (const QJsonValue& run : runs)
            format_history_row(run.toObject(), utc, columns);
    }
    return CONTINUE;
}

Result JobPrint::print_run(qint64 job_id, qint64 run_id, bool utc)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    QJsonObject run;
    try {
        // The returned job is not used; the call is made so that a refused job ID ends in the
        // handler below before the run is looked up.
        rpc->get_job(job_id);
        run = rpc->get_task(run_id);
    } catch (const DaemonError& e) {
        // The daemon refused the job or the run: to the user, no such run of the job.
        VLOG(VLogger::Info, "ERROR: {}\n", e.what());
        print_err("No job with the ID {}:{}\n", job_id, run_id);
        return STOP_FAILURE;
    } catch (const VException& e) {
        // The daemon was not reached, or its reply could not be read: that, not a missing run.
        return failed(e);
    }
    // get_task is given the run ID alone, so the reply has to be matched with the job here. For
    // '12:7', a run 7 whose job_id is 9 is reported in the same words as a run that the daemon
    // refused.
    if (json_to_int64(run.value(QStringLiteral("job_id"))) != job_id) {
        print_err("No job with the ID {}:{}\n", job_id, run_id);
        return STOP_FAILURE;
    }
    print_out("\nHISTORY:\n");
    format_history_row(run, utc, terminal_width());
    print_run_details(run, utc);
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
