// The connection of a line client on a real socket pair: its reading straight into the framing,
// and its writing and closing under an Output.

#include <ox_sock_connection.h>
#include <ox_sock_framing.h>
#include <ox_sock_output.h>

#include <isession.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using Socket::Connection;
using Socket::LineReader;
using Socket::Output;

namespace {

void ensure_connection_app()
{
    static int argc = 1;
    static char name[] = "ox_sock_connection_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// A connected pair: `connection` is the daemon's side, `m_peer` the client's raw descriptor.
class ConnectionPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_connection_app();
        reopen();
    }
    void TearDown() override { close_pair(); }

    // A new pair, with nothing received yet.
    void reopen()
    {
        close_pair();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        connection = new Connection(fds[0]);
        QObject::connect(connection, &Connection::disconnected, [this] { ++ended; });
        m_peer = fds[1];
        m_reader = LineReader();
        messages.clear();
        idle = 0;
        ended = 0;
    }
    void close_pair()
    {
        delete connection;
        connection = nullptr;
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

    // The messages and idle lines of what was received so far; false on an overflow.
    bool take_lines()
    {
        for (;;) {
            qsizetype budget = m_reader.pending();
            const LineReader::Step step = m_reader.frame(budget);
            if (step == LineReader::Step::More)
                return true;
            if (step == LineReader::Step::Overflow)
                return false;
            if (step == LineReader::Step::Complete)
                messages << m_reader.take_message().utf8;
            idle += step == LineReader::Step::Idle;
        }
    }

    // Receives until nothing more is there, and what it ended with.
    Connection::Received receive_all()
    {
        for (;;) {
            const Connection::Received got = connection->receive(m_reader);
            if (got != Connection::Received::Data)
                return got;
            if (!take_lines())
                return Connection::Received::Overflow;
        }
    }

    // The peer sends all of it, the connection receiving whenever the kernel's buffer is full, so
    // that the bytes arrive in as many reads as they need. What the last receive ended with.
    Connection::Received send(const QByteArray& bytes)
    {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_peer, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EAGAIN) {
                if (const Connection::Received got = receive_all(); got != Connection::Received::Nothing)
                    return got;
            } else
                return Connection::Received::End;
        }
        return receive_all();
    }

    // What the kernel holds for the peer, the connection writing what waits as the loop turns.
    QByteArray arrived(qsizetype size)
    {
        QByteArray all;
        char buffer[1 << 16];
        for (int rounds = 0; all.size() < size && rounds < 100000; ++rounds) {
            QCoreApplication::processEvents();
            const ssize_t n = ::recv(m_peer, buffer, sizeof(buffer), 0);
            if (n > 0)
                all.append(buffer, n);
            else if (n == 0)
                break;
        }
        return all;
    }

    Connection* connection = nullptr;
    int m_peer = -1;
    LineReader m_reader;
    QList<QByteArray> messages;
    int idle = 0;
    int ended = 0; // disconnected signals
};

} // namespace

// However the bytes are cut into reads, the same messages come out; a partial message when the
// peer closes is dropped, and the end is reported once what came before it is handled.
TEST_F(ConnectionPair, ReadsFrameMessagesInAnyPieces)
{
    const QByteArray big = QByteArray(3 << 20, 'b');
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        bool close;
        QList<QByteArray> messages;
        int idle;
    } const cases[] = {
        {"many frames in one read", {"{\"id\":1}\n\n{\"id\":2}\n\n\n[3]\n\n"}, false, {"{\"id\":1}", "{\"id\":2}", "[3]"}, 1},
        {"a frame split over many reads", {"{\"i", "d\":", "1}", "\r", "\n", " ", "\n"}, false, {"{\"id\":1}"}, 0},
        {"a frame and its end in one read", {"{\"id\":1}\n\n"}, true, {"{\"id\":1}"}, 0},
        {"a partial frame when the peer closes", {"{\"id\":1}\n\n{\"id\":2}\n", "{\"id\""}, true, {"{\"id\":1}"}, 0},
        {"a message larger than one wake-up takes", {"[\"" + big + "\",", "1]\n\n"}, false,
         {"[\"" + big + "\",1]"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        for (qsizetype i = 0; i + (c.close ? 1 : 0) < c.pieces.size(); ++i)
            ASSERT_EQ(send(c.pieces[i]), Connection::Received::Nothing);
        if (c.close) {
            // The last piece and the end wait together in the kernel.
            const QByteArray& last = c.pieces.last();
            ASSERT_EQ(::send(m_peer, last.constData(), size_t(last.size()), MSG_NOSIGNAL), last.size());
            ::shutdown(m_peer, SHUT_WR);
            EXPECT_EQ(receive_all(), Connection::Received::End);
        }
        EXPECT_EQ(messages.size(), c.messages.size());
        EXPECT_TRUE(messages == c.messages);
        EXPECT_EQ(idle, c.idle);
    }
}

// A line above the limit is an overflow, however many reads brought it; at the limit it is not.
TEST_F(ConnectionPair, UnsplitInputIsBounded)
{
    EXPECT_EQ(send(QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT, 'x')), Connection::Received::Nothing);
    EXPECT_EQ(send("y"), Connection::Received::Overflow);
}

// Closing with a large answer still waiting sends all of it, then ends the connection once.
TEST_F(ConnectionPair, ClosingSendsWhatWaitsThenEnds)
{
    Output output(connection);
    const QByteArray large(8 << 20, 'l');
    output.write(large, "\n\n");
    output.write("last\n");
    EXPECT_GT(connection->bytesToWrite(), 0);
    connection->close();
    EXPECT_EQ(connection->socketDescriptor(), -1);
    EXPECT_EQ(ended, 0);
    const QByteArray expected = large + "\n\nlast\n";
    const QByteArray got = arrived(expected.size() + 1);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(ended, 1);
    output.write("after the end\n");
    EXPECT_EQ(connection->bytesToWrite(), 0);
}

// A peer that goes while an answer waits ends the connection, without SIGPIPE; nothing is kept.
TEST_F(ConnectionPair, APeerThatGoesEndsTheConnection)
{
    Output output(connection);
    output.write(QByteArray(8 << 20, 'x'));
    EXPECT_GT(connection->bytesToWrite(), 0);
    ::close(m_peer);
    m_peer = -1;
    for (int rounds = 0; ended == 0 && rounds < 1000; ++rounds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(connection->isOpen());
    EXPECT_EQ(connection->bytesToWrite(), 0);
    EXPECT_EQ(connection->receive(m_reader), Connection::Received::Nothing);
}
