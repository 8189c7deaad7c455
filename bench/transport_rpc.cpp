// JSON-RPC round trips per second through orreryd's transports: session.version over the local
// socket (line protocol, system sessions), over TCP and over WebSocket (temporary sessions), with 1
// and with 16 concurrent clients. Each client waits for its reply before sending the next call.
// The floor of the line transports is a bare epoll server in a process of its own, like the daemon:
// one thread, the same greeting and framing (lines, a message ended by an empty line), the daemon's
// reply written as a fixed text, no JSON. It runs before and after the daemon's run of each row, so
// that a drift of the machine's load falls on both sides of the ratio. Each line transport's row
// also gives the server's CPU time per call (daemon and floor), which a loaded machine disturbs less
// than the rates.
// Then the never-read flood: 40 TCP connections from 40 loopback addresses send batches of 5,000
// session.version without reading their replies (reconnecting when closed), while another caller
// on the local socket makes one call after another; its latencies (p50, p99, max) after the flood's
// first second against the same caller's without the flood, in the same run, then the same caller's
// in the flood's first 5 s, and the daemon's peak and final memory.
//   transport_rpc [-d seconds per run (3)] [-f seconds of flood (20; 0: none)]

#include "bench_daemon.h"
#include "bench_options.h"
#include "../tests/tools/never_read_flood.h"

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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const QByteArray CALL = R"({"jsonrpc":"2.0","id":1,"method":"session.version"})";
// The daemon's answer to CALL, which the floor writes as it is.
const char* const REPLY = "{\"id\":1,\"result\":{\"major\":1,\"minor\":15}}\n\n";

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

// TCP: a temporary session from the first byte, which may call session.version without a login.
class TcpClient
{
public:
    bool open(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(5000);
    }
    bool call()
    {
        m_socket.write(CALL + "\n\n");
        return readLine(m_socket).startsWith("{\"id\":1,") && readLine(m_socket) == "\n";
    }

private:
    QTcpSocket m_socket;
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

// The floor: one epoll thread serving a listening local socket and a listening TCP socket. Local
// connections get the greeting and answer IDENT and JSONRPC as the daemon does; then, as on TCP, a
// non-empty line opens a message and the empty line after it is answered with REPLY. The answers
// to what one read brought are written at once.
class Floor
{
public:
    Floor(const QString& path, quint16 port)
    {
        const int local = listenLocal(path);
        const int tcp = listenTcp(port);
        if (local < 0 || tcp < 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            serve(local, tcp);
            ::_exit(0);
        }
        ::close(local);
        ::close(tcp);
    }
    ~Floor()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }
    qint64 pid() const { return m_pid; }

private:
    struct Connection {
        bool local = false;
        bool rpc = false;
        bool pending = false; // a message line has come, its empty line not yet
        std::string input;
    };

    static int listenLocal(const QString& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        ::unlink(name.constData()); // the previous floor's
        std::memcpy(address.sun_path, name.constData(), std::min(sizeof(address.sun_path) - 1, size_t(name.size())));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0)
            return -1;
        return fd;
    }
    static int listenTcp(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0)
            return -1;
        return fd;
    }

    // The lines of one read; what they answer goes to out.
    static void take(Connection& c, std::string& out)
    {
        size_t start = 0;
        for (size_t end; (end = c.input.find('\n', start)) != std::string::npos; start = end + 1) {
            size_t first = start, last = end;
            while (first < last && std::isspace(static_cast<unsigned char>(c.input[first])))
                ++first;
            while (last > first && std::isspace(static_cast<unsigned char>(c.input[last - 1])))
                --last;
            if (!c.rpc) {
                const std::string line = c.input.substr(first, last - first);
                if (line.rfind("IDENT ", 0) == 0)
                    out += "ACK\n";
                else if (line == "JSONRPC") {
                    out += "SID floor\n";
                    c.rpc = true;
                }
                continue;
            }
            if (first < last)
                c.pending = true;
            else if (c.pending) {
                out += REPLY;
                c.pending = false;
            } else
                out += "\n";
        }
        c.input.erase(0, start);
    }

    static void serve(int local, int tcp)
    {
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        for (const int fd : {local, tcp}) {
            event.data.fd = fd;
            ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
        }
        std::unordered_map<int, Connection> connections;
        epoll_event ready[64];
        char buffer[65536];
        std::string out;
        for (;;) {
            const int n = ::epoll_wait(poll, ready, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == local || fd == tcp) {
                    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (client < 0)
                        continue;
                    Connection& c = connections[client];
                    c.local = fd == local;
                    c.rpc = !c.local;
                    if (c.local) {
                        const char greeting[] = "READY Orrery floor\n";
                        (void)!::write(client, greeting, sizeof(greeting) - 1);
                    }
                    event.data.fd = client;
                    ::epoll_ctl(poll, EPOLL_CTL_ADD, client, &event);
                    continue;
                }
                const ssize_t got = ::read(fd, buffer, sizeof(buffer));
                if (got <= 0) {
                    if (got < 0 && errno == EAGAIN)
                        continue;
                    ::close(fd);
                    connections.erase(fd);
                    continue;
                }
                Connection& c = connections[fd];
                c.input.append(buffer, size_t(got));
                out.clear();
                take(c, out);
                // Replies are small; the client reads each before it sends again.
                if (!out.empty())
                    (void)!::write(fd, out.data(), out.size());
            }
        }
    }

    pid_t m_pid = -1;
};

// The CPU time (user and system) that a process has used so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Every client in its own thread; round trips per second over all of them.
template <typename Client>
double drive(int clients, int seconds, const std::function<bool(Client&)>& open, bool* complete, long* made = nullptr)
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
    if (made)
        *made = calls;
    return double(calls) / std::chrono::duration<double>(Clock::now() - begin).count();
}

// A figure of /proc/<pid>/status in MiB, such as "VmHWM".
long statusMib(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}

// One caller's latencies in ms over the time, sorted; empty when a call failed. Calls begun in the
// first `skip` seconds are left out; those begun in the first `early` seconds (skipped or not) also
// go, sorted, to `first`.
std::vector<double> latencies(const QString& path, const QByteArray& user, int seconds, int skip = 0, int early = 0,
                              std::vector<double>* first = nullptr)
{
    LocalClient client;
    std::vector<double> taken;
    if (!client.open(path, user))
        return taken;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        const auto begin = Clock::now();
        if (!client.call())
            return {};
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (begin >= start + std::chrono::seconds(skip))
            taken.push_back(ms);
        if (first && begin < start + std::chrono::seconds(early))
            first->push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(taken.begin(), taken.end());
    if (first)
        std::sort(first->begin(), first->end());
    return taken;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 3;
    int flood_seconds = 20;
    benchopt::parse(argc, argv, "usage: transport_rpc [-d seconds per run (3)] [-f seconds of flood (20; 0: none)]",
                    {benchopt::integer("-d", seconds), benchopt::integer("-f", flood_seconds, 0)});
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    const QString socketPath = dir.filePath(QStringLiteral("orreryd.sock"));
    const QString floorPath = dir.filePath(QStringLiteral("floor.sock"));
    const quint16 wsPort = freePort();
    const quint16 tcpPort = freePort();
    const quint16 floorPort = freePort();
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
        QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpPort),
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
    if (!benchdaemon::start(daemon, build, env, 30000))
        return 1;

    const passwd* pw = ::getpwuid(::geteuid());
    const QByteArray user = pw ? QByteArray(pw->pw_name) : QByteArray("root");
    std::printf("JSON-RPC round trips per second (session.version), %d s per run; floor: bare epoll server, "
                "same framing, before and after\n",
                seconds);
    bool allComplete = true;
    // The floor's two runs around the daemon's one; the ratio is the daemon's rate to their mean.
    // Beside the rates, the server's CPU time per call, which a loaded machine disturbs less.
    const auto row = [&](const char* name, int clients, const std::function<double(bool, bool*, long*)>& run) {
        bool complete = false, floorComplete = false, floorCompleteAgain = false;
        double floor = 0, floorCpu = 0;
        long calls = 0, floorCalls = 0;
        const auto floorRun = [&](bool* done) {
            Floor server(floorPath, floorPort);
            if (!server.running())
                return 0.0;
            long made = 0;
            const double rate = run(true, done, &made);
            floorCpu += cpuSeconds(server.pid());
            floorCalls += made;
            return rate;
        };
        floor = floorRun(&floorComplete);
        const double cpuBefore = cpuSeconds(daemon.processId());
        const double rate = run(false, &complete, &calls);
        const double cpu = cpuSeconds(daemon.processId()) - cpuBefore;
        daemon.readAll();
        floor = (floor + floorRun(&floorCompleteAgain)) / 2;
        allComplete &= complete && floorComplete && floorCompleteAgain;
        std::printf("  %-13s %2d client(s): %8.0f /s  floor %8.0f /s  ratio %.2f   CPU per call %5.1f us, floor %5.1f us%s\n",
                    name, clients, rate, floor, floor > 0 ? rate / floor : 0.0, calls > 0 ? cpu * 1e6 / double(calls) : 0.0,
                    floorCalls > 0 ? floorCpu * 1e6 / double(floorCalls) : 0.0,
                    complete && floorComplete && floorCompleteAgain ? "" : " (failures)");
    };
    // A second of calls first: the first run after the start measured low.
    bool warm = false;
    drive<LocalClient>(1, 1, [&](LocalClient& c) { return c.open(socketPath, user); }, &warm);
    drive<TcpClient>(1, 1, [&](TcpClient& c) { return c.open(tcpPort); }, &warm);
    daemon.readAll();
    for (const int clients : {1, 16}) {
        row("local socket,", clients, [&](bool toFloor, bool* complete, long* calls) {
            const QString& path = toFloor ? floorPath : socketPath;
            return drive<LocalClient>(
                clients, seconds, [&](LocalClient& c) { return c.open(path, user); }, complete, calls);
        });
        row("tcp,", clients, [&](bool toFloor, bool* complete, long* calls) {
            const quint16 port = toFloor ? floorPort : tcpPort;
            return drive<TcpClient>(clients, seconds, [&](TcpClient& c) { return c.open(port); }, complete, calls);
        });
    }
    for (const int clients : {1, 16}) {
        bool complete = false;
        const double ws = drive<WsClient>(clients, seconds, [&](WsClient& c) { return c.open(wsPort); }, &complete);
        allComplete &= complete;
        std::printf("  %-13s %2d client(s): %10.0f /s%s\n", "websocket,", clients, ws, complete ? "" : " (failures)");
        daemon.readAll();
    }
    if (flood_seconds > 0) {
        const auto quiet = latencies(socketPath, user, 3);
        std::atomic<bool> stop{false};
        NeverReadFlood::Counts counts;
        std::thread flooding([&] { NeverReadFlood::run(40, tcpPort, NeverReadFlood::batch(5000), stop, counts); });
        // The first second fills the connections' bounds: the caller's figures are of the calls
        // after it, and apart, of its calls in the flood's first 5 s.
        std::vector<double> busy, start;
        std::atomic<bool> measured{false};
        std::thread caller([&] {
            busy = latencies(socketPath, user, 1 + flood_seconds, 1, 5, &start);
            measured = true;
        });
        // The daemon's log lines are read meanwhile: a full pipe would stop it.
        while (!measured) {
            daemon.waitForReadyRead(100);
            daemon.readAll();
        }
        caller.join();
        const long peak = statusMib(daemon.processId(), "VmHWM:");
        stop = true;
        flooding.join();
        daemon.readAll();
        const auto at = [](const std::vector<double>& v, double q) { return v.empty() ? -1.0 : v[size_t(q * double(v.size() - 1))]; };
        std::printf("never-read flood, 40 connections, batches of 5,000, %d s: %ld batches sent, %ld connections "
                    "closed by the daemon\n",
                    flood_seconds, long(counts.sent), long(counts.closed));
        std::printf("  local caller: %zu calls  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms;  floor (no flood) p50 %5.2f ms "
                    "p99 %5.2f ms max %5.2f ms;  p99 ratio %.0f%s\n",
                    busy.size(), at(busy, 0.5), at(busy, 0.99), at(busy, 1.0), at(quiet, 0.5), at(quiet, 0.99),
                    at(quiet, 1.0), at(quiet, 0.99) > 0 ? at(busy, 0.99) / at(quiet, 0.99) : 0.0,
                    busy.empty() ? " (a call failed)" : "");
        std::printf("  local caller in the flood's first 5 s: %zu calls  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n",
                    start.size(), at(start, 0.5), at(start, 0.99), at(start, 1.0));
        std::printf("  daemon memory: peak %ld MiB, %ld MiB after the flood\n", peak,
                    statusMib(daemon.processId(), "VmRSS:"));
        allComplete &= !busy.empty() && !quiet.empty();
    }
    daemon.terminate();
    daemon.waitForFinished(15000);
    return allComplete ? 0 : 2;
}
