/*
 * Lists stored monitoring issues and hosts the history subcommands. For a listing, execute turns
 * the options into one request object with an optional nested filter and passes it to list, which
 * asks the daemon, sorts if wanted and prints a table. Sorting, UTC display and colour are handled
 * here and are not part of the request. Invalid options stop the command before the daemon is
 * asked.
 */
#include "vctl_mod_mon_history.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "orreryctl_time_range.h"
#include "vctl_mod_mon_format.h"
#include "vctl_mod_mon_history_print.h"
#include "vctl_mod_mon_rpc.h"

#include <mon_names.h>

#include <vexception.h>

#include <algorithm>
#include <limits>

namespace OrreryCtl::Mon {

namespace {

constexpr char HEAD[] = "\nShow monitoring issues history.\n\nUSAGE:\n  {0} {1} {2} <subcommand> [<options>]\n\nSUBCOMMANDS:\n";

// A matched option with its value, or the matcher's verdict to pass on.
enum class Match { No, Yes, Failed };

// Folds the matcher's result into three cases so that the option chain can stop at the first one
// that is not No. Flags pass a null value pointer, and options without a short form pass an empty
// short name.
Match match(QStringList& args, const char* long_name, const char* short_name, QString* value)
{
    const Result r = match_option_value(args, QLatin1String(long_name), QLatin1String(short_name), value);
    if (r == OPTION_MATCHED)
        return Match::Yes;
    return r == OPTION_MISSING_VALUE ? Match::Failed : Match::No;
}

} // namespace

History::History(Module* module) : Command(module, QStringLiteral("history"), QStringLiteral("Show monitoring history"))
{
    add_command(new HistoryList(this));
    add_command(new HistoryPrint(this));
}

void History::print_head() const
{
    // The text is a format string: the numbered fields are filled in when it is printed, and a
    // literal brace has to be doubled, as in the help of the list subcommand.
    print_help_text(HEAD);
}

void History::print_help()
{
    print_head();
    for (Command* child : children())
        child->print_help();
}

// Without a subcommand only the heading and the names of the subcommands are shown; print_help
// prints the full help of each child instead.
Result History::run()
{
    print_head();
    print_child_names();
    print_help_text("\nRun '{0} {1} {2} --help' for more information.\n"
                    "\nThe Orrery daemon must be running for these commands to work.\n");
    return STOP_SUCCESS;
}

HistoryList::HistoryList(Command* parent) : SubCommand(parent, QStringLiteral("list"), QStringLiteral("List monitoring history"))
{
}

void HistoryList::print_help()
{
    print_help_text("\nList monitoring issues.\n"
                    "\n  {0} {1} {2} list [-t,--types TYPE[,TYPE...]]\n"
                    "       [-c,--critical]\n"
                    "       [-w,--warning]\n"
                    "       [-n,--notice]\n"
                    "       [-F,--time-from TIME]\n"
                    "       [-T,--time-to TIME]\n"
                    "       [-D,--date DATE]\n"
                    "       [--name NAME]\n"
                    "       [--limit COUNT]\n"
                    "       [--last-id ID]\n"
                    "       [-u,--utc]\n"
                    "       [-s,--sort {{id|time}}]\n"
                    "       [--help-types]\n"
                    "\n  --types TYPE[,TYPE...]\n"
                    "\n    Filter by one or more event types separated by commas. Run with '--help-types'\n"
                    "    to list the event types.\n"
                    "\n  --critical,--warning,--notice\n"
                    "\n    Filter by issue severity.\n"
                    "\n  --time-from TIME,--time-to TIME,--date DATE\n"
                    "\n    Filter by the time of the issue's latest event. TIME is in the ISO 8601 extended\n"
                    "    format 'YYYY-MM-DD[ HH:mm:ss[<TZ>]]' (a 'T' may stand for the blank), where TZ is\n"
                    "    '+HH:mm' or 'Z' for UTC. The time part defaults to '00:00:00' for '--time-from'\n"
                    "    and to the end of the day for '--time-to'; a time without seconds ends with its\n"
                    "    minute. '--date' takes 'YYYY-MM-DD' and covers that day from its beginning to its\n"
                    "    end in the local time zone, which the 'TZ' environment variable can override.\n"
                    "\n  --name NAME\n"
                    "\n    Filter by the rule name: a partial match of the rule name; letter case as the\n"
                    "    database compares, '%' matches any text and '_' any one character.\n"
                    "\n  --limit COUNT,--last-id ID\n"
                    "\n    Limit the number of issues (1 to 999) and continue from the last seen issue ID.\n"
                    "    By default the latest 50 issues are listed.\n"
                    "\n  --utc\n"
                    "\n    Display the time in UTC.\n"
                    "\n  --sort {{id|time}}\n"
                    "\n    Sort the issues by ID or by time, latest first. The default is by ID.\n"
                    "\nEXAMPLES:\n"
                    "\nList warning and critical monitoring issues that occurred on the 1st of January 2021:\n"
                    "\n> {0} {1} {2} list --date 2021-01-01 --critical --warning\n");
}

Result HistoryList::run()
{
    // The defaults: no filter or limit in the request, the daemon's order and local time.
    return list(QJsonObject(), false, false);
}

Result HistoryList::execute(QStringList& args)
{
    QJsonObject params;
    QJsonObject filter;
    QJsonArray severities;
    TimeRange range;
    bool sort_by_time = false;
    bool utc = false;

    // Options end at "--" or at the first argument without a leading dash. These stay in args, and
    // the listing runs with what was read so far.
    while (!args.isEmpty() && args.constFirst() != QLatin1String("--") && args.constFirst().startsWith(QLatin1Char('-'))) {
        // Ends the command at once without asking the daemon; options read before it have no
        // effect.
        if (match_flag(args, QStringLiteral("--help-types"), nullptr) == OPTION_MATCHED) {
            print_event_types();
            return CONTINUE;
        }
        QString value;
        Match m = Match::No;
        // Tried in this order; a value that is missing or refused stops the command.
        if ((m = match(args, "--limit", "", &value)) != Match::No) {
            // Parsed before the match result is looked at, which does no harm: both branches below
            // require Yes, so the number is unused when the value was missing.
            const std::optional<qint64> count = parse_int64(value);
            if (m == Match::Yes && (!count || *count < 1 || *count > 999)) {
                print_err("\nInvalid limit value '{}'\n", value);
                m = Match::Failed;
            } else if (m == Match::Yes) {
                // The bounds are inclusive: 1 and 999 are accepted, 0 and 1000 refused. Without
                // the option no count is sent.
                params.insert(QStringLiteral("count"), *count);
            }
        } else if ((m = match(args, "--last-id", "", &value)) != Match::No) {
            // Read as unsigned because IDs may exceed the signed range. 9223372036854775807 is
            // still sent as an exact integer; from 9223372036854775808 on a double is used, which
            // can hold only multiples of 2048 there.
            const std::optional<quint64> id = parse_uint64(value);
            if (m == Match::Yes && (!id || *id == 0)) {
                print_err("\nInvalid last ID value '{}'\n", value);
                m = Match::Failed;
            } else if (m == Match::Yes) {
                // Beyond the signed range only a double holds it.
                params.insert(QStringLiteral("last_id"), *id > quint64(std::numeric_limits<qint64>::max())
                                                             ? QJsonValue(double(*id))
                                                             : QJsonValue(qint64(*id)));
            }
        } else if ((m = match(args, "--types", "-t", &value)) != Match::No) {
            // A fresh array for each use: a repeated "--types" replaces the earlier list, whereas
            // the severity flags below add up.
            QJsonArray types;
            if (m == Match::Yes && !parse_event_types(value, types))
                m = Match::Failed;
            else if (m == Match::Yes)
                filter.insert(QStringLiteral("type"), types);
        } else if ((m = match(args, "--critical", "-c", nullptr)) != Match::No) {
            // Flags take no value, so there is no failure to handle here. "-c -w" collects both
            // names, and the array enters the filter after the loop.
            severities.append(QStringLiteral("critical"));
        } else if ((m = match(args, "--warning", "-w", nullptr)) != Match::No) {
            severities.append(QStringLiteral("warning"));
        } else if ((m = match(args, "--notice", "-n", nullptr)) != Match::No) {
            severities.append(QStringLiteral("notice"));
        } else if ((m = match(args, "--time-from", "-F", &value)) != Match::No) {
            // The three time options work on one shared range, which is written to the filter only
            // when all options are read.
            if (m == Match::Yes && !range.set_from(value))
                m = Match::Failed;
        } else if ((m = match(args, "--time-to", "-T", &value)) != Match::No) {
            if (m == Match::Yes && !range.set_to(value))
                m = Match::Failed;
        } else if ((m = match(args, "--date", "-D", &value)) != Match::No) {
            if (m == Match::Yes && !range.set_date(value))
                m = Match::Failed;
        } else if ((m = match(args, "--name", "", &value)) != Match::No) {
            if (m == Match::Yes)
                filter.insert(QStringLiteral("name"), value);
        } else if ((m = match(args, "--utc", "-u", nullptr)) != Match::No) {
            utc = true;
        } else if ((m = match(args, "--sort", "-s", &value)) != Match::No) {
            if (m == Match::Yes && value != QLatin1String("id") && value != QLatin1String("time")) {
                print_err("\nInvalid sort option '{}'\n", value);
                m = Match::Failed;
            } else if (m == Match::Yes) {
                // Assigned and not just set to true, so a later "--sort id" undoes an earlier
                // "--sort time".
                sort_by_time = value == QLatin1String("time");
            }
        } else {
            print_err("\nInvalid option '{}' for the subcommand '{}'\n", args.constFirst(), name());
            return STOP_FAILURE;
        }
        if (m == Match::Failed)
            return STOP_FAILURE;
    }

    // Has to come before the test for an empty filter, or a time range given alone would never
    // reach the request. For example, "--critical --limit 5" becomes a count of 5 and a filter
    // with the severity list ["critical"].
    range.add_to(filter);
    if (!severities.isEmpty())
        filter.insert(QStringLiteral("severity"), severities);
    if (!filter.isEmpty())
        params.insert(QStringLiteral("filter"), filter);
    return list(params, sort_by_time, utc);
}

// The parameters go to the daemon as they are; the other two arguments only affect how its answer
// is shown. With a limit, sorting by time therefore reorders just the issues returned.
Result HistoryList::list(const QJsonObject& params, bool sort_by_time, bool utc)
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    QJsonArray result;
    try {
        result = rpc->get_issues(params);
    } catch (const VException& e) {
        print_err("\n{}\n", e.what());
        return STOP_FAILURE;
    }
    // Copied into a list that the sort can rearrange. Entries that are not objects are dropped
    // here, as they would otherwise become rows of blanks and zeros or empty fields.
    QList<QJsonValue> issues;
    for (const QJsonValue& issue : result) {
        if (issue.isObject())
            issues.append(issue);
    }
    // Stable: issues of the same second keep the daemon's newest-first order.
    if (sort_by_time)
        std::stable_sort(issues.begin(), issues.end(), &later_issue_first);
    const bool colour = module()->app()->color();
    // The table is built whole and written once. With no issues it consists of the heading alone,
    // and the command still counts as successful.
    std::string table = "\n" + issue_header(utc);
    for (const QJsonValue& issue : issues)
        table += issue_row(issue.toObject(), utc, colour);
    std::fwrite(table.data(), 1, table.size(), stdout);
    return CONTINUE;
}

bool parse_event_types(const QString& text, QJsonArray& types)
{
    // Empty parts are skipped, so "a,,b" has two names, while "," has none and is refused.
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        print_err("\nNo event types specified\n");
        return false;
    }
    for (const QString& part : parts) {
        const QString name = part.trimmed();
        // Blanks around a name are allowed, and the trimmed form is what gets sent. Names before
        // an invalid one are already in the array when false is returned, so the caller must
        // discard it then, as execute does.
        if (Monitor::rule_type_from_string(name.toStdString()) == Monitor::RuleType::Invalid) {
            print_err("\nInvalid event type '{}'\n", part);
            return false;
        }
        types.append(name);
    }
    return true;
}

void print_event_types()
{
    print_out("\nEVENT TYPES:\n");
    // Walks the numeric values from the first type to the last, so the enum has to stay
    // consecutive; a type added outside these two ends is not listed.
    for (int type = Monitor::RuleType::SlowFunctionExec; type <= Monitor::RuleType::JqExecFailure; ++type)
        print_out("\t{}\n", Monitor::rule_type_to_string(type));
}

bool later_issue_first(const QJsonValue& a, const QJsonValue& b)
{
    // The comparison must be strict: for equal times it is false both ways, which std::stable_sort
    // requires. An issue without a numeric time counts as 0 and sorts behind those with a positive
    // time.
    return a.toObject().value(QLatin1String("time_sec")).toDouble() > b.toObject().value(QLatin1String("time_sec")).toDouble();
}

} // namespace OrreryCtl::Mon
