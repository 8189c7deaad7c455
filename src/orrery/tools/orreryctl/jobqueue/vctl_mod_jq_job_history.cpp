/*
 * Turns the arguments of the history command into one request for a page of past runs and prints
 * the reply as a table. Arguments are consumed from the front: first an optional queue, then one
 * flag at a time, each recorded in a HistoryOptions value. Once the loop has ended, combinations
 * that exclude each other are refused, and the rest becomes a JSON filter sent with a count and a
 * cursor. The last step, shared with the run that takes no arguments, calls the daemon, prints the
 * rows and then the token for the next page.
 */
#include "vctl_mod_jq_job_history.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "orreryctl_time_range.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_job_format.h"
#include "vctl_mod_jq_rpc.h"

#include <rpcwire_cursor.h>
#include <vexception.h>

#include <QJsonArray>

namespace OrreryCtl::JQ {

namespace {

// The page size that the daemon uses when none is asked for.
constexpr int DEFAULT_LIMIT = 50;
constexpr int MAX_LIMIT = 999;

// Returns STOP_FAILURE so that a check can print its message and leave in one statement. A message
// without a {} leaves the empty default value unused.
Result refused(const char* format, const QString& value = QString())
{
    print_to(stderr, format, value);
    return STOP_FAILURE;
}

// The parsed command line of one history page.
struct HistoryOptions {
    // An invalid QVariant means that no queue was named; execute then filters by queue 0 unless a
    // job or all queues were asked for.
    QVariant queue;
    std::optional<qint64> job_id;
    bool all_queues = false;
    bool utc = false;
    int limit = DEFAULT_LIMIT;
    QString cursor;
    TimeRange range;
    // One entry for each outcome flag in command-line order; a repeated flag adds its text again.
    // While empty, no status goes into the filter.
    QJsonArray statuses;
};

// "--cursor VALUE" (the next argument, whatever it looks like) or "--cursor=VALUE"; no value when
// the argument is no cursor option.
std::optional<Result> take_cursor(QStringList& args, HistoryOptions& o)
{
    // This refers into the list, so it must not be read once the argument has been removed. The
    // list must hold at least one argument here, which the loop in execute checks.
    const QString& first = args.constFirst();
    QString value;
    if (first == QLatin1String("--cursor")) {
        args.removeFirst();
        if (args.isEmpty())
            return refused("\nOption '--cursor' requires a value\n");
        value = args.takeFirst();
    } else if (first.startsWith(QLatin1String("--cursor="))) {
        // The prefix is 9 characters long, so '--cursor=c12' leaves 'c12', and the step below
        // makes it '12'.
        value = args.takeFirst().mid(9);
    } else {
        return std::nullopt;
    }
    // The tool prints the token after a "c".
    if (value.startsWith(QLatin1Char('c')))
        value.remove(0, 1);
    if (value.isEmpty())
        return refused("\nEmpty cursor value\n");
    // The token is decoded only to test it; the text itself is what goes to the daemon.
    if (!RpcWire::Cursor::decode(value, -1))
        return refused("\nInvalid cursor value\n");
    o.cursor = value;
    return STOP_SUCCESS;
}

// One option of the loop: 257 taken, 256 refused, 0 none of them.
Result take_option(QStringList& args, HistoryOptions& o)
{
    const auto flag = [&](const char* long_name, const char* short_name) {
        return match_option_value(args, QLatin1String(long_name), short_name ? QLatin1String(short_name) : QString(),
                                  nullptr) == OPTION_MATCHED;
    };
    // The value of an option, or the result to return: missing (256) or not this option (0).
    QString value;
    // Leaves the option's text in the shared 'value', which is meaningful only right after
    // STOP_SUCCESS. CONTINUE tells the caller to try the next option.
    const auto valued = [&](const char* long_name, const char* short_name) -> Result {
        const Result r = match_option_value(args, QLatin1String(long_name),
                                            short_name ? QLatin1String(short_name) : QString(), &value);
        return r == OPTION_MISSING_VALUE ? STOP_FAILURE : r == OPTION_MATCHED ? STOP_SUCCESS : CONTINUE;
    };
    const auto outcome = [&](const char* long_name, const char* status) {
        if (!flag(long_name, nullptr))
            return false;
        o.statuses.append(QLatin1String(status));
        return true;
    };

    if (flag("--all-queues", "-a")) {
        o.all_queues = true;
        return STOP_SUCCESS;
    }
    if (flag("--sort-time", "-t"))
        return STOP_SUCCESS;
    if (const Result r = valued("--job", "-j"); r != CONTINUE) {
        if (r == STOP_FAILURE)
            return r;
        const std::optional<qint64> id = parse_int64(value);
        if (!id || *id < 1)
            return refused("\nInvalid job ID value '{}'\n", value);
        o.job_id = id;
        return STOP_SUCCESS;
    }
    if (flag("--utc", "-u")) {
        o.utc = true;
        return STOP_SUCCESS;
    }
    // The chain stops at the first match, so one call takes one argument: '--completed --failed'
    // needs two passes of the loop and gives the statuses 'succeeded' and 'failed'.
    if (outcome("--completed", "succeeded") || outcome("--failed", "failed") || outcome("--deleted", "deleted") ||
        outcome("--unknown", "unknown"))
        return STOP_SUCCESS;
    if (const Result r = valued("--limit", nullptr); r != CONTINUE) {
        if (r == STOP_FAILURE)
            return r;
        // Parsed as 64 bits and checked against 1 to 999 first, so the cast to int below cannot
        // lose digits.
        const std::optional<qint64> limit = parse_int64(value);
        if (!limit || *limit < 1 || *limit > MAX_LIMIT)
            return refused("\nInvalid limit value '{}'\n", value);
        o.limit = int(*limit);
        return STOP_SUCCESS;
    }
    if (const std::optional<Result> r = take_cursor(args, o))
        return *r;
    // The range's own checks print why a value is refused.
    const auto ranged = [&](const char* long_name, const char* short_name, bool (TimeRange::*set)(const QString&)) {
        // A missing value or another option passes straight through. Only a matched option reaches
        // the setter, and a false result from that ends the command.
        const Result r = valued(long_name, short_name);
        if (r != STOP_SUCCESS)
            return r;
        return (o.range.*set)(value) ? STOP_SUCCESS : STOP_FAILURE;
    };
    if (const Result r = ranged("--time-from", "-F", &TimeRange::set_from); r != CONTINUE)
        return r;
    if (const Result r = ranged("--time-to", "-T", &TimeRange::set_to); r != CONTINUE)
        return r;
    if (const Result r = ranged("--date", "-D", &TimeRange::set_date); r != CONTINUE)
        return r;
    // Nothing matched and the argument is still first in the list, which lets execute name it in
    // its message.
    return CONTINUE;
}

} // namespace

JobHistory::JobHistory(Command* parent) : SubCommand(parent, QStringLiteral("history"), QStringLiteral("List job history")) {}

void JobHistory::print_help()
{
    // {0} to {2} form the command path and {3} is DEFAULT_LIMIT, so the text follows the constant.
    // The numbers depend on the argument order below.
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

Result JobHistory::execute(QStringList& args)
{
    HistoryOptions o;
    const std::optional<QVariant> queue = take_queue(args);
    if (!queue)
        return STOP_FAILURE;
    o.queue = *queue;
    // Relies on a taken option being removed from the list, or the loop would not advance. An
    // argument without a leading '-' ends it and stays in the list.
    while (has_argument(args) && args.constFirst().startsWith(QLatin1Char('-'))) {
        const Result r = take_option(args, o);
        if (r == STOP_FAILURE)
            return r;
        if (r == CONTINUE) {
            print_err("\nInvalid flag '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return STOP_FAILURE;
        }
    }
    if (o.queue.isValid() && o.all_queues)
        return refused("\nFlags '--all-queues' and 'QUEUE' are mutually exclusive\n");
    if (o.queue.isValid() && o.job_id)
        return refused("\nFlags '--job' and 'QUEUE' are mutually exclusive\n");
    if (o.all_queues && o.job_id)
        return refused("\nFlags '--all-queues' and '--job' are mutually exclusive\n");

    // Queue, job and all queues exclude each other by now, so at most one of 'queue' and 'job_id'
    // is set. For example, '--failed' alone gives queue 0 and the status list with 'failed', while
    // '-j 7' gives only the job_id 7.
    QJsonObject filter;
    if (o.queue.isValid())
        filter.insert(QStringLiteral("queue"), queue_id_to_json(o.queue));
    else if (o.job_id)
        filter.insert(QStringLiteral("job_id"), *o.job_id);
    else if (!o.all_queues)
        filter.insert(QStringLiteral("queue"), 0);
    if (!o.statuses.isEmpty())
        filter.insert(QStringLiteral("status"), o.statuses);
    // Must come before the emptiness test below: with '--all-queues' a time range may be the only
    // thing in the filter.
    o.range.add_to(filter);
    QJsonObject params{{QStringLiteral("count"), o.limit}, {QStringLiteral("cursor"), o.cursor}};
    if (!filter.isEmpty())
        params.insert(QStringLiteral("filter"), filter);
    return list(params, o.utc);
}

// Sends no count, which leaves the page size to the daemon; execute sends 50 when '--limit' is
// absent.
Result JobHistory::run()
{
    return list(QJsonObject{{QStringLiteral("filter"), QJsonObject{{QStringLiteral("queue"), 0}}},
                            {QStringLiteral("cursor"), QString()}},
                false);
}

Result JobHistory::list(const QJsonObject& params, bool utc)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    JobHistoryPage page;
    try {
        page = rpc->get_job_history(params);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nHISTORY:\n");
    // Measured once, so that the header and the rows share one layout.
    const std::optional<int> columns = terminal_width();
    format_history_row(QJsonObject(), utc, columns);
    for (const QJsonValue& run : page.tasks)
        format_history_row(run.toObject(), utc, columns);
    // The leading c is the one that take_cursor strips, so the token can be given to '--cursor' as
    // printed: 'c12' goes back to the daemon as '12'. Standard error keeps it out of a redirected
    // table.
    if (!page.next_cursor.isEmpty())
        print_err("next cursor: c{}\n", printable(page.next_cursor));
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
