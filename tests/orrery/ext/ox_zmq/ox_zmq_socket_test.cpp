// The socket server in-process, with real ZeroMQ peers: the per-request rules of legacy request
// data (records, superglobals, SQL context, monitoring types), the handler registry as the worker
// uses it, and configuration publications on the publish socket.

#include "../../../tools/test_time.h"
#include "daemon_harness.h"
#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "fleet_fakes.h"
#include "log_capture.h"
#include "node_sim.h"

#include "iapplication.h"
#include "ox_zmq_args.h"
#include "ox_zmq_feeds.h"
#include "ox_zmq_socket.h"
#include "ox_zmq_zeromq.h"

#include "vorn/config.pb.h"
#include "vorn/kite.pb.h"

#include <vrpc_services.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QHash>
#include <QMutex>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using OxZmqTest::waitFor;

class TestApplication : public VornPHPX::IApplication {
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return ORRERY_PLUGIN_API_VERSION; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        m_objects.insert(name, object);
        return true;
    }
    void unregisterInterface(const std::string& name, QObject*) override { m_objects.remove(name); }
    QObject* getInterface(const std::string& name) override { return m_objects.value(name); }

private:
    QHash<std::string, QObject*> m_objects;
};

// Values in insertion order; every change emits `changed` with the new id.
class TestConfig : public VornPHPX::IConfig {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IConfig)
public:
    struct Entry {
        QString ns, key;
        QVariant value;
        QByteArray json;
    };

    QString systemUuid() override { return {}; }
    ConfID_t confId() override
    {
        QMutexLocker locker(&m_mutex);
        return m_id;
    }
    std::optional<QStringList> namespaces() override { return std::nullopt; }
    std::optional<QStringList> keys(const QString&) override { return std::nullopt; }
    std::optional<QVariant> getValue(const QString&, const QString&) override { return std::nullopt; }
    std::optional<QByteArray> getJsonValue(const QString&, const QString&) override { return std::nullopt; }
    ConfID_t getValues(ValueCallback callback, const std::optional<QString>&, const std::optional<QString>&) override
    {
        QMutexLocker locker(&m_mutex);
        for (const Entry& e : m_entries)
            callback(e.ns, e.key, e.value, e.json);
        return m_id;
    }
    ConfID_t setValue(const QString& ns, const QString& key, const QVariant& value) override
    {
        return set({ns, key, value, {}});
    }
    ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& json) override
    {
        return set({ns, key, {}, json});
    }
    ConfID_t setValues(FillCallback) override { return 0; }

private:
    ConfID_t set(const Entry& entry)
    {
        ConfID_t id;
        {
            QMutexLocker locker(&m_mutex);
            m_entries.append(entry);
            id = ++m_id;
        }
        emit changed(id);
        return id;
    }

    QMutex m_mutex;
    QList<Entry> m_entries;
    ConfID_t m_id = 0;
};

class SocketServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "ox_zmq_socket_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        args.endpoint = QByteArray("tcp://127.0.0.1:") + QByteArray::number(OxZmqTest::freePort());
        args.pubEndpoint = QByteArray("tcp://127.0.0.1:") + QByteArray::number(OxZmqTest::freePort());
        // Without "IPhpRequest" the node link keeps its own ids there.
        args.requestIdFile = state.filePath(QStringLiteral("ox_zmq_ids"));
        app.registerInterface("IConfig", &config);
        app.registerInterface("IUserManager", &userManager);
        app.registerInterface("ISession", &sessionManager);
        server = std::make_unique<ZMQ::SocketServer>(&args);
        ASSERT_TRUE(server->initialize(&app));
        php = qobject_cast<VornPHPX::IPhpReal*>(app.getInterface("IPhpReal"));
        kite = qobject_cast<VornPHPX::IKiteReal*>(app.getInterface("IKiteReal"));
        monitor = qobject_cast<VornPHPX::IMonitorReal*>(app.getInterface("IMonitorReal"));
        zeromq = qobject_cast<VornPHPX::IZeroMQ*>(app.getInterface("IZeroMQ"));
        ASSERT_TRUE(php && kite && monitor && zeromq);
        ASSERT_TRUE(server->postInit(&app));
        node.emplace(context, args.endpoint.toStdString(), TestTime::scaled(5000));
    }

    void TearDown() override
    {
        node.reset();
        if (!stopped)
            server->preFinalize();
        server->finalize(&app);
        server.reset();
    }

    // Delivers the queued feed signals until the condition holds.
    static bool deliverUntil(const std::function<bool()>& condition)
    {
        return waitFor([&] {
            QCoreApplication::processEvents();
            return condition();
        }, 10000);
    }

    std::string exchange(uint16_t type, int32_t id, const std::string& payload = {})
    {
        const auto reply = node->send(type, id, payload);
        return reply ? reply->describe() : "no reply";
    }

    QTemporaryDir state;
    ZMQ::Args args;
    TestApplication app;
    TestConfig config;
    OxZmqTest::FakeUserManager userManager;
    OxZmqTest::FakeSessionManager sessionManager;
    std::unique_ptr<ZMQ::SocketServer> server;
    VornPHPX::IPhpReal* php = nullptr;
    VornPHPX::IKiteReal* kite = nullptr;
    VornPHPX::IMonitorReal* monitor = nullptr;
    VornPHPX::IZeroMQ* zeromq = nullptr;
    zmq::context_t context;
    std::optional<nodesim::LegacyNode> node;
    bool stopped = false;
};

// The answers to calls that were not run (refused at the decode pool's bound, or not decoded for
// want of memory): a reply frame a version-3 node reads, with the status and nothing else.
TEST(SocketServerStatusReply, IsAReplyWithItsStatusAlone)
{
    const std::pair<int32_t, const char*> cases[] = {
        {5, "Too many large messages wait to be decoded"},
        {orrery::rpc::codes::Refused, "Out of memory"},
        {orrery::rpc::codes::MalformedFrame, "Malformed request message"},
    };
    for (const auto& [code, text] : cases) {
        const std::string bytes = ZMQ::SocketServer::statusReply(code, text);
        uint8_t kind = 0;
        orrery::rpc::frame::ReplyHeader header;
        std::string_view body;
        ASSERT_TRUE(orrery::rpc::FrameCodec::decode(bytes, kind, header, body)) << text;
        EXPECT_EQ(kind, orrery::rpc::FrameCodec::KindReply) << text;
        EXPECT_EQ(header.status_code(), code) << text;
        EXPECT_EQ(header.status_message(), text);
        EXPECT_TRUE(body.empty()) << text;
    }
}

TEST_F(SocketServerTest, SuperglobalsAndRequestBounds)
{
    QStringList seen;
    QObject::connect(php, &VornPHPX::IPhpReal::superglobals, [&](const auto& r) {
        seen << QStringLiteral("superglobals %1").arg(r->request_id.value());
    });
    QObject::connect(php, &VornPHPX::IPhpReal::superglobals_changed, [&](const auto& r) {
        seen << QStringLiteral("changed %1").arg(r->request_id.value());
    });
    QObject::connect(php, &VornPHPX::IPhpReal::rinit_data, [&](const auto& r) {
        seen << QStringLiteral("rinit_data %1").arg(r->request_id.value());
    });
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown, [&](orrery::data::php::RequestId id) {
        seen << QStringLiteral("rshutdown %1").arg(id.value());
    });

    const std::string kiteGlobals = nodesim::defaultPayload(nodesim::KITE_SUPERGLOBALS);
    const std::string monGlobals = nodesim::defaultPayload(nodesim::MON_SERVER_VARS);

    // Data before the start is refused: nothing would keep it.
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 1, nodesim::defaultPayload(nodesim::RINIT_DATA)), "NACK 'Unknown request ID'");
    // Request 1: two KITE_SUPERGLOBALS; request 2: MON_SERVER_VARS first, then a second one that
    // would not even parse, then KITE_SUPERGLOBALS.
    EXPECT_EQ(exchange(nodesim::RINIT, 1), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SUPERGLOBALS, 1, kiteGlobals), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SUPERGLOBALS, 1, kiteGlobals), "ACK");
    EXPECT_EQ(exchange(nodesim::RINIT, 2), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_SERVER_VARS, 2, monGlobals), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_SERVER_VARS, 2, "\xff\xff\xff"), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SUPERGLOBALS, 2, kiteGlobals), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 1), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 1), "ACK");

    ASSERT_TRUE(deliverUntil([&] { return seen.contains("rshutdown 1"); }));
    EXPECT_EQ(seen, (QStringList{"superglobals 1", "changed 1", "changed 1", "superglobals 2", "changed 2",
                                 "rshutdown 1"}));
}

// A request that ends while one of its large frames is decoded (its end came on another connection)
// takes nothing more: that frame is answered "Unknown request ID", as its later frames are, and no
// record of it follows the request's end to the main thread, where no receiver would keep it and
// letting it go would hold the main thread. Decoded first, it is acknowledged and goes before the end.
// The same for every way a large frame is decoded: request data, lists of entries parsed under the
// data bound, and a monitoring event.
TEST_F(SocketServerTest, ARequestEndedDuringADecodeTakesNothingMore)
{
    // Held by the connections as well: what the server's stop delivers after a failed check lands
    // in a list of their own.
    const auto seen = std::make_shared<QStringList>();
    const auto note = [seen](const char* what) { return [seen, what](const auto&) { *seen << what; }; };
    QObject::connect(php, &VornPHPX::IPhpReal::request_headers, note("data"));
    QObject::connect(kite, &VornPHPX::IKiteReal::functions, note("data"));
    QObject::connect(kite, &VornPHPX::IKiteReal::sql_queries, note("data"));
    QObject::connect(monitor, &VornPHPX::IMonitorReal::monitor_event, note("data"));
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown, note("rshutdown"));

    using Kind = ZMQ::StorageGate::Kind;
    // Entries far past the data bound: the decode of what the bound keeps takes a while.
    const std::size_t size = std::size_t(24) << 20;
    const struct {
        const char* name;
        uint16_t type;
        std::function<std::string()> payload;
        Kind kind;
    } cases[] = {
        {"request headers", nodesim::KITE_REQUEST_HEADERS,
         [&] { return nodesim::repeatedTo(nodesim::lengthField(1, "a"), size); }, Kind::RequestData},
        {"functions", nodesim::KITE_FUNCTIONS,
         [&] { return nodesim::repeatedTo(nodesim::lengthField(1, nodesim::lengthField(1, "f")), size); },
         Kind::RequestData},
        {"SQL queries", nodesim::KITE_SQL_QUERIES,
         [&] { return nodesim::repeatedTo(nodesim::lengthField(1, nodesim::lengthField(1, "q")), size); },
         Kind::RequestData},
        {"monitoring event", nodesim::MON_CUSTOM,
         [&] {
             return nodesim::defaultPayload(nodesim::MON_CUSTOM) +
                    nodesim::repeatedTo(nodesim::lengthField(10, nodesim::lengthField(1, "f")), size);
         },
         Kind::MonitoringEvent},
    };
    int32_t id = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen->clear();
        ++id;
        ASSERT_EQ(exchange(nodesim::RINIT, id), "ACK");
        const std::string payload = c.payload();
        const Orrery::PendingBytes& pending = server->requestTracker().storage().pending(c.kind);
        const int64_t started = pending.held();
        std::optional<nodesim::Reply> answer;
        std::thread sender([&] {
            // The decode of what the bound keeps takes seconds, on a busy machine many.
            nodesim::LegacyNode big(context, args.endpoint.toStdString(), TestTime::scaled(20000));
            answer = big.send(c.type, id, payload);
        });
        // The frame is admitted (charged) before its decode: the end comes right behind that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pending.held() == started && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(exchange(nodesim::RSHUTDOWN, id), "ACK");
        sender.join();

        ASSERT_TRUE(answer);
        const bool taken = answer->describe() == "ACK";
        ASSERT_TRUE(taken || answer->describe() == "NACK 'Unknown request ID'") << answer->describe();
        EXPECT_TRUE(deliverUntil([&] { return seen->contains("rshutdown") && (!taken || seen->contains("data")); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(seen->join(' ').toStdString(), taken ? "data rshutdown" : "rshutdown");
    }
}

// Acknowledged records reach the main thread in the order the node sent them, whether the event
// loop takes them or the stop does.
TEST_F(SocketServerTest, AcknowledgedRecordsReachTheMainThreadInOrder)
{
    QList<qint64> seen; // a request's start as its id, its end as the negated id
    QObject::connect(php, &VornPHPX::IPhpReal::rinit, [&](orrery::data::php::RequestId id) { seen << id.value(); });
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown,
                     [&](orrery::data::php::RequestId id) { seen << -id.value(); });
    QList<qint64> expected;
    auto play = [&](int from, int to) {
        for (int id = from; id <= to; ++id) {
            ASSERT_EQ(exchange(nodesim::RINIT, id), "ACK");
            expected << id;
            if (id % 2 == 0) {
                ASSERT_EQ(exchange(nodesim::RSHUTDOWN, id - 1), "ACK");
                expected << -(id - 1);
            }
        }
    };

    play(1, 100);
    EXPECT_TRUE(seen.isEmpty()); // the main thread has not run yet
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen, expected);

    play(101, 200);
    server->preFinalize();
    stopped = true;
    EXPECT_EQ(seen, expected);
}

// Chunks handed to the main thread count until their records go: past the bound the node is
// refused and the dump's consumer told to roll it back; delivered chunks free their room.
TEST_F(SocketServerTest, CodeTraceChunksWaitingForTheMainThreadAreBounded)
{
    auto* ct = qobject_cast<VornPHPX::ICodeTracingReal*>(app.getInterface("ICodeTracingReal"));
    ASSERT_TRUE(ct);
    VornPHPX::CodeTraceIntakeLimits limits;
    limits.max_pending_size = 100;
    ct->setIntakeLimits(limits);
    QList<qint64> refused;
    QObject::connect(ct, &VornPHPX::ICodeTracingReal::refused, [&](orrery::data::php::RequestId id) { refused << id.value(); });

    // The header of a dump declaring 1000 + 1000 bytes.
    std::string dump = nodesim::fixtureDump(5).substr(0, nodesim::kDumpHeaderSize);
    dump[14] = dump[18] = '\x03';
    dump[15] = dump[19] = '\xE8';
    dump[12] = dump[13] = dump[16] = dump[17] = 0;
    const std::string header = nodesim::dumpHeaderPayload(dump);
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 5, header), "NACK 'Unknown request ID'");
    EXPECT_EQ(exchange(nodesim::RINIT, 5), "ACK");
    // Started, but without its start data the dump could not be catalogued.
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 5, header), "NACK 'Unknown request ID'");
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 5, nodesim::rinitData("web1", "s")), "ACK");
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 5, header), "ACK");
    EXPECT_EQ(exchange(nodesim::CT_DATA, 5, std::string(60, 'd')), "ACK");
    // Not delivered yet: 60 bytes wait, 60 more would pass the 100.
    EXPECT_EQ(exchange(nodesim::CT_ADD_DATA, 5, std::string(60, 'a')), "NACK 'The Code Trace intake is full'");
    EXPECT_EQ(exchange(nodesim::CT_ADD_DATA, 5, std::string(10, 'a')), "NACK 'No Code Trace dump in progress for the request'");
    ASSERT_TRUE(deliverUntil([&] { return refused == QList<qint64>{5}; }));

    EXPECT_EQ(exchange(nodesim::RINIT, 6), "ACK");
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 6, nodesim::rinitData("web1", "s")), "ACK");
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 6, header), "ACK");
    EXPECT_EQ(exchange(nodesim::CT_DATA, 6, std::string(60, 'd')), "ACK");
    // Bytes past a part's declared size: refused, rolled back.
    EXPECT_EQ(exchange(nodesim::CT_ADD_DATA, 6, std::string(1001, 'a')),
              "NACK 'Code Trace data past the size its header declared'");
    ASSERT_TRUE(deliverUntil([&] { return refused == QList<qint64>{5, 6}; }));
}

// A dump taken keeps its place among those waiting for their catalogue row until its consumer lets
// go of the header (the row is committed, or the dump dropped): past the bound the header is
// refused before its answer, so that the catalogue's queue never drops a dump that was taken.
TEST_F(SocketServerTest, DumpsWaitingForTheCatalogueAreBounded)
{
    auto* ct = qobject_cast<VornPHPX::ICodeTracingReal*>(app.getInterface("ICodeTracingReal"));
    ASSERT_TRUE(ct);
    VornPHPX::CodeTraceIntakeLimits limits;
    limits.max_cataloguing = 1;
    ct->setIntakeLimits(limits);
    QList<orrery::data::codetrace::Header> headers;
    QObject receiver;
    QObject::connect(ct, &VornPHPX::ICodeTracingReal::header, &receiver, [&](const auto& h) { headers << h; });
    const std::string header = nodesim::defaultPayload(nodesim::CT_HEADER);
    for (const int id : {5, 6}) {
        ASSERT_EQ(exchange(nodesim::RINIT, id), "ACK");
        ASSERT_EQ(exchange(nodesim::RINIT_DATA, id, nodesim::rinitData("web1", "s")), "ACK");
    }
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 5, header), "ACK");
    // The request's end closes its open dump, but the dump may still be on its way to its row.
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 5), "ACK");
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 6, header), "NACK 'The Code Trace intake is full'");
    ASSERT_TRUE(deliverUntil([&] { return headers.size() == 1; }));
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 6, header), "NACK 'The Code Trace intake is full'");
    headers.clear();
    EXPECT_EQ(exchange(nodesim::CT_HEADER, 6, header), "ACK") << "the catalogued dump let go of its place";
    ASSERT_TRUE(deliverUntil([&] { return headers.size() == 1; }));
}

// What the node link handed on counts against its consumer's bound until the last record of it
// goes (here: the test keeps the records, as a storage queue that does not move): past the bound
// a new request's first data and a new event are refused before their answer (sent again, the
// same), the other kind and the requests' starts and ends are still taken, one warning tells the
// refusals, and once the records go the message is taken again.
TEST_F(SocketServerTest, DataWaitingForStorageIsBoundedPerKind)
{
    using Events = QList<orrery::data::monitor::Event>;
    QList<orrery::data::php::ResponseBody> bodies;
    QList<orrery::data::kite::Functions> functions;
    Events events;
    // Goes before the lists: what the stop delivers after the test finds no receiver.
    QObject receiver;
    QObject::connect(php, &VornPHPX::IPhpReal::response_body, &receiver, [&](const auto& r) { bodies << r; });
    QObject::connect(kite, &VornPHPX::IKiteReal::functions, &receiver, [&](const auto& r) { functions << r; });
    QObject::connect(monitor, &VornPHPX::IMonitorReal::monitor_event, &receiver, [&](const auto& r) { events << r; });

    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(3000, 'b'));
    const std::string bodyPayload = body.SerializeAsString();
    const std::string eventPayload = nodesim::defaultPayload(nodesim::MON_CUSTOM);
    const std::string requestFull = "NACK 'The storage queue of inspected requests is full'";
    const std::string eventsFull = "NACK 'The storage queue of monitoring events is full'";
    struct Case {
        const char* name;
        uint16_t type;
        const std::string& payload;
        const std::string& refusal;
        // How many the records of the kind the test holds.
        std::function<qsizetype()> held;
        std::function<void()> release;
    };
    const std::string functionsPayload = nodesim::defaultPayload(nodesim::KITE_FUNCTIONS);
    const Case cases[] = {
        {"response body", nodesim::KITE_RESPONSE_BODY, bodyPayload, requestFull, [&] { return bodies.size(); },
         [&] { bodies.clear(); }},
        {"functions", nodesim::KITE_FUNCTIONS, functionsPayload, requestFull, [&] { return functions.size(); },
         [&] { functions.clear(); }},
        {"monitoring event", nodesim::MON_CUSTOM, eventPayload, eventsFull, [&] { return events.size(); },
         [&] { events.clear(); }},
    };
    OxZmqTest::LogCapture log;
    // One byte past the two requests tracked at once (their starts count): the first message of a
    // kind fills it.
    php->setStorageBound(2 * ZMQ::RequestTracker::startCost(QStringLiteral("127.0.0.1")) + 1);
    monitor->setStorageBound(1);
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int taken = ++id, waiting = ++id;
        ASSERT_EQ(exchange(nodesim::RINIT, taken), "ACK");
        ASSERT_EQ(exchange(nodesim::RINIT, waiting), "ACK");
        EXPECT_EQ(exchange(c.type, taken, c.payload), "ACK");
        EXPECT_EQ(exchange(c.type, waiting, c.payload), c.refusal);
        EXPECT_EQ(exchange(c.type, waiting, c.payload), c.refusal);
        ASSERT_TRUE(deliverUntil([&] { return c.held() == 1; }));
        EXPECT_EQ(exchange(c.type, waiting, c.payload), c.refusal) << "delivered, but still held";
        c.release();
        EXPECT_EQ(exchange(c.type, waiting, c.payload), "ACK") << "the records are gone";
        ASSERT_TRUE(deliverUntil([&] { return c.held() == 1; }));
        c.release();
        EXPECT_EQ(exchange(nodesim::RSHUTDOWN, taken), "ACK");
        EXPECT_EQ(exchange(nodesim::RSHUTDOWN, waiting), "ACK");
    }
    EXPECT_EQ(log.count("The storage queue of inspected requests is full"), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.count("The storage queue of monitoring events is full"), 1) << log.lines().join(QLatin1Char('\n')).toStdString();

    // Request data held fills the bound of request data only: events still go, and so do a
    // request's start and end.
    php->setStorageBound(3000 + 2 * ZMQ::RequestTracker::startCost(QStringLiteral("127.0.0.1")));
    ASSERT_EQ(exchange(nodesim::RINIT, 30), "ACK");
    ASSERT_EQ(exchange(nodesim::RINIT, 31), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_RESPONSE_BODY, 30, bodyPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_RESPONSE_BODY, 31, bodyPayload), requestFull);
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 30, eventPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 31), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 30), "ACK");
    ASSERT_TRUE(deliverUntil([&] { return bodies.size() == 1 && events.size() == 1; }));
}

// A request is admitted at its first data: from then on its data and its end are taken however
// full the bound is (its own bound caps it), so that every request taken can finish and let go of
// what it holds. A request whose first data was refused may send it again; one that goes on
// without it has the rest refused as not held (it would be taken without its start and dropped
// behind the gate), as has a request after its end data, whose end a flood cannot send again.
TEST_F(SocketServerTest, AnAdmittedRequestAlwaysFinishesAndOneNotHeldIsRefused)
{
    QList<orrery::data::php::ResponseBody> bodies;
    QList<orrery::data::php::RShutdown> ends;
    QList<orrery::data::php::RInit> starts;
    QObject receiver;
    QObject::connect(php, &VornPHPX::IPhpReal::response_body, &receiver, [&](const auto& r) { bodies << r; });
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown_data, &receiver, [&](const auto& r) { ends << r; });
    QObject::connect(php, &VornPHPX::IPhpReal::rinit_data, &receiver, [&](const auto& r) { starts << r; });

    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(3000, 'b'));
    const std::string bodyPayload = body.SerializeAsString();
    const std::string startPayload = nodesim::rinitData("web1", "s");
    const std::string endPayload = nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA);
    const std::string full = "NACK 'The storage queue of inspected requests is full'";
    const std::string notHeld = "NACK 'Unknown request ID'";
    // One byte past the two requests tracked at once (their starts count).
    php->setStorageBound(2 * ZMQ::RequestTracker::startCost(QStringLiteral("127.0.0.1")) + 1);

    ASSERT_EQ(exchange(nodesim::RINIT, 1), "ACK");
    ASSERT_EQ(exchange(nodesim::RINIT, 2), "ACK");
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 1, startPayload), "ACK");
    // The bound is full from here on; the request taken goes on, far past it, to its end.
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 2, startPayload), full);
    EXPECT_EQ(exchange(nodesim::KITE_RESPONSE_BODY, 1, bodyPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_REQUEST_HEADERS, 1, nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS)), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN_DATA, 1, endPayload), "ACK");
    // Its end came: an ending flood of the same request is not taken again.
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN_DATA, 1, endPayload), notHeld);
    EXPECT_EQ(exchange(nodesim::KITE_RESPONSE_BODY, 1, bodyPayload), notHeld);
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 1), "ACK");

    // Request 2 skips its refused start: the rest of it is refused, whatever room comes back.
    EXPECT_EQ(exchange(nodesim::KITE_RESPONSE_BODY, 2, bodyPayload), notHeld);
    ASSERT_TRUE(deliverUntil([&] { return starts.size() == 1 && bodies.size() == 1 && ends.size() == 1; }));
    starts.clear();
    bodies.clear();
    ends.clear();
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN_DATA, 2, endPayload), notHeld);
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN, 2), "ACK");
    // Data for a request never started is refused too.
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 3, startPayload), notHeld);

    // A request refused at its start and sending it again is taken once there is room.
    ASSERT_EQ(exchange(nodesim::RINIT, 4), "ACK");
    ASSERT_EQ(exchange(nodesim::RINIT, 5), "ACK");
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 4, startPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 5, startPayload), full);
    ASSERT_TRUE(deliverUntil([&] { return starts.size() == 1; }));
    starts.clear();
    EXPECT_EQ(exchange(nodesim::RINIT_DATA, 5, startPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN_DATA, 4, endPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::RSHUTDOWN_DATA, 5, endPayload), "ACK");
    ASSERT_TRUE(deliverUntil([&] { return starts.size() == 1 && ends.size() == 2; }));
}

// Each address has its share of a storage bound: a node whose records fill the bound of a kind has
// its next request or event refused, while a node of another address still has its own taken,
// past the bound, up to its share; the first stays refused meanwhile (at its request's start, for
// request data: a start counts against the share too). Requests that send nothing but their end
// data count against the share like any other: an ending flood from one address leaves another
// address served.
TEST_F(SocketServerTest, AnAddressHoldingTheStorageBoundLeavesAnotherItsShare)
{
    QList<orrery::data::php::ResponseBody> bodies;
    QList<orrery::data::monitor::Event> events;
    QList<orrery::data::php::RShutdown> ends;
    QObject receiver;
    QObject::connect(php, &VornPHPX::IPhpReal::response_body, &receiver, [&](const auto& r) { bodies << r; });
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown_data, &receiver, [&](const auto& r) { ends << r; });
    QObject::connect(monitor, &VornPHPX::IMonitorReal::monitor_event, &receiver, [&](const auto& r) { events << r; });

    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(3000, 'b'));
    const std::string bodyPayload = body.SerializeAsString();
    const std::string eventPayload = nodesim::defaultPayload(nodesim::MON_CUSTOM);
    const std::string endPayload = nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA);
    struct Case {
        const char* name;
        uint16_t type;
        const std::string& payload;
        std::string refusal;
        std::function<void(int64_t)> setBound;
        // What its records are charged.
        const orrery::data::WireShape& shape;
    };
    const Case cases[] = {
        {"request data", nodesim::KITE_RESPONSE_BODY, bodyPayload,
         "NACK 'The storage queue of inspected requests is full'", [&](int64_t b) { php->setStorageBound(b); },
         orrery::data::shapes::legacyBody()},
        {"monitoring events", nodesim::MON_CUSTOM, eventPayload, "NACK 'The storage queue of monitoring events is full'",
         [&](int64_t b) { monitor->setStorageBound(b); }, orrery::data::shapes::legacyMonitorEvent()},
        {"ending data", nodesim::RSHUTDOWN_DATA, endPayload, "NACK 'The storage queue of inspected requests is full'",
         [&](int64_t b) { php->setStorageBound(b); }, orrery::data::shapes::legacyRequestEnd()},
    };
    // The other node comes from another loopback address.
    const std::string port = args.endpoint.toStdString().substr(args.endpoint.lastIndexOf(':') + 1);
    nodesim::LegacyNode other(context, "tcp://127.0.0.2:0;127.0.0.1:" + port);
    int32_t id = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the first node's messages fill it, whatever the few bytes of the frame's header,
        // with room for the start of the request each comes in; another address's half has room
        // for its start and then some.
        const int64_t startCost = ZMQ::RequestTracker::startCost(QStringLiteral("127.0.0.1"));
        const int64_t message = orrery::data::memoryCost(c.payload, c.shape, args.maxRequestDataChars);
        const int64_t room = std::max(message + 24, startCost + 16);
        ASSERT_LE(room, 2 * message) << "two messages no longer fill the bound";
        c.setBound(room + startCost);
        const auto send = [&](nodesim::LegacyNode& peer, uint16_t type, int32_t request, const std::string& payload) {
            const auto reply = peer.send(type, request, payload);
            return reply ? reply->describe() : "no reply";
        };
        // Each message a request of its own, started first and ended after it; the refusal of its
        // start or of its message.
        const auto request = [&](nodesim::LegacyNode& peer) {
            const int32_t started = ++id;
            if (const std::string start = send(peer, nodesim::RINIT, started, {}); start != "ACK")
                return start;
            const std::string reply = send(peer, c.type, started, c.payload);
            EXPECT_EQ(send(peer, nodesim::RSHUTDOWN, started, {}), "ACK");
            return reply;
        };
        EXPECT_EQ(request(*node), "ACK");
        EXPECT_EQ(request(*node), "ACK");
        EXPECT_EQ(request(*node), c.refusal);
        EXPECT_EQ(request(other), "ACK") << "another address has its share";
        EXPECT_EQ(request(other), c.refusal) << "up to its share";
        EXPECT_EQ(request(*node), c.refusal) << "the flood stays refused";
        ASSERT_TRUE(deliverUntil([&] { return bodies.size() + events.size() + ends.size() == 3; }));
        bodies.clear();
        events.clear();
        ends.clear();
    }
}

// The queues behind the gate hold items, not bytes: past the item bound that their consumer set,
// events are refused before their answer, never taken and dropped by the storage queue. Each of
// the storage queues (requests shared out by id) has its bound.
TEST_F(SocketServerTest, EventsPastTheStorageQueuesItemBoundAreRefused)
{
    QList<orrery::data::monitor::Event> events;
    QObject receiver;
    QObject::connect(monitor, &VornPHPX::IMonitorReal::monitor_event, &receiver, [&](const auto& r) { events << r; });
    const std::string eventPayload = nodesim::defaultPayload(nodesim::MON_CUSTOM);
    OxZmqTest::LogCapture log;
    monitor->setStorageItems(2);
    ASSERT_EQ(exchange(nodesim::RINIT, 7), "ACK");
    ASSERT_EQ(exchange(nodesim::RINIT, 8), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 7, eventPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 7, eventPayload), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 7, eventPayload), "NACK 'The storage queue of monitoring events is full'");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 8, eventPayload), "ACK") << "the other queue has room";
    ASSERT_TRUE(deliverUntil([&] { return events.size() == 3; }));
    events.removeFirst();
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 7, eventPayload), "ACK") << "one item went";
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 7, eventPayload), "NACK 'The storage queue of monitoring events is full'");
    EXPECT_EQ(log.count("The storage queue of monitoring events is full (2 items waiting, bound 2)"), 1)
        << log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(deliverUntil([&] { return events.size() == 3; }));
}

class QuietRequestTest : public SocketServerTest {
protected:
    void SetUp() override
    {
        args.phpRequestIdleTimeout = VTime::Duration(1, 0);
        args.maxRequestDataChars = 20000;
        SocketServerTest::SetUp();
    }
};

// Requests taken from eight addresses that never end hold the room that data past the fair shares
// may take (the bound and one request's own bound, with records at a data bound of 20,000
// characters): an honest node of a ninth address whose body would take it past its fair share is
// refused until they have sent nothing for the idle time-out, when they end (as at the request
// time-out, so that their consumer stores them as far as they came and lets go) and the honest
// node is taken again, long before the request time-out. One warning counts them.
TEST_F(QuietRequestTest, RequestsGoneQuietGiveTheirRoomBack)
{
    // The records as the history holds them: until their request ends.
    QHash<qint64, QList<std::shared_ptr<const void>>> held;
    QObject receiver;
    QObject::connect(php, &VornPHPX::IPhpReal::rinit_data, &receiver,
                     [&](const auto& r) { held[r->request_id.value()] << r.charge(); });
    QObject::connect(php, &VornPHPX::IPhpReal::response_body, &receiver,
                     [&](const auto& r) { held[r->request_id.value()] << r.charge(); });
    QObject::connect(php, &VornPHPX::IPhpReal::rshutdown, &receiver,
                     [&](orrery::data::php::RequestId id) { held.remove(id.value()); });

    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(40000, 'b'));
    const std::string bodyPayload = body.SerializeAsString();
    const std::string startPayload = nodesim::rinitData("web1", "s");
    const std::string full = "NACK 'The storage queue of inspected requests is full'";
    php->setStorageBound(int64_t(bodyPayload.size()) * 2);
    OxZmqTest::LogCapture log;

    const std::string port = args.endpoint.toStdString().substr(args.endpoint.lastIndexOf(':') + 1);
    std::vector<std::unique_ptr<nodesim::LegacyNode>> quiet;
    int admitted = 0;
    for (int n = 0; n < 8; ++n) {
        quiet.push_back(std::make_unique<nodesim::LegacyNode>(
            context, "tcp://127.0.0." + std::to_string(n + 2) + ":0;127.0.0.1:" + port));
        const int32_t id = 100 + n;
        ASSERT_EQ(quiet.back()->send(nodesim::RINIT, id)->describe(), "ACK");
        const auto start = quiet.back()->send(nodesim::RINIT_DATA, id, startPayload);
        ASSERT_TRUE(start);
        if (start->describe() != "ACK")
            continue;
        // Past the room that data past the fair shares may take, the later ones wait.
        const auto filled = quiet.back()->send(nodesim::KITE_RESPONSE_BODY, id, bodyPayload);
        ASSERT_TRUE(filled);
        if (filled->describe() == "ACK")
            ++admitted;
        else
            EXPECT_EQ(filled->describe(), full);
    }
    EXPECT_GE(admitted, 2);
    // Its first data a body past its fair share.
    nodesim::LegacyNode honest(context, "tcp://127.0.0.10:0;127.0.0.1:" + port);
    ASSERT_EQ(honest.send(nodesim::RINIT, 200)->describe(), "ACK");
    ASSERT_EQ(honest.send(nodesim::KITE_RESPONSE_BODY, 200, bodyPayload)->describe(), full);
    // Sent again until taken, as a node does.
    int refused = 1;
    ASSERT_TRUE(deliverUntil([&] {
        const auto reply = honest.send(nodesim::KITE_RESPONSE_BODY, 200, bodyPayload);
        if (reply && reply->describe() == "ACK")
            return true;
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    })) << refused << " refusals";
    EXPECT_EQ(honest.send(nodesim::RSHUTDOWN_DATA, 200, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))->describe(), "ACK");
    // The quiet requests ended: what they send now is not held.
    const std::string ended = "sent nothing for 1 seconds while its data held room for storage";
    EXPECT_EQ(log.count(QString::fromStdString(ended)), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(quiet.front()->send(nodesim::RSHUTDOWN_DATA, 100, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))->describe(),
              "NACK 'Unknown request ID'");
}

TEST_F(SocketServerTest, SqlQueriesUseTheLatestConnections)
{
    QList<orrery::data::kite::SqlQueries> queries;
    QObject::connect(kite, &VornPHPX::IKiteReal::sql_queries, [&](const auto& r) { queries << r; });

    auto connections = [](const char* dsn) {
        vorn::protobuf::Kite::SqlConnections msg;
        auto* c = msg.add_connection();
        c->set_id(1);
        c->set_dsn(dsn);
        return msg.SerializeAsString();
    };
    EXPECT_EQ(exchange(nodesim::RINIT, 3), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SQL_CONNECTIONS, 3, connections("mysql:host=first")), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SQL_CONNECTIONS, 3, connections("mysql:host=second")), "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SQL_TRANSACTIONS, 3, nodesim::defaultPayload(nodesim::KITE_SQL_TRANSACTIONS)),
              "ACK");
    EXPECT_EQ(exchange(nodesim::KITE_SQL_QUERIES, 3, nodesim::defaultPayload(nodesim::KITE_SQL_QUERIES)), "ACK");

    ASSERT_TRUE(deliverUntil([&] { return !queries.isEmpty(); }));
    ASSERT_EQ(queries.first()->queries.size(), 1);
    const auto& query = queries.first()->queries.first();
    ASSERT_TRUE(query->connection);
    EXPECT_EQ(query->connection->dsn, "mysql:host=second");
    ASSERT_TRUE(query->transaction);
    EXPECT_EQ(query->transaction->id, 1u);
}

TEST_F(SocketServerTest, MonitoringEventsMustMatchTheirMessageType)
{
    OxZmqTest::LogCapture log;
    QList<int> types;
    QObject::connect(monitor, &VornPHPX::IMonitorReal::monitor_event, [&](const auto& e) { types << e->type; });

    EXPECT_EQ(exchange(nodesim::RINIT, 4), "ACK");
    // A slow-request event sent as a PHP error, and an unknown event: both acknowledged, neither emitted.
    EXPECT_EQ(exchange(nodesim::MON_PHP_ERROR, 4, nodesim::defaultPayload(nodesim::MON_PHP_ERROR, "n", 2)), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 4, nodesim::defaultPayload(nodesim::MON_CUSTOM, "n", 8)), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 4, nodesim::defaultPayload(nodesim::MON_CUSTOM)), "ACK");
    EXPECT_EQ(exchange(nodesim::MON_REQUEST_HIGH_MEM_USAGE, 4,
                       nodesim::defaultPayload(nodesim::MON_REQUEST_HIGH_MEM_USAGE)),
              "ACK");
    EXPECT_EQ(exchange(nodesim::MON_CUSTOM, 4, "\xff"), "NACK 'Invalid MON_EVENT message'");

    ASSERT_TRUE(deliverUntil([&] { return types.size() == 2; }));
    EXPECT_EQ(types, (QList<int>{5, 3}));
    EXPECT_EQ(log.count("Invalid type of the monitoring event \"node-sim event\""), 1);
}

TEST_F(SocketServerTest, RegisteredHandlersServeTheirTypes)
{
    OxZmqTest::LogCapture log;
    std::atomic<int> calls{0};
    auto reply = [&calls](uint16_t type) {
        return [&calls, type](Orrery::Message&&) {
            ++calls;
            return std::make_unique<Orrery::Message>(Orrery::MessageType(type), std::size_t(0));
        };
    };
    EXPECT_TRUE(zeromq->registerHandler("JobQueue", 36, 53, reply(nodesim::JQ_DONE)));
    EXPECT_FALSE(zeromq->registerHandler("JobQueue", 60, 61, reply(nodesim::JQ_DONE)));
    EXPECT_FALSE(zeromq->registerHandler("Other", 50, 60, reply(nodesim::ACK)));
    EXPECT_EQ(log.count("The 0MQ handler 'JobQueue' already handles message types 50"), 1);
    // Enclosing a registered range without sharing an end is accepted; the first registered wins.
    EXPECT_TRUE(zeromq->registerHandler("Wide", 30, 60, reply(nodesim::ACK)));
    // A handler that gives no reply leaves the answer to the node link.
    EXPECT_TRUE(zeromq->registerHandler("Silent", 1, 1, [](Orrery::Message&&) { return nullptr; }));

    EXPECT_EQ(node->exchange(nodesim::buildFrame(40, {}, {}))->describe(), "JQ_DONE");
    EXPECT_EQ(node->exchange(nodesim::buildFrame(48, 9, {}))->describe(), "JQ_DONE");
    // 30 and 31 stay with the node link (monitoring); 54 and above are refused before any handler.
    EXPECT_EQ(node->exchange(nodesim::buildFrame(54, {}, {}))->describe(), "NACK 'Unknown message type'");
    EXPECT_EQ(node->exchange(nodesim::buildFrame(1, {}, {}))->describe(), "NACK 'Unknown 0mq message 1'");
    EXPECT_EQ(calls.load(), 2);

    EXPECT_TRUE(zeromq->unregisterHandler("JobQueue"));
    EXPECT_FALSE(zeromq->unregisterHandler("JobQueue"));
    EXPECT_EQ(log.count("A 0MQ handler with the name 'JobQueue' does not exists"), 1);
    // Now the wide range serves 40.
    EXPECT_EQ(node->exchange(nodesim::buildFrame(40, {}, {}))->describe(), "ACK");
    EXPECT_TRUE(zeromq->unregisterHandler("Wide"));
    EXPECT_EQ(node->exchange(nodesim::buildFrame(40, {}, {}))->describe(), "NACK 'Unknown 0mq message 40'");
}

TEST_F(SocketServerTest, ConfigurationChangesArePublished)
{
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvtimeo, 200);
    subscriber.connect(args.pubEndpoint.toStdString());

    // A subscription takes a moment to reach the publisher: publish until one arrives.
    zmq::message_t message;
    bool received = false;
    for (int attempt = 0; attempt < 50 && !received; ++attempt) {
        config.setValue("probe", "n", attempt);
        received = bool(subscriber.recv(message, zmq::recv_flags::none));
    }
    ASSERT_TRUE(received);
    while (subscriber.recv(message, zmq::recv_flags::dontwait)) {
    }

    // Two changes, two publications, each with the whole configuration of its moment.
    subscriber.set(zmq::sockopt::rcvtimeo, 5000);
    config.setValue("app", "flag", true);
    config.setJsonValue("app", "list", "[1,2]");
    std::vector<vorn::protobuf::Config::Set> sets(2);
    for (auto& set : sets) {
        ASSERT_TRUE(subscriber.recv(message, zmq::recv_flags::none));
        const nodesim::Reply frame{message.to_string()};
        EXPECT_EQ(frame.type(), nodesim::CONF);
        ASSERT_TRUE(set.ParseFromString(std::string(frame.payload())));
    }
    EXPECT_EQ(sets[1].conf_id(), sets[0].conf_id() + 1);
    const auto appIt = std::find_if(sets[1].namespaces().begin(), sets[1].namespaces().end(),
                                    [](const auto& ns) { return ns.name() == "app"; });
    ASSERT_NE(appIt, sets[1].namespaces().end());
    const auto& appNs = *appIt;
    ASSERT_EQ(appNs.value_size(), 2);
    EXPECT_EQ(appNs.value(0).value_type(), 1);
    EXPECT_TRUE(appNs.value(0).bool_value());
    EXPECT_EQ(appNs.value(1).value_type(), 6);
    EXPECT_EQ(appNs.value(1).json_value(), "[1,2]");

    // GET_CONF answers with what the last publication carried.
    const auto conf = node->send(nodesim::GET_CONF);
    ASSERT_TRUE(conf);
    vorn::protobuf::Config::Set asked;
    ASSERT_TRUE(asked.ParseFromString(std::string(conf->payload())));
    EXPECT_EQ(asked.SerializeAsString(), sets[1].SerializeAsString());
}

} // namespace

#include "ox_zmq_socket_test.moc"
