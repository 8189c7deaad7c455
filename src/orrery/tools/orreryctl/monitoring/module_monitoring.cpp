#include "module_monitoring.h"

namespace OrreryCtl {

ModuleMonitoring::ModuleMonitoring(App* app) : Module(app, QStringLiteral("monitoring"), QStringLiteral("Manage the Orrery monitoring")) {}

void ModuleMonitoring::print_help()
{
    print_help_layout("\nManage the Orrery monitoring\n\nUSAGE:\n  {0} {1} <command> [<subcommand>] [<flags>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
