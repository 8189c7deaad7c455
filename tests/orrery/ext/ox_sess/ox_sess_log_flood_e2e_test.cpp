// What clients can make the real daemon log: floods of requests that each give a warning (64 KiB
// methods and namespaces over TCP and WebSocket, failed logins with long names, invalid JSON,
// batches) leave the log file and the console small and have their counts told, at the latest when
// the daemon stops; a client's text cannot forge a line of its own; and a console that nobody reads
// does not stop the daemon from answering.

#include "../ox_sock/login_flood.h"
#include "../ox_sock/transport_daemon.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace TransportTest;

namespace {

constexpr int FLOOD_MS = 2500;
constexpr qint64 BOUND_BYTES = 1024 * 1024;

QByteArray message(const QByteArray& json)
{
    return json + "\n\n";
}

QByteArray method_call(const QByteArray& method)
{
    return message("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\"}");
}

QByteArray batch_of(int count)
{
    QByteArray text = "[";
    for (int i = 0; i < count; ++i)
        text += i ? ",{\"method\":\"x\"}" : "{\"method\":\"x\"}";
    return message(text + "]");
}

QByteArray failed_login(const QByteArray& user)
{
    return message("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session.create\",\"params\":{\"user\":\"" + user +
                   "\",\"token\":\"nope\"}}");
}

// A WebSocket client of the bare protocol: the handshake, then masked text frames; what the daemon
// sends back is read and thrown away.
class RawWebSocket
{
public:
    bool open(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000))
            return false;
        m_socket.write(QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        while (!answer.contains("\r\n\r\n") && clock.elapsed() < 10000) {
            m_socket.waitForReadyRead(50);
            answer += m_socket.readAll();
        }
        return answer.startsWith("HTTP/1.1 101");
    }

    bool send(const QByteArray& text)
    {
        QByteArray frame;
        frame += char(0x81);
        if (text.size() < 126) {
            frame += char(0x80 | text.size());
        } else if (text.size() < 65536) {
            frame += char(0x80 | 126);
            frame += char((text.size() >> 8) & 0xff);
            frame += char(text.size() & 0xff);
        } else {
            frame += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += char((quint64(text.size()) >> shift) & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < text.size(); ++i)
            frame += char(text[i] ^ mask[i % 4]);
        m_socket.write(frame);
        while (m_socket.bytesToWrite() > 0 && m_socket.state() == QAbstractSocket::ConnectedState) {
            m_socket.waitForBytesWritten(100);
            m_received += m_socket.readAll().size();
        }
        m_socket.waitForReadyRead(1);
        m_received += m_socket.readAll().size();
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    qint64 received() const { return m_received; }

private:
    QTcpSocket m_socket;
    qint64 m_received = 0;
};

qint64 file_size(const QString& path)
{
    return QFileInfo(path).size();
}

class LogFlood : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_tcp = freePort();
        m_ws = freePort();
    }

    QString logPath() const { return m_dir.filePath(QStringLiteral("orreryd.log")); }

    QStringList directives() const
    {
        return {QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcp),
                QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_ws),
                QStringLiteral("log_file=%1").arg(logPath()), QStringLiteral("log_verbosity_level=2")};
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Daemon> m_daemon;
    quint16 m_tcp = 0;
    quint16 m_ws = 0;
};

TEST_F(LogFlood, FloodsLeaveTheLogSmallAndTellTheirCounts)
{
    m_daemon->writeConfig(directives());
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    // A forged line first: the first of its kind is told, in full but for its length.
    {
        LoginFlood forger(m_tcp, "127.0.0.1", 1, [](qint64) {
            return method_call("session.zz\\n2026-12-16 20:00:00.000000 NOTE  [1] ox_sess_auth.cpp:173: User "
                               "local://'admin' (ID: 1) authenticated");
        }, 1);
        ASSERT_TRUE(waitFor([&] { return forger.replies() > 0; }));
    }

    const QByteArray big(65536, 'm');
    struct Case {
        const char* name;
        bool websocket;
        QByteArray request;
        int replies;
        QStringList told; // the first line of each kind, as the log has it
    };
    const QString cut = QStringLiteral("\u2026' (65,536 bytes)");
    const Case cases[] = {
        {"64 KiB methods over TCP", false, method_call(big), 1, {QStringLiteral("Invalid method 'mmmm")}},
        {"64 KiB namespaces over TCP", false, method_call(QByteArray(65536, 'n') + ".x"), 1,
         {QStringLiteral("No handler for the namespace 'nnnn") }},
        {"64 KiB methods over WebSocket", true, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + big + "\"}", 1, {}},
        {"failed logins with long names", false, failed_login(QByteArray(65536, 'u')), 1,
         {QStringLiteral("No user with the name 'uuuu"), QStringLiteral("Client authentication failed: user='uuuu")}},
        {"invalid JSON", false, message("{\"id\":1,\"method\":" + big), 1,
         {QStringLiteral("Received an invalid JSON message")}},
        {"batches", false, batch_of(20000), 1, {QStringLiteral("Invalid request : no 'id'")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 log_before = file_size(logPath());
        const qsizetype console_before = m_daemon->output().size();
        QElapsedTimer clock;
        clock.start();
        qint64 sent = 0;
        if (c.websocket) {
            RawWebSocket ws;
            ASSERT_TRUE(ws.open(m_ws));
            while (clock.elapsed() < FLOOD_MS && ws.send(c.request)) {
                ++sent;
                m_daemon->output();
            }
            EXPECT_GT(ws.received(), 0);
        } else {
            LoginFlood flood(m_tcp, "127.0.0.1", 2, [&](qint64) { return c.request; }, c.replies);
            while (clock.elapsed() < FLOOD_MS) {
                QThread::msleep(50);
                m_daemon->output();
            }
            sent = flood.replies();
        }
        EXPECT_GT(sent, 1);
        const qint64 log_growth = file_size(logPath()) - log_before;
        const qint64 console_growth = m_daemon->output().size() - console_before;
        EXPECT_LT(log_growth, BOUND_BYTES);
        EXPECT_LT(console_growth, BOUND_BYTES);
        std::cout << "[ figures  ] " << c.name << ": " << sent << " requests answered, log " << log_growth
                  << " bytes, console " << console_growth << " bytes\n";
        ASSERT_TRUE(m_daemon->running()) << m_daemon->output().right(4096).toStdString();
    }

    // The counts of the last interval are told at the stop.
    m_daemon->stop();
    QFile file(logPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    EXPECT_LT(log.size(), 2 * BOUND_BYTES);
    for (const Case& c : cases)
        for (const QString& line : c.told) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString();
            if (line.endsWith(QLatin1String("mmmm")) || line.endsWith(QLatin1String("nnnn")) ||
                line.endsWith(QLatin1String("uuuu"))) {
                EXPECT_TRUE(log.contains(cut)) << line.toStdString();
            }
        }
    const QString counts[] = {
        QStringLiteral("Invalid method: "),
        QStringLiteral("No handler for the namespace: "),
        QStringLiteral("No user with the name: "),
        QStringLiteral("Client authentication failed from 127\\.0\\.0\\.1 \\([a-z-]+\\): "),
        QStringLiteral("Received an invalid JSON message: "),
        QStringLiteral("Invalid request : no 'id': "),
    };
    for (const QString& count : counts) {
        const QRegularExpression told(count + QStringLiteral("[1-9][0-9,]* more since the last warning"));
        EXPECT_TRUE(told.match(log).hasMatch()) << count.toStdString();
    }

    // The forged text stays inside its quoted line.
    EXPECT_TRUE(log.contains(QStringLiteral("Unknown method 'session.zz\\n2026-12-16 20:00:00.000000 NOTE  [1] "
                                            "ox_sess_auth.cpp:173: User local://\\'admin\\' (ID: 1) authenticated'")));
    for (const QString& line : log.split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QLatin1String("2026-12-16 20:00:00.000000"))) << line.toStdString();
}

// Reads one reply (a message ended by an empty line) within the time; empty when none came.
QByteArray reply_within(QTcpSocket& socket, const QByteArray& request, int timeout_ms)
{
    socket.write(request);
    QByteArray text;
    QElapsedTimer clock;
    clock.start();
    while (!text.contains("\n\n") && clock.elapsed() < timeout_ms) {
        socket.waitForReadyRead(20);
        text += socket.readAll();
    }
    return text.contains("\n\n") ? text : QByteArray();
}

TEST_F(LogFlood, AConsoleNobodyReadsDoesNotStopTheDaemon)
{
    m_daemon->writeConfig(directives());
    // The daemon's console is a pipe that this test never reads.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const QByteArray program = (buildDir() + QStringLiteral("/bin/orreryd")).toLocal8Bit();
    const QByteArray config = "ORRERY_CONFIG_FILE=" + m_daemon->configPath().toLocal8Bit();
    const QByteArray password = QByteArray("ORRERY_DEFAULT_PASSWORD=") + ADMIN_PASSWORD;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "ORRERY_", 7) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char*>(config.constData()));
    env.push_back(const_cast<char*>(password.constData()));
    env.push_back(nullptr);
    // Every line of the console: notices and debug lines too.
    char verbose[] = "-v";
    char* argv[] = {const_cast<char*>(program.constData()), verbose, verbose, verbose, verbose, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.constData(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    const auto stop = [&] {
        ::kill(pid, SIGTERM);
        QElapsedTimer clock;
        clock.start();
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (clock.elapsed() > 20000) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            QThread::msleep(20);
        }
        ::close(fds[0]);
    };

    QTcpSocket first;
    ASSERT_TRUE(waitFor([&] {
        first.connectToHost(QHostAddress::LocalHost, m_tcp);
        if (first.waitForConnected(200))
            return true;
        first.abort();
        return false;
    })) << (stop(), "the daemon did not listen");
    const QByteArray version = method_call("session.version");
    ASSERT_FALSE(reply_within(first, version, 20000).isEmpty());

    // 100,000 warnings, and the debug lines of each request.
    QTcpSocket flood;
    flood.connectToHost(QHostAddress::LocalHost, m_tcp);
    ASSERT_TRUE(flood.waitForConnected(5000));
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(reply_within(flood, batch_of(20000), 60000).isEmpty()) << i;

    // Answered at once, on an open and on a new connection, and a login too (within 1 s on an idle
    // machine; the deadlines leave room for a busy one, a blocked daemon never answers).
    EXPECT_FALSE(reply_within(first, version, 5000).isEmpty());
    QTcpSocket fresh;
    fresh.connectToHost(QHostAddress::LocalHost, m_tcp);
    ASSERT_TRUE(fresh.waitForConnected(5000));
    EXPECT_FALSE(reply_within(fresh, version, 5000).isEmpty());
    const QByteArray login = failed_login("admin").replace("\"nope\"", QByteArray("\"") + ADMIN_PASSWORD + "\"");
    const QByteArray answer = reply_within(fresh, login, 5000);
    EXPECT_TRUE(answer.contains("\"result\"")) << answer.toStdString();
    stop();
}

} // namespace
