/*
 * Assembles the monitoring module: the constructor registers its daemon client under the name
 * "monitoring", then adds the three commands, each given this module, and the help text is left to
 * the shared layout.
 */
#include "module_monitoring.h"

#include "vctl_mod_mon_history.h"
#include "vctl_mod_mon_rpc.h"
#include "vctl_mod_mon_rules.h"
#include "vctl_mod_mon_watch.h"

namespace OrreryCtl {

ModuleMonitoring::ModuleMonitoring(App* app) : Module(app, QStringLiteral("monitoring"), QStringLiteral("Manage the Orrery monitoring"))
{
    add_interface(QStringLiteral("monitoring"), new Mon::Rpc(app));
    add_command(new Mon::Rules(this));
    add_command(new Mon::Watch(this));
    add_command(new Mon::History(this));
}

void ModuleMonitoring::print_help()
{
    print_help_layout("\nManages the Orrery monitoring.\n\nUSAGE:\n  {0} {1} <command> [<options>]\n\nCOMMANDS:\n");
}

} // namespace OrreryCtl
