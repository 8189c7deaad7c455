#pragma once
// The writing side of a line connection (local socket or TCP). What one pass over received lines
// answers is gathered and goes out in one system call at the end of the pass; what is written
// outside a pass (notifications, late replies) goes out at once. Bytes go straight to the
// descriptor while the socket holds nothing unsent; the rest (a full kernel buffer, an error) is
// left to the socket's own buffer, which keeps the order and reports a broken connection as before.
// Going around the socket's buffer spares the event loop two wake-ups per message: the socket turns
// its write notifier on and off for every buffered write.

#include <isession.h>

#include <QByteArray>
#include <QPointer>

#include <memory>

class QIODevice;

namespace Socket {

class Output
{
public:
    // A connected QLocalSocket or QTcpSocket.
    explicit Output(QIODevice* connection);

    // Appends the bytes; they go out at once unless a pass is open.
    void write(const QByteArray& bytes);
    // A pass: what is written while it is open goes out when it closes. Closing twice sends once.
    void open_pass() { m_in_pass = true; }
    void close_pass();

    // Closes the pass when it goes out of scope, on every way out of a read handler.
    class Pass
    {
    public:
        explicit Pass(Output& output) : m_output(output) { m_output.open_pass(); }
        ~Pass() { m_output.close_pass(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        Output& m_output;
    };

private:
    qintptr direct_descriptor() const;
    void send();
    // The bytes to the descriptor as far as it takes them, the rest to the socket's buffer.
    void send_bytes(const QByteArray& bytes);

    QPointer<QIODevice> m_connection;
    bool m_local = false;
    QByteArray m_pending;
    bool m_in_pass = false;
};

using OutputPtr = std::shared_ptr<Output>;

// The session manager's send function for a connection written through this output: the text, a
// line feed unless it ends with one, and one more line feed.
VornPHPX::ISession::Sender framed_sender(OutputPtr output);

} // namespace Socket
