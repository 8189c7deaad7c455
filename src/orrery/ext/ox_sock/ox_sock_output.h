#pragma once
// The writing side of a line connection (local socket or TCP). What one pass over received lines
// answers is gathered and goes out in one system call at the end of the pass; what is written
// outside a pass (notifications, late replies) goes out at once. Bytes go straight to the
// descriptor while the socket holds nothing unsent; the rest (a full kernel buffer, an error) is
// left to the socket's own buffer, which keeps the order and reports a broken connection as before.
// Going around the socket's buffer spares the event loop two wake-ups per message: the socket turns
// its write notifier on and off for every buffered write. A large message is never copied whole on
// the main thread: what the kernel does not take waits here, shared, and is handed to the socket's
// buffer a slice at a time as the socket writes. What waits for the reader, here and in the
// socket, is bounded in bytes (the transport's OutputBound): past it a notification is dropped and a
// reply closes the reader. What waits counts against the bound on all readers together, which may let
// this reader go, and in the process's tally of what waits for readers.

#include <isession.h>
#include <ox_output_bound.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

namespace Socket {

class Connection;

class Output
{
public:
    using Delivery = VornPHPX::ISession::Delivery;

    // Without a bound nothing is dropped; `client` names the reader in the bound's log lines.
    explicit Output(Connection* connection, std::shared_ptr<VornPHPX::OutputBound> bound = {},
                    QString client = QString());
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Appends the bytes and the trailer; they go out at once unless a pass is open. A large message
    // is kept as it is (shared), never copied into the pass's buffer. False when nothing was queued:
    // a notification past the bound, or a reader being closed (a reply at the bound closes it).
    bool write(const QByteArray& bytes, QByteArrayView trailer = {}, Delivery delivery = Delivery::Reply);
    // The bytes written that the socket has not sent yet, here and in its buffer.
    qint64 unsent() const;
    // Once a second: for how many ticks what waits has not moved (0 while nothing waits).
    int tick() { return m_reader.tick(); }
    // Whether the client's further input waits after a batch: a reply of it waits here behind more
    // than 1 MiB.
    bool holds_input() const { return m_reader.holds_input(); }
    // Called, from the event loop, once the input is held no longer.
    void on_input_free(std::function<void()> handler) { m_on_input_free = std::move(handler); }
    // Drops what waits and closes the connection once the caller's call is over: the session
    // manager may still hold the connection's record.
    void close_unread();
    // Whether a reply of `bytes` more, being built, stays within the bound; when it does not, the
    // reader is closed as for a reply at the bound.
    bool room_for(qint64 bytes);
    // What the connection's framing holds of its input now (OutputBound::Reader::set_input); false
    // when that made it the reader to let go: it is being closed.
    bool set_input(qint64 bytes) { return !m_closing && m_reader.set_input(bytes); }
    // A trusted local connection counts as logged in from the start.
    void set_logged_in(bool logged_in) { m_reader.set_logged_in(logged_in); }
    // What a message of the connection may cost as far as this side knows its login.
    qint64 message_cost_bound() const
    {
        return m_reader.logged_in() ? VornPHPX::MESSAGE_COST_LIMIT : VornPHPX::ANONYMOUS_MESSAGE_COST_LIMIT;
    }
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
    void queue(const QByteArray& bytes, QByteArrayView trailer);
    qintptr direct_descriptor() const;
    void send();
    // The bytes to the descriptor as far as it takes them; the rest waits behind what already waits.
    void send_bytes(const QByteArray& bytes);
    // Tops the socket's buffer up from what waits, a slice at a time.
    void feed();
    // Everything that waits to the socket's buffer, before the socket closes and flushes it.
    void hand_over();
    void forget_waiting();

    QPointer<Connection> m_connection;
    QByteArray m_pending;
    bool m_in_pass = false;
    std::deque<QByteArray> m_waiting;
    qsizetype m_waiting_offset = 0; // of the first waiting message, already handed on
    qint64 m_waiting_bytes = 0;     // of all waiting messages, the part handed on included
    std::shared_ptr<VornPHPX::OutputBound> m_bound;
    bool m_closing = false;
    // Told after every change that this output makes or sees.
    VornPHPX::OutputBound::Reader m_reader;
    std::function<void()> m_on_input_free;
    QMetaObject::Connection m_on_written;
    QMetaObject::Connection m_on_close;
};

using OutputPtr = std::shared_ptr<Output>;

// The session manager's send function for a connection written through this output: the bytes, a
// line feed unless they end with one, and one more line feed.
VornPHPX::ISession::Sender framed_sender(OutputPtr output);

} // namespace Socket
