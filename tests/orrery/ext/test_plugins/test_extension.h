#pragma once
// What every test plug-in shares beyond the plug-in frame: a reader of its directives. A test
// plug-in derives its Extension from this and adds its objects.

#include <iappconfig.h>
#include <ox_extension_frame.h>

#include <QString>

#include <VLogger.h>
#include <optional>
#include <string>

namespace TestPlugins {

class ExtensionBase : public VornPHPX::ExtensionFrameBase
{
public:
    explicit ExtensionBase(std::string name) : ExtensionFrameBase(std::move(name)) {}

    bool parseArgs(int, char**, VornPHPX::IAppConfig* config) override
    {
        m_config = config;
        return true;
    }

protected:
    // A directive of this plug-in, read in parseArgs' configuration.
    std::optional<QString> directive(const char* key) const
    {
        return m_config ? m_config->configFile().opt_value(QString::fromLatin1(key)) : std::nullopt;
    }

private:
    VornPHPX::IAppConfig* m_config = nullptr;
};

} // namespace TestPlugins
