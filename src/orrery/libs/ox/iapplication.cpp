/*
 * Compares the API version that the application reports with the one compiled in, as exact
 * strings; a mismatch is logged and refused.
 */
#include "iapplication.h"

#include <VLogger.h>

namespace VornPHPX {

bool accepts_api_version(const IApplication& app)
{
    const std::string version = app.apiVersion();
    if (version == ORRERY_PLUGIN_API_VERSION)
        return true;
    VLOG(VLogger::Error, "Requested API version {}, but we implement {}", version, ORRERY_PLUGIN_API_VERSION);
    return false;
}

} // namespace VornPHPX
