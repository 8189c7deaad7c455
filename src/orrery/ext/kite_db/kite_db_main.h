#pragma once
// The plug-in entry of kite_db: directives, the request-inspection database, retention, request
// collection and storage, the daemon-wide request ids ("IPhpRequest") and the `kiteh` namespace.

#include "kite_db_args.h"
#include "kite_db_cleanup.h"
#include "kite_db_queue.h"
#include "kite_db_session.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VDb {
class Handler;
}

namespace KiteDB {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Kite.DB")
public:
    Extension();

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    const Args& args() const { return m_args; }

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    // Released in finalize: the namespace first, then the collection, then the cleanup.
    VDb::Handler* m_handler = nullptr;
    std::unique_ptr<Cleanup> m_cleanup;
    std::unique_ptr<Queue> m_queue;
    std::unique_ptr<Session> m_session;
};

} // namespace KiteDB
