#pragma once
// The plug-in entry of the node link: directives and options, and the life-cycle hooks that
// create, start, stop and destroy the socket server.

#include "ox_zmq_args.h"
#include "ox_zmq_socket.h"

#include <ox_extension_frame.h>

#include <memory>

namespace ZMQ {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.ZMQ")
public:
    Extension();

    void printUsage(std::ostream& out) const override;
    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    std::unique_ptr<SocketServer> m_server;
};

} // namespace ZMQ
