#include "ox_sock_output.h"

#include "ox_sock_connection.h"
#include "ox_sock_framing.h"

#include <VLogger.h>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace Socket {

namespace {
// A message this large goes out as it is, not gathered into the pass's buffer.
constexpr qsizetype k_shared_size = 64 << 10;
// What is handed to the socket's buffer at a time: one copy of this size per top-up is all a large
// message costs the main thread.
constexpr qsizetype k_slice = 1 << 20;
} // namespace

Output::Output(Connection* connection, std::shared_ptr<VornPHPX::OutputBound> bound, QString client)
    : m_connection(connection), m_bound(std::move(bound)),
      m_reader([this] { close_unread(); }, std::move(client))
{
    if (!connection)
        return;
    // The session manager tells what this connection's batches hold through it.
    m_reader.attach(connection);
    m_on_written = QObject::connect(connection, &QIODevice::bytesWritten, connection, [this, connection] {
        const bool held = m_reader.holds_input();
        feed();
        m_reader.set_waiting(unsent());
        // Not from within the socket's write: serving the input writes again.
        if (held && !m_reader.holds_input() && m_on_input_free)
            QMetaObject::invokeMethod(connection, m_on_input_free, Qt::QueuedConnection);
    });
    // Still open when this is emitted: what waits goes to the socket, which flushes it as it closes.
    m_on_close = QObject::connect(connection, &QIODevice::aboutToClose, connection, [this] { hand_over(); });
}

Output::~Output()
{
    QObject::disconnect(m_on_written);
    QObject::disconnect(m_on_close);
}

bool Output::write(const QByteArray& bytes, QByteArrayView trailer, Delivery delivery)
{
    if (m_closing)
        return false;
    const qint64 size = bytes.size() + trailer.size();
    if (m_bound) {
        const auto verdict = m_reader.judge(*m_bound, size, delivery);
        if (verdict != VornPHPX::OutputBound::Verdict::Send) {
            if (verdict == VornPHPX::OutputBound::Verdict::Close)
                close_unread();
            return false;
        }
    }
    queue(bytes, trailer);
    m_reader.queued(size);
    m_reader.set_waiting(unsent());
    return true;
}

bool Output::room_for(qint64 bytes)
{
    if (m_closing)
        return false;
    if (!m_bound)
        return true;
    if (m_reader.room_for(*m_bound, bytes))
        return true;
    close_unread();
    return false;
}

void Output::queue(const QByteArray& bytes, QByteArrayView trailer)
{
    if (bytes.size() >= k_shared_size) {
        // What the pass gathered goes first, then the message itself.
        send();
        send_bytes(bytes);
        if (trailer.isEmpty())
            return;
        m_pending.append(trailer);
        if (!m_in_pass)
            send();
        return;
    }
    // Outside a pass with nothing gathered the bytes go as they are.
    if (!m_in_pass && m_pending.isEmpty() && trailer.isEmpty()) {
        send_bytes(bytes);
        return;
    }
    m_pending.append(bytes);
    m_pending.append(trailer);
    if (!m_in_pass)
        send();
}

qint64 Output::unsent() const
{
    const Connection* connection = m_connection.data();
    return m_pending.size() + m_waiting_bytes - m_waiting_offset + (connection ? connection->bytesToWrite() : 0);
}

void Output::forget_waiting()
{
    m_waiting.clear();
    m_waiting_offset = 0;
    m_waiting_bytes = 0;
}

void Output::close_unread()
{
    m_closing = true;
    forget_waiting();
    m_pending = QByteArray();
    m_reader.release();
    if (Connection* connection = m_connection.data())
        QMetaObject::invokeMethod(connection, [connection] { connection->abort(); }, Qt::QueuedConnection);
}

void Output::close_pass()
{
    m_in_pass = false;
    send();
    m_reader.set_waiting(unsent());
}

// The descriptor while the socket is connected and holds nothing unsent, else -1: a closed socket's
// number may already belong to another connection.
qintptr Output::direct_descriptor() const
{
    const Connection* connection = m_connection.data();
    if (!connection || connection->bytesToWrite() > 0)
        return -1;
    return connection->socketDescriptor();
}

void Output::send()
{
    if (m_pending.isEmpty())
        return;
    send_bytes(m_pending);
    empty_buffer(m_pending);
}

void Output::send_bytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    Connection* connection = m_connection.data();
    if (!connection || !connection->isOpen()) {
        // Gone or closed: nothing reaches the peer any more.
        return;
    }
    if (!m_waiting.empty()) {
        m_waiting.push_back(bytes);
        m_waiting_bytes += bytes.size();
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
    if (sent == bytes.size())
        return;
    m_waiting.push_back(bytes);
    m_waiting_bytes += bytes.size();
    m_waiting_offset = sent;
    feed();
}

void Output::feed()
{
    Connection* connection = m_connection.data();
    while (!m_waiting.empty()) {
        if (!connection || !connection->isOpen()) {
            forget_waiting();
            return;
        }
        if (connection->bytesToWrite() >= k_slice)
            return;
        const QByteArray& first = m_waiting.front();
        const qsizetype size = std::min(k_slice, first.size() - m_waiting_offset);
        // The socket's buffer keeps the order and reports a broken connection; a refused write
        // means the connection is done.
        if (connection->write(first.constData() + m_waiting_offset, size) != size) {
            forget_waiting();
            return;
        }
        m_waiting_offset += size;
        if (m_waiting_offset == first.size()) {
            m_waiting_bytes -= first.size();
            m_waiting.pop_front();
            m_waiting_offset = 0;
        }
    }
}

void Output::hand_over()
{
    Connection* connection = m_connection.data();
    for (; !m_waiting.empty(); m_waiting.pop_front()) {
        const QByteArray& first = m_waiting.front();
        if (connection && connection->isOpen())
            connection->write(first.constData() + m_waiting_offset, first.size() - m_waiting_offset);
        m_waiting_offset = 0;
    }
    m_waiting_bytes = 0;
}

VornPHPX::ISession::Sender framed_sender(OutputPtr output)
{
    return [output = std::move(output)](QObject& client, const QByteArray& json, VornPHPX::ISession::Delivery delivery) {
        if (!qobject_cast<QIODevice*>(&client)) {
            VLOG(VLogger::Warning, "Invalid client");
            return false;
        }
        return output->write(json, json.endsWith('\n') ? QByteArrayView("\n") : QByteArrayView("\n\n"), delivery);
    };
}

} // namespace Socket
