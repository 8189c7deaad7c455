// Test plug-in: an in-memory configuration store registered as "IConfig".

#include "memory_config.h"
#include "test_extension.h"

#include <QObject>
#include <QtPlugin>

#include <memory>

namespace TestConf {

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.Config")
public:
    Extension() : ExtensionBase("Orrery test configuration") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        // Created and registered in this early hook, so that a plug-in looking up "IConfig" in its
        // postInit finds it whatever the load order.
        m_config = std::make_unique<TestPlugins::MemoryConfig>();
        app->registerInterface("IConfig", m_config.get());
        return true;
    }

    void finalize(VornPHPX::IApplication* app) override
    {
        // The registry was given a bare pointer while this class owns the store, so the entry is
        // withdrawn before the reset destroys it.
        if (m_config)
            app->unregisterInterface("IConfig", m_config.get());
        m_config.reset();
    }

private:
    std::unique_ptr<TestPlugins::MemoryConfig> m_config;
};

} // namespace TestConf

#include "test_conf_main.moc"
