#pragma once
// The control tool's client of the daemon's local socket: the READY banner, IDENT, the switch to
// JSON-RPC, then one request and one reply at a time, or notifications until Ctrl-C. Blocking,
// with a time-out on every wait; there is no event loop.

#include "orreryctl_framing.h"

#include <vexception.h>

#include <QByteArray>

#include <memory>

class QLocalSocket;

namespace OrreryCtl {

class App;

// A wait for the daemon's bytes that ran out: "Timed out waiting for the Orrery daemon".
class ReceiveTimeout : public VException
{
public:
    using VException::VException;
};

class Socket
{
public:
    enum Mode : int { NotConnected = 0, Identified = 1, JsonRpc = 2 };

    explicit Socket(App* app);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to the daemon's socket.listen path and identifies the calling user.
    void connect();
    // Once per connection; later calls send nothing.
    void switch_to_json_rpc();
    void send(const QByteArray& payload);
    // One message; the time-out applies to each wait for bytes (ReceiveTimeout).
    QByteArray receive(int timeout_ms);
    // One message, or a null QByteArray once Ctrl-C sets the flag (see install_sigint_handler) or
    // the daemon closes the connection.
    QByteArray receive_until_stopped();
    void disconnect();

    qsizetype find_message_end() { return m_buffer.find_message_end(); }
    QByteArray take_message() { return m_buffer.take_message(); }

    int mode() const { return m_mode; }
    // The daemon's socket accepted the connection, whatever followed.
    bool accepted() const { return m_accepted; }
    const QByteArray& session_id() const { return m_session_id; }
    // The id of the next JSON-RPC request of this connection: 1, 2, 3 ...
    quint32 next_request_id() const { return m_next_request_id; }
    quint32 take_request_id() { return m_next_request_id++; }

private:
    void require_socket() const;
    // Reads at most one chunk into the buffer; throws on a read error or an overflow.
    void read_chunk();

    App* m_app;
    std::unique_ptr<QLocalSocket> m_socket;
    int m_mode = NotConnected;
    bool m_accepted = false;
    QByteArray m_session_id;
    quint32 m_next_request_id = 1;
    MessageBuffer m_buffer;
};

} // namespace OrreryCtl
