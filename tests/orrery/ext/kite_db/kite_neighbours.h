/*
 * Replaces the host's services with objects a test controls through public fields and reads back
 * afterwards. Permission questions are answered from one service id and one bit mask, so changing
 * a field changes the next answer. On the session side, a registered handler is kept for the test
 * to call, and outgoing messages pile up in a list that two query methods filter by session id.
 * Calls outside these paths return fixed failures or empty values.
 */
#pragma once
// The neighbours of the request-inspection plug-ins (and of the job queue's namespace) as small
// stand-ins: the node link's and the job queue's interface objects (tests raise their signals), a
// user manager that grants per-test bits on one service ("kite" unless told otherwise), and a
// session manager that keeps the namespace handler and records every message sent.

#include <ijobqueue.h>
#include <ikitereal.h>
#include <iphpreal.h>
#include <isession.h>
#include <iusermanager.h>

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

namespace kitetest {

// Q_INTERFACES is what lets qobject_cast find the interface on a plain QObject pointer.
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

class UserManager : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    AuthResult authenticate(const VornPHPX::Auth::Request&) override { return VornPHPX::Auth::Failure{}; }
    void authenticateAsync(const VornPHPX::Session&, const VornPHPX::Auth::Request&) override {}
    bool authorize(const VornPHPX::Session&, unsigned id, unsigned permission) override
    {
        // Every requested bit must be held: with bits 1, asking for 3 gives 1 & 3 = 1, which is
        // refused. Asking for 0 passes for the matching id.
        return id == service_id && (bits & permission) == permission;
    }
    // Unlike authorize, this ignores the service id and reports the same bits for any service.
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override { return bits; }
    std::optional<unsigned> serviceId(const QString& name) override
    {
        // The explicit optional is needed because unsigned and nullopt have no common type in a
        // conditional.
        return name == service ? std::optional<unsigned>(service_id) : std::nullopt;
    }
    QStringList services() override { return {service}; }
    std::optional<unsigned> findServiceId(const QString& name) override { return serviceId(name); }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return std::nullopt; }

    QString service = QStringLiteral("kite");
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
        // A refusal leaves the earlier handler in place; otherwise a new registration replaces it,
        // whatever its namespace.
        if (taken)
            return false;
        name = ns;
        handler = std::move(h);
        flags = f;
        return true;
    }
    bool unregisterHandler(const QString& ns) override
    {
        // Counted before the name check, so refused attempts count too.
        ++unregistered;
        if (ns != name)
            return false;
        handler = nullptr;
        name.clear();
        return true;
    }
    bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) override
    {
        // Keeps the sid rather than the session, so the record can be queried without it. The
        // session must not be null.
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
    bool isLoggedIn(const QObject*) const override { return false; }

    // The events sent to one session, in order.
    QStringList events(const QByteArray& sid) const
    {
        QStringList names;
        for (const auto& [to, message] : sent)
            if (to == sid)
                names << message.value(QLatin1String("event")).toString();
        return names;
    }
    // Gives one entry per matching message, in sending order; a message without params yields an
    // empty object, so the size still counts the events.
    QList<QJsonObject> params(const QByteArray& sid, const QString& event) const
    {
        QList<QJsonObject> all;
        for (const auto& [to, message] : sent)
            if (to == sid && message.value(QLatin1String("event")).toString() == event)
                all << message.value(QLatin1String("params")).toObject();
        return all;
    }

    // Set before registration to act out a namespace that is already in use.
    bool taken = false;
    int unregistered = 0;
    QString name;
    Handler handler;
    int flags = 0;
    // Nothing here empties it, so a test that checks only later messages must clear it first.
    QList<QPair<QByteArray, QJsonObject>> sent;
};

} // namespace kitetest
