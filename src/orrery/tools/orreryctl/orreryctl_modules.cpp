/*
 * Builds the tool's modules on the heap, gives each one the address of the same App and passes it
 * to that App; no pointer is kept or deleted here afterwards.
 */
#include "orreryctl_modules.h"

#include "orreryctl_app.h"

#include "access/module_access.h"
#include "database/module_database.h"
#include "fleet/module_fleet.h"
#include "help/module_help.h"
#include "jobqueue/module_jobqueue.h"
#include "monitoring/module_monitoring.h"

namespace OrreryCtl {

void add_modules(App& app)
{
    app.add_module(new ModuleHelp(&app));
    app.add_module(new ModuleAccess(&app));
    app.add_module(new ModuleDatabase(&app));
    app.add_module(new ModuleFleet(&app));
    app.add_module(new ModuleJobQueue(&app));
    app.add_module(new ModuleMonitoring(&app));
}

} // namespace OrreryCtl
