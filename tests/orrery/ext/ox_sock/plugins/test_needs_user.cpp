// Test plug-in: the namespace "probe", open to logged-in and system sessions only; its method
// "whoami" answers with the session's user name.

#include <isession.h>
#include <ox_extension_frame.h>

#include <QJsonObject>
#include <QObject>
#include <QtPlugin>

namespace TestNeedsUser {

// On postInit the plug-in fetches the session interface and registers a handler for one namespace.
// It keeps the interface pointer so that preFinalize can take the handler back. The handler
// captures nothing and does not branch on the method: it returns the name it was called with,
// beside the request's id and the user.
class Extension : public VornPHPX::ExtensionFrameBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Test.NeedsUser")
public:
    Extension() : ExtensionFrameBase("Orrery test namespace") {}

    bool initPlugin(VornPHPX::IApplication*) override { return true; }

    bool postInit(VornPHPX::IApplication* app) override
    {
        QObject* found = app->getInterface("ISession");
        m_session = found ? qobject_cast<VornPHPX::ISession*>(found) : nullptr;
        // qobject_cast gives null for an object of another type, so an absent interface and a
        // wrong one both fail here.
        if (!m_session)
            return false;
        return m_session->registerHandler(
            QStringLiteral("probe"), 0,
            [](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
                auto reply = std::make_unique<QJsonObject>();
                (*reply)[QStringLiteral("id")] = request.value(QStringLiteral("id"));
                // A session without a user and a user without a name both give an empty string.
                const QString user = session->user ? (*session->user)->name.value_or(QString()) : QString();
                (*reply)[QStringLiteral("result")] =
                    QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("user"), user}};
                return reply;
            },
            VornPHPX::ISession::RequiresUser);
    }

    void preFinalize(VornPHPX::IApplication*) override
    {
        // Null when postInit found no interface.
        if (m_session)
            m_session->unregisterHandler(QStringLiteral("probe"));
        m_session = nullptr;
    }
    void finalize(VornPHPX::IApplication*) override {}

private:
    VornPHPX::ISession* m_session = nullptr;
};

} // namespace TestNeedsUser

#include "test_needs_user.moc"
