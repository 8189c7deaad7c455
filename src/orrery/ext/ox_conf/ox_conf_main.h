#pragma once
// The plug-in entry of ox_conf: directives, the configuration database, the store registered as
// "IConfig", the `conf` namespace and the configuration service for PHP nodes.

#include "ox_conf_args.h"
#include "ox_conf_rpc.h"
#include "ox_conf_session.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VDb {
class Handler;
}

namespace Conf {

class ConfigImpl;

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Config")
public:
    Extension();

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    // Released in reverse: the RPC service, the namespace, then the extension's share of the store.
    VDb::Handler* m_handler = nullptr;
    std::shared_ptr<ConfigImpl> m_store;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<rpc::Config> m_rpc;
};

} // namespace Conf
