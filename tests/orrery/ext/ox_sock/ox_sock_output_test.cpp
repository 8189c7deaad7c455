// The writing side of the line transports, on a real local-socket pair.

#include <ox_sock_output.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>

using Socket::Output;

namespace {

void ensure_output_app()
{
    static int argc = 1;
    static char name[] = "ox_sock_output_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// A connected pair: `server` is the daemon's side, written through an Output; `peer` the client's.
class OutputPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_output_app();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_listener.listen(m_dir.filePath(QStringLiteral("s"))));
        peer.connectToServer(m_listener.fullServerName());
        ASSERT_TRUE(peer.waitForConnected(5000));
        ASSERT_TRUE(m_listener.waitForNewConnection(5000));
        server = m_listener.nextPendingConnection();
        ASSERT_NE(server, nullptr);
    }

    // What the kernel already holds for the peer, without waiting.
    QByteArray arrived()
    {
        QByteArray bytes(1 << 16, Qt::Uninitialized);
        const ssize_t n = ::recv(int(peer.socketDescriptor()), bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
        return n > 0 ? bytes.left(n) : QByteArray();
    }

    // Everything until `size` bytes came, letting the server's socket write what it buffered.
    QByteArray receive(qsizetype size)
    {
        QByteArray all;
        for (int rounds = 0; all.size() < size && rounds < 100000; ++rounds) {
            server->waitForBytesWritten(1);
            all += arrived();
        }
        return all;
    }

    QTemporaryDir m_dir;
    QLocalServer m_listener;
    QLocalSocket peer;
    QLocalSocket* server = nullptr;
};

} // namespace

TEST_F(OutputPair, PassGathersWhatItAnswersOutsideAPassGoesAtOnce)
{
    Output output(server);
    output.write("READY\n");
    EXPECT_EQ(arrived(), QByteArray("READY\n"));

    output.open_pass();
    output.write("ACK\n");
    output.write("SID 1\n");
    EXPECT_EQ(arrived(), QByteArray());
    output.close_pass();
    EXPECT_EQ(arrived(), QByteArray("ACK\nSID 1\n"));
    output.close_pass();
    EXPECT_EQ(arrived(), QByteArray());
    EXPECT_EQ(server->bytesToWrite(), 0);

    {
        const Output::Pass pass(output);
        output.write("a\n");
    }
    EXPECT_EQ(arrived(), QByteArray("a\n"));
}

// More than the kernel takes: the rest waits in the socket's buffer, and what is written after it
// queues behind it.
TEST_F(OutputPair, AFullKernelBufferKeepsTheOrder)
{
    Output output(server);
    QByteArray big(8 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    output.write(big);
    EXPECT_GT(server->bytesToWrite(), 0);
    // The peer empties the kernel's buffer while the socket still holds the rest: sent straight
    // away now, the tail would overtake it.
    QByteArray got;
    for (QByteArray piece = arrived(); !piece.isEmpty(); piece = arrived())
        got += piece;
    EXPECT_GT(got.size(), 0);
    output.write("tail\n");
    const QByteArray expected = big + "tail\n";
    got += receive(expected.size() - got.size());
    // Not EXPECT_EQ: a difference would print megabytes.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(OutputPair, NothingGoesOutAfterTheEnd)
{
    auto output = std::make_unique<Output>(server);
    // A peer that has gone: no SIGPIPE, whatever the socket then reports.
    peer.abort();
    output->write(QByteArray(1 << 20, 'x'));
    output->write("late\n");

    server->abort();
    output->write("after close\n");
    EXPECT_EQ(server->bytesToWrite(), 0);

    delete server;
    output->write("after delete\n");
}
