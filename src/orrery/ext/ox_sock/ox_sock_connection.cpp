#include "ox_sock_connection.h"

#include "ox_sock_framing.h"

#include <isession.h>

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace Socket {

namespace {
// One read's room: a call is a few dozen bytes, and every client keeps this much between reads.
constexpr qsizetype k_read_size = 16 << 10;
// What one wake-up takes from one client at most, and frames and walks: the notifier fires again
// for the rest, after the other clients' turns. So a client's large message costs a turn of the main
// thread no more than a few small ones.
constexpr qsizetype k_read_budget = 64 << 10;
} // namespace

Connection::Connection(int descriptor, QObject* parent)
    : QIODevice(parent), m_descriptor(descriptor), m_read(new QSocketNotifier(descriptor, QSocketNotifier::Read, this)),
      m_write(new QSocketNotifier(descriptor, QSocketNotifier::Write, this))
{
    m_write->setEnabled(false);
    connect(m_read, &QSocketNotifier::activated, this, [this] {
        if (m_on_input)
            m_on_input();
        else
            emit readyRead();
    });
    connect(m_write, &QSocketNotifier::activated, this, [this] { writable(); });
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

Connection::~Connection()
{
    // The notifiers go before the descriptor they watch.
    delete m_read;
    delete m_write;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

qintptr Connection::socketDescriptor() const
{
    return isOpen() ? m_descriptor : -1;
}

Connection::Received Connection::receive(LineReader& reader)
{
    if (m_descriptor < 0 || !isOpen())
        return Received::Nothing;
    qsizetype taken = 0;
    for (;;) {
        // One byte above the limit tells an overflow.
        const qsizetype room = std::min({k_read_size, k_read_budget - taken,
                                         qsizetype(VornPHPX::MESSAGE_SIZE_LIMIT) + 1 - reader.pending()});
        const ssize_t n = ::recv(m_descriptor, reader.reserve(room), size_t(room), MSG_DONTWAIT);
        reader.commit(n > 0 ? qsizetype(n) : 0);
        if (n > 0) {
            taken += n;
            if (reader.pending() > VornPHPX::MESSAGE_SIZE_LIMIT)
                return Received::Overflow;
            // A short read took all there was: asking again would only hear EAGAIN.
            if (n < room || taken == k_read_budget)
                return Received::Data;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return taken > 0 ? Received::Data : Received::Nothing;
        // The end or a failure: what came before it is handled first, the end at the next wake-up.
        return taken > 0 ? Received::Data : Received::End;
    }
}

void Connection::flush()
{
    if (bytesToWrite() > 0)
        writable();
}

void Connection::set_reading(bool on)
{
    m_reading = on;
    if (m_descriptor >= 0 && isOpen())
        m_read->setEnabled(m_reading && !m_held);
}

void Connection::set_held(bool held)
{
    m_held = held;
    set_reading(m_reading);
}

void Connection::close()
{
    if (!isOpen())
        return;
    // Emits aboutToClose while still open: what the output holds comes here first.
    QIODevice::close();
    m_read->setEnabled(false);
    if (bytesToWrite() == 0)
        finish();
    else
        m_write->setEnabled(true);
}

void Connection::abort()
{
    // What the output hands over as the device closes is dropped with the rest.
    if (isOpen())
        QIODevice::close();
    m_out = QByteArray();
    m_out_start = 0;
    finish();
}

qint64 Connection::readData(char*, qint64)
{
    // Input goes through receive, straight into the framing.
    return 0;
}

qint64 Connection::writeData(const char* data, qint64 size)
{
    if (m_descriptor < 0)
        return -1;
    // What went out is dropped once it is half the buffer: a reader that never lets the buffer run
    // dry would otherwise keep everything it was ever sent.
    if (m_out_start > 0 && m_out_start >= m_out.size() / 2) {
        m_out.remove(0, m_out_start);
        m_out_start = 0;
    }
    m_out.append(data, qsizetype(size));
    m_write->setEnabled(true);
    return size;
}

void Connection::writable()
{
    qint64 sent = 0;
    bool broken = false;
    while (m_out_start < m_out.size()) {
        // No SIGPIPE from a peer that has gone.
        const ssize_t n = ::send(m_descriptor, m_out.constData() + m_out_start, size_t(m_out.size() - m_out_start),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_out_start += n;
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
    }
    if (broken || m_out_start == m_out.size()) {
        m_write->setEnabled(false);
        empty_buffer(m_out);
        m_out_start = 0;
    }
    if (broken) {
        // Nothing reaches the peer any more: what the output hands over as the device closes is
        // dropped, and the connection ends as when the peer closes it.
        if (isOpen())
            QIODevice::close();
        m_out = QByteArray();
        m_out_start = 0;
        finish();
        return;
    }
    if (sent > 0 && isOpen())
        emit bytesWritten(sent);
    if (!isOpen() && bytesToWrite() == 0)
        finish();
}

void Connection::finish()
{
    if (m_descriptor < 0)
        return;
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    ::close(m_descriptor);
    m_descriptor = -1;
    emit disconnected();
}

} // namespace Socket
