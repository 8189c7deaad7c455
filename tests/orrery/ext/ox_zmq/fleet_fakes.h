/*
 * Lets in-process tests exercise permission checks and message sending with no real login or
 * client connection. A test builds a session with makeUserSession, which stores permission bits in
 * the user record under FleetServiceId; authorize and userPermissions answer from that record
 * alone. The session manager holds a single handler registration in public fields and appends what
 * is sent to a list, so a test can call the handler itself and then read the messages back. The
 * remaining overrides return fixed values.
 */
#pragma once
// Stand-ins for the session plug-in's two interfaces in in-process tests: a user manager whose
// permissions come from the user record, and a session manager that keeps the registered handler
// and the messages sent to each session.

#include "isession.h"
#include "iusermanager.h"

#include <QList>
#include <QPair>

namespace OxZmqTest {

class FakeUserManager : public VornPHPX::IUserManager {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    // serviceId hands this id out and makeUserSession files the bits under it; if the two
    // differed, authorize would look up a service the user has no bits for and refuse.
    static constexpr unsigned FleetServiceId = 7;
    // When false, serviceId and findServiceId report "fleet" as unknown, while services still
    // lists it.
    bool hasService = true;

    AuthResult authenticate(const VornPHPX::Auth::Request&) override { return VornPHPX::Auth::Failure{}; }
    void authenticateAsync(const VornPHPX::Session&, const VornPHPX::Auth::Request&) override {}
    bool authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission) override
    {
        if (session.isNull() || !session->user)
            return false;
        // Every requested bit must be held: with 1 granted, a request for 3 gives 1 & 3 = 1, which
        // is not 3, so it is refused. A service missing from the record counts as 0.
        return ((*session->user)->permissions.value(serviceId) & permission) == permission;
    }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId) override
    {
        // A service the user has no entry for yields 0, not an empty optional.
        return user->permissions.value(serviceId);
    }
    std::optional<unsigned> serviceId(const QString& name) override
    {
        if (!hasService || name != QLatin1String("fleet"))
            return std::nullopt;
        return FleetServiceId;
    }
    QStringList services() override { return {QStringLiteral("fleet")}; }
    std::optional<unsigned> findServiceId(const QString& name) override { return serviceId(name); }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return {}; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return {}; }
};

class FakeSessionManager : public VornPHPX::ISession {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ISession)
public:
    QString ns;
    unsigned serviceId = 0;
    int flags = 0;
    Handler handler;
    QList<QPair<QByteArray, QJsonObject>> sent; // session id, message

    bool registerHandler(const QString& name, unsigned id, Handler h, int f) override
    {
        // A second registration replaces the first and still succeeds.
        ns = name;
        serviceId = id;
        handler = std::move(h);
        flags = f;
        return true;
    }
    bool unregisterHandler(const QString& name) override
    {
        // Only the registered name is accepted. The service id and flags keep their last values
        // afterwards.
        if (name != ns)
            return false;
        ns.clear();
        handler = nullptr;
        return true;
    }
    bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) override
    {
        // Messages from different sessions share this list in sending order, told apart by session
        // id.
        sent.append({session->sid, message});
        return true;
    }
    bool sendResult(const VornPHPX::Session&, const QJsonValue&, const QJsonValue&) override { return true; }
    bool sendError(const VornPHPX::Session&, const QJsonValue&, int, const QString&, const QJsonValue&) override
    {
        return true;
    }
    VornPHPX::Session addClient(QObject*, Sender) override { return VornPHPX::Session(); }
    VornPHPX::Session createSystemSession(const VornPHPX::Auth::User&, QIODevice*, Sender) override
    {
        return VornPHPX::Session();
    }
    bool removeClient(QObject*) override { return true; }
    bool handleMessage(QObject*, const QString&, bool) override { return true; }
    bool isLoggedIn(const QObject*) const override { return false; }
};

// A logged-in session whose user holds the given permission bits on the fleet service.
inline VornPHPX::Session makeUserSession(const QByteArray& sid, unsigned permissions, const QString& name = "alice")
{
    VornPHPX::Session session;
    session->sid = sid;
    VornPHPX::Auth::User user;
    user->kind = VornPHPX::Auth::UserData::Local;
    user->name = name;
    user->permissions.insert(FakeUserManager::FleetServiceId, permissions);
    // Without a user on the session, authorize refuses before it looks at any permission.
    session->user = user;
    return session;
}

} // namespace OxZmqTest
