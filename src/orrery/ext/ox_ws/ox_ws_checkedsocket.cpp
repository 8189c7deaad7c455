#include "ox_ws_checkedsocket.h"

#include <isession.h>
#include <ox_utils.h>
#include <ox_log_text.h>
#include <ox_rate_warning.h>

#include <QSslSocket>
#include <QTimer>

#include <VLogger.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace WS {

namespace {

// One largest frame and its header may wait here for the library, which reads whole frames only;
// or a fragmented text message that the check holds until its last fragment.
constexpr qint64 INPUT_LIMIT = VornPHPX::MESSAGE_SIZE_LIMIT + 65536;
// What the connection itself reads ahead while this one waits.
constexpr qint64 CONNECTION_BUFFER = 65536;
// How long a refused client may take to read our close frame and go.
constexpr int CLOSE_GRACE_MS = 5000;

const char* reason(FrameCheck::Verdict verdict)
{
    switch (verdict) {
    case FrameCheck::Verdict::RequestTooLong:
        return "opening request too long";
    case FrameCheck::Verdict::Unmasked:
        return "unmasked frame (protocol error)";
    case FrameCheck::Verdict::TooBig:
        return "message too big";
    case FrameCheck::Verdict::Fine:
        break;
    }
    return "";
}

} // namespace

CheckedSocket::CheckedSocket(QTcpSocket* connection, const HandshakePolicy& policy, QObject* parent)
    : QTcpSocket(parent), m_connection(connection), m_check(quint64(VornPHPX::MESSAGE_SIZE_LIMIT)), m_policy(policy),
      m_memory_input([this](bool stop) {
          if (!stop)
              QMetaObject::invokeMethod(this, &CheckedSocket::pull, Qt::QueuedConnection);
      })
{
    connection->setParent(this);
    connection->setReadBufferSize(CONNECTION_BUFFER);
    setPeerAddress(connection->peerAddress());
    setPeerPort(connection->peerPort());
    setLocalAddress(connection->localAddress());
    setLocalPort(connection->localPort());
    setSocketState(ConnectedState);
    // Unbuffered: every read of the library goes through readData.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    connect(connection, &QIODevice::readyRead, this, &CheckedSocket::pull);
    connect(connection, &QIODevice::bytesWritten, this, &QIODevice::bytesWritten);
    connect(connection, &QAbstractSocket::disconnected, this, &CheckedSocket::connection_closed);
    connect(connection, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        setSocketError(error);
        setErrorString(m_connection->errorString());
        emit errorOccurred(error);
    });
    if (connection->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &CheckedSocket::pull, Qt::QueuedConnection);
}

qint64 CheckedSocket::bytesAvailable() const
{
    return isOpen() ? buffered() + QIODevice::bytesAvailable() : 0;
}

qint64 CheckedSocket::bytesToWrite() const
{
    // Over TLS the encrypted bytes wait apart from those not yet encrypted.
    const auto* tls = qobject_cast<const QSslSocket*>(m_connection);
    return m_connection->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

void CheckedSocket::abort_connection()
{
    m_connection->abort();
}

bool CheckedSocket::send_text(const QByteArray& utf8)
{
    if (m_refused || state() != ConnectedState || m_connection->state() != QAbstractSocket::ConnectedState)
        return false;
    // From the server: final, opcode 1, unmasked.
    char header[FrameCheck::HEADER_LIMIT];
    const int size = FrameCheck::write_header(header, 0x81, quint64(utf8.size()), false);
    if (m_connection->write(header, size) != size)
        return false;
    // The message as it is: the socket's buffer takes a QByteArray without another copy.
    return utf8.isEmpty() || m_connection->write(utf8) == utf8.size();
}

bool CheckedSocket::canReadLine() const
{
    return QIODevice::canReadLine() || (isOpen() && m_input.indexOf('\n', m_start) >= 0);
}

void CheckedSocket::close()
{
    m_input.clear();
    m_start = 0;
    m_check.let_go();
    QIODevice::close();
    m_connection->disconnectFromHost();
}

void CheckedSocket::disconnectFromHost()
{
    if (state() == ConnectedState) {
        setSocketState(ClosingState);
        emit stateChanged(ClosingState);
    }
    m_connection->disconnectFromHost();
}

bool CheckedSocket::waitForBytesWritten(int msecs)
{
    return m_connection->waitForBytesWritten(msecs);
}

bool CheckedSocket::waitForReadyRead(int /*msecs*/)
{
    // Reading happens in the event loop only.
    return false;
}

qint64 CheckedSocket::readData(char* data, qint64 maxSize)
{
    if (!isOpen())
        return -1;
    const qint64 n = std::min(maxSize, buffered());
    std::memcpy(data, m_input.constData() + m_start, size_t(n));
    m_start += n;
    if (m_start == m_input.size()) {
        m_input.clear();
        m_start = 0;
    }
    // What waited in the connection while this buffer was full.
    if (buffered() + m_check.held() < INPUT_LIMIT && m_connection->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &CheckedSocket::pull, Qt::QueuedConnection);
    if (n == 0 && state() != ConnectedState)
        return -1;
    return n;
}

qint64 CheckedSocket::writeData(const char* data, qint64 size)
{
    // After our close frame nothing more may go out.
    if (m_refused)
        return size;
    return m_connection->write(data, size);
}

void CheckedSocket::set_paused(bool paused)
{
    m_paused = paused;
    if (!paused)
        QMetaObject::invokeMethod(this, &CheckedSocket::pull, Qt::QueuedConnection);
}

void CheckedSocket::pull()
{
    if (m_refused) {
        m_connection->readAll();
        return;
    }
    if (m_paused || Orrery::MemoryLimit::Input::stopped())
        return;
    // A fragmented text message held by the check counts as waiting here.
    const qint64 room = INPUT_LIMIT - buffered() - m_check.held();
    const qint64 available = m_connection->bytesAvailable();
    if (room <= 0 || available == 0)
        return;
    // No more than is there: a read of the room allocates all of it, megabytes for every frame.
    const QByteArray bytes = m_connection->read(std::min(room, available));
    if (m_start > 0 && m_start >= m_input.size() / 2) {
        m_input.remove(0, m_start);
        m_start = 0;
    }
    const FrameCheck::Verdict verdict = m_check.feed(bytes.constData(), bytes.size(), &m_input);
    if (verdict != FrameCheck::Verdict::Fine) {
        refuse(verdict);
        return;
    }
    if (!m_request_judged && !judge_request())
        return;
    emit readyRead();
}

bool CheckedSocket::judge_request()
{
    // The library sees nothing of the request before it is whole; the frame check bounds its size.
    const qsizetype end = m_input.indexOf("\r\n\r\n", m_start);
    if (end < 0)
        return false;
    m_request_judged = true;
    const HandshakePolicy::Verdict verdict = m_policy.judge(
        m_input.mid(m_start, end + 4 - m_start), localAddress(), qobject_cast<QSslSocket*>(m_connection) != nullptr);
    if (verdict.allowed())
        return true;
    if (VLogger::admits(VLogger::Warning) &&
        (!m_warnings || m_warnings->warn(QStringLiteral("Websocket clients refused from ") + peerAddress().toString())))
        VLOG(VLogger::Warning, "Websocket client {}:{} refused: {} {} is not allowed", peerAddress().toString(),
             peerPort(), verdict.refused == HandshakePolicy::Verdict::Refused::Host ? "host" : "origin",
             Orrery::quoted(verdict.text));
    m_refused = true;
    m_input.clear();
    m_start = 0;
    m_connection->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    m_connection->disconnectFromHost();
    QTimer::singleShot(CLOSE_GRACE_MS, m_connection, [connection = m_connection] { connection->abort(); });
    return false;
}

void CheckedSocket::refuse(FrameCheck::Verdict verdict)
{
    m_refused = true;
    m_input.clear();
    m_start = 0;
    m_check.let_go();
    if (VLogger::admits(VLogger::Warning) &&
        (!m_warnings || m_warnings->warn(QStringLiteral("Websocket clients closed from ") + peerAddress().toString())))
        VLOG(VLogger::Warning, "Websocket client {}:{} closed: {}", peerAddress().toString(), peerPort(),
             reason(verdict));
    if (verdict == FrameCheck::Verdict::RequestTooLong) {
        m_connection->abort();
        return;
    }
    const quint16 code = verdict == FrameCheck::Verdict::Unmasked ? 1002 : 1009;
    // A close frame from the server: final, opcode 8, unmasked, two bytes of status code.
    const char frame[] = {char(0x88), 2, char(code >> 8), char(code & 0xFF)};
    m_connection->write(frame, sizeof(frame));
    // Closing at once while the client still sends would reset the connection, and the reset can
    // overtake the close frame. So the rest of its input is read and dropped, our side is shut once
    // the frame is out (plain connections; TLS has its own end), and the client has a moment to go.
    if (!qobject_cast<QSslSocket*>(m_connection)) {
        auto shut_when_sent = [this] {
            if (m_connection->bytesToWrite() == 0)
                ::shutdown(int(m_connection->socketDescriptor()), SHUT_WR);
        };
        connect(m_connection, &QIODevice::bytesWritten, this, shut_when_sent);
        m_connection->flush();
        shut_when_sent();
    }
    QTimer::singleShot(CLOSE_GRACE_MS, m_connection, [connection = m_connection] { connection->abort(); });
}

void CheckedSocket::connection_closed()
{
    m_input.clear();
    m_start = 0;
    m_check.let_go();
    if (state() == UnconnectedState)
        return;
    setSocketState(UnconnectedState);
    emit stateChanged(UnconnectedState);
    emit disconnected();
}

} // namespace WS
