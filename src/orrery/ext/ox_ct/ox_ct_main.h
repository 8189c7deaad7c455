#pragma once
// The plug-in entry of ox_ct: code tracing. Directives, the catalogue database and its schema, and
// the intake queue that builds the rest.

#include "ox_ct_args.h"
#include "ox_ct_queue.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VDb {
class Handler;
}

namespace CT {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.CodeTracing")
public:
    Extension();

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    const Args& args() const { return m_args; }
    Queue* queue() const { return m_queue.get(); }

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    VDb::Handler* m_handler = nullptr;
    std::unique_ptr<Queue> m_queue;
};

} // namespace CT
