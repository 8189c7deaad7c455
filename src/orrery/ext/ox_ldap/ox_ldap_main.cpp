#include "ox_ldap_main.h"

#include <ox_auth.h>
#include <ox_session.h>

#include <VLogger.h>

namespace VLdap {

Extension::Extension() : ExtensionFrame("Orrery LDAP authentication", &Args::load, &Args::print_conf)
{
    // The login record and the session travel to and from the worker thread in queued signals.
    qRegisterMetaType<VLdap::User>("VLdap::User");
    qRegisterMetaType<VornPHPX::Session>("VornPHPX::Session");
    qRegisterMetaType<VornPHPX::Auth::Failure>("VornPHPX::Auth::Failure");
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    if (!m_args.configured) {
        // The user manager registered before stays on top of the chain.
        VLOG(VLogger::Warning, "{} is disabled due to configuration errors", name());
        return true;
    }
    m_user_manager = std::make_unique<UserManager>(m_args);
    if (!m_user_manager->init(app))
        return false;
    VLOG(VLogger::Notice, "{} initialized", name());
    return true;
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (!m_args.configured)
        return;
    if (m_user_manager) {
        m_user_manager->finalize(app);
        m_user_manager.reset();
    }
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace VLdap
