/*
 * Lets a test drive code written against these plugin interfaces without a database, sockets or an
 * RPC server. The test registers the objects under their names; code that looks them up can ask
 * the user manager for a service id and hand it to the session manager with its handler. The test
 * can then call the captured handler directly and change the permission bits between calls through
 * public fields. Nothing is delivered to a client: the send methods just return false.
 */
#pragma once
// Minimal neighbours of the `conf` namespace: an application registry, a user manager that grants
// per-test permission bits on one service, and a session manager that keeps the registered handler.

#include <iapplication.h>
#include <isession.h>
#include <iusermanager.h>
#include <ivornrpc.h>

#include <QHash>

#include <map>
#include <string>

namespace conftest {

class Application : public VornPHPX::IApplication
{
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return ORRERY_PLUGIN_API_VERSION; }
    void requestRestart() override {}
    // A second object under the same name replaces the first, and the call still reports success.
    bool registerInterface(const std::string& name, QObject* object) override
    {
        registry[name] = object;
        return true;
    }
    // Erases by name alone; the object passed in is not compared with the registered one.
    void unregisterInterface(const std::string& name, QObject*) override { registry.erase(name); }
    QObject* getInterface(const std::string& name) override
    {
        // find() rather than operator[], so that asking for an unknown name leaves no null entry
        // behind.
        const auto it = registry.find(name);
        return it == registry.end() ? nullptr : it->second;
    }

    // Pointers are not owned: a registered object must outlive its use through the registry.
    std::map<std::string, QObject*> registry;
};

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    AuthResult authenticate(const VornPHPX::Auth::Request&) override { return VornPHPX::Auth::Failure{}; }
    void authenticateAsync(const VornPHPX::Session&, const VornPHPX::Auth::Request&) override {}
    bool authorize(const VornPHPX::Session&, unsigned serviceId, unsigned permission) override
    {
        // All requested bits must be present: with bits = Read, a request for Read | Write is
        // refused. Another service id is refused whatever the bits, and the session plays no part.
        return serviceId == service_id && (bits & permission) == permission;
    }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override { return bits; }
    std::optional<unsigned> serviceId(const QString& name) override
    {
        // Clearing grant_service simulates a failed registration: no id is returned and the name
        // is not recorded. findServiceId() ignores this flag.
        if (!grant_service)
            return std::nullopt;
        service_name = name;
        return service_id;
    }
    QStringList services() override { return {service_name}; }
    std::optional<unsigned> findServiceId(const QString&) override { return service_id; }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return std::nullopt; }

    // Differs from the initial 0 in SessionManager, so a test can tell that this id was really
    // passed on.
    unsigned service_id = 7;
    unsigned bits = Read | Write;
    bool grant_service = true;
    QString service_name;
};

class SessionManager : public VornPHPX::ISession
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ISession)
public:
    // Holds one registration; a later one overwrites it, whatever its namespace.
    bool registerHandler(const QString& ns, unsigned serviceId, Handler h, int f) override
    {
        name = ns;
        service_id = serviceId;
        handler = std::move(h);
        flags = f;
        return true;
    }
    bool unregisterHandler(const QString& ns) override
    {
        // Another namespace leaves the handler in place. After a match, service_id and flags keep
        // their last values.
        if (ns != name)
            return false;
        handler = nullptr;
        name.clear();
        return true;
    }
    bool sendMessage(const VornPHPX::Session&, const QJsonObject&) override { return false; }
    bool sendResult(const VornPHPX::Session&, const QJsonValue&, const QJsonValue&) override { return false; }
    bool sendError(const VornPHPX::Session&, const QJsonValue&, int, const QString&, const QJsonValue&) override
    {
        return false;
    }
    VornPHPX::Session addClient(QObject*, Sender) override { return VornPHPX::Session(); }
    VornPHPX::Session createSystemSession(const VornPHPX::Auth::User&, QIODevice*, Sender) override
    {
        return VornPHPX::Session();
    }
    bool removeClient(QObject*) override { return false; }
    bool handleMessage(QObject*, const QString&, bool) override { return false; }
    bool isLoggedIn(const QObject*) const override { return false; }

    QString name;
    unsigned service_id = 0;
    Handler handler;
    int flags = 0;
};

// The node link's update counter, without an RPC server.
class UpdateCounter : public VornPHPX::IVornRPC
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IVornRPC)
public:
    bool registerService(orrery::rpc::Service*) override { return false; }
    bool unregisterService(orrery::rpc::Service*) override { return false; }
    // Reports success but does not keep the provider, so it is never called from here.
    bool registerUpdateProvider(int, orrery::rpc::TopicUpdateProvider*) override { return true; }
    void unregisterUpdateProvider(int) override {}
    // Increments first: with counter starting at 1, the first id handed out is 2, and counter
    // holds the latest one.
    quint64 nextUpdateId() override { return ++counter; }

    quint64 counter = 1;
};

} // namespace conftest
