#include "ox_sock_server.h"

#include "ox_sock_pause.h"
#include "ox_sock_peer.h"

#include <iapplication.h>
#include <isession.h>
#include <ox_acceptor.h>
#include <ox_private_folder.h>
#include <ox_log_text.h>
#include <ox_utils.h>

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <VLogger.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ORRERY_RELEASE
#define ORRERY_RELEASE "0.0.0"
#endif

namespace Socket {

namespace {

constexpr int PROBE_WAIT_MS = 100;

constexpr int LISTEN_BACKLOG = 50;

bool is_socket_file(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool set_address(sockaddr_un& address, const QByteArray& path)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// A listening socket at the path, open to the user and the group as asked. It is bound in a private
// directory beside the path, given its mode and then moved into place, so that nobody can connect
// before the mode holds. The descriptor, or -1 with the reason.
int listen_at(const QString& path, mode_t mode, QString& error)
{
    const QByteArray final_path = QFile::encodeName(path);
    sockaddr_un address{};
    if (!set_address(address, final_path)) {
        error = QStringLiteral("the path is too long");
        return -1;
    }
    QTemporaryDir private_dir(QFileInfo(path).absolutePath() + QStringLiteral("/.XXXXXX"));
    if (!private_dir.isValid()) {
        error = QStringLiteral("cannot create a directory beside the socket: %1").arg(private_dir.errorString());
        return -1;
    }
    const QByteArray bind_path = QFile::encodeName(private_dir.filePath(QStringLiteral("s")));
    if (!set_address(address, bind_path)) {
        error = QStringLiteral("the path is too long");
        return -1;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(descriptor, LISTEN_BACKLOG) != 0 || ::chmod(bind_path.constData(), mode) != 0 ||
        ::rename(bind_path.constData(), final_path.constData()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

Server::Server(const Args& args, QObject* parent)
    : QObject(parent), m_args(args),
      m_output_bound(std::make_shared<VornPHPX::OutputBound>(args.output, QStringLiteral("Local socket clients")))
{
}

Server::~Server()
{
    // Open connections end with us; their last signals must not reach a half-destroyed server.
    for (Connection* connection : findChildren<Connection*>()) {
        disconnect(connection, nullptr, this, nullptr);
        connection->on_input(nullptr);
    }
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
    connect(m_session, &VornPHPX::ISession::clientBusy, this, [this](QObject* client) { pause(client, true); });
    // Not inside the session manager's pass: it may still be on the stack.
    connect(m_session, &VornPHPX::ISession::clientIdle, this, [this](QObject* client) { pause(client, false); },
            Qt::QueuedConnection);

    const QString& path = m_args.listen_path;
    if (path.isEmpty())
        return true;
    if (!probe_running(path))
        return false;
    // Nobody answers on it: a socket file left by a daemon that died is in the way of listening.
    if (is_socket_file(path))
        ::unlink(QFile::encodeName(path).constData());

    mode_t mode = 0;
    if (m_args.access.contains(QLatin1Char('u')))
        mode |= S_IRWXU;
    if (m_args.access.contains(QLatin1Char('g')))
        mode |= S_IRWXG;
    QString error;
    // An installation copied without its var folder: the socket's folder is made, open to the
    // group only when the group may connect.
    if (!Orrery::make_private_folder(QFileInfo(path).absolutePath(), S_IRWXU | (mode & (S_IRGRP | S_IXGRP)))) {
        VLOG(VLogger::Error, "Local socket server failed to start listening on local://{}: cannot create its folder: {}",
             path, std::strerror(errno));
        return false;
    }
    m_listening = listen_at(path, mode, error);
    if (m_listening < 0) {
        VLOG(VLogger::Error, "Local socket server failed to start listening on local://{}: {}", path, error);
        return false;
    }
    const QString name = QStringLiteral("local://") + QFileInfo(path).absoluteFilePath();
    m_acceptor = new VornPHPX::Acceptor(m_listening, QStringLiteral("Local socket server ") + name, this);
    connect(m_acceptor, &VornPHPX::Acceptor::accepted, this, &Server::new_connection);
    // Accepting from now on: a connection before the daemon is ready is closed at once.
    m_acceptor->set_accepting(true);
    // Always: the console shows where the daemon listens, not only the log file.
    VLOG(VLogger::Always, "Local socket server is listening on {}", name);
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
    if (m_listening >= 0) {
        delete m_acceptor;
        m_acceptor = nullptr;
        ::close(m_listening);
        m_listening = -1;
        ::unlink(QFile::encodeName(m_args.listen_path).constData());
    }
    m_app = nullptr;
    m_output_bound->tell_untold();
}

void Server::ready()
{
    m_ready = true;
}

void Server::terminating()
{
    m_ready = false;
}

void Server::new_connection(qintptr descriptor)
{
    // Owned by the server, so that it outlives the listener that finalize closes.
    auto* connection = new Connection(int(descriptor), this);
    if (!m_ready) {
        VLOG(VLogger::Info, "Client connected while server is not ready");
        connection->close();
        connection->deleteLater();
        return;
    }
    accept_client(connection);
}

void Server::accept_client(Connection* connection)
{
    VLOG(VLogger::Info, "Local socket client connected");
    connect(connection, &Connection::disconnected, this, &Server::client_disconnected);
    // Dropped in the destructor, with the signals.
    connection->on_input([this, connection] { client_ready_read(connection); });
    Client client;
    client.connection = connection;
    client.output = std::make_shared<Output>(connection, m_output_bound, QStringLiteral("Local socket client"));
    // The socket file's permissions and IDENT decide who is here: not a crowd of strangers.
    client.output->set_logged_in(true);
    const OutputPtr output = client.output;
    m_clients.insert(connection, client);
    resume_when_free(m_clients, connection, [this](Connection* c) { serve_lines(c); });
    output->write(QByteArray(fmt::format("READY {} {}\n", "Orrery", ORRERY_RELEASE).c_str()));
}

void Server::close_client(Connection* connection, Output& output)
{
    output.close_pass();
    // May report the disconnect at once, which removes the entry.
    connection->close();
}

void Server::client_ready_read(Connection* connection)
{
    auto it = m_clients.find(connection);
    if (it == m_clients.end()) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        connection->close();
        connection->deleteLater();
        return;
    }
    // Held here: handling a message may remove the entry, and what it answered must still go out.
    const OutputPtr output = it->output;
    switch (connection->receive(it->reader)) {
    case Connection::Received::Data:
        break;
    case Connection::Received::Nothing:
        return;
    case Connection::Received::Overflow:
        VLOG(VLogger::Warning, "Buffer overflow");
        close_client(connection, *output);
        return;
    case Connection::Received::End:
        // Bytes after the last line feed are dropped with the connection, as a partial line.
        close_client(connection, *output);
        return;
    }
    serve_lines(connection);
}

void Server::serve_lines(Connection* connection)
{
    auto it = m_clients.find(connection);
    if (it == m_clients.end())
        return;
    const OutputPtr output = it->output;
    {
        const Output::Pass pass(*output);
        for (;;) {
            // Looked up again for every line: handling a message may run code that changes the map.
            it = m_clients.find(connection);
            if (it == m_clients.end())
                return;
            if (it->paused || it->held)
                break;
            Client& client = *it;
            if (client.mode != ClientMode::Rpc) {
                const std::optional<QByteArray> line = client.reader.next_line();
                if (!line)
                    break;
                if (!process_line(client, *line)) {
                    close_client(connection, *output);
                    return;
                }
                continue;
            }
            qsizetype budget = client.reader.pending();
            client.reader.set_cost_bound(output->message_cost_bound());
            const LineReader::Step step = client.reader.frame(budget);
            if (step == LineReader::Step::More)
                break;
            if (step == LineReader::Step::Overflow) {
                VLOG(VLogger::Warning, "Buffer overflow");
                close_client(connection, *output);
                return;
            }
            if (step == LineReader::Step::Complete && m_session) {
                const LineReader::Message message = client.reader.take_message();
                // Handed on: the session manager counts it from here.
                if (!output->set_input(client.reader.held()))
                    return;
                m_session->handleWalkedMessage(connection, message.utf8, message.cost, true);
            }
        }
        // What the framing holds now counts for the connection: a message coming in pieces included.
        if (!output->set_input(it->reader.held()))
            return;
    }
    // Out at once: a client that shut its side after its request is dropped when that end is read.
    connection->flush();
}

void Server::pause(QObject* client, bool paused)
{
    pause_reading(m_clients, client, paused, [this](Connection* connection) { serve_lines(connection); });
}

bool Server::process_line(Client& client, const QByteArray& line)
{
    switch (client.mode) {
    case ClientMode::Unidentified:
        if (line.isEmpty())
            return true;
        if (line.startsWith("IDENT "))
            return identify(client, line);
        VLOG(VLogger::Warning, "Invalid command {} from unauthenticated user", Orrery::quoted(line));
        return false;
    case ClientMode::Identified:
        return process_command(client, line);
    case ClientMode::Rpc:
        // Framed as messages, not lines (serve_lines).
        break;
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
    client.output->write("ACK\n");
    return true;
}

bool Server::process_command(Client& client, const QByteArray& line)
{
    if (line.isEmpty()) {
        client.output->write("\n");
        return true;
    }
    if (line == "JSONRPC") {
        VLOG(VLogger::Info, "System user '{}' switched to JsonRPC mode", Orrery::log_text(client.user));
        client.mode = ClientMode::Rpc;
        auto* data = new VornPHPX::Auth::UserData;
        data->kind = VornPHPX::Auth::UserData::System;
        data->name = client.user;
        VornPHPX::Session session =
            m_session ? m_session->createSystemSession(VornPHPX::Auth::User(data), client.connection,
                                                      framed_sender(client.output))
                      : VornPHPX::Session(nullptr);
        if (session.isNull()) {
            VLOG(VLogger::Warning, "Failed to create session for the local socket client (user: {})",
                 Orrery::log_text(client.user));
            return false;
        }
        const OutputPtr output = client.output;
        m_session->setRoom(client.connection, [output](qint64 bytes) { return output->room_for(bytes); });
        session->peer_kind = VornPHPX::SessionData::LocalSocketPeer;
        session->peer_address.clear();
        session->peer_port = 0;
        client.output->write("SID " + session->sid + "\n");
        return true;
    }
    if (line == "RESTART") {
        if (!m_app) {
            VLOG(VLogger::Warning, "No IApplication interface");
            return false;
        }
        VLOG(VLogger::Notice, "System user '{}' requested application restart", Orrery::log_text(client.user));
        client.output->write("ACK\n");
        m_app->requestRestart();
        return true;
    }
    VLOG(VLogger::Warning, "Unknown command {} (user: {})", Orrery::quoted(line), Orrery::log_text(client.user));
    return false;
}

void Server::client_disconnected()
{
    auto* connection = qobject_cast<Connection*>(sender());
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
