#include "kite_mq_args.h"

#include <iappconfig.h>
#include <vexception.h>

#include <VLogger.h>

namespace KiteMQ {

bool Args::load(VornPHPX::IAppConfig* config)
{
    try {
        application_name = config->applicationName();
        // Nothing is read from the file: the feed has no directives.
        (void)config->configFile();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

void Args::print_config(std::ostream& /*out*/) const {}

} // namespace KiteMQ
