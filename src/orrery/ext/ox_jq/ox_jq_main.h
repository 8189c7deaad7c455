#pragma once
// The plug-in entry of ox_jq: the jobqueue directives, the job-queue database and the manager,
// which owns the queues, their threads and the "IJobQueue" object.

#include "ox_jq_args.h"

#include <iextension.h>

#include <QObject>

namespace VDb {
class Handler;
}

namespace JQ {

class Manager;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.JobQueue")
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

    Manager* manager() const { return m_manager; }

private:
    Args m_args;
    Manager* m_manager = nullptr;
    VDb::Handler* m_db_handler = nullptr; // the database manager's
};

} // namespace JQ
