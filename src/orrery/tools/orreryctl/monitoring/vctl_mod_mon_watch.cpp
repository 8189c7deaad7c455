/*
 * Prints monitoring issues as the daemon reports them. The options become a name filter and a
 * severity mask, then run connects the client's signal, subscribes and blocks in the client's
 * event loop until that ends. Meanwhile each notification lands in the issue slot, which applies
 * the filters and prints a line if the issue is new or its count has changed. The last count per
 * issue is kept in printed_counts for that comparison.
 */
#include "vctl_mod_mon_watch.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_mon_format.h"
#include "vctl_mod_mon_rpc.h"

#include <mon_names.h>

#include <vexception.h>

namespace OrreryCtl::Mon {

namespace {

// The bits must agree with the flag column of the option table in execute. Any other severity gets
// 0 and so fails every mask that is set.
quint8 severity_flag(Monitor::Severity severity)
{
    switch (severity) {
    case Monitor::Severity::Critical:
        return 1;
    case Monitor::Severity::Warning:
        return 2;
    case Monitor::Severity::Notice:
        return 4;
    default:
        return 0;
    }
}

} // namespace

Watch::Watch(Module* module) : Command(module, QStringLiteral("watch"), QStringLiteral("Watch for monitoring events")) {}

void Watch::print_help()
{
    print_help_text("\nWatch for monitoring events.\n"
                    "\nUSAGE:\n  {0} {1} {2} [--name NAME] [-c,--critical] [-w,--warning] [-n,--notice] [-u,--utc]\n"
                    "\nConnects to the Orrery daemon and watches for monitoring events.\n"
                    "\nOPTIONS:\n"
                    "\n  --name NAME\n"
                    "\n    The NAME is a regular expression that is matched against the monitoring rule name.\n"
                    "    Only events that match the regular expression are displayed.\n"
                    "\n  --critical,--warning,--notice\n"
                    "\n    Filter by monitoring event severity with the '--critical', '--warning', or\n"
                    "    '--notice' options.\n"
                    "\n  --utc\n"
                    "\n    Display the time in UTC using the '--utc' flag.\n"
                    "\nThe daemon must be running for this command to work.\n"
                    "\nEXAMPLES:\n"
                    "\nWatch for monitoring events with names that contain 'Error' or 'Memory' and are\n"
                    "either critical or warning severity:\n"
                    "\n> {0} {1} {2} --name 'Error|Memory' --critical --warning\n");
}

Result Watch::execute(QStringList& args)
{
    static const struct {
        const char* long_name;
        const char* short_name;
        quint8 flag;
    } severities[] = {{"--critical", "-c", 1}, {"--warning", "-w", 2}, {"--notice", "-n", 4}};

    // Only this run's flags: the line was read once before, and the command may stand on it twice.
    name_filter.reset();
    severity_flags = 0;
    utc = false;

    while (!args.isEmpty()) {
        const QString first = args.constFirst();
        // The options end here; the remaining words stay in args for the caller.
        if (first == QLatin1String("--") || !first.startsWith(QLatin1Char('-')))
            break;
        QString pattern;
        const Result by_name = match_flag(args, QStringLiteral("--name"), &pattern);
        if (by_name == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (by_name == OPTION_MATCHED) {
            // A repeated --name replaces the earlier pattern, so the last one counts.
            name_filter.emplace(pattern);
            // An invalid QRegularExpression matches nothing, so without this check the watch would
            // run and stay silent.
            if (!name_filter->isValid()) {
                print_err("\nInvalid regular expression '{}': {}\n", pattern, name_filter->errorString());
                return STOP_FAILURE;
            }
            continue;
        }
        bool matched = false;
        for (const auto& s : severities) {
            if (match_option_value(args, QLatin1String(s.long_name), QLatin1String(s.short_name), nullptr) == OPTION_MATCHED) {
                // The severities add up: --critical --warning gives 1 | 2 = 3, and a notice is
                // then dropped because 3 & 4 is 0.
                severity_flags |= s.flag;
                matched = true;
                // One option per pass: args has moved on, and the remaining rows would be tried
                // against the next word.
                break;
            }
        }
        if (!matched && match_option_value(args, QStringLiteral("--utc"), QStringLiteral("-u"), nullptr) == OPTION_MATCHED) {
            utc = true;
            matched = true;
        }
        if (!matched) {
            print_err("\nInvalid option '{}' for the command '{}'\n", first, name());
            return STOP_FAILURE;
        }
    }
    return run();
}

Result Watch::run()
{
    Rpc* rpc = client_of(*this);
    if (!rpc)
        return STOP_FAILURE;
    // The direct connection runs the slot inside the blocking loop below. The unique one keeps a
    // second watch from connecting twice; Qt supports that for member functions, not for lambdas.
    connect(rpc, &Rpc::issue, this, &Watch::issue, Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    try {
        rpc->subscribe();
        // The width is measured on a sample in the chosen time zone, so that the headings stand
        // above their columns.
        const qsizetype width = format_date_time(QDateTime::currentDateTime(), utc).size();
        print_out("Watching for monitoring events. Cancel with Ctrl-C.\n\n");
        print_out("{:>10}  {:{}}  {:8}  {}\n", "ID", "Time", width, "Severity", "Name");
        // Output to a pipe is buffered, and the heading would otherwise not show while the loop
        // blocks.
        std::fflush(stdout);
        rpc->read_events();
        print_out("\n");
        rpc->unsubscribe();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    return CONTINUE;
}

void Watch::issue(const QJsonObject& params)
{
    const qint64 issue_id = json_to_int64(params.value(QLatin1String("issue_id")));
    const qint64 time_sec = json_to_int64(params.value(QLatin1String("time_sec")));
    const qint32 count = params.value(QLatin1String("count")).toInt();
    const QString severity_text = params.value(QLatin1String("severity")).toString();

    const Monitor::Severity severity = Monitor::severity_from_string(severity_text.toStdString());
    // Checked ahead of the filters, so an unknown severity is logged even when a filter would have
    // hidden the issue.
    if (severity == Monitor::Severity::None) {
        VLOG(VLogger::Warning, "Invalid severity value '{}'", printable(severity_text));
        return;
    }
    const QString name = params.value(QLatin1String("name")).toString();
    if (severity_flags != 0 && (severity_flags & severity_flag(severity)) == 0)
        return;
    // The pattern may match anywhere in the name: "Memory" finds "Low Memory" too.
    if (name_filter && !name_filter->match(name).hasMatch())
        return;

    // Filtered issues never get this far and are not remembered. A repeat with count 3 after 3 is
    // skipped, while 4 after 3 prints a new line.
    const auto known = printed_counts.find(issue_id);
    if (known != printed_counts.end()) {
        if (*known == count)
            return;
        *known = count;
    } else {
        printed_counts.insert(issue_id, count);
        // Bounds the memory of a long watch. An issue whose entry was dropped is printed again
        // even if its count is the same.
        if (printed_counts.size() > MAX_REMEMBERED)
            printed_counts.erase(printed_counts.begin());
    }

    const std::string line = fmt::format("{:>10}  {}  {:8}  {}\n", issue_id, format_epoch_seconds(time_sec, utc),
                                         printable(severity_text), printable(name));
    // The finished line goes in as an argument, never as the format, so braces in a rule name are
    // harmless. The style is put around it last and does not upset the column widths.
    if (module()->app()->color())
        print_out("{}", fmt::format(severity_style(severity_text), "{}", line));
    else
        print_out("{}", line);
    std::fflush(stdout);
}

} // namespace OrreryCtl::Mon
