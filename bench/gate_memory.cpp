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
// the next address; or (-R) an honest node's request holds a posted body of `-s` MB when `-n`
// addresses (8) arrive one after another, each with a request whose bodies are within its share
// at its arrival (the bound divided among the addresses holding data then; sent again when told
// to wait at the ceiling), and go quiet: the honest node's response body, past its share, is told
// to wait and sent again every 0.3 s; printed: how long it waited against its floor, the idle
// time-out (-i) after which the quiet requests give their room back, and whether it was taken and
// stored whole; or (-S) `-n` addresses (200) each send one request start and nothing more, while
// an honest node of 8 connections sends whole requests (30 request headers, a 50 kB body),
// sending refused messages again after 10 ms: its requests per second against its floor, the same
// node alone for the same time just before the starts came. Printed otherwise: the requests and
// frames taken and refused, the daemon's peak memory (VmHWM) above its peak before the load
// (ours) against the bound that the gate holds what waits for storage to (the floor: what the
// daemon may keep), their ratio, the ceiling the operator's guide gives for all request data (2·B + 4·D
// MiB, D the data bound in MiB), and, with bodies, how many of the acknowledged requests were
// stored (all of them, or the bench fails); with -A and -F, the honest node's requests taken
// during the hold.
//   gate_memory [-n addresses (10; -R 8, -S 200)] [-s body MB (31)] [-d seconds (20)] [-m bound MiB (128)]
//               [-H] [-A] [-F] [-R [-i idle seconds (30)]] [-S] [-b build dir]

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
#include <memory>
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

// The n-th address of a crowd (from 0): 127.1.x.y, apart from the other modes' 127.0.0.x.
std::string crowd_address(int n)
{
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// -S: the honest node's whole requests (30 request headers, a 50 kB body) on 8 connections until
// `until`; a refused message is sent again after 10 ms, as a node does. Returns the requests
// acknowledged whole; `refused` counts the refusals.
long honest_requests(const std::string& endpoint, Clock::time_point until, std::atomic<long>& refused,
                     std::atomic<long>& failures)
{
    vorn::protobuf::Kite::RequestHeaders headers;
    for (int h = 0; h < 30; ++h)
        headers.add_header("X-Header-" + std::to_string(h) + ": " + std::string(40, 'v'));
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(50000, 'h'));
    const std::vector<std::pair<uint16_t, std::string>> steps{
        {nodesim::RINIT, {}},
        {nodesim::RINIT_DATA, nodesim::rinitData("honest", "honest")},
        {nodesim::KITE_REQUEST_HEADERS, headers.SerializeAsString()},
        {nodesim::KITE_RESPONSE_BODY, body.SerializeAsString()},
        {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
        {nodesim::RSHUTDOWN, {}}};
    std::atomic<long> whole{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            zmq::context_t context(1);
            nodesim::LegacyNode node(context, endpoint, 60000);
            while (Clock::now() < until) {
                if (!node.getRequestId()) {
                    ++failures;
                    return;
                }
                for (const auto& [type, payload] : steps) {
                    std::optional<nodesim::Reply> reply;
                    while ((reply = node.send(type, std::nullopt, payload)) && reply->nackText() == k_refusal) {
                        ++refused;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (!reply || reply->type() != nodesim::ACK) {
                        ++failures;
                        return;
                    }
                }
                ++whole;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    return whole.load();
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

// The length of the stored response body of the request `id` in the history of `dir`; -1 without it.
long long stored_body(const QTemporaryDir& dir, int32_t id)
{
    long long length = -1;
    for (const QString& name : QDir(dir.path()).entryList({QStringLiteral("*.db")}, QDir::Files)) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(dir.filePath(name).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT LENGTH(response_body) FROM kite_requests WHERE request_id = ?", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                sqlite3_bind_int(statement, 1, id);
                if (sqlite3_step(statement) == SQLITE_ROW)
                    length = sqlite3_column_int64(statement, 0);
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    return length;
}

// -R: the honest node's request and the arrivals; 2 when the honest request was ended or not
// stored whole.
int arrivals(QProcess& daemon, const QTemporaryDir& dir, quint16 rep, int arriving, int bound_mib, int body_mb,
             int idle_seconds, int seconds, qint64 idle_peak)
{
    const auto endpoint = [&](int n) {
        return "tcp://127.0.0." + std::to_string(n + 2) + ":0;127.0.0.1:" + std::to_string(rep);
    };
    const std::string load_before = load_average();
    // Records are charged two bytes a character and keep at most the data bound (16 Mi characters).
    constexpr std::size_t record_chars = std::size_t(15) << 20;
    const std::size_t honest_chars = std::min(std::size_t(body_mb) * 1000000, record_chars);
    const auto posted = [](std::size_t chars, char fill) {
        vorn::protobuf::Kite::RawPostData data;
        data.set_data(std::string(chars, fill));
        return data.SerializeAsString();
    };
    zmq::context_t context(1);
    nodesim::LegacyNode honest(context, endpoint(0), 600000);
    const auto id = honest.getRequestId();
    for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
             {nodesim::RINIT, {}},
             {nodesim::RINIT_DATA, nodesim::rinitData("honest", "honest")},
             {nodesim::KITE_RAW_POST_DATA, posted(honest_chars, 'p')}}) {
        const auto reply = id ? honest.send(type, std::nullopt, payload) : std::nullopt;
        if (!reply || reply->type() != nodesim::ACK) {
            std::printf("gate_memory -R: FAILED: the honest request did not start: %s\n",
                        reply ? reply->describe().c_str() : "no reply");
            return 2;
        }
    }
    const qint64 mib = qint64(1) << 20, bound = qint64(bound_mib) * mib;
    // Each arrival's records within the equal split of the bound among the addresses holding data
    // at its arrival, at most two records.
    std::vector<std::unique_ptr<nodesim::LegacyNode>> quiet;
    const Clock::time_point arrived_from = Clock::now();
    long arrival_bytes = 0, arrival_waits = 0;
    for (int k = 1; k <= arriving; ++k) {
        quiet.push_back(std::make_unique<nodesim::LegacyNode>(context, endpoint(k), 600000));
        nodesim::LegacyNode& node = *quiet.back();
        std::size_t left = std::size_t(std::max<qint64>(0, bound / (k + 1) - mib)) / 2;
        std::vector<std::pair<uint16_t, std::string>> steps{{nodesim::RINIT, {}},
                                                            {nodesim::RINIT_DATA, nodesim::rinitData("arrival", "arrival")}};
        for (const uint16_t type : {nodesim::KITE_RAW_POST_DATA, nodesim::KITE_RESPONSE_BODY}) {
            const std::size_t chars = std::min(left, record_chars);
            if (chars == 0)
                break;
            steps.push_back({type, type == nodesim::KITE_RAW_POST_DATA ? posted(chars, 'a') : [&] {
                                 vorn::protobuf::Kite::ResponseBody body;
                                 body.set_body(std::string(chars, 'a'));
                                 return body.SerializeAsString();
                             }()});
            left -= chars;
            arrival_bytes += long(chars);
        }
        if (!node.getRequestId())
            return 2;
        // At the ceiling, data within its share waits until the addresses most above theirs have
        // paid and storage has taken what they left: sent again, as a node does.
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(seconds);
        for (const auto& [type, payload] : steps) {
            std::optional<nodesim::Reply> reply;
            while ((reply = node.send(type, std::nullopt, payload)) && reply->nackText() == k_refusal &&
                   Clock::now() < give_up) {
                ++arrival_waits;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (!reply || reply->type() != nodesim::ACK) {
                std::printf("gate_memory -R: arrival %d not taken: %s\n", k, reply ? reply->describe().c_str() : "no reply");
                break;
            }
        }
    }
    const double arrival_seconds = std::chrono::duration<double>(Clock::now() - arrived_from).count();

    // The honest node's response body, sent again every 0.3 s while told to wait.
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(honest_chars, 'h'));
    const std::string body_payload = body.SerializeAsString();
    body.Clear();
    const Clock::time_point first = Clock::now();
    const Clock::time_point until = first + std::chrono::seconds(idle_seconds + seconds);
    long waited = 0;
    std::optional<nodesim::Reply> reply;
    while ((reply = honest.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body_payload)) &&
           reply->nackText() == k_refusal && Clock::now() < until) {
        ++waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const double wait_seconds = std::chrono::duration<double>(Clock::now() - first).count();
    const std::string outcome = reply ? reply->describe() : "no reply";
    bool whole = reply && reply->type() == nodesim::ACK;
    for (const uint16_t type : {nodesim::RSHUTDOWN_DATA, nodesim::RSHUTDOWN}) {
        if (!whole)
            break;
        const auto end = honest.send(type, std::nullopt, type == nodesim::RSHUTDOWN ? std::string() : nodesim::defaultPayload(type));
        whole = end && end->type() == nodesim::ACK;
    }
    const qint64 peak = status_mib(daemon.processId(), "VmHWM:");
    const std::string load_after = load_average();
    daemon.terminate();
    daemon.waitForFinished(120000);
    const long long stored_chars = *id ? stored_body(dir, *id) : -1;
    const int ceiling_mib = 2 * bound_mib + 4 * 16;
    std::printf("gate_memory -R: an honest request holding a %zu-character posted body, then %d addresses arriving "
                "one after another in %.1f s with %ld characters of bodies within their shares (told to wait at the "
                "ceiling %ld times), quiet afterwards; bound %d MiB, php_request_idle_timeout %d s; load average %s "
                "before, %s after\n",
                honest_chars, arriving, arrival_seconds, arrival_bytes, arrival_waits, bound_mib, idle_seconds,
                load_before.c_str(), load_after.c_str());
    std::printf("  the honest node's %zu-character response body: told to wait %ld times (every 0.3 s), then %s\n",
                honest_chars, waited, outcome.c_str());
    std::printf("  ours: %s after %.1f s | floor: the idle time-out %d s, after which the quiet requests give their "
                "room back | ratio %.2f\n",
                reply && reply->type() == nodesim::ACK ? "taken" : "ENDED or refused", wait_seconds, idle_seconds,
                wait_seconds / idle_seconds);
    std::printf("  the honest request stored %s (response body %lld of %zu characters)\n",
                stored_chars == qint64(honest_chars) && whole ? "whole" : "NOT whole", stored_chars, honest_chars);
    std::printf("  peak growth %lld MiB against the bound %d MiB and the ceiling %d MiB (%.2f of it)\n",
                (long long)(peak - idle_peak), bound_mib, ceiling_mib, double(peak - idle_peak) / ceiling_mib);
    return whole && stored_chars == qint64(honest_chars) ? 0 : 2;
}

// -S: the honest node alone (its floor), then beside `addresses` that each hold one request start.
int starts_alone(QProcess& daemon, quint16 rep, int addresses, int seconds)
{
    const std::string port = std::to_string(rep);
    const std::string honest = "tcp://127.0.0.2:0;127.0.0.1:" + port;
    const std::string load_before = load_average();
    const auto half = std::chrono::milliseconds(seconds * 500);
    std::atomic<long> floor_refused{0}, refused{0}, failures{0};
    Clock::time_point from = Clock::now();
    const long floor_requests = honest_requests(honest, from + half, floor_refused, failures);
    const double floor_rate = double(floor_requests) / std::chrono::duration<double>(Clock::now() - from).count();

    // One start from each address, on a connection of its own that goes once answered.
    long started = 0, refused_starts = 0;
    {
        zmq::context_t context(1);
        for (int a = 0; a < addresses; ++a) {
            nodesim::LegacyNode node(context, "tcp://" + crowd_address(a) + ":0;127.0.0.1:" + port, 60000);
            const auto reply = node.send(nodesim::RINIT, 100000000 + a);
            ++(reply && reply->type() == nodesim::ACK ? started : refused_starts);
        }
    }
    from = Clock::now();
    const long requests = honest_requests(honest, from + half, refused, failures);
    const double rate = double(requests) / std::chrono::duration<double>(Clock::now() - from).count();
    const std::string load_after = load_average();
    daemon.terminate();
    daemon.waitForFinished(120000);
    std::printf("gate_memory -S: %d addresses each holding one request start (%ld taken, %ld refused), an honest node "
                "of 8 connections sending whole requests (30 request headers, a 50 kB body) for %.1f s alone and %.1f "
                "s beside them; load average %s before, %s after\n",
                addresses, started, refused_starts, seconds / 2.0, seconds / 2.0, load_before.c_str(),
                load_after.c_str());
    std::printf("  ours: %.0f requests/s, %ld messages refused | floor: the same node alone %.0f requests/s, %ld "
                "refused | ratio %.2f\n",
                rate, refused.load(), floor_rate, floor_refused.load(), floor_rate > 0 ? rate / floor_rate : 0.0);
    if (failures) {
        std::printf("  FAILED: %ld messages without an answer or answered otherwise\n", failures.load());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int addresses = -1, body_mb = 31, seconds = 20, bound_mib = 128, idle_seconds = 30;
    bool header_frames = false, attack_mode = false, hold_mode = false, arrivals_mode = false, starts_mode = false;
    std::string build_dir = ORRERY_BENCH_BUILD_DIR;
    benchopt::parse(argc, argv,
                    "usage: gate_memory [-n addresses (10; -R 8, -S 200)] [-s body MB (31)] [-d seconds (20)] [-m bound MiB (128)] "
                    "[-H] [-A] [-F] [-R [-i idle seconds (30)]] [-S] [-b build dir]",
                    {benchopt::integer("-n", addresses), benchopt::integer("-s", body_mb),
                     benchopt::integer("-d", seconds), benchopt::integer("-m", bound_mib),
                     benchopt::integer("-i", idle_seconds), benchopt::flag("-H", header_frames),
                     benchopt::flag("-A", attack_mode), benchopt::flag("-F", hold_mode),
                     benchopt::flag("-R", arrivals_mode), benchopt::flag("-S", starts_mode),
                     benchopt::text("-b", build_dir)});
    QCoreApplication app(argc, argv);
    addresses = addresses < 0 ? (starts_mode ? 200 : arrivals_mode ? 8 : 10) : addresses;
    addresses = std::min(addresses, starts_mode ? 60000 : 200);

    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, QString::fromStdString(build_dir), dir,
                                  {"ox_sess", "ox_sock", "ox_conf", "kite_db", "ox_zmq"}, socket_path, rep, pub,
                                  QStringLiteral("orreryd.kite_db.max_pending_size=%1\n"
                                                 "orreryd.kite_db.history_requests=0\n"
                                                 "orreryd.php_request_idle_timeout=%2\n")
                                      .arg(bound_mib)
                                      .arg(idle_seconds)))
        return 1;
    if (!benchdrive::wait_for_node_link(daemon, "tcp://127.0.0.1:" + std::to_string(rep)))
        return 1;
    const qint64 idle_peak = status_mib(daemon.processId(), "VmHWM:");
    if (arrivals_mode)
        return arrivals(daemon, dir, rep, addresses, bound_mib, body_mb, idle_seconds, seconds, idle_peak);
    if (starts_mode)
        return starts_alone(daemon, rep, addresses, seconds);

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
