/*
 * Both values come from the daemon's configuration, the size limit converted from MiB to
 * characters.
 */
#include "kite_mq_args.h"

#include <iappconfig.h>
#include <ox_data_bound.h>
#include <vexception.h>

#include <VLogger.h>


namespace KiteMQ {

bool Args::load(VornPHPX::IAppConfig* config)
{
    try {
        // Stays set even when reading the bound below throws.
        application_name = config->applicationName();
        max_request_data_chars = Orrery::DataBound::chars(Orrery::DataBound::configuredMiB(config->configFile()));
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

void Args::print_config(std::ostream& /*out*/) const {}

} // namespace KiteMQ
