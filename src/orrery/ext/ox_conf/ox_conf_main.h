#pragma once
// The plug-in entry of ox_conf: directives, the configuration database, the store registered as
// "IConfig", the `conf` namespace and the configuration service for PHP nodes.

#include "ox_conf_args.h"

#include <iextension.h>

#include <QObject>

#include <memory>

namespace VDb {
class Handler;
}

namespace Conf {

class ConfigImpl;
class Session;
namespace rpc {
class Config;
}

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Config")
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

private:
    Args m_args;
    VDb::Handler* m_handler = nullptr;
    std::shared_ptr<ConfigImpl> m_store;
    Session* m_session = nullptr;
    rpc::Config* m_rpc = nullptr;
};

} // namespace Conf
