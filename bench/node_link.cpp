// Node-link throughput: N simulated legacy PHP nodes play whole requests through orreryd (node link
// plus the recorder test plug-in), then the same peers run against a bare REQ/REP echo in this
// process. Prints node messages per second for both and their ratio. With -3 the nodes speak the
// version-3 RPC protocol instead (connect once, then whole requests of RPC calls), and the echo
// answers every call with an empty success reply.
//   node_link [-n nodes (32)] [-d seconds per run (5)] [-3]

#include "node_sim.h"
#include "node_sim_rpc.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// RPC calls in one request of RpcNode::playRequest.
constexpr long kRpcCallsPerRequest = 14;

// Every node connects once, then plays whole v3 requests until the time is up; calls per second.
double driveRpc(zmq::context_t& context, const std::string& endpoint, int nodes, int seconds, bool* complete)
{
    std::atomic<long> messages{0};
    std::atomic<bool> missing{false};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < nodes; ++i) {
        threads.emplace_back([&, i] {
            nodesim::RpcNode node(context, endpoint, 10000);
            if (!node.connect("bench-" + std::to_string(i), "bench-" + std::to_string(i)).isOk()) {
                missing = true;
                return;
            }
            long done = 1;
            while (Clock::now() < until) {
                if (!node.playRequest())
                    missing = true;
                done += kRpcCallsPerRequest;
            }
            messages += done;
        });
    }
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    *complete = !missing;
    return double(messages) / elapsed;
}

// Every node logs in once, then plays whole requests until the time is up; messages answered per second.
double drive(zmq::context_t& context, const std::string& endpoint, int nodes, int seconds, bool* complete)
{
    std::atomic<long> messages{0};
    std::atomic<bool> missing{false};
    const auto steps = nodesim::fullRequest();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < nodes; ++i) {
        threads.emplace_back([&, i] {
            nodesim::LegacyNode node(context, endpoint, 10000);
            if (!node.exchange(nodesim::buildFrame(nodesim::LOGIN, {}, nodesim::defaultPayload(nodesim::LOGIN, "bench-" + std::to_string(i))))) {
                missing = true;
                return;
            }
            long done = 1;
            while (Clock::now() < until) {
                for (const auto& reply : node.play(steps)) {
                    if (!reply)
                        missing = true;
                }
                done += long(steps.size());
            }
            messages += done;
        });
    }
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    *complete = !missing;
    return double(messages) / elapsed;
}

// A REP socket that sends every message straight back, in a process of its own like the daemon.
class Echo {
public:
    Echo(const std::string& endpoint, bool rpc)
    {
        m_pid = fork();
        if (m_pid == 0) {
            zmq::context_t context;
            zmq::socket_t socket(context, zmq::socket_type::rep);
            socket.bind(endpoint);
            orrery::rpc::frame::ReplyHeader success;
            success.set_status_code(orrery::rpc::codes::Ok);
            const std::string ok = orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindReply, success, "");
            zmq::message_t message;
            for (;;) {
                if (!socket.recv(message, zmq::recv_flags::none))
                    continue;
                if (!rpc) {
                    socket.send(message, zmq::send_flags::none);
                    continue;
                }
                // Attachments are read and dropped; the reply is one frame.
                while (message.more() && socket.recv(message, zmq::recv_flags::none)) {
                }
                socket.send(zmq::buffer(ok), zmq::send_flags::none);
            }
        }
    }
    ~Echo()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int nodes = 32, seconds = 5, opt;
    bool rpc = false;
    while ((opt = getopt(argc, argv, "n:d:3")) != -1) {
        if (opt == '3')
            rpc = true;
        else if (opt == 'n')
            nodes = std::max(1, std::atoi(optarg));
        else if (opt == 'd')
            seconds = std::max(1, std::atoi(optarg));
        else {
            std::fprintf(stderr, "usage: node_link [-n nodes] [-d seconds] [-3]\n");
            return 2;
        }
    }

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const quint16 rep = freePort(), pub = freePort();
    QFile config(dir.filePath("orreryd.ini"));
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("orreryd.cache_dir=%1\norreryd.tmp_dir=%1\norreryd.database.path=%1\n"
                                "orreryd.log_verbosity_level=1\norreryd.test_recorder.file=%1/record.txt\n"
                                "orreryd.daemon_uri=tcp://127.0.0.1:%2\norreryd.daemon_pub_uri=tcp://127.0.0.1:%3\n")
                     .arg(dir.path())
                     .arg(rep)
                     .arg(pub)
                     .toUtf8());
    config.close();

    QProcess daemon;
    // Its console lines would only disturb the figures; the log file stays for a look afterwards.
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(QProcess::nullDevice());
    daemon.start(build + "/bin/orreryd",
                 {"-c", dir.filePath("orreryd.ini"), "-l", dir.filePath("orreryd.log"), "-E", build + "/tests/plugins", "-e", "test_conf", "-e",
                  "test_recorder", "-e", build + "/lib/orrery/extensions/ox_sess.so", "-e",
                  build + "/lib/orrery/extensions/ox_zmq.so"});
    if (!daemon.waitForStarted()) {
        std::fprintf(stderr, "cannot start orreryd\n");
        return 1;
    }

    zmq::context_t context;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    // Ready once a request id comes back.
    bool ready = false;
    for (int i = 0; i < 100 && !ready && daemon.state() == QProcess::Running; ++i) {
        nodesim::LegacyNode probe(context, endpoint, 200);
        ready = probe.getRequestId().has_value();
    }
    if (!ready) {
        std::fprintf(stderr, "orreryd does not answer on %s\n", endpoint.c_str());
        return 1;
    }

    // The echo runs before and after the daemon's run, so that a drift of the machine's load
    // falls on both sides of the ratio.
    bool daemonComplete = false, echoComplete = false, echoCompleteAgain = false;
    const std::string echoEndpoint = "tcp://127.0.0.1:" + std::to_string(freePort());
    double echoRate = 0;
    const auto run = rpc ? driveRpc : drive;
    {
        Echo echo(echoEndpoint, rpc);
        echoRate = run(context, echoEndpoint, nodes, seconds, &echoComplete);
    }
    const double daemonRate = run(context, endpoint, nodes, seconds, &daemonComplete);
    daemon.terminate();
    daemon.waitForFinished(30000);
    {
        Echo echo(echoEndpoint, rpc);
        echoRate = (echoRate + run(context, echoEndpoint, nodes, seconds, &echoCompleteAgain)) / 2;
    }
    echoComplete = echoComplete && echoCompleteAgain;

    std::printf("protocol: %s, nodes: %d, seconds per run: %d, messages per request: %zu\n", rpc ? "v3 RPC" : "legacy",
                nodes, seconds, rpc ? std::size_t(kRpcCallsPerRequest) : nodesim::fullRequest().size());
    std::printf("orreryd node link: %.0f node messages/s%s\n", daemonRate, daemonComplete ? "" : " (some unanswered)");
    std::printf("bare REQ/REP echo: %.0f node messages/s%s\n", echoRate, echoComplete ? "" : " (some unanswered)");
    std::printf("ratio: %.2f (target >= 0.70)\n", echoRate > 0 ? daemonRate / echoRate : 0.0);
    return daemonComplete && echoComplete ? 0 : 1;
}
