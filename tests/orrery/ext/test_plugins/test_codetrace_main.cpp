// Test plug-in: stands in for code tracing, registered as "ICodeTracing". The namespace "testct"
// makes it report a request's dump: testct.signal {"request_id", "status": "stored" | "processed" |
// "deleted"} records the status in its table (what traceStatus answers) and emits the signal from a
// thread of its own, as the code-trace processor does.

#include "test_extension.h"
#include "test_namespace.h"

#include <icodetracing.h>

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QtPlugin>

#include <memory>
#include <thread>

namespace TestCodeTrace {

// Holds the last reported status of each request and announces changes by signal. The mutex is
// needed because the signals leave from another thread, where a directly connected slot may call
// traceStatus.
class CodeTracing : public VornPHPX::ICodeTracing
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ICodeTracing)
public:
    int traceStatus(unsigned request_id) override
    {
        QMutexLocker lock(&m_mutex);
        // A request that was never reported reads as NoTrace, and the lookup adds no row. A
        // deleted one keeps its row and reads as Deleted.
        return m_status.value(request_id, NoTrace);
    }

    void report(unsigned request_id, int status)
    {
        {
            // The scope ends before the thread starts: the status is already in the table when the
            // signal arrives, and a slot that asks for it does not block on this lock.
            QMutexLocker lock(&m_mutex);
            m_status.insert(request_id, status);
        }
        std::thread worker([this, request_id, status] {
            if (status == Stored)
                emit dump_file_stored(request_id);
            else if (status == Processed)
                emit dump_file_processed(request_id);
            else
                emit dump_file_deleted(request_id);
        });
        // Waiting here keeps the captured this valid for the thread. Directly connected slots have
        // finished when report() returns; queued ones run later in their receiver's thread.
        worker.join();
    }

private:
    QMutex m_mutex;
    QHash<unsigned, int> m_status;
};

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.CodeTrace")
public:
    Extension() : ExtensionBase("Orrery test code tracing") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        m_tracing = std::make_unique<CodeTracing>();
        app->registerInterface("ICodeTracing", m_tracing.get());
        return true;
    }

    bool postInit(VornPHPX::IApplication* app) override
    {
        return m_namespace.registerWith(app, QStringLiteral("testct"), [this](const QString& method, const QJsonObject& params) {
            static const QHash<QString, int> statuses = {{QStringLiteral("stored"), CodeTracing::Stored},
                                                         {QStringLiteral("processed"), CodeTracing::Processed},
                                                         {QStringLiteral("deleted"), CodeTracing::Deleted}};
            const auto status = statuses.constFind(params.value(QStringLiteral("status")).toString());
            // Another method, an unknown status or a missing request_id answers Undefined and
            // leaves the table untouched.
            if (method != QLatin1String("signal") || status == statuses.cend() || !params.contains(QStringLiteral("request_id")))
                return QJsonValue(QJsonValue::Undefined);
            m_tracing->report(unsigned(params.value(QStringLiteral("request_id")).toInteger()), *status);
            return QJsonValue(QStringLiteral("OK"));
        });
    }

    // The handler dereferences m_tracing, so the namespace has to go before finalize destroys that
    // object.
    void preFinalize(VornPHPX::IApplication*) override { m_namespace.unregister(); }

    void finalize(VornPHPX::IApplication* app) override
    {
        // Null when initPlugin never ran. Unregistering comes before the reset so that the
        // registry does not keep a pointer to a destroyed object.
        if (m_tracing)
            app->unregisterInterface("ICodeTracing", m_tracing.get());
        m_tracing.reset();
    }

private:
    std::unique_ptr<CodeTracing> m_tracing;
    TestPlugins::TestNamespace m_namespace;
};

} // namespace TestCodeTrace

#include "test_codetrace_main.moc"
