#include "ox_zmq_main.h"

#include "iappconfig.h"
#include "iapplication.h"
#include "ox_version.h"
#include "ox_zmq_message.h"
#include "ox_zmq_socket.h"
#include "vexception.h"

#include <VLogger.h>
#include <iostream>

namespace ZMQ {

namespace {
constexpr const char* kName = "Orrery ZeroMQ";
}

Extension::Extension()
{
    VLOG(VLogger::Notice, "{} extension created", kName);
}

Extension::~Extension()
{
    VLOG(VLogger::Notice, "{} extension destroyed", kName);
    m_server.reset();
}

std::string Extension::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

std::string Extension::name() const
{
    return kName;
}

void Extension::printUsage(std::ostream& out) const
{
    Args::printUsage(out);
}

void Extension::printConfig(std::ostream& out) const
{
    m_args.printConfig(out);
}

const VCmdLine::Option* Extension::commandLineOptions() const
{
    return Args::options();
}

bool Extension::parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config)
{
    m_args.applicationName = config->applicationName();
    try {
        m_args.readConfig(config->configFile());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return m_args.parseCommandLine(argc, argv, std::cerr);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (app->apiVersion() != ORRERY_PLUGIN_API_VERSION) {
        VLOG(VLogger::Error, "Requested API version {}, but we implement {}", app->apiVersion(),
             ORRERY_PLUGIN_API_VERSION);
        return false;
    }
    if (!m_server)
        m_server = std::make_unique<SocketServer>(&m_args);
    if (!m_server->initialize(app))
        return false;
    VLOG(VLogger::Notice, "{} initialised (ZeroMQ API: {})", kName, Orrery::Message::ApiVersion);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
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
    VLOG(VLogger::Notice, "{} finalised", kName);
}

} // namespace ZMQ
