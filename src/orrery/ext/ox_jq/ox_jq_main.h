#pragma once
// The plug-in entry of ox_jq: the jobqueue directives, the job-queue database and the manager,
// which owns the queues, their threads and the "IJobQueue" object.

#include "ox_jq_args.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VDb {
class Handler;
}

namespace JQ {

class Manager;

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.JobQueue")
public:
    Extension();
    ~Extension() override;

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    Manager* manager() const { return m_manager.get(); }

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    std::unique_ptr<Manager> m_manager;
    VDb::Handler* m_db_handler = nullptr; // the database manager's
};

} // namespace JQ
