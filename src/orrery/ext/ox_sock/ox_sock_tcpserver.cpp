#include "ox_sock_tcpserver.h"

#include "ox_sock_framing.h"
#include "ox_sock_server.h"
#include "ox_ws_address.h"

#include <iapplication.h>
#include <isession.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <VLogger.h>

namespace Socket {

TcpServer::TcpServer(const Args& args, QObject* parent) : QObject(parent), m_args(args) {}

TcpServer::~TcpServer()
{
    for (QTcpSocket* connection : findChildren<QTcpSocket*>())
        disconnect(connection, nullptr, this, nullptr);
}

bool TcpServer::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initializing TCP/IP socket server");
    connect(app, &VornPHPX::IApplication::ready, this, &TcpServer::ready);
    connect(app, &VornPHPX::IApplication::terminating, this, &TcpServer::terminating);
    QObject* found = app->getInterface("ISession");
    m_session = found ? qobject_cast<VornPHPX::ISession*>(found) : nullptr;
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    for (const QString& text : m_args.interfaces) {
        QHostAddress address;
        quint16 port = 0;
        if (!WS::parse_listen_address(text, address, port)) {
            VLOG(VLogger::Error, "Invalid TCP/IP socket server interface '{}'", text);
            return false;
        }
        auto* listener = new QTcpServer(this);
        connect(listener, &QTcpServer::newConnection, this, &TcpServer::new_connection);
        if (!listener->listen(address, port)) {
            VLOG(VLogger::Error, "TCP/IP socket server failed to start listening on tcp://{}:{}: {}",
                 address.toString(), port, listener->errorString());
            delete listener;
            return false;
        }
        listener->pauseAccepting();
        m_listeners.append(listener);
        VLOG(VLogger::Notice, "TCP/IP socket server is listening on tcp://{}:{}", address.toString(), port);
    }
    return true;
}

void TcpServer::finalize()
{
    VLOG(VLogger::Trace, "Finalizing TCP/IP socket server");
    // Closing can report the disconnect at once, which edits the map and hands the session back.
    const QList<QTcpSocket*> connections = m_clients.keys();
    for (QTcpSocket* connection : connections) {
        connection->close();
        connection->deleteLater();
    }
    m_clients.clear();
    for (QTcpServer* listener : std::as_const(m_listeners))
        listener->close();
    m_listeners.clear();
    m_session = nullptr;
}

void TcpServer::ready()
{
    for (QTcpServer* listener : std::as_const(m_listeners))
        if (listener->isListening())
            listener->resumeAccepting();
}

void TcpServer::terminating()
{
    for (QTcpServer* listener : std::as_const(m_listeners))
        if (listener->isListening())
            listener->pauseAccepting();
}

void TcpServer::new_connection()
{
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return;
    }
    auto* listener = qobject_cast<QTcpServer*>(sender());
    if (!listener) {
        VLOG(VLogger::Warning, "Unknown TCP/IP socket server");
        return;
    }
    while (listener->hasPendingConnections()) {
        QTcpSocket* connection = listener->nextPendingConnection();
        if (!connection)
            return;
        connection->setParent(this);
        const QString address = connection->peerAddress().toString();
        const quint16 port = connection->peerPort();
        VLOG(VLogger::Info, "TCP/IP socket client {}:{} connected", address, port);

        VornPHPX::Session session = m_session->addClient(connection, &send_framed);
        if (session.isNull()) {
            VLOG(VLogger::Warning, "Failed to create session for the TCP/IP socket client {}:{}", address, port);
            connection->close();
            connection->deleteLater();
            continue;
        }
        session->peer_kind = VornPHPX::SessionData::TcpPeer;
        session->peer_address = address;
        session->peer_port = port;
        session->x_forwarded_for.clear();
        session->x_real_ip.clear();
        session->forwarded.clear();

        m_clients.insert(connection, Client{});
        connect(connection, &QTcpSocket::disconnected, this, &TcpServer::client_disconnected);
        connect(connection, &QTcpSocket::readyRead, this, &TcpServer::client_ready_read);
    }
}

void TcpServer::client_ready_read()
{
    auto* connection = qobject_cast<QTcpSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        return;
    }
    auto it = m_clients.find(connection);
    if (it == m_clients.end()) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        connection->close();
        return;
    }
    it->input.append(connection->readAll());
    if (it->input.size() > CLIENT_BUFFER_LIMIT) {
        VLOG(VLogger::Warning, "Buffer overflow");
        connection->close();
        return;
    }
    for (;;) {
        // Looked up again for every line: handling a message may run code that changes the map.
        it = m_clients.find(connection);
        if (it == m_clients.end())
            return;
        const qsizetype end = it->input.indexOf('\n');
        if (end < 0)
            return;
        const QByteArray line = trim_line(it->input.left(end));
        it->input.remove(0, end + 1);
        if (!line.isEmpty()) {
            it->message += QString::fromUtf8(line);
            if (it->message.size() > CLIENT_BUFFER_LIMIT) {
                VLOG(VLogger::Warning, "Buffer overflow");
                connection->close();
                return;
            }
        } else if (!it->message.isEmpty()) {
            const QString message = std::exchange(it->message, QString());
            if (m_session)
                m_session->handleMessage(connection, message, false);
        } else {
            connection->write("\n");
        }
    }
}

void TcpServer::client_disconnected()
{
    auto* connection = qobject_cast<QTcpSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client disconnected");
        return;
    }
    VLOG(VLogger::Info, "TCP/IP socket client {}:{} disconnected", connection->peerAddress().toString(),
         connection->peerPort());
    if (m_clients.remove(connection) > 0 && m_session)
        m_session->removeClient(connection);
    connection->deleteLater();
}

} // namespace Socket
