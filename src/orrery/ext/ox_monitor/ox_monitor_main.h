#pragma once
// The plug-in entry of ox_monitor: directives, the monitoring database and the event queue.

#include "ox_monitor_args.h"
#include "ox_monitor_queue.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VDb {
class Handler;
}

namespace Monitor {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Monitor")
public:
    Extension();

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    VDb::Handler* m_handler = nullptr; // the database library's, from init to finalize
    std::unique_ptr<Queue> m_queue;
};

} // namespace Monitor
