// Node-link throughput: N simulated legacy PHP nodes play whole requests through orreryd (node link
// plus the recorder test plug-in), then the same peers run against a bare REQ/REP echo in a process
// of its own. The nodes run in driver processes of the bench's own (each node with its own ZeroMQ
// context), so that the load is not limited by one client context and the echo can outrun the
// daemon. Prints node messages per second for both and their ratio. With -3 the nodes speak the
// version-3 RPC protocol instead (connect once, then whole requests of RPC calls), and the echo
// answers every call with an empty success reply.
//   node_link [-n nodes (32)] [-d seconds per run (5)] [-p driver processes (4)] [-3]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

// RPC calls in one request of RpcNode::playRequest.
constexpr long kRpcCallsPerRequest = 14;

// A v3 node connects once, then plays whole requests of RPC calls until the time is up.
void rpcLoop(int node, const std::string& endpoint, benchdrive::Clock::time_point until, benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    nodesim::RpcNode peer(context, endpoint, 10000);
    if (!peer.connect("bench-" + std::to_string(node), "bench-" + std::to_string(node)).isOk()) {
        ++totals.failures;
        return;
    }
    ++totals.messages;
    while (benchdrive::Clock::now() < until) {
        if (!peer.playRequest())
            ++totals.failures;
        totals.messages += kRpcCallsPerRequest;
        ++totals.requests;
    }
}

// A legacy node logs in once, then plays whole requests until the time is up.
void legacyLoop(int node, const std::string& endpoint, benchdrive::Clock::time_point until,
                benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    const auto steps = nodesim::fullRequest();
    nodesim::LegacyNode peer(context, endpoint, 10000);
    if (!peer.exchange(nodesim::buildFrame(nodesim::LOGIN, {},
                                           nodesim::defaultPayload(nodesim::LOGIN, "bench-" + std::to_string(node))))) {
        ++totals.failures;
        return;
    }
    ++totals.messages;
    while (benchdrive::Clock::now() < until) {
        for (const auto& reply : peer.play(steps))
            if (!reply)
                ++totals.failures;
        totals.messages += long(steps.size());
        ++totals.requests;
    }
}

// The nodes spread over `processes` driver processes; node messages answered per second.
double drive(const QString& mode, const std::string& endpoint, int nodes, int processes, int seconds, bool* complete)
{
    benchdrive::Drivers drivers(QCoreApplication::applicationFilePath(), mode, endpoint, processes,
                                (nodes + processes - 1) / processes, seconds);
    const benchdrive::Totals t = drivers.wait(complete);
    *complete = *complete && t.failures == 0;
    return double(t.messages) / double(seconds);
}

} // namespace

int main(int argc, char** argv)
{
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv, [](const std::string& mode) {
            return mode == "rpc" ? benchdrive::NodeLoop(rpcLoop) : benchdrive::NodeLoop(legacyLoop);
        });

    int nodes = 32, seconds = 5, processes = 4;
    bool rpc = false;
    benchopt::parse(argc, argv, "usage: node_link [-n nodes (32)] [-d seconds per run (5)] [-p driver processes (4)] [-3]",
                    {benchopt::integer("-n", nodes), benchopt::integer("-d", seconds),
                     benchopt::integer("-p", processes), benchopt::flag("-3", rpc)});
    QCoreApplication app(argc, argv);

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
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
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return 1;

    // The echo runs before and after the daemon's run, so that a drift of the machine's load
    // falls on both sides of the ratio.
    bool daemonComplete = false, echoComplete = false, echoCompleteAgain = false;
    const std::string echoEndpoint = "tcp://127.0.0.1:" + std::to_string(benchdrive::free_port());
    double echoRate = 0;
    processes = std::min(processes, nodes);
    const QString mode = rpc ? QStringLiteral("rpc") : QStringLiteral("legacy");
    const auto run = [&](const std::string& at, bool* complete) {
        return drive(mode, at, nodes, processes, seconds, complete);
    };
    // A v3 node's call is answered with an empty success reply.
    std::string reply;
    if (rpc) {
        orrery::rpc::frame::ReplyHeader success;
        success.set_status_code(orrery::rpc::codes::Ok);
        reply = orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindReply, success, "");
    }
    {
        benchdrive::Echo echo(echoEndpoint, reply);
        echoRate = run(echoEndpoint, &echoComplete);
    }
    const double daemonRate = run(endpoint, &daemonComplete);
    daemon.terminate();
    daemon.waitForFinished(30000);
    {
        benchdrive::Echo echo(echoEndpoint, reply);
        echoRate = (echoRate + run(echoEndpoint, &echoCompleteAgain)) / 2;
    }
    echoComplete = echoComplete && echoCompleteAgain;

    std::printf("protocol: %s, nodes: %d in %d driver processes, seconds per run: %d, messages per request: %zu\n",
                rpc ? "v3 RPC" : "legacy", nodes, processes, seconds, rpc ? std::size_t(kRpcCallsPerRequest) : nodesim::fullRequest().size());
    std::printf("orreryd node link: %.0f node messages/s%s\n", daemonRate, daemonComplete ? "" : " (some unanswered)");
    std::printf("bare REQ/REP echo: %.0f node messages/s%s\n", echoRate, echoComplete ? "" : " (some unanswered)");
    std::printf("ratio: %.2f (target >= 0.70)\n", echoRate > 0 ? daemonRate / echoRate : 0.0);
    return daemonComplete && echoComplete ? 0 : 1;
}
