#include "ox_sess_main.h"

#include "ox_sess_manager.h"
#include "ox_sess_usermanager.h"

#include <iapplication.h>
#include <ox_auth.h>
#include <ox_session.h>
#include <ox_version.h>

#include <VLogger.h>

namespace Session {

namespace {

const char* const k_display_name = "Orrery Session";

} // namespace

Extension::Extension()
{
    // The user managers' signals may be queued from another thread.
    qRegisterMetaType<VornPHPX::Session>("VornPHPX::Session");
    qRegisterMetaType<VornPHPX::Auth::Failure>("VornPHPX::Auth::Failure");
    qRegisterMetaType<VornPHPX::Auth::User>("VornPHPX::Auth::User");
    qRegisterMetaType<VornPHPX::Auth::Request>("VornPHPX::Auth::Request");
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    VLOG(VLogger::Notice, "{} extension destroyed", k_display_name);
    m_user_manager.reset();
    m_manager.reset();
}

std::string Extension::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

std::string Extension::name() const
{
    return k_display_name;
}

void Extension::printUsage(std::ostream& /*out*/) const {}

void Extension::printConfig(std::ostream& out) const
{
    m_args.dump(out);
}

bool Extension::parseArgs(int /*argc*/, char** /*argv*/, VornPHPX::IAppConfig* config)
{
    return m_args.load(config);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (!VornPHPX::accepts_api_version(*app))
        return false;

    m_user_manager = std::make_unique<UserManager>(m_args);
    if (!m_user_manager->init(app))
        return false;

    m_manager = std::make_unique<Manager>(m_args);
    if (!m_manager->init(app))
        return false;

    VLOG(VLogger::Notice, "{} initialised", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    return m_manager ? m_manager->postInit(app) : true;
}

void Extension::preFinalize(VornPHPX::IApplication* /*app*/)
{
    if (m_manager)
        m_manager->preFinalize();
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (m_manager) {
        m_manager->finalize(app);
        m_manager.reset();
    }
    if (m_user_manager) {
        m_user_manager->finalize(app);
        m_user_manager.reset();
    }
    VLOG(VLogger::Notice, "{} finalised", k_display_name);
}

} // namespace Session
