#include "module_access.h"

namespace OrreryCtl {

ModuleAccess::ModuleAccess(App* app) : Module(app, QStringLiteral("access"), QStringLiteral("Manage RBAC users, groups and roles")) {}

void ModuleAccess::print_help()
{
    print_help_layout("\nManage RBAC users, groups and roles\n\nUSAGE:\n  {0} {1} <command> [<subcommand>] [<flags>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
