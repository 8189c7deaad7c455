/*
 * Runs the local socket server and the TCP server as one extension with shared settings. parseArgs
 * has to fill m_args before init hands it to both servers, and finalize takes them down again, TCP
 * first.
 */
#include "ox_sock_extension.h"

#include "ox_sock_server.h"
#include "ox_sock_tcpserver.h"

#include <iapplication.h>

#include <VLogger.h>

namespace Socket {

namespace {
constexpr const char* DISPLAY_NAME = "Orrery Socket Server";
}

Extension::Extension()
{
    VLOG(VLogger::Notice, "{} extension created", DISPLAY_NAME);
}

Extension::~Extension()
{
    // After finalize both pointers are null and the deletes do nothing; they matter when finalize
    // did not run.
    delete m_tcp_server;
    delete m_server;
    VLOG(VLogger::Notice, "{} extension destroyed", DISPLAY_NAME);
}

std::string Extension::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

std::string Extension::name() const
{
    return DISPLAY_NAME;
}

void Extension::printUsage(std::ostream& out) const
{
    out << "  -s, --socket-interface <interface>\n"
        << "                           The socket server listening interface.\n"
        << "                           Can be given multiple times to listen on multiple\n"
        << "                           interfaces.\n";
}

void Extension::printConfig(std::ostream& out) const
{
    m_args.print_config(out);
}

bool Extension::parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    return m_args.parse_option(argc, argv, config);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (!VornPHPX::accepts_api_version(*app))
        return false;
    if (!m_server) {
        // The pointer is stored before the server's init runs, so a server that failed to start is
        // still released by finalize or the destructor.
        m_server = new Server(m_args);
        if (!m_server->init(app))
            return false;
    }
    if (!m_tcp_server) {
        m_tcp_server = new TcpServer(m_args);
        if (!m_tcp_server->init(app))
            return false;
    }
    VLOG(VLogger::Notice, "{} initialised", DISPLAY_NAME);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* /*app*/)
{
    return true;
}

void Extension::preFinalize(VornPHPX::IApplication* /*app*/) {}

void Extension::finalize(VornPHPX::IApplication* /*app*/)
{
    // Reverses the order of init. Setting the pointers to null keeps the destructor from deleting
    // the servers again and lets a later init build new ones.
    if (m_tcp_server) {
        m_tcp_server->finalize();
        delete m_tcp_server;
        m_tcp_server = nullptr;
    }
    if (m_server) {
        m_server->finalize();
        delete m_server;
        m_server = nullptr;
    }
    VLOG(VLogger::Notice, "{} finalized", DISPLAY_NAME);
}

const VCmdLine::Option* Extension::commandLineOptions() const
{
    return Args::OPTIONS;
}

} // namespace Socket
