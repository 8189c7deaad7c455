#pragma once
// A client connection as the WebSocket library sees it: a QTcpSocket that relays an accepted
// connection (plain, or TLS once encrypted). Its input is read in slices of at most 64 KiB a turn of
// the event loop and goes through the frame check: the library reads the opening request, once whole
// and judged by the handshake policy (a refused one gets 403 and the connection ends), and the control
// frames; each text message goes to the server whole, as the UTF-8 bytes that came, walked for their
// cost as they came, once the server has taken the connection. On a failed check it closes the connection itself (1002 for a protocol
// error, 1007 for text that is not UTF-8, 1009 for a message too big) before the library has seen a
// byte of the offending frame. What the library writes on its own (the handshake's answer, pongs,
// pings, close frames) is judged by the server first, like a reply.
// While the daemon is past its soft memory limit nothing more is read: the kernel holds the client
// back.

#include "ox_ws_framecheck.h"
#include "ox_ws_handshakepolicy.h"

#include <ox_memory_limit.h>

#include <QByteArray>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace Orrery {
class RateWarning;
} // namespace Orrery

namespace WS {

class CheckedSocket : public QTcpSocket
{
    Q_OBJECT
public:
    // The largest message of a connection that has not logged in, and so the most of its input held:
    // a batch of some 30,000 `session` calls.
    static constexpr qint64 ANONYMOUS_MESSAGE_LIMIT = qint64(2) << 20;
    // What one turn of the event loop reads of one connection at most; the rest in later turns.
    static constexpr qint64 READ_SLICE = 65536;

    // The server's side of a connection that it has taken.
    struct Hooks {
        // A whole text message, as the UTF-8 bytes that came with their walk (the bytes let go when
        // the walk found it too deep or too costly for the connection).
        std::function<void(const FrameCheck::Message& message)> message;
        // Whether the connection is logged in: its messages may then be as large and cost as much as
        // any.
        std::function<bool()> logged_in;
        // What its input holds now; false when that made it the one to be let go (it is closed).
        std::function<bool(qint64 bytes)> holding;
        // A frame of the library's own of `bytes` is to go out: false when the client is at its bound
        // (then it is being closed, and nothing more is written).
        std::function<bool(qint64 bytes)> own_frame;
        // It went to the socket, adding `queued` bytes to what waits.
        std::function<void(qint64 queued)> own_written;
    };

    // Becomes the connection's parent; the WebSocket library that it is handed to owns it in turn.
    explicit CheckedSocket(QTcpSocket* connection, const HandshakePolicy& policy, QObject* parent = nullptr);
    ~CheckedSocket() override;

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    void close() override;
    void disconnectFromHost() override;
    bool waitForBytesWritten(int msecs) override;
    bool waitForReadyRead(int msecs) override;
    // The server takes the connection: its messages go to it from now on.
    void attach(Hooks hooks);
    // Ends the connection at once, dropping what waits to go out (close and disconnectFromHost
    // wait for it, which a peer that does not read never lets happen).
    void abort_connection();
    // Sends the UTF-8 bytes as one text frame, beside the library: its own sending takes a QString,
    // which would cost a UTF-16 copy of twice the size and a UTF-8 one back for every message. The
    // library writes each of its frames whole, so frames never interleave. False once closing.
    bool send_text(const QByteArray& utf8);
    // Stops or resumes reading: while stopped no further message is handed on and the input waits in
    // the connection's bounded buffer and then in the kernel.
    void set_paused(bool paused);
    // The server's warnings of refused and closed connections, which a client can repeat with every
    // connection: each address told once per interval. Without them, every one is told.
    void set_warnings(std::shared_ptr<Orrery::RateWarning> warnings) { m_warnings = std::move(warnings); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void pull();
    void post_pull();
    // Whether pull has input to go on with now.
    bool more_to_read() const;
    // Lets the library read what the check gave it.
    void hand_to_library();
    // Tells the server what the input holds; false when the connection was let go for it.
    bool tell_held();
    void refuse();
    // False once the request has been refused for its Host or Origin.
    bool judge_request();
    void connection_closed();
    // Drops the input held: the connection is over.
    void let_go_input();
    qint64 buffered() const { return m_input.size() - m_start; }
    qint64 unframed() const { return m_raw.size() - m_raw_start; }

    QTcpSocket* m_connection;
    FrameCheck m_check;
    const HandshakePolicy m_policy;
    Hooks m_hooks;
    bool m_attached = false;
    bool m_request_judged = false;
    // What the library may read: the request and control frames.
    QByteArray m_input;
    qsizetype m_start = 0;
    // The slice read from the connection, framed up to m_raw_start.
    QByteArray m_raw;
    qsizetype m_raw_start = 0;
    qint64 m_held_told = 0;
    bool m_refused = false;
    bool m_paused = false;
    bool m_pull_posted = false;
    bool m_pulling = false;
    std::shared_ptr<Orrery::RateWarning> m_warnings;
    Orrery::MemoryLimit::Input m_memory_input;
};

} // namespace WS
