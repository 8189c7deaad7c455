#pragma once
// The framing shared by the local socket and TCP: lines; in JSON-RPC mode a message is its lines,
// trimmed and joined, ended by an empty line, and every reply and notification ends with an empty line.

#include <isession.h>
#include <rpcwire_message_cost.h>

#include <QByteArray>

#include <optional>

namespace Socket {

// Trims a line as the protocol does: blanks, tabs, CR, LF, VT and FF at both ends.
QByteArray trim_line(const QByteArray& line);

// Empties a connection's buffer: its memory is kept for the next message, unless a large message
// grew it past 1 MiB.
void empty_buffer(QByteArray& buffer);

// The reading side: received bytes cut into trimmed lines (the commands before JSON-RPC), or framed
// into JSON-RPC messages as they come. A message's bytes are moved out of the input as they come,
// line by line or in parts of a line, and walked for their cost (RpcWire::MessageCost::Walk) on the
// way: a message of megabytes costs each read no more than a small one, and its bytes reach the
// session manager as they came. Lines and messages are bounded by the message size limit.
class LineReader
{
public:
    enum class Step {
        More,     // the input, or the slice, is used up: more when more comes
        Complete, // the empty line after a message: take it
        Idle,     // an empty line with no message pending
        Overflow, // a line or the message grew above the limit
    };

    struct Message {
        // Empty when the walk found the message nested past what the parser takes, or costing past
        // the bound: its bytes were let go as they came.
        QByteArray utf8;
        RpcWire::MessageCost cost;
    };

    // What a message may cost (RpcWire::MessageCost::held_bytes) for the connection now: past it its
    // bytes are let go as they come, and only its walk goes on (its cost and id, for its refusal).
    void set_cost_bound(qint64 bound) { m_cost_bound = bound; }

    // False when the bytes not yet taken would exceed the limit.
    bool append(const QByteArray& bytes);
    // Room for `size` more bytes at the end of the input, for a read to fill in place; commit then
    // keeps the first `filled` of them. The caller checks pending() against the limit.
    char* reserve(qsizetype size);
    void commit(qsizetype filled);
    // The bytes not yet taken.
    qsizetype pending() const { return m_input.size() - m_start; }
    // The next complete line, trimmed; none until a line feed has come. The line may point into the
    // reader's buffer: it holds until the reader's next call, so take a copy to keep it longer.
    std::optional<QByteArray> next_line();

    // JSON-RPC mode: frames at most `budget` more bytes of the input into the message (less is left
    // in it where a step other than More stops early).
    Step frame(qsizetype& budget);
    // The message that the last Complete ended; the next one starts empty.
    Message take_message();

    // What the reader's buffers hold, for the bound on what all readers hold.
    qint64 held() const { return m_input.capacity() + m_message.capacity() + m_blanks.capacity(); }

private:
    // Drops the taken bytes once they are half the buffer.
    void compact();
    // A part of a line (no line feed in it) into the message: blanks at its start and its end are
    // trimmed, those inside kept. False on an overflow.
    bool take_part(const char* data, qsizetype size);
    void add_to_message(const char* data, qsizetype size);

    QByteArray m_input;
    qsizetype m_start = 0; // bytes before it are taken: cutting each line out would cost quadratic time
    qsizetype m_reserved_from = 0;

    // The message being framed, walked as it grows; its size counts on where its bytes were let go.
    QByteArray m_message;
    RpcWire::MessageCost::Walk m_walk;
    qint64 m_message_size = 0;
    qint64 m_cost_bound = VornPHPX::MESSAGE_COST_LIMIT;
    bool m_let_go = false;
    // The current line: its bytes so far, whether it holds more than blanks, and the blanks after its
    // last other byte (its end, unless more follows).
    qint64 m_line_size = 0;
    bool m_line_content = false;
    QByteArray m_blanks;
};

} // namespace Socket
