#pragma once
// The WebSocket listeners: every accepted connection becomes a client of the session manager, one
// JSON-RPC message per text frame each way. One timer keeps idle connections alive with pings and
// closes those that stop answering; a client whose output waits counts as answering while that
// output moves (a ping waits behind it), and one whose output waits without moving for 40 s is
// closed whatever it sends. What waits for a login is bounded: per listener at most 512
// connections (in their TLS or WebSocket handshake, or open without a login), per address a share of
// them (a newcomer takes the place of the oldest), and each must log in within a minute of its start.

#include "ox_ws_args.h"
#include "ox_ws_framecheck.h"
#include "ox_ws_handshakepolicy.h"

#include <isession.h>
#include <ox_login_wait.h>
#include <ox_output_bound.h>
#include <ox_rate_warning.h>

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace VornPHPX {
class Acceptor;
class IApplication;
class ISession;
} // namespace VornPHPX

namespace WS {

class CheckedSocket;

// A configured TLS file name: a relative one lies below the configuration directory.
QString resolve_config_path(const QString& name);
// "ws://address:port" or "wss://address:port".
QString listen_url(const Interface& iface);
// The listener's TLS configuration; throws VException naming the file that is wrong.
QSslConfiguration tls_configuration(const TlsSettings& tls);

class Server : public QObject
{
    Q_OBJECT
public:
    static constexpr int KEEPALIVE_TICK_MS = 1000;
    static constexpr int KEEPALIVE_TICKS = 20;

    struct ClientState {
        int countdown = KEEPALIVE_TICKS;
        bool ping_pending = false;
        // Did not read its replies: closed at the next turn of the event loop, sent nothing more.
        bool closing = false;
        // What waits for the client, judged against the bounds; whether it moves.
        std::shared_ptr<VornPHPX::OutputBound::Reader> reader;
        // The socket beneath the library's connection, which sends our text frames.
        QPointer<CheckedSocket> socket;
        // Its input waits: while a batch of it is answered in slices, and after it while the batch's
        // reply waits behind more than 1 MiB.
        bool batch_paused = false;
        bool input_held = false;
        // The keep-alive's ping is being written: it counts in what waits, but closes nobody.
        bool pinging = false;
    };

    // Per listener: Qt's own accepting spins or stops at the descriptor limit, so the acceptor takes it.
    struct Admission {
        VornPHPX::Acceptor* acceptor = nullptr;
        QString url;
    };

    explicit Server(const Args& args, QObject* parent = nullptr);
    ~Server() override;

    bool init(VornPHPX::IApplication* app);
    void finalize();

public slots:
    void ready();
    void terminating();
    void newConnection();
    void connectionClosed();
    void clientDisconnected();
    void textMessageReceived(const QString& text);
    void binaryMessageReceived(const QByteArray& bytes);
    void clientPong(quint64 elapsedTime, const QByteArray& payload);
    void timerTimeout();

private:
    // Takes the connection's input from its checked socket: messages, what it holds, the frames the
    // library writes on its own.
    void attach(QWebSocket* connection, CheckedSocket* socket);
    // A whole text message of the client, as the UTF-8 bytes that came with their walk.
    void text_message(QWebSocket* connection, const FrameCheck::Message& message);
    // Whether a frame that the library writes on its own (a pong, a close) may go out: it counts in
    // what waits for the client like a reply, and one at the bound closes the client. The keep-alive's
    // own ping only counts: a client that reads what waits behind it is not closed for it.
    bool own_frame(QWebSocket* connection, qint64 bytes);
    // The session manager's way back to a client: one text frame per message, within the bound on
    // what waits for the client.
    bool send(QObject& client, const QByteArray& json, VornPHPX::ISession::Delivery delivery);
    // Whether a reply of `bytes` more, being built, stays within the bound; else closes the client.
    bool room_for(QWebSocket* connection, qint64 bytes);
    // A client that does not read its replies: closed once the caller is done with it.
    void close_unread(QWebSocket* connection);
    void pause(QObject* client, bool paused);
    // Passes the client's input to the library unless something holds it.
    static void apply_pause(const ClientState& state);
    void accept_connection(QWebSocketServer* listener, qintptr descriptor);
    // Closes the connection that makes room for a new one.
    void make_room(const VornPHPX::LoginWait::Eviction& eviction, const QString& url);
    void drop_client(QWebSocket* connection);
    // Closes a client taken out of the map: with a normal close once it has taken all it was sent,
    // else at once, its unsent bytes let go.
    void close_client(QWebSocket* connection, const ClientState& state);
    void close_overdue_clients();

    const Args& m_args;
    HandshakePolicy m_policy;
    // From the accept on: the accepted socket stands for the connection until the handshake ends.
    VornPHPX::LoginWait m_login;
    // The accepted sockets in their handshake by their ends (addresses and ports), which the
    // library's connection reports as well: it tells nothing of the socket beneath it.
    QHash<QString, QTcpSocket*> m_handshaking;
    VornPHPX::ISession* m_session = nullptr;
    QList<QWebSocketServer*> m_listeners;
    QMap<QWebSocket*, ClientState> m_clients;
    QHash<const QWebSocketServer*, Admission> m_admission;
    QTimer* m_timer;
    VornPHPX::OutputBound m_output_bound;
    // Lines a client can repeat with every connection (refused, closed, timed out, TLS errors), each
    // address or kind told once per interval; shared with the connections' checked sockets.
    std::shared_ptr<Orrery::RateWarning> m_warnings = std::make_shared<Orrery::RateWarning>(std::string());
};

} // namespace WS
