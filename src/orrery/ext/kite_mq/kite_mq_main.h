#pragma once
// The plug-in entry of kite_mq: the live feed of inspected requests to the sessions that asked
// for them. No directives, no options, no interface of its own.

#include "kite_mq_args.h"

#include <iextension.h>

#include <QObject>

#include <memory>

namespace KiteMQ {

class Queue;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Kite.MQ")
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

    Queue* queue() const { return m_queue.get(); }

private:
    Args m_args;
    std::unique_ptr<Queue> m_queue;
};

} // namespace KiteMQ
