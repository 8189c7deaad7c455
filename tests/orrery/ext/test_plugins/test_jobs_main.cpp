// Test plug-in: stands in for the job queue's report of jobs that PHP requests scheduled. It
// registers "IJobQueue" and, for every request start that carries a Kite token, reports the job
// test_jobs.job_id (default 900) as scheduled by that request.

#include "test_extension.h"

#include <ijobqueue.h>
#include <iphpreal.h>

#include <QObject>
#include <QtPlugin>

#include <memory>

namespace TestJobs {

class JobQueue : public VornPHPX::IJobQueue
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IJobQueue)
public:
    Statistics statistics() override { return {}; }
};

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.Jobs")
public:
    Extension() : ExtensionBase("Orrery test job reports") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        bool ok = true;
        m_job_id = directive("test_jobs.job_id").value_or(QStringLiteral("900")).toLongLong(&ok);
        if (!ok) {
            VLOG(VLogger::Error, "Invalid value for the directive 'test_jobs.job_id'");
            return false;
        }
        m_jobs = std::make_unique<JobQueue>();
        app->registerInterface("IJobQueue", m_jobs.get());
        return true;
    }

    bool postInit(VornPHPX::IApplication* app) override
    {
        auto* php = qobject_cast<VornPHPX::IPhpReal*>(app->getInterface("IPhpReal"));
        if (!php) {
            VLOG(VLogger::Error, "No IPhpReal interface");
            return false;
        }
        m_connection = connect(php, &VornPHPX::IPhpReal::rinit_data, this, [this](const orrery::data::php::RInit& data) {
            if (data->kite_token)
                emit m_jobs->job_scheduled_by_php(data->request_id, m_job_id);
        });
        return true;
    }

    void preFinalize(VornPHPX::IApplication*) override { disconnect(m_connection); }

    void finalize(VornPHPX::IApplication* app) override
    {
        if (m_jobs)
            app->unregisterInterface("IJobQueue", m_jobs.get());
        m_jobs.reset();
    }

private:
    std::unique_ptr<JobQueue> m_jobs;
    QMetaObject::Connection m_connection;
    qint64 m_job_id = 900;
};

} // namespace TestJobs

#include "test_jobs_main.moc"
