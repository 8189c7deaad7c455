// What node data costs the daemon in memory, end to end: the real orreryd with the node link and
// kite_db on SQLite, legacy nodes whose frames decode to many times their bytes. The storage bound
// charges what the decoded records hold, so that the daemon's peak memory follows the bound, and
// fields that no message knows are never kept.

#include "../ox_zmq/daemon_harness.h"
#include "kite_db_test_support.h"
#include "kite_node_replies.h"
#include "node_sim.h"

#include <QString>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;

namespace {

class KiteMemoryE2E : public DbFixture
{
protected:
    DaemonRun daemon;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        daemon.plugins = QStringList{QStringLiteral("test_conf"), QStringLiteral("test_jobs")};
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives.removeIf([](const QString& d) { return d.startsWith("database.path="); });
        daemon.directives << "database.path=" + tmp.path();
    }

    bool start_daemon() { return daemon.start(QStringList{"-e", extension("kite_db")}); }
};

// Requests that are never ended, each with one 60 KB frame of one-byte header lines (20,000
// entries, some 3 MB once decoded), from one address over four connections: the frames are taken
// while what they hold is under the bound, then refused, and the daemon's peak memory stays under
// twice the bound and a margin (charged by their bytes, some 280 frames were taken, 3 MB each).
TEST_P(KiteMemoryE2E, NeverEndedRequestsOfOneByteHeadersHoldWhatTheBoundAllows)
{
    constexpr qint64 bound_mib = 16;
    daemon.directives << QStringLiteral("kite_db.max_pending_size=%1").arg(bound_mib);
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    const std::string headers = nodesim::repeatedTo(nodesim::lengthField(1, "a"), 60000);
    const QString refusal = QStringLiteral("The storage queue of inspected requests is full");

    zmq::context_t context;
    std::atomic<int> taken{0}, refused{0}, troubles{0};
    std::vector<std::thread> nodes;
    for (int n = 0; n < 4; ++n)
        nodes.emplace_back([&] {
            nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
            // Until the bound has refused plenty, or far more was taken than it allows.
            while (refused < 200 && taken < 600 && troubles == 0) {
                const auto start = node.getRequestId() ? node.send(nodesim::RINIT) : std::nullopt;
                // The address's starts count against its share too.
                if (start && QString::fromStdString(start->nackText()) == refusal) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                if (reply_type(start) != nodesim::ACK) {
                    ++troubles;
                    return;
                }
                for (const auto& [type, payload] :
                     {std::pair<uint16_t, std::string>{nodesim::RINIT_DATA, nodesim::rinitData("web1", "never-ended")},
                      std::pair<uint16_t, std::string>{nodesim::KITE_REQUEST_HEADERS, headers}}) {
                    const auto reply = node.send(type, std::nullopt, payload);
                    if (reply && reply->type() == nodesim::ACK) {
                        taken += type == nodesim::KITE_REQUEST_HEADERS;
                        continue;
                    }
                    if (reply && QString::fromStdString(reply->nackText()) == refusal) {
                        ++refused;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        break;
                    }
                    ++troubles;
                    return;
                }
            }
        });
    for (auto& t : nodes)
        t.join();
    ASSERT_EQ(troubles.load(), 0) << daemon.log().right(3000).toStdString();
    const qint64 peak = OxZmqTest::peakMib(pid);
    std::printf("[ figures  ] %d frames taken, %d refused, peak memory of the daemon %lld MiB (bound %lld MiB)\n",
                taken.load(), refused.load(), (long long)peak, (long long)bound_mib);
    EXPECT_GT(taken.load(), 0);
    EXPECT_GE(refused.load(), 200);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 2 * bound_mib + 200);
}

// One legacy KITE_FUNCTIONS frame holding an unknown group of 16.7 million empty fields (32 MiB):
// taken, none of the fields kept (protobuf kept each as an object: over 1 GiB), and the request is
// stored.
TEST_P(KiteMemoryE2E, AnUnknownGroupOfEmptyFieldsIsNotKept)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    std::string frame = "\x7b";
    frame.reserve(std::size_t(32) << 20);
    while (frame.size() < (std::size_t(32) << 20) - 1)
        frame += std::string("\x0a\x00", 2);
    frame += "\x7c";

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(reply_type(node.send(nodesim::RINIT)), nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "unknown-group"))),
              nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::KITE_FUNCTIONS, std::nullopt, frame)), nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::RSHUTDOWN_DATA, std::nullopt, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))),
              nodesim::ACK);
    ASSERT_EQ(reply_type(node.send(nodesim::RSHUTDOWN)), nodesim::ACK);
    EXPECT_TRUE(waitFor(
        [&] {
            try {
                return count("requests", QStringLiteral("request_id=%1 AND http_response_code IS NOT NULL").arg(*id)) == 1;
            } catch (const VException&) {
                return false;
            }
        },
        k_store_wait_ms))
        << daemon.log().right(3000).toStdString();
    const qint64 peak = OxZmqTest::peakMib(pid);
    std::printf("[ figures  ] peak memory of the daemon: %lld MiB\n", (long long)peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 300);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteMemoryE2E, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
