// Test plug-in: stands in for the job queue towards monitoring. It looks up "IMonitor" in its own
// init (monitoring must be loaded before it) and, through testjq.trigger {"type": 6 | 7, "task_id",
// "job_id", "queue_id", "queue_name", "job_name", "target", "delay_sec", "status", "reason",
// "agg_data"}, hands monitoring a job-queue event from a thread of its own, as a queue's worker does.

#include "test_extension.h"
#include "test_namespace.h"

#include <imonitor.h>
#include <monitor_jobqueue_event.h>

#include <QJsonObject>
#include <QObject>
#include <QtPlugin>

#include <cmath>
#include <thread>

namespace TestJq {

// The ids fall back to 1 and the queue name to "default", so a test need only send the fields it
// checks. Optional fields are assigned only when their key is present, which keeps a missing key
// distinct from an empty string.
Monitor::JobQueueEvent event_of(int type, const QJsonObject& p)
{
    Monitor::JobQueueEvent e;
    e->task_id = p.value(QStringLiteral("task_id")).toInteger(1);
    e->job_id = p.value(QStringLiteral("job_id")).toInteger(1);
    e->queue_id = p.value(QStringLiteral("queue_id")).toInteger(1);
    e->queue_name = p.value(QStringLiteral("queue_name")).toString(QStringLiteral("default"));
    if (p.contains(QStringLiteral("job_name")))
        e->job_name = p.value(QStringLiteral("job_name")).toString();
    e->job_type = 0;
    e->target = p.value(QStringLiteral("target")).toString();
    if (p.contains(QStringLiteral("agg_data")))
        e->agg_data = p.value(QStringLiteral("agg_data")).toString().toUtf8();
    // Type 6 carries a delay. Every other number, including the 0 of a missing "type", takes the
    // branch with the status and the retry count.
    if (type == 6) {
        const double delay = p.value(QStringLiteral("delay_sec")).toDouble();
        // Splits fractional seconds into whole seconds and nanoseconds: 2.25 gives 2 and 0.25 *
        // 1e9 = 250000000.
        e->exec_delay = VTime::Duration(int64_t(delay), int32_t(std::fmod(delay, 1.0) * 1e9));
    } else {
        e->status = JQ::Job::Status(p.value(QStringLiteral("status")).toInt(JQ::Job::Timeout));
        e->retry_count = 0;
        if (p.contains(QStringLiteral("reason")))
            e->reason = p.value(QStringLiteral("reason")).toString();
    }
    return e;
}

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.JobQueue")
public:
    Extension() : ExtensionBase("Orrery test job queue") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        QObject* object = app->getInterface("IMonitor");
        m_monitor = object ? qobject_cast<VornPHPX::IMonitor*>(object) : nullptr;
        if (!m_monitor)
            VLOG(VLogger::Warning, "No IMonitor interface; the test job queue reports no events");
        // A missing monitor does not fail the load. The trigger method then returns Undefined,
        // which the namespace answers with "Invalid params".
        return true;
    }

    bool postInit(VornPHPX::IApplication* app) override
    {
        return m_namespace.registerWith(app, QStringLiteral("testjq"), [this](const QString& method, const QJsonObject& params) {
            const int type = params.value(QStringLiteral("type")).toInt();
            if (method != QLatin1String("trigger") || !m_monitor)
                return QJsonValue(QJsonValue::Undefined);
            const QVariant data = QVariant::fromValue(event_of(type, params));
            VornPHPX::IMonitor* monitor = m_monitor;
            // The worker gets its own copies of the pointer, the type and the event. Joining it
            // before the reply means triggerEvent has returned by the time the caller sees "OK",
            // and no thread outlives the request.
            std::thread worker([monitor, type, data] { monitor->triggerEvent(type, data); });
            worker.join();
            return QJsonValue(QStringLiteral("OK"));
        });
    }

    // The handler captures this and reads m_monitor, so it is withdrawn here, before finalize
    // clears that pointer.
    void preFinalize(VornPHPX::IApplication*) override { m_namespace.unregister(); }

    void finalize(VornPHPX::IApplication*) override { m_monitor = nullptr; }

private:
    VornPHPX::IMonitor* m_monitor = nullptr;
    TestPlugins::TestNamespace m_namespace;
};

} // namespace TestJq

#include "test_jq_main.moc"
