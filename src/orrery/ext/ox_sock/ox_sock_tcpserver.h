#pragma once
// The TCP server: from its first byte a connection is a session manager client with a temporary
// session, speaking JSON-RPC messages ended by an empty line. No greeting, no commands, no TLS.

#include "ox_sock_args.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace VornPHPX {
class IApplication;
class ISession;
} // namespace VornPHPX

namespace Socket {

class TcpServer : public QObject
{
    Q_OBJECT
public:
    struct Client {
        QByteArray input;
        QString message;
    };

    explicit TcpServer(const Args& args, QObject* parent = nullptr);
    ~TcpServer() override;

    bool init(VornPHPX::IApplication* app);
    void finalize();

public slots:
    void ready();
    void terminating();
    void new_connection();
    void client_disconnected();
    void client_ready_read();

private:
    const Args& m_args;
    VornPHPX::ISession* m_session = nullptr;
    QList<QTcpServer*> m_listeners;
    QMap<QTcpSocket*, Client> m_clients;
};

} // namespace Socket
