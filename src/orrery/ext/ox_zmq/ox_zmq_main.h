#pragma once
// The plug-in entry of the node link: directives and options, and the life-cycle hooks that
// create, start, stop and destroy the socket server.

#include "iextension.h"
#include "ox_zmq_args.h"

#include <QObject>

#include <memory>

namespace ZMQ {

class SocketServer;

class Extension : public QObject, public VornPHPX::IExtension {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.ZMQ")
    Q_INTERFACES(VornPHPX::IExtension)
public:
    Extension();
    ~Extension() override;

    std::string apiVersion() const override;
    std::string name() const override;
    void printUsage(std::ostream& out) const override;
    void printConfig(std::ostream& out) const override;
    bool parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config) override;
    bool init(VornPHPX::IApplication* app) override;
    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;
    const VCmdLine::Option* commandLineOptions() const override;

private:
    Args m_args;
    std::unique_ptr<SocketServer> m_server;
};

} // namespace ZMQ
