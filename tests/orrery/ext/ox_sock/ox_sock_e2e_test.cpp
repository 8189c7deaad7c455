// The local socket and the TCP server in the real daemon, with the real session plug-in.

#include "transport_daemon.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpSocket>

#include <pwd.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
