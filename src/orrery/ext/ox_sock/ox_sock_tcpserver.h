#pragma once
// The TCP server: from its first byte a connection is a session manager client with a temporary
// session, speaking JSON-RPC messages ended by an empty line. No greeting, no commands, no TLS.
// What waits for a login is bounded: per listener at most 512 connections that have not logged in,
// per address a share of them (a newcomer takes the place of the oldest), and each must log in
// within a minute of its start. A connection whose output waits and does not move for the
// WebSocket keep-alive's time (40 s) is closed as a WebSocket one is. While the daemon is past its
// soft memory limit, no connection is read and none accepted.

#include "ox_sock_args.h"
#include "ox_sock_connection.h"
#include "ox_sock_framing.h"
#include "ox_sock_output.h"

#include <ox_login_wait.h>
#include <ox_memory_limit.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpServer;
class QTimer;

namespace VornPHPX {
class Acceptor;
class IApplication;
class ISession;
} // namespace VornPHPX

namespace Socket {

class TcpServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int LOGIN_TICK_MS = 1000;

    struct Listener {
        QTcpServer* server = nullptr;             // binds and listens; accepting is the acceptor's
        VornPHPX::Acceptor* acceptor = nullptr;
        QString url;
    };

    struct Client {
        LineReader reader;
        OutputPtr output;
        const Listener* listener = nullptr;
        QString address; // of the peer, for the log
        quint16 port = 0;
        // A batch of it is answered in slices: its further lines wait, and its input in the kernel.
        bool paused = false;
        // A batch of it was answered and its reply waits behind more than 1 MiB: the same until it goes.
        bool held = false;
    };

    explicit TcpServer(const Args& args, QObject* parent = nullptr);
    ~TcpServer() override;

    bool init(VornPHPX::IApplication* app);
    void finalize();

public slots:
    void ready();
    void terminating();
    void new_connection(qintptr descriptor);
    void client_disconnected();

private:
    void client_ready_read(Connection* connection);
    // Hands the client's complete messages to the session manager, until its input is used up or
    // a batch of it is answered in slices.
    void serve_lines(Connection* connection);
    void pause(QObject* client, bool paused);
    // Closes the connection that makes room for a new one.
    void make_room(const VornPHPX::LoginWait::Eviction& eviction, const Listener& listener);
    void close_overdue_clients();
    // Once a tick: closes the connections whose output has waited without moving for too long.
    void close_stalled_clients();

    const Args& m_args;
    VornPHPX::ISession* m_session = nullptr;
    QList<Listener*> m_listeners;
    QMap<Connection*, Client> m_clients;
    VornPHPX::LoginWait m_login;
    QTimer* m_login_timer;
    // Shared by the clients' outputs, which the session manager may keep a while longer.
    std::shared_ptr<VornPHPX::OutputBound> m_output_bound;
    Orrery::MemoryLimit::Input m_memory_input;
};

} // namespace Socket
