#include "ox_ldap_main.h"

#include <VLogger.h>

namespace VLdap {

Extension::Extension() : ExtensionFrame("Orrery LDAP authentication", &Args::load, &Args::print_conf) {}

bool Extension::initPlugin(VornPHPX::IApplication* /*app*/)
{
    if (!m_args.configured) {
        // The user manager registered before stays on top of the chain.
        VLOG(VLogger::Warning, "{} is disabled due to configuration errors", name());
        return true;
    }
    VLOG(VLogger::Notice, "{} initialized", name());
    return true;
}

void Extension::finalize(VornPHPX::IApplication* /*app*/)
{
    if (!m_args.configured)
        return;
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace VLdap
