#pragma once
// The client's side of the daemon's line protocol: received bytes cut into messages. In line mode
// a message ends at a line feed, in JSON-RPC mode at the first empty line; a taken message loses
// its terminator and its surrounding white space, and what follows it stays for the next one.

#include <QByteArray>

namespace OrreryCtl {

class MessageBuffer
{
public:
    // The bytes of one message: the daemon's own bound on a JSON-RPC message, so that a large
    // export arrives whole.
    static constexpr qsizetype LIMIT = 10 * 1024 * 1024;
    // Reserved at once and kept, since most replies fit.
    static constexpr qsizetype RESERVED = 1024 * 1024;

    MessageBuffer();

    // Line mode until switched; the framing of the bytes still buffered changes with it.
    void set_json_rpc(bool json_rpc);
    bool json_rpc() const { return m_json_rpc; }

    // False, with the buffer cleared, when the first message, complete or not, holds more than
    // LIMIT bytes before its terminator.
    bool append(const QByteArray& bytes);

    // The index of the line feed that ends the first complete message; -1 when there is none.
    qsizetype find_message_end();
    // Removes and returns the first complete message, trimmed; a null QByteArray when there is none.
    QByteArray take_message();

    void clear();
    qsizetype size() const { return m_bytes.size(); }

private:
    QByteArray m_bytes;
    bool m_json_rpc = false;
    // No message ends before it: a message that arrives in many reads is searched once.
    qsizetype m_scanned = 0;
};

} // namespace OrreryCtl
