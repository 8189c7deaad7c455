#pragma once
// The session manager of the API clients: transports hand it connections and complete JSON-RPC
// messages, service plug-ins register the handler of their namespace. Registered as "ISession".

#include "ox_export.h"
#include "ox_session.h"
#include "ox_version.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace RpcWire {
class MessageCost;
}

namespace VornPHPX {

// The largest JSON-RPC message (in bytes, or characters for the line transports) and the most
// unsplit input that a transport holds for one client; above it the client is dropped.
inline constexpr qint64 MESSAGE_SIZE_LIMIT = 10485760;
// What one message may hold until it is parsed (RpcWire::MessageCost::held_bytes), from a logged-in
// session and before a login; past it the message is refused unparsed, and a transport that costs
// it as it comes keeps none of its bytes from there.
inline constexpr qint64 MESSAGE_COST_LIMIT = qint64(64) << 20;
inline constexpr qint64 ANONYMOUS_MESSAGE_COST_LIMIT = qint64(16) << 20;

class OX_EXPORT ISession : public QObject
{
    Q_OBJECT
public:
    // Called with the method name after the namespace's point; a null reply sends nothing (the
    // handler may answer later with sendResult or sendError).
    using Handler = std::function<std::unique_ptr<QJsonObject>(const VornPHPX::Session& session,
                                                               const QString& method, const QJsonObject& request)>;
    // What a message is to a reader that does not take what it is sent: a notification may be
    // dropped for it (counted), a reply never (the reader is closed instead).
    enum class Delivery { Reply, Notification };
    // Delivers one complete JSON message, as UTF-8, to a client; false when it could not. The bytes
    // are shared, not copied: a large answer reaches the transport as it was made.
    using Sender = std::function<bool(QObject& client, const QByteArray& json, Delivery delivery)>;

    // Whether replies of `bytes` more would stay within what the transport lets wait for the
    // client; when they would not, the transport closes the client (such a reply could never be
    // delivered). A batch's replies are counted with it as they are built.
    using Room = std::function<bool(qint64 bytes)>;
    enum HandlerFlag : int {
        RequiresUser = 1,   // a temporary session is answered -32000 "Temporary session"
        HasPermissions = 4, // the namespace's permission letters are reported per session
        Informational = 8,  // marked as informational in that report
    };

    using QObject::QObject;

    virtual bool registerHandler(const QString& ns, unsigned serviceId, Handler handler, int flags) = 0;
    virtual bool unregisterHandler(const QString& ns) = 0;
    // A message with an "id" is a reply; one without is a notification.
    virtual bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) = 0;
    // A message already turned into compact JSON as UTF-8 (on another thread, for a large answer),
    // so that the main thread only hands the bytes to the transport.
    virtual bool sendText(const VornPHPX::Session& session, const QByteArray& compact_json, Delivery delivery)
    {
        Q_UNUSED(delivery);
        return sendMessage(session, QJsonDocument::fromJson(compact_json).object());
    }
    virtual bool sendResult(const VornPHPX::Session& session, const QJsonValue& id, const QJsonValue& result) = 0;
    virtual bool sendError(const VornPHPX::Session& session, const QJsonValue& id, int code, const QString& message,
                           const QJsonValue& data) = 0;
    // A new temporary session for a new connection.
    virtual VornPHPX::Session addClient(QObject* client, Sender sender) = 0;
    // A session logged in as the given user from the start, for trusted local connections.
    virtual VornPHPX::Session createSystemSession(const VornPHPX::Auth::User& user, QIODevice* device,
                                                  Sender sender) = 0;
    virtual bool removeClient(QObject* client) = 0;
    // One complete message (a request or a batch) from the client.
    virtual bool handleMessage(QObject* client, const QString& text, bool system) = 0;
    // The same message as the UTF-8 bytes that came: a manager that parses them as they are saves
    // the UTF-16 copy of the text and the UTF-8 copy back that the parse would make of it.
    virtual bool handleUtf8Message(QObject* client, const QByteArray& utf8, bool system)
    {
        return handleMessage(client, QString::fromUtf8(utf8), system);
    }
    // The same bytes, walked already as they came (RpcWire::MessageCost::Walk, in slices of the
    // transport's reads), so that the manager does not walk them again in one go. `utf8` is empty
    // when the transport let its bytes go as they came: nested past what the parser takes, or
    // costing past the connection's bound.
    virtual bool handleWalkedMessage(QObject* client, const QByteArray& utf8, const RpcWire::MessageCost& cost,
                                     bool system)
    {
        Q_UNUSED(cost);
        return handleUtf8Message(client, utf8, system);
    }
    // Whether the client's current session has a user (logged in, or a local system session); false
    // for a temporary session and for an unknown client. Transports limit what waits for a login.
    virtual bool isLoggedIn(const QObject* client) const = 0;
    // Whether a login of the client was taken up and waits for its answer (its password is checked,
    // or waits for that); such a connection is not closed to make room for newcomers.
    virtual bool isLoggingIn(const QObject* client) const
    {
        Q_UNUSED(client);
        return false;
    }
    // The client's bound on what waits for it, for the replies of its batches; set after addClient
    // or createSystemSession. Without one a batch's replies are not bounded here.
    virtual void setRoom(QObject* client, Room room)
    {
        Q_UNUSED(client);
        Q_UNUSED(room);
    }

signals:
    // A batch of the client is answered in slices, between which the main thread serves others: a
    // transport hands it no more messages from clientBusy until clientIdle.
    void clientBusy(QObject* client);
    void clientIdle(QObject* client);
    void sessionCreated(VornPHPX::Session sid);
    void sessionDestroyed(VornPHPX::Session sid);
};

} // namespace VornPHPX

#define VornPHPX_ISession_iid ORRERY_IID_PREFIX "VornPHPX.ISession/1.7"
Q_DECLARE_INTERFACE(VornPHPX::ISession, VornPHPX_ISession_iid)
