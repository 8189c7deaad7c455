// The room that request data waits in for storage, shared fairly among the addresses that hold it,
// end to end against the real orreryd with the request history on SQLite: addresses that hold
// filled requests past their fair shares leave a node within its share taken, IPv4 hosts and IPv6
// /64 networks alike; tracked starts cost the daemon what they are charged; an honest request far
// past the bound is stored whole. Sizes are scaled down from the defaults with the bound
// directives. The program runs in a network namespace of its own where it can enter one (as root),
// for peers in several IPv6 /64s, which the host's loopback (::1 alone) does not give.

#include "daemon_harness.h"
#include "../../../tools/own_network.h"
#include "../../../tools/proc_status.h"
#include "../../../tools/test_time.h"
#include "node_sim.h"
#include "node_sim_pipeliner.h"

#include "vorn/kite.pb.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

const std::string k_full = "The storage queue of inspected requests is full";

// The family of a test's peer addresses.
struct Family {
    const char* name;
    bool ipv6;
};

// Its name, also in the test's listed name, which then stays the same from one build to the next.
void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

// The n-th (from 0) IPv6 peer address: fd00:0:0:(n+1)::host, in a /64 of its own.
std::string ipv6Node(int n, int host = 2)
{
    return "fd00:0:0:" + std::to_string(n + 1) + "::" + std::to_string(host);
}

// The n-th peer address of the family as an endpoint names it, each a share of its own to the gate
// (127.0.0.(n+2), [fd00:0:0:(n+1)::2]); `other`: another peer of the same share (the same IPv4
// host, another address in the same /64).
std::string nodeAddress(const Family& family, int n, bool other = false)
{
    return family.ipv6 ? "[" + ipv6Node(n, other ? 3 : 2) + "]" : "127.0.0." + std::to_string(n + 2);
}

// The IPv6 peers' addresses on the loopback of a network of the program's own, entered before any
// test starts a thread or a process (ZeroMQ's threads, the daemon), so that all of them share it.
class OwnNetwork : public ::testing::Environment {
public:
    // Why it could not be entered; empty when it was.
    static inline std::string unavailable = "not entered";

    void SetUp() override
    {
        std::vector<std::string> addresses;
        for (int n = 0; n < 9; ++n)
            addresses.push_back(ipv6Node(n));
        addresses.push_back(ipv6Node(0, 3));
        unavailable = TestNet::enterOwnNetwork(addresses);
    }
};

[[maybe_unused]] const auto* const k_ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A figure of /proc/<pid>/status in MiB ("VmHWM"); negative when it cannot be read.
qint64 statusMib(qint64 pid, const char* figure)
{
    return TestProc::statusKiB(pid, figure) / 1024;
}

std::string describe(const std::optional<nodesim::Reply>& reply)
{
    return reply ? reply->describe() : std::string("no reply");
}

std::string bodyPayload(std::size_t chars, char fill)
{
    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(chars, fill));
    return body.SerializeAsString();
}

std::string postedPayload(std::size_t chars, char fill)
{
    vorn::protobuf::Kite::RawPostData posted;
    posted.set_data(std::string(chars, fill));
    return posted.SerializeAsString();
}

class FairShareE2E : public ::testing::Test {
protected:
    DaemonRun daemon;
    zmq::context_t context;

    void SetUp() override
    {
        // No recorder: it takes request ids of its own at start.
        daemon.plugins = QStringList{QStringLiteral("test_conf")};
        daemon.directives << QStringLiteral("kite_db.history_requests=0");
    }
    bool start() { return daemon.start({QStringLiteral("-e"), OxZmqTest::extension("kite_db")}); }
    qint64 pid() const { return daemon.process.processId(); }
    // A node on a loopback address of its own (127.0.0.`host`).
    std::string from(int host) const { return from("127.0.0." + std::to_string(host)); }
    // A node on `source`, an address as an endpoint names it ("127.0.0.2", "[fd00:0:0:1::2]"), to the
    // daemon's address of the same family.
    std::string from(const std::string& source) const
    {
        return "tcp://" + source + ":0;" + daemon.host + ":" + std::to_string(daemon.repPort);
    }

    // The length of the stored response body of each stored request that has its end, by id.
    std::map<qint64, qint64> storedBodies() const
    {
        std::map<qint64, qint64> found;
        for (const QString& name : QDir(daemon.dir.path()).entryList({QStringLiteral("*.db")}, QDir::Files)) {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(daemon.dir.filePath(name).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK) {
                sqlite3_busy_timeout(db, 5000);
                sqlite3_stmt* statement = nullptr;
                if (sqlite3_prepare_v2(db,
                                       "SELECT request_id, LENGTH(response_body) FROM kite_requests "
                                       "WHERE http_response_code IS NOT NULL",
                                       -1, &statement, nullptr) == SQLITE_OK)
                    while (sqlite3_step(statement) == SQLITE_ROW)
                        found[sqlite3_column_int64(statement, 0)] = sqlite3_column_int64(statement, 1);
                sqlite3_finalize(statement);
            }
            sqlite3_close(db);
        }
        return found;
    }
};

class FairShareByFamilyE2E : public FairShareE2E, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        FairShareE2E::SetUp();
        if (!GetParam().ipv6)
            return;
        if (!OwnNetwork::unavailable.empty())
            GTEST_SKIP() << "IPv6 peers in several /64s need a network namespace of the program's own with their "
                            "addresses on its loopback, which takes CAP_SYS_ADMIN (root): "
                         << OwnNetwork::unavailable;
        daemon.host = "[::1]";
        daemon.directives << QStringLiteral("daemon_allowed_peers=fd00::/48");
    }
    // A node on the n-th address of the test's family.
    std::string nodeAt(int n, bool other = false) const { return from(nodeAddress(GetParam(), n, other)); }
};

// Five addresses (IPv4 hosts, or IPv6 /64 networks) each start one request, fill it with two
// records just under one request's own bound and trickle a small frame to it (scaled down from two
// 14 MB bodies under a 16 MiB data bound: an 8 MiB bound, a 1 MiB data bound, records of 2 MiB, a
// ceiling of 2·8 + 4·1 = 20 MiB). Together they hold past twice the bound, where every new request
// used to be refused: a node on a sixth address now has its requests taken whole all through the
// hold, since it is within its fair share and they are past theirs, and the daemon stays under the
// ceiling and the overhead that the operator's guide gives. A node on another address of a holder's
// share (another connection from its IPv4 host, another address in its /64) is that holder to the
// gate.
TEST_P(FairShareByFamilyE2E, FiveAddressesHoldingFilledRequestsLeaveANodeWithinItsShareTaken)
{
    daemon.directives << QStringLiteral("kite_db.max_pending_size=8") << QStringLiteral("kite_db.max_request_data_size=1");
    // The holders' trickles, taken or told to wait, are hearing from them; the idle rule stays out
    // of a slow machine's hold all the same.
    daemon.directives << QStringLiteral("php_request_idle_timeout=300");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    ASSERT_TRUE(OxZmqTest::resetPeak(pid()));
    const qint64 startPeak = statusMib(pid(), "VmHWM");
    ASSERT_GT(startPeak, 0);
    const qint64 ceilingMib = 2 * 8 + 4 * 1;
    // A posted body and a response body of seven eighths of the data bound each: 1.75 MiB charged
    // each, 3.5 MiB a request, under its 4 MiB.
    vorn::protobuf::Kite::RawPostData posted;
    posted.set_data(std::string(std::size_t(7) << 17, 'p'));
    const std::pair<uint16_t, std::string> records[] = {{nodesim::KITE_RAW_POST_DATA, posted.SerializeAsString()},
                                                         {nodesim::KITE_RESPONSE_BODY, bodyPayload(std::size_t(7) << 17, 'a')}};

    std::vector<std::unique_ptr<nodesim::LegacyNode>> holders;
    std::vector<int32_t> ids;
    // The records of each holder told to wait, sent again with its trickle.
    std::vector<std::vector<std::size_t>> waiting(5);
    int recordsTaken = 0, recordsWaiting = 0;
    for (int n = 0; n < 5; ++n) {
        holders.push_back(std::make_unique<nodesim::LegacyNode>(context, nodeAt(n), 60000));
        nodesim::LegacyNode& node = *holders.back();
        const auto id = node.getRequestId();
        ASSERT_TRUE(id);
        ASSERT_EQ(describe(node.send(nodesim::RINIT)), "ACK");
        ASSERT_EQ(describe(node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("hold", "hold"))), "ACK");
        ids.push_back(*id);
        for (std::size_t r = 0; r < 2; ++r) {
            const auto reply = node.send(records[r].first, std::nullopt, records[r].second);
            ASSERT_TRUE(reply);
            if (reply->type() == nodesim::ACK) {
                ++recordsTaken;
            } else if (reply->nackText() == k_full) {
                ++recordsWaiting;
                waiting[std::size_t(n)].push_back(r);
            } else
                FAIL() << n << ": " << reply->describe();
        }
    }
    // They passed the bound: some were told to wait, none ended.
    EXPECT_GE(recordsTaken, 6);
    EXPECT_GE(recordsWaiting, 1);

    // The first holder holds both its records, past its share: a request from another peer of its
    // share is refused at its start or its first data, as the holder's own would be.
    {
        nodesim::LegacyNode sibling(context, nodeAt(0, true), 60000);
        ASSERT_TRUE(sibling.getRequestId());
        std::optional<nodesim::Reply> refused;
        for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                 {nodesim::RINIT, {}}, {nodesim::RINIT_DATA, nodesim::rinitData("hold", "same share")}}) {
            refused = sibling.send(type, std::nullopt, payload);
            if (!refused || refused->type() != nodesim::ACK)
                break;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->nackText(), k_full) << refused->describe();
    }

    // The hold: a small frame to each request every half second (the records that waited are sent
    // again with it, as a hostile node would), while the node on the sixth address sends whole
    // requests; bounded by count and by time.
    std::atomic<bool> stop{false};
    std::atomic<int> trickles{0}, ended{0};
    std::thread trickle([&] {
        const std::string header = nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS);
        while (!stop) {
            for (std::size_t n = 0; n < holders.size(); ++n) {
                const auto reply = holders[n]->send(nodesim::KITE_REQUEST_HEADERS, ids[n], header);
                std::vector<std::size_t>& left = waiting[n];
                if (!left.empty()) {
                    const auto again = holders[n]->send(records[left.front()].first, ids[n], records[left.front()].second);
                    if (again && again->type() == nodesim::ACK)
                        left.erase(left.begin());
                }
                ++trickles;
                if (reply && reply->nackText() == "Unknown request ID")
                    ++ended;
            }
            for (int tick = 0; tick < 5 && !stop; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    nodesim::LegacyNode honest(context, nodeAt(5), 60000);
    const std::string small = bodyPayload(20000, 'h');
    int tried = 0, taken = 0;
    QStringList refusals;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tried < 40 && std::chrono::steady_clock::now() < until) {
        ++tried;
        bool whole = honest.getRequestId().has_value();
        for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                 {nodesim::RINIT, {}},
                 {nodesim::RINIT_DATA, nodesim::rinitData("web2", "honest")},
                 {nodesim::KITE_RESPONSE_BODY, small},
                 {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                 {nodesim::RSHUTDOWN, {}}}) {
            if (!whole)
                break;
            const auto reply = honest.send(type, std::nullopt, payload);
            whole = reply && reply->type() == nodesim::ACK;
            if (!whole && refusals.size() < 5)
                refusals << QStringLiteral("%1: %2").arg(type).arg(QString::fromStdString(describe(reply)));
        }
        taken += whole ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    trickle.join();
    const qint64 growth = statusMib(pid(), "VmHWM") - startPeak;
    std::printf("[ figures  ] %s, 5 holders: %d records taken, %d told to wait, %d trickles, %d requests ended; the node "
                "within its share %d of %d taken; peak growth %lld MiB against a ceiling of %lld MiB\n",
                GetParam().name, recordsTaken, recordsWaiting, trickles.load(), ended.load(), taken, tried,
                (long long)growth, (long long)ceilingMib);
    EXPECT_GE(tried, 10);
    EXPECT_GE(taken * 10, tried * 9) << taken << " of " << tried << " taken: " << refusals.join("; ").toStdString();
    // The holders' requests were held, not ended, all through: they were taken.
    EXPECT_EQ(ended.load(), 0);
    // What the daemon holds besides the request data: frames while read, the history's work.
    EXPECT_LE(growth, ceilingMib + 32);
}

// An honest node's request is in progress, its posted body a quarter of the bound, when eight
// addresses (IPv4 hosts, or IPv6 /64 networks) arrive one after another, each starting one request
// with a posted body within its share at its arrival, and go quiet (scaled down: an 8 MiB bound, a
// 2 MiB data bound, a ceiling of 2·8 + 4·2 = 24 MiB). The honest node's response body then takes
// its address past its share while the arrivals hold the room: it is told to wait and sends it
// again every 0.3 s, as told. That is hearing from its request: the idle rule ends the quiet
// arrivals past their shares, never the honest request, and once they are stored its body is
// taken and the request is stored whole.
TEST_P(FairShareByFamilyE2E, ANodeSendingAgainAsToldIsNotEndedWhileQuietArrivalsHoldTheRoom)
{
    const int idleSeconds = std::max(2, TestTime::scaled(2000) / 1000);
    daemon.directives << QStringLiteral("kite_db.max_pending_size=8") << QStringLiteral("kite_db.max_request_data_size=2")
                      << QStringLiteral("php_request_idle_timeout=%1").arg(idleSeconds)
                      << QStringLiteral("php_request_timeout=600s");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    // Records are charged two bytes a character.
    constexpr std::size_t mib = std::size_t(1) << 20, bound = 8 * mib;
    nodesim::LegacyNode honest(context, nodeAt(0), 60000);
    const auto id = honest.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(describe(honest.send(nodesim::RINIT)), "ACK");
    ASSERT_EQ(describe(honest.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "honest"))), "ACK");
    ASSERT_EQ(describe(honest.send(nodesim::KITE_RAW_POST_DATA, std::nullopt, postedPayload(bound / 8, 'p'))), "ACK");

    // The k-th arrival, k + 1 addresses holding request data, keeps within their equal split.
    std::vector<std::unique_ptr<nodesim::LegacyNode>> arrivals;
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        arrivals.push_back(std::make_unique<nodesim::LegacyNode>(context, nodeAt(k), 60000));
        nodesim::LegacyNode& node = *arrivals.back();
        ASSERT_TRUE(node.getRequestId());
        ASSERT_EQ(describe(node.send(nodesim::RINIT)), "ACK");
        ASSERT_EQ(describe(node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("arrival", "arrival"))), "ACK");
        const std::size_t chars = (bound / std::size_t(k + 1) - 128 * 1024) / 2;
        ASSERT_EQ(describe(node.send(nodesim::KITE_RAW_POST_DATA, std::nullopt, postedPayload(chars, 'a'))), "ACK");
    }

    // A response body of 2 MiB charged: past the honest address's share, and past the room that
    // data past the shares may take (the bound and one request's own bound, 16 MiB).
    constexpr std::size_t bodyChars = mib - 64;
    const std::string body = bodyPayload(bodyChars, 'h');
    std::optional<nodesim::Reply> reply = honest.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->nackText(), k_full) << "the honest node was meant to wait: " << reply->describe();
    int waited = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 + 10 * idleSeconds);
    while ((reply = honest.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body)) && reply->nackText() == k_full &&
           std::chrono::steady_clock::now() < until) {
        ++waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(describe(reply), "ACK") << "after " << waited << " refusals; "
                                      << daemon.log().right(3000).toStdString();
    ASSERT_EQ(describe(honest.send(nodesim::RSHUTDOWN_DATA, std::nullopt, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))),
              "ACK");
    ASSERT_EQ(describe(honest.send(nodesim::RSHUTDOWN)), "ACK");
    std::map<qint64, qint64> stored;
    EXPECT_TRUE(waitFor([&] { return (stored = storedBodies()).count(*id) == 1; }, 60000))
        << daemon.log().right(3000).toStdString();
    EXPECT_EQ(stored[*id], qint64(bodyChars));
    // The room came from the quiet arrivals.
    const QString log = daemon.log();
    EXPECT_GE(log.count(QStringLiteral("while its data held room for storage")), 1) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("PHP request with ID %1 sent nothing").arg(*id)));
    std::printf("[ figures  ] %s: the honest node's body waited %d times (every 0.3 s) behind 8 quiet arrivals, "
                "idle time-out %d s, then was taken and stored whole\n",
                GetParam().name, waited, idleSeconds);
}

INSTANTIATE_TEST_SUITE_P(Families, FairShareByFamilyE2E,
                         ::testing::Values(Family{"IPv4Hosts", false}, Family{"IPv6Networks", true}),
                         [](const ::testing::TestParamInfo<Family>& family) { return std::string(family.param.name); });

// Twelve addresses each start distinct requests that never end as fast as they are answered,
// until their shares refuse them: the daemon grows by what the starts are charged, the bound
// they share, and not twice it (each start used to hold some 540 bytes, charged 256).
TEST_F(FairShareE2E, StartsFromManyAddressesHoldWhatTheyAreCharged)
{
    constexpr int boundMib = 16;
    daemon.directives << QStringLiteral("kite_db.max_pending_size=%1").arg(boundMib)
                      << QStringLiteral("php_request_timeout=600s") << QStringLiteral("log_verbosity_level=2");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    constexpr int addresses = 12, window = 100;
    std::vector<std::unique_ptr<nodesim::Pipeliner>> peers;
    // Each address holds a start before the flood: the shares are counted among all of them.
    for (int a = 0; a < addresses; ++a) {
        peers.push_back(std::make_unique<nodesim::Pipeliner>(context, from(a + 10), 60000));
        peers.back()->send(nodesim::buildFrame(nodesim::RINIT, 1000000 * (a + 1), {}));
        const auto reply = peers.back()->receive();
        ASSERT_TRUE(reply);
        ASSERT_EQ(nodesim::Reply{*reply}.type(), nodesim::ACK);
    }
    ASSERT_TRUE(OxZmqTest::resetPeak(pid()));
    const qint64 startPeak = statusMib(pid(), "VmHWM");
    ASSERT_GT(startPeak, 0);
    std::atomic<qint64> taken{0}, refused{0}, other{0};
    std::vector<std::thread> floods;
    for (int a = 0; a < addresses; ++a)
        floods.emplace_back([&, a] {
            nodesim::Pipeliner& peer = *peers[std::size_t(a)];
            int sent = 1, answered = 0, refusedHere = 0;
            // Until the share has refused a few hundred in a row, or a bound on the count.
            while (refusedHere < 300 && answered < 200000) {
                while (sent - 1 - answered < window)
                    peer.send(nodesim::buildFrame(nodesim::RINIT, 1000000 * (a + 1) + sent++, {}));
                const auto reply = peer.receive();
                if (!reply) {
                    ++other;
                    return;
                }
                ++answered;
                const nodesim::Reply r{*reply};
                if (r.type() == nodesim::ACK) {
                    ++taken;
                    refusedHere = 0;
                } else if (r.nackText() == k_full) {
                    ++refused;
                    ++refusedHere;
                } else {
                    ++other;
                }
            }
            while (sent - 1 > answered && peer.receive())
                ++answered;
        });
    for (std::thread& flood : floods)
        flood.join();
    const qint64 growth = statusMib(pid(), "VmHWM") - startPeak;
    std::printf("[ figures  ] %d addresses: %lld starts taken, %lld refused; peak growth %lld MiB against the bound of "
                "%d MiB they share (%.2f)\n",
                addresses, (long long)taken.load(), (long long)refused.load(), (long long)growth, boundMib,
                double(growth) / boundMib);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(growth * 2, boundMib * 3);
}

// Two hundred addresses each send one request start and nothing more, while an honest node on
// another address sends whole requests on four connections (thirty request headers and a 50 kB
// body each). Their starts cost what they hold against the room and take no place in the division
// of the shares (which left each address a two hundred and first of the bound, so that the honest
// node was refused while the gate held a sliver of it): with the gate nearly empty, no message of
// the honest node is refused, and all its requests are stored.
TEST_F(FairShareE2E, StartsAloneShrinkNobodysShareWhileTheGateIsNearlyEmpty)
{
    daemon.directives << QStringLiteral("kite_db.max_pending_size=16") << QStringLiteral("php_request_timeout=600s");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    constexpr int starters = 200, workers = 4, requests = 10;
    std::vector<std::unique_ptr<nodesim::LegacyNode>> idle;
    for (int a = 0; a < starters; ++a) {
        idle.push_back(std::make_unique<nodesim::LegacyNode>(context, from(20 + a), 60000));
        ASSERT_EQ(describe(idle.back()->send(nodesim::RINIT, 50000000 + a)), "ACK") << a;
    }

    vorn::protobuf::Kite::RequestHeaders headers;
    for (int h = 0; h < 30; ++h)
        headers.add_header("X-Header-" + std::to_string(h) + ": " + std::string(40, 'v'));
    const std::vector<std::pair<uint16_t, std::string>> steps{
        {nodesim::RINIT, {}},
        {nodesim::RINIT_DATA, nodesim::rinitData("web1", "honest")},
        {nodesim::KITE_REQUEST_HEADERS, headers.SerializeAsString()},
        {nodesim::KITE_RESPONSE_BODY, bodyPayload(50000, 'h')},
        {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
        {nodesim::RSHUTDOWN, {}}};
    std::atomic<int> refused{0}, failed{0};
    std::mutex lock;
    std::vector<int32_t> whole;
    std::string firstRefusal;
    std::vector<std::thread> honest;
    for (int w = 0; w < workers; ++w)
        honest.emplace_back([&] {
            nodesim::LegacyNode node(context, from(240), 60000);
            for (int r = 0; r < requests; ++r) {
                const auto id = node.getRequestId();
                if (!id) {
                    ++failed;
                    return;
                }
                bool taken = true;
                for (const auto& [type, payload] : steps) {
                    const auto reply = node.send(type, std::nullopt, payload);
                    if (reply && reply->type() == nodesim::ACK)
                        continue;
                    taken = false;
                    ++(reply && reply->nackText() == k_full ? refused : failed);
                    std::lock_guard guard(lock);
                    if (firstRefusal.empty())
                        firstRefusal = nodesim::typeName(type) + ": " + describe(reply);
                    break;
                }
                std::lock_guard guard(lock);
                if (taken)
                    whole.push_back(*id);
            }
        });
    for (std::thread& worker : honest)
        worker.join();
    std::printf("[ figures  ] %d addresses holding a start each: the honest node's requests %zu of %d taken whole, "
                "%d messages refused\n",
                starters, whole.size(), workers * requests, refused.load());
    EXPECT_EQ(refused.load(), 0) << firstRefusal;
    EXPECT_EQ(failed.load(), 0) << firstRefusal;
    ASSERT_EQ(whole.size(), std::size_t(workers * requests));
    std::map<qint64, qint64> stored;
    EXPECT_TRUE(waitFor(
        [&] {
            stored = storedBodies();
            return std::all_of(whole.begin(), whole.end(), [&](int32_t id) { return stored.count(id) == 1; });
        },
        60000))
        << daemon.log().right(3000).toStdString();
}

// One honest request with a 20 MB body over an 8 MiB bound (charged its 40 MB), small messages after the body and then its end: it goes on alone far past the
// bound and past its fair share, and is stored whole.
TEST_F(FairShareE2E, AnHonestRequestFarPastTheBoundIsStoredWhole)
{
    // A data bound past the body: it is stored uncut.
    daemon.directives << QStringLiteral("kite_db.max_pending_size=8") << QStringLiteral("kite_db.max_request_data_size=32");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode node(context, from(2), 120000);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    constexpr std::size_t chars = 20000000;
    for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
             {nodesim::RINIT, {}},
             {nodesim::RINIT_DATA, nodesim::rinitData("web1", "large")},
             {nodesim::KITE_RESPONSE_BODY, bodyPayload(chars, 'b')},
             {nodesim::KITE_REQUEST_HEADERS, nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS)},
             {nodesim::KITE_RESPONSE_HEADERS, nodesim::defaultPayload(nodesim::KITE_RESPONSE_HEADERS)},
             {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
             {nodesim::RSHUTDOWN, {}}})
        ASSERT_EQ(describe(node.send(type, std::nullopt, payload)), "ACK") << type;
    std::map<qint64, qint64> stored;
    EXPECT_TRUE(waitFor([&] { return (stored = storedBodies()).count(*id) == 1; }, 120000))
        << daemon.log().right(3000).toStdString();
    EXPECT_EQ(stored[*id], qint64(chars));
}

// Addresses come one after another (127.0.0.2 on), each filling requests to the fair share of its
// moment, and hold them: the shares shrink as more come, so the first addresses end up far past
// theirs, and all request data meets the ceiling (scaled down: an 8 MiB bound, records of up to
// 2 MiB, a ceiling of 20 MiB). The next address's data within its share is then told to wait
// only while the address most above its share pays: one of its requests ends, stored as far as it
// came, and once stored the waiting data is taken and its request stored whole. No other
// address's request ends.
TEST_F(FairShareE2E, DataWithinAShareAtTheCeilingHasTheAddressMostAboveItsSharePay)
{
    daemon.directives << QStringLiteral("kite_db.max_pending_size=8") << QStringLiteral("kite_db.max_request_data_size=1")
                      << QStringLiteral("php_request_idle_timeout=300") << QStringLiteral("php_request_timeout=600s");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    ASSERT_TRUE(OxZmqTest::resetPeak(pid()));
    const qint64 startPeak = statusMib(pid(), "VmHWM");
    ASSERT_GT(startPeak, 0);
    constexpr qint64 mib = qint64(1) << 20, bound = 8 * mib, ceilingMib = 2 * 8 + 4 * 1;
    struct Holder {
        std::unique_ptr<nodesim::LegacyNode> node;
        std::vector<int32_t> ids;
    };
    std::vector<Holder> holders;
    // The first message of request data refused within its share: the address, its request and
    // the record that waits.
    int waitingAt = -1;
    int32_t waitingId = 0;
    std::pair<uint16_t, std::string> waitingRecord;
    for (int n = 1; n <= 14 && waitingAt < 0; ++n) {
        Holder& holder = holders.emplace_back(Holder{std::make_unique<nodesim::LegacyNode>(context, from(n + 1), 60000), {}});
        // Its share now: the bound among the n addresses; records charged two bytes a character.
        qint64 left = bound / n - 128 * 1024;
        while (left > 64 * 1024 && waitingAt < 0) {
            const auto id = holder.node->getRequestId();
            ASSERT_TRUE(id);
            holder.ids.push_back(*id);
            ASSERT_EQ(describe(holder.node->send(nodesim::RINIT, *id)), "ACK");
            ASSERT_EQ(describe(holder.node->send(nodesim::RINIT_DATA, *id, nodesim::rinitData("fill", "fill"))), "ACK");
            const std::size_t chars = std::size_t(std::min<qint64>(mib - 32 * 1024, left / 2) / 2);
            vorn::protobuf::Kite::RawPostData posted;
            posted.set_data(std::string(chars, 'p'));
            for (const auto& record : {std::pair<uint16_t, std::string>{nodesim::KITE_RAW_POST_DATA, posted.SerializeAsString()},
                                       std::pair<uint16_t, std::string>{nodesim::KITE_RESPONSE_BODY, bodyPayload(chars, 'f')}}) {
                const auto reply = holder.node->send(record.first, *id, record.second);
                ASSERT_TRUE(reply) << n;
                if (reply->type() != nodesim::ACK) {
                    ASSERT_EQ(reply->nackText(), k_full) << n;
                    waitingAt = n;
                    waitingId = *id;
                    waitingRecord = record;
                    break;
                }
                left -= 2 * qint64(chars);
            }
        }
    }
    ASSERT_GE(waitingAt, 3) << "the ceiling was never met within a share";
    // Sent again until the ended request is stored and the room is there.
    Holder& last = holders.back();
    std::string again;
    EXPECT_TRUE(waitFor(
        [&] {
            const auto reply = last.node->send(waitingRecord.first, waitingId, waitingRecord.second);
            again = describe(reply);
            return !reply || reply->nackText() != k_full;
        },
        60000))
        << again;
    EXPECT_EQ(again, "ACK");
    for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
             {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)}, {nodesim::RSHUTDOWN, {}}})
        EXPECT_EQ(describe(last.node->send(type, waitingId, payload)), "ACK") << type;
    // The first address, most above its share, paid with one request, what the waiting data needed.
    const QString log = daemon.log();
    EXPECT_EQ(log.count(QStringLiteral("request data within the fair share of another address met the ceiling")), 1)
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("met the ceiling while its address 127.0.0.2 held")), 1);
    // Nobody else did: a small frame to each request of the others is taken or told to wait (they
    // are past their shares now), never refused as ended. (A frame to the first address's requests
    // would end them: it holds past what it may with its requests in progress.)
    const std::string header = nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS);
    int probed = 0;
    for (std::size_t h = 1; h + 1 < holders.size(); ++h)
        for (const int32_t id : holders[h].ids) {
            const auto reply = holders[h].node->send(nodesim::KITE_REQUEST_HEADERS, id, header);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->type() == nodesim::ACK || reply->nackText() == k_full)
                << "127.0.0." << h + 2 << ": " << reply->describe();
            ++probed;
        }
    const qint64 growth = statusMib(pid(), "VmHWM") - startPeak;
    std::printf("[ figures  ] %d addresses came one after another; the last waited within its share, then was "
                "taken; %d requests of the others kept; peak growth %lld MiB against a ceiling of %lld MiB\n",
                waitingAt, probed, (long long)growth, (long long)ceilingMib);
    std::map<qint64, qint64> stored;
    EXPECT_TRUE(waitFor([&] { return (stored = storedBodies()).count(waitingId) == 1; }, 60000))
        << daemon.log().right(3000).toStdString();
    EXPECT_LE(growth, ceilingMib + 32);
}

} // namespace
