// Huge request-data frames from several nodes at once: the real orreryd with the sample's plug-ins
// (sessions, the local socket, the configuration store, monitoring, request history and live feed,
// the node link), logging at the info level. Each huge node (six by default, side by side) sends
// whole inspected requests whose request headers and superglobals come as 40 MB (by default) of
// one-byte entries each: a frame each from a legacy node, both in the start's one message from a
// version-3 node (-3); the live feed has a subscriber for them. Two cases, each against a daemon of
// its own (-a): all huge nodes from one address (127.0.0.1), where the share per address ends their
// requests (stored as far as they came, their later frames answered "Unknown request ID"), then
// each from a loopback address of its own (127.0.0.10 and on).
// Meanwhile another node asks for request ids one after the other, and a local-socket client calls
// kiteh.version and mon.version on the daemon's main thread (its longest call is the main thread's
// longest stall; mon.version's is also printed on its own).
// Printed for each case: the other node's round trip and the calls' delay during the huge requests
// (ours) against the same daemon with no huge node, measured before and after them in the same run
// (floor), with their ratio; the huge frames' own answers; the refusals of the huge nodes' messages
// by their text (the daemon's bounds at work on their flood, apart from failures); the daemon's peak
// memory (VmHWM); and the load average before and after. The huge frames' own answers have the
// same frames answered by a bare REQ/REP echo as their floor.
// With -e N, the expiry of request starts instead: a node on an address of its own pipelines N
// distinct request starts that never end (468,000 in some 25 s in the case that set the target),
// `php_request_timeout` being -t seconds; printed: the other node's round trip from the flood's end
// until a sweep past the last start's time-out (the whole window in which the starts are held and
// expire) against the idle daemon's before the starts (floor), the starts taken and refused, and
// the log's size.
//   huge_frames [-s frame MB (40)] [-n huge nodes (6)] [-r requests per huge node (1)]
//               [-f floor seconds before and after (2)] [-3] [-a one|each|both (both)]
//               [-b build dir to take orreryd and its plug-ins from]
//               [-e request starts (0: the huge frames) [-t time-out seconds (30)]]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim.h"
#include "node_sim_pipeliner.h"
#include "node_sim_rpc.h"

#include <vrpc_services.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <atomic>
#include <future>
#include <cstdio>
#include <mutex>
#include <pwd.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nodesim::lengthField;
using nodesim::repeatedTo;

using benchdrive::Clock;
using benchdrive::line_message;
using benchdrive::load_average;
using benchdrive::percentile;
using benchdrive::status_mib;

// One timed exchange: when it started and how long it took, in milliseconds (negative: it failed).
struct Sample {
    Clock::time_point at;
    double ms;
};

class Samples
{
public:
    void add(Clock::time_point at, double ms)
    {
        std::lock_guard lock(m_lock);
        m_samples.push_back({at, ms});
    }
    // The times of the exchanges started in [from, to]; the failed ones apart.
    std::vector<double> between(Clock::time_point from, Clock::time_point to, long* failed = nullptr) const
    {
        std::lock_guard lock(m_lock);
        std::vector<double> out;
        for (const Sample& s : m_samples) {
            if (s.at < from || s.at > to)
                continue;
            if (s.ms < 0) {
                if (failed)
                    ++*failed;
                continue;
            }
            out.push_back(s.ms);
        }
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Sample> m_samples;
};

// Answers counted by their text: the refusals of the huge nodes' messages (the daemon's bounds at
// work, not failures), and what went wrong for the others.
class Tally
{
public:
    void add(const std::string& text)
    {
        std::lock_guard lock(m_lock);
        ++m_counts[text];
    }
    long total() const
    {
        std::lock_guard lock(m_lock);
        long n = 0;
        for (const auto& [text, count] : m_counts)
            n += count;
        return n;
    }
    void print(const char* what) const
    {
        std::lock_guard lock(m_lock);
        for (const auto& [text, count] : m_counts)
            std::printf("  %s: %ld x %s\n", what, count, text.c_str());
    }

private:
    mutable std::mutex m_lock;
    std::map<std::string, long> m_counts;
};

double since_ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A system session on the local socket, as orreryctl opens it.
class Caller
{
public:
    bool open(const QString& path)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000) || !line().startsWith("READY"))
            return false;
        m_socket.write("IDENT " + QByteArray(getpwuid(getuid())->pw_name) + "\nJSONRPC\n");
        m_socket.flush();
        if (line() != "ACK\n")
            return false;
        const QByteArray sid = line();
        if (!sid.startsWith("SID "))
            return false;
        m_sid = sid.mid(4).trimmed().toStdString();
        return true;
    }
    const std::string& sid() const { return m_sid; }

    // The round trip of one call in milliseconds; negative when it failed. Notifications that come
    // before the answer are passed over.
    double call(const char* method)
    {
        const Clock::time_point start = Clock::now();
        m_socket.write("{\"id\":" + QByteArray::number(++m_id) + ",\"method\":\"" + method + "\"}\n\n");
        m_socket.flush();
        for (;;) {
            const QJsonObject reply = QJsonDocument::fromJson(line_message(m_socket, 60000)).object();
            if (reply.isEmpty())
                return -1;
            if (reply.contains("event"))
                continue;
            return reply.value("id").toInteger() == m_id && reply.contains("result") ? since_ms(start) : -1;
        }
    }
    // Reads what comes until `stop` says so.
    void drain(const std::atomic<bool>& stop)
    {
        while (!stop) {
            if (m_socket.waitForReadyRead(100))
                m_socket.readAll();
        }
    }

private:
    QByteArray line() { return benchdrive::read_line(m_socket, 10000); }

    QLocalSocket m_socket;
    qint64 m_id = 0;
    std::string m_sid;
};

// The huge requests of a legacy node: request headers of lines "a", then the superglobal "_SERVER"
// of variables "a" without a value, each one frame of `frame` bytes. `bare`: only those frames, to a
// bare echo (the floor).
// The huge payloads, built once before the huge nodes start and shared by them: built by each node
// as it starts, they made the bench itself fault in about a GiB at the moment it measures.
struct HugePayloads {
    std::string headers;
    std::string superglobals;
};

HugePayloads legacyPayloads(std::size_t frame)
{
    return {repeatedTo(lengthField(1, "a"), frame),
            lengthField(1, lengthField(1, "_SERVER") + repeatedTo(lengthField(2, lengthField(1, "a")), frame))};
}

// The version-3 start's headers and superglobals: elements "a".
HugePayloads rpcPayloads(std::size_t frame)
{
    const std::string elements = repeatedTo(lengthField(1, lengthField(2, "a")), frame);
    return {lengthField(2, lengthField(5, elements)),
            lengthField(3, lengthField(1, lengthField(2, "_SERVER") + lengthField(3, lengthField(6, elements))))};
}

void legacyRequests(const std::string& endpoint, const std::string& token, const HugePayloads& payloads,
                    std::size_t frame, int requests, bool bare, Samples& frames, long& failures, Tally& refusals)
{
    const std::string& headers = payloads.headers;
    const std::string& superglobals = payloads.superglobals;
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    for (int r = 0; r < requests; ++r) {
        if (!bare && !node.getRequestId()) {
            refusals.add("no request id");
            ++failures;
            continue;
        }
        const std::pair<uint16_t, std::string> steps[] = {
            {nodesim::RINIT, {}},
            {nodesim::RINIT_DATA, nodesim::rinitData("huge", token)},
            {nodesim::KITE_REQUEST_HEADERS, headers},
            {nodesim::KITE_SUPERGLOBALS, superglobals},
            {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
            {nodesim::RSHUTDOWN, {}},
        };
        for (const auto& [type, payload] : steps) {
            const bool huge = payload.size() >= frame / 2;
            if (bare && !huge)
                continue;
            const Clock::time_point start = Clock::now();
            const auto reply = bare ? node.exchange(nodesim::buildFrame(type, 1, payload)) : node.send(type, std::nullopt, payload);
            const bool ok = reply && reply->type() == nodesim::ACK;
            // A NACK is the daemon's bound refusing the node's flood: told apart from failures.
            if (reply && reply->type() == nodesim::NACK) {
                refusals.add(reply->describe());
                continue;
            }
            failures += ok ? 0 : 1;
            if (huge)
                frames.add(start, ok ? since_ms(start) : -1);
        }
    }
}

// The same as version-3 calls: the request start's headers and superglobals are elements "a".
void rpcRequests(const std::string& endpoint, const std::string& token, const HugePayloads& payloads, int requests,
                 bool bare, Samples& frames, long& failures, Tally& refusals)
{
    zmq::context_t context(1);
    nodesim::RpcNode node(context, endpoint, 600000);
    if (!bare && !node.connect("huge", "huge").isOk()) {
        failures += requests;
        return;
    }
    zmq::socket_t raw(context, zmq::socket_type::req);
    raw.set(zmq::sockopt::linger, 0);
    raw.set(zmq::sockopt::rcvtimeo, 600000);
    raw.connect(endpoint);
    orrery::rpc::frame::CallHeader header;
    header.set_service(orrery::rpc::php::v1::PhpService::ServiceName);
    header.set_method(orrery::rpc::php::v1::PhpService::Notify);
    for (int r = 0; r < requests; ++r) {
        const auto id = bare ? std::optional<int64_t>(1) : node.getRequestId();
        if (!id || (!bare && !node.rinit(*id).isOk())) {
            ++failures;
            continue;
        }
        auto start = nodesim::rinitNotification(*id, token);
        start.mutable_rinit()->mutable_request()->clear_headers();
        start.mutable_rinit()->clear_superglobals();
        // Headers and superglobals as a second start, which protobuf merges into the first.
        const std::string body = start.SerializeAsString() + lengthField(3, payloads.headers + payloads.superglobals);
        const Clock::time_point sent = Clock::now();
        bool ok = raw.send(zmq::buffer(orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindCall, header, body)),
                           zmq::send_flags::none)
                      .has_value();
        zmq::message_t reply;
        uint8_t kind = 0;
        orrery::rpc::frame::ReplyHeader answer;
        std::string_view rest;
        ok = ok && raw.recv(reply, zmq::recv_flags::none) &&
             orrery::rpc::FrameCodec::decode(reply.to_string_view(), kind, answer, rest);
        if (ok && answer.status_code() == 5) {
            refusals.add("status 5 '" + answer.status_message() + "'");
        } else {
            ok = ok && answer.status_code() == orrery::rpc::codes::Ok;
            frames.add(sent, ok ? since_ms(sent) : -1);
            failures += ok ? 0 : 1;
        }
        if (bare)
            continue;
        // A request that its address's share ended is told so at its end: a refusal, not a failure.
        for (const orrery::rpc::Status& status : {node.notify(nodesim::rshutdownNotification(*id)), node.rshutdown(*id)}) {
            if (status.code == 5)
                refusals.add("status 5 '" + status.message + "'");
            else if (!status.isOk())
                ++failures;
        }
    }
}

void print(const char* what, const std::vector<double>& ours, const std::vector<double>& floor)
{
    const double p95 = percentile(ours, 0.95), floor_p95 = percentile(floor, 0.95);
    std::printf("  %-28s ours p50 %8.2f  p95 %8.2f  max %8.2f ms (%6zu) | floor p50 %6.2f  p95 %6.2f  max %7.2f ms "
                "(%6zu) | p95 ratio %7.1f\n",
                what, percentile(ours, 0.5), p95, percentile(ours, 1.0), ours.size(), percentile(floor, 0.5),
                floor_p95, percentile(floor, 1.0), floor.size(), floor_p95 > 0 ? p95 / floor_p95 : 0.0);
}

// Another node asking for request ids one after the other until `done`, each round trip timed.
void otherNode(const std::string& endpoint, const std::atomic<bool>& done, Samples& round_trips, Tally& failures)
{
    zmq::context_t context(1);
    nodesim::LegacyNode node(context, endpoint, 600000);
    while (!done) {
        const Clock::time_point start = Clock::now();
        const auto reply = node.send(nodesim::GET_REQUEST_ID);
        const bool ok = reply && reply->type() == nodesim::REQUEST_ID && reply->requestId() > 0;
        if (!ok)
            failures.add(reply ? reply->describe() : std::string("no answer"));
        round_trips.add(start, ok ? since_ms(start) : -1);
    }
}

// The expiry of `starts` request starts that never end (-e), against another node's round trip.
int expiryRun(const std::string& endpoint, quint16 rep, int starts, int timeout_s, double floor_seconds,
              const QString& log_path)
{
    Samples round_trips;
    Tally other_failures;
    std::atomic<bool> done{false};
    std::thread other([&] { otherNode(endpoint, done, round_trips, other_failures); });
    const Clock::time_point before = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(qint64(floor_seconds * 1000)));
    const std::string load_before = load_average();

    const Clock::time_point first = Clock::now();
    long taken = 0, refused = 0, unanswered = 0;
    {
        zmq::context_t context(1);
        nodesim::Pipeliner starter(context, "tcp://127.0.0.2:0;127.0.0.1:" + std::to_string(rep), 60000);
        constexpr int window = 100;
        int sent = 0, answered = 0;
        while (answered < starts) {
            while (sent < starts && sent - answered < window)
                starter.send(nodesim::buildFrame(nodesim::RINIT, 1000000 + sent++, {}));
            const auto reply = starter.receive();
            if (!reply) {
                unanswered = starts - answered;
                break;
            }
            ++answered;
            (nodesim::Reply{*reply}.type() == nodesim::ACK ? taken : refused) += 1;
        }
    }
    const Clock::time_point last = Clock::now();
    // The sweep runs every tenth of the time-out (a second at least): the last start has expired
    // one sweep past its time-out; a second sweep's time is left for the burst's end. The window
    // starts at the flood's end: what the daemon pays for holding the starts counts as well.
    const auto timeout = std::chrono::seconds(timeout_s);
    const auto interval = std::chrono::seconds(std::clamp(timeout_s / 10, 1, 60));
    const Clock::time_point burst_from = last, burst_to = last + timeout + 2 * interval;
    std::this_thread::sleep_until(burst_to);
    done = true;
    other.join();

    long failed = 0;
    const std::vector<double> ours = round_trips.between(burst_from, burst_to, &failed);
    const std::vector<double> floor = round_trips.between(before, first, &failed);
    std::printf("huge_frames -e: %d distinct request starts that never end, sent in %.1f s (%ld taken, %ld refused, %ld "
                "unanswered), php_request_timeout %d s; floor: the idle daemon's %.1f s before; load average %s "
                "before, %s after\n",
                starts, std::chrono::duration<double>(last - first).count(), taken, refused, unanswered, timeout_s,
                floor_seconds, load_before.c_str(), load_average().c_str());
    const double p99 = percentile(ours, 0.99), max = percentile(ours, 1.0);
    const double floor_p99 = percentile(floor, 0.99), floor_max = percentile(floor, 1.0);
    std::printf("  another node's round trip from the flood's end to the last expiry: ours p99 %8.2f  max %8.2f ms "
                "(%zu) | floor p99 %6.2f  max %7.2f ms (%zu) | max ratio %7.1f (target: under 500 ms)\n",
                p99, max, ours.size(), floor_p99, floor_max, floor.size(), floor_max > 0 ? max / floor_max : 0.0);
    std::printf("  the daemon's log: %lld bytes\n", (long long)QFileInfo(log_path).size());
    other_failures.print("another node's round trip failed");
    return failed + unanswered == 0 ? 0 : 2;
}

// What a run of huge frames takes from the command line.
struct HugeOptions {
    QString build;
    int frame_mb;
    int huge_nodes;
    int requests;
    double floor_seconds;
    bool rpc;
};

// One run of the huge nodes against a daemon of its own. `one_address`: all of them from 127.0.0.1,
// where the daemon's share per address ends their requests (stored as far as they came, the next
// frames answered "Unknown request ID"); else each from a loopback address of its own, 127.0.0.10
// and on.
int hugeRun(const HugeOptions& options, bool one_address)
{
    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    QProcess daemon;
    // At the info level, as operators who look into a node's trouble run it: what the node link
    // tells about the requests it ends is part of what is measured.
    if (!benchdrive::start_daemon(daemon, options.build, dir,
                                  {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "kite_db", "kite_mq", "ox_zmq"},
                                  socket_path, rep, pub, QStringLiteral("orreryd.log_verbosity_level=3\n")))
        return 1;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return 1;
    // The feed's subscriber reads on a thread of its own, which owns its socket; its session id is
    // the huge requests' Kite token.
    std::atomic<bool> done{false};
    std::promise<std::string> subscribed;
    std::thread drain([&] {
        Caller subscriber;
        if (!subscriber.open(socket_path) || subscriber.call("kite.subscribe") < 0) {
            subscribed.set_value({});
            return;
        }
        subscribed.set_value(subscriber.sid());
        subscriber.drain(done);
    });
    const std::string token = subscribed.get_future().get();
    Caller caller;
    if (token.empty() || !caller.open(socket_path)) {
        std::fprintf(stderr, "no JSON-RPC session on %s\n", qPrintable(socket_path));
        done = true;
        drain.join();
        return 1;
    }
    const qint64 idle_peak = status_mib(daemon.processId(), "VmHWM:");

    // The other node runs all along; the calls run on this thread.
    Samples round_trips, calls, mon_calls, frames;
    Tally refusals, other_failures;
    std::thread other([&] { otherNode(endpoint, done, round_trips, other_failures); });
    auto poll = [&](auto until) {
        while (!until())
            for (const char* method : {"kiteh.version", "mon.version"}) {
                const Clock::time_point start = Clock::now();
                const double ms = caller.call(method);
                calls.add(start, ms);
                if (std::string_view(method) == "mon.version")
                    mon_calls.add(start, ms);
            }
    };

    const auto floor_ms = std::chrono::milliseconds(qint64(options.floor_seconds * 1000));
    const Clock::time_point before = Clock::now();
    poll([&] { return Clock::now() - before >= floor_ms; });
    const std::size_t frame = std::size_t(options.frame_mb) << 20;
    const bool rpc = options.rpc;
    const int requests = options.requests;
    const HugePayloads payloads = rpc ? rpcPayloads(frame) : legacyPayloads(frame);
    std::atomic<int> huge_left{options.huge_nodes};
    std::atomic<long> failures{0};
    const std::string load_before = load_average();
    const Clock::time_point flood = Clock::now();
    std::vector<std::thread> huge;
    for (int n = 0; n < options.huge_nodes; ++n)
        huge.emplace_back([&, n] {
            const std::string own = one_address ? endpoint
                                                : "tcp://127.0.0." + std::to_string(10 + n) + ":0;127.0.0.1:" +
                                                      std::to_string(rep);
            long failed_steps = 0;
            if (rpc)
                rpcRequests(own, token, payloads, requests, false, frames, failed_steps, refusals);
            else
                legacyRequests(own, token, payloads, frame, requests, false, frames, failed_steps, refusals);
            failures += failed_steps;
            --huge_left;
        });
    poll([&] { return huge_left.load() == 0; });
    for (std::thread& thread : huge)
        thread.join();
    const Clock::time_point after = Clock::now();
    poll([&] { return Clock::now() - after >= floor_ms; });
    const Clock::time_point end = Clock::now();
    const qint64 peak = status_mib(daemon.processId(), "VmHWM:");
    done = true;
    other.join();
    drain.join();
    daemon.terminate();
    daemon.waitForFinished(30000);

    long failed = 0;
    auto floor_of = [&](const Samples& samples) {
        std::vector<double> f = samples.between(before, flood, &failed);
        const std::vector<double> later = samples.between(after, end, &failed);
        f.insert(f.end(), later.begin(), later.end());
        return f;
    };
    std::printf("huge_frames: %d huge nodes at once %s, %d %s request(s) each, with request headers and superglobals "
                "of %d MB of one-byte entries (%s; the history's bound: 16 MiB); floor: %.1f s before and after; load "
                "average %s before, %s after\n",
                options.huge_nodes, one_address ? "from one address" : "from an address each", requests,
                rpc ? "version-3" : "legacy", options.frame_mb,
                rpc ? "both in the start's one message" : "a frame each", options.floor_seconds, load_before.c_str(),
                load_average().c_str());
    print("another node's round trip", round_trips.between(flood, after, &failed), floor_of(round_trips));
    print("main thread (kiteh, mon)", calls.between(flood, after, &failed), floor_of(calls));
    // The main thread's longest call, as the targets name it: a mon.version round trip (its failures
    // are counted in the line above).
    std::vector<double> mon_floor = mon_calls.between(before, flood);
    const std::vector<double> mon_later = mon_calls.between(after, end);
    mon_floor.insert(mon_floor.end(), mon_later.begin(), mon_later.end());
    print("main thread: mon.version", mon_calls.between(flood, after), mon_floor);
    // The floor of the huge frames themselves: the same frames answered by a bare REQ/REP echo.
    Samples bare_frames;
    long bare_failures = 0;
    Tally bare_refusals;
    {
        const std::string echo_endpoint = "tcp://127.0.0.1:" + std::to_string(benchdrive::free_port());
        std::string ack = nodesim::buildFrame(nodesim::ACK, std::nullopt, {});
        if (rpc) {
            orrery::rpc::frame::ReplyHeader ok;
            ok.set_status_code(orrery::rpc::codes::Ok);
            ack = orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindReply, ok, "");
        }
        benchdrive::Echo echo(echo_endpoint, ack);
        if (rpc)
            rpcRequests(echo_endpoint, token, payloads, requests, true, bare_frames, bare_failures, bare_refusals);
        else
            legacyRequests(echo_endpoint, token, payloads, frame, requests, true, bare_frames, bare_failures,
                           bare_refusals);
    }
    const std::vector<double> frame_ms = frames.between(flood, after, &failed);
    const std::vector<double> bare_ms = bare_frames.between(Clock::time_point::min(), Clock::time_point::max());
    const double frame_p50 = percentile(frame_ms, 0.5), bare_p50 = percentile(bare_ms, 0.5);
    std::printf("  huge frames answered: ours p50 %.0f ms, max %.0f ms (%zu frames, %.1f s in all) | floor (bare "
                "REQ/REP echo) p50 %.0f ms, max %.0f ms | p50 ratio %.1f\n",
                frame_p50, percentile(frame_ms, 1.0), frame_ms.size(), std::chrono::duration<double>(after - flood).count(),
                bare_p50, percentile(bare_ms, 1.0), bare_p50 > 0 ? frame_p50 / bare_p50 : 0.0);
    const long all_failures = failures + bare_failures;
    std::printf("  daemon peak memory (VmHWM): %lld MiB (%lld MiB before the huge node); its log: %lld bytes\n",
                (long long)peak, (long long)idle_peak, (long long)QFileInfo(dir.filePath("orreryd.log")).size());
    if (qEnvironmentVariableIsSet("HUGE_FRAMES_KEEP"))
        dir.setAutoRemove(false), std::printf("  kept %s\n", qPrintable(dir.path()));
    refusals.print("huge nodes' messages refused");
    other_failures.print("another node's round trip failed");
    if (all_failures + failed > 0)
        std::printf("  failed: %ld huge-node steps, %ld round trips, calls or huge frames\n", all_failures, failed);
    std::fflush(stdout);
    return all_failures + failed == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    int frame_mb = 40, requests = 1, huge_nodes = 6, starts = 0, timeout_s = 30;
    double floor_seconds = 2;
    bool rpc = false;
    std::string build_dir = ORRERY_BENCH_BUILD_DIR, addresses = "both";
    const char* usage = "usage: huge_frames [-s frame MB (40)] [-n huge nodes (6)] [-r requests per huge node (1)] "
                        "[-f floor seconds (2)] [-3] [-a one|each|both (both)] [-b build dir] "
                        "[-e request starts (0) [-t time-out seconds (30)]]";
    benchopt::parse(argc, argv, usage,
                    {benchopt::integer("-s", frame_mb), benchopt::integer("-n", huge_nodes),
                     benchopt::integer("-r", requests), benchopt::integer("-e", starts),
                     benchopt::integer("-t", timeout_s),
                     benchopt::real("-f", floor_seconds, 0.1), benchopt::flag("-3", rpc),
                     benchopt::text("-a", addresses), benchopt::text("-b", build_dir)});
    if (addresses != "one" && addresses != "each" && addresses != "both")
        benchopt::refuse(usage, "'" + addresses + "' is none of one, each, both for -a");
    QCoreApplication app(argc, argv);

    const QString build = QString::fromStdString(build_dir);
    if (starts > 0) {
        QTemporaryDir dir;
        const QString socket_path = dir.filePath("orreryd.sock");
        const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
        QProcess daemon;
        if (!benchdrive::start_daemon(daemon, build, dir,
                                      {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "kite_db", "kite_mq", "ox_zmq"},
                                      socket_path, rep, pub,
                                      QStringLiteral("orreryd.php_request_timeout=%1s\n").arg(timeout_s)))
            return 1;
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
        if (!benchdrive::wait_for_node_link(daemon, endpoint))
            return 1;
        const int status = expiryRun(endpoint, rep, starts, timeout_s, floor_seconds, dir.filePath("orreryd.log"));
        daemon.terminate();
        daemon.waitForFinished(30000);
        return status;
    }
    const HugeOptions options{build, frame_mb, huge_nodes, requests, floor_seconds, rpc};
    int status = 0;
    if (addresses != "each")
        status = std::max(status, hugeRun(options, true));
    if (addresses != "one")
        status = std::max(status, hugeRun(options, false));
    return status;
}
