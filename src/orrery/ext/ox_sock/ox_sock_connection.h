#pragma once
// A connected stream socket of a line client, read by a notifier of our own straight into the
// client's framing buffer. A QLocalSocket asks the kernel how much is readable before every read and
// copies what it read through a buffer of its own; here one read per wake-up takes what came.
// Writing is a QIODevice's: bytes that the kernel does not take at once wait here and go out as the
// socket becomes writable, with bytesWritten for each piece, so that Output tops the buffer up.

#include <QByteArray>
#include <QIODevice>

#include <functional>

class QSocketNotifier;

namespace Socket {

class LineReader;

class Connection : public QIODevice
{
    Q_OBJECT
public:
    enum class Received {
        Data,     // bytes came; the rest, if any, at the next readyRead
        Nothing,  // nothing to read now
        Overflow, // the reader's unsplit input went above the limit
        End,      // the peer closed its side, or the connection failed
    };

    // Takes the descriptor of a connected, non-blocking stream socket; open for reading and writing.
    explicit Connection(int descriptor, QObject* parent = nullptr);
    ~Connection() override;

    // The descriptor while the connection is open, else -1: a closed one's number may already
    // belong to another connection.
    qintptr socketDescriptor() const;

    // What the kernel holds, into the reader's input: at most a bounded amount per call, so that one
    // busy client does not hold the main thread.
    Received receive(LineReader& reader);

    // Called when input may have come, in place of readyRead: one signal less per wake-up of the
    // busiest path.
    void on_input(std::function<void()> handler) { m_on_input = std::move(handler); }

    // Writes what waits as far as the kernel takes it now.
    void flush();
    // Stops or resumes reading: while stopped, what the peer sends waits in the kernel.
    void set_reading(bool on);
    // Holds reading off whatever set_reading says, while the daemon is past its soft memory limit.
    void set_held(bool held);

    // No more reading; what waits still goes out, then the descriptor closes and disconnected is
    // emitted (at once when nothing waits).
    void close() override;
    // Closes at once: what waits to go out is dropped, so a peer that reads nothing cannot hold it.
    void abort();

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override { return m_out.size() - m_out_start; }

signals:
    void disconnected();

protected:
    qint64 readData(char* data, qint64 size) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void writable();
    // Closes the descriptor and tells the owner.
    void finish();

    int m_descriptor;
    QSocketNotifier* m_read;
    QSocketNotifier* m_write;
    std::function<void()> m_on_input;
    QByteArray m_out;
    qsizetype m_out_start = 0; // bytes before it have gone out
    bool m_reading = true;
    bool m_held = false;
};

} // namespace Socket
