// The WebSocket transport in the real daemon with the real session plug-in, reached by a client
// that we did not write (Debian's python3-websockets).

#include "../../../tools/proc_status.h"
#include "../../../tools/test_time.h"
#include "../ox_sock/raw_api_client.h"
#include "../ox_sock/transport_daemon.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A wildcard in allowed_hosts stops the start with a line that says what an entry may be; a port does not.
TEST_F(WebSocketTransport, AWildcardAllowedHostStopsTheStartSayingWhatIsTaken)
{
    const quint16 port = freePort();
    m_daemon->writeConfig({QStringLiteral("websocket.interface=127.0.0.1:%1").arg(port),
                           QStringLiteral("websocket.allowed_hosts=console.example.com:443 *.example.com")});
    m_daemon->start();
    EXPECT_NE(m_daemon->waitExit(), 0);
    EXPECT_TRUE(m_daemon->output().contains(QLatin1String(
        "Invalid websocket allowed host '*.example.com': an entry is a host name, an IPv4 address or an IPv6 "
        "address in brackets, each with an optional :port; wildcards are not taken")))
        << m_daemon->output().toStdString();
}

} // namespace

namespace {

class WebSocketHardening : public WebSocketTransport
{
protected:
    void startPlain(const QStringList& directives = {})
    {
        m_port = freePort();
        m_daemon->writeConfig(QStringList{QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_port)} + directives);
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_port); }

    quint16 m_port = 0;
};

int closeCode(const QJsonObject& line)
{
    for (const QJsonValue& event : line.value("seen").toArray())
        if (event.toObject().value("opcode").toInt() == 8)
            return event.toObject().value("code").toInt();
    return line.value("closed").toBool() ? line.value("code").toInt() : 0;
}

} // namespace

// A frame or a message above 10 MiB ends the connection with "message too big" (1009), costs
// no memory of its size and leaves one warning, not the text, in the log.
TEST_F(WebSocketHardening, OversizeMessagesAreRefusedWithBoundedMemory)
{
    startPlain();
    const qint64 pid = m_daemon->pid();
    const qint64 peakBefore = procStatusKiB(pid, "VmHWM");
    ASSERT_GT(peakBefore, 0);

    const QList<QJsonObject> frame = runClient({QStringLiteral("oversize"), url(), QString::number(64 << 20)}, 120000);
    ASSERT_EQ(frame.size(), 1);
    EXPECT_EQ(closeCode(frame[0]), 1009) << QJsonDocument(frame[0]).toJson().toStdString();
    // The peak resident size grew by far less than the 64 MiB frame: none of it was held.
    const qint64 afterFrame = procStatusKiB(pid, "VmHWM");
    EXPECT_LT(afterFrame - peakBefore, 16 * 1024) << afterFrame - peakBefore << " KiB";

    // Fragments are held until the message passes its bound (2 MiB before a login), and not beyond.
    const QList<QJsonObject> pieces = runClient({QStringLiteral("fragments"), url(), QStringLiteral("11")}, 120000);
    ASSERT_EQ(pieces.size(), 1);
    EXPECT_EQ(closeCode(pieces[0]), 1009) << QJsonDocument(pieces[0]).toJson().toStdString();
    const qint64 afterPieces = procStatusKiB(pid, "VmHWM");
    EXPECT_LT(afterPieces - peakBefore, 64 * 1024) << afterPieces - peakBefore << " KiB";

    // Still serving; the first refused client told in full, the second counted for its address.
    const QList<QJsonObject> lines = runClient({QStringLiteral("login"), url(), QLatin1String(ADMIN_PASSWORD)});
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1].value("result").toObject().value("major").toInt(), 1);
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("Websocket clients closed from 127.0.0.1: 1 more"), 60000))
        << m_daemon->output().toStdString();
    EXPECT_EQ(m_daemon->output().count(QStringLiteral("closed: message too big")), 1) << m_daemon->output().toStdString();
    EXPECT_LT(m_daemon->output().size(), 256 * 1024);
}

// Client frames must be masked: an unmasked one ends the connection with a protocol error (1002)
// and never reaches the session manager.
TEST_F(WebSocketHardening, UnmaskedFramesAreRefused)
{
    startPlain();
    const QList<QJsonObject> lines = runClient({QStringLiteral("unmasked"), url()});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(closeCode(lines[0]), 1002) << QJsonDocument(lines[0]).toJson().toStdString();
    for (const QJsonValue& event : lines[0].value("seen").toArray())
        EXPECT_FALSE(event.toObject().contains("text")) << "answered an unmasked frame";
}

namespace {

// `count` byte offsets spread over the text, each inside a character (on a continuation byte),
// and two more that leave a frame of one byte inside the first four-byte character.
QList<int> cutsInsideCharacters(const QByteArray& text, int count)
{
    QList<int> cuts;
    for (int k = 1; k <= count; ++k) {
        int at = int(text.size() * qint64(k) / (count + 1));
        while (at < text.size() && (uchar(text[at]) & 0xC0) != 0x80)
            ++at;
        cuts << at;
    }
    const int emoji = int(text.indexOf('\xF0'));
    cuts << emoji + 1 << emoji + 2;
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

QString joined(const QList<int>& cuts)
{
    QStringList list;
    for (int cut : cuts)
        list << QString::number(cut);
    return list.join(QLatin1Char(','));
}

// A call whose answer carries the id back: the id holds the text.
QByteArray call(const QString& id)
{
    return QStringLiteral("{\"id\":\"%1\",\"method\":\"session.version\"}").arg(id).toUtf8();
}

} // namespace

// A text message may be cut into frames anywhere, inside a character too (browsers cut long ones
// at arbitrary bytes): it is answered exactly as the same message in one frame. A message whose text
// as a whole is not UTF-8 still ends the connection with 1007, however it is cut.
TEST_F(WebSocketHardening, TextCutInsideCharactersIsAnsweredAsAWhole)
{
    startPlain();
    const QString unit = QStringLiteral("漢字かなカナ한글😀\u2028ü ");
    QStringList batch;
    for (int i = 0; i < 36; ++i)
        batch << QString::fromUtf8(call(QString::number(i) + unit.repeated(60)));
    const struct {
        const char* name;
        QByteArray text;
        int cuts;
    } messages[] = {
        {"346 bytes", call(unit.repeated(9)), 3},
        {"90 KB batch", QStringLiteral("[%1]").arg(batch.join(QLatin1Char(','))).toUtf8(), 8},
        {"190 KB", call(unit.repeated(5600)), 6},
    };
    // What the client saw for each way of cutting the message, in one connection.
    auto send = [&](const QByteArray& text, const QList<QList<int>>& ways) {
        QFile file(path("message"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        QStringList args = {QStringLiteral("split"), url(), QLatin1String(ADMIN_PASSWORD), path("message")};
        for (const QList<int>& cuts : ways)
            args << (cuts.isEmpty() ? QStringLiteral("-") : joined(cuts));
        QList<QJsonObject> lines = runClient(args, 60000);
        while (lines.size() < ways.size())
            lines << QJsonObject{{"missing", true}};
        return lines;
    };
    for (const auto& m : messages) {
        const QList<int> cuts = cutsInsideCharacters(m.text, m.cuts);
        const QList<QJsonObject> seen = send(m.text, {{}, cuts});
        const QJsonObject& whole = seen[0];
        ASSERT_TRUE(whole.contains("reply")) << m.name << QJsonDocument(whole).toJson().toStdString();
        EXPECT_TRUE(seen[1] == whole) << m.name << " cut at " << joined(cuts).toStdString() << ": "
                                      << QJsonDocument(seen[1]).toJson(QJsonDocument::Compact).left(300).toStdString();
        // The answer is the call's: the id came back as sent.
        const QJsonDocument sent = QJsonDocument::fromJson(m.text);
        const QJsonDocument answer = QJsonDocument::fromJson(whole.value("reply").toString().toUtf8());
        if (sent.isObject()) {
            EXPECT_EQ(answer.object().value("id"), sent.object().value("id")) << m.name;
            EXPECT_TRUE(answer.object().contains("result")) << m.name;
        } else {
            ASSERT_EQ(answer.array().size(), sent.array().size()) << m.name;
            for (qsizetype i = 0; i < sent.array().size(); ++i)
                EXPECT_EQ(answer.array()[i].toObject().value("id"), sent.array()[i].toObject().value("id")) << m.name;
        }
    }

    // Not UTF-8 as a whole: a stray byte; a character that lacks its last byte before the next
    // frame; a character that the last frame leaves unfinished.
    const QByteArray text = call(unit.repeated(10));
    const int at = int(text.indexOf('\xF0'));
    const struct {
        const char* name;
        QByteArray text;
        QList<int> cuts;
    } invalid[] = {
        {"stray byte", text.left(at + 8) + '\xFF' + text.mid(at + 8), cutsInsideCharacters(text, 3)},
        {"character cut short", text.left(at + 3) + text.mid(at + 4), {at + 2, at + 3}},
        {"unfinished at the end", text + "\xE6\xBC", {int(text.size()) + 1}},
    };
    for (const auto& m : invalid) {
        const QJsonObject ended = send(m.text, {m.cuts})[0];
        EXPECT_EQ(ended.value("code").toInt(), 1007) << m.name << QJsonDocument(ended).toJson().toStdString();
    }
}

// What the daemon writes without being asked for a message's answer waits for the client like a
// reply: the echo of an empty text frame, and the pongs that the WebSocket library writes on its
// own, between a message's fragments too. A peer that sends them and reads nothing is closed at the
// bound (1 MiB here) instead of growing the daemon by every one.
TEST_F(WebSocketHardening, FramesWrittenForAPeerThatDoesNotReadAreBound)
{
    startPlain({QStringLiteral("websocket.max_unsent_size=1")});
    // Masked frames, each answered by a frame from the daemon: empty text frames, and pings with the
    // longest payload a control frame may have.
    const QByteArray empty_text("\x81\x80\x12\x34\x56\x78", 6);
    const QByteArray ping = QByteArray("\x89\xFD\x12\x34\x56\x78", 6) + QByteArray(125, 'p');
    const struct {
        const char* name;
        QByteArray first; // sent once before the flood
        QByteArray frame;
    } floods[] = {
        {"empty text frames", {}, empty_text},
        {"pings", {}, ping},
        {"pings inside a fragmented message", QByteArray("\x01\x83\x12\x34\x56\x78", 6) + "abc", ping},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // A small receive buffer: the answers wait in the daemon, not in this side's kernel.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval timeout{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const timeval handshake_timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &handshake_timeout, sizeof handshake_timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const QByteArray request =
            QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")
                .arg(m_port)
                .toLatin1() +
            flood.first;
        ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        QByteArray response;
        char c = 0;
        while (!response.endsWith("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
            response += c;
        ASSERT_TRUE(response.startsWith("HTTP/1.1 101")) << response.toStdString();

        // 64 KiB of frames at a time, up to 48 MiB (far past the bound and the kernel's buffers) or
        // until the daemon closes the connection.
        QByteArray frames;
        while (frames.size() + flood.frame.size() <= 65536)
            frames.append(flood.frame);
        qint64 sent = 0;
        bool closed = false;
        QElapsedTimer clock;
        clock.start();
        while (!closed && sent < (qint64(48) << 20) && clock.elapsed() < 120000) {
            // Whole frames: a send cut short goes on where it stopped.
            const qsizetype offset = qsizetype(sent % frames.size());
            const ssize_t n = ::send(fd, frames.constData() + offset, size_t(frames.size() - offset), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                closed = true;
        }
        ::close(fd);
        EXPECT_TRUE(closed) << sent << " bytes of frames sent";
    }
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral(" does not read its replies: "), 60000, 3))
        << m_daemon->output().right(4000).toStdString();
    EXPECT_TRUE(m_daemon->running());
}

namespace {

// A frame of the protocol-error cases, as ws_client.py's "closes" writes it.
QJsonObject frameCase(int first, const char* kind, const QJsonValue& value, qint64 claimed = -1)
{
    QJsonObject frame{{"first", first}, {QLatin1String(kind), value}};
    if (claimed >= 0)
        frame.insert("length", claimed);
    return frame;
}

} // namespace

// RFC 6455's answers: every protocol error closes with 1002, text that is not UTF-8 with 1007 as
// soon as a fragment shows it (here the message's last fragment never comes), and only size with
// 1009; the same on ws:// and wss://.
TEST_F(WebSocketHardening, ProtocolErrorsCloseWithTheirCodes)
{
    makeCertificate(30);
    m_port = freePort();
    const quint16 secure = freePort();
    m_daemon->writeConfig(QStringList{QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_port)} +
                          tlsInterface(QStringLiteral("secure"), secure));
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    const qint64 MIB = 1 << 20;
    const struct {
        const char* name;
        QJsonArray frames;
        int code;
    } cases[] = {
        {"a continuation with no message open", {frameCase(0x80, "text", "x")}, 1002},
        // 11.5 MiB if it were counted with the message before it.
        {"a continuation after a large message",
         {frameCase(0x81, "fill", 3 * MIB / 2), frameCase(0x80, "fill", 1024, 10 * MIB)}, 1002},
        {"a text frame inside a fragmented binary message",
         {frameCase(0x02, "text", "ab"), frameCase(0x81, "text", "{}")}, 1002},
        {"a binary frame inside a fragmented text message",
         {frameCase(0x01, "text", "[1,"), frameCase(0x82, "text", "ab")}, 1002},
        {"a reserved bit", {frameCase(0xC1, "text", "{}")}, 1002},
        {"an unknown opcode", {frameCase(0x83, "text", "{}")}, 1002},
        {"a fragmented ping", {frameCase(0x09, "text", "p")}, 1002},
        {"a ping of 126 bytes", {frameCase(0x89, "fill", 126)}, 1002},
        {"invalid UTF-8 in a first fragment", {frameCase(0x01, "hex", "5b2278ff")}, 1007},
        {"invalid UTF-8 in a middle fragment",
         {frameCase(0x01, "text", "[\"a"), frameCase(0x00, "hex", "c328"), frameCase(0x00, "text", "b")}, 1007},
        {"a surrogate cut between fragments", {frameCase(0x01, "hex", "5b22ed"), frameCase(0x00, "hex", "a080")},
         1007},
        {"a message past 2 MiB before a login", {frameCase(0x81, "fill", 1024, 3 * MIB)}, 1009},
    };
    QJsonArray list;
    for (const auto& c : cases)
        list.append(QJsonObject{{"name", c.name}, {"frames", c.frames}});
    QFile file(path("cases.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(list).toJson());
    file.close();

    for (const QString& url : {QStringLiteral("ws://127.0.0.1:%1").arg(m_port),
                               QStringLiteral("wss://127.0.0.1:%1").arg(secure)}) {
        SCOPED_TRACE(url.toStdString());
        const QList<QJsonObject> lines = runClient({QStringLiteral("closes"), url, path("cases.json")}, 600000);
        ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].value("code").toInt(), cases[i].code)
                << cases[i].name << ": " << QJsonDocument(lines[i]).toJson(QJsonDocument::Compact).toStdString();
    }
    // Each told with its reason (the first of the address in full, the others counted).
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("closed: continuation frame with no message open (protocol error)")))
        << m_daemon->output().right(3000).toStdString();
}

// 64 connections that have not logged in and 8 logged-in ones each send a text message in 1 MiB
// fragments and never its last: one that has not logged in may hold at most 2 MiB of a message
// (closed with 1009 past it), and what all of them hold counts in the bound on all readers (64 MiB
// here: four times the transports' 16 MiB), past which the holder of most is let go. The daemon
// grows by no more than that bound and what the connections read ahead (up to 128 KiB each), and
// serves a login afterwards.
TEST_F(WebSocketHardening, HeldFragmentsAreBoundPerConnectionAndForAllReaders)
{
    m_daemon->setDescriptorLimit(4096);
    startPlain({QStringLiteral("websocket.max_unsent_size=16"), QStringLiteral("socket.max_unsent_size=16")});
    constexpr int ANONYMOUS = 64;
    constexpr int LOGGED_IN = 8;
    constexpr int FRAGMENTS = 10;
    // Past the 2 MiB they may hold: the rest of 10 MB would only go to a connection closed already.
    constexpr int ANONYMOUS_FRAGMENTS = 3;
    std::vector<std::unique_ptr<RawApiClient>> clients;
    for (int i = 0; i < ANONYMOUS + LOGGED_IN; ++i) {
        auto client = std::make_unique<RawApiClient>(RawApiClient::Kind::WebSocket);
        ASSERT_TRUE(client->open(QString(), m_port)) << i;
        if (i >= ANONYMOUS) {
            ASSERT_FALSE(client->login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).isEmpty());
        }
        clients.push_back(std::move(client));
    }
    const qint64 pid = m_daemon->pid();
    const qint64 idle_kib = TestProc::statusKiB(pid, "VmRSS");
    ASSERT_TRUE(TestProc::resetPeak(pid));

    // Those that have not logged in first, then the others: each its fragments, round by round, as
    // long as the daemon has not closed it; then a ping, whose pong says that the daemon has read
    // everything before it. The daemon's lines are read all along: it waits for a full pipe.
    const QByteArray fragment(1 << 20, 'a');
    std::vector<bool> answered(clients.size(), false);
    const auto send_all = [&](size_t from, size_t to, int fragments) {
        for (int round = 0; round < fragments; ++round)
            for (size_t i = from; i < to; ++i) {
                m_daemon->output();
                while (clients[i]->next(1)) {
                }
                if (!clients[i]->ended())
                    clients[i]->send_frame(round == 0 ? 0x01 : 0x00, fragment);
            }
        for (size_t i = from; i < to; ++i) {
            m_daemon->output();
            answered[i] = clients[i]->ping(TestTime::scaled(20000));
        }
    };
    send_all(0, ANONYMOUS, ANONYMOUS_FRAGMENTS);
    for (int i = 0; i < ANONYMOUS; ++i)
        EXPECT_FALSE(answered[size_t(i)]) << "connection " << i << " holds more than 2 MiB without a login";
    send_all(ANONYMOUS, clients.size(), FRAGMENTS);
    // Once each has answered, all is read: who is still there now stays.
    int kept_logged_in = 0;
    for (size_t i = ANONYMOUS; i < clients.size(); ++i)
        kept_logged_in += answered[i] && clients[i]->ping(TestTime::scaled(20000));
    const qint64 peak_kib = TestProc::statusKiB(pid, "VmHWM");
    std::printf("daemon resident %lld MiB before, at most %lld MiB; %d of %d logged-in holders kept\n",
                (long long)idle_kib / 1024, (long long)peak_kib / 1024, kept_logged_in, LOGGED_IN);
    // The readers' bound, 72 connections' read-ahead, and the allocator's slack.
    EXPECT_LT(peak_kib - idle_kib, (64 + 32) * 1024);
    // 80 MiB of messages held by logged-in connections pass the bound: some went, not all.
    EXPECT_LT(kept_logged_in, LOGGED_IN);
    EXPECT_GT(kept_logged_in, 0);
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("and its input read"))) << m_daemon->output().right(3000).toStdString();

    clients.clear();
    RawApiClient late(RawApiClient::Kind::WebSocket);
    ASSERT_TRUE(late.open(QString(), m_port));
    EXPECT_FALSE(late.login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).isEmpty());
}

// 16 connections that have not logged in each send the first 1.5 MiB of a message of tiny containers
// (costed about 25 times its text, past their 16 MiB bound) and wait before its last fragment: the
// walk keeps none of such a message's bytes from where its cost passes the bound, so together they
// hold next to nothing of the quarter of the readers' bound that is theirs (16 MiB here) and none is
// let go; each is then refused unparsed, "Message too large" with its id, and stays open. Kept whole
// until their end, 24 MiB of them let the largest holders go.
TEST_F(WebSocketHardening, CostlyMessagesAreKeptNoFurtherThanTheirWalk)
{
    startPlain({QStringLiteral("websocket.max_unsent_size=16"), QStringLiteral("socket.max_unsent_size=16")});
    constexpr int CONNECTIONS = 16;
    const QByteArray head = R"({"id":"costly","method":"session.version","params":[)";
    const QByteArray body = head + QByteArray("[0],").repeated((3 << 19) / 4);
    std::vector<std::unique_ptr<RawApiClient>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients.push_back(std::make_unique<RawApiClient>(RawApiClient::Kind::WebSocket));
        ASSERT_TRUE(clients.back()->open(QString(), m_port)) << i;
        ASSERT_TRUE(clients.back()->send_frame(0x01, body)) << i;
    }
    // A pong says that the daemon has read everything before it.
    for (int i = 0; i < CONNECTIONS; ++i)
        EXPECT_TRUE(clients[size_t(i)]->ping(TestTime::scaled(30000))) << "connection " << i << " was let go";
    for (int i = 0; i < CONNECTIONS; ++i) {
        SCOPED_TRACE(i);
        RawApiClient& client = *clients[size_t(i)];
        if (client.ended())
            continue;
        ASSERT_TRUE(client.send_frame(0x80, "[0]]}"));
        const std::optional<QByteArray> reply = client.next(TestTime::scaled(30000));
        ASSERT_TRUE(reply) << m_daemon->output().right(2000).toStdString();
        const QJsonObject answer = QJsonDocument::fromJson(*reply).object();
        EXPECT_EQ(answer.value("error").toObject().value("message").toString(), QStringLiteral("Message too large"))
            << reply->left(300).toStdString();
        EXPECT_EQ(answer.value("id").toString(), QStringLiteral("costly"));
        EXPECT_TRUE(client.call(QStringLiteral("session.version")).value("result").isObject());
    }
    EXPECT_FALSE(m_daemon->output().contains(QLatin1String(" let go: "))) << m_daemon->output().right(3000).toStdString();
}

// 512 connections per listener may wait for their login; one more, from a fifth address, is served
// in the place of the oldest of the largest holders, which is closed before its handshake ends or after.
TEST_F(WebSocketHardening, ConnectionsBeforeLoginAreCapped)
{
    m_daemon->setDescriptorLimit(4096);
    startPlain();
    const QList<QJsonObject> lines =
        runClient({QStringLiteral("crowd"), url(), QStringLiteral("512"), QLatin1String(ADMIN_PASSWORD)}, 120000);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject& r = lines[0];
    EXPECT_EQ(r.value("admitted").toObject().value("reply").toObject().value("result").toObject().value("major").toInt(),
              1)
        << QJsonDocument(r).toJson().toStdString();
    EXPECT_TRUE(r.value("oldest_closed").toBool());
    EXPECT_TRUE(r.value("login").toBool());
    EXPECT_TRUE(m_daemon->waitOutput(
        QStringLiteral("closed to make room: 512 connections on ws://127.0.0.1:%1 have not logged in").arg(m_port)))
        << m_daemon->output().toStdString();
}

// A broken message over WebSocket is logged masked like on the other transports.
TEST_F(WebSocketHardening, InvalidMessageLogsNoSecret)
{
    startPlain();
    const QList<QJsonObject> lines =
        runClient({QStringLiteral("send"), url(),
                   QStringLiteral(R"({'id': 1, 'method': 'session.create', 'params': {'user': 'admin', 'token': 'ws-secret'})")});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(lines[0].value("reply").toString().toUtf8())
                  .object()
                  .value("error")
                  .toObject()
                  .value("code")
                  .toInt(),
              -32700);
    ASSERT_TRUE(m_daemon->waitOutput(QStringLiteral("Received an invalid JSON message")));
    EXPECT_FALSE(m_daemon->output().contains(QStringLiteral("ws-secret")));
    EXPECT_TRUE(m_daemon->output().contains(QStringLiteral("'method': 'session.create'")));
}

// Plain listeners on every interface are named in a warning at the start; TLS or a single
// address is not.
TEST_F(WebSocketHardening, PlainWildcardListenersAreWarnedAbout)
{
    makeCertificate(30);
    const quint16 tcpAny = freePort(), tcpLoop = freePort(), wsAny = freePort(), wssAny = freePort(),
                  wsLoop = freePort();
    QStringList config = {QStringLiteral("socket.interface=*:%1").arg(tcpAny),
                          QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpLoop),
                          QStringLiteral("websocket.interface=%1").arg(wsAny),
                          QStringLiteral("websocket.interface=127.0.0.1:%1").arg(wsLoop)};
    QStringList secure = tlsInterface(QStringLiteral("secure"), wssAny);
    secure.replaceInStrings(QStringLiteral(".listen=127.0.0.1:"), QStringLiteral(".listen=0.0.0.0:"));
    m_daemon->writeConfig(config + secure);
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    const QString log = m_daemon->output();
    const QString warning = QStringLiteral("listens on every interface without TLS");
    EXPECT_EQ(log.count(warning), 2) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("TCP/IP socket server interface '*:%1' %2").arg(tcpAny).arg(warning)));
    EXPECT_TRUE(log.contains(QStringLiteral("Websocket server interface '%1' %2").arg(wsAny).arg(warning)));
}

namespace {

// The status line of the daemon's answer to an opening request with the given Host and Origin
// headers (an empty Origin: none sent).
QByteArray handshakeStatus(quint16 port, const QByteArray& host, const QByteArray& origin)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return "no connection";
    QByteArray request = "GET / HTTP/1.1\r\nHost: " + host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty())
        request += "Origin: " + origin + "\r\n";
    socket.write(request + "\r\n");
    while (!socket.canReadLine() && socket.waitForReadyRead(10000)) {
    }
    return socket.readLine().trimmed();
}

} // namespace

// A page may open a connection only when the Host names this daemon and the Origin is the page's
// own or a listed one: a page whose name is pointed at 127.0.0.1 (DNS rebinding) sends its own name
// in both and is refused. A program that sends no Origin is taken as before.
TEST(WebSocketOrigins, ForeignHostsAndOriginsAreRefusedWith403)
{
    const QByteArray switching = "HTTP/1.1 101 Switching Protocols";
    const QByteArray forbidden = "HTTP/1.1 403 Forbidden";
    struct Case {
        QByteArray host;
        QByteArray origin;
        QByteArray status;
    };
    // One daemon per origin rule; "%1" stands for its port.
    const struct {
        QStringList directives;
        QList<Case> cases;
    } daemons[] = {
        {{},
         {{"127.0.0.1:%1", "", switching},
          {"127.0.0.1:%1", "http://127.0.0.1:%1", switching},
          {"localhost:%1", "http://localhost:%1", switching},
          {"evil.test:%1", "http://evil.test:%1", forbidden},
          {"evil.test:%1", "", forbidden},
          {"127.0.0.1:%1", "http://127.0.0.1:3000", forbidden},
          {"127.0.0.1:%1", "https://evil.example.com", forbidden},
          {"127.0.0.1:%1", "null", forbidden}}},
        // Listed origins, one with a trailing slash as an address bar shows it, are the rule.
        {{QStringLiteral("websocket.allowed_origins=https://console.example.com/, http://[::1]:8080"),
          QStringLiteral("websocket.allowed_hosts=console.example.com")},
         {{"127.0.0.1:%1", "https://console.example.com", switching},
          {"console.example.com", "https://console.example.com", switching},
          {"127.0.0.1:%1", "https://console.example.com:443", switching},
          {"127.0.0.1:%1", "http://[::1]:8080", switching},
          {"127.0.0.1:%1", "http://127.0.0.1:%1", forbidden},
          {"127.0.0.1:%1", "http://console.example.com", forbidden},
          {"127.0.0.1:%1", "https://127.0.0.1.evil.example.com", forbidden},
          {"evil.test:%1", "https://console.example.com", forbidden}}},
        // Every origin, but still only this daemon's hosts.
        {{QStringLiteral("websocket.allowed_origins=*")},
         {{"127.0.0.1:%1", "https://evil.example.com", switching},
          {"evil.test:%1", "http://evil.test:%1", forbidden}}},
    };
    for (const auto& d : daemons) {
        QTemporaryDir dir;
        Daemon daemon(dir.path());
        const quint16 port = freePort();
        daemon.writeConfig(QStringList{QStringLiteral("websocket.interface=127.0.0.1:%1").arg(port)} + d.directives);
        daemon.start();
        ASSERT_TRUE(daemon.waitReady()) << daemon.output().toStdString();
        const QByteArray p = QByteArray::number(port);
        for (const Case& c : d.cases) {
            const QByteArray host = QByteArray(c.host).replace("%1", p);
            const QByteArray origin = QByteArray(c.origin).replace("%1", p);
            EXPECT_EQ(handshakeStatus(port, host, origin), c.status) << host.toStdString() << " " << origin.toStdString();
        }
        // The first refusal of the address is told in full; the others are counted for it.
        ASSERT_TRUE(daemon.waitOutput(QStringLiteral("refused: ")) && daemon.waitOutput(QStringLiteral(" is not allowed")))
            << daemon.output().toStdString();
    }

    // Header values enter the log escaped and cut short. An address's first refusal is told in full
    // and the rest counted, so each header is refused by a daemon of its own.
    const auto refusedLine = [&](const QByteArray& host, const QByteArray& origin, const QString& told) {
        QTemporaryDir dir;
        Daemon daemon(dir.path());
        const quint16 port = freePort();
        daemon.writeConfig({QStringLiteral("websocket.interface=127.0.0.1:%1").arg(port)});
        daemon.start();
        EXPECT_TRUE(daemon.waitReady()) << daemon.output().toStdString();
        const QByteArray own = "127.0.0.1:" + QByteArray::number(port);
        EXPECT_EQ(handshakeStatus(port, host.isEmpty() ? own : host, origin), forbidden);
        EXPECT_TRUE(daemon.waitOutput(told)) << daemon.output().toStdString();
        return daemon.output();
    };
    for (const QString& log :
         {refusedLine({}, "https://evil.example.com\x1b[31m" + QByteArray(4096, 'o'), QStringLiteral("origin 'https://evil.example.com")),
          refusedLine("evil.example.com\x1b[31m", "", QStringLiteral("host 'evil.example.com"))}) {
        EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("Websocket client 127\\.0\\.0\\.1:\\d+ refused: "))))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QChar(0x1b)));
        EXPECT_FALSE(log.contains(QString(1024, QLatin1Char('o'))));
    }
}

// 1,024 connections from one address that chat but do not log in: each newcomer is served and the
// address's oldest makes room, so the address keeps its share of the places that wait for a login
// and a login from another address is answered at once.
TEST_F(WebSocketHardening, ChattyAnonymousConnectionsCannotCrowdOutLogins)
{
    m_daemon->setDescriptorLimit(4096);
    startPlain();
    const QList<QJsonObject> lines =
        runClient({QStringLiteral("flood"), url(), QStringLiteral("1024"), QLatin1String(ADMIN_PASSWORD)}, 180000);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject& r = lines[0];
    EXPECT_EQ(r.value("kept").toInt(), 1024) << QJsonDocument(r).toJson().toStdString();
    EXPECT_EQ(r.value("refused").toInt(), 0);
    // The newest share is still served, the older ones went.
    QJsonArray newest;
    for (int i = 1024 - 128; i < 1024; ++i)
        newest.append(i);
    EXPECT_EQ(r.value("open").toArray(), newest) << QJsonDocument(r).toJson().toStdString();
    EXPECT_EQ(r.value("login").toObject().value("result").toObject().value("user").toObject().value("name").toString(),
              QLatin1String("admin"))
        << QJsonDocument(r).toJson().toStdString();
    // Far below anything that waited for a place; generous for a loaded machine.
    EXPECT_LT(r.value("login_ms").toInt(), TestTime::scaled(5000));
    // One warning for all the connections that made room.
    ASSERT_TRUE(m_daemon->waitOutput(QStringLiteral("connections from 127.0.0.1 have not logged in")));
    EXPECT_EQ(m_daemon->output().count(QStringLiteral("connections from 127.0.0.1 have not logged in")), 1);
}

// The login time runs from the connection's start, whatever it sends; a logged-in connection stays.
// The login time leaves a busy machine room for the relay's start and its password check.
TEST_F(WebSocketHardening, ChattingDoesNotPutOffTheLoginTime)
{
    const int login = TestTime::scaledSeconds(8, 60);
    m_port = freePort();
    m_daemon->writeConfig({QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_port),
                           QStringLiteral("websocket.login_timeout=%1s").arg(login)});
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    QProcess relay;
    relay.start(QLatin1String(PYTHON), {clientScript(), QStringLiteral("relay"), url()});
    ASSERT_TRUE(relay.waitForStarted());
    relay.write(R"({"id": 1, "method": "session.create", "params": {"user": "admin", "token": ")" +
                QByteArray(ADMIN_PASSWORD) + "\"}}\n");
    const auto line_ready = [&] {
        relay.waitForReadyRead(50);
        return relay.canReadLine();
    };
    ASSERT_TRUE(waitFor(line_ready, 60000));
    EXPECT_TRUE(QJsonDocument::fromJson(relay.readLine()).object().contains("result"));

    // The client lasts the login time, which stretches with the load; it is given that and more.
    const QList<QJsonObject> lines = runClient({QStringLiteral("chatty"), url()}, (login + 60) * 1000);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].value("code").toInt(), 1000);
    EXPECT_GE(lines[0].value("lasted").toDouble(), login - 0.5) << QJsonDocument(lines[0]).toJson().toStdString();
    EXPECT_LE(lines[0].value("lasted").toDouble(), login + TestTime::scaled(22000) / 1000.0)
        << QJsonDocument(lines[0]).toJson().toStdString();
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("did not log in within %1 s; closing it").arg(login)));

    // The logged-in connection, older than the login time, is still served.
    relay.write(R"({"id": 2, "method": "session.version"})" "\n");
    ASSERT_TRUE(waitFor(line_ready, 60000));
    EXPECT_EQ(QJsonDocument::fromJson(relay.readLine()).object().value("result").toObject().value("major").toInt(), 1);
    relay.closeWriteChannel();
    relay.waitForFinished(10000);
}

// The quick start's attack: on one host every local account connects from 127.0.0.1, and one
// process of another account holds the whole share of that address on TCP and on WebSocket, opening
// each connection again as soon as it is closed (here at a login time of 6 s on a quiet machine,
// which leaves a busy machine time for the admin's password check). The admin, from the same
// address, still logs in every time on both.
TEST_F(WebSocketHardening, AShareHeldByOneAccountLeavesTheAdminsLoginsServed)
{
    constexpr int SHARE = 128; // the default share of one address
    const QString login = QStringLiteral("login_timeout=%1s").arg(TestTime::scaledSeconds(6, 60));
    const quint16 tcpPort = freePort();
    m_port = freePort();
    m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpPort),
                           QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_port),
                           QStringLiteral("socket.") + login, QStringLiteral("websocket.") + login});
    m_daemon->setDescriptorLimit(4096);
    QElapsedTimer clock;
    clock.start();
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    QProcess holder;
    holder.start(QLatin1String(PYTHON), {clientScript(), QStringLiteral("hold"), QString::number(tcpPort), url(),
                                         QString::number(SHARE)});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(waitFor([&] {
        m_daemon->output();
        holder.waitForReadyRead(50);
        return holder.canReadLine();
    }, 60000));
    EXPECT_EQ(QJsonDocument::fromJson(holder.readLine()).object().value("held").toInt(), 2 * SHARE);

    // The attack's connections are closed at their login time with a warning each: the daemon's
    // output is read all along, or it would block on a full pipe.
    constexpr int TRIES = 10;
    int tcpServed = 0;
    for (int i = 0; i < TRIES; ++i) {
        m_daemon->output();
        QTcpSocket admin;
        admin.connectToHost(QHostAddress::LocalHost, tcpPort);
        if (!admin.waitForConnected(10000))
            continue;
        admin.write("{\"id\":1,\"method\":\"session.create\",\"params\":{\"user\":\"admin\",\"token\":\"" +
                    QByteArray(ADMIN_PASSWORD) + "\"}}\n\n");
        tcpServed += QJsonDocument::fromJson(readLine(admin, 20000)).object().contains("result");
    }
    QProcess logins;
    logins.start(QLatin1String(PYTHON), {clientScript(), QStringLiteral("logins"), url(), QLatin1String(ADMIN_PASSWORD),
                                         QString::number(TRIES)});
    ASSERT_TRUE(logins.waitForStarted());
    EXPECT_TRUE(waitFor([&] {
        m_daemon->output();
        return logins.waitForFinished(50);
    }, 300000));
    const QJsonObject ws = QJsonDocument::fromJson(logins.readAllStandardOutput()).object();

    holder.closeWriteChannel();
    ASSERT_TRUE(waitFor([&] {
        m_daemon->output();
        holder.waitForReadyRead(50);
        return holder.canReadLine();
    }, 30000));
    const int reopened = QJsonDocument::fromJson(holder.readLine()).object().value("reopened").toInt();
    holder.waitForFinished(10000);

    EXPECT_EQ(tcpServed, TRIES);
    EXPECT_EQ(ws.value("served").toInt(), TRIES) << QJsonDocument(ws).toJson().toStdString();
    // The attack kept its shape: its connections were closed and opened again meanwhile.
    EXPECT_GT(reopened, 0);
    // One warning per transport and minute for all the connections that made room, the others counted.
    const QString log = m_daemon->output();
    const qsizetype warned = log.count(QStringLiteral("connections from 127.0.0.1 have not logged in"));
    EXPECT_GE(warned, 2);
    EXPECT_LE(warned, 2 * (clock.elapsed() / 60000 + 1));
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("TCP/IP socket client 127\\.0\\.0\\.1:\\d+ closed to make room: 128 connections from 127\\.0\\.0\\.1"))));
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("Websocket client 127\\.0\\.0\\.1:\\d+ closed to make room: 128 connections from 127\\.0\\.0\\.1"))));
}
