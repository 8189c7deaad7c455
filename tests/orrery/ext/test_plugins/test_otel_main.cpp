// Test plug-in: stands in for an OpenTelemetry provider, registered as "IOpenTelemetry". It appends
// every record it receives to the file of the directive test_otel.file as one compact JSON line:
// "issue_id", "type", "name", "severity", "attributes" (the text as given), "time_sec",
// "time_nsec", and when present "traceparent" with "trace_valid", and "node_name"; a job event is a
// line with "job_event" and its fields.

#include "test_extension.h"

#include <iopentelemetry.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QtPlugin>

#include <memory>

namespace TestOtel {

class Provider : public VornPHPX::IOpenTelemetry
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IOpenTelemetry)
public:
    explicit Provider(QString path) : m_path(std::move(path)) {}

    void exportEvent(const Orrery::OTel::Event& event) override
    {
        QJsonObject line{{"issue_id", event.issue_id},
                         {"type", QString::fromUtf8(event.type)},
                         {"name", QString::fromUtf8(event.name)},
                         {"severity", event.severity},
                         {"attributes", QString::fromUtf8(event.attributes)},
                         {"time_sec", event.time_sec},
                         {"time_nsec", event.time_nsec}};
        if (event.trace_context) {
            line.insert("traceparent", QString::fromStdString(event.trace_context->to_traceparent()));
            line.insert("trace_valid", event.trace_context->valid);
        }
        if (event.node_name)
            line.insert("node_name", QString::fromUtf8(*event.node_name));
        append(line);
    }

    void exportJobEvent(const VornPHPX::IOpenTelemetry::JobEvent& event) override
    {
        append(QJsonObject{{"job_event", true},
                           {"queue_id", event.queue_id},
                           {"queue_name", QString::fromStdString(event.queue_name)},
                           {"job_id", event.job_id},
                           {"task_id", event.task_id},
                           {"status", event.status}});
    }

private:
    void append(const QJsonObject& line)
    {
        QFile file(m_path);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    }

    QString m_path;
};

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.OpenTelemetry")
public:
    Extension() : ExtensionBase("Orrery test OpenTelemetry provider") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        const std::optional<QString> path = directive("test_otel.file");
        if (!path) {
            VLOG(VLogger::Error, "The test OpenTelemetry provider needs test_otel.file");
            return false;
        }
        m_provider = std::make_unique<Provider>(*path);
        app->registerInterface("IOpenTelemetry", m_provider.get());
        return true;
    }

    void finalize(VornPHPX::IApplication* app) override
    {
        if (m_provider)
            app->unregisterInterface("IOpenTelemetry", m_provider.get());
        m_provider.reset();
    }

private:
    std::unique_ptr<Provider> m_provider;
};

} // namespace TestOtel

#include "test_otel_main.moc"
