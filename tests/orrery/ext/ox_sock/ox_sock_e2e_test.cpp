// The local socket and the TCP server in the real daemon, with the real session plug-in.

#include "../../../tools/test_time.h"
#include "json_line_client.h"
#include "raw_api_client.h"
#include "transport_daemon.h"
#include "../../../tools/never_read_flood.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <thread>

using namespace TransportTest;

namespace {

QString currentUser()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

QJsonObject json(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

class SocketTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_tcpPort = freePort();
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort)});
    }

    void startDaemon()
    {
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    }

    // Connected and greeted.
    void connectLocal(QLocalSocket& socket)
    {
        socket.connectToServer(m_daemon->socketPath());
        ASSERT_TRUE(socket.waitForConnected(5000));
        ASSERT_EQ(readLine(socket), QByteArray("READY Orrery " ORRERY_TEST_RELEASE "\n"));
    }

    QTemporaryDir m_dir;
    quint16 m_tcpPort = 0;
    std::unique_ptr<Daemon> m_daemon;
};

TEST_F(SocketTransport, LocalSocketHandshakeAndJsonRpc)
{
    startDaemon();
    const QString user = currentUser();

    QLocalSocket socket;
    connectLocal(socket);
    // Blank lines before IDENT are ignored; CR LF endings are trimmed.
    socket.write("\n" + ("IDENT " + user).toUtf8() + "\r\n");
    EXPECT_EQ(readLine(socket), "ACK\n");
    socket.write("\n");
    EXPECT_EQ(readLine(socket), "\n");
    socket.write("JSONRPC\n");
    const QByteArray sid = readLine(socket);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^SID [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n$"))
                    .match(QString::fromLatin1(sid))
                    .hasMatch())
        << sid.toStdString();

    // A message over several lines arrives as the trimmed lines joined; an empty line without a
    // pending message writes nothing.
    socket.write("\n  {\"jsonrpc\": \"2.0\", \"id\": 1,\n \"method\": \"session.version\"}  \n\n");
    const QJsonObject reply = json(readLine(socket));
    EXPECT_EQ(reply.value("id").toInt(), 1);
    EXPECT_EQ(reply.value("result").toObject().value("major").toInt(), 1);
    EXPECT_EQ(readLine(socket), "\n");

    // The system session passes a namespace closed to temporary sessions, as the local user.
    socket.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"probe.whoami\"}\n\n");
    const QJsonObject whoami = json(readLine(socket));
    EXPECT_EQ(whoami.value("result").toObject().value("user").toString(), user);
    EXPECT_EQ(readLine(socket), "\n");

    // IDENT, JSONRPC and a message in one write: every line in the mode the previous one left.
    QLocalSocket burst;
    connectLocal(burst);
    burst.write(("IDENT " + user).toUtf8() + "\nJSONRPC\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session.version\"}\n\n");
    EXPECT_EQ(readLine(burst), "ACK\n");
    EXPECT_TRUE(readLine(burst).startsWith("SID "));
    EXPECT_EQ(json(readLine(burst)).value("id").toInt(), 3);
}

TEST_F(SocketTransport, LocalSocketClosesOnProtocolErrors)
{
    startDaemon();
    const QByteArray user = currentUser().toUtf8();
    const struct {
        const char* name;
        QByteArray input;
    } cases[] = {
        {"JSONRPC before IDENT", "JSONRPC\n"},
        {"IDENT without a name", "IDENT\n"},
        {"keyword in lower case", "ident " + user + "\n"},
        {"unknown command after IDENT", "IDENT " + user + "\nSTATUS\n"},
        {"second IDENT", "IDENT " + user + "\nIDENT " + user + "\n"},
    };
    for (const auto& c : cases) {
        QLocalSocket socket;
        connectLocal(socket);
        socket.write(c.input);
        EXPECT_TRUE(closedByServer(socket)) << c.name;
    }
    EXPECT_TRUE(m_daemon->running());
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("Invalid command 'JSONRPC' from unauthenticated user")));
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("Unknown command 'STATUS' (user: %1)").arg(currentUser())));
}

// The local user named by IDENT must be the caller's own account (root may name any).
TEST_F(SocketTransport, IdentMustNameTheCallersAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The other account reaches the socket through its group, as the access letters allow.
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(m_dir.path() + "/run").constData(), 0755);
    startDaemon();

    const char* script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile('rwb')
f.readline()
f.write(sys.argv[2].encode() + b'\n'); f.flush()
print(repr(f.readline()))
)";
    const auto identAsNobody = [&](const QString& ident) {
        QProcess p;
        p.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(::getegid()),
                 QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                 QLatin1String(script), m_daemon->socketPath(), ident});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
    };
    EXPECT_EQ(identAsNobody(QStringLiteral("IDENT root")), QLatin1String("b''"));
    EXPECT_EQ(identAsNobody(QStringLiteral("IDENT nobody")), QLatin1String("b'ACK\\n'"));
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("may not identify as system user 'root'")));
}

TEST_F(SocketTransport, RestartReloadsTheDaemonInTheSameProcess)
{
    startDaemon();
    const qint64 pid = m_daemon->pid();
    QLocalSocket socket;
    connectLocal(socket);
    socket.write(("IDENT " + currentUser() + "\nRESTART\n").toUtf8());
    EXPECT_EQ(readLine(socket), "ACK\n");
    EXPECT_EQ(readLine(socket), "ACK\n");
    // The connection ends with the plug-in; the new pass listens again on the same path.
    EXPECT_TRUE(closedByServer(socket));
    ASSERT_TRUE(m_daemon->waitOutput(QStringLiteral("Running orreryd"), 20000, 2)) << m_daemon->output().toStdString();
    EXPECT_EQ(m_daemon->pid(), pid);

    QLocalSocket again;
    connectLocal(again);
    again.write(("IDENT " + currentUser() + "\nJSONRPC\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session.version\"}\n\n").toUtf8());
    EXPECT_EQ(readLine(again), "ACK\n");
    EXPECT_TRUE(readLine(again).startsWith("SID "));
    EXPECT_EQ(json(readLine(again)).value("id").toInt(), 1);
}

TEST_F(SocketTransport, SecondDaemonOnTheSameSocketIsRefused)
{
    startDaemon();
    Daemon second(m_dir.path());
    second.start();
    EXPECT_NE(second.waitExit(), 0);
    EXPECT_TRUE(second.output().contains(
        QStringLiteral("Orrery daemon is already running and listening on local://%1").arg(m_daemon->socketPath())))
        << second.output().toStdString();

    // The first daemon keeps its socket file and serves it.
    QLocalSocket socket;
    connectLocal(socket);
}

TEST_F(SocketTransport, StaleSocketFileIsReplaced)
{
    // A socket file that nobody serves, as a killed daemon leaves it behind.
    const QByteArray path = QFile::encodeName(m_daemon->socketPath());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(m_daemon->socketPath()));

    startDaemon();
    QLocalSocket socket;
    connectLocal(socket);
    socket.close();
    // Only the owner and the group may connect.
    struct stat st {};
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0660, 0660u);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    m_daemon->stop();
    EXPECT_FALSE(QFileInfo::exists(m_daemon->socketPath()));
}

TEST_F(SocketTransport, TcpFramingAndTemporarySession)
{
    startDaemon();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_tcpPort);
    ASSERT_TRUE(socket.waitForConnected(5000));

    socket.write("\n");
    EXPECT_EQ(readLine(socket), "\n");

    socket.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"probe.whoami\"}\n\n");
    const QJsonObject refused = json(readLine(socket));
    EXPECT_EQ(refused.value("error").toObject().value("code").toInt(), -32000);
    EXPECT_EQ(refused.value("error").toObject().value("message").toString(), QLatin1String("Temporary session"));
    EXPECT_EQ(readLine(socket), "\n");

    socket.write(QByteArray("{\"jsonrpc\":\"2.0\",\"id\":2,\n\"method\":\"session.create\",\n\"params\":{\"user\":\"admin\",") +
                 "\"token\":\"" + ADMIN_PASSWORD + "\"}}\n\n");
    const QJsonObject login = json(readLine(socket));
    EXPECT_EQ(login.value("result").toObject().value("user").toObject().value("name").toString(),
              QLatin1String("admin"))
        << QJsonDocument(login).toJson().toStdString();
    EXPECT_EQ(readLine(socket), "\n");

    socket.write("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"probe.whoami\"}\n\n");
    EXPECT_EQ(json(readLine(socket)).value("result").toObject().value("user").toString(), QLatin1String("admin"));

    // More than 10 MiB without a line feed ends the connection.
    QTcpSocket flood;
    flood.connectToHost(QHostAddress::LocalHost, m_tcpPort);
    ASSERT_TRUE(flood.waitForConnected(5000));
    flood.write(QByteArray(10485760 + 1, 'x'));
    EXPECT_TRUE(closedByServer(flood, 20000));
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("Buffer overflow")));
}

TEST_F(SocketTransport, BadTcpInterfaceStopsTheStart)
{
    for (const char* address : {"127.0.0.1:70000", "localhost:8080"}) {
        Daemon d(m_dir.path());
        d.start({QStringLiteral("-s"), QLatin1String(address)});
        EXPECT_NE(d.waitExit(), 0);
        EXPECT_TRUE(d.output().contains(QStringLiteral("Invalid TCP/IP socket server interface '%1'").arg(address)))
            << d.output().toStdString();
        // The local socket it had opened is gone again.
        EXPECT_FALSE(QFileInfo::exists(d.socketPath()));
    }
}

// Client text enters the log escaped: a carriage return or a terminal escape sent before IDENT,
// or in the name it gives, forges nothing.
TEST_F(SocketTransport, ClientLinesCannotForgeLogLines)
{
    startDaemon();
    QLocalSocket before;
    connectLocal(before);
    before.write("HELLO\rFORGED local line\x1b[2J\n");
    EXPECT_TRUE(closedByServer(before));
    QLocalSocket named;
    connectLocal(named);
    named.write("IDENT nobody\rFORGED ident\x1b[2J\n");
    // Only root may name another account; anyone else is refused and closed.
    const QByteArray answer = readLine(named, 5000);
    EXPECT_TRUE(answer.isEmpty() || answer == "ACK\n") << answer.toStdString();

    EXPECT_TRUE(m_daemon->waitOutput(
        QStringLiteral(R"(Invalid command 'HELLO\rFORGED local line\x1b[2J' from unauthenticated user)")))
        << m_daemon->output().toStdString();
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral(R"(system user 'nobody\rFORGED ident\x1b[2J')")))
        << m_daemon->output().toStdString();
    EXPECT_FALSE(m_daemon->output().contains(QChar(0x1b)));
    EXPECT_FALSE(m_daemon->output().contains(QChar(0x0d)));
}

} // namespace

namespace {

// A blocking POSIX client, for what the Qt sockets cannot do: shut only the write side.
class RawClient
{
public:
    static RawClient tcp(quint16 port)
    {
        RawClient c(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.m_connected = ::connect(c.m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        return c;
    }
    static RawClient local(const QString& path)
    {
        RawClient c(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof(addr.sun_path) - 1);
        c.m_connected = ::connect(c.m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        return c;
    }
    RawClient(RawClient&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_connected(other.m_connected) {}
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connected() const { return m_connected; }

    // Sends the bytes, shuts the write side and reads until the server closes the connection.
    QByteArray sendAndHalfClose(const QByteArray& bytes, int timeoutMs = 20000)
    {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return {};
            sent += n;
        }
        ::shutdown(m_fd, SHUT_WR);
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, n);
        }
        return received;
    }

private:
    explicit RawClient(int fd) : m_fd(fd) {}
    int m_fd = -1;
    bool m_connected = false;
};

} // namespace

// A client that sends its request and shuts its write side still gets the answer before the end.
TEST_F(SocketTransport, HalfClosedClientsGetTheirReplies)
{
    startDaemon();
    const QByteArray request = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"session.version\"}\n\n";

    RawClient tcp = RawClient::tcp(m_tcpPort);
    ASSERT_TRUE(tcp.connected());
    const QByteArray tcpReply = tcp.sendAndHalfClose("\n" + request);
    EXPECT_TRUE(tcpReply.startsWith("\n{")) << tcpReply.toStdString();
    EXPECT_EQ(json(tcpReply.mid(1).split('\n').value(0)).value("id").toInt(), 7) << tcpReply.toStdString();

    RawClient local = RawClient::local(m_daemon->socketPath());
    ASSERT_TRUE(local.connected());
    const QList<QByteArray> lines =
        local.sendAndHalfClose(("IDENT " + currentUser()).toUtf8() + "\nJSONRPC\n" + request).split('\n');
    ASSERT_GE(lines.size(), 4) << lines.join('|').toStdString();
    EXPECT_EQ(lines[1], "ACK");
    EXPECT_TRUE(lines[2].startsWith("SID "));
    EXPECT_EQ(json(lines[3]).value("id").toInt(), 7) << lines.join('|').toStdString();
}

// A broken message is logged cut short, with its length, and with no secret in it, whatever its shape.
TEST_F(SocketTransport, InvalidMessagesAreLoggedShortAndWithoutSecrets)
{
    startDaemon();
    const QByteArray longToken(20000, 'L');
    const struct {
        QByteArray text;
        QByteArray secret;
    } cases[] = {
        {"{'id': 1, 'method': 'session.create', 'params': {'user': 'admin', 'token': 'sq-secret'}}", "sq-secret"},
        {R"({"id": 1, "method": "session.create", "params": {"user": "admin", "\u0074oken": "esc-secret"},)",
         "esc-secret"},
        {R"({"id": 1, "method": "session.create", "params": {"user": "admin", "pass": "pass-secret"})", "pass-secret"},
        {R"({"id": 1, "method": "session.create", "params": ["admin", "array-secret"],)", "array-secret"},
        {R"({"id": 1, "method": "session.restore", "params": {"sid": "sid-secret"},)", "sid-secret"},
        {R"({"id": 1, "method": "session.create", "params": {"user": "admin", "token": ")" + longToken + "\"}",
         longToken.left(64)},
        {R"({"id": 1, "method": "session.create", "params": {"user": "admin", "token": lostquote-secret"}})",
         "lostquote-secret"},
    };

    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, m_tcpPort);
    ASSERT_TRUE(tcp.waitForConnected(5000));
    QLocalSocket local;
    connectLocal(local);
    local.write(("IDENT " + currentUser() + "\nJSONRPC\n").toUtf8());
    ASSERT_EQ(readLine(local), "ACK\n");
    ASSERT_TRUE(readLine(local).startsWith("SID "));

    const auto parseError = [](const QByteArray& line) {
        return json(line).value("error").toObject().value("code").toInt() == -32700;
    };
    int sent = 0;
    for (const auto& c : cases) {
        tcp.write(c.text + "\n\n");
        EXPECT_TRUE(parseError(readLine(tcp))) << c.text.left(80).toStdString();
        EXPECT_EQ(readLine(tcp), "\n");
        local.write(c.text + "\n\n");
        EXPECT_TRUE(parseError(readLine(local))) << c.text.left(80).toStdString();
        EXPECT_EQ(readLine(local), "\n");
        sent += 2;
    }
    // Invalid messages of nearly 10 MiB each leave a line of a few hundred bytes each. Parsed on the
    // local socket; before a login their parse (26 MiB) passes the connection's bound, and they are
    // refused unparsed.
    const QByteArray huge = "{\"id\": 2, \"method\": \"session.create\", \"params\": {\"token\": \"" +
                            QByteArray(10485760 - 100, 'H') + "\"";
    for (int i = 0; i < 3; ++i) {
        local.write(huge + "\n\n");
        EXPECT_TRUE(parseError(readLine(local, 30000)));
        EXPECT_EQ(readLine(local), "\n");
        tcp.write(huge + "\n\n");
        EXPECT_EQ(json(readLine(tcp, 30000)).value("error").toObject().value("message").toString(),
                  QStringLiteral("Message too large"));
        EXPECT_EQ(readLine(tcp), "\n");
        ++sent;
    }

    // The first is told, the others counted (any client can repeat them); the count at the stop.
    ASSERT_TRUE(m_daemon->waitOutput(QStringLiteral("Received an invalid JSON message"), 20000));
    m_daemon->stop();
    const QString log = m_daemon->output();
    EXPECT_LT(log.size(), 256 * 1024) << "the log grew by the messages' size";
    for (const auto& c : cases)
        EXPECT_FALSE(log.contains(QString::fromUtf8(c.secret))) << c.secret.left(64).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("HHHHHHHHHHHHHHHH")));
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("Received an invalid JSON message: [1-9][0-9,]* more since the last warning"))))
        << log.right(2048).toStdString();
}

namespace {

// Connected (from the given loopback address, when one is given), and served: an empty line is
// answered with an empty line.
bool servedTcp(QTcpSocket& socket, quint16 port, int timeoutMs = 10000, const char* from = nullptr)
{
    if (from && !socket.bind(QHostAddress(QLatin1String(from)), 0))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write("\n");
    return readLine(socket, timeoutMs) == "\n";
}

QByteArray loginRequest(int id)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(id) +
           ",\"method\":\"session.create\",\"params\":{\"user\":\"admin\",\"token\":\"" + ADMIN_PASSWORD + "\"}}\n\n";
}

} // namespace

// The login time runs from the connection's start: a silent connection goes, so does one that keeps
// chatting, and a logged-in one stays. The login time leaves a busy machine room for the password
// check of the one that logs in.
TEST_F(SocketTransport, TcpConnectionsMustLogInWithinTheLoginTime)
{
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("socket.login_timeout=8s")});
    startDaemon();
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, m_tcpPort);
    ASSERT_TRUE(silent.waitForConnected(5000));
    QTcpSocket chatty;
    ASSERT_TRUE(servedTcp(chatty, m_tcpPort));
    QElapsedTimer clock;
    clock.start();

    QTcpSocket loggedIn;
    ASSERT_TRUE(servedTcp(loggedIn, m_tcpPort));
    loggedIn.write(loginRequest(1));
    ASSERT_TRUE(json(readLine(loggedIn, 60000)).contains("result"));
    ASSERT_EQ(readLine(loggedIn), "\n");

    // A call every few hundred milliseconds, each answered, until the daemon closes the connection.
    int answered = 0;
    for (int id = 2; chatty.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 40000; ++id) {
        chatty.write("{\"id\":" + QByteArray::number(id) + ",\"method\":\"session.version\"}\n\n");
        answered += json(readLine(chatty, 2000)).contains("result");
        readLine(chatty, 2000);
        waitFor([] { return false; }, 300);
    }
    EXPECT_EQ(chatty.state(), QAbstractSocket::UnconnectedState);
    EXPECT_GE(clock.elapsed(), 7500);
    EXPECT_LT(clock.elapsed(), 40000);
    EXPECT_GE(answered, 3);
    EXPECT_TRUE(closedByServer(silent, 10000));
    // Both closings are seen above; the log warns of the first and counts the second.
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("did not log in within 8 s; closing it")));

    // The logged-in connection, older than the login time, is still served.
    ASSERT_EQ(loggedIn.state(), QAbstractSocket::ConnectedState);
    loggedIn.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"probe.whoami\"}\n\n");
    EXPECT_EQ(json(readLine(loggedIn)).value("result").toObject().value("user").toString(), QLatin1String("admin"));
}

// 1,024 connections from one address that chat but do not log in: each newcomer is served and the
// address's oldest makes room, so the address keeps its share of the places that wait for a login
// and a login from another address is answered at once.
TEST_F(SocketTransport, ChattyAnonymousConnectionsCannotCrowdOutLogins)
{
    m_daemon->setDescriptorLimit(4096);
    startDaemon();
    constexpr int COUNT = 1024, SHARE = 128;
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < COUNT; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(servedTcp(*crowd.back(), m_tcpPort)) << "connection " << i;
    }
    // The oldest went, the newest share is still served.
    for (int i = 0; i < COUNT - SHARE; ++i)
        ASSERT_TRUE(closedByServer(*crowd[i])) << "connection " << i;
    for (int i = COUNT - SHARE; i < COUNT; ++i) {
        crowd[i]->write("\n");
        ASSERT_EQ(readLine(*crowd[i]), "\n") << "connection " << i;
    }

    QElapsedTimer clock;
    clock.start();
    QTcpSocket login;
    ASSERT_TRUE(servedTcp(login, m_tcpPort, 10000, "127.0.0.2"));
    login.write(loginRequest(1));
    EXPECT_TRUE(json(readLine(login)).contains("result"));
    // Far below anything that waited for a place; generous for a loaded machine.
    EXPECT_LT(clock.elapsed(), TestTime::scaled(5000));
    // One warning for all the connections that made room.
    ASSERT_TRUE(m_daemon->waitOutput(QStringLiteral("connections from 127.0.0.1 have not logged in")));
    EXPECT_EQ(m_daemon->output().count(QStringLiteral("connections from 127.0.0.1 have not logged in")), 1);
}

// 512 connections per listener may wait for their login (128 from each of four addresses); one
// more, from a fifth address, is served in the place of the oldest of the largest holders.
TEST_F(SocketTransport, ConnectionsBeforeLoginAreCappedPerListener)
{
    const quint16 otherPort = freePort();
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("socket.interface=127.0.0.1:%1").arg(otherPort)});
    m_daemon->setDescriptorLimit(4096);
    startDaemon();

    const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 512; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(servedTcp(*crowd.back(), m_tcpPort, 10000, sources[i / 128])) << "connection " << i;
    }
    // The first connection logs in and so keeps its place whatever comes.
    crowd.front()->write(loginRequest(1));
    ASSERT_TRUE(json(readLine(*crowd.front())).contains("result"));
    ASSERT_EQ(readLine(*crowd.front()), "\n");
    QTcpSocket fills;
    ASSERT_TRUE(servedTcp(fills, m_tcpPort, 10000, "127.0.0.5"));

    QTcpSocket newcomer;
    EXPECT_TRUE(servedTcp(newcomer, m_tcpPort, 10000, "127.0.0.5"));
    // Of the three holders of 128 (127.0.0.1 holds 127 now), the one whose connection waited the
    // longest gave that one up.
    EXPECT_TRUE(closedByServer(*crowd[128]));
    EXPECT_TRUE(m_daemon->waitOutput(
        QStringLiteral("closed to make room: 512 connections on tcp://127.0.0.1:%1 have not logged in").arg(m_tcpPort)))
        << m_daemon->output().toStdString();
    for (int i : {0, 1, 127, 129, 511}) {
        crowd[size_t(i)]->write("\n");
        EXPECT_EQ(readLine(*crowd[size_t(i)]), "\n") << "connection " << i;
    }

    // Another listener has its own places.
    QTcpSocket elsewhere;
    EXPECT_TRUE(servedTcp(elsewhere, otherPort, 10000, "127.0.0.5"));
    EXPECT_EQ(m_daemon->output().count(QStringLiteral("closed to make room")), 1);
}

namespace {

// What a crowd sends on each of its connections.
enum class Crowd {
    // A call of another method, with a login method's name in its parameters: no login.
    NamesALogin,
    // A login call without a password, refused at once: it asks to log in, but no check begins.
    CallsALogin,
};

// One connection after another from 127.0.0.1 on a thread of its own, each sending its call and
// waiting for the answer (or its end) before the next opens; the last 32 stay open a while, as a
// crowd's do. The daemon closes the oldest to make room.
class Churn
{
public:
    Churn(RawApiClient::Kind transport, quint16 port, Crowd crowd)
        : m_transport(transport), m_port(port),
          m_call(crowd == Crowd::NamesALogin ? R"({"id":1,"method":"session.version","params":{"next":"session.create"}})"
                                             : R"({"id":1,"method":"session.create","params":{"user":"admin"}})"),
          m_thread([this] { run(); })
    {
    }
    ~Churn() { stop(); }
    qint64 opened() const { return m_opened; }

    // No new connection from now until resume(); the open ones stay.
    void pause()
    {
        m_paused = true;
        while (!m_idle)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void resume() { m_paused = false; }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::deque<std::unique_ptr<RawApiClient>> open;
        while (!m_stop) {
            m_idle = m_paused.load();
            if (m_idle) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            auto client = std::make_unique<RawApiClient>(m_transport);
            if (!client->open(QString(), m_port) || !client->send(m_call))
                continue;
            ++m_opened;
            client->next(5000);
            open.push_back(std::move(client));
            if (open.size() > 32)
                open.pop_front();
        }
    }

    const RawApiClient::Kind m_transport;
    const quint16 m_port;
    const QByteArray m_call;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_idle{false};
    std::atomic<qint64> m_opened{0};
    std::thread m_thread;
};

struct ChurnCase {
    const char* name;
    RawApiClient::Kind transport;
    Crowd crowd;
};

void PrintTo(const ChurnCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChurnedLogins : public SocketTransport, public ::testing::WithParamInterface<ChurnCase>
{
};

} // namespace

// Connections churned from the admin's own address (each closed to make room for a later one)
// never close one of the admin's connections once its login was taken up, while its password waits
// for its check or is checked. The admin sends its login twice: the second is refused at once
// ("Authentication pending") when the first was taken up, which tells the admin so.
// - A crowd that calls a login method ranks with the admin, which is protected then only by its
//   login being under way: the crowd waits until the admin's login was taken up (before that the
//   admin's connection may fairly make room), then churns while the password is checked.
// - A crowd that merely names a login method in a call's parameters does not rank as asking to log
//   in, so it makes room before the admin even before the admin's login was read: most of the
//   admin's logins are served while it churns all along (before, the admin's newest connection was
//   the first to go and almost none were).
TEST_P(ChurnedLogins, ALoginTakenUpIsNeverClosedToMakeRoom)
{
    const ChurnCase& c = GetParam();
    constexpr int TRIES = 50;
    const quint16 wsPort = freePort();
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("websocket.interface=127.0.0.1:%1").arg(wsPort),
                           QStringLiteral("socket.max_anonymous_per_address=8"),
                           QStringLiteral("websocket.max_anonymous_per_address=8")});
    startDaemon();
    const quint16 port = c.transport == RawApiClient::Kind::Tcp ? m_tcpPort : wsPort;
    const bool waitForTakeUp = c.crowd == Crowd::CallsALogin;
    Churn churn(c.transport, port, c.crowd);
    ASSERT_TRUE(waitFor([&] { return churn.opened() > 50; }, 30000));

    const QByteArray login = R"({"id":1,"method":"session.create","params":{"user":"admin","token":")" +
                             QByteArray(ADMIN_PASSWORD) + "\"}}";
    const QByteArray again = QByteArray(login).replace("\"id\":1", "\"id\":2");
    int served = 0, refused = 0, closedBefore = 0, closedAfter = 0;
    for (int i = 0; i < TRIES; ++i) {
        if (waitForTakeUp)
            churn.pause();
        RawApiClient admin(c.transport);
        bool takenUp = false;
        std::optional<QByteArray> reply;
        // A WebSocket connection may be closed in its opening handshake, before any login.
        if (admin.open(QString(), port) && admin.send(login) && admin.send(again)) {
            // The daemon's output is read all along: it would block on a full pipe (the crowd's
            // refused logins are warned about).
            QElapsedTimer clock;
            clock.start();
            while (!reply && !admin.ended() && clock.elapsed() < 60000) {
                m_daemon->output();
                const std::optional<QByteArray> message = admin.next(100);
                if (!message)
                    continue;
                const QJsonObject answer = json(*message);
                if (answer.value("id").toInt() == 1) {
                    reply = message;
                } else if (answer.value("error").toObject().value("message").toString() ==
                           QLatin1String("Authentication pending")) {
                    takenUp = true;
                    churn.resume();
                }
            }
        }
        churn.resume();
        if (reply)
            ++(json(*reply).contains("result") ? served : refused);
        else
            ++(takenUp ? closedAfter : closedBefore);
    }
    churn.stop();
    std::cout << c.name << ": the admin was served in " << served << " of " << TRIES << " logins, refused in "
              << refused << "; " << closedAfter << " closed (or unanswered) after their login was taken up, "
              << closedBefore << " before; beside " << churn.opened() << " churned connections\n";
    EXPECT_EQ(closedAfter, 0);
    if (waitForTakeUp)
        EXPECT_EQ(served, TRIES);
    else
        EXPECT_GE(served, TRIES * 4 / 5);
    // The crowd was closed to make room all along.
    EXPECT_TRUE(m_daemon->output().contains(QStringLiteral("closed to make room")));
}

INSTANTIATE_TEST_SUITE_P(Crowds, ChurnedLogins,
                         ::testing::Values(ChurnCase{"TcpNamesALogin", RawApiClient::Kind::Tcp, Crowd::NamesALogin},
                                           ChurnCase{"WebSocketNamesALogin", RawApiClient::Kind::WebSocket,
                                                     Crowd::NamesALogin},
                                           ChurnCase{"TcpCallsALogin", RawApiClient::Kind::Tcp, Crowd::CallsALogin},
                                           ChurnCase{"WebSocketCallsALogin", RawApiClient::Kind::WebSocket,
                                                     Crowd::CallsALogin}),
                         [](const ::testing::TestParamInfo<ChurnCase>& param) { return std::string(param.param.name); });

// At the descriptor limit every listener pauses instead of spinning, and all come back once
// descriptors are free again.
TEST_F(SocketTransport, ListenersSurviveTheDescriptorLimit)
{
    const quint16 wsPort = freePort();
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("websocket.interface=127.0.0.1:%1").arg(wsPort)});
    constexpr int LIMIT = 96;
    m_daemon->setDescriptorLimit(LIMIT);
    startDaemon();
    const qint64 pid = m_daemon->pid();
    ASSERT_LT(openDescriptors(pid), LIMIT - 20);

    // More connections than the daemon has descriptors left; the kernel queues what it cannot take.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < LIMIT; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, m_tcpPort);
    }
    ASSERT_TRUE(waitFor([&] { return openDescriptors(pid) >= LIMIT; })) << openDescriptors(pid);
    // A local and a WebSocket client meet the limit too.
    QLocalSocket local;
    local.connectToServer(m_daemon->socketPath());
    QTcpSocket ws;
    ws.connectToHost(QHostAddress::LocalHost, wsPort);

    // No spinning on failed accepts: well under half of the CPU while it waits.
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    waitFor([] { return false; }, 3000);
    const double cpuUsed = cpuSeconds(pid) - cpuBefore;
    EXPECT_LT(cpuUsed, 0.5 * double(clock.elapsed()) / 1000.0) << cpuUsed << " s of CPU";
    EXPECT_TRUE(m_daemon->running());

    flood.clear();
    // Every listener is back: the waiting clients are served, and new ones too.
    EXPECT_EQ(readLine(local, 20000), QByteArray("READY Orrery " ORRERY_TEST_RELEASE "\n"));
    ASSERT_TRUE(ws.waitForConnected(20000));
    ws.write(QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                 .arg(wsPort)
                 .toLatin1());
    EXPECT_TRUE(readLine(ws, 20000).startsWith("HTTP/1.1 101")) << m_daemon->output().toStdString();
    QTcpSocket tcp;
    EXPECT_TRUE(servedTcp(tcp, m_tcpPort, 20000));
    QLocalSocket again;
    again.connectToServer(m_daemon->socketPath());
    ASSERT_TRUE(again.waitForConnected(5000));
    EXPECT_EQ(readLine(again), QByteArray("READY Orrery " ORRERY_TEST_RELEASE "\n"));
}

// Forty anonymous TCP connections from forty addresses send batches of 5,000 calls and never read
// their replies. A batch is answered in slices, and a connection's further input waits in the kernel
// while its batch is answered, so a caller on the local socket is answered all along. A batch's
// replies count against the bound (1 MiB here) as they are built: one whose replies alone pass it
// closes its connection before it is built whole.
TEST_F(SocketTransport, NeverReadBatchesLeaveOtherCallersServed)
{
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("socket.max_unsent_size=1")});
    startDaemon();
    std::atomic<bool> stop{false};
    NeverReadFlood::Counts counts;
    std::thread flood([&] { NeverReadFlood::run(40, m_tcpPort, NeverReadFlood::batch(5000), stop, counts); });

    JsonLineClient caller;
    ASSERT_TRUE(caller.connect_local(m_daemon->socketPath()));
    std::vector<qint64> latencies;
    QElapsedTimer run;
    run.start();
    bool answered = true;
    // Eight seconds, and on a busy machine until the flood sent what a quiet one sends in them.
    while ((run.elapsed() < 8000 || counts.sent <= 40) && run.elapsed() < 120000 && answered) {
        QElapsedTimer call;
        call.start();
        answered = caller.call(QStringLiteral("session.version"), QJsonValue(QJsonValue::Undefined), 30000)
                       .value("result")
                       .isObject();
        latencies.push_back(call.elapsed());
        QThread::msleep(5);
    }
    stop = true;
    flood.join();
    ASSERT_TRUE(answered) << m_daemon->output().right(4000).toStdString();
    ASSERT_GT(latencies.size(), 10u);
    std::sort(latencies.begin(), latencies.end());
    const qint64 p50 = latencies[latencies.size() / 2];
    const qint64 p99 = latencies[latencies.size() * 99 / 100];
    std::printf("%ld batches of 5,000 sent; session.version over the local socket: %zu calls, p50 %lld ms, p99 %lld "
                "ms, max %lld ms\n",
                long(counts.sent), latencies.size(), (long long)p50, (long long)p99, (long long)latencies.back());
    EXPECT_GT(counts.sent, 40);
    // Whole batches on the main thread gave seconds a call. The median, with room for a loaded
    // machine: the tail is the bench's to judge, a busy suite's scheduler decides it here.
    EXPECT_LT(p50, TestTime::scaled(1000));
    EXPECT_TRUE(m_daemon->running());

    // About 1.5 MB of replies to one batch, for a client that reads.
    QByteArray large = "[";
    for (int i = 0; i < 30000; ++i)
        large += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i) + R"(,"method":"session.version"})";
    large += "]\n\n";
    QTcpSocket reader;
    ASSERT_TRUE(servedTcp(reader, m_tcpPort));
    reader.write(large);
    ASSERT_TRUE(closedByServer(reader, 30000));
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral(" does not read its replies: ")))
        << m_daemon->output().right(4000).toStdString();
}

// Forty connections from forty addresses send batches of 5,000 calls and never read, with the bound
// on what all readers hold at 4 MiB (both transports' max_unsent_size=1): what their batches hold
// counts in it with their replies, so they are let go, the one holding the most first, and the
// daemon stays within its idle size, that bound and what its allocator keeps. A reader that reads
// its batches' replies meanwhile gets every one and stays connected.
TEST_F(SocketTransport, NeverReadBatchesCountInTheBoundOfAllReaders)
{
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcpPort),
                           QStringLiteral("socket.max_unsent_size=1"), QStringLiteral("websocket.max_unsent_size=1")});
    // Info too: the let-go lines after the first of a minute.
    m_daemon->start({QStringLiteral("-v")});
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    QTcpSocket reader;
    ASSERT_TRUE(servedTcp(reader, m_tcpPort));
    const qint64 idle_kib = procStatusKiB(m_daemon->pid(), "VmRSS");

    std::atomic<bool> stop{false};
    NeverReadFlood::Counts counts;
    std::thread flood([&] { NeverReadFlood::run(40, m_tcpPort, NeverReadFlood::batch(5000), stop, counts); });
    // Let go for what their batches or their input hold; as they have not logged in, in their share
    // of that bound (1 MiB here) as a rule.
    const QRegularExpression let_go(QStringLiteral(
        "TCP/IP socket client 127\\.0\\.0\\.\\d+:\\d+ let go: \\d+ bytes wait for it(?: and its batches hold \\d+ "
        "bytes)?(?: and its input read \\d+ bytes)?, the most of any reader(?: that has not logged in)?, and (?:all|such) "
        "readers together hold \\d+ bytes with \\d+ more to come \\(their bound is [14] MiB\\)"));
    // Small beside the flood's: the reader is never the one holding the most.
    const QByteArray calls = NeverReadFlood::batch(20);
    qint64 peak_kib = 0;
    long rounds = 0;
    long whole = 0;
    qsizetype let_go_count = 0;
    QElapsedTimer run;
    run.start();
    // Until as many as the connections were let go for their batches and the reader made 30 rounds;
    // a busy machine of two cores is given 40 s for it.
    while (run.elapsed() < 40000 && (let_go_count < 40 || rounds < 30) &&
           reader.state() == QAbstractSocket::ConnectedState) {
        reader.write(calls);
        const QJsonArray replies = QJsonDocument::fromJson(readLine(reader, 30000)).array();
        if (readLine(reader, 5000) != "\n")
            break;
        ++rounds;
        whole += replies.size() == 20 && replies.last().toObject().value("id").toInt() == 19 ? 1 : 0;
        peak_kib = std::max(peak_kib, procStatusKiB(m_daemon->pid(), "VmRSS"));
        if (rounds % 10 == 0)
            let_go_count = m_daemon->output().count(let_go);
    }
    stop = true;
    flood.join();
    let_go_count = m_daemon->output().count(let_go);
    std::printf("%ld batches of 5,000 sent, %ld connections closed, %lld let go for their batches; the reader "
                "%ld of %ld rounds whole; daemon resident %lld MiB idle, %lld MiB at most\n",
                long(counts.sent), long(counts.closed), (long long)let_go_count, whole, rounds,
                (long long)idle_kib / 1024, (long long)peak_kib / 1024);

    EXPECT_EQ(reader.state(), QAbstractSocket::ConnectedState) << m_daemon->output().right(4000).toStdString();
    EXPECT_GE(rounds, 30);
    EXPECT_EQ(whole, rounds);
    EXPECT_GE(let_go_count, 10) << m_daemon->output().right(4000).toStdString();
    // Beyond the bound: the freed memory the allocator keeps (with one arena the daemon stays 47 MiB
    // above its idle size; the parse threads' own arenas keep up to about 45 MiB more), one read of
    // input per connection and the log lines waiting for this test to read them: 72-105 MiB above it
    // in all. Without the batches in the bound it went 182-203 MiB above it.
    EXPECT_LT(peak_kib, idle_kib + 4 * 1024 + 136 * 1024);
    EXPECT_TRUE(m_daemon->running());
}
