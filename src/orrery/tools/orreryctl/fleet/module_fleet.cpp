/*
 * Assembles the "fleet" module: the constructor registers one Rpc client made for the app and then
 * the commands, each made with this module as its parent, while print_help() supplies only the
 * introduction and usage line that head the command list.
 */
#include "module_fleet.h"

#include "vctl_mod_fleet_ini.h"
#include "vctl_mod_fleet_list.h"
#include "vctl_mod_fleet_print.h"
#include "vctl_mod_fleet_rpc.h"
#include "vctl_mod_fleet_watch.h"

namespace OrreryCtl {

ModuleFleet::ModuleFleet(App* app) : Module(app, QStringLiteral("fleet"), QStringLiteral("Manage PHP nodes and reported INI directives"))
{
    add_interface(QStringLiteral("fleet"), new Fleet::Rpc(app));
    add_command(new Fleet::List(this));
    add_command(new Fleet::Print(this));
    add_command(new Fleet::Watch(this));
    add_command(new Fleet::Ini(this));
}

void ModuleFleet::print_help()
{
    print_help_layout("\nInspect PHP nodes connected to the Orrery daemon and manage the tracked PHP INI\n"
                      "directives list.\n\nUSAGE:\n  {0} {1} <command> [<options>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
