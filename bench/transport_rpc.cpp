// JSON-RPC round trips per second through orreryd's transports: session.version over the local
// socket (line protocol, system sessions) and over WebSocket (temporary sessions), with 1 and with
// 16 concurrent clients. Each client waits for its reply before sending the next call.
//   transport_rpc [-d seconds per run (3)]

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const QByteArray CALL = R"({"jsonrpc":"2.0","id":1,"method":"session.version"})";

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

template <typename Socket> QByteArray readLine(Socket& socket)
{
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(5000))
            return {};
    return socket.readLine();
}

template <typename Socket> bool readExactly(Socket& socket, char* out, qint64 size)
{
    while (socket.bytesAvailable() < size)
        if (!socket.waitForReadyRead(5000))
            return false;
    return socket.read(out, size) == size;
}

// The local socket: greeting, IDENT as this process's account, JSONRPC, then call after call.
class LocalClient
{
public:
    bool open(const QString& path, const QByteArray& user)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000) || !readLine(m_socket).startsWith("READY "))
            return false;
        m_socket.write("IDENT " + user + "\nJSONRPC\n");
        return readLine(m_socket) == "ACK\n" && readLine(m_socket).startsWith("SID ");
    }
    bool call()
    {
        m_socket.write(CALL + "\n\n");
        return readLine(m_socket).startsWith("{\"id\":1,") && readLine(m_socket) == "\n";
    }

private:
    QLocalSocket m_socket;
};

// A minimal WebSocket client on a blocking TCP socket: masked text frames out, plain frames in.
class WsClient
{
public:
    bool open(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000))
            return false;
        QByteArray nonce(16, Qt::Uninitialized);
        for (char& c : nonce)
            c = char(QRandomGenerator::global()->bounded(256));
        m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: " +
                       nonce.toBase64() + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const QByteArray status = readLine(m_socket);
        if (!status.contains(" 101 "))
            return false;
        for (QByteArray line = readLine(m_socket); line != "\r\n"; line = readLine(m_socket))
            if (line.isEmpty())
                return false;
        return true;
    }
    bool call()
    {
        QByteArray frame;
        frame.append(char(0x81));
        frame.append(char(0x80 | CALL.size())); // below 126 bytes
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < CALL.size(); ++i)
            frame.append(char(CALL[i] ^ mask[i % 4]));
        m_socket.write(frame);

        char head[2];
        if (!readExactly(m_socket, head, 2) || (head[0] & 0x0F) != 1)
            return false;
        quint64 size = quint8(head[1]) & 0x7F;
        if (size == 126) {
            unsigned char ext[2];
            if (!readExactly(m_socket, reinterpret_cast<char*>(ext), 2))
                return false;
            size = (quint64(ext[0]) << 8) | ext[1];
        }
        QByteArray payload(qsizetype(size), Qt::Uninitialized);
        return readExactly(m_socket, payload.data(), qint64(size)) && payload.startsWith("{\"id\":1,");
    }

private:
    QTcpSocket m_socket;
};

// Every client in its own thread; round trips per second over all of them.
template <typename Client>
double drive(int clients, int seconds, const std::function<bool(Client&)>& open, bool* complete)
{
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            Client client;
            const bool opened = open(client);
            ++ready;
            while (!go)
                std::this_thread::yield();
            if (!opened) {
                failed = true;
                return;
            }
            const auto until = Clock::now() + std::chrono::seconds(seconds);
            long done = 0;
            while (Clock::now() < until) {
                if (!client.call()) {
                    failed = true;
                    break;
                }
                ++done;
            }
            calls += done;
        });
    }
    while (ready < clients)
        std::this_thread::yield();
    const auto begin = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    *complete = !failed;
    return double(calls) / std::chrono::duration<double>(Clock::now() - begin).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-d") == 0)
            seconds = std::max(1, std::atoi(argv[++i]));

    QTemporaryDir dir;
    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    const QString socketPath = dir.filePath(QStringLiteral("orreryd.sock"));
    const quint16 wsPort = freePort();
    const QStringList lines = {
        QStringLiteral("cache_dir=%1/cache").arg(dir.path()),
        QStringLiteral("tmp_dir=%1/tmp").arg(dir.path()),
        QStringLiteral("database.path=%1/db").arg(dir.path()),
        QStringLiteral("extensions_dir=%1/lib/orrery/extensions").arg(build),
        QStringLiteral("extension=%1/tests/plugins/test_conf.so").arg(build),
        QStringLiteral("extension=ox_sess"),
        QStringLiteral("extension=ox_sock"),
        QStringLiteral("extension=ox_ws"),
        QStringLiteral("socket.listen=%1").arg(socketPath),
        QStringLiteral("websocket.interface=127.0.0.1:%1").arg(wsPort),
    };
    QFile config(dir.filePath(QStringLiteral("orreryd.ini")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    for (const QString& l : lines)
        config.write(QStringLiteral("orreryd.%1\n").arg(l).toUtf8());
    config.close();

    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), config.fileName());
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(build + QStringLiteral("/bin/orreryd"), {QStringLiteral("-v")});
    daemon.waitForStarted();
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (!output.contains("Running orreryd")) {
        if (daemon.state() != QProcess::Running || clock.elapsed() > 30000) {
            std::fprintf(stderr, "orreryd did not start:\n%s\n", output.constData());
            return 1;
        }
        daemon.waitForReadyRead(100);
        output += daemon.readAll();
    }

    const passwd* pw = ::getpwuid(::geteuid());
    const QByteArray user = pw ? QByteArray(pw->pw_name) : QByteArray("root");
    std::printf("JSON-RPC round trips per second (session.version), %d s per run\n", seconds);
    bool allComplete = true;
    for (const int clients : {1, 16}) {
        bool complete = false;
        const double local = drive<LocalClient>(
            clients, seconds, [&](LocalClient& c) { return c.open(socketPath, user); }, &complete);
        allComplete &= complete;
        std::printf("  local socket, %2d client(s): %10.0f /s%s\n", clients, local, complete ? "" : " (failures)");
        daemon.readAll();
        const double ws = drive<WsClient>(clients, seconds, [&](WsClient& c) { return c.open(wsPort); }, &complete);
        allComplete &= complete;
        std::printf("  websocket,    %2d client(s): %10.0f /s%s\n", clients, ws, complete ? "" : " (failures)");
        daemon.readAll();
    }
    daemon.terminate();
    daemon.waitForFinished(15000);
    return allComplete ? 0 : 2;
}
