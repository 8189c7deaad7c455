// Test plug-in: memory that no tally counts, held on command, so that end-to-end tests can show the
// daemon's measured limit at work whatever forgets to count. Over its namespace "ballast", which
// needs no login: hold {"mib"} allocates and touches that many MiB more, release lets all of it go,
// trim has the allocator give back what it keeps free (so that a test reads what the daemon holds),
// and text {"bytes"} answers a text of that many bytes, which waits in the daemon for a client that
// does not read it.

#include "test_extension.h"
#include "test_namespace.h"

#include <QJsonObject>
#include <QObject>
#include <QtPlugin>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <vector>

namespace TestBallast {

class Extension : public TestPlugins::ExtensionBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.Ballast")
public:
    Extension() : ExtensionBase("Orrery test ballast") {}

    bool initPlugin(VornPHPX::IApplication*) override { return true; }

    bool postInit(VornPHPX::IApplication* app) override
    {
        return m_namespace.registerWith(
            app, QStringLiteral("ballast"),
            [this](const QString& method, const QJsonObject& params) { return call(method, params); }, 0);
    }

    void preFinalize(VornPHPX::IApplication*) override { m_namespace.unregister(); }

    void finalize(VornPHPX::IApplication*) override { m_blocks.clear(); }

private:
    QJsonValue call(const QString& method, const QJsonObject& params)
    {
        if (method == QLatin1String("hold")) {
            const qint64 bytes = qint64(params.value(QStringLiteral("mib")).toInt()) << 20;
            if (bytes <= 0)
                return QJsonValue(QJsonValue::Undefined);
            // One block: above the allocator's threshold it has pages of its own, which go back at once.
            auto block = std::make_unique<char[]>(size_t(bytes));
            std::memset(block.get(), 1, size_t(bytes));
            m_blocks.push_back(std::move(block));
            m_held += bytes;
            return QJsonObject{{"held_mib", m_held >> 20}};
        }
        if (method == QLatin1String("release")) {
            m_blocks.clear();
            m_held = 0;
            return QJsonObject{{"held_mib", 0}};
        }
        if (method == QLatin1String("trim")) {
            malloc_trim(0);
            return QJsonObject{{"held_mib", m_held >> 20}};
        }
        if (method == QLatin1String("text")) {
            const int bytes = params.value(QStringLiteral("bytes")).toInt();
            if (bytes <= 0)
                return QJsonValue(QJsonValue::Undefined);
            return QString(bytes, QLatin1Char('x'));
        }
        return QJsonValue(QJsonValue::Undefined);
    }

    TestPlugins::TestNamespace m_namespace;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    qint64 m_held = 0;
};

} // namespace TestBallast

#include "test_ballast_main.moc"
