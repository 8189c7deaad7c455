#pragma once
// A client connection as the WebSocket library sees it: a QTcpSocket that relays an accepted
// connection (plain, or TLS once encrypted) and lets through only what passes the frame check (a
// text message sent in fragments goes to the library as one frame, see FrameCheck). On a
// failed check it closes the connection itself (1002 for an unmasked frame, 1009 for one too big)
// before the library has seen a byte of the offending frame. The opening request reaches the library
// only once whole and judged by the handshake policy; a refused one gets 403 and the connection ends.
// While the daemon is past its soft memory limit nothing more is handed on: the connection's bounded
// buffer fills, then the kernel holds the client back.

#include "ox_ws_framecheck.h"
#include "ox_ws_handshakepolicy.h"

#include <ox_memory_limit.h>

#include <QByteArray>
#include <QTcpSocket>

#include <memory>

namespace Orrery {
class RateWarning;
} // namespace Orrery

namespace WS {

class CheckedSocket : public QTcpSocket
{
    Q_OBJECT
public:
    // Becomes the connection's parent; the WebSocket library that it is handed to owns it in turn.
    explicit CheckedSocket(QTcpSocket* connection, const HandshakePolicy& policy, QObject* parent = nullptr);

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    void close() override;
    void disconnectFromHost() override;
    bool waitForBytesWritten(int msecs) override;
    bool waitForReadyRead(int msecs) override;
    // Ends the connection at once, dropping what waits to go out (close and disconnectFromHost
    // wait for it, which a peer that does not read never lets happen).
    void abort_connection();
    // Sends the UTF-8 bytes as one text frame, beside the library: its own sending takes a QString,
    // which would cost a UTF-16 copy of twice the size and a UTF-8 one back for every message. The
    // library writes each of its frames whole, so frames never interleave. False once closing.
    bool send_text(const QByteArray& utf8);
    // Stops or resumes handing input to the library; while stopped it waits in the connection's
    // bounded buffer and then in the kernel.
    void set_paused(bool paused);
    // The server's warnings of refused and closed connections, which a client can repeat with every
    // connection: each address told once per interval. Without them, every one is told.
    void set_warnings(std::shared_ptr<Orrery::RateWarning> warnings) { m_warnings = std::move(warnings); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void pull();
    void refuse(FrameCheck::Verdict verdict);
    // False once the request has been refused for its Host or Origin.
    bool judge_request();
    void connection_closed();
    qint64 buffered() const { return m_input.size() - m_start; }

    QTcpSocket* m_connection;
    FrameCheck m_check;
    const HandshakePolicy m_policy;
    bool m_request_judged = false;
    QByteArray m_input;
    qsizetype m_start = 0;
    bool m_refused = false;
    bool m_paused = false;
    std::shared_ptr<Orrery::RateWarning> m_warnings;
    Orrery::MemoryLimit::Input m_memory_input;
};

} // namespace WS
