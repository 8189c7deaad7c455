// What clients can make the real daemon log: floods of requests that each give a warning (64 KiB
// methods and namespaces over TCP and WebSocket, failed logins with long names, invalid JSON,
// batches) leave the log file and the console small and have their counts told, at the latest when
// the daemon stops; a client's text cannot forge a line of its own; and a console that nobody reads
// does not stop the daemon from answering.

#include "../ox_sock/json_line_client.h"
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
constexpr int REPLY_DEADLINE_MS = 120000;
constexpr qint64 BOUND_BYTES = 1024 * 1024;
// A flood of calls or connections: this many, or for this long on a machine too busy for them.
constexpr qint64 FLOOD_COUNT = 20000;
constexpr int FLOOD_LIMIT_MS = 10000;
// The interval of the rated warnings (RateWarning::DEFAULT_INTERVAL_MS).
constexpr qint64 INTERVAL_MS = 10000;
// The lines a rated warning tells per interval in full or as one key's count (RateWarning::MAX_LINES).
constexpr qint64 LINES_PER_INTERVAL = 100;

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
        if (!m_socket.waitForConnected(30000))
            return false;
        m_socket.write(QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        while (!answer.contains("\r\n\r\n") && clock.elapsed() < 60000) {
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
    // Whether the daemon sent anything back within the time (reading it away).
    bool waitReceived(int timeout_ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_received == 0 && clock.elapsed() < timeout_ms && m_socket.state() == QAbstractSocket::ConnectedState) {
            m_socket.waitForReadyRead(50);
            m_received += m_socket.readAll().size();
        }
        return m_received > 0;
    }

private:
    QTcpSocket m_socket;
    qint64 m_received = 0;
};

qint64 file_size(const QString& path)
{
    return QFileInfo(path).size();
}

QString read_log(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The occurrences the log tells of one kind: its lines in full (those that contain `line`, unless
// it is empty) and the counts of its count lines ("<key>: 1,234 more since the last warning").
qint64 told(const QString& log, const QString& line, const QString& key)
{
    const QRegularExpression count(QRegularExpression::escape(key) +
                                   QStringLiteral(": ([0-9,]+) more since the last warning"));
    qint64 sum = 0;
    for (const QString& l : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = count.match(l);
        if (m.hasMatch())
            sum += m.captured(1).remove(QLatin1Char(',')).toLongLong();
        else if (!line.isEmpty() && l.contains(line))
            ++sum;
    }
    return sum;
}

// Lines in full that a rated warning may tell in `elapsed_ms`: one per interval begun.
qint64 lines_allowed(qint64 elapsed_ms)
{
    return 2 + elapsed_ms / INTERVAL_MS;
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
        qint64 sent = 0;
        if (c.websocket) {
            RawWebSocket ws;
            ASSERT_TRUE(ws.open(m_ws));
            // The flood's time from the upgrade on, and at least a few requests on a busy machine.
            clock.start();
            while ((clock.elapsed() < FLOOD_MS || sent < 3) && clock.elapsed() < REPLY_DEADLINE_MS && ws.send(c.request)) {
                ++sent;
                m_daemon->output();
            }
            EXPECT_TRUE(ws.waitReceived(REPLY_DEADLINE_MS));
        } else {
            clock.start();
            LoginFlood flood(m_tcp, "127.0.0.1", 2, [&](qint64) { return c.request; }, c.replies);
            // The flood's time, and on a busy machine as long as its first replies take (a batch of
            // 20,000 entries may need seconds for one).
            while (clock.elapsed() < FLOOD_MS || (flood.replies() < 2 && clock.elapsed() < REPLY_DEADLINE_MS)) {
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
        QStringLiteral("Client authentication failed from 127\\.0\\.0\\.1: "),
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

// A logged-in reader's calls that find nothing, from one connection: each kind told once per
// interval with its count, the log and the console small.
TEST_F(LogFlood, ReadersRefusedCallsAreToldOncePerIntervalWithTheirCounts)
{
    const QString plugins = buildDir() + QStringLiteral("/tests/plugins");
    m_daemon->writeConfig({plugins + QStringLiteral("/test_feed.so"), QStringLiteral("ox_conf"), QStringLiteral("ox_sess"),
                           QStringLiteral("ox_sock"), QStringLiteral("ox_ct"), QStringLiteral("ox_monitor"),
                           QStringLiteral("kite_db")},
                          {QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcp),
                           QStringLiteral("codetracing.path=%1/ct").arg(m_dir.path()),
                           QStringLiteral("log_file=%1").arg(logPath()), QStringLiteral("log_verbosity_level=2")});
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    JsonLineClient reader;
    ASSERT_TRUE(reader.connect_tcp(m_tcp));
    ASSERT_TRUE(reader.login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).contains("result"));

    struct Case {
        QByteArray method;
        QByteArray params;
        QString line; // as the log tells the first one
        QString key;  // its count line's
    };
    const Case cases[] = {
        {"kiteh.get_request", R"({"request_id":999999})", QStringLiteral("Unknown request ID 999999"),
         QStringLiteral("Unknown request ID \u2026")},
        {"kiteh.get_requests", R"({"filter":{"bogus":1}})", QStringLiteral("Invalid 'filter' 'bogus'"),
         QStringLiteral("Invalid 'filter' '\u2026'")},
        {"kiteh.delete_request", R"({"request_id":999999})", QStringLiteral("No Kite request with ID 999999"),
         QStringLiteral("No Kite request with ID \u2026")},
        {"ct.get_trace", R"({"request_id":999999})",
         QStringLiteral("No processed Code Trace found for the request with ID 999999"),
         QStringLiteral("No processed Code Trace found for the request with ID \u2026")},
        {"mon.get_event", R"({"event_id":999999})", QStringLiteral("Unknown event ID 999999"),
         QStringLiteral("Unknown event ID \u2026")},
    };
    constexpr int round_calls = 50;
    std::vector<qint64> sent(std::size(cases)), elapsed(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method.toStdString());
        const qint64 log_before = file_size(logPath());
        const qsizetype console_before = m_daemon->output().size();
        const QByteArray round =
            QByteArray("{\"id\":1,\"method\":\"" + c.method + "\",\"params\":" + c.params + "}\n\n").repeated(round_calls);
        QElapsedTimer clock;
        clock.start();
        while (sent[i] < FLOOD_COUNT / 4 && clock.elapsed() < FLOOD_LIMIT_MS) {
            reader.write(round);
            for (int k = 0; k < round_calls; ++k)
                ASSERT_FALSE(reader.next(60000).isEmpty()) << "no reply after " << sent[i];
            sent[i] += round_calls;
            m_daemon->output();
        }
        elapsed[i] = clock.elapsed();
        const qint64 log_growth = file_size(logPath()) - log_before;
        const qint64 console_growth = m_daemon->output().size() - console_before;
        EXPECT_LT(log_growth, BOUND_BYTES);
        EXPECT_LT(console_growth, BOUND_BYTES);
        std::cout << "[ figures  ] " << c.method.toStdString() << ": " << sent[i] << " calls answered, log "
                  << log_growth << " bytes, console " << console_growth << " bytes\n";
    }

    // The last counts are told at the stop.
    m_daemon->stop();
    const QString log = read_log(logPath());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method.toStdString());
        qint64 full = 0;
        for (const QString& l : log.split(QLatin1Char('\n')))
            full += l.contains(c.line) && !l.contains(QLatin1String("more since the last warning")) ? 1 : 0;
        EXPECT_GE(full, 1);
        EXPECT_LE(full, lines_allowed(elapsed[i]));
        EXPECT_EQ(told(log, c.line, c.key), sent[i]);
    }
}

// A logged-in client's refused job-queue calls, each with a value of its own (an ID, a name): each
// kind of refusal is told once per interval, with its count, and every call still has its refusal.
TEST_F(LogFlood, RefusedJobQueueCallsAreToldOncePerIntervalWithTheirCounts)
{
    m_daemon->writeConfig({QStringLiteral("ox_conf"), QStringLiteral("ox_sess"), QStringLiteral("ox_sock"),
                           QStringLiteral("ox_jq")},
                          {QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcp),
                           QStringLiteral("log_file=%1").arg(logPath()), QStringLiteral("log_verbosity_level=2")});
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    JsonLineClient client;
    ASSERT_TRUE(client.connect_tcp(m_tcp));
    ASSERT_TRUE(client.login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).contains("result"));

    struct Case {
        QByteArray method;
        const char* params; // "%1" takes the call's number
        QString line;       // the start of each refusal's line, and of its reply's message
        QString key;        // its count line's
    };
    const Case cases[] = {
        {"jq.get_job", R"({"id":%1})", QStringLiteral("No job with the ID value 1"),
         QStringLiteral("No job with the ID value \u2026")},
        {"jq.get_queue", R"({"queue":"absent-%1"})", QStringLiteral("No queue with the name 'absent-"),
         QStringLiteral("No queue with the \u2026")},
        {"jq.get_job", R"({"id":"x%1"})", QStringLiteral("Invalid 'id' element value 'x"),
         QStringLiteral("Invalid 'id' element value '\u2026'; expected a numeric value")},
    };
    constexpr int round_calls = 50;
    std::vector<qint64> sent(std::size(cases)), elapsed(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method.toStdString() + " " + c.params);
        const qint64 log_before = file_size(logPath());
        const qsizetype console_before = m_daemon->output().size();
        QElapsedTimer clock;
        clock.start();
        while (sent[i] < FLOOD_COUNT && clock.elapsed() < FLOOD_LIMIT_MS) {
            QByteArray round;
            for (int k = 0; k < round_calls; ++k)
                round += "{\"id\":1,\"method\":\"" + c.method + "\",\"params\":" +
                         QString::fromLatin1(c.params).arg(1000000 + sent[i] + k).toUtf8() + "}\n\n";
            client.write(round);
            for (int k = 0; k < round_calls; ++k) {
                const QJsonObject reply = client.next(60000);
                ASSERT_TRUE(reply.value("error").toObject().value("message").toString().startsWith(c.line))
                    << "call " << sent[i] + k << ": " << QJsonDocument(reply).toJson().toStdString();
            }
            sent[i] += round_calls;
            m_daemon->output();
        }
        elapsed[i] = clock.elapsed();
        const qint64 log_growth = file_size(logPath()) - log_before;
        const qint64 console_growth = m_daemon->output().size() - console_before;
        EXPECT_LT(log_growth, BOUND_BYTES);
        EXPECT_LT(console_growth, BOUND_BYTES);
        std::cout << "[ figures  ] " << c.method.toStdString() << " " << c.params << ": " << sent[i]
                  << " calls refused, log " << log_growth << " bytes, console " << console_growth << " bytes\n";
    }

    // The last counts are told at the stop.
    m_daemon->stop();
    const QString log = read_log(logPath());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method.toStdString() + " " + c.params);
        qint64 full = 0;
        for (const QString& l : log.split(QLatin1Char('\n')))
            full += l.contains(c.line) && !l.contains(QLatin1String("more since the last warning")) ? 1 : 0;
        EXPECT_GE(full, 1);
        EXPECT_LE(full, lines_allowed(elapsed[i]));
        EXPECT_EQ(told(log, c.line, c.key), sent[i]);
    }
}

// WebSocket connections refused for their origin, and closed for an unmasked frame: each address
// told once per interval for each, with its count.
TEST_F(LogFlood, RefusedAndClosedWebSocketConnectionsAreToldOncePerIntervalByAddress)
{
    m_daemon->writeConfig(directives());
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

    const QByteArray handshake = QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(m_ws) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // An unmasked text frame of two bytes: a client must mask its frames.
    const QByteArray unmasked("\x81\x02hi", 4);
    struct Case {
        const char* name;
        QByteArray request;
        QString line;
        QString key;
    };
    const Case cases[] = {
        {"refused", handshake + "Origin: http://elsewhere.example\r\n\r\n",
         QStringLiteral(" refused: origin 'http://elsewhere.example' is not allowed"),
         QStringLiteral("Websocket clients refused from 127.0.0.1")},
        {"closed", handshake + "\r\n" + unmasked, QStringLiteral(" closed: "),
         QStringLiteral("Websocket clients closed from 127.0.0.1")},
    };
    std::vector<qint64> sent(std::size(cases)), elapsed(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const qint64 log_before = file_size(logPath());
        const qsizetype console_before = m_daemon->output().size();
        QElapsedTimer clock;
        clock.start();
        while (sent[i] < FLOOD_COUNT / 10 && clock.elapsed() < FLOOD_LIMIT_MS) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_ws);
            ASSERT_TRUE(socket.waitForConnected(10000));
            socket.write(c.request);
            ASSERT_TRUE(closedByServer(socket, 30000)) << "after " << sent[i];
            ++sent[i];
            m_daemon->output();
        }
        elapsed[i] = clock.elapsed();
        const qint64 log_growth = file_size(logPath()) - log_before;
        const qint64 console_growth = m_daemon->output().size() - console_before;
        EXPECT_LT(log_growth, BOUND_BYTES);
        EXPECT_LT(console_growth, BOUND_BYTES);
        std::cout << "[ figures  ] " << c.name << ": " << sent[i] << " connections, log " << log_growth
                  << " bytes, console " << console_growth << " bytes\n";
    }

    m_daemon->stop();
    const QString log = read_log(logPath());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QString line = QStringLiteral("Websocket client 127.0.0.1:");
        qint64 full = 0;
        for (const QString& l : log.split(QLatin1Char('\n')))
            full += l.contains(line) && l.contains(c.line) ? 1 : 0;
        EXPECT_GE(full, 1);
        EXPECT_LE(full, lines_allowed(elapsed[i]));
        EXPECT_EQ(full + told(log, QString(), c.key), sent[i]);
    }
}

// Clients from many addresses, one connection each: each connection sends its request, reads the
// reply (up to `end`), `per_connection` times, and closes; `in_flight` at a time, the addresses in turn.
class AddressFlood
{
public:
    struct Exchange {
        QByteArray request;
        QByteArray end;
        int per_connection;
    };

    // A wrong password of one name: after the first failures the name is paused and then locked,
    // and its further logins fail without a password check, as fast as an attacker can send them.
    // Twice from each address: its failures come in pairs.
    static Exchange failed_logins()
    {
        return {QByteArrayLiteral(
                    "{\"id\":1,\"method\":\"session.create\",\"params\":{\"user\":\"admin\",\"token\":\"nope\"}}\n\n"),
                QByteArrayLiteral("\n\n"), 2};
    }

    // A WebSocket upgrade from an origin the daemon does not allow: refused with 403 and closed.
    static Exchange refused_upgrades(quint16 port)
    {
        return {QByteArrayLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n\r\n",
                QByteArrayLiteral("\r\n\r\n"), 1};
    }

    AddressFlood(quint16 port, int addresses, int in_flight, Exchange exchange = failed_logins())
        : m_port(port), m_addresses(addresses), m_exchange(std::move(exchange))
    {
        m_thread = std::thread([this, in_flight] { run(in_flight); });
    }
    ~AddressFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    qint64 replies() const { return m_replies; }

    static QByteArray address(int i) { return QStringLiteral("127.%1.%2.1").arg(10 + i / 250).arg(i % 250).toLatin1(); }

private:
    struct Conn {
        int fd = -1;
        QByteArray got;
        int answered = 0;
    };

    bool send_request(int fd) const
    {
        const QByteArray& text = m_exchange.request;
        return ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) == text.size();
    }

    int open(int i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, address(i).constData(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(m_port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 || !send_request(fd)) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    void run(int in_flight)
    {
        std::vector<Conn> conns(static_cast<size_t>(in_flight));
        std::vector<pollfd> fds(conns.size());
        int next = 0;
        char buffer[4096];
        while (!m_stop) {
            for (size_t k = 0; k < conns.size(); ++k) {
                if (conns[k].fd < 0) {
                    conns[k].fd = open(next);
                    conns[k].got.clear();
                    conns[k].answered = 0;
                    next = (next + 1) % m_addresses;
                }
                fds[k] = pollfd{conns[k].fd, POLLIN, 0};
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 100) <= 0)
                continue;
            for (size_t k = 0; k < conns.size(); ++k) {
                Conn& c = conns[k];
                if (c.fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    c.got.append(buffer, n);
                const qsizetype end = c.got.indexOf(m_exchange.end);
                if (n > 0 && end < 0)
                    continue;
                if (end >= 0) {
                    ++m_replies;
                    c.got.remove(0, end + m_exchange.end.size());
                    if (++c.answered < m_exchange.per_connection && send_request(c.fd))
                        continue;
                }
                ::close(c.fd);
                c.fd = -1;
            }
        }
        for (Conn& c : conns)
            if (c.fd >= 0)
                ::close(c.fd);
    }

    const quint16 m_port;
    const int m_addresses;
    const Exchange m_exchange;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_replies{0};
    std::thread m_thread;
};

// What the log tells of one rated warning keyed by address: its lines in full (those that contain
// `full`), its count lines for one address ("<what> from <address>: N more since the last warning"),
// and the interval's count lines past its lines, for all addresses and for one of them. A warning
// that serves many kinds names each by its key ("Warnings of K keys: N more since the last warning;
// most '<what> from <address>' (n), ..."), one of one kind by the address ("<what>: N more since the
// last warning, from K keys; most from '<address>' (n), ...").
struct AddressLines {
    qint64 full = 0;
    qint64 count_lines = 0;
    qint64 counted = 0;
    qint64 mine = 0;
    qint64 mine_in_full = 0;

    AddressLines(const QString& log, const QString& what, bool of_kinds, const QString& full_text,
                 const QString& address, const QString& my_full_text)
    {
        const QRegularExpression by_address(QRegularExpression::escape(what) +
                                            QStringLiteral(" from (\\S+): ([0-9,]+) more since the last warning$"));
        const QRegularExpression pooled(
            of_kinds ? QStringLiteral("Warnings of [^:]+: ([0-9,]+) more since the last warning; most (.*)$")
                     : QRegularExpression::escape(what) +
                           QStringLiteral(": ([0-9,]+) more since the last warning, from [^;]+; most from (.*)$"));
        const QString my_name = of_kinds ? what + QStringLiteral(" from ") + address : address;
        const QRegularExpression named(QStringLiteral("'([^']*)' \\(([0-9,]+)\\)"));
        const auto number = [](QString text) { return text.remove(QLatin1Char(',')).toLongLong(); };
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            if (const QRegularExpressionMatch m = by_address.match(line); m.hasMatch()) {
                ++count_lines;
                counted += number(m.captured(2));
                mine += m.captured(1) == address ? number(m.captured(2)) : 0;
            } else if (const QRegularExpressionMatch p = pooled.match(line); p.hasMatch()) {
                counted += number(p.captured(1));
                for (auto it = named.globalMatch(p.captured(2)); it.hasNext();) {
                    const QRegularExpressionMatch n = it.next();
                    mine += n.captured(1) == my_name ? number(n.captured(2)) : 0;
                }
            } else if (line.contains(full_text)) {
                ++full;
                if (line.contains(my_full_text)) {
                    ++mine;
                    ++mine_in_full;
                }
            }
        }
    }
};

// Failed logins, and WebSocket upgrades refused, from 1,100 and from 5,000 addresses in turn (more
// than a rated warning's table holds), beside a guesser on another address that fails more often than
// any of them: the log stays small, the warning's lines in full and its count lines for one address
// stay within their bound per interval, every one is counted, and each of the guesser's is counted
// under its address, in a line of its own or named in the interval's count.
struct ManyAddresses {
    const char* name;
    bool websocket;
    int addresses;
};

class LogFloodFromManyAddresses : public LogFlood, public ::testing::WithParamInterface<ManyAddresses>
{
};

TEST_P(LogFloodFromManyAddresses, LeavesTheLogSmallAndCountsTheGuesserUnderItsAddress)
{
    const ManyAddresses& c = GetParam();
    // Interleaved with the flood, each after some of its replies: more than any flooding address.
    constexpr int guesses = 60;
    constexpr int between = 10;
    const QString guesser = QStringLiteral("127.9.9.9");
    m_daemon->writeConfig(directives());
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    const qint64 log_before = file_size(logPath());

    const AddressFlood::Exchange exchange =
        c.websocket ? AddressFlood::refused_upgrades(m_ws) : AddressFlood::failed_logins();
    QElapsedTimer clock;
    clock.start();
    qint64 flooded = 0;
    int failed = 0;
    {
        AddressFlood flood(c.websocket ? m_ws : m_tcp, c.addresses, 32, exchange);
        JsonLineClient logins;
        if (!c.websocket) {
            ASSERT_TRUE(logins.connect_tcp(m_tcp, QHostAddress(guesser)));
        }
        for (int i = 0; i < guesses; ++i) {
            if (c.websocket) {
                QTcpSocket socket;
                ASSERT_TRUE(socket.bind(QHostAddress(guesser)));
                socket.connectToHost(QHostAddress::LocalHost, m_ws);
                ASSERT_TRUE(socket.waitForConnected(30000)) << i;
                socket.write(exchange.request);
                QByteArray answer;
                ASSERT_TRUE(waitFor([&] {
                    socket.waitForReadyRead(20);
                    answer += socket.readAll();
                    return answer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
                }, 60000)) << i;
                failed += answer.startsWith("HTTP/1.1 403") ? 1 : 0;
            } else {
                const QJsonObject reply = logins.call(QStringLiteral("session.create"),
                                                      QJsonObject{{"user", QStringLiteral("guess%1").arg(i)},
                                                                  {"token", QStringLiteral("wrong-%1").arg(i)}},
                                                      60000);
                ASSERT_FALSE(reply.isEmpty()) << i;
                failed += reply.contains("error") ? 1 : 0;
            }
            const qint64 mark = flood.replies();
            ASSERT_TRUE(waitFor([&] { m_daemon->output(); return flood.replies() >= mark + between; }, 60000));
        }
        // Every flooding address has been seen: the warning has seen far more addresses than its table holds.
        ASSERT_TRUE(waitFor([&] {
            m_daemon->output();
            return flood.replies() >= qint64(exchange.per_connection) * c.addresses;
        }, 120000)) << flood.replies() << " replies";
        flooded = flood.replies();
    }
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(failed, guesses);

    // The counts of the last interval are told at the stop.
    m_daemon->stop();
    const qint64 log_growth = file_size(logPath()) - log_before;
    std::cout << "[ figures  ] " << c.name << ": " << flooded << " from " << c.addresses << " addresses and "
              << guesses << " from the guesser in " << elapsed << " ms, log " << log_growth << " bytes\n";
    EXPECT_LT(log_growth, BOUND_BYTES);

    const QString log = read_log(logPath());
    const AddressLines lines =
        c.websocket ? AddressLines(log, QStringLiteral("Websocket clients refused"), true,
                                   QStringLiteral(" refused: origin "), guesser,
                                   QStringLiteral("Websocket client ") + guesser + QLatin1Char(':'))
                    : AddressLines(log, QStringLiteral("Client authentication failed"), false,
                                   QStringLiteral("Client authentication failed: user="), guesser,
                                   QStringLiteral("peer=") + guesser + QLatin1Char(':'));
    // The interval's lines (in full, or one address's count), whatever the number of addresses.
    EXPECT_LE(lines.full + lines.count_lines, LINES_PER_INTERVAL * lines_allowed(elapsed));
    // Every one counted; those of the guesser under its address.
    EXPECT_GE(lines.full + lines.counted, flooded + guesses);
    EXPECT_EQ(lines.mine, guesses);
    EXPECT_LE(lines.mine_in_full, lines_allowed(elapsed));
}

INSTANTIATE_TEST_SUITE_P(, LogFloodFromManyAddresses,
                         ::testing::Values(ManyAddresses{"FailedLogins1100", false, 1100},
                                           ManyAddresses{"FailedLogins5000", false, 5000},
                                           ManyAddresses{"RefusedUpgrades1100", true, 1100},
                                           ManyAddresses{"RefusedUpgrades5000", true, 5000}),
                         [](const ::testing::TestParamInfo<ManyAddresses>& test) { return test.param.name; });

} // namespace
