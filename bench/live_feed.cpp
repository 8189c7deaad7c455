// Live-feed throughput: N simulated legacy PHP nodes play whole inspected requests through orreryd
// (node link, sessions, local socket and kite_mq) whose Kite token is the session id of one
// subscribed local-socket client; the figure is requests per second whose kite.RSHUTDOWN reached
// that client. The floor is the same peers against the same daemon without kite_mq, in the same
// run: requests per second the node link completed. Prints both and their ratio, and the daemon's
// peak memory in each run. With -b every request carries a response body of that many KiB, so that
// the feed's and the transport's byte bounds are what the notifications meet; a subscriber that
// reads slower than the nodes send then misses some (counted, not a failure).
//   live_feed [-n nodes (8)] [-d seconds per run (5)] [-b response body KiB (0: the small default)]

#include "bench_options.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class Daemon
{
public:
    Daemon(bool feed)
    {
        const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
        const QString ext = build + QStringLiteral("/lib/orrery/extensions/");
        port = freePort();
        QFile config(dir.filePath("orreryd.ini"));
        config.open(QIODevice::WriteOnly);
        QString text = QStringLiteral("orreryd.cache_dir=%1\norreryd.tmp_dir=%1\norreryd.database.path=%1\n"
                                      "orreryd.log_verbosity_level=1\norreryd.daemon_uri=tcp://127.0.0.1:%2\n"
                                      "orreryd.daemon_pub_uri=tcp://127.0.0.1:%3\norreryd.socket.listen=%1/orreryd.sock\n"
                                      "orreryd.extension=%4ox_sock.so\n")
                           .arg(dir.path())
                           .arg(port)
                           .arg(freePort())
                           .arg(ext);
        if (feed)
            text += QStringLiteral("orreryd.extension=%1kite_mq.so\n").arg(ext);
        config.write(text.toUtf8());
        config.close();
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(build + "/bin/orreryd", {"-c", dir.filePath("orreryd.ini"), "-l", dir.filePath("orreryd.log"), "-E",
                                               build + "/tests/plugins", "-e", "test_conf", "-e", ext + "ox_sess.so", "-e",
                                               ext + "ox_zmq.so"});
        process.waitForStarted();
        for (int i = 0; i < 200 && !QFile::exists(dir.filePath("orreryd.sock")); ++i)
            QThread::msleep(50);
        QThread::msleep(200);
    }
    ~Daemon()
    {
        process.terminate();
        if (!process.waitForFinished(20000))
            process.kill();
    }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    QString socket() const { return dir.filePath("orreryd.sock"); }
    // The peak resident size so far, in MiB.
    long peak_mib() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
        return -1;
    }

    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};

QByteArray readLine(QLocalSocket& s)
{
    while (!s.canReadLine() && s.waitForReadyRead(5000)) {
    }
    return s.readLine();
}

// Nodes play inspected requests for `token` until the time is up; the requests they completed.
long drive(const std::string& endpoint, const std::string& token, int nodes, int seconds, int body_kib)
{
    zmq::context_t context;
    std::atomic<long> done{0};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    auto steps = nodesim::fullRequest(token);
    if (body_kib > 0) {
        vorn::protobuf::Kite::ResponseBody body;
        body.set_content_type("text/plain");
        body.set_body(std::string(size_t(body_kib) << 10, 'b'));
        for (nodesim::Step& step : steps)
            if (step.type == nodesim::KITE_RESPONSE_BODY)
                step.payload = body.SerializeAsString();
    }
    for (int i = 0; i < nodes; ++i) {
        threads.emplace_back([&] {
            nodesim::LegacyNode node(context, endpoint, 10000);
            while (Clock::now() < until) {
                const auto replies = node.play(steps);
                if (!replies.empty() && replies.back())
                    ++done;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    return done;
}

} // namespace

int main(int argc, char** argv)
{
    int nodes = 8;
    int seconds = 5;
    int body_kib = 0;
    benchopt::parse(argc, argv,
                    "usage: live_feed [-n nodes (8)] [-d seconds per run (5)] [-b response body KiB (0)]",
                    {benchopt::integer("-n", nodes), benchopt::integer("-d", seconds),
                     benchopt::integer("-b", body_kib, 0)});
    QCoreApplication app(argc, argv);

    double with_feed = 0;
    long sent = 0;
    long received = 0;
    long feed_peak = 0;
    long bare_peak = 0;
    {
        Daemon daemon(true);
        QLocalSocket client;
        client.connectToServer(daemon.socket());
        if (!client.waitForConnected(5000) || !readLine(client).startsWith("READY")) {
            std::fprintf(stderr, "cannot reach orreryd\n");
            return 1;
        }
        client.write("IDENT bench\nJSONRPC\n");
        readLine(client);
        const QByteArray sid = readLine(client).mid(4).trimmed();
        client.write(R"({"id": 1, "method": "kite.subscribe"})" "\n\n");
        client.flush();

        std::atomic<bool> finished{false};
        const auto begin = Clock::now();
        std::thread nodes_thread([&] {
            sent = drive(daemon.endpoint(), sid.toStdString(), nodes, seconds, body_kib);
            finished = true;
        });
        // Counts the RSHUTDOWN notifications as they arrive, and a little after the nodes stop.
        Clock::time_point last = begin;
        QElapsedTimer idle;
        idle.start();
        while (!finished || (received < sent && idle.elapsed() < 5000)) {
            if (!client.waitForReadyRead(50))
                continue;
            while (client.canReadLine()) {
                if (client.readLine().contains("\"kite.RSHUTDOWN\"")) {
                    ++received;
                    last = Clock::now();
                    idle.restart();
                }
            }
        }
        nodes_thread.join();
        with_feed = double(received) / std::chrono::duration<double>(last - begin).count();
        feed_peak = daemon.peak_mib();
    }

    double bare = 0;
    {
        Daemon daemon(false);
        const auto begin = Clock::now();
        const long done = drive(daemon.endpoint(), "no-subscriber", nodes, seconds, body_kib);
        bare = double(done) / std::chrono::duration<double>(Clock::now() - begin).count();
        bare_peak = daemon.peak_mib();
    }

    std::printf("live_feed: %d nodes, %d s per run, response bodies of %d KiB\n", nodes, seconds, body_kib);
    std::printf("  with kite_mq, RSHUTDOWN received  %10.1f requests/s (%ld of %ld requests), peak %ld MiB\n",
                with_feed, received, sent, feed_peak);
    std::printf("  floor: without kite_mq            %10.1f requests/s, peak %ld MiB\n", bare, bare_peak);
    std::printf("  ratio                              %10.3f\n", bare > 0 ? with_feed / bare : 0.0);
    // With large bodies a subscriber slower than the nodes misses notifications past the bounds.
    return received == sent || body_kib > 0 ? 0 : 2;
}
