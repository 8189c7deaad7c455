/*
 * Turns one ID argument into a printed issue or event. The ID is split into an issue and an event
 * number, the options behind it are read, and the event number decides which of the two printing
 * methods runs. Both fetch from the daemon through the monitoring client and turn a VException
 * from it into a message on standard error and a failed command.
 */
#include "vctl_mod_mon_history_print.h"

#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_mon_format.h"
#include "vctl_mod_mon_rpc.h"

#include <vexception.h>

namespace OrreryCtl::Mon {

namespace {

// Ids below 1 are refused in execute, so -1 can stand for text that is no number.
qint64 id_or_none(const QString& text)
{
    return parse_int64(text).value_or(-1);
}

Result failed(const VException& e)
{
    print_err("\n{}\n", e.what());
    return STOP_FAILURE;
}

} // namespace

std::pair<qint64, qint64> parse_issue_event_id(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() == 1)
        return {id_or_none(parts.at(0)), -1};
    if (parts.size() == 2) {
        const std::optional<qint64> event = parse_int64(parts.at(1));
        // A bad event part voids the issue number as well: "12:x" is refused instead of being
        // shown as issue 12.
        if (!event)
            return {-1, -1};
        return {id_or_none(parts.at(0)), *event};
    }
    return {-1, -1};
}

HistoryPrint::HistoryPrint(Command* parent)
    : SubCommand(parent, QStringLiteral("print"), QStringLiteral("Print monitoring event details"))
{
    add_alias(QStringLiteral("show"));
}

void HistoryPrint::print_help()
{
    print_help_text("\nPrint monitoring issue or event details.\n"
                    "\n  {0} {1} {2} print|show ID\n"
                    "       [-f,--full]\n"
                    "       [-u,--utc]\n"
                    "\nID is the issue or event identifier. A single number is an issue ID, and a\n"
                    "number followed by a colon and another number is an event ID.\n"
                    "\n  --full\n"
                    "\n    Print full event details that include server variables when available.\n"
                    "\n  --utc\n"
                    "\n    Display the time in UTC using the '--utc' option.\n"
                    "\nEXAMPLES:\n"
                    "\nPrint the details of the monitoring issue with ID 12345:\n"
                    "\n> {0} {1} {2} print 12345\n");
}

Result HistoryPrint::execute(QStringList& args)
{
    // The ID has to stand before the options, so "--utc 12" ends here, and so does a negative
    // number.
    if (args.isEmpty() || args.constFirst().startsWith(QLatin1Char('-'))) {
        print_err("\nSubcommand '{}' requires an event ID value\n", name());
        return STOP_FAILURE;
    }
    const QString id = args.takeFirst();
    const auto [issue_id, event_id] = parse_issue_event_id(id);
    // One positive part is enough: "12" gives (12, -1) and ":345" gives (-1, 345), while "0" gives
    // (0, -1) and is refused.
    if (issue_id < 1 && event_id < 1) {
        print_err("\nInvalid ID value '{}'\n", id);
        return STOP_FAILURE;
    }
    bool utc = false;
    bool full = false;
    // Stops at "--" or at the first word without a dash; what follows stays in args for the
    // caller.
    while (!args.isEmpty() && args.constFirst() != QLatin1String("--") && args.constFirst().startsWith(QLatin1Char('-'))) {
        if (match_option_value(args, QStringLiteral("--utc"), QStringLiteral("-u"), nullptr) == OPTION_MATCHED) {
            utc = true;
        } else if (match_option_value(args, QStringLiteral("--full"), QStringLiteral("-f"), nullptr) == OPTION_MATCHED) {
            full = true;
        } else {
            print_err("\nInvalid option '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return STOP_FAILURE;
        }
    }
    return event_id >= 1 ? print_event(issue_id, event_id, utc, full) : print_issue(issue_id, utc, full);
}

Result HistoryPrint::print_issue(qint64 issue_id, bool utc, bool full)
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    QJsonObject issue;
    try {
        issue = rpc->get_issue(issue_id);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nISSUE:\n");
    print_issue_row(issue, utc, false);
    print_event_details(issue, utc, full);
    // With a count of 0 or 1 the details above are the whole output, and the second request is not
    // made.
    if (json_to_int64(issue.value(QLatin1String("count"))) <= 1)
        return CONTINUE;
    QJsonArray events;
    try {
        events = rpc->get_events(issue_id);
    } catch (const VException& e) {
        // The issue is already on standard output by now; the command still counts as failed.
        return failed(e);
    }
    print_out("\nEVENTS:\n");
    for (const QJsonValue& event : events)
        print_event_row(event.toObject(), utc, false);
    return CONTINUE;
}

Result HistoryPrint::print_event(qint64 issue_id, qint64 event_id, bool utc, bool full)
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    QJsonObject event;
    try {
        event = rpc->get_event(event_id);
    } catch (const VException& e) {
        return failed(e);
    }
    // The request carries the event number alone, so the issue part is compared with the reply:
    // "12:345" fails when event 345 belongs to issue 13. Without an issue part the check is
    // skipped.
    if (issue_id >= 1 && json_to_int64(event.value(QLatin1String("issue_id"))) != issue_id) {
        print_err("\nNo event with the ID {}:{}\n", issue_id, event_id);
        return STOP_FAILURE;
    }
    print_out("EVENT:\n");
    print_event_row(event, utc, true);
    print_event_details(event, utc, full);
    return CONTINUE;
}

} // namespace OrreryCtl::Mon
