#pragma once
// Load from node processes of the bench's own: the bench starts itself again with "--drive" in a
// few processes, each with its own ZeroMQ context and simulated nodes on threads, so that what
// drives the load is not what limits it. Each driver prints its totals on one line at the end.
// Also what the benches that drive it share: their load options, the daemon they start and a call
// of it through its local socket.

#include "bench_options.h"
#include "node_sim.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace benchdrive {

using Clock = std::chrono::steady_clock;

// What the nodes of one driver (or of all) got answered.
struct Totals {
    long messages = 0;
    long requests = 0;
    long events = 0;
    long failures = 0;
    // The longest a node waited for one round of its loop, in microseconds (a loop that measures it).
    long longest_us = 0;

    Totals& operator+=(const Totals& o)
    {
        messages += o.messages;
        requests += o.requests;
        events += o.events;
        failures += o.failures;
        longest_us = std::max(longest_us, o.longest_us);
        return *this;
    }
};

// One node's loop in a driver: plays until the deadline, adding what it got answered to `totals`.
using NodeLoop = std::function<void(int node, const std::string& endpoint, Clock::time_point until, Totals& totals)>;

// The driver side: `--drive <mode> <endpoint> <first node> <nodes> <seconds>`; runs the nodes on
// threads and prints "totals <messages> <requests> <events> <failures> <longest us>".
inline int drive_main(int argc, char** argv, const std::function<NodeLoop(const std::string& mode)>& loops)
{
    if (argc < 7)
        return 2;
    const std::string mode = argv[2], endpoint = argv[3];
    const int first = std::atoi(argv[4]), nodes = std::atoi(argv[5]), seconds = std::atoi(argv[6]);
    const NodeLoop loop = loops(mode);
    if (!loop)
        return 2;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<Totals> totals(static_cast<std::size_t>(nodes));
    std::vector<std::thread> threads;
    for (int i = 0; i < nodes; ++i)
        threads.emplace_back([&, i] { loop(first + i, endpoint, until, totals[std::size_t(i)]); });
    for (auto& t : threads)
        t.join();
    Totals sum;
    for (const Totals& t : totals)
        sum += t;
    std::printf("totals %ld %ld %ld %ld %ld\n", sum.messages, sum.requests, sum.events, sum.failures, sum.longest_us);
    return 0;
}

// A loopback port free at the time of the call, for the daemon's or the echo's endpoints.
inline quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The load's options: -n nodes, -p driver processes, -d seconds and, where given, -j jobs (each at
// least 1) and -e engine; then no more processes than nodes. Help and refusals as every bench's.
inline void parse_load_options(int argc, char** argv, const char* usage, int& nodes, int& processes, int& seconds,
                               int* jobs = nullptr, std::string* engine = nullptr)
{
    std::vector<benchopt::Option> options{benchopt::integer("-n", nodes), benchopt::integer("-p", processes),
                                          benchopt::integer("-d", seconds)};
    if (jobs)
        options.push_back(benchopt::integer("-j", *jobs));
    if (engine)
        options.push_back(benchopt::text("-e", *engine));
    benchopt::parse(argc, argv, usage, options);
    processes = std::min(processes, nodes);
}

// The build's orreryd started in `dir` on a SQLite store in WAL mode, listening on the local
// socket `socket_path` and on the loopback node endpoints `rep` and `pub`; `extensions` load in
// this order and `settings` are further lines. False, after a line on standard error, when it
// does not start.
inline bool start_daemon(QProcess& daemon, const QString& build, const QTemporaryDir& dir, const QStringList& extensions,
                         const QString& socket_path, quint16 rep, quint16 pub, const QString& settings = QString())
{
    QString text = QStringLiteral("orreryd.cache_dir=%1\norreryd.tmp_dir=%1\norreryd.database.type=sqlite\n"
                                  "orreryd.database.path=%1\norreryd.database.journal_mode=wal\n"
                                  "orreryd.log_verbosity_level=1\norreryd.extensions_dir=%2/lib/orrery/extensions\n")
                       .arg(dir.path(), build);
    for (const QString& extension : extensions)
        text += QStringLiteral("orreryd.extension=%1\n").arg(extension);
    text += QStringLiteral("orreryd.socket.listen=%1\n").arg(socket_path) + settings +
            QStringLiteral("orreryd.daemon_uri=tcp://127.0.0.1:%1\norreryd.daemon_pub_uri=tcp://127.0.0.1:%2\n")
                .arg(rep)
                .arg(pub);
    QFile config(dir.filePath("orreryd.ini"));
    config.open(QIODevice::WriteOnly);
    config.write(text.toUtf8());
    config.close();

    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(dir.filePath("orreryd.err"));
    daemon.start(build + "/bin/orreryd", {"-c", dir.filePath("orreryd.ini"), "-l", dir.filePath("orreryd.log")});
    if (!daemon.waitForStarted()) {
        std::fprintf(stderr, "cannot start orreryd\n");
        return false;
    }
    return true;
}

// Waits until the daemon hands out a request id on its node endpoint (about 20 s at most). False,
// after a line on standard error, when it does not.
inline bool wait_for_node_link(const QProcess& daemon, const std::string& endpoint)
{
    zmq::context_t context;
    for (int i = 0; i < 100 && daemon.state() == QProcess::Running; ++i) {
        nodesim::LegacyNode probe(context, endpoint, 200);
        if (probe.getRequestId().has_value())
            return true;
    }
    std::fprintf(stderr, "orreryd does not answer on %s\n", endpoint.c_str());
    return false;
}

// The value below which a share `p` (0 to 1) of `values` lies; -1 when there are none.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// A field of /proc/<pid>/status ("VmHWM:", "VmRSS:") in MiB; -1 when it cannot be read.
inline qint64 status_mib(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name(field);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

// The load averages of the last 1, 5 and 15 minutes as the kernel writes them.
inline std::string load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return file.readAll().split(' ').mid(0, 3).join(' ').toStdString();
}

// One line of the line transports; empty when none came within `wait_ms`.
template <typename Socket> QByteArray read_line(Socket& socket, int wait_ms)
{
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(wait_ms))
            return {};
    return socket.readLine();
}

// One message of the line transports: its lines up to the empty one; empty when none came within
// `wait_ms` of the one before.
template <typename Socket> QByteArray line_message(Socket& socket, int wait_ms)
{
    QByteArray text;
    for (;;) {
        const QByteArray line = read_line(socket, wait_ms);
        if (line.isEmpty())
            return {};
        if (line == "\n")
            return text;
        text += line;
    }
}

// A new local-socket connection as orreryctl makes it, then one call of mon.version; milliseconds,
// or -1. The answer's count of dropped events goes to `dropped` when given.
inline double login_and_call(const QString& socket_path, const QByteArray& user, long* dropped = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(5000))
        return -1;
    auto line = [&]() -> QByteArray {
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(5000))
                return {};
        return socket.readLine();
    };
    if (!line().startsWith("READY"))
        return -1;
    socket.write("IDENT " + user + "\n");
    socket.flush();
    if (line() != "ACK\n")
        return -1;
    socket.write("JSONRPC\n");
    socket.flush();
    if (!line().startsWith("SID "))
        return -1;
    socket.write("{\"id\":1,\"method\":\"mon.version\"}\n\n");
    socket.flush();
    const QByteArray reply = line();
    if (!reply.contains("\"major\""))
        return -1;
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (dropped) {
        const QJsonObject result = QJsonDocument::fromJson(reply).object().value("result").toObject();
        *dropped = result.contains("dropped") ? long(result.value("dropped").toDouble()) : -1;
    }
    return ms;
}

inline bool is_driver(int argc, char** argv)
{
    return argc > 1 && std::string(argv[1]) == "--drive";
}

// The bench side: `processes` drivers of `nodes` nodes each, started together.
class Drivers
{
public:
    Drivers(const QString& program, const QString& mode, const std::string& endpoint, int processes, int nodes,
            int seconds)
    {
        for (int p = 0; p < processes; ++p) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::SeparateChannels);
            process->setStandardErrorFile(QProcess::nullDevice());
            process->start(program, {QStringLiteral("--drive"), mode, QString::fromStdString(endpoint),
                                     QString::number(p * nodes), QString::number(nodes), QString::number(seconds)});
            m_processes.push_back(std::move(process));
        }
    }

    // Waits for every driver; the sum of their totals, and whether each one reported.
    Totals wait(bool* complete)
    {
        Totals sum;
        *complete = true;
        for (auto& process : m_processes) {
            process->waitForFinished(-1);
            const QByteArray out = process->readAllStandardOutput();
            Totals t;
            if (std::sscanf(out.constData(), "totals %ld %ld %ld %ld %ld", &t.messages, &t.requests, &t.events,
                            &t.failures, &t.longest_us) != 5) {
                *complete = false;
                continue;
            }
            sum += t;
        }
        return sum;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// A REP socket in a process of its own, like the daemon, with as many I/O threads as the daemon's
// context: the most that the nodes' round trips can carry on this machine. It sends every message
// straight back, or, given a reply, reads a message's frames and answers with that one frame.
class Echo
{
public:
    explicit Echo(const std::string& endpoint, const std::string& reply = {})
    {
        m_pid = fork();
        if (m_pid != 0)
            return;
        zmq::context_t context(2);
        zmq::socket_t socket(context, zmq::socket_type::rep);
        socket.bind(endpoint);
        zmq::message_t message;
        for (;;) {
            if (!socket.recv(message, zmq::recv_flags::none))
                continue;
            if (reply.empty()) {
                socket.send(message, zmq::send_flags::none);
                continue;
            }
            while (message.more() && socket.recv(message, zmq::recv_flags::none)) {
            }
            socket.send(zmq::buffer(reply), zmq::send_flags::none);
        }
    }
    ~Echo()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

private:
    pid_t m_pid = -1;
};

} // namespace benchdrive
