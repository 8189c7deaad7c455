#pragma once
// The WebSocket transport plug-in: reads its directives and options, and runs the WebSocket
// server from init to finalize.

#include "ox_ws_args.h"
#include "ox_ws_server.h"

#include <ox_extension_frame.h>

#include <memory>

namespace WS {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.WS")
public:
    Extension();

    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    std::unique_ptr<Server> m_server;
};

} // namespace WS
