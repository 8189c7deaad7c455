/*
 * Puts together the job queue part of the tool: the constructor registers one client and the three
 * commands that use it, and the help wraps the command list in its texts.
 */
#include "module_jobqueue.h"

#include "vctl_mod_jq_job.h"
#include "vctl_mod_jq_queue.h"
#include "vctl_mod_jq_rpc.h"
#include "vctl_mod_jq_timezones.h"

namespace OrreryCtl {

ModuleJobQueue::ModuleJobQueue(App* app) : Module(app, QStringLiteral("jobqueue"), QStringLiteral("Manage the Orrery Job Queue"))
{
    // The add and update commands look the client up under exactly this name, so a change here
    // must be made there too.
    add_interface(QStringLiteral("jobqueue"), new JQ::Rpc(app));
    add_command(new JQ::Queue(this));
    add_command(new JQ::Job(this));
    add_command(new JQ::Timezones(this));
}

void ModuleJobQueue::print_help()
{
    print_help_layout("\nManages Orrery Job Queue queues and jobs.\n\nUSAGE:\n  {0} {1} <command> [<flags>]\n\nCOMMANDS:\n",
                      "\nRun '{0} {1} <command> --help' for more information on a command.\n"
                      "\nThe Orrery daemon must be running for these commands to work.\n"
                      "\nQUEUE IDENTIFIERS:\n"
                      "\nCommands that use queue identifiers to specify the queue to operate on, accept\n"
                      "either the queue name or the numeric queue ID value. In case of ambiguity, the\n"
                      "queue identifier can be prefixed with 'name:' or 'id:' to specify the type of the\n"
                      "identifier.\n");
}

} // namespace OrreryCtl
