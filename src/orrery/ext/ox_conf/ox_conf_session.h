#pragma once
// The `conf` JSON-RPC namespace: users read and write the configuration store.

#include <ox_namespace_service.h>
#include <ox_session.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <memory>
#include <optional>

namespace VornPHPX {
class IApplication;
class IUserManager;
} // namespace VornPHPX

namespace Conf {

class Args;
class ConfigImpl;

class Session : public QObject
{
    Q_OBJECT
public:
    Session(const Args* args, std::shared_ptr<ConfigImpl> store, QObject* parent = nullptr);
    ~Session() override;

    // Registers the namespace with the session manager and the service with the user manager.
    bool init(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);

    // The namespace handler: always answers with a complete reply.
    std::unique_ptr<QJsonObject> handle(const VornPHPX::Session& session, const QString& method,
                                        const QJsonObject& request);
    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

private:
    std::unique_ptr<QJsonObject> doGet(const QJsonObject& request);
    std::unique_ptr<QJsonObject> doSet(const QJsonObject& request);
    std::unique_ptr<QJsonObject> doKeys(const QJsonObject& request);
    bool doGetValues(QJsonArray& result, const std::optional<QString>& ns, const std::optional<QString>& key);
    bool doGetValues(QJsonArray& result, const QJsonObject& filter);
    std::unique_ptr<QJsonObject> doSetValue(const QJsonValue& id, const QJsonObject& params);
    std::unique_ptr<QJsonObject> doSetValues(const QJsonValue& id, const QJsonArray& params);

    const Args* m_args;
    std::shared_ptr<ConfigImpl> m_store;
    VornPHPX::IUserManager* m_user_manager = nullptr;
    std::optional<unsigned> m_service_id;
};

} // namespace Conf
