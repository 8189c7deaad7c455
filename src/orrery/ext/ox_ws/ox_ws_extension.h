#pragma once
// The WebSocket transport plug-in: reads its directives and options, and runs the WebSocket
// server from init to finalize.

#include "ox_ws_args.h"

#include <iextension.h>

#include <QObject>

namespace WS {

class Server;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.WS")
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
    Server* m_server = nullptr;
};

} // namespace WS
