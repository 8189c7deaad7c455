// The daemon socket client against a scripted local-socket server: the handshake, the framing of
// replies however they are cut, the time-outs, the receive buffer's bound and the watch loop.

#include "../../../tools/test_time.h"
#include "fake_line_server.h"
#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_socket.h"
#include "qt_print.h"

#include <vexception.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

using namespace OrreryCtl;
using namespace OrreryCtlTest;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The daemon's side of the greeting, checking that the client names its own account.
void greet(int fd, std::string* ident = nullptr)
{
    FakeLineServer::write_all(fd, "READY Orrery 9.9.9\n");
    const std::string line = FakeLineServer::read_line(fd);
    if (ident)
        *ident = line;
    FakeLineServer::write_all(fd, "ACK\n");
}

void greet_json(int fd)
{
    greet(fd);
    FakeLineServer::read_line(fd); // JSONRPC
    FakeLineServer::write_all(fd, "SID s-1\n");
}

class SocketClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        write_config("orreryd.socket.listen=" + socket_path() + "\n");
    }

    std::string socket_path() const { return m_dir.filePath(QStringLiteral("s.sock")).toStdString(); }

    void write_config(const std::string& text)
    {
        QFile f(m_dir.filePath(QStringLiteral("orreryd.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.c_str());
    }

    App& app()
    {
        if (!m_app) {
            m_config = m_dir.filePath(QStringLiteral("orreryd.ini")).toStdString();
            m_argv = {m_program.data(), m_option.data(), m_config.data(), nullptr};
            m_app = std::make_unique<App>(3, m_argv.data());
            EXPECT_EQ(m_app->parse_global_options(), CONTINUE);
        }
        return *m_app;
    }

    // The text of the VException that `f` throws; empty when it throws none.
    template <typename F> static std::string thrown(F&& f)
    {
        try {
            f();
        } catch (const VException& e) {
            return e.what();
        }
        return {};
    }

    QTemporaryDir m_dir;
    std::string m_program = "orreryctl";
    std::string m_option = "-c";
    std::string m_config;
    std::vector<char*> m_argv;
    std::unique_ptr<App> m_app;
};

} // namespace

TEST_F(SocketClient, HandshakeAndRepliesHoweverTheyAreCut)
{
    std::string ident;
    std::string first_request;
    std::string second_line;
    const std::string big(3000, 'x');
    FakeLineServer server(socket_path(), [&](int fd) {
        greet(fd, &ident);
        FakeLineServer::write_all(fd, FakeLineServer::read_line(fd) == "JSONRPC" ? "SID 1234-abcd\n" : "NO\n");
        first_request = FakeLineServer::read_message(fd);
        // A reply over several reads with single line feeds inside, in pieces.
        const std::string reply = "{\n  \"id\": 1,\n  \"result\": \"" + big + "\"\n}\n\n";
        FakeLineServer::write_all(fd, reply.substr(0, 700));
        FakeLineServer::write_all(fd, reply.substr(700));
        // Two replies in one write, the second one with blanks around it.
        second_line = FakeLineServer::read_message(fd);
        FakeLineServer::write_all(fd, "{\"id\":2}\n\n \t{\"id\":3}  \n\n");
        FakeLineServer::wait_closed(fd);
    });

    Socket& socket = app().socket();
    EXPECT_EQ(socket.mode(), Socket::Identified);
    socket.switch_to_json_rpc();
    EXPECT_EQ(socket.mode(), Socket::JsonRpc);
    EXPECT_EQ(socket.session_id(), QByteArray("1234-abcd"));
    // A second switch sends nothing: the server's next line is the request.
    socket.switch_to_json_rpc();
    socket.send("{\"id\":1,\n\"method\":\"x.y\"}");
    const QByteArray first = socket.receive(1000);
    EXPECT_EQ(first, QByteArray("{\n  \"id\": 1,\n  \"result\": \"") + QByteArray::fromStdString(big) + "\"\n}");
    socket.send("{\"id\":2}");
    EXPECT_EQ(socket.receive(1000), QByteArray("{\"id\":2}"));
    // Already buffered: the server sends nothing more, so a wait would time out.
    EXPECT_EQ(socket.receive(1000), QByteArray("{\"id\":3}"));
    socket.disconnect();
    server.join();

    EXPECT_EQ(QString::fromStdString(ident), QStringLiteral("IDENT ") + login_name().value_or(QString()));
    EXPECT_EQ(first_request, "{\"id\":1,\n\"method\":\"x.y\"}");
    EXPECT_EQ(second_line, "{\"id\":2}");
}

TEST_F(SocketClient, HandshakeFailures)
{
    const auto nothing = [](int) {};
    const struct {
        const char* name;
        FakeLineServer::Script script;
        bool switch_mode;
        std::string error;
    } cases[] = {
        {"another product", [](int fd) { FakeLineServer::write_all(fd, "READY Other 1.0\n"); }, false,
         "Invalid response from the Orrery daemon"},
        {"short banner", [](int fd) { FakeLineServer::write_all(fd, "READY Orrer\n"); }, false,
         "Invalid response from the Orrery daemon"},
        {"no ACK",
         [](int fd) {
             FakeLineServer::write_all(fd, "READY Orrery\n");
             FakeLineServer::read_line(fd);
             FakeLineServer::write_all(fd, "NAK\n");
         },
         false, "Invalid response from the Orrery daemon"},
        {"no SID",
         [](int fd) {
             greet(fd);
             FakeLineServer::read_line(fd);
             FakeLineServer::write_all(fd, "SIDE 1\n");
         },
         true, "Invalid response from the Orrery daemon"},
        {"closed at once", nothing, false, "Timed out waiting for the Orrery daemon"},
    };
    for (const auto& c : cases) {
        m_app.reset();
        FakeLineServer server(socket_path(), c.script);
        const std::string error = thrown([&] {
            Socket& socket = app().socket();
            if (c.switch_mode)
                socket.switch_to_json_rpc();
        });
        EXPECT_EQ(error, c.error) << c.name;
        server.join();
    }
}

TEST_F(SocketClient, SilentDaemonTimesOutInAboutOneSecond)
{
    FakeLineServer server(socket_path(), [](int fd) { FakeLineServer::wait_closed(fd); });
    const auto start = Clock::now();
    EXPECT_EQ(thrown([&] { app().socket(); }), "Timed out waiting for the Orrery daemon");
    const long long elapsed = ms_since(start);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, TestTime::scaled(3000));
    // The App keeps no connection after a failure; the next call tries again, and a socket that
    // accepts counts as a running daemon although nothing answers.
    EXPECT_TRUE(app().try_connect());
}

TEST_F(SocketClient, ConnectionFailures)
{
    const auto start = Clock::now();
    const std::string error = thrown([&] { app().socket(); });
    EXPECT_EQ(error.rfind("Failed to connect to the Orrery daemon: ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(" (socket '" + socket_path() + "')\n\nIs the Orrery daemon running?")) << error;
    EXPECT_LT(ms_since(start), TestTime::scaled(1500));

    m_app.reset();
    write_config("orreryd.socket.listen=\n");
    EXPECT_EQ(thrown([&] { app().socket(); }), "Empty 'socket.listen' directive in the configuration file");

    Socket unconnected(&app());
    EXPECT_EQ(thrown([&] { unconnected.send("x"); }), "Local socket client is not initialized");
    EXPECT_EQ(thrown([&] { unconnected.receive(10); }), "Local socket client is not initialized");
    EXPECT_EQ(thrown([&] { unconnected.receive_until_stopped(); }), "Local socket client is not initialized");
    EXPECT_EQ(unconnected.take_message(), QByteArray());
}

// A reply of the daemon's largest message size arrives whole; one byte more is refused and the
// buffer emptied.
TEST_F(SocketClient, ReceiveBufferHoldsTenMebibytes)
{
    const std::string largest(size_t(MessageBuffer::LIMIT), 'a');
    for (const bool too_large : {false, true}) {
        m_app.reset();
        FakeLineServer server(socket_path(), [&](int fd) {
            greet_json(fd);
            FakeLineServer::write_all(fd, largest);
            FakeLineServer::write_all(fd, too_large ? "b\n\n" : "\n\n{\"id\":2}\n\n");
            FakeLineServer::wait_closed(fd);
        });
        Socket& socket = app().socket();
        socket.switch_to_json_rpc();
        if (too_large) {
            EXPECT_EQ(thrown([&] { socket.receive(1000); }), "Receive buffer overflow");
            EXPECT_EQ(socket.find_message_end(), -1);
        } else {
            const QByteArray message = socket.receive(1000);
            EXPECT_EQ(message.size(), MessageBuffer::LIMIT);
            EXPECT_EQ(socket.receive(1000), QByteArray("{\"id\":2}"));
        }
        socket.disconnect();
        server.join();
    }
}

TEST_F(SocketClient, WatchLoopEndsOnCtrlCAndOnClose)
{
    FakeLineServer server(socket_path(), [](int fd) {
        greet_json(fd);
        // A notification, then silence until the client says "close", then the end.
        FakeLineServer::write_all(fd, "{\"event\":\"n\"}\n\n");
        FakeLineServer::read_line(fd);
        FakeLineServer::read_line(fd);
        FakeLineServer::write_all(fd, "{\"event\":\"last\"}\n\n");
    });
    Socket& socket = app().socket();
    socket.switch_to_json_rpc();

    install_sigint_handler();
    EXPECT_EQ(socket.receive_until_stopped(), QByteArray("{\"event\":\"n\"}"));
    Clock::time_point sent;
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets the client wait first
        sent = Clock::now();
        ::kill(::getpid(), SIGINT);
    });
    const QByteArray stopped = socket.receive_until_stopped();
    const long long latency = ms_since(sent);
    interrupter.join();
    EXPECT_TRUE(stopped.isNull());
    EXPECT_LT(latency, TestTime::scaled(250));
    restore_sigint_handler();

    // The daemon's last words are kept, then its close ends the loop at once.
    socket.send("close");
    const auto start = Clock::now();
    EXPECT_EQ(socket.receive_until_stopped(), QByteArray("{\"event\":\"last\"}"));
    EXPECT_TRUE(socket.receive_until_stopped().isNull());
    EXPECT_LT(ms_since(start), TestTime::scaled(500));
    server.join();
}

// The framing alone: chunks in, messages out, in both modes, with terminators cut anywhere.
TEST(OrreryCtlFraming, MessagesAcrossChunks)
{
    const struct {
        bool json_rpc;
        std::vector<QByteArray> chunks;
        QList<QByteArray> messages;
    } cases[] = {
        {false, {"READY Orrery 1\nACK", "\n"}, {"READY Orrery 1", "ACK"}},
        {false, {" \tSID x \r\n", "\n"}, {"SID x", ""}},
        {true, {"{\"a\":\n1}\n", "\n{\"b\":2}\n"}, {"{\"a\":\n1}"}},
        {true, {"{\"a\":1}\n", "\n", "\n", "\n"}, {"{\"a\":1}", ""}},
        // The empty line cut between two chunks.
        {true, {"x\n \n", "\n"}, {"x"}},
        {true, {"one\n\ntwo\n\nthree"}, {"one", "two"}},
    };
    for (const auto& c : cases) {
        MessageBuffer buffer;
        buffer.set_json_rpc(c.json_rpc);
        QList<QByteArray> taken;
        for (const QByteArray& chunk : c.chunks) {
            ASSERT_TRUE(buffer.append(chunk));
            for (QByteArray m = buffer.take_message(); !m.isNull(); m = buffer.take_message())
                taken.append(m);
        }
        EXPECT_EQ(taken, c.messages) << c.chunks.front().toStdString();
    }
}
