#include "kite_mq_main.h"

#include "kite_mq_queue.h"

#include <iapplication.h>
#include <ox_version.h>

#include <VLogger.h>

namespace KiteMQ {

namespace {

const char* const k_display_name = "Kite Message Queue";

} // namespace

Extension::Extension() : m_queue(std::make_unique<Queue>(m_args))
{
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    m_queue.reset();
    VLOG(VLogger::Notice, "{} extension destroyed", k_display_name);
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
    m_args.print_config(out);
}

bool Extension::parseArgs(int /*argc*/, char** /*argv*/, VornPHPX::IAppConfig* config)
{
    return m_args.load(config);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (!VornPHPX::accepts_api_version(*app) || !m_queue->init())
        return false;
    VLOG(VLogger::Notice, "{} initialised", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    return m_queue->postInit(app);
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    m_queue->preFinalize(app);
}

void Extension::finalize(VornPHPX::IApplication* /*app*/)
{
    m_queue->finalize();
    VLOG(VLogger::Notice, "{} finalised", k_display_name);
}

} // namespace KiteMQ
