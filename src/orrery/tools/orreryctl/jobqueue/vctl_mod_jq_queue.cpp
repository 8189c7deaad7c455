/*
 * Builds the `queue` command with its help texts and lists, prints, suspends and activates queues
 * through the daemon's RPC client. Each subcommand works in two layers: execute() turns the
 * arguments into a selector or an all-queues choice, then a second method gets the client, makes
 * the calls and prints the outcome. A selector is a QVariant, and an invalid one means the default
 * queue. The RPC calls sit in try blocks, so a VException ends the method with the result of
 * failed() before a success message can appear. Suspending, unlike activating, also waits for the
 * new state to be reached.
 */
#include "vctl_mod_jq_queue.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_queue_edit.h"
#include "vctl_mod_jq_queue_format.h"
#include "vctl_mod_jq_queue_transfer.h"
#include "vctl_mod_jq_rpc.h"

#include <VLogger.h>
#include <vexception.h>

#include <QJsonArray>

#include <optional>

namespace OrreryCtl::JQ {

namespace {

// Every wait for a suspension is this long.
constexpr int SUSPEND_WAIT_SECONDS = 300;
const char* const CLIENT_LABEL = "JobQueue";

// The placeholders are numbered because HELP_TRAILER repeats the same three values, the words
// typed before SUBCOMMAND, in each of its examples.
const char* const HELP_HEADER = "\nManages Orrery Job Queue queues.\n\nUSAGE:\n  {0} {1} {2} SUBCOMMAND [FLAGS]\n\nSUBCOMMANDS:\n";

const char* const HELP_TRAILER =
    REFERENCE_COMMAND_TRAILER_START
    "\nEXAMPLES:\n"
    "\n  Add a queue named 'Background Jobs' with the normal priority and CLI jobs by default:\n"
    "  > {0} {1} {2} add 'Background Jobs' --priority normal --job-type cli\n"
    "\n  Add a queue named 'Nightly Jobs' whose recurring jobs follow New York local time by default:\n"
    "  > {0} {1} {2} add 'Nightly Jobs' --job-timezone America/New_York\n"
    "\n  Print the details of the queue 'Background Jobs':\n"
    "  > {0} {1} {2} print 'Background Jobs'\n"
    "\n  Suspend the queue 'Background Jobs':\n"
    "  > {0} {1} {2} suspend 'Background Jobs'\n"
    "\n  Activate the queue 'Background Jobs':\n"
    "  > {0} {1} {2} activate 'Background Jobs'\n"
    "\n  Rename the queue 'Background Jobs' to 'Background Tasks':\n"
    "  > {0} {1} {2} update 'Background Jobs' --name 'Background Tasks'\n"
    "\n  Suspend and remove the queue 'Background Tasks':\n"
    "  > {0} {1} {2} remove 'Background Tasks' --suspend\n"
    "\n";

// The limits quoted here are enforced elsewhere: 'less than 2147484' restates MAX_SECONDS and the
// numeric table of parse_job_default_flags(). A changed range, accepted name or flag has to be
// changed in both places, and also in the short usage of add and update.
const char* const FLAGS_TEXT =
    "\nFLAGS:\n\n"
    "  -a,--all-queues\n\n"
    "    Apply the command (e.g. 'suspend' or 'activate') to all queues.\n\n"
    "  -f,--file <filename>\n\n"
    "    Specify the JSON file name for 'export' and 'import' sub-commands.\n\n"
    "  --job-http-content-type json|url-encoded|vorn-server\n\n"
    "    Set the default HTTP content type for HTTP PUT and POST jobs added to this queue:\n"
    "    'json' - application/json;\n"
    "    'url-encoded' - application/x-www-form-urlencoded;\n"
    "    'vorn-server' - compatible with Vorn Server: the request body is encoded in JSON,\n"
    "    but the 'Content-Type' header is set to 'application/x-www-form-urlencoded'.\n\n"
    "  --job-http-method get|post|put\n\n"
    "    Set the default HTTP method for HTTP jobs added to this queue.\n\n"
    "  --job-max-retries <count>\n\n"
    "    Set the default maximum retry count for jobs added to this queue. The value must\n"
    "    be a positive integer value including zero.\n\n"
    "  --job[-no]-persist\n\n"
    "    Set the default persistence of jobs added to this queue. Persisted jobs are never\n"
    "    deleted during the database cleanup; use with care.\n\n"
    "  --job-persist-output yes|no|error\n\n"
    "    Set the default output persistence mode for jobs added to this queue: 'yes'\n"
    "    persists the job output, 'no' does not, and 'error' persists it only if the job\n"
    "    fails.\n\n"
    "  --job-priority urgent|high|normal|low\n\n"
    "    Set the default priority for jobs added to this queue. The priority decides the\n"
    "    processing order of jobs when all other conditions are equal.\n\n"
    "  --job-retry-delay <seconds>\n\n"
    "    Set the default retry delay in seconds for jobs added to this queue. The value\n"
    "    must be a positive integer value including zero and less than 2147484.\n\n"
    "  --job-retry-algo fixed-delay|linear-backoff|exponential-backoff|exponential-jitter|decorrelated-jitter\n\n"
    "    Set the default retry delay algorithm for jobs added to this queue:\n"
    "    'fixed-delay' - fixed delay;\n"
    "    'linear-backoff' - base_delay*attempt;\n"
    "    'exponential-backoff' - base_delay*2^(attempt-1);\n"
    "    'exponential-jitter' - (base_delay*2^(attempt-1))/2 + random(0, (base_delay*2^(attempt-1))/2);\n"
    "    'decorrelated-jitter' - random(base_delay, previous_delay*3).\n\n"
    "  --job-max-retry-delay <seconds>\n\n"
    "    Set the default retry delay cap in seconds for jobs added to this queue. The value\n"
    "    must be a positive integer value greater than zero and less than 2147484.\n\n"
    "  --job-timeout <seconds>\n\n"
    "    Set the default timeout in seconds for jobs added to this queue. The value must be\n"
    "    a positive integer value greater than zero and less than 2147484.\n\n"
    "  --job-timezone <timezone>\n\n"
    "    Set the default time zone for recurring jobs added to this queue. The value must\n"
    "    be an IANA time zone identifier, like 'America/New_York', that the host system\n"
    "    knows about; the identifier is stored as given. Run '{0} {1} timezones' to list\n"
    "    the identifiers the daemon accepts.\n"
    "    Recurring jobs added to the queue without a time zone of their own inherit the\n"
    "    value; changing it does not affect the jobs already in the queue. Leaving the flag\n"
    "    out of an update leaves the default unchanged. The form '--job-timezone=' with an\n"
    "    empty value resets the default to the time zone given by the\n"
    "    'orreryd.jobqueue.timezone' configuration directive, which defaults to 'UTC'.\n\n"
    "  --job-type http|cli\n\n"
    "    Set the default type for jobs added to this queue.\n\n"
    "  --job[-no]-validate-ssl\n\n"
    "    Set the default SSL validation mode for HTTP jobs added to this queue:\n"
    "    'validate-ssl' enables SSL validation and does not allow self-signed certificates;\n"
    "    'no-validate-ssl' allows self-signed certificates, while other SSL errors are still\n"
    "    reported.\n\n"
    "  -n,--name <name>\n\n"
    "    Set the queue name.\n\n"
    "  -p,--priority urgent|high|normal|low\n\n"
    "    Set the queue priority. Higher-priority queues affect operating system scheduling\n"
    "    policies and run jobs more accurately on time, at the cost of more system\n"
    "    resources and possible queue starvation if abused.\n\n"
    "  --retry-mode blocking|reschedule\n\n"
    "    Set the queue retry mode.\n"
    "    'blocking' - the queue is blocked by a job waiting for its retry (default);\n"
    "    'reschedule' - the failed job is rescheduled and other jobs keep running.\n\n"
    "  -S,--suspend\n\n"
    "    Suspend the queue before removing or importing it.\n\n"
    "  -s,--suspended\n\n"
    "    Create the queue as suspended.\n\n"
    "  -y,--yes\n\n"
    "    Answer 'yes' to the confirmation prompts.\n\n";

// The arguments of suspend and activate: an optional QUEUE, then "-a"/"--all-queues"; no value
// when the arguments are good, the result to return otherwise.
std::optional<Result> parse_toggle_arguments(QStringList& args, const QString& subcommand, QVariant& queue, bool& all)
{
    // Two kinds of "nothing" must be kept apart here: no optional value means the argument was
    // refused, while a value holding an invalid QVariant means that no queue was named.
    const std::optional<QVariant> taken = take_queue(args, stdout);
    if (!taken)
        return STOP_FAILURE;
    queue = *taken;
    // The loop ends at the first argument without a leading dash, which stays in the list for the
    // caller. A repeated '-a' is harmless because it only sets the same flag again.
    while (has_argument(args) && args.constFirst().startsWith(QLatin1Char('-'))) {
        const QString arg = args.takeFirst();
        if (arg != QLatin1String("-a") && arg != QLatin1String("--all-queues"))
            return invalid_subcommand_flag(arg, subcommand);
        all = true;
    }
    // The check comes after the loop because both facts are known only then. For example, 'suspend
    // Reports -a' yields a valid selector and all = true, and is refused before any call reaches
    // the daemon.
    if (queue.isValid() && all) {
        print_out("\nOptions '--all-queues' and 'QUEUE' are mutually exclusive\n");
        return STOP_FAILURE;
    }
    return std::nullopt;
}

} // namespace

// ---- queue ----

Queue::Queue(Module* module)
    : ReferenceCommand(module, QStringLiteral("queue"), QStringLiteral("Manage Orrery Job Queue queues"), HELP_HEADER,
                       HELP_TRAILER, {{"--help-flags", FLAGS_TEXT}}, stdout)
{
    // A subcommand becomes part of `queue` only by being constructed and added here. The first
    // four are implemented below; add, remove and update live in vctl_mod_jq_queue_edit.cpp.
    add_command(new QueueList(this));
    add_command(new QueuePrint(this));
    add_command(new QueueSuspend(this));
    add_command(new QueueActivate(this));
    add_command(new QueueAdd(this));
    add_command(new QueueRemove(this));
    add_command(new QueueUpdate(this));
    add_command(new QueueExport(this));
    add_command(new QueueImport(this));
}

// ---- list ----

QueueList::QueueList(Command* parent) : SubCommand(parent, QStringLiteral("list"), QStringLiteral("List all the queues")) {}

void QueueList::print_help()
{
    print_out("\n  list\n\n    List all the queues in the following format:\n\n    <id> <D(efault)?> <name> <status> <jobs>\n");
}

Result QueueList::execute(QStringList& args)
{
    // Anything else stays for the dispatcher, which takes it as the next subcommand.
    if (!args.isEmpty() && is_flag(args.constFirst()))
        return invalid_subcommand_flag(args.constFirst(), name());
    return list();
}

// Shared by execute() and run(), so the plain command and the one with arguments left over for the
// dispatcher give the same listing.
Result QueueList::list()
{
    // A null client ends the command with a failure and no message from this method. The other
    // methods that need the client follow the same rule.
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The queues are fetched before anything is printed, so a failed call leaves no heading
        // without a list under it.
        const QJsonArray queues = rpc->get_queues();
        print_out("\nQUEUES:\n");
        // An empty object goes through the same formatter ahead of the real queues, so this row
        // appears even when the daemon returns an empty array.
        format_queue_row(QJsonObject());
        for (const QJsonValue& queue : queues)
            format_queue_row(queue.toObject());
    } catch (const VException& e) {
        return failed(e);
    }
    return CONTINUE;
}

// ---- print ----

QueuePrint::QueuePrint(Command* parent) : SubCommand(parent, QStringLiteral("print"), QStringLiteral("Print queue details"))
{
    add_alias(QStringLiteral("show"));
}

void QueuePrint::print_help()
{
    print_out("\n  print|show [QUEUE]\n\n    Print the details of the default queue or the specified queue.\n");
}

Result QueuePrint::execute(QStringList& args)
{
    // This subcommand has no flags of its own, so a leading flag is refused here instead of being
    // tried as a queue selector.
    if (!args.isEmpty() && is_flag(args.constFirst()))
        return invalid_subcommand_flag(args.constFirst(), name());
    const std::optional<QVariant> queue = take_queue(args);
    // Only a missing optional is a failure. With no argument the optional holds an invalid
    // QVariant, which is passed on and selects the default queue.
    return queue ? print(*queue) : STOP_FAILURE;
}

Result QueuePrint::print(const QVariant& queue)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The one object fetched here feeds both the summary row and the details below it, so the
        // two parts always describe the same state of the queue.
        const QJsonObject details = rpc->get_queue(queue);
        print_out("\nQUEUE:\n");
        format_queue_row(details);
        print_queue_details(details);
    } catch (const VException& e) {
        return failed(e);
    }
    return CONTINUE;
}

// ---- suspend ----

QueueSuspend::QueueSuspend(Command* parent) : SubCommand(parent, QStringLiteral("suspend"), QStringLiteral("Suspend queue")) {}

void QueueSuspend::print_help()
{
    print_out("\n  suspend [QUEUE] [-a,--all-queues]\n\n    Suspend the default queue or the specified queue.\n\n"
              "    Suspend all queues if the '--all-queues' flag is specified.\n");
}

Result QueueSuspend::execute(QStringList& args)
{
    // Both variables keep these values when no argument is given, so a bare 'suspend' ends in
    // suspend_one() with an invalid selector, the same call that run() makes.
    QVariant queue;
    bool all = false;
    if (const std::optional<Result> refused = parse_toggle_arguments(args, name(), queue, all))
        return *refused;
    return all ? suspend_all() : suspend_one(queue);
}

// Works in up to three steps: request the suspension, ask whether it is already in effect, and
// wait only if it is not. The success message is printed when none of these steps has thrown.
Result QueueSuspend::suspend_one(const QVariant& queue)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        rpc->suspend_queue(queue);
        // A queue that is suspended at once skips both the notice and the wait.
        if (!rpc->is_queue_suspended(queue)) {
            print_out("Waiting for the queue to be suspended...\n");
            // Standard output may be buffered, for example when it goes to a pipe. Without the
            // flush the notice could stay unseen during a wait of up to 300 seconds.
            std::fflush(stdout);
            rpc->wait_queue_suspended(queue, SUSPEND_WAIT_SECONDS);
        }
    } catch (const VException& e) {
        return failed(e);
    }
    // The selector stays invalid for the default queue, so there is no identifier to describe and
    // a separate text is used.
    if (queue.isValid())
        print_out("\nQueue with the {} suspended.\n", describe_queue_id(queue));
    else
        print_out("\nDefault queue suspended.\n");
    return CONTINUE;
}

// Follows the same request, check and wait steps as suspend_one(), but with the calls that cover
// all queues together, so there is one wait of 300 seconds at most and not one for each queue.
Result QueueSuspend::suspend_all()
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        rpc->suspend_queues();
        if (!rpc->are_queues_suspended()) {
            print_out("Waiting for all queues to be suspended...\n");
            std::fflush(stdout);
            rpc->wait_queues_suspended(SUSPEND_WAIT_SECONDS);
        }
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nAll queues suspended.\n");
    return CONTINUE;
}

// ---- activate ----

QueueActivate::QueueActivate(Command* parent)
    : SubCommand(parent, QStringLiteral("activate"), QStringLiteral("Activate queue"))
{
    add_alias(QStringLiteral("resume"));
}

void QueueActivate::print_help()
{
    print_out("\n  activate|resume [QUEUE] [-a,--all-queues]\n\n    Activate the default queue or the specified queue.\n\n"
              "    Activate all queues if the '--all-queues' flag is specified.\n");
}

// Uses the same argument parser as suspend, so a change to the accepted forms in
// parse_toggle_arguments() affects both subcommands. Only the name passed for the refusal message
// differs.
Result QueueActivate::execute(QStringList& args)
{
    QVariant queue;
    bool all = false;
    if (const std::optional<Result> refused = parse_toggle_arguments(args, name(), queue, all))
        return *refused;
    return all ? activate_all() : activate_one(queue);
}

// A single call is enough here: unlike suspend_one(), nothing is polled or awaited afterwards, and
// the message means that the daemon accepted the call without an error.
Result QueueActivate::activate_one(const QVariant& queue)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        rpc->activate_queue(queue);
    } catch (const VException& e) {
        return failed(e);
    }
    if (queue.isValid())
        print_out("\nQueue with the {} activated.\n", describe_queue_id(queue));
    else
        print_out("\nDefault queue activated.\n");
    return CONTINUE;
}

// Takes no selector, because parse_toggle_arguments() has already refused a queue named together
// with the all-queues flag.
Result QueueActivate::activate_all()
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        rpc->activate_queues();
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nAll queues activated.\n");
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
