#include "kite_mq_args.h"

#include <iappconfig.h>
#include <ox_data_bound.h>
#include <vexception.h>

#include <VLogger.h>

#include <algorithm>

namespace KiteMQ {

bool Args::load(VornPHPX::IAppConfig* config)
{
    try {
        application_name = config->applicationName();
        // The history checks its directive; a value it refuses stops its start.
        const int mib = config->configFile().value<int>(QString::fromLatin1(Orrery::DataBound::Directive),
                                                        Orrery::DataBound::DefaultMiB);
        max_request_data_chars = qsizetype(std::clamp(mib, 1, 1024)) << 20;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

void Args::print_config(std::ostream& /*out*/) const {}

} // namespace KiteMQ
