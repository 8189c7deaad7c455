/*
 * Creates the user manager and the session manager at start-up, passes the later life-cycle calls
 * on to the session manager, and takes both down at the end. The session manager works with the
 * user database it gets from the user manager, so it is made second and released first.
 */
#include "ox_sess_main.h"

#include <iapplication.h>
#include <ox_auth.h>
#include <ox_session.h>

#include <VLogger.h>

namespace Session {

Extension::Extension() : ExtensionFrame("Orrery Session", &Args::load, &Args::dump)
{
    // The user managers' signals may be queued from another thread.
    qRegisterMetaType<VornPHPX::Session>("VornPHPX::Session");
    qRegisterMetaType<VornPHPX::Auth::Failure>("VornPHPX::Auth::Failure");
    qRegisterMetaType<VornPHPX::Auth::User>("VornPHPX::Auth::User");
    qRegisterMetaType<VornPHPX::Auth::Request>("VornPHPX::Auth::Request");
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    m_user_manager = std::make_unique<UserManager>(m_args);
    if (!m_user_manager->init(app))
        return false;

    m_manager = std::make_unique<Manager>(m_args);
    if (!m_manager->init(app))
        return false;
    m_manager->set_user_db(m_user_manager->userDb());

    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    // Having no session manager counts as success here.
    return m_manager ? m_manager->postInit(app) : true;
}

void Extension::preFinalize(VornPHPX::IApplication* /*app*/)
{
    if (m_manager)
        m_manager->preFinalize();
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    // Each pointer is tested by itself, because initPlugin can stop after the user manager is made
    // and leave m_manager empty.
    if (m_manager) {
        m_manager->set_user_db(nullptr);
        m_manager->finalize(app);
        m_manager.reset();
    }
    if (m_user_manager) {
        m_user_manager->finalize(app);
        m_user_manager.reset();
    }
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace Session
