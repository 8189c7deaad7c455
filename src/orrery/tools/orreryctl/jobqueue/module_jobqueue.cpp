#include "module_jobqueue.h"

namespace OrreryCtl {

ModuleJobQueue::ModuleJobQueue(App* app) : Module(app, QStringLiteral("jobqueue"), QStringLiteral("Manage the Orrery Job Queue")) {}

void ModuleJobQueue::print_help()
{
    print_help_layout("\nManage the Orrery Job Queue\n\nUSAGE:\n  {0} {1} <command> [<subcommand>] [<flags>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
