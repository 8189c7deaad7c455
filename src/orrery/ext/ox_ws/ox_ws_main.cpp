/*
 * Ties the WebSocket server's lifetime to the plug-in's: initPlugin creates and starts it from the
 * parsed arguments, and finalize shuts it down and destroys it.
 */
#include "ox_ws_main.h"

#include <iapplication.h>

#include <VLogger.h>

namespace WS {

namespace {

const char* const k_usage = "  -w, --websocket-interface <interface>\n"
                            "                           The websocket listening interface.\n"
                            "                           Can be given multiple times to listen on multiple\n"
                            "                           interfaces.\n";

} // namespace

Extension::Extension()
    : ExtensionFrame("Orrery Websocket", &Args::parse_option, &Args::print_config, Args::OPTIONS, k_usage)
{
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    m_server = std::make_unique<Server>(m_args);
    // On failure m_server stays set, so a later finalize still calls the server's own finalize.
    if (!m_server->init(app))
        return false;
    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

void Extension::finalize(VornPHPX::IApplication* /*app*/)
{
    // Null if initPlugin never ran or finalize already did.
    if (m_server) {
        m_server->finalize();
        m_server.reset();
    }
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace WS
