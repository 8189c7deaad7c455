#pragma once
// What every test plug-in shares: the entry hooks that do nothing special, the API-version check
// and a directive reader. A test plug-in derives its Extension from this and adds its objects.

#include <iappconfig.h>
#include <iapplication.h>
#include <iextension.h>

#include <QString>

#include <VLogger.h>
#include <optional>
#include <ostream>
#include <string>

namespace TestPlugins {

class ExtensionBase : public VornPHPX::IExtension
{
public:
    explicit ExtensionBase(std::string name) : m_name(std::move(name)) {}

    std::string apiVersion() const override { return ORRERY_PLUGIN_API_VERSION; }
    std::string name() const override { return m_name; }
    void printUsage(std::ostream&) const override {}
    void printConfig(std::ostream&) const override {}
    bool parseArgs(int, char**, VornPHPX::IAppConfig* config) override
    {
        m_config = config;
        return true;
    }
    bool postInit(VornPHPX::IApplication*) override { return true; }
    void preFinalize(VornPHPX::IApplication*) override {}

protected:
    bool checkApi(VornPHPX::IApplication* app) const
    {
        return VornPHPX::accepts_api_version(*app);
    }

    // A directive of this plug-in, read in parseArgs' configuration.
    std::optional<QString> directive(const char* key) const
    {
        return m_config ? m_config->configFile().opt_value(QString::fromLatin1(key)) : std::nullopt;
    }

private:
    std::string m_name;
    VornPHPX::IAppConfig* m_config = nullptr;
};

} // namespace TestPlugins
