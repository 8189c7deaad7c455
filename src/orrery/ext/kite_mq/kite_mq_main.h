#pragma once
// The plug-in entry of kite_mq: the live feed of inspected requests to the sessions that asked
// for them. No directives, no options, no interface of its own.

#include "kite_mq_args.h"
#include "kite_mq_queue.h"

#include <ox_extension_frame.h>

#include <memory>

namespace KiteMQ {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Kite.MQ")
public:
    Extension();

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    Queue* queue() const { return m_queue.get(); }

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    std::unique_ptr<Queue> m_queue;
};

} // namespace KiteMQ
