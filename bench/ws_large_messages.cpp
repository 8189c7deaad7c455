// Large WebSocket messages against the main thread: the real orreryd with sessions, the local socket,
// TCP, WebSocket, the configuration store and monitoring. N WebSocket connections (from N loopback
// addresses) send 9.5 MB messages one after the other, each waiting for its answer (or, closed,
// connecting again), while a logged-in TCP client calls mon.version back to back. The messages:
// tiny arrays from connections that have not logged in, and from logged-in ones tiny arrays (refused
// unparsed for their cost) or one long string (parsed on the pool). Printed per row: the caller's
// p50, p99 and max, the same caller's with no large sender (the floor, measured before the rows in
// the same run), the ratio of the p50s, the messages sent, the daemon's peak memory and the load.
//   ws_large_messages [-d seconds per row (10)] [-b build directory of the orreryd to run (this one's)]

#include "bench_options.h"
#include "node_drivers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using benchdrive::percentile;

const char* const PASSWORD = "bench-Secret-1";
constexpr qsizetype MESSAGE_BYTES = 9'500'000;

// A blocking loopback connection from a chosen address, with a time-out on every send and read.
class Connection
{
public:
    ~Connection() { close(); }

    bool open(quint16 port, const char* from = "127.0.0.1")
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_in.clear();
        return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
               ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (!(n < 0 && errno == EINTR))
                return false;
        }
        return true;
    }

    // Reads until `complete` finds what it waits for in what came; false at the end or a time-out.
    template <typename Complete> bool read_until(Complete complete, int timeout_ms = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!complete(m_in)) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, std::max(0, timeout_ms - int(clock.elapsed()))) <= 0)
                return false;
            char buffer[1 << 16];
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            m_in.append(buffer, n);
        }
        return true;
    }

    QByteArray m_in;

private:
    int m_fd = -1;
};

// A client's WebSocket frame: masked with a key of zeros, so that the payload goes as it is.
QByteArray ws_frame(const QByteArray& payload)
{
    QByteArray f(1, char(0x81));
    const quint64 n = quint64(payload.size());
    if (n < 126) {
        f.append(char(0x80 | n));
    } else if (n < 65536) {
        f.append(char(0x80 | 126)).append(char(n >> 8)).append(char(n & 0xFF));
    } else {
        f.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.append(char((n >> shift) & 0xFF));
    }
    return f + QByteArray(4, '\0') + payload;
}

// The length of the first whole frame from the server in `in` (header and payload); 0 while it is
// not whole. Its opcode in `opcode`.
qsizetype whole_frame(const QByteArray& in, int* opcode)
{
    if (in.size() < 2)
        return 0;
    const auto* h = reinterpret_cast<const uchar*>(in.constData());
    *opcode = h[0] & 0x0F;
    quint64 length = h[1] & 0x7F;
    qsizetype header = 2;
    if (length == 126) {
        if (in.size() < 4)
            return 0;
        length = (quint64(h[2]) << 8) | h[3];
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10)
            return 0;
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | h[2 + i];
        header = 10;
    }
    return quint64(in.size() - header) >= length ? header + qsizetype(length) : 0;
}

// A WebSocket sender of one kind of message; it reads every answer, and connects again when closed.
class Sender
{
public:
    Sender(quint16 port, std::string from, bool logged_in, const QByteArray& frame)
        : m_port(port), m_from(std::move(from)), m_logged_in(logged_in), m_frame(frame)
    {
    }

    void run(const std::atomic<bool>& stop)
    {
        while (!stop) {
            if (!m_open && !(m_open = connect()))
                continue;
            // The answer, or the end.
            bool answered = false;
            m_open = m_connection.send(m_frame) && m_connection.read_until([&](const QByteArray& in) {
                int opcode = 0;
                const qsizetype size = whole_frame(in, &opcode);
                if (size == 0)
                    return false;
                answered = opcode == 1;
                m_connection.m_in.remove(0, size);
                return answered || opcode == 8;
            });
            m_open = m_open && answered;
            ++sent;
        }
    }

    std::atomic<long> sent{0};

private:
    bool connect()
    {
        if (!m_connection.open(m_port, m_from.c_str()) ||
            !m_connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") ||
            !m_connection.read_until([](const QByteArray& in) { return in.contains("\r\n\r\n"); }, 10000))
            return false;
        m_connection.m_in.remove(0, m_connection.m_in.indexOf("\r\n\r\n") + 4);
        if (!m_logged_in)
            return true;
        const QByteArray login = R"({"id":1,"method":"session.create","params":{"user":"admin","token":")" +
                                 QByteArray(PASSWORD) + "\"}}";
        int opcode = 0;
        return m_connection.send(ws_frame(login)) &&
               m_connection.read_until([&](const QByteArray& in) { return whole_frame(in, &opcode) > 0; }, 20000) &&
               opcode == 1 && m_connection.m_in.contains("\"sid\"");
    }

    quint16 m_port;
    std::string m_from;
    bool m_logged_in;
    const QByteArray& m_frame;
    Connection m_connection;
    bool m_open = false;
};

// The logged-in TCP caller: mon.version back to back, each round trip in milliseconds.
class Caller
{
public:
    bool open(quint16 port)
    {
        if (!m_connection.open(port))
            return false;
        const QByteArray login = R"({"id":1,"method":"session.create","params":{"user":"admin","token":")" +
                                 QByteArray(PASSWORD) + "\"}}\n\n";
        return m_connection.send(login) && m_connection.read_until([](const QByteArray& in) {
            return in.contains("\n\n");
        }) && m_connection.m_in.contains("\"sid\"");
    }

    // Calls until `stop`; false when a call failed.
    bool run(const std::atomic<bool>& stop, std::vector<double>& ms)
    {
        while (!stop) {
            m_connection.m_in.clear();
            QElapsedTimer clock;
            clock.start();
            if (!m_connection.send(R"({"id":2,"method":"mon.version"})" "\n\n") ||
                !m_connection.read_until([](const QByteArray& in) { return in.contains("\n\n"); }) ||
                !m_connection.m_in.contains("\"result\""))
                return false;
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        return true;
    }

private:
    Connection m_connection;
};

double maximum(const std::vector<double>& values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

QByteArray load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0) : QByteArray("?");
}

// `element` again and again in the params of one call, about MESSAGE_BYTES long.
QByteArray message(const QByteArray& element)
{
    QByteArray text = R"({"jsonrpc":"2.0","id":7,"method":"session.version","params":[)";
    text.reserve(MESSAGE_BYTES + element.size() + 8);
    while (text.size() < MESSAGE_BYTES)
        text += element + ',';
    text.back() = ']';
    return text + '}';
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    std::string build_dir = ORRERY_BENCH_BUILD_DIR;
    benchopt::parse(argc, argv,
                    "usage: ws_large_messages [-d seconds per row (10)] [-b build directory of the orreryd to run]",
                    {benchopt::integer("-d", seconds), benchopt::text("-b", build_dir)});
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port(), tcp = benchdrive::free_port(),
                  ws = benchdrive::free_port();
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORRERY_DEFAULT_PASSWORD", PASSWORD);
    daemon.setProcessEnvironment(env);
    if (!benchdrive::start_daemon(daemon, QString::fromStdString(build_dir), dir,
                                  {"ox_sess", "ox_sock", "ox_ws", "ox_conf", "ox_monitor", "ox_zmq"}, socket_path, rep,
                                  pub,
                                  QStringLiteral("orreryd.socket.interface=127.0.0.1:%1\n"
                                                 "orreryd.websocket.interface=127.0.0.1:%2\n")
                                      .arg(tcp)
                                      .arg(ws)))
        return 1;
    if (!benchdrive::wait_for_node_link(daemon, "tcp://127.0.0.1:" + std::to_string(rep)))
        return 1;
    Caller caller;
    if (!caller.open(tcp)) {
        std::fprintf(stderr, "the caller's login was refused\n");
        return 1;
    }

    const QByteArray tiny_arrays = ws_frame(message("[0]"));
    const QByteArray long_string = ws_frame(R"({"jsonrpc":"2.0","id":7,"method":"session.version","params":[")" +
                                            QByteArray(MESSAGE_BYTES, 'a') + "\"]}");
    // The caller alone for a row's time: the floor.
    const auto measure = [&](std::vector<double>& ms, const std::function<void(const std::atomic<bool>&)>& load) {
        std::atomic<bool> stop{false};
        std::thread loader;
        if (load)
            loader = std::thread([&] { load(stop); });
        std::atomic<bool> done{false};
        std::thread timer([&] {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < qint64(seconds) * 1000)
                QThread::msleep(50);
            done = true;
        });
        const bool ok = caller.run(done, ms);
        timer.join();
        stop = true;
        if (loader.joinable())
            loader.join();
        return ok;
    };
    std::vector<double> floor;
    bool ok = measure(floor, {});
    const double floor_p50 = percentile(floor, 0.5), floor_max = maximum(floor);
    std::printf("ws_large_messages: mon.version of a logged-in TCP client while N WebSocket connections send 9.5 MB "
                "messages, %d s per row; orreryd of %s\n",
                seconds, build_dir.c_str());
    std::printf("  floor (no sender):                 p50 %7.2f  p99 %7.2f  max %7.2f ms (%zu calls), load %s\n",
                floor_p50, percentile(floor, 0.99), floor_max, floor.size(), load_average().constData());
    const struct {
        const char* name;
        bool logged_in;
        const QByteArray& frame;
    } kinds[] = {
        {"anonymous, tiny arrays", false, tiny_arrays},
        {"logged in, refused", true, tiny_arrays},
        {"logged in, parsed", true, long_string},
    };
    for (const auto& kind : kinds)
        for (const int n : {8, 16}) {
            std::vector<std::unique_ptr<Sender>> senders;
            for (int i = 0; i < n; ++i)
                senders.push_back(std::make_unique<Sender>(ws, "127.0.0." + std::to_string(10 + i), kind.logged_in,
                                                           kind.frame));
            std::vector<double> ms;
            ok &= measure(ms, [&](const std::atomic<bool>& stop) {
                std::vector<std::thread> threads;
                for (auto& s : senders)
                    threads.emplace_back([&s, &stop] { s->run(stop); });
                for (auto& t : threads)
                    t.join();
            });
            long sent = 0;
            for (const auto& s : senders)
                sent += s->sent;
            const double p50 = percentile(ms, 0.5);
            std::printf("  %2d x %-24s p50 %7.2f  p99 %7.2f  max %7.2f ms (%zu calls) | p50 ratio %6.1f, max %.0f ms "
                        "against %.1f | %ld messages, peak %lld MiB, load %s\n",
                        n, kind.name, p50, percentile(ms, 0.99), maximum(ms), ms.size(),
                        floor_p50 > 0 ? p50 / floor_p50 : 0.0, maximum(ms), floor_max, sent,
                        (long long)benchdrive::status_mib(daemon.processId(), "VmHWM:"), load_average().constData());
            std::fflush(stdout);
        }
    daemon.terminate();
    daemon.waitForFinished(15000);
    return ok ? 0 : 2;
}
