#pragma once
// The framing shared by the local socket and TCP: lines; in JSON-RPC mode a message is its lines,
// trimmed and joined, ended by an empty line, and every reply and notification ends with an empty line.

#include <QByteArray>
#include <QString>

#include <optional>

namespace Socket {

// Trims a line as the protocol does: blanks, tabs, CR, LF, VT and FF at both ends.
QByteArray trim_line(const QByteArray& line);

// Empties a connection's buffer: its memory is kept for the next message, unless a large message
// grew it past 1 MiB.
void empty_buffer(QByteArray& buffer);

// The reading side: received bytes cut into trimmed lines, and the lines of a message collected.
// Both buffers are bounded by the message size limit.
class LineReader
{
public:
    enum class Step {
        Collecting, // a line of a message
        Complete,   // the empty line after a message: take it
        Idle,       // an empty line with no message pending
        Overflow,   // the message grew above the limit
    };

    // False when the bytes not yet cut into lines would exceed the limit.
    bool append(const QByteArray& bytes);
    // Room for `size` more bytes at the end of the input, for a read to fill in place; commit then
    // keeps the first `filled` of them. The caller checks pending() against the limit.
    char* reserve(qsizetype size);
    void commit(qsizetype filled);
    // The bytes not yet cut into lines.
    qsizetype pending() const { return m_input.size() - m_start; }
    // The next complete line, trimmed; none until a line feed has come. The line may point into the
    // reader's buffer: it holds until the reader's next call, so take a copy to keep it longer.
    std::optional<QByteArray> next_line();
    // A line in JSON-RPC mode.
    Step add_message_line(const QByteArray& line);
    QString take_message();

private:
    // Drops the taken lines once they are half the buffer.
    void compact();

    QByteArray m_input;
    qsizetype m_start = 0; // lines before it are taken: cutting each one out would cost quadratic time
    qsizetype m_reserved_from = 0;
    QString m_message;
};

} // namespace Socket
