#pragma once
// A plug-in for the daemon's end-to-end tests: it appends one line per hook to the file named
// by its directive <key>.trace_file, fails the hook named by <key>.fail, and reads its own
// option. <key>.register=NAME registers it in the application's registry, <key>.lookup=NAME
// traces what postInit finds there, and <key>.restart=once asks for one restart when ready.
// Built several times with different keys, options and API versions.

#include <iappconfig.h>
#include <iapplication.h>
#include <iextension.h>

#include <QObject>
#include <QString>

namespace TestExt {

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.orrery.Test.Extension")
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
    const VCmdLine::Option* commandLineOptions() const override;

private:
    void trace(const QString& line) const;
    bool traced(const QString& line) const;

    QString m_application;
    QString m_traceFile;
    QString m_fail;
    QString m_option;
    QString m_register;
    QString m_lookup;
    bool m_restartOnce = false;
};

} // namespace TestExt
