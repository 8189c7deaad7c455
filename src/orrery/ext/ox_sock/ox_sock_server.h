#pragma once
// The local-socket server and its line protocol: a READY greeting, IDENT naming the local user,
// then RESTART, or JSONRPC switching the connection to JSON-RPC messages ended by an empty line,
// carried for a system session of the session manager.

#include "ox_sock_args.h"
#include "ox_sock_connection.h"
#include "ox_sock_framing.h"
#include "ox_sock_output.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

namespace VornPHPX {
class Acceptor;
class IApplication;
class ISession;
} // namespace VornPHPX

namespace Socket {

class Server : public QObject
{
    Q_OBJECT
public:
    enum class ClientMode { Unidentified = 0, Identified = 1, Rpc = 2 };

    struct Client {
        Connection* connection = nullptr;
        ClientMode mode = ClientMode::Unidentified;
        QString user;
        LineReader reader;
        OutputPtr output;
        // A batch of it is answered in slices: its further lines wait, and its input in the kernel.
        bool paused = false;
        // A batch of it was answered and its reply waits behind more than 1 MiB: the same until it goes.
        bool held = false;
    };

    explicit Server(const Args& args, QObject* parent = nullptr);
    ~Server() override;

    bool init(VornPHPX::IApplication* app);
    void finalize();

    // True when nobody serves the path; logs why it is taken otherwise.
    static bool probe_running(const QString& path);

public slots:
    void ready();
    void terminating();

private:
    void new_connection(qintptr descriptor);
    void accept_client(Connection* connection);
    void client_ready_read(Connection* connection);
    // Handles the client's complete lines, until its input is used up or a batch of it is answered
    // in slices.
    void serve_lines(Connection* connection);
    void pause(QObject* client, bool paused);
    void client_disconnected();
    bool process_line(Client& client, const QByteArray& line);
    bool identify(Client& client, const QByteArray& line);
    bool process_command(Client& client, const QByteArray& line);
    // What the client's pass gathered goes out first: replies before a refused line still arrive.
    void close_client(Connection* connection, Output& output);

    bool m_ready = false;
    const Args& m_args;
    VornPHPX::IApplication* m_app = nullptr;
    VornPHPX::ISession* m_session = nullptr;
    // The listening socket is our own, not a QLocalServer's: that one stops listening (and removes
    // the socket file) at its first failed accept, as when the process is out of descriptors.
    int m_listening = -1;
    VornPHPX::Acceptor* m_acceptor = nullptr;
    QMap<Connection*, Client> m_clients;
    QSet<QString> m_known_users;
    // Shared by the clients' outputs, which the session manager may keep a while longer.
    std::shared_ptr<VornPHPX::OutputBound> m_output_bound;
};

} // namespace Socket
