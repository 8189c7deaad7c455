// The WebSocket transport in the real daemon with the real session plug-in, reached by a client
// that we did not write (Debian's python3-websockets).

#include "../ox_sock/transport_daemon.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

using namespace TransportTest;

namespace {

const char* const PYTHON = "/usr/bin/python3";

QString clientScript()
{
    return qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) +
           QStringLiteral("/tests/orrery/ext/ox_ws/ws_client.py");
}

class WebSocketTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QProcess probe;
        probe.start(QLatin1String(PYTHON), {QStringLiteral("-c"), QStringLiteral("import websockets")});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            GTEST_SKIP() << "python3-websockets is not installed";
        m_daemon = std::make_unique<Daemon>(m_dir.path());
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    static void openssl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("openssl"), args);
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // A self-signed RSA certificate and key made by the openssl tool, valid for the given days
    // (negative: expired already).
    void makeCertificate(int days)
    {
        openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                 QStringLiteral("-keyout"), path("key.pem"), QStringLiteral("-out"), path("req.pem")});
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("req.pem"),
                 QStringLiteral("-signkey"), path("key.pem"), QStringLiteral("-days"), QString::number(days),
                 QStringLiteral("-out"), path("cert.pem")});
    }

    QStringList tlsInterface(const QString& name, quint16 port, const QString& protocol = {})
    {
        const QString key = QStringLiteral("websocket.interface.") + name;
        QStringList d = {QStringLiteral("websocket.interface=") + name,
                         key + QStringLiteral(".listen=127.0.0.1:%1").arg(port), key + QStringLiteral(".tls=on"),
                         key + QStringLiteral(".tls.certificate_file=") + path("cert.pem"),
                         key + QStringLiteral(".tls.private_key_file=") + path("key.pem")};
        if (!protocol.isEmpty())
            d << key + QStringLiteral(".tls.minimum_protocol=") + protocol;
        return d;
    }

    // The client's JSON lines.
    static QList<QJsonObject> runClient(const QStringList& args, int timeoutMs = 30000)
    {
        QProcess p;
        p.start(QLatin1String(PYTHON), QStringList{clientScript()} + args);
        EXPECT_TRUE(p.waitForFinished(timeoutMs));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QList<QJsonObject> lines;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
        return lines;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Daemon> m_daemon;
};

TEST_F(WebSocketTransport, LoginAndCallOverWsAndWss)
{
    makeCertificate(30);
    const quint16 plain = freePort();
    const quint16 secure = freePort();
    m_daemon->writeConfig(QStringList{QStringLiteral("websocket.interface=127.0.0.1:%1").arg(plain)} +
                          tlsInterface(QStringLiteral("secure"), secure));
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    EXPECT_TRUE(m_daemon->output().contains(
        QStringLiteral("Websocket server interface 'secure' is listening on wss://127.0.0.1:%1").arg(secure)));

    for (const QString& url : {QStringLiteral("ws://127.0.0.1:%1").arg(plain),
                               QStringLiteral("wss://127.0.0.1:%1").arg(secure)}) {
        const QList<QJsonObject> lines = runClient({QStringLiteral("login"), url, QLatin1String(ADMIN_PASSWORD)});
        ASSERT_EQ(lines.size(), 3) << url.toStdString();
        EXPECT_EQ(lines[0].value("result").toObject().value("user").toObject().value("name").toString(),
                  QLatin1String("admin"))
            << url.toStdString() << QJsonDocument(lines[0]).toJson().toStdString();
        EXPECT_EQ(lines[1].value("id").toInt(), 2);
        EXPECT_EQ(lines[1].value("result").toObject().value("major").toInt(), 1);
        EXPECT_TRUE(lines[2].value("empty_echo").toBool());
    }
}

// The keep-alive clock is fixed (a ping after 20 quiet seconds, closed 20 s later), so this
// test takes about 45 seconds.
TEST_F(WebSocketTransport, SilentClientIsClosedAfterTheKeepAliveLimit)
{
    const quint16 port = freePort();
    m_daemon->writeConfig({QStringLiteral("websocket.interface=127.0.0.1:%1").arg(port)});
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    const QList<QJsonObject> lines =
        runClient({QStringLiteral("keepalive"), QStringLiteral("ws://127.0.0.1:%1").arg(port)}, 90000);
    ASSERT_EQ(lines.size(), 1);
    const QJsonArray silent = lines[0].value("silent").toArray();
    ASSERT_GE(silent.size(), 2) << QJsonDocument(lines[0]).toJson().toStdString();
    // A ping after 20 ticks, then a normal close 20 ticks later.
    EXPECT_EQ(silent[0].toObject().value("opcode").toInt(), 9);
    EXPECT_NEAR(silent[0].toObject().value("at").toInt(), 20, 2);
    EXPECT_EQ(silent[1].toObject().value("opcode").toInt(), 8);
    EXPECT_EQ(silent[1].toObject().value("code").toInt(), 1000);
    EXPECT_NEAR(silent[1].toObject().value("at").toInt(), 40, 2);
    // The client that answers pings is still served.
    EXPECT_EQ(lines[0].value("answering").toObject().value("result").toObject().value("major").toInt(), 1);
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("timeout")));
    EXPECT_TRUE(m_daemon->output().contains(QRegularExpression(QStringLiteral("Websocket client 127\\.0\\.0\\.1:\\d+ timeout"))));
}

TEST_F(WebSocketTransport, BadTlsSettingsStopTheStart)
{
    const quint16 port = freePort();
    makeCertificate(-1);
    m_daemon->writeConfig(tlsInterface(QStringLiteral("old"), port));
    m_daemon->start();
    EXPECT_NE(m_daemon->waitExit(), 0);
    EXPECT_TRUE(m_daemon->output().contains(
        QStringLiteral("Failed to initialise websocket interface 'old': certificate in '%1' is not within its "
                       "validity period (")
            .arg(path("cert.pem"))))
        << m_daemon->output().toStdString();

    Daemon lowest(m_dir.path());
    lowest.writeConfig(tlsInterface(QStringLiteral("api"), port, QStringLiteral("tls1.3")));
    lowest.start();
    EXPECT_NE(lowest.waitExit(), 0);
    EXPECT_TRUE(lowest.output().contains(QLatin1String("Invalid lowest TLS protocol version 'tls1.3'")))
        << lowest.output().toStdString();
}

} // namespace
