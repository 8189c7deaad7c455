/*
 * Forwards the life-cycle hooks to one socket server, which the first initialisation creates and
 * finalize destroys. The hooks after initialisation check the pointer, so without a server the
 * shutdown hooks skip it and postInit reports failure.
 */
#include "ox_zmq_main.h"

#include "iapplication.h"
#include <ox_burst_trim.h>
#include <ox_legacy_message.h>

#include <VLogger.h>

namespace ZMQ {

Extension::Extension() : ExtensionFrame("Orrery ZeroMQ", &Args::parse, &Args::printConfig, Args::options()) {}

void Extension::printUsage(std::ostream& out) const
{
    Args::printUsage(out);
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    // A repeated call keeps the existing server, even one whose earlier initialize failed.
    if (!m_server)
        m_server = std::make_unique<SocketServer>(&m_args);
    if (!m_server->initialize(app))
        return false;
    VLOG(VLogger::Notice, "{} initialised (ZeroMQ API: {})", name(), Orrery::Message::ApiVersion);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    // Up front, after the daemon's fork: the node link's bursts give their memory back through it.
    if (!Orrery::BurstTrim::start())
        VLOG(VLogger::Warning, "Cannot start the thread that gives memory back after bursts; going on without it");
    // The result depends on the server alone; a trim thread that did not start costs only the
    // warning.
    return m_server && m_server->postInit(app);
}

void Extension::preFinalize(VornPHPX::IApplication*)
{
    if (m_server)
        m_server->preFinalize();
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (m_server) {
        m_server->finalize(app);
        m_server.reset();
    }
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace ZMQ
