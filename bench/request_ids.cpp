// Request ids under storage load, on SQLite: four nodes take request ids as fast as they are
// answered while other nodes store inspected requests with large bodies (the storage thread's
// transactions then hold the one write lock of the file back to back), and one more node asks for
// the configuration id every 20 ms. Prints the ids' round trip (the reservation as a node sees it)
// and the other node's, p50, p99 and max, under that load and on the idle daemon (the four id
// nodes alone, a daemon of its own) as the floor, with their ratio, and the ids refused.
// A node link on a busy machine takes too few ids to write many blocks, so the reservations
// themselves are then measured in process: kite_db's block writer (as the daemon has it on its
// SQLite handler, WAL) writes one block after another while a storage thread of the same handler
// stores one body of the same size per transaction back to back, against the same blocks written
// beside no storage as the floor: each block's time from its post to its commit.
//   request_ids [-d seconds per run (20)] [-s storing nodes (3)] [-m body MB (16)] [-b build dir]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <kite_db_php_request.h>
#include <kite_db_schema.h>

#include <vconfigfile.h>
#include <vdb.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <memory>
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

// Blocks written by kite_db's block writer for `seconds`, each waited for, one every 20 ms, beside
// a storage thread of the same handler that stores one `body` per transaction back to back when
// `storing`; each block's time from its post to its commit.
bool reservations(int seconds, bool storing, const QString& body, std::vector<double>& ms)
{
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path() + "/kite");
    config.add_value("database.journal_mode", "WAL");
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return false;
    VDb::Handler* handler = manager->create_handler("k_ite", QStringLiteral("kite"));
    if (!handler || !KiteDB::Schema::create(handler))
        return false;
    VDb::Query(handler->connection(QString())).exec(QStringLiteral("CREATE TABLE bodies (body TEXT)"));
    KiteDB::PhpRequest ids;
    {
        VDb::Connection c = handler->connection(QString());
        if (!ids.load_request_id(c))
            return false;
    }
    VDb::Writer storage(handler, VDb::Writer::Options{QStringLiteral("bench bodies")});
    storage.start();
    const auto writer_of = KiteDB::PhpRequest::writer(handler, KiteDB::PhpRequest::blocks_handler(*handler), &ids);
    VornPHPX::IdBlockWriter& writer = *writer_of;
    writer.start();
    std::atomic<bool> done{false};
    std::thread blocks([&] {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            const unsigned end = KiteDB::PhpRequest::advance(ids.reserved_end(), KiteDB::PhpRequest::BlockSize);
            const auto start = Clock::now();
            if (!writer.post(ids.reserved_end(), end))
                break;
            while (ids.reserved_end() != end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ms.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    while (!done) {
        // Two bodies queued at most: the storage thread never waits for one, and memory stays flat.
        if (storing && storage.backlog() < 2)
            storage.post([&body](VDb::Connection& c) -> VDb::Writer::Done {
                VDb::Query q(c);
                q.prepare(QStringLiteral("INSERT INTO bodies (body) VALUES (:body)"));
                q.bind(QStringLiteral(":body"), body).exec();
                return {};
            });
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(storing ? 2 : 20));
    }
    blocks.join();
    writer.stop();
    storage.flush();
    storage.stop();
    return true;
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

    std::vector<double> beside_none, beside_storage;
    const QString text(qsizetype(body_mb) * 1000000, QLatin1Char('b'));
    if (!reservations(seconds, false, text, beside_none) || !reservations(seconds, true, text, beside_storage))
        return 1;
    std::printf("blocks of request ids in process, one every 20 ms for %d s; load average %s after\n", seconds,
                benchdrive::load_average().c_str());
    const auto print_blocks = [](const char* name, const std::vector<double>& ms) {
        std::printf("%s: %zu blocks, post to commit p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", name, ms.size(),
                    percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
    };
    print_blocks("beside no storage (floor)", beside_none);
    print_blocks("beside the storage thread", beside_storage);
    std::printf("ratio (storage / floor): p99 %.1f, max %.1f\n",
                ratio(percentile(beside_storage, 0.99), percentile(beside_none, 0.99)),
                ratio(percentile(beside_storage, 1.0), percentile(beside_none, 1.0)));
    return loaded.refused == 0 ? 0 : 1;
}
