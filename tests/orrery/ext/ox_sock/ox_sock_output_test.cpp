// The writing side of the line transports, on a real socket pair.

#include <ox_sock_connection.h>
#include <ox_sock_output.h>

#include <ox_output_bound.h>

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using Socket::Connection;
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

// A connected pair: `server` is the daemon's side, written through an Output; `peer` the client's
// raw descriptor.
class OutputPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_output_app();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        server = new Connection(fds[0]);
        peer = fds[1];
    }
    void TearDown() override
    {
        delete server;
        close_peer();
    }

    void close_peer()
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }

    // What the kernel already holds for the peer, without waiting.
    QByteArray arrived()
    {
        QByteArray bytes(1 << 16, Qt::Uninitialized);
        const ssize_t n = ::recv(peer, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
        return n > 0 ? bytes.left(n) : QByteArray();
    }

    // Everything until `size` bytes came, letting the server's connection write what it buffered.
    QByteArray receive(qsizetype size)
    {
        QByteArray all;
        for (int rounds = 0; all.size() < size && rounds < 100000; ++rounds) {
            if (server)
                server->flush();
            all += arrived();
        }
        return all;
    }

    QPointer<Connection> server;
    int peer = -1;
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
    // A peer that has gone: no SIGPIPE, whatever the connection then reports.
    close_peer();
    output->write(QByteArray(1 << 20, 'x'));
    output->write("late\n");

    // The broken connection drops what it holds and ends.
    server->close();
    server->flush();
    output->write("after close\n");
    EXPECT_EQ(server->bytesToWrite(), 0);

    delete server;
    output->write("after delete\n");
}

namespace {

// Text of `size` bytes or a little more, with characters of one to four bytes throughout.
QByteArray multibyte_text(qsizetype size)
{
    QByteArray text;
    text.reserve(size + 8);
    while (text.size() < size)
        text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    return text;
}

} // namespace

// The session manager's bytes go out exactly as they were handed over, each followed by the empty
// line that ends a message, in the order they were sent, whether they go straight out, are
// gathered by a pass or wait behind a large one.
TEST_F(OutputPair, TheSendersBytesGoOutExactlyAndInOrder)
{
    const auto output = std::make_shared<Output>(server);
    const VornPHPX::ISession::Sender send = Socket::framed_sender(output);
    const QByteArray large = multibyte_text(6 << 20);
    struct Message {
        QByteArray json;
        bool in_pass;
    } const messages[] = {
        {R"({"result":"é€😀"})", false},
        {"{\"result\":1}\n", false}, // ends with its line feed: one more ends it
        {R"({"id":1})", true},
        {"{\"big\":\"" + large + "\"}", true}, // what the pass gathered goes before it
        {R"({"id":2})", true},
        {R"({"id":3})", false}, // waits behind the large one
        {"{\"big\":\"" + large.left(200 << 10) + "\"}", false},
        {R"({"id":4})", false},
    };
    QByteArray expected;
    for (const Message& message : messages) {
        if (message.in_pass)
            output->open_pass();
        else
            output->close_pass();
        EXPECT_TRUE(send(*server, message.json, VornPHPX::ISession::Delivery::Reply));
        expected += message.json + (message.json.endsWith('\n') ? "\n" : "\n\n");
    }
    output->close_pass();
    const QByteArray got = receive(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A connection closed while a large message still waits sends all of it before it ends.
TEST_F(OutputPair, ClosingSendsWhatWaits)
{
    Output output(server);
    const QByteArray large = multibyte_text(8 << 20);
    output.write(large, "\n\n");
    output.write("last\n");
    server->close();
    const QByteArray expected = large + "\n\nlast\n";
    const QByteArray got = receive(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A reader that stops reading: notifications past the bound are dropped whole and counted, so that
// what it reads later is whole messages in order; replies go on up to the bound, and one at the
// bound closes the reader (once the caller is done with it), dropping what waited for it.
TEST_F(OutputPair, AReaderThatStopsReadingIsBoundedInBytes)
{
    using Delivery = VornPHPX::ISession::Delivery;
    VornPHPX::OutputBound::Settings settings;
    settings.max_bytes = 1 << 20;
    const auto bound = std::make_shared<VornPHPX::OutputBound>(settings);
    const auto output = std::make_shared<Output>(server, bound, QStringLiteral("test client"));
    const VornPHPX::ISession::Sender send = Socket::framed_sender(output);

    QList<QByteArray> queued;
    int dropped = 0;
    for (int i = 0; i < 200; ++i) {
        const QByteArray json = QByteArray("{\"event\":\"n") + QByteArray::number(i) + "\",\"params\":\"" +
                                QByteArray(100 << 10, 'x') + "\"}";
        if (send(*server, json, Delivery::Notification))
            queued << json;
        else
            ++dropped;
        EXPECT_LE(output->unsent(), settings.max_bytes);
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(bound->dropped(), dropped);
    ASSERT_FALSE(queued.isEmpty());

    // Replies go out while less than the bound waits, however large; then the reader is closed.
    const QByteArray reply = R"({"id":1,"result":")" + QByteArray(600 << 10, 'r') + R"("})";
    EXPECT_TRUE(send(*server, reply, Delivery::Reply));
    EXPECT_GE(output->unsent(), settings.max_bytes);
    EXPECT_FALSE(send(*server, R"({"id":2,"result":0})", Delivery::Reply));
    EXPECT_EQ(output->unsent(), server->bytesToWrite()) << "what waited in the output is released";
    EXPECT_FALSE(send(*server, R"({"event":"late"})", Delivery::Notification));
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isOpen()) << "not closed under the caller's feet";
    QCoreApplication::processEvents();
    EXPECT_FALSE(server->isOpen());

    // What the kernel held reaches the reader: whole notifications, in the order they were sent.
    QByteArray got;
    for (QByteArray piece = arrived(); !piece.isEmpty(); piece = arrived())
        got += piece;
    const QList<QByteArray> messages = got.split('\n');
    qsizetype next = 0;
    for (qsizetype i = 0; i + 1 < messages.size(); i += 2) {
        ASSERT_LT(next, queued.size());
        EXPECT_TRUE(messages[i] == queued[next]) << "message " << i / 2;
        ++next;
    }
    EXPECT_GT(next, 0);
}

// A reply waiting behind more than 1 MiB holds the client's further input (after a batch); it is told
// free, once, from the event loop, when the reader has taken the reply. Notifications alone hold
// nothing: a subscriber that reads slowly still has its calls read.
TEST_F(OutputPair, AReplyWaitingBehindMoreThanAMiBHoldsTheInputUntilItGoes)
{
    using Delivery = VornPHPX::ISession::Delivery;
    VornPHPX::OutputBound::Settings settings;
    settings.max_bytes = 8 << 20;
    const auto bound = std::make_shared<VornPHPX::OutputBound>(settings);
    const auto output = std::make_shared<Output>(server, bound, QStringLiteral("test client"));
    int freed = 0;
    output->on_input_free([&freed] { ++freed; });
    const VornPHPX::ISession::Sender send = Socket::framed_sender(output);

    const QByteArray notification = R"({"event":"n","params":")" + QByteArray(3 << 20, 'n') + R"("})";
    ASSERT_TRUE(send(*server, notification, Delivery::Notification));
    EXPECT_FALSE(output->holds_input());
    const QByteArray reply = R"({"id":1,"result":0})";
    ASSERT_TRUE(send(*server, reply, Delivery::Reply));
    EXPECT_TRUE(output->holds_input());

    const qsizetype total = notification.size() + reply.size() + 4;
    EXPECT_EQ(receive(total).size(), total);
    QCoreApplication::processEvents();
    EXPECT_FALSE(output->holds_input());
    EXPECT_EQ(freed, 1);
}
