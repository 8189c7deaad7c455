#include "ox_sock_server.h"

#include "ox_sock_framing.h"

#include "ox_sock_peer.h"

#include <iapplication.h>
#include <isession.h>
#include <ox_utils.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <VLogger.h>
#include <fmt/format.h>
#include <sys/stat.h>

#ifndef ORRERY_RELEASE
#define ORRERY_RELEASE "0.0.0"
#endif

namespace Socket {

namespace {

constexpr int PROBE_WAIT_MS = 100;

bool is_socket_file(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

QByteArray trim_line(const QByteArray& line)
{
    // QByteArray::trimmed takes exactly these six: blank, \t, \n, \v, \f, \r.
    return line.trimmed();
}

Server::Server(const Args& args, QObject* parent) : QObject(parent), m_args(args) {}

Server::~Server()
{
    // Open connections end with us; their last signals must not reach a half-destroyed server.
    for (QLocalSocket* connection : findChildren<QLocalSocket*>())
        disconnect(connection, nullptr, this, nullptr);
}

bool Server::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initializing local socket server");
    m_app = app;
    QObject* found = app->getInterface("ISession");
    m_session = found ? qobject_cast<VornPHPX::ISession*>(found) : nullptr;
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    connect(app, &VornPHPX::IApplication::ready, this, &Server::ready);
    connect(app, &VornPHPX::IApplication::terminating, this, &Server::terminating);

    const QString& path = m_args.listen_path;
    if (path.isEmpty())
        return true;
    if (!probe_running(path))
        return false;
    // Nobody answers on it: a socket file left by a daemon that died is in the way of listening.
    if (is_socket_file(path))
        QLocalServer::removeServer(path);

    m_listener = new QLocalServer(this);
    QLocalServer::SocketOptions options = QLocalServer::NoOptions;
    if (m_args.access.contains(QLatin1Char('u')))
        options |= QLocalServer::UserAccessOption;
    if (m_args.access.contains(QLatin1Char('g')))
        options |= QLocalServer::GroupAccessOption;
    m_listener->setSocketOptions(options);
    if (!m_listener->listen(path)) {
        VLOG(VLogger::Error, "Local socket server failed to start listening on local://{}: {}", path,
             m_listener->errorString());
        delete m_listener;
        m_listener = nullptr;
        return false;
    }
    connect(m_listener, &QLocalServer::newConnection, this, &Server::new_connection);
    VLOG(VLogger::Notice, "Local socket server is listening on local://{}", m_listener->fullServerName());
    return true;
}

bool Server::probe_running(const QString& path)
{
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (!probe.waitForConnected(PROBE_WAIT_MS)) {
        VLOG(VLogger::Debug, "Failed to connect to the local socket server local://{}: {}", path, probe.errorString());
        return true;
    }
    if (probe.waitForReadyRead(PROBE_WAIT_MS)) {
        const QByteArray greeting = probe.readAll().trimmed();
        VLOG(VLogger::Debug, "Received '{}' from the local socket server", greeting);
        if (greeting.startsWith("READY Orrery")) {
            VLOG(VLogger::Error, "Orrery daemon is already running and listening on local://{}", path);
            return false;
        }
    }
    VLOG(VLogger::Error, "Local socket server local://{} is already in use", path);
    return false;
}

void Server::finalize()
{
    VLOG(VLogger::Trace, "Finalizing local socket server");
    if (m_listener) {
        m_listener->close(); // also removes the socket file
        delete m_listener;
        m_listener = nullptr;
    }
    m_app = nullptr;
}

void Server::ready()
{
    m_ready = true;
}

void Server::terminating()
{
    m_ready = false;
}

void Server::new_connection()
{
    while (m_listener && m_listener->hasPendingConnections()) {
        QLocalSocket* connection = m_listener->nextPendingConnection();
        if (!connection)
            return;
        // Owned by the server, so that it outlives the listener that finalize deletes.
        connection->setParent(this);
        if (!m_ready) {
            VLOG(VLogger::Info, "Client connected while server is not ready");
            connection->close();
            connection->deleteLater();
            continue;
        }
        accept_client(connection);
    }
}

void Server::accept_client(QLocalSocket* connection)
{
    VLOG(VLogger::Info, "Local socket client connected");
    connect(connection, &QLocalSocket::disconnected, this, &Server::client_disconnected);
    connect(connection, &QLocalSocket::readyRead, this, &Server::client_ready_read);
    Client client;
    client.connection = connection;
    m_clients.insert(connection, client);
    connection->write(fmt::format("READY {} {}\n", "Orrery", ORRERY_RELEASE).c_str());
}

void Server::close_client(QLocalSocket* connection)
{
    // May report the disconnect at once, which removes the entry.
    connection->close();
}

void Server::client_ready_read()
{
    auto* connection = qobject_cast<QLocalSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        return;
    }
    auto it = m_clients.find(connection);
    if (it == m_clients.end()) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        connection->close();
        connection->deleteLater();
        return;
    }
    it->input.append(connection->readAll());
    if (it->input.size() > CLIENT_BUFFER_LIMIT) {
        VLOG(VLogger::Warning, "Buffer overflow");
        close_client(connection);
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
        if (!process_line(*it, line)) {
            close_client(connection);
            return;
        }
    }
}

bool Server::process_line(Client& client, const QByteArray& line)
{
    switch (client.mode) {
    case ClientMode::Unidentified:
        if (line.isEmpty())
            return true;
        if (line.startsWith("IDENT "))
            return identify(client, line);
        VLOG(VLogger::Warning, "Invalid command '{}' from unauthenticated user", Orrery::log_text(line));
        return false;
    case ClientMode::Identified:
        return process_command(client, line);
    case ClientMode::Rpc:
        return rpc_line(client, line);
    }
    VLOG(VLogger::Error, "Unknown client mode");
    return false;
}

bool Server::identify(Client& client, const QByteArray& line)
{
    const QString name = QString::fromUtf8(line.mid(6));
    // The socket file's mode keeps strangers out; the kernel's peer credentials keep a local
    // account from acting as another one.
    const std::optional<uid_t> uid = peer_uid(client.connection->socketDescriptor());
    if (!uid || !may_identify_as(*uid, name)) {
        VLOG(VLogger::Warning, "Local socket client (uid: {}) may not identify as system user '{}'",
             uid ? QString::number(*uid) : QStringLiteral("<unknown>"), Orrery::log_text(name));
        return false;
    }
    client.user = name;
    client.mode = ClientMode::Identified;
    if (!m_known_users.contains(name)) {
        m_known_users.insert(name);
        VLOG(VLogger::Notice, "Local socket client identified as system user '{}'", Orrery::log_text(name));
    } else {
        VLOG(VLogger::Info, "Local socket client identified as system user '{}'", Orrery::log_text(name));
    }
    client.connection->write("ACK\n");
    return true;
}

bool Server::process_command(Client& client, const QByteArray& line)
{
    if (line.isEmpty()) {
        client.connection->write("\n");
        return true;
    }
    if (line == "JSONRPC") {
        VLOG(VLogger::Info, "System user '{}' switched to JsonRPC mode", Orrery::log_text(client.user));
        client.mode = ClientMode::Rpc;
        auto* data = new VornPHPX::Auth::UserData;
        data->kind = VornPHPX::Auth::UserData::System;
        data->name = client.user;
        VornPHPX::Session session =
            m_session ? m_session->createSystemSession(VornPHPX::Auth::User(data), client.connection, &send_framed)
                      : VornPHPX::Session(nullptr);
        if (session.isNull()) {
            VLOG(VLogger::Warning, "Failed to create session for the local socket client (user: {})",
                 Orrery::log_text(client.user));
            return false;
        }
        session->peer_kind = VornPHPX::SessionData::LocalSocketPeer;
        session->peer_address.clear();
        session->peer_port = 0;
        client.connection->write("SID " + session->sid + "\n");
        return true;
    }
    if (line == "RESTART") {
        if (!m_app) {
            VLOG(VLogger::Warning, "No IApplication interface");
            return false;
        }
        VLOG(VLogger::Notice, "System user '{}' requested application restart", Orrery::log_text(client.user));
        client.connection->write("ACK\n");
        m_app->requestRestart();
        return true;
    }
    VLOG(VLogger::Warning, "Unknown command '{}' (user: {})", Orrery::log_text(line), Orrery::log_text(client.user));
    return false;
}

bool Server::rpc_line(Client& client, const QByteArray& line)
{
    if (!line.isEmpty()) {
        client.message += QString::fromUtf8(line);
        if (client.message.size() > CLIENT_BUFFER_LIMIT) {
            VLOG(VLogger::Warning, "Buffer overflow");
            return false;
        }
        return true;
    }
    if (client.message.isEmpty())
        return true;
    const QString message = std::exchange(client.message, QString());
    if (m_session)
        m_session->handleMessage(client.connection, message, true);
    return true;
}

void Server::client_disconnected()
{
    auto* connection = qobject_cast<QLocalSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client disconnected");
        return;
    }
    VLOG(VLogger::Info, "Local socket client disconnected");
    const auto it = m_clients.find(connection);
    if (it != m_clients.end()) {
        const bool rpc = it->mode == ClientMode::Rpc;
        m_clients.erase(it);
        if (rpc && m_session)
            m_session->removeClient(connection);
    } else {
        VLOG(VLogger::Warning, "Unknown client disconnected");
    }
    connection->deleteLater();
}

} // namespace Socket
