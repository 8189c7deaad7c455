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

// What the connection itself reads ahead while this one waits.
constexpr qint64 CONNECTION_BUFFER = 65536;
// How long a refused client may take to read our close frame and go.
constexpr int CLOSE_GRACE_MS = 5000;

quint16 close_code(FrameCheck::Verdict verdict)
{
    switch (verdict) {
    case FrameCheck::Verdict::InvalidText:
        return 1007;
    case FrameCheck::Verdict::TooBig:
        return 1009;
    default:
        return 1002;
    }
}

} // namespace

CheckedSocket::CheckedSocket(QTcpSocket* connection, const HandshakePolicy& policy, QObject* parent)
    : QTcpSocket(parent), m_connection(connection), m_check(quint64(ANONYMOUS_MESSAGE_LIMIT), VornPHPX::ANONYMOUS_MESSAGE_COST_LIMIT),
      m_policy(policy), m_memory_input([this](bool stop) {
          if (!stop)
              post_pull();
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
    // Over TLS the bytes that wait are encrypted ones: they leave the socket without bytesWritten,
    // and the server measures what waits again as they go.
    if (auto* tls = qobject_cast<QSslSocket*>(connection))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &QIODevice::bytesWritten);
    connect(connection, &QAbstractSocket::disconnected, this, &CheckedSocket::connection_closed);
    connect(connection, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        setSocketError(error);
        setErrorString(m_connection->errorString());
        emit errorOccurred(error);
    });
    if (connection->bytesAvailable() > 0)
        post_pull();
}

CheckedSocket::~CheckedSocket()
{
    // Nothing reaches the server from a connection that is going.
    m_hooks = Hooks();
    disconnect(m_connection, nullptr, this, nullptr);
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

void CheckedSocket::attach(Hooks hooks)
{
    m_hooks = std::move(hooks);
    m_attached = true;
    post_pull();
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
    const int size = FrameCheck::write_header(header, 0x81, quint64(utf8.size()));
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
    let_go_input();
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
    if (n == 0 && state() != ConnectedState)
        return -1;
    return n;
}

qint64 CheckedSocket::writeData(const char* data, qint64 size)
{
    // After our close frame nothing more may go out; nor to a client closed at its bound.
    if (m_refused)
        return size;
    if (m_hooks.own_frame && !m_hooks.own_frame(size)) {
        m_refused = true;
        let_go_input();
        return size;
    }
    const qint64 before = bytesToWrite();
    const qint64 written = m_connection->write(data, size);
    if (m_hooks.own_written)
        m_hooks.own_written(std::max<qint64>(0, bytesToWrite() - before));
    return written;
}

void CheckedSocket::set_paused(bool paused)
{
    m_paused = paused;
    if (!paused)
        post_pull();
}

void CheckedSocket::post_pull()
{
    if (m_pull_posted)
        return;
    m_pull_posted = true;
    QMetaObject::invokeMethod(this, &CheckedSocket::pull, Qt::QueuedConnection);
}

bool CheckedSocket::more_to_read() const
{
    // Past the daemon's soft memory limit nothing more is read: the kernel holds the client back.
    return !m_refused && !m_paused && !Orrery::MemoryLimit::Input::stopped() && (m_attached || !m_check.request_done()) &&
           (unframed() > 0 || m_connection->bytesAvailable() > 0);
}

void CheckedSocket::pull()
{
    m_pull_posted = false;
    if (m_pulling)
        return;
    if (m_refused) {
        m_connection->readAll();
        return;
    }
    if (m_hooks.logged_in) {
        const bool logged_in = m_hooks.logged_in();
        m_check.set_limit(quint64(logged_in ? VornPHPX::MESSAGE_SIZE_LIMIT : ANONYMOUS_MESSAGE_LIMIT));
        m_check.set_cost_bound(VornPHPX::message_cost_limit(logged_in));
    }
    m_pulling = true;
    // One slice a turn, whatever the size of the message it belongs to: other connections are read
    // in between.
    qint64 budget = READ_SLICE;
    while (more_to_read()) {
        if (unframed() == 0) {
            if (budget <= 0)
                break;
            m_raw = m_connection->read(std::min(budget, m_connection->bytesAvailable()));
            m_raw_start = 0;
            budget -= m_raw.size();
            if (m_raw.isEmpty())
                break;
        }
        FrameCheck::Message message;
        const FrameCheck::Step step = m_check.feed(m_raw.constData() + m_raw_start, unframed(), m_input, message);
        m_raw_start += step.used;
        if (unframed() == 0) {
            m_raw.clear();
            m_raw_start = 0;
        }
        if (m_check.verdict() != FrameCheck::Verdict::Fine) {
            m_pulling = false;
            refuse();
            return;
        }
        if (!m_request_judged && m_check.request_done()) {
            if (!judge_request()) {
                m_pulling = false;
                return;
            }
            // The library answers the request; the server takes the connection then.
            hand_to_library();
        }
        if (step.message) {
            // The frames before it first, and what the server will count as the message's own
            // apart from what this connection still holds.
            hand_to_library();
            if (!tell_held() || !m_hooks.message) {
                m_pulling = false;
                return;
            }
            m_hooks.message(message);
            if (m_refused || state() != ConnectedState) {
                m_pulling = false;
                return;
            }
        }
    }
    m_pulling = false;
    if (!tell_held())
        return;
    hand_to_library();
    if (more_to_read())
        post_pull();
}

void CheckedSocket::hand_to_library()
{
    if (buffered() > 0)
        emit readyRead();
}

bool CheckedSocket::tell_held()
{
    const qint64 held = m_check.held() + unframed() + buffered();
    if (held == m_held_told || !m_hooks.holding)
        return !m_refused;
    m_held_told = held;
    if (m_hooks.holding(held))
        return !m_refused;
    // Let go for what it holds: closed by the server; nothing more of it is read.
    m_refused = true;
    let_go_input();
    return false;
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
    let_go_input();
    m_connection->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    m_connection->disconnectFromHost();
    QTimer::singleShot(CLOSE_GRACE_MS, m_connection, [connection = m_connection] { connection->abort(); });
    return false;
}

void CheckedSocket::refuse()
{
    const FrameCheck::Verdict verdict = m_check.verdict();
    m_refused = true;
    let_go_input();
    if (VLogger::admits(VLogger::Warning) &&
        (!m_warnings || m_warnings->warn(QStringLiteral("Websocket clients closed from ") + peerAddress().toString())))
        VLOG(VLogger::Warning, "Websocket client {}:{} closed: {}{}", peerAddress().toString(), peerPort(),
             m_check.reason(),
             verdict == FrameCheck::Verdict::TooBig && m_hooks.logged_in && !m_hooks.logged_in()
                 ? " for a connection that has not logged in"
                 : "");
    if (verdict == FrameCheck::Verdict::RequestTooLong) {
        m_connection->abort();
        return;
    }
    const quint16 code = close_code(verdict);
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

void CheckedSocket::let_go_input()
{
    m_input.clear();
    m_start = 0;
    m_raw.clear();
    m_raw_start = 0;
    m_check.let_go();
    if (m_held_told != 0 && m_hooks.holding) {
        m_held_told = 0;
        m_hooks.holding(0);
    }
}

void CheckedSocket::connection_closed()
{
    let_go_input();
    if (state() == UnconnectedState)
        return;
    setSocketState(UnconnectedState);
    emit stateChanged(UnconnectedState);
    emit disconnected();
}

} // namespace WS
