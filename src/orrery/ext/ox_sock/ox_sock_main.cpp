/*
 * Starts the local-socket server and then the TCP server on the same arguments, and takes them
 * down in the opposite order.
 */
#include "ox_sock_main.h"

#include <iapplication.h>

#include <VLogger.h>

namespace Socket {

namespace {

const char* const k_usage = "  -s, --socket-interface <interface>\n"
                            "                           The socket server listening interface.\n"
                            "                           Can be given multiple times to listen on multiple\n"
                            "                           interfaces.\n";

} // namespace

Extension::Extension()
    : ExtensionFrame("Orrery Socket Server", &Args::parse_option, &Args::print_config, Args::OPTIONS, k_usage)
{
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    if (!m_local_server) {
        m_local_server = std::make_unique<Server>(m_args);
        if (!m_local_server->init(app))
            return false;
    }
    // If this server fails to start, the local one stays in place; finalize takes down whichever
    // exist.
    if (!m_tcp_server) {
        m_tcp_server = std::make_unique<TcpServer>(m_args);
        if (!m_tcp_server->init(app))
            return false;
    }
    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

void Extension::finalize(VornPHPX::IApplication* /*app*/)
{
    // Either pointer may be null after a failed start.
    if (m_tcp_server) {
        m_tcp_server->finalize();
        m_tcp_server.reset();
    }
    if (m_local_server) {
        // Destroying the server is not enough: its finalize closes the listening descriptor and
        // unlinks the socket file.
        m_local_server->finalize();
        m_local_server.reset();
    }
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace Socket
