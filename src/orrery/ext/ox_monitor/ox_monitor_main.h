#pragma once
// The plug-in entry of ox_monitor: directives, the monitoring database and the event queue.

#include "ox_monitor_args.h"

#include <iextension.h>

#include <QObject>

#include <memory>

namespace VDb {
class Handler;
}

namespace Monitor {

class Queue;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Monitor")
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
    std::unique_ptr<Queue> m_queue;
};

} // namespace Monitor
