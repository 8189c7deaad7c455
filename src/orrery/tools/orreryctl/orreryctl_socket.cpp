/*
 * Holds the tool's conversation with the daemon over a local socket. connect() makes the
 * connection and identifies the user, switch_to_json_rpc() then changes the framing, and send()
 * and the receive functions move the messages. m_mode picks the terminator of what is sent, while
 * m_buffer gathers the chunks read until a whole message can be taken out. connect() comes first,
 * since sending or receiving without a socket throws.
 */
#include "orreryctl_socket.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"

#include <ox_install_dirs.h>
#include <VLogger.h>
#include <vexception.h>

#include <QLocalSocket>

namespace OrreryCtl {

namespace {

constexpr int HANDSHAKE_TIMEOUT_MS = 1000;
constexpr qint64 READ_CHUNK = 1024;
constexpr int STOP_POLL_MS = 10;

// The daemon's socket in the installation's state folder.
QString default_socket_path()
{
    return VornPHPX::var_dir() + QStringLiteral("/run/orreryd.sock");
}

} // namespace

Socket::Socket(App* app) : m_app(app) {}

// Defaulted here, where QLocalSocket is a complete type, as deleting the object behind m_socket
// requires.
Socket::~Socket() = default;

void Socket::connect()
{
    if (m_mode != NotConnected) {
        VLOG(VLogger::Info, "Already initialized");
        return;
    }
    m_socket = std::make_unique<QLocalSocket>();
    const QString path = m_app->config_file().get_value(QStringLiteral("socket.listen"), default_socket_path());
    if (path.isEmpty())
        throw VException("Empty 'socket.listen' directive in the configuration file");
    m_socket->connectToServer(path, QIODevice::ReadWrite);
    // The path in the message, as the socket resolved it (a relative name lies in the temporary
    // folder): the socket's own text ("Invalid name" for a missing file) names none.
    if (!m_socket->waitForConnected(HANDSHAKE_TIMEOUT_MS)) {
        const QString tried = m_socket->fullServerName().isEmpty() ? path : m_socket->fullServerName();
        throw VException(fmt::format("Failed to connect to the Orrery daemon: {} (socket '{}')\n\nIs the Orrery daemon running?",
                                     m_socket->errorString(), tried));
    }
    // Set before the greeting is read, so it stays true when the handshake below fails.
    m_accepted = true;
    VLOG(VLogger::Info, "Connected to the Orrery daemon at {}", path);

    if (!receive(HANDSHAKE_TIMEOUT_MS).startsWith("READY Orrery"))
        throw VException("Invalid response from the Orrery daemon");
    const std::optional<QString> user = login_name();
    if (!user)
        throw VException("Failed to get the login name");
    send("IDENT " + user->toUtf8());
    if (!receive(HANDSHAKE_TIMEOUT_MS).startsWith("ACK"))
        throw VException("Invalid response from the Orrery daemon");
    // Reached only after the ACK: a handshake that throws leaves the mode at NotConnected, and
    // another connect() starts again with a new socket.
    m_mode = Identified;
}

void Socket::switch_to_json_rpc()
{
    // call() comes through here before every request, so only the first one pays for the exchange.
    if (m_mode == JsonRpc) {
        VLOG(VLogger::Info, "Already in JsonRPC mode");
        return;
    }
    // Sent and answered under the old framing; the mode and the buffer change together once the
    // SID has arrived.
    send("JSONRPC");
    const QByteArray reply = receive(HANDSHAKE_TIMEOUT_MS);
    if (!reply.startsWith("SID "))
        throw VException("Invalid response from the Orrery daemon");
    m_session_id = reply.mid(4);
    m_mode = JsonRpc;
    m_buffer.set_json_rpc(true);
    VLOG(VLogger::Info, "Switched to JsonRPC mode with SID '{}'", m_session_id);
}

void Socket::require_socket() const
{
    if (!m_socket)
        throw VException("Local socket client is not initialized");
}

void Socket::send(const QByteArray& payload)
{
    require_socket();
    const QByteArray terminator = m_mode == JsonRpc ? QByteArrayLiteral("\n\n") : QByteArrayLiteral("\n");
    // Success means that the socket took the bytes, not that the daemon has read them.
    if (m_socket->write(payload) < 0 || m_socket->write(terminator) < 0)
        throw VException(fmt::format("Failed to write to the Orrery daemon: {}", m_socket->errorString()));
    VLOG(VLogger::Debug, "Sent: '{}'", payload);
}

void Socket::read_chunk()
{
    QByteArray chunk(READ_CHUNK, Qt::Uninitialized);
    const qint64 n = m_socket->read(chunk.data(), READ_CHUNK);
    if (n < 0)
        throw VException(fmt::format("Failed to read from the Orrery daemon: {}", m_socket->errorString()));
    // Cuts off the uninitialized rest: a read of 300 bytes leaves 300 of the 1024.
    chunk.truncate(n);
    VLOG(VLogger::Debug, "Received [{}]: '{}'", n, chunk);
    if (!m_buffer.append(chunk))
        throw VException("Receive buffer overflow");
}

QByteArray Socket::receive(int timeout_ms)
{
    require_socket();
    for (;;) {
        QByteArray message = m_buffer.take_message();
        // Only a null array means that no whole message is there yet.
        if (!message.isNull())
            return message;
        // The time-out applies to each wait, not to the whole message: with 1000 ms, pieces that
        // arrive 900 ms apart still get through.
        if (m_socket->bytesAvailable() <= 0 && !m_socket->waitForReadyRead(timeout_ms))
            throw ReceiveTimeout("Timed out waiting for the Orrery daemon");
        read_chunk();
    }
}

QByteArray Socket::receive_until_stopped()
{
    require_socket();
    for (;;) {
        QByteArray message = m_buffer.take_message();
        if (!message.isNull())
            return message;
        // Polled, so that Ctrl-C ends the wait within a poll.
        while (m_socket->bytesAvailable() <= 0) {
            if (m_socket->waitForReadyRead(STOP_POLL_MS))
                break;
            // Looked at only after a poll that brought nothing; the null array tells the caller
            // that the wait ended without a message.
            if (sigint_received.load(std::memory_order_relaxed) ||
                m_socket->state() != QLocalSocket::ConnectedState)
                return QByteArray();
        }
        read_chunk();
    }
}

void Socket::disconnect()
{
    if (!m_socket)
        return;
    m_socket->close();
    VLOG(VLogger::Info, "Disconnected from the Orrery daemon");
    m_socket.reset();
}

} // namespace OrreryCtl
