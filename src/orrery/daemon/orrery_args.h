#pragma once
// The daemon's command line and directives, the configuration that the plug-ins read, and the
// list of plug-ins to load. Read in two walks per pass: before anything happens, and after the
// application and the extension manager exist.

#include <iappconfig.h>
#include <ox_memory_limit.h>
#include <vconfigfile.h>

#include <QList>
#include <QString>

#include <VCmdLine.h>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Orrery {

class ExtensionManager;

class Args : public VornPHPX::IAppConfig
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IAppConfig)
public:
    Args();

    const QString& applicationName() const override { return m_applicationName; }
    const VornPHPX::ConfigFile& configFile() const override { return m_config; }

    // Stage one: the daemon's own options and directives.
    bool parse(int argc, char** argv);
    // Stage two: the plug-ins' configuration, loading every plug-in, -C and -h.
    bool loadExtensions(ExtensionManager* manager);

    void logBanner() const;
    void logConfig() const;
    void printVersion() const;
    void printUsage(const QString& programName, bool toStderr) const;
    void printConfig(std::ostream& out) const;

    static QString defaultConfigFile();

    int exitCode() const { return m_exitCode; }
    bool stopAfterLoading() const { return m_stopAfterLoading; }
    bool initOnly() const { return m_initOnly; }
    const std::string& logFile() const { return m_logFile; }
    int logVerbosityLevel() const { return m_logVerbosityLevel; }
    bool daemonize() const { return m_daemonize; }
    const std::optional<std::string>& pidFile() const { return m_pidFile; }
    int uid() const { return m_uid; }
    int gid() const { return m_gid; }
    const QString& tmpDir() const { return m_tmpDir; }
    const QString& cacheDir() const { return m_cacheDir; }
    const QString& extensionsDir() const { return m_extensionsDir; }
    const QList<QString>& extensions() const { return m_extensions; }
    const MemoryLimit::Settings& memoryLimit() const { return m_memoryLimit; }

    void setUser(const QString& text);
    void setGroup(const QString& text);
    static void addDirective(VornPHPX::ConfigFile& config, const QString& text);
    void readDirectives(const VornPHPX::ConfigFile& config);

private:
    void loadDefaultConfigFile();
    void readExtensionDirectives(const VornPHPX::ConfigFile& config);
    bool loadExtension(const QString& name, int argc, char** argv);
    void setExtensionsDir(const QString& dir);
    bool loadConfigArgument(VornPHPX::ConfigFile& config, bool& first, const QString& path);
    // The daemon's options followed by those that the loaded plug-ins declare.
    std::vector<VCmdLine::Option> optionTable() const;
    bool checkArguments();

    ExtensionManager* m_extensionManager = nullptr;
    int m_argc = 0;
    char** m_argv = nullptr;
    VornPHPX::ConfigFile m_config;
    std::uint8_t m_exitCode = 0;
    bool m_stopAfterLoading = false;
    bool m_initOnly = false;
    QString m_programName;
    QString m_applicationName;
    QString m_productDescription;
    QString m_tmpDir;
    QString m_cacheDir;
    std::string m_logFile;
    std::int8_t m_logVerbosityLevel = 2;
    bool m_daemonize = false;
    std::optional<std::string> m_pidFile;
    int m_uid = -1;
    int m_gid = -1;
    QString m_extensionsDir;
    QList<QString> m_extensions;
    MemoryLimit::Settings m_memoryLimit;
    // A plug-in refused its directives or options: -C prints nothing rather than the defaults that
    // the refused values left in their place.
    bool m_refusedDirectives = false;
};

} // namespace Orrery
