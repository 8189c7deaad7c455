/*
 * The plug-in's lifecycle calls are passed on to a single Queue, created with the extension and
 * given its arguments.
 */
#include "kite_mq_main.h"

#include <iapplication.h>

#include <VLogger.h>

namespace KiteMQ {

Extension::Extension()
    : ExtensionFrame("Kite Message Queue", &Args::load, &Args::print_config), m_queue(std::make_unique<Queue>(m_args))
{
}

bool Extension::initPlugin(VornPHPX::IApplication* /*app*/)
{
    // A failed init() is returned as false before the notice is logged.
    if (!m_queue->init())
        return false;
    VLOG(VLogger::Notice, "{} initialised", name());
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
    // The queue finishes first, so the notice marks completed work.
    m_queue->finalize();
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace KiteMQ
