#include "module_database.h"

namespace OrreryCtl {

ModuleDatabase::ModuleDatabase(App* app) : Module(app, QStringLiteral("database"), QStringLiteral("Manage the Orrery database")) {}

void ModuleDatabase::print_help()
{
    print_help_layout("\nManage the Orrery database\n\nUSAGE:\n  {0} {1} <command> [<subcommand>] [<flags>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
