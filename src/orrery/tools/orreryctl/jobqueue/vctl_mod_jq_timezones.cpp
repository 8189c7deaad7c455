/*
 * Prints the time zone identifiers that the daemon accepts, filtered here and not by the daemon.
 * The execute method checks the arguments and passes at most one filter to list, which fetches the
 * complete list through the job queue client and prints the matches in the daemon's order.
 * Argument errors are found before the daemon is asked.
 */
#include "vctl_mod_jq_timezones.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_rpc.h"

#include <vexception.h>

namespace OrreryCtl::JQ {

Timezones::Timezones(Module* module)
    : Command(module, QStringLiteral("timezones"), QStringLiteral("List accepted timezone identifiers"))
{
    add_alias(QStringLiteral("timezone"));
}

void Timezones::print_help()
{
    print_to(stdout,
             "\nLists the timezone identifiers this Orrery daemon accepts.\n\nUSAGE:\n  {0} {1} {2} [FILTER]\n\n"
             "Prints one IANA timezone identifier per line. Every printed identifier is accepted\n"
             "by the '--timezone' flag of the 'job add' and 'job update' commands and by the\n"
             "'--job-timezone' flag of the 'queue add' and 'queue update' commands.\n\n"
             "The optional FILTER selects the identifiers that contain it, compared without\n"
             "regard to case:\n\n"
             "  {0} {1} {2} europe\n"
             "  {0} {1} {2} new_york\n\n"
             "The command exits with 1 when a FILTER is given and no identifier matches it.\n"
             "FILTER matches anywhere in an identifier, so a match does not mean that FILTER\n"
             "is itself a valid identifier: compare it with the printed value.\n\n"
             "Nothing but the identifiers is printed, so that the output can be piped:\n\n"
             "  {0} {1} {2} | grep -i tallinn\n\n"
             "The values are the timezone database of the host the daemon runs on, plus 'UTC',\n"
             "which is always accepted. They are not the same on every host: an identifier that\n"
             "one host knows can be missing on another. On a host without a timezone database\n"
             "'UTC' is the only value.\n\n"
             "The Orrery daemon must be running for this command to work.\n",
             module()->app()->program_name(), module()->name(), name());
}

Result Timezones::execute(QStringList& args)
{
    // Reading the first argument needs a non-empty list, which the caller must provide; run covers
    // the case without arguments.
    if (is_flag(args.constFirst())) {
        print_err("\nInvalid flag '{}' for the command '{}'\n", args.constFirst(), name());
        return STOP_FAILURE;
    }
    QString filter;
    if (has_argument(args))
        filter = args.takeFirst();
    // Whatever is left after the filter is refused, so "europe asia" stops at "asia" instead of
    // dropping it silently.
    if (has_argument(args)) {
        print_err("\nUnexpected argument '{}' for the command '{}'\n", args.constFirst(), name());
        return STOP_FAILURE;
    }
    return list(filter);
}

Result Timezones::list(const QString& filter)
{
    Rpc* rpc = client_of(*this, "jobqueue");
    if (!rpc)
        return STOP_FAILURE;
    QStringList ids;
    try {
        ids = rpc->timezones();
    } catch (const VException& e) {
        return failed(e);
    }
    // Counts printed lines, not received ones: a filter that matches nothing must fail even when
    // the daemon sent a full list. An empty list without a filter fails the same way.
    int printed = 0;
    for (const QString& id : ids) {
        if (filter.isEmpty() || id.contains(filter, Qt::CaseInsensitive)) {
            // The filter was compared with the identifier as received; only the output goes
            // through printable.
            print_out("{}\n", printable(id));
            ++printed;
        }
    }
    if (printed == 0) {
        print_err("No timezone identifiers match '{}'\n", filter);
        return STOP_FAILURE;
    }
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
