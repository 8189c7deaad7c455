#pragma once
// The local-socket server and its line protocol: a READY greeting, IDENT naming the local user,
// then RESTART, or JSONRPC switching the connection to JSON-RPC messages ended by an empty line,
// carried for a system session of the session manager.

#include "ox_sock_args.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace VornPHPX {
class IApplication;
class ISession;
} // namespace VornPHPX

namespace Socket {

// What one client may hold back: unsplit input bytes, and collected message characters.
inline constexpr qsizetype CLIENT_BUFFER_LIMIT = 10485760;

// Trims a line as the protocol does: blanks, tabs, CR, LF, VT and FF at both ends.
QByteArray trim_line(const QByteArray& line);

class Server : public QObject
{
    Q_OBJECT
public:
    enum class ClientMode { Unidentified = 0, Identified = 1, Rpc = 2 };

    struct Client {
        QLocalSocket* connection = nullptr;
        ClientMode mode = ClientMode::Unidentified;
        QString user;
        QByteArray input;
        QString message;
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
    void new_connection();
    void accept_client(QLocalSocket* connection);
    void client_ready_read();
    void client_disconnected();
    bool process_line(Client& client, const QByteArray& line);
    bool identify(Client& client, const QByteArray& line);
    bool process_command(Client& client, const QByteArray& line);
    bool rpc_line(Client& client, const QByteArray& line);
    void close_client(QLocalSocket* connection);

    bool m_ready = false;
    const Args& m_args;
    VornPHPX::IApplication* m_app = nullptr;
    VornPHPX::ISession* m_session = nullptr;
    QLocalServer* m_listener = nullptr;
    QMap<QLocalSocket*, Client> m_clients;
    QSet<QString> m_known_users;
};

} // namespace Socket
