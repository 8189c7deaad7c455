// A logged-in client's calls (mon.version, over TCP, one after another) while connections that have
// not logged in send large messages back to back, each from a loopback address of its own, over TCP
// or WebSocket: "refused", objects of 9.5 MB of tiny containers, which cost past their 16 MiB bound
// and are refused unparsed; "parsed", batches of 1 MB (25,000 session.version calls, costed about
// 12 MB), parsed on the pool and answered. The senders read their answers. Printed per row: the
// client's p50 and longest call against the same client's with no large senders (the floor,
// measured before and after the rows in the same run), the messages answered, the connections the
// daemon let go, the daemon's peak memory and the load average.
//   rpc_large_messages [-d seconds per row (10)] [-t tcp|ws|both (both)] [-n senders, 0: 8 and 16 (0)]
//                      [-b build tree whose daemon and plug-ins run (this one's)]

#include "bench_daemon.h"
#include "bench_options.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The daemon gets this through its environment in main() and probe() logs in with it, so both
// sides must use the one constant.
constexpr const char* PASSWORD = "bench-secret";

// Listens on port 0 so that the kernel picks a port, then gives the listener up on return, because
// the daemon has to bind that port itself.
quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The first field of /proc/loadavg, the one-minute average, or -1 when the file cannot be opened.
double load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

// Finds the line that starts with `field`, which must include the colon, and turns its kB into
// whole MiB: "VmHWM: 204800 kB" gives 200. It is -1 when the process is gone or has no such line.
long status_mib(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}

// A blocking connection to 127.0.0.1:port from 127.0.0.(2 + index) (0: from 127.0.0.1), whose
// reads and writes give up after 200 ms, so that a stop is seen; -1 when it cannot be made.
int connect_from(int index, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (index > 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000001u + quint32(index));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // On Linux the send timeout set above bounds the connect too, so an unanswered attempt also
    // ends as -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole of the bytes, unless the stop comes or the connection ends.
bool send_all(int fd, const QByteArray& bytes, const std::atomic<bool>& stop)
{
    // A large message goes out in many partial writes, each moving `at` on. A write that times out
    // with EAGAIN brings the loop back to the stop check without losing its place. A false return
    // may leave half a message on the wire, so the connection cannot carry another one.
    for (qsizetype at = 0; at < bytes.size();) {
        if (stop)
            return false;
        // Without MSG_NOSIGNAL, a write to a connection the daemon has closed would raise SIGPIPE
        // and end the whole benchmark instead of returning an error.
        const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n > 0)
            at += n;
        else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return false;
    }
    return true;
}

// One connection of the kind, framing and reading its messages.
class Peer
{
public:
    explicit Peer(bool websocket) : m_websocket(websocket) {}
    ~Peer() { close(); }

    bool open(int index, quint16 port, const std::atomic<bool>& stop)
    {
        // The same Peer is opened again after each lost connection, so the former descriptor has
        // to be released first.
        close();
        m_fd = connect_from(index, port);
        if (m_fd < 0)
            return false;
        m_in.clear();
        if (!m_websocket)
            return true;
        const QByteArray key = QByteArray::number(QRandomGenerator::global()->generate64()).toBase64();
        if (!send_all(m_fd,
                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n",
                      stop))
            return false;
        // fill() appends whatever has come, so the reply's header may need several reads before
        // its empty line is there.
        while (!m_in.contains("\r\n\r\n"))
            if (!fill(stop))
                return false;
        if (!m_in.startsWith("HTTP/1.1 101"))
            return false;
        // Just the HTTP header is cut off: bytes behind it may already be the start of the first
        // frame and stay for take().
        m_in.remove(0, m_in.indexOf("\r\n\r\n") + 4);
        return true;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Setting -1 makes a second close harmless, as when the destructor runs after a failed
        // open().
        m_fd = -1;
    }

    // The message framed for this transport: with its empty line, or as one masked text frame.
    QByteArray framed(const QByteArray& json) const
    {
        // The empty line ends the message on TCP, so the JSON itself must not contain one.
        if (!m_websocket)
            return json + "\n\n";
        QByteArray frame;
        // 0x81 is the final-fragment bit with opcode 1, text: the whole message goes as one frame
        // whatever its size.
        frame.append(char(0x81));
        // The length takes the shortest of three forms, with 0x80 marking the frame as masked. 100
        // bytes give the single byte 0xE4; 1,000 bytes give 126 and then 0x03 0xE8; 9.5 MB gives
        // 127 and then eight bytes, highest first.
        if (json.size() < 126) {
            frame.append(char(0x80 | json.size()));
        } else if (json.size() < 65536) {
            frame.append(char(0x80 | 126)).append(char(json.size() >> 8)).append(char(json.size() & 0xFF));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(json.size()) >> shift) & 0xFF));
        }
        // The protocol requires a client to mask its frames. A fixed key does here, since the
        // receiver undoes the mask with the key sent in the frame.
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(key, 4);
        const qsizetype start = frame.size();
        frame.append(json);
        // The key repeats every four bytes counted from the payload's start, not from the frame's,
        // hence the offset `start`.
        for (qsizetype i = 0; i < json.size(); ++i)
            frame[start + i] = char(frame[start + i] ^ key[i % 4]);
        return frame;
    }

    bool send(const QByteArray& framed_bytes, const std::atomic<bool>& stop) { return send_all(m_fd, framed_bytes, stop); }

    // The next message that came; none at the connection's end or at the stop.
    std::optional<QByteArray> next(const std::atomic<bool>& stop)
    {
        for (;;) {
            // Buffered bytes come first: one read may have brought several messages, and waiting
            // on the socket while one is already complete could block for nothing.
            if (std::optional<QByteArray> message = take())
                return message;
            if (!fill(stop))
                return std::nullopt;
        }
    }

private:
    // Waits for at least one byte and appends one read's worth to m_in. The 200 ms receive timeout
    // brings it back to the stop check; the connection's end (0 bytes) or another error gives
    // false.
    bool fill(const std::atomic<bool>& stop)
    {
        char buffer[1 << 16];
        for (;;) {
            if (stop)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                m_in.append(buffer, n);
                return true;
            }
            if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                return false;
        }
    }

    // Cuts the next complete message off the front of m_in without touching the socket. None means
    // that more bytes are needed, and an incomplete message stays in the buffer as it is.
    std::optional<QByteArray> take()
    {
        if (!m_websocket) {
            const qsizetype end = m_in.indexOf("\n\n");
            if (end < 0)
                return std::nullopt;
            QByteArray message = m_in.left(end);
            m_in.remove(0, end + 2);
            return message;
        }
        for (;;) {
            if (m_in.size() < 2)
                return std::nullopt;
            // The pointer is taken anew in each pass, because removing a frame below changes the
            // buffer it points into. Frames from a server carry no mask, so the payload follows
            // the length directly.
            const auto* head = reinterpret_cast<const uchar*>(m_in.constData());
            quint64 length = head[1] & 0x7F;
            qsizetype header = 2;
            if (length == 126) {
                if (m_in.size() < 4)
                    return std::nullopt;
                length = (quint64(head[2]) << 8) | head[3];
                header = 4;
            } else if (length == 127) {
                if (m_in.size() < 10)
                    return std::nullopt;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | head[2 + i];
                header = 10;
            }
            // The checks above ensure that m_in holds the whole header, so the subtraction cannot
            // go below zero before the cast to unsigned.
            if (quint64(m_in.size() - header) < length)
                return std::nullopt;
            // Opcode and final bit are read before m_in.remove(), after which `head` must not be
            // used.
            const int opcode = head[0] & 0x0F;
            const bool fin = head[0] & 0x80;
            QByteArray payload = m_in.mid(header, qsizetype(length));
            m_in.remove(0, header + qsizetype(length));
            // To next() a close frame looks like an incomplete message: it reads on until the
            // connection ends or the stop comes.
            if (opcode == 8)
                return std::nullopt;
            // Pings and other frames that are not text or a continuation of it are dropped
            // unanswered, and the loop looks at the next frame.
            if (opcode != 0 && opcode != 1)
                continue;
            m_fragments += payload;
            // Hands over the joined fragments and leaves the member empty for the next message.
            if (fin)
                return std::exchange(m_fragments, QByteArray());
        }
    }

    bool m_websocket;
    int m_fd = -1;
    // Bytes received and not yet taken: part of a message, or several.
    QByteArray m_in;
    // Payload of a message whose final frame has not come yet.
    QByteArray m_fragments;
};

// The logged-in client's latencies in ms over the time, sorted; empty when a call failed.
std::vector<double> probe(quint16 port, int seconds)
{
    std::atomic<bool> stop{false};
    Peer client(false);
    std::vector<double> taken;
    if (!client.open(0, port, stop))
        return taken;
    const QByteArray login = client.framed(
        QByteArray(R"({"id":1,"method":"session.create","params":{"user":"admin","token":")") + PASSWORD + "\"}}");
    if (!client.send(login, stop))
        return taken;
    const std::optional<QByteArray> created = client.next(stop);
    // A reply without a session id counts as a failed login, and the empty result tells main() so.
    if (!created || !created->contains("\"sid\""))
        return taken;
    const QByteArray call = client.framed(R"({"id":2,"method":"mon.version"})");
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        const auto begin = Clock::now();
        // A reply slower than 60 s is a failure, not a figure.
        std::atomic<bool> late{false};
        if (!client.send(call, late))
            return {};
        std::optional<QByteArray> reply;
        // Messages without this call's id are read past, and the time they take counts towards the
        // call. Every call can use id 2 because just one is open at a time.
        do
            reply = client.next(late);
        while (reply && !reply->contains("\"id\":2"));
        if (!reply)
            return {};
        taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        // The pause lies outside the measured time and caps the rate at 200 calls a second, so a
        // 10 s row has at most about 2,000 figures.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // at() picks by rank and needs the figures in ascending order.
    std::sort(taken.begin(), taken.end());
    return taken;
}

// Totals of one row, added to by all its sender threads at once, hence atomic.
struct Senders {
    std::atomic<long> answered{0};
    std::atomic<long> let_go{0};
};

// Until `stop`: sender i sends `json` again and again over its own connection, reading each answer.
void send_large(bool websocket, int senders, quint16 port, const QByteArray& json, const std::atomic<bool>& stop,
                Senders& counts)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i) {
        // `i` is copied because the loop goes on changing it. The rest can be captured by
        // reference, as the threads are joined before this function returns.
        threads.emplace_back([&, i] {
            Peer peer(websocket);
            // Framed once per thread, so that copying and masking megabytes does not slow down
            // each send. Every sender holds its own copy: 16 senders of 9.5 MB take about 152 MB.
            const QByteArray framed = peer.framed(json);
            while (!stop) {
                if (!peer.open(1 + i, port, stop)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                while (!stop && peer.send(framed, stop)) {
                    // The answer is awaited before the next send, so each connection has one
                    // message in flight. Any message counts as answered, an error reply too.
                    if (!peer.next(stop))
                        break;
                    ++counts.answered;
                }
                // The inner loop also ends at the stop; just an end before it counts as a
                // connection let go, and the outer loop then opens a new one.
                if (!stop)
                    ++counts.let_go;
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

// Each "[0]," is 4 bytes, so 9,500,000 bytes hold about 2.37 million arrays. `size` must exceed
// the opening text, so that at least one element is added.
QByteArray tiny_containers(qsizetype size)
{
    QByteArray text = R"({"id":1,"method":"session.version","params":[)";
    text.reserve(size + 64);
    while (text.size() < size)
        text += "[0],";
    // The last element's comma becomes the bracket that closes params.
    text.back() = ']';
    return text + '}';
}

// A JSON array of calls with ids from 0 up. A call with a five-digit id takes 40 bytes with its
// comma, so 25,000 of them come to about 1 MB.
QByteArray batch_of_calls(int calls)
{
    QByteArray text = "[";
    for (int i = 0; i < calls; ++i)
        text += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i) + R"(,"method":"session.version"})";
    return text + ']';
}

// The value at rank q, rounded down: of 4 figures, 0.5 gives index 1 and 1.0 the last. -1 stands
// for no figures.
double at(const std::vector<double>& sorted, double q)
{
    return sorted.empty() ? -1 : sorted[size_t(q * double(sorted.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    int senders_given = 0;
    std::string transports = "both";
    std::string build_tree = ORRERY_BENCH_BUILD_DIR;
    benchopt::parse(argc, argv,
                    "usage: rpc_large_messages [-d seconds per row (10)] [-t tcp|ws|both (both)] [-n senders, 0: 8 and 16 "
                    "(0)] [-b build tree]",
                    {benchopt::integer("-d", seconds), benchopt::integer("-n", senders_given, 0),
                     benchopt::text("-t", transports), benchopt::text("-b", build_tree)});
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    const QString build = QString::fromStdString(build_tree);
    const quint16 tcp_port = free_port();
    const quint16 ws_port = free_port();
    const QStringList lines = {
        QStringLiteral("cache_dir=%1/cache").arg(dir.path()),
        QStringLiteral("tmp_dir=%1/tmp").arg(dir.path()),
        QStringLiteral("database.path=%1/db").arg(dir.path()),
        QStringLiteral("extensions_dir=%1/lib/orrery/extensions").arg(build),
        QStringLiteral("extension=%1/tests/plugins/test_feed.so").arg(build),
        QStringLiteral("extension=ox_conf"),
        QStringLiteral("extension=ox_sess"),
        QStringLiteral("extension=ox_sock"),
        QStringLiteral("extension=ox_ws"),
        QStringLiteral("extension=ox_monitor"),
        QStringLiteral("socket.listen=%1/orreryd.sock").arg(dir.path()),
        QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcp_port),
        QStringLiteral("websocket.interface=127.0.0.1:%1").arg(ws_port),
        // Enough places for every sender's address, and for their reconnecting.
        QStringLiteral("socket.max_anonymous_per_address=128"),
    };
    QFile config(dir.filePath(QStringLiteral("orreryd.ini")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    // The prefix is added here, so the entries above are written without it.
    for (const QString& l : lines)
        config.write(QStringLiteral("orreryd.%1\n").arg(l).toUtf8());
    // Closing writes out what is still buffered, which must happen before the daemon reads the
    // file.
    config.close();

    // Declared after `dir`, so that on an early return the process is gone before its directory is
    // removed.
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), config.fileName());
    env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QString::fromLatin1(PASSWORD));
    if (!benchdaemon::start(daemon, build, env, 60000))
        return 1;
    // The daemon's log lines are read away meanwhile: a full pipe would stop it.
    const auto drain = [&] {
        daemon.waitForReadyRead(100);
        daemon.readAll();
    };

    const QByteArray refused = tiny_containers(9'500'000);
    const QByteArray parsed = batch_of_calls(25'000);
    // Runs the measurement on a thread of its own while this one, which owns the QProcess, keeps
    // reading the daemon's output. `result` is read after the join.
    const auto measured = [&](const std::function<std::vector<double>()>& run) {
        std::vector<double> result;
        std::atomic<bool> done{false};
        std::thread thread([&] {
            result = run();
            done = true;
        });
        while (!done)
            drain();
        thread.join();
        return result;
    };

    const double load_before = load_average();
    const std::vector<double> floor_before = measured([&] { return probe(tcp_port, seconds); });
    std::printf("mon.version of a logged-in TCP client, %d s a row, beside connections that have not logged in sending "
                "large messages back to back (each from an address of its own, reading its answers)\n",
                seconds);
    std::printf("  floor (no large senders): %zu calls  p50 %6.2f ms  max %7.1f ms   load %.1f\n", floor_before.size(),
                at(floor_before, 0.5), at(floor_before, 1.0), load_before);
    // Turns false when any measurement comes back empty. The remaining rows still run, and the
    // exit code reports it.
    bool complete = !floor_before.empty();
    std::vector<int> counts = senders_given > 0 ? std::vector<int>{senders_given} : std::vector<int>{8, 16};
    // A transport other than tcp, ws or both leaves this empty, and the floors alone are measured.
    std::vector<std::pair<const char*, bool>> kinds;
    if (transports == "tcp" || transports == "both")
        kinds.emplace_back("tcp", false);
    if (transports == "ws" || transports == "both")
        kinds.emplace_back("websocket", true);
    const double floor_p50 = at(floor_before, 0.5);
    for (const auto& [transport, websocket] : kinds) {
        for (const int senders : counts) {
            for (const bool refusing : {true, false}) {
                std::atomic<bool> stop{false};
                Senders sent;
                // `stop` and `sent` are declared before the thread and outlive it, since it is
                // joined at the end of each pass. `websocket` is captured by a copy of its own, as
                // C++17 does not let a lambda capture a structured binding directly.
                std::thread flood([&, websocket = websocket, senders] {
                    send_large(websocket, senders, websocket ? ws_port : tcp_port, refusing ? refused : parsed, stop,
                               sent);
                });
                // The senders' first messages are under way before the client's calls count.
                const auto busy = measured([&] {
                    // The wait is inside the measured function so that the daemon's output is read
                    // during it as well.
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    return probe(tcp_port, seconds);
                });
                // VmHWM is the highest resident size since the daemon started, so a row's figure
                // includes the rows before it and cannot fall from one row to the next.
                const long peak = status_mib(daemon.processId(), "VmHWM:");
                // The stop has to come before the join, as the senders loop until they see it. The
                // counts are printed after the join, when they no longer change.
                stop = true;
                flood.join();
                drain();
                complete &= !busy.empty();
                const double p50 = at(busy, 0.5);
                std::printf("  %-9s %2d %-8s: %5zu calls  p50 %7.2f ms  max %7.1f ms  p50/floor %6.1f   %5ld answered, "
                            "%4ld let go   peak %5ld MiB   load %.1f%s\n",
                            transport, senders, refusing ? "refused" : "parsed", busy.size(), p50, at(busy, 1.0),
                            floor_p50 > 0 ? p50 / floor_p50 : 0.0, long(sent.answered), long(sent.let_go), peak,
                            load_average(), busy.empty() ? " (a call failed)" : "");
            }
        }
    }
    // The same measurement once the senders are gone: a clear difference from the first floor
    // means that the machine or the daemon changed during the rows.
    const std::vector<double> floor_after = measured([&] { return probe(tcp_port, seconds); });
    std::printf("  floor again:              %zu calls  p50 %6.2f ms  max %7.1f ms   load %.1f\n", floor_after.size(),
                at(floor_after, 0.5), at(floor_after, 1.0), load_average());
    daemon.terminate();
    daemon.waitForFinished(15000);
    // 0 when every measurement gave figures, 2 when one failed; 1 is for a setup that did not
    // succeed.
    return complete && !floor_after.empty() ? 0 : 2;
}
