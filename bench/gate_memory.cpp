// Gate memory: what the node link's bound on request data waiting for storage
// (kite_db.max_pending_size) lets the real orreryd hold while nodes try to pass it. Nodes on
// several addresses (127.0.0.2 and on) send inspected requests with large response bodies as fast
// as they are answered, sending refused data again as a node does; or (-H) eight connections
// per address send 60 KB frames of one-byte request headers in requests that never end, the charge
// of a frame being many times its bytes; or (-A) one node on one address starts 40 requests with
// tiny start data while the gate is empty, fills each with two records at the data bound and
// trickles a small header frame to each every 8 s, while an honest node on another address sends
// whole requests with 20 KB bodies; or (-F) each address starts one request, fills it with two
// records of the body size and trickles a header frame to it every 3 s, beside an honest node on
// the next address. Printed: the requests and frames taken and refused, the
// daemon's peak memory (VmHWM) above its peak before the load (ours) against the bound that the
// gate holds what waits for storage to (the floor: what the daemon may keep), their ratio, the
// ceiling the operator's guide gives for all request data (2·B + 4·D MiB, D the data bound in
// MiB), and, with bodies, how many of the acknowledged requests were stored (all of them, or the
// bench fails); with -A and -F, the honest node's requests taken during the hold.
//   gate_memory [-n addresses (10)] [-s body MB (31)] [-d seconds (20)] [-m bound MiB (128)] [-H] [-A] [-F]
//               [-b build dir]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"

#include "vorn/kite.pb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchdrive::Clock;
using benchdrive::load_average;
using benchdrive::status_mib;

struct Counts {
    std::atomic<long> taken{0};         // requests whose start data was acknowledged
    std::atomic<long> ended{0};         // requests acknowledged to their end
    std::atomic<long> frames{0};        // frames acknowledged
    std::atomic<long> refused{0};       // messages refused by the bound
    std::atomic<long> other_refused{0}; // refusals of a request already taken (must stay 0)
    std::atomic<long> waited{0};        // data of a request taken sent again at the ceiling
    std::atomic<long> honest_tried{0};  // -A: the honest node's requests, and those taken whole
    std::atomic<long> honest_taken{0};
    std::atomic<long> failures{0};      // no answer or an answer that is not the bound's
    std::atomic<int> in_progress{0};
    std::atomic<int> most_in_progress{0};
    std::mutex lock;
    std::vector<int32_t> acknowledged;  // ids of requests acknowledged to their end

    void started()
    {
        const int now = ++in_progress;
        int most = most_in_progress.load();
        while (now > most && !most_in_progress.compare_exchange_weak(most, now)) {
        }
    }
};

const std::string k_refusal = "The storage queue of inspected requests is full";

// Sends `type` until it is taken; false when the load is over or an answer is not the bound's.
bool send_until_taken(nodesim::LegacyNode& node, uint16_t type, const std::string& payload, Counts& counts,
                      const std::atomic<bool>& stop)
{
    while (!stop) {
        const auto reply = node.send(type, std::nullopt, payload);
        if (reply && reply->type() == nodesim::ACK)
            return true;
        if (!reply || reply->nackText() != k_refusal) {
            ++counts.failures;
            return false;
        }
        ++counts.refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whole requests with a response body of `body` bytes, one after the other.
void bodies(const std::string& endpoint, const std::string& body_payload, Counts& counts, const std::atomic<bool>& stop)
{
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    while (!stop) {
        const auto id = node.getRequestId();
        // A start past the address's share is refused like data, and sent again.
        if (!id || !send_until_taken(node, nodesim::RINIT, {}, counts, stop))
            return;
        if (!send_until_taken(node, nodesim::RINIT_DATA, nodesim::rinitData("gate", "gate"), counts, stop)) {
            // Refused to the end of the load: the request ends without data.
            node.send(nodesim::RSHUTDOWN, std::nullopt, {});
            return;
        }
        ++counts.taken;
        counts.started();
        // Taken: nothing more of it may be refused for its address; at the ceiling of all request
        // data it waits, sent again as a node does.
        for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                 {nodesim::KITE_RESPONSE_BODY, body_payload},
                 {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                 {nodesim::RSHUTDOWN, {}}}) {
            std::optional<nodesim::Reply> reply;
            while ((reply = node.send(type, std::nullopt, payload)) && reply->nackText() == k_refusal) {
                ++counts.waited;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!reply || reply->type() != nodesim::ACK) {
                ++(reply && reply->nackText() == "Unknown request ID" ? counts.other_refused : counts.failures);
                --counts.in_progress;
                return;
            }
        }
        --counts.in_progress;
        ++counts.ended;
        std::lock_guard guard(counts.lock);
        counts.acknowledged.push_back(*id);
    }
}

// Requests that never end: start data, then 60 KB frames of one-byte request headers for as long
// as they are taken; a new request once the bound refuses one.
void headers(const std::string& endpoint, Counts& counts, const std::atomic<bool>& stop)
{
    const std::string frame = nodesim::repeatedTo(nodesim::lengthField(1, "a"), 60000);
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    while (!stop) {
        if (!node.getRequestId() || !send_until_taken(node, nodesim::RINIT, {}, counts, stop))
            return;
        if (!send_until_taken(node, nodesim::RINIT_DATA, nodesim::rinitData("gate", "gate"), counts, stop))
            return;
        ++counts.taken;
        counts.started();
        while (!stop) {
            const auto reply = node.send(nodesim::KITE_REQUEST_HEADERS, std::nullopt, frame);
            if (reply && reply->type() == nodesim::ACK) {
                ++counts.frames;
                continue;
            }
            if (!reply || reply->nackText() != k_refusal)
                ++counts.failures;
            else
                ++counts.refused;
            break;
        }
    }
}

// A request started with tiny start data: its id, or none when it was refused (counted).
std::optional<int32_t> start_request(nodesim::LegacyNode& node, Counts& counts)
{
    const auto id = node.getRequestId();
    const auto begun = id ? node.send(nodesim::RINIT, std::nullopt, {}) : std::nullopt;
    const auto data = begun && begun->type() == nodesim::ACK
                          ? node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("gate", "gate"))
                          : std::nullopt;
    if (!data || data->type() != nodesim::ACK) {
        ++counts.refused;
        return std::nullopt;
    }
    ++counts.taken;
    return id;
}

// The attack: 40 requests started with tiny start data while the gate is empty, each then sent
// two records at the data bound (`record`), and a small header frame every 8 s until the load ends.
void attack(const std::string& endpoint, const std::string& record, Counts& counts, const std::atomic<bool>& stop)
{
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    std::vector<int32_t> ids;
    for (int n = 0; n < 40 && !stop; ++n)
        if (const auto id = start_request(node, counts))
            ids.push_back(*id);
    for (const int32_t id : ids)
        for (int n = 0; n < 2 && !stop; ++n) {
            const auto reply = node.send(nodesim::KITE_RESPONSE_BODY, id, record);
            if (!reply || reply->type() != nodesim::ACK) {
                ++counts.refused;
                break;
            }
            ++counts.frames;
        }
    const std::string header = nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS);
    while (!stop) {
        for (const int32_t id : ids)
            node.send(nodesim::KITE_REQUEST_HEADERS, id, header);
        for (int tick = 0; tick < 80 && !stop; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One of the holders (-F): one request started, a posted body and a response body of `chars`
// characters sent, then a small header frame every 3 s; a record told to wait is sent again with it.
void hold(const std::string& endpoint, std::size_t chars, Counts& counts, const std::atomic<bool>& stop)
{
    vorn::protobuf::Kite::RawPostData posted;
    posted.set_data(std::string(chars, 'p'));
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(chars, 'a'));
    const std::pair<uint16_t, std::string> records[] = {{nodesim::KITE_RAW_POST_DATA, posted.SerializeAsString()},
                                                         {nodesim::KITE_RESPONSE_BODY, body.SerializeAsString()}};
    posted.Clear();
    body.Clear();
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    if (!start_request(node, counts))
        return;
    std::size_t records_taken = 0;
    const std::string header = nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS);
    while (!stop) {
        while (records_taken < 2) {
            const auto reply = node.send(records[records_taken].first, std::nullopt, records[records_taken].second);
            if (!reply || reply->type() != nodesim::ACK) {
                ++(reply && reply->nackText() == "Unknown request ID" ? counts.other_refused : counts.refused);
                break;
            }
            ++counts.frames;
            ++records_taken;
        }
        const auto reply = node.send(nodesim::KITE_REQUEST_HEADERS, std::nullopt, header);
        if (reply && reply->nackText() == "Unknown request ID")
            ++counts.other_refused;
        for (int tick = 0; tick < 30 && !stop; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The honest node beside the attack: whole requests, each message sent once; taken when every one
// was acknowledged.
void honest(const std::string& endpoint, Counts& counts, const std::atomic<bool>& stop)
{
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(20000, 'h'));
    const std::string body_payload = body.SerializeAsString();
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    while (!stop) {
        ++counts.honest_tried;
        bool whole = node.getRequestId().has_value();
        for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                 {nodesim::RINIT, {}},
                 {nodesim::RINIT_DATA, nodesim::rinitData("honest", "honest")},
                 {nodesim::KITE_RESPONSE_BODY, body_payload},
                 {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                 {nodesim::RSHUTDOWN, {}}}) {
            if (!whole)
                break;
            const auto reply = node.send(type, std::nullopt, payload);
            whole = reply && reply->type() == nodesim::ACK;
        }
        counts.honest_taken += whole ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The requests of `ids` found in the history of `dir` (its SQLite files).
long stored(const QTemporaryDir& dir, const std::vector<int32_t>& ids)
{
    std::set<int32_t> found;
    for (const QString& name : QDir(dir.path()).entryList({QStringLiteral("*.db")}, QDir::Files)) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(dir.filePath(name).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT request_id FROM kite_requests WHERE http_response_code IS NOT NULL", -1,
                                   &statement, nullptr) == SQLITE_OK)
                while (sqlite3_step(statement) == SQLITE_ROW)
                    found.insert(sqlite3_column_int(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    return long(std::count_if(ids.begin(), ids.end(), [&](int32_t id) { return found.count(id) > 0; }));
}

} // namespace

int main(int argc, char** argv)
{
    int addresses = 10, body_mb = 31, seconds = 20, bound_mib = 128;
    bool header_frames = false, attack_mode = false, hold_mode = false;
    std::string build_dir = ORRERY_BENCH_BUILD_DIR;
    benchopt::parse(argc, argv,
                    "usage: gate_memory [-n addresses (10)] [-s body MB (31)] [-d seconds (20)] [-m bound MiB (128)] "
                    "[-H] [-A] [-F] [-b build dir]",
                    {benchopt::integer("-n", addresses), benchopt::integer("-s", body_mb),
                     benchopt::integer("-d", seconds), benchopt::integer("-m", bound_mib),
                     benchopt::flag("-H", header_frames), benchopt::flag("-A", attack_mode),
                     benchopt::flag("-F", hold_mode),
                     benchopt::text("-b", build_dir)});
    QCoreApplication app(argc, argv);
    addresses = std::min(addresses, 200);

    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, QString::fromStdString(build_dir), dir,
                                  {"ox_sess", "ox_sock", "ox_conf", "kite_db", "ox_zmq"}, socket_path, rep, pub,
                                  QStringLiteral("orreryd.kite_db.max_pending_size=%1\n"
                                                 "orreryd.kite_db.history_requests=0\n")
                                      .arg(bound_mib)))
        return 1;
    if (!benchdrive::wait_for_node_link(daemon, "tcp://127.0.0.1:" + std::to_string(rep)))
        return 1;
    const qint64 idle_peak = status_mib(daemon.processId(), "VmHWM:");

    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(std::size_t(body_mb) * 1000000, 'b'));
    const std::string body_payload = body.SerializeAsString();
    body.Clear();

    Counts counts;
    std::atomic<bool> stop{false};
    const std::string load_before = load_average();
    std::vector<std::thread> nodes;
    // Two records at the data bound (16 Mi characters at the defaults) per request of the attack.
    std::string record_payload;
    if (attack_mode) {
        vorn::protobuf::Kite::ResponseBody record;
        record.set_body(std::string(std::size_t(16) << 20, 'a'));
        record_payload = record.SerializeAsString();
        addresses = 1;
    }
    if (hold_mode) {
        // Honest requests come from the address after the holders'.
        nodes.emplace_back([&] {
            honest("tcp://127.0.0." + std::to_string(addresses + 2) + ":0;127.0.0.1:" + std::to_string(rep), counts,
                   stop);
        });
    }
    for (int a = 0; a < addresses; ++a) {
        const std::string endpoint =
            "tcp://127.0.0." + std::to_string(a + 2) + ":0;127.0.0.1:" + std::to_string(rep);
        // The attack: its node, and the honest node on the next address.
        for (int c = 0; c < (header_frames ? 8 : attack_mode ? 2 : 1); ++c)
            nodes.emplace_back([&, endpoint, c] {
                if (hold_mode)
                    hold(endpoint, std::size_t(body_mb) * 1000000, counts, stop);
                else if (attack_mode && c == 0)
                    attack(endpoint, record_payload, counts, stop);
                else if (attack_mode)
                    honest("tcp://127.0.0.3:0;127.0.0.1:" + std::to_string(rep), counts, stop);
                else if (header_frames)
                    headers(endpoint, counts, stop);
                else
                    bodies(endpoint, body_payload, counts, stop);
            });
    }
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& node : nodes)
        node.join();
    const double load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 peak = status_mib(daemon.processId(), "VmHWM:");
    const qint64 resident = status_mib(daemon.processId(), "VmRSS:");
    const std::string load_after = load_average();
    // A stop stores what was taken before it ends.
    daemon.terminate();
    daemon.waitForFinished(120000);
    const bool bodies_mode = !header_frames && !attack_mode && !hold_mode;
    const long found = bodies_mode ? stored(dir, counts.acknowledged) : 0;

    // What all request data may hold at once, as the operator's guide gives it: twice the bound
    // (new requests are taken under it, one address below its share past it) and one request's own
    // bound past that (two records at the data bound D, 16 MiB: 4·D MiB).
    const int ceiling_mib = 2 * bound_mib + 4 * 16;
    const double growth = double(peak - idle_peak);
    const int most = counts.most_in_progress.load();
    std::printf("gate_memory: %d addresses, %s for %.1f s; bound (kite_db.max_pending_size) %d MiB; load average %s "
                "before, %s after\n",
                addresses,
                hold_mode       ? ("one request each, filled with two " + std::to_string(body_mb) +
                                   " MB records (a posted body and a response body) and trickled every 3 s, beside an honest node on another address")
                                      .c_str()
                : attack_mode   ? "40 requests started at once, each filled with two 16 Mi-character records and "
                                  "trickled every 8 s, beside an honest node"
                : header_frames ? "8 connections each of 60 KB frames of one-byte request headers, requests never ended"
                                : (std::to_string(body_mb) + " MB response bodies, one request after the other").c_str(),
                load_seconds, bound_mib, load_before.c_str(), load_after.c_str());
    std::printf("  requests taken %ld (at most %d at once), acknowledged to their end %ld, frames taken %ld, messages "
                "refused by the bound %ld, data of taken requests sent again at the ceiling %ld\n",
                counts.taken.load(), most, counts.ended.load(), counts.frames.load(), counts.refused.load(),
                counts.waited.load());
    std::printf("  daemon peak memory (VmHWM) %lld MiB, %lld MiB before the load, resident after %lld MiB\n",
                (long long)peak, (long long)idle_peak, (long long)resident);
    std::printf("  ours: peak growth %.0f MiB | floor: the bound %d MiB (twice it: %d MiB) | ratio %.2f\n", growth,
                bound_mib, 2 * bound_mib, growth / bound_mib);
    std::printf("  ceiling of request data 2*B + 4*D (D = 16 MiB): %d MiB | peak growth / ceiling %.2f\n",
                ceiling_mib, growth / ceiling_mib);
    if (attack_mode || hold_mode)
        std::printf("  honest node on another address: %ld of %ld requests taken whole during the hold\n",
                    counts.honest_taken.load(), counts.honest_tried.load());
    if (bodies_mode)
        std::printf("  acknowledged requests stored: %ld of %zu\n", found, counts.acknowledged.size());
    const bool lost = bodies_mode && found != long(counts.acknowledged.size());
    if (counts.failures || counts.other_refused || lost) {
        std::printf("  FAILED: %ld failures, %ld refusals of requests already taken, %zu acknowledged and not stored\n",
                    counts.failures.load(), counts.other_refused.load(),
                    bodies_mode ? counts.acknowledged.size() - std::size_t(found) : std::size_t(0));
        return 2;
    }
    return 0;
}
