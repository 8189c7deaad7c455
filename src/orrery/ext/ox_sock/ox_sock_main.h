#pragma once
// The socket transport plug-in: reads its directives and options, and runs the local-socket
// server and the TCP server from init to finalize.

#include "ox_sock_args.h"
#include "ox_sock_server.h"
#include "ox_sock_tcpserver.h"

#include <ox_extension_frame.h>

#include <memory>

namespace Socket {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Socket")
public:
    Extension();

    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    // Destroyed in reverse: the TCP server first.
    std::unique_ptr<Server> m_local_server;
    std::unique_ptr<TcpServer> m_tcp_server;
};

} // namespace Socket
