// Code tracing against hostile or broken nodes of both protocols, end to end: headers for requests
// that never started or came without their start data, dumps left open, a peer that claims a new node name for every request, bytes
// past what a header declared. What the daemon holds
// is read from /proc: its descriptors and its resident memory, with generous margins.

#include "ct_daemon.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <dirent.h>

#include <iostream>
#include <memory>
#include <vector>

namespace {

using namespace cttest;
namespace pb = orrery::rpc::codetrace::v1;

int descriptorCount(qint64 pid)
{
    DIR* dir = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The 36-byte header of a dump of request `id` that declares the sizes of its two parts.
std::string declaredHeader(uint32_t id, uint32_t dataSize, uint32_t addSize)
{
    std::string h = nodesim::fixtureDump(id).substr(0, nodesim::kDumpHeaderSize);
    for (int i = 0; i < 4; ++i) {
        h[size_t(12 + i)] = char(dataSize >> (24 - 8 * i));
        h[size_t(16 + i)] = char(addSize >> (24 - 8 * i));
    }
    return h;
}

pb::NotifyRequest rpcHeader(int64_t id, uint32_t dataSize, uint32_t addSize)
{
    const auto calls = nodesim::codeTraceCalls(id, declaredHeader(uint32_t(id), dataSize, addSize));
    return static_cast<const pb::NotifyRequest&>(*calls.front().request);
}

class CtHostile : public CtDaemon
{
protected:
    qint64 pid() const { return daemon.process.processId(); }
    // Dumps being written and dumps catalogued.
    int dumpFiles() const
    {
        return int(QDir(traces()).entryList({QStringLiteral("*.dump"), QStringLiteral("*.dump.part")}, QDir::Files).size());
    }

    // A legacy request started on `host`; its id.
    int32_t startLegacy(nodesim::LegacyNode& node, const std::string& host)
    {
        const auto id = node.getRequestId();
        if (!id || node.send(nodesim::RINIT)->type() != nodesim::ACK ||
            node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData(host, {}))->type() != nodesim::ACK)
            return 0;
        return *id;
    }
    int64_t startRpc(nodesim::RpcNode& node)
    {
        const auto id = node.getRequestId();
        if (!id || !node.rinit(*id).isOk() || !node.notify(nodesim::rinitNotification(*id)).isOk())
            return 0;
        return *id;
    }

    // The daemon's node link endpoint, reached from another loopback address than the tests' own.
    std::string fromAddress(const std::string& address) const
    {
        const std::string endpoint = daemon.endpoint();
        return "tcp://" + address + ":0;" + endpoint.substr(endpoint.find("//") + 2);
    }
    std::string fromSecondAddress() const { return fromAddress("127.0.0.2"); }

    // `count` requests started on the peer, each under a node name of its own (`name` and its
    // number), each sending a dump header that declares 1000 bytes of both parts; `each` is given
    // every request's id and the header's reply.
    void openDumps(nodesim::LegacyNode& peer, const std::string& name, int count,
                   const std::function<void(int32_t, const nodesim::Reply&)>& each)
    {
        for (int i = 0; i < count; ++i) {
            const int32_t id = startLegacy(peer, name + std::to_string(i));
            ASSERT_GT(id, 0);
            const auto reply =
                peer.send(nodesim::CT_HEADER, id, nodesim::dumpHeaderPayload(declaredHeader(uint32_t(id), 1000, 1000)));
            ASSERT_TRUE(reply);
            each(id, *reply);
        }
    }

    // A version-3 node on `endpoint` plays `count` requests one after the other: how many of their
    // traces are stored, and in how many milliseconds.
    void uploadTraces(const std::string& endpoint, int count, int& stored, qint64& ms)
    {
        nodesim::RpcNode node(context, endpoint, 20000);
        ASSERT_TRUE(node.connect("web1", "host1").isOk());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < count; ++i)
            if (const auto id = node.playRequest())
                stored += waitStatus(*id, 3);
        ms = clock.elapsed();
    }

    // A new local-socket session answers a call; the time it took.
    qint64 newSessionAnswers()
    {
        QElapsedTimer timer;
        timer.start();
        TransportTest::JsonLineClient other;
        if (!other.connect_local(daemon.path(QStringLiteral("orreryd.sock"))))
            return -1;
        const QJsonObject reply = other.call("conf.get", QJsonObject{{"ns", "codetracing"}, {"key", "functions"}});
        return reply.contains("result") ? timer.elapsed() : -1;
    }
};

TEST_F(CtHostile, HeadersOfRequestsNeverStartedOpenNothing)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    ASSERT_TRUE(legacy.login("hostile"));
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const int before = descriptorCount(pid());
    ASSERT_GT(before, 0);

    const std::string header = nodesim::defaultPayload(nodesim::CT_HEADER);
    int refused = 0;
    for (int i = 0; i < 5000; ++i) {
        const auto reply = legacy.send(nodesim::CT_HEADER, 100000 + i, header);
        ASSERT_TRUE(reply) << i << daemon.log().right(3000).toStdString();
        refused += reply->nackText() == "Unknown request ID";
        refused += node.codetrace(rpcHeader(200000 + i, 16, 16)).code == 5;
    }
    EXPECT_EQ(refused, 10000);
    // Warned about once per interval, with the count of the others.
    EXPECT_LT(daemon.log().split('\n').filter("refused: Unknown request ID").filter("WARN").size(), 100);
    EXPECT_LE(descriptorCount(pid()), before + 20);
    EXPECT_EQ(dumpFiles(), 0);
    const qint64 answered = newSessionAnswers();
    EXPECT_GE(answered, 0);
    RecordProperty("new_session_ms", int(answered));
}

// A dump is catalogued with what its request's start data tells. A request started without it
// (its start data refused and left out, or never sent) has its dump's header refused as unknown,
// in both protocols, instead of the dump being acknowledged and then dropped at the catalogue;
// once the start data comes, the same request's trace is taken and stored.
TEST_F(CtHostile, ADumpOfARequestWithoutItsStartDataIsRefusedNotDropped)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    ASSERT_TRUE(legacy.login("hostile"));
    const auto legacyId = legacy.getRequestId();
    ASSERT_TRUE(legacyId);
    ASSERT_EQ(legacy.send(nodesim::RINIT)->type(), nodesim::ACK);
    const std::string header = nodesim::dumpHeaderPayload(declaredHeader(uint32_t(*legacyId), 16, 16));
    EXPECT_EQ(legacy.send(nodesim::CT_HEADER, *legacyId, header)->nackText(), "Unknown request ID");
    EXPECT_EQ(legacy.send(nodesim::CT_DATA, *legacyId, std::string(16, 'D'))->nackText(),
              "No Code Trace dump in progress for the request");
    ASSERT_EQ(legacy.send(nodesim::RINIT_DATA, *legacyId, nodesim::rinitData("hostile", {}))->type(), nodesim::ACK);
    EXPECT_EQ(legacy.send(nodesim::CT_HEADER, *legacyId, header)->type(), nodesim::ACK);

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto id = node.getRequestId();
    ASSERT_TRUE(id && node.rinit(*id).isOk());
    const std::vector<nodesim::RpcCall> calls = nodesim::codeTraceCalls(*id, nodesim::fixtureDump(uint32_t(*id)));
    QStringList answers;
    for (const nodesim::RpcCall& call : calls) {
        const orrery::rpc::Status status = node.call(call);
        answers << QString::fromStdString(status.message);
        EXPECT_EQ(status.code, 5) << status.message;
    }
    ASSERT_FALSE(answers.isEmpty());
    EXPECT_EQ(answers.first(), QStringLiteral("Unknown request ID"));
    EXPECT_EQ(answers.mid(1).filter(QStringLiteral("No Code Trace dump in progress for the request")).size(),
              answers.size() - 1);

    ASSERT_TRUE(node.notify(nodesim::rinitNotification(*id)).isOk());
    for (const nodesim::RpcCall& call : calls)
        ASSERT_TRUE(node.call(call).isOk());
    ASSERT_TRUE(node.notify(nodesim::rshutdownNotification(*id)).isOk());
    ASSERT_TRUE(node.rshutdown(*id).isOk());
    EXPECT_TRUE(waitStatus(*id, 3)) << daemon.log().right(3000).toStdString();
    EXPECT_EQ(file_bytes(dumpPath(*id)).toStdString(), nodesim::fixtureDump(uint32_t(*id)));
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("No PHP request with the ID")));
}

TEST_F(CtHostile, OpenDumpsAreBoundedAndIdleOnesRolledBack)
{
    daemon.directives << QStringLiteral("codetracing.max_open_dumps=30")
                      << QStringLiteral("codetracing.max_open_dumps_per_node=20")
                      << QStringLiteral("codetracing.max_dump_size=1")
                      << QStringLiteral("codetracing.dump_idle_timeout=2");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    ASSERT_TRUE(legacy.login("hostile"));
    const int before = descriptorCount(pid());

    // Version 3: twenty requests of one node hold a dump each; the next ones are refused.
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
        const int64_t id = startRpc(node);
        ASSERT_GT(id, 0);
        const int code = node.codetrace(rpcHeader(id, 16, 16)).code;
        EXPECT_TRUE(code == 1 || code == 5) << code;
        taken += code == 1;
    }
    EXPECT_EQ(taken, 20);
    // Legacy, another node: ten more reach the total; a header declaring more than 1 MiB never counts.
    taken = 0;
    int tooLarge = 0;
    for (int i = 0; i < 20; ++i) {
        const int32_t id = startLegacy(legacy, "node-" + std::to_string(i % 2));
        ASSERT_GT(id, 0);
        tooLarge += legacy.send(nodesim::CT_HEADER, id, nodesim::dumpHeaderPayload(declaredHeader(uint32_t(id), 1 << 20, 1)))
                        ->nackText() == "The Code Trace dump is larger than the daemon takes";
        const auto reply = legacy.send(nodesim::CT_HEADER, id, nodesim::dumpHeaderPayload(declaredHeader(uint32_t(id), 16, 16)));
        ASSERT_TRUE(reply);
        taken += reply->type() == nodesim::ACK;
    }
    EXPECT_EQ(taken, 10);
    EXPECT_EQ(tooLarge, 20);
    ASSERT_TRUE(waitFor([&] { return dumpFiles() == 30; })) << dumpFiles();
    EXPECT_LE(descriptorCount(pid()), before + 30 + 10);

    // Without a chunk for two seconds every dump is rolled back; a header is taken again.
    ASSERT_TRUE(waitFor([&] { return dumpFiles() == 0; })) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.log().contains("had no data for 2 seconds; rolling it back"));
    const int64_t id = startRpc(node);
    EXPECT_TRUE(node.codetrace(rpcHeader(id, 16, 16)).isOk());
    EXPECT_LE(descriptorCount(pid()), before + 10);
}

// One address that claims a new node name for every request, on as many connections as it likes,
// holds no more than its share of the open dumps, and none of them longer than their life, whatever
// trickles in: a node of another address still uploads its traces.
TEST_F(CtHostile, ANodeNamePerRequestPeerHoldsOnlyItsShareOfOpenDumps)
{
    daemon.directives << QStringLiteral("codetracing.max_open_dumps=30")
                      << QStringLiteral("codetracing.max_open_dumps_per_address=10")
                      << QStringLiteral("codetracing.dump_life_timeout=3");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode hostile(context, daemon.endpoint());
    ASSERT_TRUE(hostile.login("hostile"));
    nodesim::LegacyNode second(context, daemon.endpoint());
    ASSERT_TRUE(second.login("hostile"));

    // A new node name per request: ten dumps on the first connection, the rest of the address's
    // headers refused, on the second connection too.
    QList<int32_t> held;
    int refused = 0;
    const auto note = [&](int32_t id, const nodesim::Reply& reply) {
        if (reply.type() == nodesim::ACK)
            held << id;
        else
            refused += reply.nackText() == "Too many Code Trace dumps in progress from this address";
    };
    for (nodesim::LegacyNode* peer : {&hostile, &second})
        ASSERT_NO_FATAL_FAILURE(openDumps(*peer, "node-" + std::to_string(held.size()) + "-", 20, note));
    EXPECT_EQ(held.size(), 10);
    EXPECT_EQ(refused, 30);

    // Meanwhile a node of another address uploads whole traces.
    nodesim::RpcNode node(context, fromSecondAddress());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto uploaded = node.playRequest();
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(waitStatus(*uploaded, 3)) << daemon.log().right(3000).toStdString();

    // A byte to every held dump now and then keeps none of them past its life.
    const QString expired = QStringLiteral("was not finished within 3 seconds; rolling it back");
    QElapsedTimer trickle;
    trickle.start();
    while (daemon.log().count(expired) < held.size() && trickle.elapsed() < 60000) {
        for (const int32_t id : std::as_const(held))
            hostile.send(nodesim::CT_DATA, id, "x");
        QThread::msleep(300);
    }
    EXPECT_EQ(daemon.log().count(expired), held.size()) << daemon.log().right(3000).toStdString();
    ASSERT_TRUE(waitFor([&] { return dumpFiles() == 1; })) << dumpFiles();
    EXPECT_EQ(hostile.send(nodesim::CT_DATA, held.first(), "x")->nackText(),
              "No Code Trace dump in progress for the request");
    EXPECT_GE(newSessionAnswers(), 0);
}

// Connections are free to open: a peer that opens eleven, each holding as many dumps as it may, holds
// its address's share of them and no more, so that a node of another address stores its traces.
TEST_F(CtHostile, ManyConnectionsOfOneAddressLeaveANodeOfAnotherStoringItsTraces)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    std::vector<std::unique_ptr<nodesim::LegacyNode>> peers;
    int held = 0;
    for (int c = 0; c < 11; ++c) {
        peers.push_back(std::make_unique<nodesim::LegacyNode>(context, daemon.endpoint()));
        nodesim::LegacyNode& peer = *peers.back();
        ASSERT_TRUE(peer.login("hostile"));
        ASSERT_NO_FATAL_FAILURE(openDumps(peer, "node-" + std::to_string(c) + "-", 100,
                                          [&](int32_t, const nodesim::Reply& reply) { held += reply.type() == nodesim::ACK; }));
    }
    EXPECT_EQ(held, 100);

    constexpr int k_sent = 20;
    int stored = 0;
    qint64 ms = 0;
    ASSERT_NO_FATAL_FAILURE(uploadTraces(fromSecondAddress(), k_sent, stored, ms));
    RecordProperty("stored", stored);
    RecordProperty("stored_ms", int(ms));
    EXPECT_EQ(stored, k_sent) << stored << " of " << k_sent << " traces stored in " << ms << " ms\n"
                              << daemon.log().right(3000).toStdString();
}

// Ten addresses, each holding its share of the open dumps, fill them all: a node on an eleventh
// address still stores its traces, each header taking the place of a dump idle the longest of an
// address that holds the most, whose node is then told that its dump is gone.
TEST_F(CtHostile, TenAddressesAtTheirShareLeaveANodeOfAnEleventhStoringItsTraces)
{
    daemon.directives << QStringLiteral("codetracing.max_open_dumps=30")
                      << QStringLiteral("codetracing.max_open_dumps_per_address=3");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    std::vector<std::unique_ptr<nodesim::LegacyNode>> peers;
    std::vector<std::pair<nodesim::LegacyNode*, int32_t>> held;
    for (int a = 0; a < 10; ++a) {
        peers.push_back(std::make_unique<nodesim::LegacyNode>(context, fromAddress("127.0.0." + std::to_string(2 + a))));
        nodesim::LegacyNode& peer = *peers.back();
        ASSERT_TRUE(peer.login("hostile"));
        ASSERT_NO_FATAL_FAILURE(openDumps(peer, "node-" + std::to_string(a) + "-", 4, [&](int32_t id, const nodesim::Reply& reply) {
            if (reply.type() == nodesim::ACK)
                held.emplace_back(&peer, id);
        }));
    }
    ASSERT_EQ(held.size(), 30u);

    constexpr int k_sent = 10;
    int stored = 0;
    qint64 ms = 0;
    ASSERT_NO_FATAL_FAILURE(uploadTraces(fromAddress("127.0.0.12"), k_sent, stored, ms));
    std::cout << stored << " of " << k_sent << " traces of an eleventh address stored in " << ms
              << " ms beside ten addresses at their share\n";
    EXPECT_GE(stored, 9) << daemon.log().right(3000).toStdString();

    // The dumps that made room are gone for their nodes (the first header took a place from them;
    // the eleventh address then reused its own); the others are still open.
    int gone = 0, open = 0;
    for (const auto& [peer, id] : held) {
        const auto reply = peer->send(nodesim::CT_DATA, id, "x");
        ASSERT_TRUE(reply);
        gone += reply->nackText() == "No Code Trace dump in progress for the request";
        open += reply->type() == nodesim::ACK;
    }
    EXPECT_GE(gone, 1);
    EXPECT_EQ(gone + open, 30);
}

TEST_F(CtHostile, BytesPastTheDeclaredSizesAreRefusedAndLeaveNothing)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const std::string mib(1 << 20, 'Z');
    const qint64 rssBefore = residentKiB(pid());

    // Legacy: 64 frames of 1 MiB after a header that declares 16 + 16 bytes.
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    ASSERT_TRUE(legacy.login("hostile"));
    const int32_t first = startLegacy(legacy, "hostile");
    ASSERT_GT(first, 0);
    ASSERT_EQ(legacy.send(nodesim::CT_HEADER, first, nodesim::dumpHeaderPayload(declaredHeader(uint32_t(first), 16, 16)))
                  ->type(),
              nodesim::ACK);
    ASSERT_EQ(legacy.send(nodesim::CT_DATA, first, std::string(16, 'D'))->type(), nodesim::ACK);
    int nacks = 0;
    for (int i = 0; i < 64; ++i)
        nacks += legacy.send(nodesim::CT_ADD_DATA, first, mib)->type() == nodesim::NACK;
    EXPECT_EQ(nacks, 64);

    // Version 3: 16 uploads of four 1 MiB frames after the same declaration.
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const int64_t second = startRpc(node);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(node.codetrace(rpcHeader(second, 16, 16)).isOk());
    pb::UploadRequest up;
    up.mutable_request_id()->set_value(second);
    up.set_frames(4);
    up.mutable_data();
    int refused = 0;
    for (int i = 0; i < 16; ++i)
        refused += !node.upload(up, {mib, mib, mib, mib}).isOk();
    EXPECT_EQ(refused, 16);

    // Both dumps are rolled back while their requests are still in progress.
    for (const int64_t id : {int64_t(first), second})
        EXPECT_TRUE(waitLog(QStringLiteral("Rolling back incomplete Code Trace dump file for the request with ID %1").arg(id)))
            << id;
    EXPECT_EQ(dumpFiles(), 0);
    const qint64 rssAfter = residentKiB(pid());
    RecordProperty("rss_growth_kib", int(rssAfter - rssBefore));
    EXPECT_LT(rssAfter - rssBefore, 48 * 1024) << "resident memory grew from " << rssBefore << " to " << rssAfter << " KiB";
    EXPECT_GE(newSessionAnswers(), 0);
}

} // namespace
