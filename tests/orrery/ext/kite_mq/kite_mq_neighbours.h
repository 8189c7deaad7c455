#pragma once
// The live feed's neighbours as small stand-ins: an application registry, a user manager that
// grants per-test bits, a session manager that keeps the handler and records every message sent,
// the node link's feed objects, and builders of the node link's records.

#include <iapplication.h>
#include <ijobqueue.h>
#include <ikitereal.h>
#include <iphpreal.h>
#include <isession.h>
#include <iusermanager.h>

#include <QJsonObject>
#include <QList>
#include <QPair>

#include <map>
#include <string>

namespace kitemqtest {

using namespace orrery::data;

class Application : public VornPHPX::IApplication
{
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return version; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        registry[name] = object;
        return true;
    }
    void unregisterInterface(const std::string& name, QObject*) override { registry.erase(name); }
    QObject* getInterface(const std::string& name) override
    {
        const auto it = registry.find(name);
        return it == registry.end() ? nullptr : it->second;
    }

    std::string version = ORRERY_PLUGIN_API_VERSION;
    std::map<std::string, QObject*> registry;
};

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    AuthResult authenticate(const VornPHPX::Auth::Request&) override { return VornPHPX::Auth::Failure{}; }
    void authenticateAsync(const VornPHPX::Session&, const VornPHPX::Auth::Request&) override {}
    bool authorize(const VornPHPX::Session&, unsigned service, unsigned permission) override
    {
        return service == service_id && (bits & permission) == permission;
    }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override { return bits; }
    std::optional<unsigned> serviceId(const QString& name) override
    {
        return name == QLatin1String("kite") ? std::optional<unsigned>(service_id) : std::nullopt;
    }
    QStringList services() override { return {QStringLiteral("kite")}; }
    std::optional<unsigned> findServiceId(const QString& name) override { return serviceId(name); }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return std::nullopt; }

    unsigned service_id = 9;
    unsigned bits = Read;
};

class SessionManager : public VornPHPX::ISession
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ISession)
public:
    bool registerHandler(const QString& ns, unsigned, Handler h, int f) override
    {
        if (taken)
            return false;
        name = ns;
        handler = std::move(h);
        flags = f;
        return true;
    }
    bool unregisterHandler(const QString& ns) override
    {
        ++unregistered;
        if (ns != name)
            return false;
        handler = nullptr;
        name.clear();
        return true;
    }
    bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) override
    {
        sent.append({session->sid, message});
        return true;
    }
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

    // The events sent to one session, in order.
    QStringList events(const QByteArray& sid) const
    {
        QStringList names;
        for (const auto& [to, message] : sent)
            if (to == sid)
                names << message.value(QLatin1String("event")).toString();
        return names;
    }
    QList<QJsonObject> params(const QByteArray& sid, const QString& event) const
    {
        QList<QJsonObject> all;
        for (const auto& [to, message] : sent)
            if (to == sid && message.value(QLatin1String("event")).toString() == event)
                all << message.value(QLatin1String("params")).toObject();
        return all;
    }

    bool taken = false;
    int unregistered = 0;
    QString name;
    Handler handler;
    int flags = 0;
    QList<QPair<QByteArray, QJsonObject>> sent;
};

class PhpReal : public VornPHPX::IPhpReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpReal)
};

class KiteReal : public VornPHPX::IKiteReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IKiteReal)
};

class JobQueue : public VornPHPX::IJobQueue
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IJobQueue)
public:
    Statistics statistics() override { return {}; }
};

// A logged-in session with the given id.
inline VornPHPX::Session user_session(const QByteArray& sid)
{
    auto* data = new VornPHPX::SessionData;
    data->sid = sid;
    auto* user = new VornPHPX::Auth::UserData;
    user->name = QStringLiteral("ann");
    data->user = VornPHPX::Auth::User(user);
    return VornPHPX::Session(data);
}

// A record of the given type that names the request.
template <class Record> Record record(qint64 id)
{
    auto* payload = new typename Record::payload_type;
    payload->request_id = id;
    return Record(payload);
}

inline php::VVal v(php::detail::VVal::Value value)
{
    return php::VVal(new php::detail::VVal(std::move(value)));
}
inline php::VVal s(const char* text)
{
    return php::VVal(std::string_view(text));
}
inline php::VornArray arr(std::initializer_list<std::pair<php::VVal, php::VVal>> pairs)
{
    php::VornArray a;
    for (const auto& [k, value] : pairs)
        a.push_back(k, value);
    return a;
}

inline php::RInit rinit(qint64 id, const char* token = nullptr)
{
    auto* d = new php::detail::RInit;
    d->request_id = id;
    d->time = {1700000000, 1500};
    d->php_version = {8, 3, 4, {}, 0};
    d->method = QStringLiteral("GET");
    d->target = QStringLiteral("/index.php");
    d->node_name = QStringLiteral("web1");
    d->pid = 4242;
    if (token)
        d->kite_token = QByteArray(token);
    return php::RInit(d);
}

} // namespace kitemqtest
