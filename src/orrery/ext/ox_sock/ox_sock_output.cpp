#include "ox_sock_output.h"

#include <QAbstractSocket>
#include <QLocalSocket>

#include <VLogger.h>
#include <cerrno>
#include <sys/socket.h>

namespace Socket {

namespace {
// What a connection keeps of its gathering buffer between passes.
constexpr qsizetype k_kept_capacity = 1 << 20;
} // namespace

Output::Output(QIODevice* connection)
    : m_connection(connection), m_local(qobject_cast<QLocalSocket*>(connection) != nullptr)
{
}

void Output::write(const QByteArray& bytes)
{
    // Outside a pass with nothing gathered the bytes go as they are: a large answer is not copied
    // once more on the main thread.
    if (!m_in_pass && m_pending.isEmpty()) {
        send_bytes(bytes);
        return;
    }
    m_pending += bytes;
    if (!m_in_pass)
        send();
}

void Output::close_pass()
{
    m_in_pass = false;
    send();
}

// The descriptor while the socket is connected and holds nothing unsent, else -1: a closed socket's
// number may already belong to another connection.
qintptr Output::direct_descriptor() const
{
    QIODevice* connection = m_connection.data();
    if (!connection || connection->bytesToWrite() > 0)
        return -1;
    if (m_local) {
        auto* socket = static_cast<QLocalSocket*>(connection);
        return socket->state() == QLocalSocket::ConnectedState ? socket->socketDescriptor() : -1;
    }
    auto* socket = static_cast<QAbstractSocket*>(connection);
    return socket->state() == QAbstractSocket::ConnectedState ? socket->socketDescriptor() : -1;
}

void Output::send()
{
    if (m_pending.isEmpty())
        return;
    send_bytes(m_pending);
    // Emptied, not released, so that the next pass reuses the memory; a buffer that a large
    // message grew is let go.
    if (m_pending.capacity() > k_kept_capacity)
        m_pending = QByteArray();
    else
        m_pending.resize(0);
}

void Output::send_bytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    QIODevice* connection = m_connection.data();
    if (!connection || !connection->isOpen()) {
        // Gone or closed: nothing reaches the peer any more.
        return;
    }
    qsizetype sent = 0;
    if (const qintptr descriptor = direct_descriptor(); descriptor >= 0) {
        while (sent < bytes.size()) {
            // No SIGPIPE from a peer that has gone, as with the socket's own writes.
            const ssize_t n = ::send(int(descriptor), bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    if (sent < bytes.size())
        connection->write(bytes.constData() + sent, bytes.size() - sent);
}

VornPHPX::ISession::Sender framed_sender(OutputPtr output)
{
    return [output = std::move(output)](QObject& client, const QString& text) {
        if (!qobject_cast<QIODevice*>(&client)) {
            VLOG(VLogger::Warning, "Invalid client");
            return false;
        }
        QByteArray bytes = text.toUtf8();
        if (!bytes.endsWith('\n'))
            bytes.append('\n');
        bytes.append('\n');
        output->write(bytes);
        return true;
    };
}

} // namespace Socket
