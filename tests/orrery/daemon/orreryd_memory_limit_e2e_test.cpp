// The daemon's measured memory limit against memory that no tally counts: the test plug-in
// test_ballast holds it on command, over the local socket. Past the soft limit TCP and WebSocket
// clients are not read and new ones not accepted (their calls wait in the kernel), and new node data
// gets the storage queue's refusal, while the local socket is answered; once the memory is freed, all
// of them go on. Past the hard limit the client for which the daemon holds the most is let go, and a smaller one stays.

#include "../ext/ox_sock/raw_api_client.h"
#include "../ext/ox_zmq/daemon_harness.h"

#include "node_sim.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <thread>
#include <unistd.h>

namespace {

using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;
using TransportTest::RawApiClient;

constexpr qint64 MiB = qint64(1) << 20;
const std::string k_full = "The storage queue of inspected requests is full";
// The default admin's password, given to the start through the environment: a connection that
// has not logged in is closed after a minute, which a loaded machine may reach.
const char* const k_password = "limit-test";

// What the process holds as the limit reads it: its resident memory less what is file-backed.
qint64 heldBytes(qint64 pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> pages = statm.readAll().split(' ');
    if (pages.size() < 3)
        return -1;
    return (pages[1].toLongLong() - pages[2].toLongLong()) * ::sysconf(_SC_PAGESIZE);
}

// The bytes that the daemon's end of a loopback connection has received and not read, from the
// kernel's table; -1 when there is no such connection.
qint64 unreadBy(quint16 daemonPort, quint16 clientPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = QByteArray(":") + QByteArray::number(daemonPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = QByteArray(":") + QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields[1].endsWith(local) || !fields[2].endsWith(remote))
            continue;
        return fields[4].split(':').value(1).toLongLong(nullptr, 16);
    }
    return -1;
}

QByteArray textCall(int id, int bytes, int padding = 0)
{
    QJsonObject params{{"bytes", bytes}};
    if (padding > 0)
        params.insert(QStringLiteral("padding"), QString(padding, QLatin1Char(' ')));
    return QJsonDocument(QJsonObject{{"id", id}, {"method", "ballast.text"}, {"params", params}})
        .toJson(QJsonDocument::Compact);
}

// Threads joined when the test ends, also when it fails early: what they use lives on its stack.
struct Joined {
    std::vector<std::thread> threads;
    ~Joined()
    {
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
    }
};

QString resultOf(const std::optional<QByteArray>& reply)
{
    return reply ? QJsonDocument::fromJson(*reply).object().value("result").toString() : QString();
}

class MemoryLimitE2E : public ::testing::Test
{
protected:
    // The daemon with the node link, both transports and the ballast, at these limits in MiB, with
    // the local socket's client and a logged-in client of each transport.
    void start(int softMib, int hardMib)
    {
        tcpPort = OxZmqTest::freePort();
        wsPort = OxZmqTest::freePort();
        run.laterPlugins = {extension("ox_sock"), extension("ox_ws"), QStringLiteral("test_ballast")};
        run.directives = {QStringLiteral("socket.listen=%1").arg(socketPath()),
                          QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcpPort),
                          QStringLiteral("websocket.interface=127.0.0.1:%1").arg(wsPort),
                          QStringLiteral("memory_soft_limit=%1").arg(softMib),
                          QStringLiteral("memory_hard_limit=%1").arg(hardMib)};
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QLatin1String(k_password));
        run.process.setProcessEnvironment(env);
        ASSERT_TRUE(run.start() &&
                    waitFor([this] { return run.logCount(QStringLiteral("Running orreryd")) > 0; }, 60000))
            << run.log().toStdString();
        ASSERT_TRUE(local.open(socketPath(), 0));
        for (const auto& [client, port] : {std::pair{&tcp, tcpPort}, {&ws, wsPort}}) {
            ASSERT_TRUE(client->open({}, port));
            ASSERT_FALSE(client->login(QStringLiteral("admin"), QLatin1String(k_password)).isEmpty());
        }
    }

    QString socketPath() const { return run.path(QStringLiteral("orreryd.sock")); }

    // Holds as much more memory as takes the daemon to `bytes`, as the limit reads it.
    void holdUpTo(qint64 bytes)
    {
        // What the allocator keeps free would go back at the limit's first step: it goes now.
        ASSERT_FALSE(local.call(QStringLiteral("ballast.trim")).isEmpty());
        const qint64 held = heldBytes(run.process.processId());
        ASSERT_GT(held, 0);
        ASSERT_LT(held, bytes) << "the daemon holds " << (held >> 20) << " MiB already";
        const QJsonObject reply =
            local.call(QStringLiteral("ballast.hold"), QJsonObject{{"mib", int((bytes - held) / MiB) + 1}});
        ASSERT_TRUE(reply.contains("result")) << QJsonDocument(reply).toJson().toStdString();
    }

    DaemonRun run;
    quint16 tcpPort = 0;
    quint16 wsPort = 0;
    RawApiClient local{RawApiClient::Kind::Local};
    RawApiClient tcp{RawApiClient::Kind::Tcp};
    RawApiClient ws{RawApiClient::Kind::WebSocket};
};

TEST_F(MemoryLimitE2E, PastTheSoftLimitClientsWaitInTheKernelAndNodeDataIsRefusedWhileTheLocalSocketIsAnswered)
{
    constexpr int soft = 64;
    ASSERT_NO_FATAL_FAILURE(start(soft, 1024));
    const struct {
        RawApiClient* client;
        quint16 port;
        const char* name;
    } clients[] = {{&tcp, tcpPort, "TCP"}, {&ws, wsPort, "WebSocket"}};
    for (const auto& c : clients) {
        ASSERT_TRUE(c.client->send(textCall(1, 3)));
        EXPECT_EQ(resultOf(c.client->next(20000)), QStringLiteral("xxx")) << c.name;
    }
    zmq::context_t context;
    nodesim::LegacyNode node(context, run.endpoint(), 20000);
    ASSERT_TRUE(node.login("limit-node"));
    ASSERT_TRUE(node.getRequestId());

    holdUpTo((soft + 32) * MiB);
    // Told once; what follows shows what it does.
    EXPECT_TRUE(waitFor([this] { return run.logCount(QStringLiteral("past its soft memory limit")) >= 1; }, 60000))
        << run.log().toStdString();

    // A call larger than the buffers above the kernel waits there, unread, however often the
    // local socket is answered meanwhile. Sent apart: a full kernel buffer holds the sender.
    Joined senders;
    for (const auto& c : clients)
        senders.threads.emplace_back([client = c.client] { client->send(textCall(2, 2, 256 << 10)); });
    for (const auto& c : clients)
        ASSERT_TRUE(waitFor([&] { return unreadBy(c.port, c.client->local_port()) > 0; }, 60000)) << c.name;
    // A new connection waits in the listener's queue, its call unread.
    RawApiClient newcomer{RawApiClient::Kind::Tcp};
    ASSERT_TRUE(newcomer.open({}, tcpPort));
    ASSERT_TRUE(newcomer.send(textCall(3, 1)));
    const QString newcomerConnected =
        QStringLiteral("TCP/IP socket client 127.0.0.1:%1 connected").arg(newcomer.local_port());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(local.call(QStringLiteral("ballast.text"), QJsonObject{{"bytes", 1}}).contains("result"));
    for (const auto& c : clients) {
        EXPECT_GT(unreadBy(c.port, c.client->local_port()), 0) << c.name;
        EXPECT_FALSE(c.client->waiting(0)) << c.name << " was answered";
    }
    EXPECT_EQ(run.logCount(newcomerConnected), 0) << run.log().toStdString();
    EXPECT_FALSE(newcomer.waiting(0));
    // New node data gets the storage queue's refusal: the node sends it again.
    const std::optional<nodesim::Reply> refused = node.send(nodesim::RINIT);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->nackText(), k_full) << refused->describe();

    ASSERT_TRUE(local.call(QStringLiteral("ballast.release")).contains("result"));
    ASSERT_TRUE(waitFor([this] { return run.logCount(QStringLiteral("back under its soft memory limit")) >= 1; },
                        60000))
        << run.log().toStdString();
    for (std::thread& sender : senders.threads)
        sender.join();
    for (const auto& c : clients)
        EXPECT_EQ(resultOf(c.client->next(60000)), QStringLiteral("xx")) << c.name;
    EXPECT_EQ(resultOf(newcomer.next(60000)), QStringLiteral("x"));
    EXPECT_EQ(run.logCount(newcomerConnected), 1);
    const std::optional<nodesim::Reply> started = node.send(nodesim::RINIT);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->describe(), "ACK");
    const std::optional<nodesim::Reply> data =
        node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("limit-node", ""));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->describe(), "ACK");
    EXPECT_TRUE(run.log().contains(QStringLiteral("node messages refused in"))) << run.log().toStdString();
}

TEST_F(MemoryLimitE2E, PastTheHardLimitTheClientHeldForMostIsLetGoAndASmallerOneStays)
{
    // The soft limit lies above what building the replies below takes at its peak (some 120 MiB).
    constexpr int hard = 256;
    ASSERT_NO_FATAL_FAILURE(start(192, hard));
    // Two clients that do not read their replies: what waits for them in the daemon is tallied.
    RawApiClient& large = tcp;
    RawApiClient& small = ws;
    ASSERT_TRUE(large.send(textCall(1, 24 << 20)));
    ASSERT_TRUE(small.send(textCall(1, 4 << 20)));
    // A reply goes out as soon as it is queued whole.
    ASSERT_TRUE(large.waiting(60000));
    ASSERT_TRUE(small.waiting(60000));

    holdUpTo((hard + 6) * MiB);
    EXPECT_TRUE(waitFor([this] { return run.logCount(QStringLiteral("past its hard memory limit")) > 0; }, 60000))
        << run.log().toStdString();
    const QString largeLetGo = QStringLiteral("TCP/IP socket client 127.0.0.1:%1 let go").arg(large.local_port());
    ASSERT_TRUE(waitFor([&] { return run.logCount(largeLetGo) == 1; }, 60000)) << run.log().toStdString();
    EXPECT_TRUE(run.log().contains(QStringLiteral("past its hard memory limit of %1 MiB; closing it").arg(hard)));
    // Closed: what it is sent ends.
    ASSERT_TRUE(waitFor([&] {
        large.next(50);
        return large.ended();
    }));

    ASSERT_TRUE(local.call(QStringLiteral("ballast.release")).contains("result"));
    EXPECT_EQ(resultOf(small.next(60000)).size(), 4 << 20);
    EXPECT_FALSE(small.ended());
    EXPECT_EQ(run.logCount(QStringLiteral(" let go: ")), 1) << run.log().toStdString();
}

} // namespace
