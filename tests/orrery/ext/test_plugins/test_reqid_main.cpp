// Test plug-in: a request-id source registered as "IPhpRequest". The first id comes from the
// directive test_reqid.start (default 1).

#include "test_extension.h"

#include <iphprequest.h>

#include <QMutex>
#include <QObject>
#include <QtPlugin>

#include <memory>

namespace TestReqId {

// Hands out ascending ids that wrap around at the largest signed 32-bit number and can be drawn
// from several threads.
class RequestIds : public VornPHPX::IPhpRequest
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpRequest)
public:
    explicit RequestIds(unsigned start) : m_next(start) {}

    unsigned int nextRequestId() override
    {
        // Reading and advancing m_next must be one step, or two threads could get the same id.
        QMutexLocker lock(&m_mutex);
        const unsigned id = m_next;
        // After 2147483647 comes 1, so the wrap skips 0. A larger start value is handed out once
        // and then also continues at 1.
        m_next = m_next >= 2147483647u ? 1 : m_next + 1;
        return id;
    }

private:
    QMutex m_mutex;
    unsigned m_next;
};

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.RequestId")
public:
    Extension() : ExtensionBase("Orrery test request ids") {}

    bool initPlugin(VornPHPX::IApplication* app) override
    {
        bool ok = true;
        // toUInt clears ok for text that is no unsigned number, such as "-1" or "abc", and the
        // load is then refused.
        const unsigned start = directive("test_reqid.start").value_or(QStringLiteral("1")).toUInt(&ok);
        if (!ok) {
            VLOG(VLogger::Error, "Invalid value for the directive 'test_reqid.start'");
            return false;
        }
        m_ids = std::make_unique<RequestIds>(start);
        app->registerInterface("IPhpRequest", m_ids.get());
        return true;
    }

    void finalize(VornPHPX::IApplication* app) override
    {
        // The registry entry goes before the object it points to. The pointer is null when init
        // failed.
        if (m_ids)
            app->unregisterInterface("IPhpRequest", m_ids.get());
        m_ids.reset();
    }

private:
    std::unique_ptr<RequestIds> m_ids;
};

} // namespace TestReqId

#include "test_reqid_main.moc"
