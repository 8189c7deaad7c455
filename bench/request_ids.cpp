// Request ids under storage load, on SQLite: four nodes take request ids as fast as they are
// answered while other nodes store inspected requests with large bodies (the storage thread's
// transactions then hold the one write lock of the file back to back), and one more node asks for
// the configuration id every 20 ms. Prints the ids' round trip (the reservation as a node sees it)
// and the other node's, p50, p99 and max, under that load and on the idle daemon (the four id
// nodes alone, a daemon of its own) as the floor, with their ratio, and the ids refused.
//   request_ids [-d seconds per run (20)] [-s storing nodes (3)] [-m body MB (16)] [-b build dir]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using benchdrive::percentile;

struct Figures {
    std::vector<double> id_ms;    // each id's round trip
    std::vector<double> other_ms; // the other node's calls
    long refused = 0;             // ids not answered or answered with a NACK
    long stored = 0;              // inspected requests taken whole
    long refusal_lines = 0;       // "No request ID could be reserved" in the log
    long larger_blocks = 0;       // "Request IDs are reserved ... at a time from now on"
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long count_in_log(const QString& path, const char* text)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return long(log.readAll().count(text));
}

// One daemon of its own: the id nodes, the other node and, under load, the storing nodes, for
// `seconds`.
bool run(const std::string& build, int seconds, int storers, const std::string& body_payload, Figures& f)
{
    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, QString::fromStdString(build), dir,
                                  {"ox_sess", "ox_sock", "ox_conf", "kite_db", "ox_zmq"}, socket_path, rep, pub,
                                  QStringLiteral("orreryd.kite_db.history_requests=0\n")))
        return false;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return false;

    zmq::context_t context;
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0}, stored{0};
    std::vector<std::thread> threads;
    const QString refusal = QStringLiteral("The storage queue of inspected requests is full");
    for (int n = 0; n < storers; ++n)
        threads.emplace_back([&] {
            nodesim::LegacyNode node(context, endpoint, 120000);
            const std::vector<std::pair<uint16_t, std::string>> steps{
                {nodesim::RINIT, {}},
                {nodesim::RINIT_DATA, nodesim::rinitData("web1", "bench-session")},
                {nodesim::KITE_RESPONSE_BODY, body_payload},
                {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                {nodesim::RSHUTDOWN, {}},
            };
            while (!stop) {
                if (!node.getRequestId()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                bool whole = true;
                for (const auto& [type, payload] : steps) {
                    for (;;) {
                        const auto reply = node.send(type, std::nullopt, payload);
                        if (reply && reply->type() == nodesim::ACK)
                            break;
                        if (stop || !reply || QString::fromStdString(reply->nackText()) != refusal) {
                            whole = false;
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    if (!whole)
                        break;
                }
                if (whole)
                    ++stored;
            }
        });
    // The storage gets going before the ids are measured.
    if (storers > 0) {
        const auto wait_until = Clock::now() + std::chrono::seconds(60);
        while (stored == 0 && Clock::now() < wait_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&] {
            nodesim::LegacyNode node(context, endpoint, 60000);
            std::vector<double> mine;
            while (Clock::now() < until) {
                const auto start = Clock::now();
                const auto id = node.getRequestId();
                mine.push_back(ms_since(start));
                if (!id || *id == 0)
                    ++refused;
            }
            std::lock_guard guard(lock);
            f.id_ms.insert(f.id_ms.end(), mine.begin(), mine.end());
        });
    {
        nodesim::LegacyNode other(context, endpoint, 60000);
        while (Clock::now() < until) {
            const auto start = Clock::now();
            if (!other.send(nodesim::GET_CONF_ID))
                ++refused;
            f.other_ms.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    f.refused = refused;
    f.stored = stored;
    daemon.terminate();
    daemon.waitForFinished(60000);
    f.refusal_lines = count_in_log(dir.filePath("orreryd.log"), "No request ID could be reserved");
    f.larger_blocks = count_in_log(dir.filePath("orreryd.log"), "at a time from now on");
    return true;
}

void print(const char* name, const Figures& f, int seconds)
{
    std::printf("%s: %zu ids (%.0f/s), id round trip p50 %.2f ms, p99 %.2f ms, max %.1f ms; other node's round "
                "trip p50 %.2f ms, p99 %.2f ms, max %.1f ms; %ld refused (%ld refusal lines), %ld larger blocks, %ld "
                "requests stored\n",
                name, f.id_ms.size(), double(f.id_ms.size()) / seconds, percentile(f.id_ms, 0.5),
                percentile(f.id_ms, 0.99), percentile(f.id_ms, 1.0), percentile(f.other_ms, 0.5),
                percentile(f.other_ms, 0.99), percentile(f.other_ms, 1.0), f.refused, f.refusal_lines,
                f.larger_blocks, f.stored);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 20, storers = 3, body_mb = 16;
    std::string build_dir = ORRERY_BENCH_BUILD_DIR;
    benchopt::parse(argc, argv,
                    "usage: request_ids [-d seconds per run (20)] [-s storing nodes (3)] [-m body MB (16)] "
                    "[-b build dir]",
                    {benchopt::integer("-d", seconds), benchopt::integer("-s", storers),
                     benchopt::integer("-m", body_mb), benchopt::text("-b", build_dir)});
    QCoreApplication app(argc, argv);

    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(std::size_t(body_mb) * 1000000, 'b'));
    const std::string body_payload = body.SerializeAsString();
    body.Clear();

    const std::string load_before = benchdrive::load_average();
    Figures idle, loaded;
    if (!run(build_dir, seconds, 0, body_payload, idle) || !run(build_dir, seconds, storers, body_payload, loaded))
        return 1;
    std::printf("request_ids: 4 id nodes, %d storing nodes with %d MB bodies, %d s per run, SQLite (WAL); load "
                "average %s before, %s after\n",
                storers, body_mb, seconds, load_before.c_str(), benchdrive::load_average().c_str());
    print("idle daemon (floor)", idle, seconds);
    print("under storage load", loaded, seconds);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ratio (load / floor): id round trip p99 %.1f, max %.1f; other node's round trip p99 %.1f, max %.1f\n",
                ratio(percentile(loaded.id_ms, 0.99), percentile(idle.id_ms, 0.99)),
                ratio(percentile(loaded.id_ms, 1.0), percentile(idle.id_ms, 1.0)),
                ratio(percentile(loaded.other_ms, 0.99), percentile(idle.other_ms, 0.99)),
                ratio(percentile(loaded.other_ms, 1.0), percentile(idle.other_ms, 1.0)));
    return loaded.refused == 0 ? 0 : 1;
}
