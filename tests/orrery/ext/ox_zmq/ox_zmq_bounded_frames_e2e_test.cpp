// Node messages whose entries a node can multiply, end to end: the real orreryd with the node link,
// and simulated nodes of both protocols that send frames of nothing but empty entries. Each frame is
// held to the data bound while it is decoded, so the daemon's peak memory stays far below what one
// object per entry costs; and a decode that cannot allocate (a daemon under an address-space limit,
// a bound set high) is answered as a malformed message while the daemon goes on serving.

#include "daemon_harness.h"
#include "node_sim.h"
#include "node_sim_rpc.h"

#include <vrpc_services.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

using OxZmqTest::DaemonRun;
using nodesim::lengthField;
using nodesim::repeatedTo;

// A frame of 10 MB of empty entries can take a loaded machine a while to answer without a bound.
constexpr int kReplyWaitMs = 120000;

// The body of a version-3 call, answered with its status code; -1 for no answer in time.
int32_t call(zmq::context_t& context, const std::string& endpoint, const char* service, uint32_t method,
             const std::string& body)
{
    orrery::rpc::frame::CallHeader header;
    header.set_service(service);
    header.set_method(method);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, kReplyWaitMs);
    socket.connect(endpoint);
    socket.send(zmq::buffer(orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindCall, header, body)),
                zmq::send_flags::none);
    zmq::message_t reply;
    if (!socket.recv(reply, zmq::recv_flags::none))
        return -1;
    uint8_t kind = 0;
    orrery::rpc::frame::ReplyHeader answer;
    std::string_view rest;
    if (!orrery::rpc::FrameCodec::decode(reply.to_string_view(), kind, answer, rest))
        return -1;
    return answer.status_code();
}

// A version-3 request id, as the request-data messages carry it in their field `number`.
std::string requestIdField(uint32_t number, int64_t id)
{
    orrery::rpc::php::v1::RequestId value;
    value.set_value(id);
    return lengthField(number, value.SerializeAsString());
}

// The MON_FUNCTION_ERROR event type (field 2 = 1) before what follows.
const std::string k_functionErrorEvent("\x10\x01", 2);

// One message: a legacy type with its payload, or a version-3 call with its body (the request id
// filled in).
struct Frame {
    const char* name;
    uint16_t legacyType = 0;
    const char* service = nullptr;
    std::function<std::string(std::size_t size, int64_t id)> payload;
};

std::vector<Frame> frames()
{
    // `size` bytes of empty entries of field 1, inside the messages of `path` (outermost first).
    const auto flood = [](std::initializer_list<uint32_t> path, uint32_t entry = 1) {
        std::vector<uint32_t> around(path);
        return [around, entry](std::size_t size) {
            std::string bytes = repeatedTo(lengthField(entry, ""), size);
            for (auto it = around.rbegin(); it != around.rend(); ++it)
                bytes = lengthField(*it, bytes);
            return bytes;
        };
    };
    const auto legacy = [](const char* name, uint16_t type, std::function<std::string(std::size_t)> body,
                           std::string head = {}) {
        return Frame{name, type, nullptr, [body, head](std::size_t size, int64_t) { return head + body(size); }};
    };
    const auto v3 = [](const char* name, const char* service, uint32_t idField, std::function<std::string(std::size_t)> body) {
        return Frame{name, 0, service,
                     [body, idField](std::size_t size, int64_t id) { return requestIdField(idField, id) + body(size); }};
    };
    using Kite = orrery::rpc::kite::v1::KiteService;
    using Monitor = orrery::rpc::monitor::v1::MonitorService;
    using Php = orrery::rpc::php::v1::PhpService;
    return {
        legacy("KITE_FUNCTIONS", nodesim::KITE_FUNCTIONS, flood({})),
        legacy("KITE_STORAGE entries", nodesim::KITE_STORAGE, flood({})),
        legacy("KITE_STORAGE data", nodesim::KITE_STORAGE, flood({1}, 2)),
        legacy("KITE_SQL_CONNECTIONS", nodesim::KITE_SQL_CONNECTIONS, flood({})),
        legacy("KITE_SQL_TRANSACTIONS", nodesim::KITE_SQL_TRANSACTIONS, flood({})),
        legacy("KITE_SQL_QUERIES", nodesim::KITE_SQL_QUERIES, flood({})),
        legacy("KITE_ERROR frames", nodesim::KITE_ERROR, flood({6})),
        legacy("KITE_ERROR arguments", nodesim::KITE_ERROR, flood({6, 1, 3})),
        legacy("MON_FUNCTION_ERROR frames", nodesim::MON_FUNCTION_ERROR, flood({}, 10), k_functionErrorEvent),
        legacy("MON_FUNCTION_ERROR arguments", nodesim::MON_FUNCTION_ERROR, flood({5, 3}), k_functionErrorEvent),
        v3("kite functions", Kite::ServiceName, 1, flood({3})),
        v3("kite storage", Kite::ServiceName, 1, flood({4})),
        v3("kite SQL connections", Kite::ServiceName, 1, flood({5})),
        v3("kite SQL transactions", Kite::ServiceName, 1, flood({5}, 2)),
        v3("kite SQL queries", Kite::ServiceName, 1, flood({5}, 3)),
        v3("monitoring frames", Monitor::ServiceName, 2, flood({5, 2})),
        v3("monitoring arguments", Monitor::ServiceName, 2, flood({5, 1, 3})),
        v3("PHP error frames", Php::ServiceName, 1, flood({5, 1, 4})),
        v3("PHP error arguments", Php::ServiceName, 1, flood({5, 2, 5, 1, 1, 3})),
    };
}

uint32_t notifyMethod(const char* service)
{
    return std::string_view(service) == orrery::rpc::php::v1::PhpService::ServiceName ? uint32_t(orrery::rpc::php::v1::PhpService::Notify)
                                                                                     : 1u;
}

class BoundedFramesE2E : public ::testing::Test {
protected:
    DaemonRun daemon;
    zmq::context_t context;

    qint64 pid() const { return daemon.process.processId(); }
};

// One daemon takes a frame of 10 MB of empty entries of every kind, one after the other; the peak
// memory that each leaves (from what the daemon held before it) stays far below a parse of every
// entry (up to 1 GiB before the entries were counted while decoded).
TEST_F(BoundedFramesE2E, FramesOfEmptyEntriesOfEveryKindKeepThePeakLow)
{
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint(), kReplyWaitMs);
    const auto legacyId = legacy.getRequestId();
    ASSERT_TRUE(legacyId);
    ASSERT_EQ(legacy.send(nodesim::RINIT, *legacyId)->describe(), "ACK");
    nodesim::RpcNode node(context, daemon.endpoint(), kReplyWaitMs);
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto v3Id = node.getRequestId();
    ASSERT_TRUE(v3Id);
    ASSERT_TRUE(node.rinit(*v3Id).isOk());

    const std::size_t size = std::size_t(10) << 20;
    for (const Frame& frame : frames()) {
        SCOPED_TRACE(frame.name);
        ASSERT_TRUE(OxZmqTest::resetPeak(pid()));
        if (frame.service) {
            EXPECT_EQ(call(context, daemon.endpoint(), frame.service, notifyMethod(frame.service), frame.payload(size, *v3Id)),
                      orrery::rpc::codes::Ok);
        } else {
            const auto reply = legacy.send(frame.legacyType, *legacyId, frame.payload(size, 0));
            ASSERT_TRUE(reply) << "no reply in time";
            EXPECT_EQ(reply->describe(), "ACK");
        }
        const qint64 peak = OxZmqTest::peakMib(pid());
        std::printf("[ figures  ] %-30s peak memory of the daemon: %lld MiB\n", frame.name, (long long)peak);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 300);
    }
    EXPECT_TRUE(node.rshutdown(*v3Id).isOk());
    EXPECT_EQ(legacy.send(nodesim::RSHUTDOWN, *legacyId)->describe(), "ACK");
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// With the bound at its largest, a frame of empty SQL queries costs more than a daemon under a 2 GiB
// address-space limit can allocate: the node is answered as for a malformed message, the failure is
// counted in the log, and the daemon goes on serving other nodes. The legacy frame is 60 MB: how
// much of the limit the daemon's threads and allocator arenas already reserve varies with the load,
// and 20 MB of them could fit in what is left.
TEST_F(BoundedFramesE2E, ADecodeThatCannotAllocateIsAnsweredAsMalformed)
{
    daemon.directives << "kite_db.max_request_data_size=1024";
    daemon.process.setChildProcessModifier([] {
        const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
        setrlimit(RLIMIT_AS, &limit);
    });
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    const std::size_t size = std::size_t(20) << 20;

    nodesim::LegacyNode legacy(context, daemon.endpoint(), kReplyWaitMs);
    const auto legacyId = legacy.getRequestId();
    ASSERT_TRUE(legacyId);
    ASSERT_EQ(legacy.send(nodesim::RINIT, *legacyId)->describe(), "ACK");
    const auto reply =
        legacy.send(nodesim::KITE_SQL_QUERIES, *legacyId, repeatedTo(lengthField(1, ""), std::size_t(60) << 20));
    ASSERT_TRUE(reply) << "no reply in time\n" << daemon.log().toStdString();
    EXPECT_EQ(reply->describe(), "NACK 'Invalid KITE_SQL_QUERIES message'");

    nodesim::RpcNode node(context, daemon.endpoint(), kReplyWaitMs);
    ASSERT_TRUE(node.connect("web1", "host1").isOk()) << daemon.log().toStdString();
    const auto v3Id = node.getRequestId();
    ASSERT_TRUE(v3Id);
    ASSERT_TRUE(node.rinit(*v3Id).isOk());
    EXPECT_EQ(call(context, daemon.endpoint(), orrery::rpc::kite::v1::KiteService::ServiceName, 1,
                   requestIdField(1, *v3Id) + lengthField(5, repeatedTo(lengthField(3, ""), size))),
              orrery::rpc::codes::MalformedFrame);

    // Another node is served afterwards, and the daemon still runs.
    nodesim::LegacyNode other(context, daemon.endpoint(), kReplyWaitMs);
    EXPECT_TRUE(other.getRequestId()) << daemon.log().toStdString();
    EXPECT_TRUE(node.rshutdown(*v3Id).isOk());
    EXPECT_EQ(daemon.process.state(), QProcess::Running);
    EXPECT_GE(daemon.logCount(QStringLiteral("ran out of memory decoding a legacy message 24 and answered it as malformed")),
              1)
        << daemon.log().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

} // namespace
