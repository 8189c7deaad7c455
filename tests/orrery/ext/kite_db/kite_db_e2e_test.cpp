// The request-inspection history end to end: the real orreryd with the node link and kite_db,
// simulated PHP nodes over the legacy and the version-3 protocol, and the rows they leave in the
// database of each engine.

#include "../../../tools/test_time.h"
#include "../ox_zmq/daemon_harness.h"
#include "kite_db_test_support.h"
#include "kite_node_replies.h"
#include "node_sim.h"
#include "node_sim_pipeliner.h"
#include "node_sim_rpc.h"
#include "tcp_relay.h"

#include "data/php_cut_budget.h"
#include "kite_db_php_request.h"
#include "vorn/kite.pb.h"

#include <vrpc_services.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

using namespace kitetest;
using OxZmqTest::DaemonRun;
using OxZmqTest::extension;
using OxZmqTest::waitFor;

namespace {

using nodesim::lengthField;
using nodesim::repeatedTo;

// The daemon with kite_db and the test job reports, on the engine of the fixture; the fixture's
// own manager reads the rows it writes.
class KiteE2E : public DbFixture
{
protected:
    DaemonRun daemon;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        // No recorder: it takes request ids of its own at start.
        daemon.plugins = QStringList{QStringLiteral("test_conf"), QStringLiteral("test_jobs")};
        // The same database as the fixture's manager: the SQLite folder, or the server and prefix.
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            daemon.directives << it.key() + "=" + it.value();
        daemon.directives.removeIf([](const QString& d) { return d.startsWith("database.path="); });
        if (is(Type::Sqlite))
            daemon.directives << "database.path=" + tmp.path();
    }

    bool start_daemon(const QStringList& extra = {})
    {
        return daemon.start(QStringList{"-e", extension("kite_db")} + extra);
    }

    qlonglong rows_of(const char* table, qint64 request_id)
    {
        return count(table, QStringLiteral("request_id=%1").arg(request_id));
    }

    // Waits until the request is stored with its end.
    bool stored_with_its_end(qint64 request_id)
    {
        return waitFor([&] {
            try {
                return count("requests", QStringLiteral("request_id=%1 AND http_response_code IS NOT NULL").arg(request_id)) == 1;
            } catch (const VException&) {
                return false;
            }
        });
    }

    std::set<qint64> stored_ids()
    {
        std::set<qint64> stored;
        for (const QVariantList& row : rows(QStringLiteral("SELECT request_id FROM {prefix}_requests")))
            stored.insert(row[0].toLongLong());
        return stored;
    }

    // How many of the requests are not stored.
    qsizetype not_stored(const std::vector<qint64>& ids)
    {
        const std::set<qint64> stored = stored_ids();
        return std::count_if(ids.cbegin(), ids.cend(), [&](qint64 id) { return !stored.count(id); });
    }
};

TEST_P(KiteE2E, InspectedRequestsOfBothProtocolsLandInEveryTable)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;

    nodesim::LegacyNode legacy(context, daemon.endpoint());
    const auto plain = legacy.play(nodesim::fullRequest());
    const auto inspected = legacy.play(nodesim::fullRequest("legacy-session"));
    ASSERT_TRUE(plain[0] && inspected[0]);
    const qint64 plain_id = plain[0]->requestId();
    const qint64 legacy_id = inspected[0]->requestId();

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto rpc_id = node.playRequest("rpc-session", 77);
    ASSERT_TRUE(rpc_id);
    EXPECT_EQ(legacy_id, plain_id + 1);
    EXPECT_EQ(*rpc_id, legacy_id + 1);

    ASSERT_TRUE(stored_with_its_end(*rpc_id)) << daemon.log().toStdString();
    daemon.stop();

    // A request without a token leaves nothing; the others fill every part.
    EXPECT_EQ(count("requests"), 2);
    for (const char* table : {"function_stats", "errors", "user_data", "request_headers", "response_headers",
                              "superglobals", "sql_queries", "jobqueue_jobs"})
        EXPECT_EQ(rows_of(table, plain_id), 0) << table;
    for (const qint64 id : {legacy_id, qint64(*rpc_id)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rows_of("requests", id), 1);
        for (const char* table : {"function_stats", "errors", "user_data", "request_headers", "response_headers",
                                  "superglobals", "sql_queries"})
            EXPECT_GE(rows_of(table, id), 1) << table;
        EXPECT_EQ(scalar(QStringLiteral("SELECT http_response_code FROM {prefix}_requests WHERE request_id=%1").arg(id)).toInt(),
                  200);
        EXPECT_FALSE(scalar(QStringLiteral("SELECT raw_post_data FROM {prefix}_requests WHERE request_id=%1").arg(id))
                         .toString()
                         .isEmpty());
    }
    EXPECT_EQ(count("sql_connections"), 2);
    EXPECT_EQ(count("sql_transactions"), 2);
    EXPECT_EQ(count("superglobal_values") >= 2, true);
    // Jobs from the job queue's report and, on the version-3 path, from the node itself.
    EXPECT_EQ(rows(QStringLiteral("SELECT job_id FROM {prefix}_jobqueue_jobs WHERE request_id=%1").arg(legacy_id)),
              (QList<QVariantList>{{900}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT job_id FROM {prefix}_jobqueue_jobs WHERE request_id=%1 ORDER BY job_id").arg(*rpc_id)),
              (QList<QVariantList>{{77}, {900}}));
}

// A node whose every request carries a count beyond its column: the line is told once per interval
// with the count of the others, every request is counted, and the log and the console stay small.
TEST_P(KiteE2E, ValuesBeyondTheirColumnsAreToldOncePerIntervalWithTheirCount)
{
    // The shipped level: warnings and notices.
    daemon.directives << QStringLiteral("log_verbosity_level=2");
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    std::vector<nodesim::Step> steps = nodesim::fullRequest("values-session");
    bool changed = false;
    for (nodesim::Step& step : steps) {
        if (step.type != nodesim::KITE_FUNCTIONS)
            continue;
        vorn::protobuf::Kite::Functions functions;
        ASSERT_TRUE(functions.ParseFromString(step.payload));
        functions.mutable_function(0)->set_times_called(3000000000ULL);
        step.payload = functions.SerializeAsString();
        changed = true;
    }
    ASSERT_TRUE(changed);

    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), 30000);
    const qint64 log_before = QFileInfo(daemon.logPath()).size();
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    qint64 last_id = 0;
    // A count that takes seconds; fewer on a machine too busy for it.
    while (sent < 3000 && clock.elapsed() < 20000) {
        const auto replies = node.play(steps);
        ASSERT_TRUE(replies[0]) << "after " << sent;
        last_id = replies[0]->requestId();
        ++sent;
    }
    ASSERT_TRUE(stored_with_its_end(last_id)) << daemon.log().right(4000).toStdString();
    const qint64 elapsed = clock.elapsed();
    const qint64 log_growth = QFileInfo(daemon.logPath()).size() - log_before;
    daemon.stop();
    std::cout << "[ figures  ] " << sent << " requests with a value beyond its column, log " << log_growth
              << " bytes, console " << daemon.output.toUtf8().size() << " bytes\n";
    EXPECT_LT(log_growth, 1024 * 1024);
    EXPECT_LT(daemon.output.toUtf8().size(), 1024 * 1024);

    const QString told = daemon.log();
    const QString line = QStringLiteral("the times_called value 3000000000 does not fit its column; stored as 2147483647");
    const qint64 full = told.count(line);
    EXPECT_GE(full, 1);
    EXPECT_LE(full, 2 + elapsed / 10000);
    const QRegularExpression count_line(
        QStringLiteral("Requests whose times_called value does not fit its column: ([0-9,]+) more since the last warning"));
    qint64 counted = 0;
    for (auto it = count_line.globalMatch(told); it.hasNext();)
        counted += it.next().captured(1).remove(QLatin1Char(',')).toLongLong();
    EXPECT_EQ(full + counted, sent);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteE2E, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

// A figure of /proc/<pid>/status in MiB, such as "VmHWM" (the peak resident size) or "VmRSS"; -1
// when it cannot be read.
qint64 status_mib(qint64 pid, const char* figure)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(figure) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}

// The lines of a warning told once per interval: the lines in full that contain `full`, and the
// counts of the others that the count lines of `key` told ("<key>: 1,234 more since the last
// warning").
qint64 toldInAll(const QString& text, const QString& full, const QString& key)
{
    qint64 total = text.count(full);
    const QRegularExpression counted(QRegularExpression::escape(key) + QStringLiteral(": ([0-9,]+) more since"));
    for (auto it = counted.globalMatch(text); it.hasNext();)
        total += it.next().captured(1).remove(QLatin1Char(',')).toLongLong();
    return total;
}

using RequestSteps = std::vector<std::pair<uint16_t, std::string>>;

// The messages of an inspected request with a response body, from its start to its end.
RequestSteps requestWithBody(const std::string& session, const std::string& body_payload)
{
    return {
        {nodesim::RINIT, {}},
        {nodesim::RINIT_DATA, nodesim::rinitData("web1", session)},
        {nodesim::KITE_RESPONSE_BODY, body_payload},
        {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
        {nodesim::RSHUTDOWN, {}},
    };
}

// Sends each message of the request until it is taken, again after each refusal of the storage
// queue of inspected requests (counted in `refused`) until `until`, as a node does: empty when all
// were taken, else the message that was not and its reply.
QString sendThroughRefusals(nodesim::LegacyNode& node, const RequestSteps& steps, std::atomic<qint64>& refused,
                            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
{
    const std::string refusal = "The storage queue of inspected requests is full";
    for (const auto& [type, payload] : steps) {
        for (;;) {
            const auto reply = node.send(type, std::nullopt, payload);
            if (reply && reply->type() == nodesim::ACK)
                break;
            if (reply && reply->nackText() == refusal && std::chrono::steady_clock::now() < until) {
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            return QStringLiteral("message %1: %2")
                .arg(type)
                .arg(reply ? QString::fromStdString(reply->describe()) : QStringLiteral("no reply"));
        }
    }
    return {};
}

// Nodes that send inspected requests with 4 MB response bodies as fast as they are answered, with
// nobody reading the history: the node link takes request data only while what it handed on
// before still waits for storage under the bound, and refuses the rest before it answers, told in
// one warning per interval. The nodes send a refused message again until it is taken; every
// request whose messages were all taken is stored, the daemon's peak memory stays far below what
// the flood sends, another node's calls are answered all along, and the memory goes back near its
// start once the history has stored the flood.
TEST_P(KiteE2E, AFloodOfLargeBodiesIsRefusedPastTheBoundAndEveryTakenRequestIsStored)
{
    // Every request taken stays: the count limit would delete the oldest ones.
    daemon.directives << QStringLiteral("kite_db.history_requests=0");
    // A bound below the default, so that the flood meets it even when a busy machine slows the
    // nodes down as much as the storage.
    daemon.directives << QStringLiteral("kite_db.max_pending_size=32");
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    const qint64 start_rss = status_mib(pid, "VmRSS");
    ASSERT_GT(start_rss, 0);
    const auto flood_for = std::chrono::seconds(is(Type::Sqlite) ? 20 : 10);
    const QString refusal = QStringLiteral("The storage queue of inspected requests is full");

    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(4000000, 'b'));
    const std::string body_payload = body.SerializeAsString();

    using Clock = std::chrono::steady_clock;
    zmq::context_t context;
    std::atomic<bool> stop{false};
    std::atomic<qint64> refused{0}, sent_bytes{0};
    std::mutex lock;
    std::vector<qint64> taken;
    QStringList troubles;
    std::vector<std::thread> nodes;
    for (int n = 0; n < 3; ++n)
        nodes.emplace_back([&] {
            nodesim::LegacyNode node(context, daemon.endpoint(), 60000);
            const RequestSteps steps = requestWithBody("flood-session", body_payload);
            while (!stop) {
                const auto id = node.getRequestId();
                if (!id) {
                    std::lock_guard<std::mutex> guard(lock);
                    troubles << QStringLiteral("no request id");
                    return;
                }
                // Refused while the history is full: the node sends it again.
                if (const QString trouble = sendThroughRefusals(node, steps, refused); !trouble.isEmpty()) {
                    std::lock_guard<std::mutex> guard(lock);
                    troubles << trouble;
                    return;
                }
                for (const auto& step : steps)
                    sent_bytes += qint64(step.second.size());
                std::lock_guard<std::mutex> guard(lock);
                taken.push_back(*id);
            }
        });
    // Another node's calls that carry no request data, answered all along. On an address of its
    // own: the flood's address pays for what it holds with its own starts.
    qint64 other_calls = 0;
    QStringList other_troubles;
    // The flood's time, and on a busy machine until it met the bound and the other node had its
    // calls answered.
    const auto flood_start = Clock::now();
    const auto until = flood_start + flood_for;
    {
        nodesim::LegacyNode other(context, "tcp://127.0.0.2:0;127.0.0.1:" + std::to_string(daemon.repPort), 30000);
        while ((Clock::now() < until || other_calls <= 10 || refused == 0) &&
               Clock::now() < until + std::chrono::seconds(120)) {
            const auto id = other.getRequestId();
            const auto start = id ? other.send(nodesim::RINIT, std::nullopt, {}) : std::nullopt;
            const auto end = id ? other.send(nodesim::RSHUTDOWN, std::nullopt, {}) : std::nullopt;
            if (!id || !start || start->type() != nodesim::ACK || !end || end->type() != nodesim::ACK)
                other_troubles << QStringLiteral("call %1 unanswered or refused").arg(other_calls);
            ++other_calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    stop = true;
    const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start).count();
    for (auto& t : nodes)
        t.join();
    ASSERT_TRUE(troubles.isEmpty()) << troubles.join(QLatin1Char('\n')).toStdString() << daemon.log().right(3000).toStdString();
    EXPECT_TRUE(other_troubles.isEmpty()) << other_troubles.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(other_calls, 10);

    // Every request taken is stored.
    // The storage thread's transactions may hold the SQLite file a moment: the count is asked again.
    EXPECT_TRUE(waitFor([&] {
        try {
            return count("requests") >= qlonglong(taken.size());
        } catch (const VException&) {
            return false;
        }
    }, 120000)) << taken.size() << " taken";
    EXPECT_EQ(not_stored(taken), 0) << "of " << taken.size() << " taken";
    EXPECT_GT(refused.load(), 0) << "the flood never met the bound: " << taken.size() << " requests taken";

    const qint64 peak = status_mib(pid, "VmHWM");
    EXPECT_LT(peak, 1536) << sent_bytes.load() / (1 << 20) << " MiB taken";
    // The memory that the flood took goes back once the history has stored it.
    qint64 rss = -1;
    EXPECT_TRUE(waitFor([&] { return (rss = status_mib(pid, "VmRSS")) <= start_rss + 256; }, 60000))
        << "resident " << rss << " MiB, " << start_rss << " MiB at the start, peak " << peak << " MiB";

    // One warning per interval (10 s), however many messages were refused.
    const qsizetype warnings = daemon.log().count(refusal);
    EXPECT_GE(warnings, 1);
    EXPECT_LE(warnings, qsizetype(flood_seconds / 10 + 2)) << refused.load() << " refused";
    std::cout << taken.size() << " requests taken (" << sent_bytes.load() / (1 << 20) << " MiB), " << refused.load()
              << " messages refused, peak " << peak << " MiB, resident " << rss << " MiB after (" << start_rss
              << " MiB at the start)\n";
}


// Ten nodes on ten addresses, each with one request whose body is over twice the bound (scaled down
// from 31 MB bodies at the default bound): a request is taken or refused at its start data (sent
// again until taken), and once taken, its body and its end are never refused, however far past
// the bound they go, so that every request taken is stored, with its end.
TEST_P(KiteE2E, RequestsTakenFromManyAddressesAreStoredWhateverTheirBodies)
{
    daemon.directives << QStringLiteral("kite_db.history_requests=0");
    daemon.directives << QStringLiteral("kite_db.max_pending_size=1");
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const std::string port = std::to_string(daemon.repPort);
    const QString refusal = QStringLiteral("The storage queue of inspected requests is full");

    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(3000000, 'b'));
    const std::string body_payload = body.SerializeAsString();

    zmq::context_t context;
    std::mutex lock;
    std::vector<qint64> taken;
    QStringList troubles;
    std::atomic<int> start_refusals{0};
    std::vector<std::thread> nodes;
    for (int n = 0; n < 10; ++n)
        nodes.emplace_back([&, n] {
            nodesim::LegacyNode node(context, "tcp://127.0.0." + std::to_string(n + 2) + ":0;127.0.0.1:" + port, 60000);
            const auto trouble = [&](const QString& text) {
                std::lock_guard<std::mutex> guard(lock);
                troubles << QStringLiteral("node %1: %2").arg(n).arg(text);
            };
            const auto id = node.getRequestId();
            if (!id)
                return trouble(QStringLiteral("no request id"));
            const auto describe = [](const std::optional<nodesim::Reply>& reply) {
                return reply ? QString::fromStdString(reply->describe()) : QStringLiteral("no reply");
            };
            if (const auto reply = node.send(nodesim::RINIT, std::nullopt, {}); !reply || reply->type() != nodesim::ACK)
                return trouble(QStringLiteral("RINIT: ") + describe(reply));
            // The start data is sent again while it is refused, as a node does.
            for (int attempt = 0;; ++attempt) {
                const auto reply = node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "many"));
                if (reply && reply->type() == nodesim::ACK)
                    break;
                if (!reply || QString::fromStdString(reply->nackText()) != refusal || attempt > 3000)
                    return trouble(QStringLiteral("RINIT_DATA: ") + describe(reply));
                ++start_refusals;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Taken: nothing more of it is refused.
            for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                     {nodesim::KITE_RESPONSE_BODY, body_payload},
                     {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                     {nodesim::RSHUTDOWN, {}}}) {
                const auto reply = node.send(type, std::nullopt, payload);
                if (!reply || reply->type() != nodesim::ACK)
                    return trouble(QStringLiteral("%1: %2").arg(type).arg(describe(reply)));
            }
            std::lock_guard<std::mutex> guard(lock);
            taken.push_back(*id);
        });
    for (auto& t : nodes)
        t.join();
    ASSERT_TRUE(troubles.isEmpty()) << troubles.join(QLatin1Char('\n')).toStdString() << daemon.log().right(3000).toStdString();
    ASSERT_EQ(taken.size(), 10u);
    for (const qint64 id : taken)
        EXPECT_TRUE(stored_with_its_end(id)) << id << " " << daemon.log().right(3000).toStdString();
    std::cout << start_refusals.load() << " start data refused and sent again\n";
}

// Requests taken from eight addresses that never end hold the bound and the room past it that data
// past the fair shares may take (scaled down from 40 MB requests at the default bound, with a
// 1 MiB data bound): once they have sent nothing for the idle time-out, a node of a ninth address
// that wants room past its fair share is taken again, and the quiet requests are stored as far as
// they came, since everything of them was acknowledged.
TEST_P(KiteE2E, RequestsGoneQuietAreStoredAndGiveTheirRoomBack)
{
    daemon.directives << QStringLiteral("kite_db.history_requests=0");
    daemon.directives << QStringLiteral("kite_db.max_pending_size=1") << QStringLiteral("kite_db.max_request_data_size=1");
    daemon.directives << QStringLiteral("php_request_idle_timeout=1");
    // Quiet requests left once the room is no longer short are not ended by the idle rule; the
    // time-out ends them.
    daemon.directives << QStringLiteral("php_request_timeout=10s");
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const std::string port = std::to_string(daemon.repPort);
    const std::string refusal = "The storage queue of inspected requests is full";

    vorn::protobuf::Kite::ResponseBody body;
    // Charged about twice its bytes (a character held as two): two or three such requests fill the
    // bound, the rest are refused at their start.
    body.set_body(std::string(450000, 'b'));
    const std::string body_payload = body.SerializeAsString();
    const std::string start = nodesim::rinitData("web1", "quiet");

    zmq::context_t context;
    std::vector<std::unique_ptr<nodesim::LegacyNode>> quiet;
    std::vector<qint64> quiet_ids;
    for (int n = 0; n < 8; ++n) {
        quiet.push_back(std::make_unique<nodesim::LegacyNode>(
            context, "tcp://127.0.0." + std::to_string(n + 2) + ":0;127.0.0.1:" + port, 30000));
        nodesim::LegacyNode& node = *quiet.back();
        const auto id = node.getRequestId();
        ASSERT_TRUE(id);
        ASSERT_EQ(node.send(nodesim::RINIT)->type(), nodesim::ACK);
        const auto taken = node.send(nodesim::RINIT_DATA, std::nullopt, start);
        ASSERT_TRUE(taken);
        if (taken->type() != nodesim::ACK) {
            EXPECT_EQ(taken->nackText(), refusal);
            continue;
        }
        // Past the room that data past the fair shares may take, the later ones wait.
        const auto filled = node.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body_payload);
        ASSERT_TRUE(filled);
        if (filled->type() != nodesim::ACK) {
            EXPECT_EQ(filled->nackText(), refusal);
            continue;
        }
        quiet_ids.push_back(*id);
    }
    ASSERT_GE(quiet_ids.size(), 2u);

    // Its start is within its fair share; its body takes it past.
    nodesim::LegacyNode honest(context, "tcp://127.0.0.10:0;127.0.0.1:" + port, 30000);
    const auto id = honest.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(honest.send(nodesim::RINIT)->type(), nodesim::ACK);
    ASSERT_EQ(honest.send(nodesim::RINIT_DATA, std::nullopt, start)->type(), nodesim::ACK);
    int refused = 0;
    ASSERT_TRUE(waitFor([&] {
        const auto reply = honest.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body_payload);
        if (reply && reply->type() == nodesim::ACK)
            return true;
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }, 30000)) << refused << " refusals " << daemon.log().right(3000).toStdString();
    for (const uint16_t type : {nodesim::RSHUTDOWN_DATA, nodesim::RSHUTDOWN})
        ASSERT_EQ(honest.send(type, std::nullopt, nodesim::defaultPayload(type))->type(), nodesim::ACK);
    EXPECT_TRUE(stored_with_its_end(*id)) << daemon.log().right(3000).toStdString();
    // The quiet requests that held the room end by the idle rule, the rest at the time-out, one line
    // and a count for each; then they are stored. Each step waits for its own event, however busy
    // the machine.
    const auto idle_ended = [&] {
        return toldInAll(daemon.log(), QStringLiteral("sent nothing for 1 seconds while its data held room for storage"),
                         QStringLiteral("PHP requests that sent nothing for the idle time-out"));
    };
    const auto ended = [&] {
        return idle_ended() + toldInAll(daemon.log(), QStringLiteral("(php_request_timeout); it is stored as far as it came"),
                                        QStringLiteral("PHP requests ended at php_request_timeout"));
    };
    EXPECT_TRUE(waitFor([&] { return idle_ended() >= 1; }, 60000)) << daemon.log().right(3000).toStdString();
    EXPECT_TRUE(waitFor([&] { return ended() >= qint64(quiet_ids.size()); }, 120000))
        << ended() << " of " << quiet_ids.size() << " quiet requests ended " << daemon.log().right(3000).toStdString();
    EXPECT_TRUE(waitFor([&] {
        try {
            return not_stored(quiet_ids) == 0;
        } catch (const VException&) {
            return false;
        }
    }, 120000)) << not_stored(quiet_ids) << " of " << quiet_ids.size() << " quiet requests not stored";
    EXPECT_GE(refused, 1);
    std::cout << quiet_ids.size() << " quiet requests, the honest node refused " << refused << " times\n";
}

// Nodes that store inspected requests with 4 MB bodies keep the storage thread's transactions going
// back to back, while four other nodes take request ids as fast as they are answered, past the point
// where the next block is reserved, so that it is reserved while the storage writes (on SQLite,
// while its batches hold the one write lock). Every id is answered, each once and rising for each
// node, and after a restart the ids go on past all of them.
TEST_P(KiteE2E, RequestIdsAreAnsweredWhileTheStorageWritesAndGoOnAcrossARestart)
{
    daemon.directives << QStringLiteral("kite_db.history_requests=0");
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    vorn::protobuf::Kite::ResponseBody body;
    body.set_content_type("text/html");
    body.set_body(std::string(4000000, 'b'));
    const std::string body_payload = body.SerializeAsString();

    zmq::context_t context;
    std::atomic<bool> draining{true};
    std::atomic<int> stored_while_draining{0};
    std::mutex lock;
    QStringList troubles;
    const auto trouble = [&](const QString& text) {
        std::lock_guard<std::mutex> guard(lock);
        troubles << text;
    };
    std::vector<std::thread> storers;
    for (int n = 0; n < 2; ++n)
        storers.emplace_back([&] {
            nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
            const RequestSteps steps = requestWithBody("busy-session", body_payload);
            std::atomic<qint64> refused{0};
            while (draining) {
                if (!node.getRequestId())
                    return trouble(QStringLiteral("a storing node got no request id"));
                if (const QString text = sendThroughRefusals(node, steps, refused); !text.isEmpty())
                    return trouble(QStringLiteral("a storing node's ") + text);
                ++stored_while_draining;
            }
        });

    // Past half of the first block, where the next is reserved, and on into it; bounded by count and
    // by time: what counts is that every id asked for is answered.
    const qsizetype wanted = qsizetype(KiteDB::PhpRequest::BlockSize / 2 + KiteDB::PhpRequest::BlockSize / 10);
    std::atomic<qsizetype> taken{0};
    std::vector<std::vector<qint64>> ids(4);
    std::vector<std::thread> drainers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (std::size_t n = 0; n < ids.size(); ++n)
        drainers.emplace_back([&, n] {
            nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
            // Only once the storage has begun to write.
            while (stored_while_draining == 0 && draining && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            while (taken < wanted && std::chrono::steady_clock::now() < until) {
                const auto id = node.getRequestId();
                if (!id)
                    return trouble(QStringLiteral("node %1 got no id after %2").arg(n).arg(ids[n].size()));
                ids[n].push_back(*id);
                ++taken;
            }
        });
    for (auto& t : drainers)
        t.join();
    const int stored_during = stored_while_draining;
    draining = false;
    for (auto& t : storers)
        t.join();
    ASSERT_TRUE(troubles.isEmpty()) << troubles.join(QLatin1Char('\n')).toStdString() << "\n"
                                    << daemon.log().right(3000).toStdString();
    ASSERT_GE(taken.load(), wanted);
    EXPECT_GT(stored_during, 1);
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("No request ID could be reserved")));

    std::set<qint64> seen;
    for (const auto& of_node : ids) {
        EXPECT_EQ(std::adjacent_find(of_node.cbegin(), of_node.cend(), std::greater_equal<>()), of_node.cend())
            << "a node's ids went back";
        seen.insert(of_node.cbegin(), of_node.cend());
    }
    EXPECT_EQ(qsizetype(seen.size()), taken.load()) << "ids handed out twice";

    ASSERT_EQ(daemon.stop(), 0) << daemon.log().right(3000).toStdString();
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    const auto after = node.getRequestId();
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *seen.rbegin());
    std::cout << taken.load() << " ids taken while " << stored_during << " requests with 4 MB bodies were stored\n";
}

// Starts of the daemon while the database server's sessions end every 50 ms (a relay of the test's
// own resets every connection it forwards that is past its hand-shake, and takes new ones), each
// start with a table prefix of its own so that it makes the whole schema. Every start starts: a
// statement that lost its connection outside a transaction runs again on a new one (a schema
// statement whose work the server did before the loss finds it done, a prepared statement is
// prepared anew, a write is of a form that cannot count twice), and a transaction that lost it is
// run again as a whole by its owner.
class KiteE2EServer : public KiteE2E
{
};

TEST_P(KiteE2EServer, EveryStartStartsWhileTheServerEndsItsSessions)
{
    const QString stem = is(Type::Psql) ? QStringLiteral("ORRERY_TEST_PG_") : QStringLiteral("ORRERY_TEST_MYSQL_");
    TcpRelay relay(qEnvironmentVariable((stem + "HOST").toUtf8().constData()).toStdString(),
                   qEnvironmentVariable((stem + "PORT").toUtf8().constData()).toUShort());
    ASSERT_NE(relay.port(), 0);
    std::atomic<bool> cutting{false}, ending{false};
    std::atomic<int> cuts{0};
    // Sessions past their hand-shake, as a server ends them: a busy machine's hand-shakes take
    // longer, but its starts may then end before any session is that old, so the age comes down
    // while no start has met a cut.
    std::atomic<int> cut_age_ms{TestTime::scaled(100)};
    std::thread cutter([&] {
        while (!ending) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (cutting) {
                relay.cut(false, cut_age_ms.load());
                ++cuts;
            }
        }
    });
    auto end_cutter = qScopeGuard([&] {
        ending = true;
        cutter.join();
    });
    const QRegularExpression error_line(QStringLiteral("^.*ERROR.*$"), QRegularExpression::MultilineOption);
    // A cut that met a statement, an opening or a transaction, and what was run again for it.
    const QRegularExpression met_cut(
        QStringLiteral("Reconnecting to the database|was lost|Failed to (open|set up) DB connection|WARN .* again"));
    QStringList failed;
    int reconnected = 0;
    // Twelve starts, and more while none of them met a cut (PostgreSQL's starts are quick beside
    // the cuts: some 1 in 10 meets one).
    constexpr int k_starts = 12, k_most_starts = 36;
    int starts = 0;
    for (int start = 0; start < k_starts || (reconnected == 0 && start < k_most_starts); ++start, ++starts) {
        DaemonRun run;
        run.plugins = daemon.plugins;
        for (const QString& d : daemon.directives) {
            if (!d.startsWith(QLatin1String("database.port=")) && !d.startsWith(QLatin1String("database_prefix=")))
                run.directives << d;
        }
        run.directives << QStringLiteral("database.port=%1").arg(relay.port())
                       << QStringLiteral("database_prefix=%1s%2").arg(global_prefix).arg(start);
        cutting = true;
        const bool started = run.start(QStringList{"-e", extension("kite_db")});
        cutting = false;
        const QString text = run.log();
        reconnected += text.contains(met_cut) ? 1 : 0;
        if (reconnected == 0 && start >= 3)
            cut_age_ms = std::max(50, cut_age_ms.load() * 2 / 3);
        if (!started) {
            QStringList errors;
            for (auto it = error_line.globalMatch(text); it.hasNext();)
                errors << it.next().captured(0).left(300);
            failed << QStringLiteral("start %1: %2").arg(start).arg(errors.isEmpty() ? text.right(1500)
                                                                                    : errors.join('\n'));
        }
        run.stop();
    }
    EXPECT_TRUE(failed.isEmpty()) << failed.size() << " of " << starts << " starts did not start\n"
                                  << failed.join('\n').toStdString();
    // The cuts met the starts' work, not only idle connections.
    EXPECT_GT(reconnected, 0);
    std::cout << cuts.load() << " cuts; " << reconnected << " of " << starts << " starts met one\n";
}

INSTANTIATE_TEST_SUITE_P(Servers, KiteE2EServer, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

class KiteE2ESqlite : public KiteE2E
{
};

TEST_P(KiteE2ESqlite, IdsGoOnAcrossARestartAndAfterAKillReplaceNoStoredRequest)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    {
        nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
        EXPECT_EQ(node.getRequestId(), 1);
        EXPECT_EQ(node.getRequestId(), 2);
    }
    ASSERT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    qint64 last_stored = 0;
    {
        nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
        EXPECT_EQ(node.getRequestId(), 3);
        // A flood of ids with inspected requests in it, then a kill.
        for (int round = 0; round < 5; ++round) {
            const auto replies = node.play(nodesim::fullRequest("flood"));
            ASSERT_TRUE(all_answered(replies)) << daemon.log().toStdString();
            last_stored = replies[0]->requestId();
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(node.getRequestId());
        }
        const auto replies = node.play(nodesim::fullRequest("flood"));
        ASSERT_TRUE(all_answered(replies)) << daemon.log().toStdString();
        last_stored = replies[0]->requestId();
    }
    ASSERT_TRUE(waitFor([&] { return count("requests", QStringLiteral("request_id=%1").arg(last_stored)) == 1; },
                        k_store_wait_ms))
        << daemon.log().toStdString();
    ::kill(pid_t(daemon.process.processId()), SIGKILL);
    daemon.process.waitForFinished();

    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    {
        nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
        const auto replies = node.play(nodesim::fullRequest("after"));
        ASSERT_TRUE(all_answered(replies)) << daemon.log().toStdString();
        EXPECT_GT(replies[0]->requestId(), last_stored);
        ASSERT_TRUE(waitFor([&] { return count("requests") == 7; }, k_store_wait_ms)) << daemon.log().toStdString();
    }
    daemon.stop();
    EXPECT_EQ(daemon.logCount("Deleting an existing request"), 0);
}

// Kills during a flow of inspected requests, on the engines whose ids and commits differ: a busy
// node's pace, and nodes as fast as the daemon answers them.
class KiteE2EKill : public KiteE2E
{
protected:
    // `nodes` nodes, each pausing `pace` between requests (none: as fast as they are answered).
    void kill_rounds(int node_count, std::chrono::milliseconds pace);
};

TEST_P(KiteE2EKill, WhatWasAnsweredBeforeAKillIsStoredAndNoIdComesTwice)
{
    // A busy node's pace (up to 400 requests a second from the four), which the storage keeps up with.
    kill_rounds(4, std::chrono::milliseconds(10));
}

TEST_P(KiteE2EKill, UnderUnpacedLoadWhatWasAnsweredASecondBeforeAKillIsStored)
{
    kill_rounds(8, std::chrono::milliseconds(0));
}

void KiteE2EKill::kill_rounds(int node_count, std::chrono::milliseconds pace)
{
    using Clock = std::chrono::steady_clock;
    struct Answered {
        qint64 id;
        Clock::time_point at;
        // The daemon that answered it. A node reads the clock after its last reply: on a busy
        // machine that can be after the kill that followed the reply, so the time alone would put
        // the request in the next round and judge it by that round's cutoff.
        std::size_t round;
    };
    std::vector<qint64> handed;
    std::vector<Answered> answered;
    std::vector<Clock::time_point> kills, cutoffs;
    QStringList troubles;
    zmq::context_t context;
    // Every request answered stays: the count limit would delete the oldest ones under this load.
    daemon.directives << QStringLiteral("kite_db.history_requests=0");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
        std::atomic<bool> stop{false};
        std::atomic<int> played{0};
        std::mutex lock;
        std::vector<std::thread> nodes;
        for (int n = 0; n < node_count; ++n)
            nodes.emplace_back([&, round] {
                nodesim::LegacyNode node(context, daemon.endpoint(), 2000);
                const auto steps = nodesim::fullRequest("kill");
                while (!stop) {
                    // Step by step: a request with a message left unanswered (a loaded machine, a
                    // refused id, the kill) is dropped and the node goes on with the next one.
                    bool whole = true;
                    for (std::size_t i = 0; i < steps.size() && whole && !stop; ++i) {
                        const auto reply = node.play({steps[i]})[0];
                        whole = bool(reply);
                        if (whole && i == 0) {
                            whole = reply->type() == nodesim::REQUEST_ID;
                            if (whole) {
                                std::lock_guard<std::mutex> guard(lock);
                                handed.push_back(reply->requestId());
                            }
                        }
                    }
                    if (whole && !stop) {
                        std::lock_guard<std::mutex> guard(lock);
                        answered.push_back({node.currentRequestId(), Clock::now(), std::size_t(round)});
                        ++played;
                    }
                    if (pace.count() > 0)
                        std::this_thread::sleep_for(pace);
                }
            });
        // Killed once requests flow and more than a second's worth of them has been answered, as
        // soon as the request answered a second ago is stored: storage that cannot keep within a
        // second of what it acknowledged fails here.
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> guard(lock);
            const auto first = std::find_if(answered.begin(), answered.end(),
                                            [&](const Answered& a) { return a.round == std::size_t(round); });
            return played >= 20 && first != answered.end() &&
                   first->at <= Clock::now() - std::chrono::milliseconds(1500);
        }));
        Clock::time_point cutoff;
        EXPECT_TRUE(waitFor([&] {
            cutoff = Clock::now() - std::chrono::seconds(1);
            qint64 last = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                for (const Answered& a : answered)
                    if (a.at <= cutoff)
                        last = a.id;
            }
            return last > 0 && rows_of("requests", last) == 1;
        }, 30000));
        cutoffs.push_back(cutoff);
        kills.push_back(Clock::now());
        ::kill(pid_t(daemon.process.processId()), SIGKILL);
        daemon.process.waitForFinished();
        for (const QString& line : daemon.log().split(QLatin1Char('\n')))
            if ((line.contains(QLatin1String(" ERROR ")) || line.contains(QLatin1String(" WARN "))) &&
                !troubles.contains(line))
                troubles << line;
        stop = true;
        for (auto& t : nodes)
            t.join();
    }

    const std::set<qint64> stored = stored_ids();
    std::size_t due = 0;
    std::vector<const Answered*> lost;
    for (const Answered& a : answered) {
        // Answered more than a second before the kill that ended its round (its last check).
        if (a.at > cutoffs[a.round])
            continue;
        ++due;
        if (!stored.count(a.id))
            lost.push_back(&a);
    }
    if (!lost.empty()) {
        // The daemon's lines of the first few (its debug log is large: read once).
        const QStringList lines = daemon.log().split(QLatin1Char('\n'));
        std::string first;
        for (std::size_t i = 0; i < lost.size() && i < 5; ++i) {
            const Answered& a = *lost[i];
            first += "\nrequest " + std::to_string(a.id) + " answered " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(kills[a.round] - a.at).count()) +
                     " ms before kill " + std::to_string(a.round) + ":\n" +
                     lines.filter(QRegularExpression(QStringLiteral("\\b%1\\b").arg(a.id)))
                         .join(QLatin1Char('\n'))
                         .toStdString();
        }
        ADD_FAILURE() << lost.size() << " of " << due << " requests answered more than a second before a kill are "
                      << "not stored; the daemon's warnings:\n"
                      << troubles.join(QLatin1Char('\n')).toStdString() << first;
    }
    EXPECT_GT(due, 50u) << answered.size() << " requests answered";
    EXPECT_EQ(std::set<qint64>(handed.begin(), handed.end()).size(), handed.size()) << "an id was handed out twice";
    EXPECT_EQ(count("requests"), qlonglong(stored.size()));
    if (is(Type::Sqlite)) {
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    // Every stored part belongs to a stored request.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_errors e WHERE NOT EXISTS "
                                    "(SELECT 1 FROM {prefix}_requests r WHERE r.request_id = e.request_id)"))
                  .toLongLong(),
              0);
}

TEST_P(KiteE2EKill, ASigtermUnderUnpacedLoadStoresEveryAnsweredRequest)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    std::atomic<bool> stop{false};
    std::atomic<int> played{0};
    std::mutex lock;
    std::vector<qint64> answered;
    std::vector<std::thread> nodes;
    for (int n = 0; n < 8; ++n)
        nodes.emplace_back([&] {
            nodesim::LegacyNode node(context, daemon.endpoint(), 2000);
            const auto steps = nodesim::fullRequest("term");
            while (!stop) {
                const auto replies = node.play(steps);
                bool whole = !replies.empty() && replies[0] && replies[0]->type() == nodesim::REQUEST_ID;
                for (const auto& reply : replies)
                    whole = whole && bool(reply);
                // Only what was answered before the stop was asked for counts.
                if (whole && !stop) {
                    std::lock_guard<std::mutex> guard(lock);
                    answered.push_back(node.currentRequestId());
                    ++played;
                }
            }
        });
    EXPECT_TRUE(waitFor([&] { return played >= 200; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log().toStdString();
    for (auto& t : nodes)
        t.join();
    EXPECT_EQ(not_stored(answered), 0) << "of " << answered.size() << " answered requests";
    EXPECT_EQ(daemon.logCount("is full"), 0) << daemon.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteE2EKill, ::testing::Values(Type::Sqlite, Type::Psql), engine_name);

// Version-3 bodies, headers and superglobals past the history's bound are cut on the node link's
// worker, before the main thread holds them, and stored cut and marked once: neither the history
// nor anyone after the node link cuts the marked text again.
TEST_P(KiteE2ESqlite, Version3RequestDataPastTheBoundIsStoredCutOnce)
{
    daemon.directives << "kite_db.max_request_data_size=1";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    const qsizetype bound = qsizetype(1) << 20;
    // What each header or variable counts besides its texts.
    constexpr qsizetype E = orrery::data::php::CutBudget::EntryChars;
    auto text_entry = [](orrery::rpc::php::v1::VornArray* array, const char* key, size_t size, char fill) {
        auto* e = array->add_element();
        e->set_str_key(key);
        e->mutable_value()->set_string_value(std::string(size, fill));
        return e;
    };
    auto start = nodesim::rinitNotification(*id, "rpc-session");
    start.mutable_rinit()->mutable_request()->mutable_post_data()->set_data(std::string(size_t(bound) + 5, 'p'));
    start.mutable_rinit()->mutable_request()->clear_headers();
    text_entry(start.mutable_rinit()->mutable_request()->mutable_headers(), "X-Big", size_t(bound) + 5, 'h');
    start.mutable_rinit()->clear_superglobals();
    auto* server = start.mutable_rinit()->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    text_entry(server->mutable_value()->mutable_array_value(), "HTTP_X", size_t(bound) + 7, 's');
    auto end = nodesim::rshutdownNotification(*id);
    end.mutable_rshutdown()->mutable_response()->mutable_body()->set_body(std::string(size_t(bound) + 9, 'b'));
    end.mutable_rshutdown()->mutable_response()->clear_headers();
    text_entry(end.mutable_rshutdown()->mutable_response()->mutable_headers(), "X-Resp", size_t(bound) + 3, 'r');
    ASSERT_TRUE(node.rinit(*id).isOk());
    ASSERT_TRUE(node.notify(start).isOk());
    ASSERT_TRUE(node.notify(end).isOk());
    ASSERT_TRUE(node.rshutdown(*id).isOk());
    ASSERT_TRUE(stored_with_its_end(*id)) << daemon.log().toStdString();
    const auto marker = [&](qsizetype of) { return QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(bound).arg(of); };
    // Compared whole, shown by their ends: a megabyte of text says nothing in a failure.
    const auto stored = [&](const QString& sql, const QString& expected) {
        const QString text = scalar(sql.arg(*id)).toString();
        EXPECT_TRUE(text == expected) << sql.toStdString() << ": " << text.right(80).toStdString();
    };
    stored(QStringLiteral("SELECT raw_post_data FROM {prefix}_requests WHERE request_id=%1"),
           QString(bound, 'p') + marker(bound + 5));
    stored(QStringLiteral("SELECT response_body FROM {prefix}_requests WHERE request_id=%1"),
           QString(bound, 'b') + marker(bound + 9));
    stored(QStringLiteral("SELECT header FROM {prefix}_request_headers WHERE request_id=%1"),
           QStringLiteral("X-Big: ") + QString(bound - E - 5, 'h') + marker(E + 5 + bound + 5));
    stored(QStringLiteral("SELECT header FROM {prefix}_response_headers WHERE request_id=%1"),
           QStringLiteral("X-Resp: ") + QString(bound - E - 6, 'r') + marker(E + 6 + bound + 3));
    stored(QStringLiteral("SELECT v.string_value FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                          "ON s.id = v.superglobal_id WHERE s.request_id=%1"),
           QString(bound - (E + 7) - (E + 6), 's') + marker((E + 7) + (E + 6) + bound + 7));
}

// A query string of about thirty bracket levels makes a superglobal whose value nests 32 arrays,
// which protobuf's parse takes (its limit counts from the notification): the request is stored
// whole, its start, headers, posted data and superglobals, not refused as malformed.
TEST_P(KiteE2ESqlite, Version3SuperglobalNesting32ArraysIsStored)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    auto start = nodesim::rinitNotification(*id, "rpc-session");
    start.mutable_rinit()->clear_superglobals();
    auto* get = start.mutable_rinit()->mutable_superglobals()->add_element();
    get->set_str_key("_GET");
    auto* value = get->mutable_value();
    for (int level = 0; level < 32; ++level) {
        auto* element = value->mutable_array_value()->add_element();
        element->set_str_key("k" + std::to_string(level));
        value = element->mutable_value();
    }
    value->set_string_value("deep");
    ASSERT_TRUE(node.rinit(*id).isOk());
    ASSERT_TRUE(node.notify(start).isOk()) << daemon.log().toStdString();
    ASSERT_TRUE(node.notify(nodesim::rshutdownNotification(*id)).isOk());
    ASSERT_TRUE(node.rshutdown(*id).isOk());
    ASSERT_TRUE(stored_with_its_end(*id)) << daemon.log().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT raw_post_data FROM {prefix}_requests WHERE request_id=%1").arg(*id)).toString(),
              QStringLiteral("a=1&b=2"));
    EXPECT_EQ(rows_of("request_headers", *id), 1);
    EXPECT_EQ(count("superglobals", QStringLiteral("request_id=%1 AND name='_GET'").arg(*id)), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                                    "ON s.id = v.superglobal_id WHERE s.request_id=%1")
                         .arg(*id))
                  .toLongLong(),
              1);
}

// Frames of 40 MB of one-byte entries, request headers then superglobals, from a node of each
// protocol: each request is stored with what fits of them, cut and marked after every entry was
// counted, and the daemon's peak memory stays far below what a parse of every entry costs (a parse
// of one such frame took it past 1 GiB).
TEST_P(KiteE2ESqlite, FramesOfOneByteEntriesAreCutWhileDecoded)
{
    daemon.directives << "kite_db.max_request_data_size=1";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const std::size_t frame = std::size_t(40) << 20;
    const qsizetype bound = qsizetype(1) << 20;
    constexpr qsizetype E = orrery::data::php::CutBudget::EntryChars;
    // Legacy: header lines "a"; a superglobal "_SERVER" of variables "a" without a value.
    const std::string legacy_headers = repeatedTo(lengthField(1, "a"), frame);
    const std::string legacy_variables = repeatedTo(lengthField(2, lengthField(1, "a")), frame);
    const std::string legacy_superglobals = lengthField(1, lengthField(1, "_SERVER") + legacy_variables);
    // Version 3: elements keyed "a" without a value, of the headers and of the superglobal "_SERVER".
    const std::string elements = repeatedTo(lengthField(1, lengthField(2, "a")), frame);
    const std::string v3_superglobals = lengthField(1, lengthField(2, "_SERVER") + lengthField(3, lengthField(6, elements)));

    zmq::context_t context;
    nodesim::LegacyNode legacy(context, daemon.endpoint(), k_reply_wait_ms);
    const auto legacy_id = legacy.getRequestId();
    ASSERT_TRUE(legacy_id);
    const std::pair<uint16_t, const std::string*> steps[] = {
        {nodesim::KITE_REQUEST_HEADERS, &legacy_headers}, {nodesim::KITE_SUPERGLOBALS, &legacy_superglobals}};
    ASSERT_EQ(reply_type(legacy.send(nodesim::RINIT)), nodesim::ACK);
    ASSERT_EQ(reply_type(legacy.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "flood"))), nodesim::ACK);
    for (const auto& [type, payload] : steps)
        ASSERT_EQ(reply_type(legacy.send(type, std::nullopt, *payload)), nodesim::ACK) << nodesim::typeName(type);
    ASSERT_EQ(reply_type(legacy.send(nodesim::RSHUTDOWN_DATA, std::nullopt, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA))),
              nodesim::ACK);
    ASSERT_EQ(reply_type(legacy.send(nodesim::RSHUTDOWN)), nodesim::ACK);

    nodesim::RpcNode node(context, daemon.endpoint(), k_reply_wait_ms);
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto v3_id = node.getRequestId();
    ASSERT_TRUE(v3_id);
    ASSERT_TRUE(node.rinit(*v3_id).isOk());
    {
        // The start's headers and superglobals follow it as a second start, which protobuf merges
        // into the first.
        auto start = nodesim::rinitNotification(*v3_id, "flood");
        start.mutable_rinit()->mutable_request()->clear_headers();
        start.mutable_rinit()->clear_superglobals();
        orrery::rpc::frame::CallHeader header;
        header.set_service(orrery::rpc::php::v1::PhpService::ServiceName);
        header.set_method(orrery::rpc::php::v1::PhpService::Notify);
        const std::string body =
            start.SerializeAsString() + lengthField(3, lengthField(2, lengthField(5, elements)) + lengthField(3, v3_superglobals));
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, k_reply_wait_ms);
        socket.connect(daemon.endpoint());
        socket.send(zmq::buffer(orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindCall, header, body)),
                    zmq::send_flags::none);
        zmq::message_t reply;
        ASSERT_TRUE(socket.recv(reply, zmq::recv_flags::none)) << "no reply in time";
        uint8_t kind = 0;
        orrery::rpc::frame::ReplyHeader answer;
        std::string_view rest;
        ASSERT_TRUE(orrery::rpc::FrameCodec::decode(reply.to_string_view(), kind, answer, rest));
        EXPECT_EQ(answer.status_code(), orrery::rpc::codes::Ok) << answer.status_message();
    }
    ASSERT_TRUE(node.notify(nodesim::rshutdownNotification(*v3_id)).isOk());
    ASSERT_TRUE(node.rshutdown(*v3_id).isOk());

    ASSERT_TRUE(waitFor(
        [&] {
            return count("requests", QStringLiteral("request_id IN (%1, %2) AND http_response_code IS NOT NULL")
                                         .arg(*legacy_id)
                                         .arg(*v3_id)) == 2;
        },
        k_store_wait_ms))
        << daemon.log().toStdString();
    const qint64 peak = OxZmqTest::peakMib(daemon.process.processId());

    const auto marker = [&](qsizetype of) { return QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(bound).arg(of); };
    // The entries kept whole, then the one cut, whose text ends with the marker of all counted.
    const auto expect_cut = [&](qint64 id, const char* sql, qsizetype first, qsizetype entries) {
        SCOPED_TRACE(sql);
        const QList<QVariantList> texts = rows(QString::fromLatin1(sql).arg(id));
        EXPECT_EQ(texts.size(), (bound - first) / (E + 1) + 1);
        const QString last = texts.isEmpty() ? QString() : texts.last().value(0).toString();
        EXPECT_TRUE(last.endsWith(marker(first + entries * (E + 1)))) << last.right(80).toStdString();
    };
    const char* const headers = "SELECT header FROM {prefix}_request_headers WHERE request_id=%1 ORDER BY id";
    const char* const variables = "SELECT v.string_value FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                                  "ON s.id = v.superglobal_id WHERE s.request_id=%1 ORDER BY v.id";
    expect_cut(*legacy_id, headers, 0, qsizetype(legacy_headers.size() / 3));
    expect_cut(*legacy_id, variables, E + 7, qsizetype(legacy_variables.size() / 5));
    expect_cut(*v3_id, headers, 0, qsizetype(elements.size() / 5));
    expect_cut(*v3_id, variables, E + 7, qsizetype(elements.size() / 5));

    std::printf("[ figures  ] peak memory of the daemon: %lld MiB\n", (long long)peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 300);
}

TEST_P(KiteE2ESqlite, BadDirectiveOrMovedDatabaseStopsTheStart)
{
    daemon.directives << "kite_db.history_time=abc";
    EXPECT_NE(daemon.runToEnd({"-e", extension("kite_db")}), 0);
    EXPECT_TRUE(daemon.log().contains("Invalid value 'abc' for the directive 'kite_db.history_time'"))
        << daemon.log().toStdString();

    DaemonRun moved;
    moved.directives = daemon.directives;
    moved.directives.removeAll("kite_db.history_time=abc");
    moved.directives << "kite_db.database_path=" + tmp.filePath("elsewhere/kite.db");
    EXPECT_NE(moved.runToEnd({"-e", extension("kite_db")}), 0);
    EXPECT_TRUE(moved.log().contains("directive is obsolete and no more in use")) << moved.log().toStdString();
    EXPECT_TRUE(moved.log().contains("and then remove the 'orreryd.kite_db.database_path' directive"));

    // The same file named through the obsolete directive only warns.
    DaemonRun same;
    same.directives = moved.directives;
    same.directives.removeLast();
    same.directives << "kite_db.database_path=" + tmp.path() + "/./k_ite.db";
    ASSERT_TRUE(same.start({"-e", extension("kite_db")})) << same.log().toStdString();
    EXPECT_TRUE(same.log().contains("The 'orreryd.kite_db.database_path' directive is obsolete and should be removed"));
    EXPECT_EQ(same.stop(), 0);
}

// Another process holds the database's write lock through the stop: the storage thread gives up at
// the stop's bound, counting what it could not store, and nothing after it (the store of the next
// request id) waits for the lock past the bound.
TEST_P(KiteE2ESqlite, AStopWithTheWriteLockHeldElsewhereEndsWithinItsBound)
{
    daemon.directives << "database.stop_timeout=2";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
    ASSERT_TRUE(all_answered(node.play(nodesim::fullRequest("before")))) << daemon.log().toStdString();
    ASSERT_TRUE(stored_with_its_end(node.currentRequestId())) << daemon.log().toStdString();
    vdbtest::SqliteWriteLock other(handler->get_db_name());
    ASSERT_TRUE(other.held());
    // Taken and waiting for the lock at the stop.
    ASSERT_TRUE(all_answered(node.play(nodesim::fullRequest("held")))) << daemon.log().toStdString();
    QElapsedTimer stop;
    stop.start();
    daemon.process.terminate();
    ASSERT_TRUE(daemon.process.waitForFinished(60000));
    const qint64 took = stop.elapsed();
    EXPECT_EQ(daemon.process.exitCode(), 0);
    EXPECT_LE(took, 2000 + 1000) << daemon.log().toStdString();
    EXPECT_EQ(daemon.logCount("inspected requests not stored"), 1) << daemon.log().toStdString();
    std::printf("[ figures  ] the stop took %lld ms with database.stop_timeout=2 and the write lock held\n",
                static_cast<long long>(took));
}

// One node on one address starts forty requests with tiny start data while the gate is empty,
// then fills each with two records at the data bound and trickles a small frame to each (scaled
// down from the defaults: an 8 MiB bound, a 1 MiB data bound, so records of 2 MiB and a ceiling of
// 2·8 + 4·1 = 20 MiB). Whatever the number of requests it starts, the address holds no more than
// it may: its own requests end past what those in progress hold (a record refused while its ended
// ones wait for storage is sent again, as a node does), and an honest node on another address is
// taken all along.
TEST_P(KiteE2ESqlite, ManyRequestsOfOneAddressHoldNoMoreThanItsShare)
{
    daemon.directives << "kite_db.history_requests=0" << "kite_db.max_pending_size=8"
                      << "kite_db.max_request_data_size=1";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    const qint64 start_hwm = status_mib(pid, "VmHWM");
    ASSERT_GT(start_hwm, 0);
    const std::string port = std::to_string(daemon.repPort);
    const qint64 ceiling_mib = 2 * 8 + 4 * 1;

    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(1 << 20, 'b'));
    const std::string record = body.SerializeAsString();

    zmq::context_t context;
    nodesim::LegacyNode attacker(context, "tcp://127.0.0.2:0;127.0.0.1:" + port, 60000);
    std::vector<int32_t> ids;
    for (int n = 0; n < 40; ++n) {
        const auto id = attacker.getRequestId();
        ASSERT_TRUE(id);
        ASSERT_EQ(attacker.send(nodesim::RINIT)->type(), nodesim::ACK);
        ASSERT_EQ(attacker.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "many"))->type(),
                  nodesim::ACK);
        ids.push_back(*id);
    }
    int records_taken = 0, requests_ended = 0, records_in_progress = 0;
    int waits = 0;
    for (const int32_t id : ids) {
        int taken_of_request = 0;
        for (int n = 0; n < 2; ++n) {
            auto reply = attacker.send(nodesim::KITE_RESPONSE_BODY, id, record);
            // Data of its ended requests still waiting for storage: sent again once stored.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (reply && reply->type() != nodesim::ACK &&
                   reply->nackText() == "The storage queue of inspected requests is full" &&
                   std::chrono::steady_clock::now() < until) {
                ++waits;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                reply = attacker.send(nodesim::KITE_RESPONSE_BODY, id, record);
            }
            ASSERT_TRUE(reply);
            if (reply->type() == nodesim::ACK) {
                ++records_taken;
                ++taken_of_request;
                continue;
            }
            EXPECT_EQ(reply->nackText(), "Unknown request ID");
            ++requests_ended;
            taken_of_request = 0;
            break;
        }
        records_in_progress += taken_of_request;
    }
    // Alone, the address may hold the whole bound of 8 MiB: its requests in progress keep a few
    // records of 1 Mi characters (2 MiB each), not eighty; the ended ones are stored as far as they
    // came.
    EXPECT_LE(records_in_progress, 4);
    EXPECT_GE(requests_ended, 36);

    // The hold: a small frame to each request every half second, while an honest node on another
    // address sends whole requests; bounded by count and by time.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        nodesim::LegacyNode node(context, "tcp://127.0.0.2:0;127.0.0.1:" + port, 60000);
        const std::string header = nodesim::defaultPayload(nodesim::KITE_REQUEST_HEADERS);
        for (int round = 0; round < 60 && !stop; ++round) {
            for (const int32_t id : ids)
                node.send(nodesim::KITE_REQUEST_HEADERS, id, header);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    nodesim::LegacyNode honest(context, "tcp://127.0.0.3:0;127.0.0.1:" + port, 60000);
    vorn::protobuf::Kite::ResponseBody small;
    small.set_body(std::string(20000, 'h'));
    int tried = 0, taken = 0;
    QStringList refusals;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tried < 40 && std::chrono::steady_clock::now() < until) {
        ++tried;
        if (!honest.getRequestId())
            continue;
        bool whole = true;
        for (const auto& [type, payload] : std::vector<std::pair<uint16_t, std::string>>{
                 {nodesim::RINIT, {}},
                 {nodesim::RINIT_DATA, nodesim::rinitData("web2", "honest")},
                 {nodesim::KITE_RESPONSE_BODY, small.SerializeAsString()},
                 {nodesim::RSHUTDOWN_DATA, nodesim::defaultPayload(nodesim::RSHUTDOWN_DATA)},
                 {nodesim::RSHUTDOWN, {}}}) {
            const auto reply = honest.send(type, std::nullopt, payload);
            if (!reply || reply->type() != nodesim::ACK) {
                if (refusals.size() < 5)
                    refusals << QStringLiteral("%1: %2").arg(type).arg(
                    reply ? QString::fromStdString(reply->describe()) : QStringLiteral("no reply"));
                whole = false;
                break;
            }
        }
        taken += whole ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    trickle.join();
    EXPECT_GE(tried, 10);
    EXPECT_GE(taken * 10, tried * 9) << taken << " of " << tried << " taken: " << refusals.join("; ").toStdString();
    const qint64 growth = status_mib(pid, "VmHWM") - start_hwm;
    // What the daemon holds besides the request data: frames while read, the history's work.
    EXPECT_LE(growth, ceiling_mib + 32);
    std::cout << records_taken << " records taken (" << records_in_progress << " of requests in progress), "
              << requests_ended << " requests ended, " << waits
              << " refusals sent again; honest " << taken << " of "
              << tried << "; peak growth " << growth << " MiB against a ceiling of " << ceiling_mib << " MiB\n";
}

// One node on one address stores requests of 3 MiB one after the other while another process holds
// the SQLite write lock (an 8 MiB bound, records of up to 4 MiB): its ended requests wait for
// storage and fill the address's share, yet the request it is sending is not ended: what its
// requests in progress hold is within the share, so its data is refused and sent again until the
// storage moves, and every request is stored whole.
TEST_P(KiteE2ESqlite, AStoringNodeWhoseStorageLagsIsRefusedAndStoresEveryRequestWhole)
{
    daemon.directives << "kite_db.history_requests=0" << "kite_db.max_pending_size=8"
                      << "kite_db.max_request_data_size=2";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const qsizetype body_chars = 3 << 19;
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(std::size_t(body_chars), 'b'));
    const RequestSteps steps = requestWithBody("lagging", body.SerializeAsString());

    auto lock = std::make_unique<vdbtest::SqliteWriteLock>(handler->get_db_name());
    ASSERT_TRUE(lock->held());
    zmq::context_t context;
    std::atomic<qint64> refused{0};
    std::atomic<bool> failed{false};
    QString trouble;
    std::vector<qint64> ids;
    std::thread storer([&] {
        nodesim::LegacyNode node(context, daemon.endpoint(), k_reply_wait_ms);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int n = 0; n < 4; ++n) {
            const auto id = node.getRequestId();
            trouble = id ? sendThroughRefusals(node, steps, refused, until) : QStringLiteral("no request id");
            if (!trouble.isEmpty()) {
                trouble = QStringLiteral("request %1, %2").arg(n).arg(trouble);
                failed = true;
                return;
            }
            ids.push_back(*id);
        }
    });
    // The storage is let go once the node has been told to wait (or was told otherwise).
    EXPECT_TRUE(waitFor([&] { return refused > 0 || failed; }, 60000)) << daemon.log().right(3000).toStdString();
    lock.reset();
    storer.join();
    ASSERT_FALSE(failed) << trouble.toStdString() << "\n" << daemon.log().right(3000).toStdString();
    EXPECT_GT(refused.load(), 0);
    ASSERT_EQ(ids.size(), 4u);
    for (const qint64 id : ids) {
        ASSERT_TRUE(stored_with_its_end(id)) << id << " " << daemon.log().right(3000).toStdString();
        EXPECT_EQ(scalar(QStringLiteral("SELECT LENGTH(response_body) FROM {prefix}_requests WHERE request_id=%1").arg(id))
                      .toLongLong(),
                  body_chars)
            << id;
    }
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("holds more request data than its share")));
    std::cout << ids.size() << " requests of " << body_chars << " characters stored whole; the node was refused "
              << refused.load() << " times while the storage was held\n";
}

// A node starting many distinct requests that never end (scaled down from 468,000 in 25 s):
// past its address's share the starts are refused before their answer, and their expiry at
// php_request_timeout is told in one line per interval with its count, not one line each.
TEST_P(KiteE2ESqlite, ManyStartsAreBoundedAndTheirExpiryToldWithItsCount)
{
    daemon.directives << "kite_db.max_pending_size=1" << "php_request_timeout=2s" << "log_verbosity_level=2";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const std::string port = std::to_string(daemon.repPort);
    zmq::context_t context;
    nodesim::Pipeliner peer(context, "tcp://127.0.0.2:0;127.0.0.1:" + port, 60000);
    constexpr int starts = 20000, window = 100;
    int sent = 0, answered = 0, taken = 0, refused = 0;
    int32_t last_taken = 0;
    QStringList others;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < starts && std::chrono::steady_clock::now() < until) {
        while (sent < starts && sent - answered < window)
            peer.send(nodesim::buildFrame(nodesim::RINIT, 1000000 + sent++, {}));
        const auto reply = peer.receive();
        if (!reply)
            break;
        const int32_t id = 1000000 + answered++;
        const nodesim::Reply r{*reply};
        if (r.type() == nodesim::ACK) {
            ++taken;
            last_taken = id;
        } else if (r.nackText() == "The storage queue of inspected requests is full") {
            ++refused;
        } else if (others.size() < 5) {
            others << QString::fromStdString(r.describe());
        }
    }
    ASSERT_EQ(answered, starts);
    EXPECT_TRUE(others.isEmpty()) << others.join("; ").toStdString();
    EXPECT_GT(refused, 0);
    ASSERT_GT(last_taken, 0);
    // The last start taken has reached its time-out once an event of it is unknown (an event leaves
    // the request as it was).
    nodesim::LegacyNode node(context, "tcp://127.0.0.3:0;127.0.0.1:" + port, 30000);
    EXPECT_TRUE(waitFor([&] {
        const auto reply = node.send(nodesim::MON_CUSTOM, last_taken, nodesim::defaultPayload(nodesim::MON_CUSTOM));
        return reply && reply->nackText() == "Unknown request ID";
    }, 60000));
    EXPECT_EQ(daemon.stop(), 0);
    const QString text = daemon.log();
    EXPECT_LT(text.toUtf8().size(), 1 << 20);
    EXPECT_LT(daemon.output.toUtf8().size(), 1 << 20);
    EXPECT_EQ(text.count(QStringLiteral("Dropping")), 0);
    // Every start taken ended at the time-out, and the lines say so in all.
    EXPECT_EQ(toldInAll(text, QStringLiteral("(php_request_timeout); it is stored as far as it came"),
                        QStringLiteral("PHP requests ended at php_request_timeout")),
              taken);
    std::cout << taken << " starts taken, " << refused << " refused; log " << text.toUtf8().size() << " bytes\n";
}

// A DEALER sending the start of one request again and again: the restart is told once per
// interval, its count at the interval's end and at the stop, adding up to what was sent.
TEST_P(KiteE2ESqlite, AStartSentAgainIsToldOncePerIntervalWithItsCount)
{
    daemon.directives << "log_verbosity_level=2";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    zmq::context_t context;
    nodesim::Pipeliner peer(context, daemon.endpoint(), 60000);
    constexpr int starts = 20000, window = 100;
    int sent = 0, acked = 0, answered = 0;
    while (answered < starts) {
        while (sent < starts && sent - answered < window) {
            peer.send(nodesim::buildFrame(nodesim::RINIT, 77, {}));
            ++sent;
        }
        const auto reply = peer.receive();
        if (!reply)
            break;
        ++answered;
        acked += nodesim::Reply{*reply}.type() == nodesim::ACK ? 1 : 0;
    }
    ASSERT_EQ(answered, starts);
    EXPECT_EQ(acked, starts);
    EXPECT_EQ(daemon.stop(), 0);
    const QString text = daemon.log();
    EXPECT_LT(text.toUtf8().size(), 1 << 20);
    EXPECT_LT(daemon.output.toUtf8().size(), 1 << 20);
    EXPECT_EQ(toldInAll(text, QStringLiteral("PHP request with ID 77 is already being tracked; replacing it"),
                        QStringLiteral("PHP requests already being tracked")),
              starts - 1);
}

// A node that leaves its refused start data out and goes on with a monitoring event of the
// request is told "Unknown request ID": the event would be acknowledged and then dropped, stored
// without its request. The same event of a request whose start was taken is acknowledged.
TEST_P(KiteE2ESqlite, AnEventOfARequestWithoutItsRefusedStartIsRefused)
{
    daemon.directives << "kite_db.history_requests=0" << "kite_db.max_pending_size=1";
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    const std::string port = std::to_string(daemon.repPort);
    zmq::context_t context;
    nodesim::LegacyNode node(context, "tcp://127.0.0.2:0;127.0.0.1:" + port, 30000);
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_EQ(node.send(nodesim::RINIT)->type(), nodesim::ACK);

    // Then a request of the node's own address that holds more than twice the bound, never ended:
    // its share is full (another address within its fair share would be taken).
    nodesim::LegacyNode holder(context, "tcp://127.0.0.2:0;127.0.0.1:" + port, 30000);
    ASSERT_TRUE(holder.getRequestId());
    ASSERT_EQ(holder.send(nodesim::RINIT)->type(), nodesim::ACK);
    ASSERT_EQ(holder.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web1", "holder"))->type(), nodesim::ACK);
    vorn::protobuf::Kite::ResponseBody body;
    body.set_body(std::string(3000000, 'b'));
    ASSERT_EQ(holder.send(nodesim::KITE_RESPONSE_BODY, std::nullopt, body.SerializeAsString())->type(), nodesim::ACK);

    EXPECT_EQ(node.send(nodesim::RINIT_DATA, std::nullopt, nodesim::rinitData("web2", "skipped"))->describe(),
              "NACK 'The storage queue of inspected requests is full'");
    for (const uint16_t type : {nodesim::MON_PHP_ERROR, nodesim::MON_REQUEST_SLOW_EXEC, nodesim::KITE_ERROR})
        EXPECT_EQ(node.send(type, std::nullopt, nodesim::defaultPayload(type))->describe(), "NACK 'Unknown request ID'")
            << type;
    EXPECT_EQ(holder.send(nodesim::MON_PHP_ERROR, std::nullopt, nodesim::defaultPayload(nodesim::MON_PHP_ERROR))->describe(),
              "ACK");
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteE2ESqlite, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
