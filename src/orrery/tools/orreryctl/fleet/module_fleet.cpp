#include "module_fleet.h"

namespace OrreryCtl {

ModuleFleet::ModuleFleet(App* app) : Module(app, QStringLiteral("fleet"), QStringLiteral("Manage PHP nodes and reported INI directives")) {}

void ModuleFleet::print_help()
{
    print_help_layout("\nManage PHP nodes and reported INI directives\n\nUSAGE:\n  {0} {1} <command> [<subcommand>] [<flags>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
