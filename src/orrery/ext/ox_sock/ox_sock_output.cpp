#include "ox_sock_output.h"

#include <QAbstractSocket>
#include <QLocalSocket>

#include <VLogger.h>
#include <cerrno>
#include <sys/socket.h>

namespace Socket {

Output::Output(QIODevice* connection)
    : m_connection(connection), m_local(qobject_cast<QLocalSocket*>(connection) != nullptr)
{
}

void Output::write(const QByteArray& bytes)
{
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
    QIODevice* connection = m_connection.data();
    if (!connection || !connection->isOpen()) {
        // Gone or closed: nothing reaches the peer any more.
        m_pending.resize(0);
        return;
    }
    qsizetype sent = 0;
    if (const qintptr descriptor = direct_descriptor(); descriptor >= 0) {
        while (sent < m_pending.size()) {
            // No SIGPIPE from a peer that has gone, as with the socket's own writes.
            const ssize_t n = ::send(int(descriptor), m_pending.constData() + sent, size_t(m_pending.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    if (sent < m_pending.size())
        connection->write(m_pending.constData() + sent, m_pending.size() - sent);
    // Emptied, not released: the next message reuses the memory.
    m_pending.resize(0);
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
