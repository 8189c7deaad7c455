// Every refused call against the real orreryd on the sample configuration, found by walking what
// the daemon registers rather than by a list of its own: each JSON-RPC method of each namespace the
// daemon reports, and each method of each version-3 node service the node protocol defines, called
// over and over with parameters it must refuse (missing, of the wrong type, unknown ids, bad
// selectors). The log grows by a bounded number of lines for each method and the daemon answers
// every call, and still answers afterwards; a method added later is called without a new test.

#include "../ox_sock/json_line_client.h"
#include "../ox_zmq/daemon_harness.h"
#include "../../../tools/sample_daemon.h"

#include <kite_db_session.h>
#include <kite_mq_queue.h>
#include <node_sim.h>
#include <node_sim_rpc.h>
#include <ox_conf_session.h>
#include <ox_ct_session.h>
#include <ox_jq_session.h>
#include <ox_monitor_session.h>
#include <ox_oidc_session.h>
#include <ox_sess_manager.h>
#include <ox_zmq_session.h>
#include <vrpc_services.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

using TransportTest::JsonLineClient;

// A refusal repeated: this many times, or for this long on a machine too busy for them.
constexpr qint64 REPEAT_COUNT = 3000;
constexpr qint64 REPEAT_LIMIT_MS = 10000;
// What the log may take a minute from one refusal repeated.
constexpr qint64 BYTES_A_MINUTE = 1024 * 1024;
// Each (method, parameters) pair is called this many times.
constexpr int ROUNDS = 20;
constexpr int REPLY_DEADLINE_MS = 60000;
// The interval of the rated warnings (RateWarning::DEFAULT_INTERVAL_MS).
constexpr qint64 INTERVAL_MS = 10000;

QString source_dir()
{
    return qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR));
}

std::string account_name()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

// The method tables of the namespaces that the plug-ins register.
const std::map<QString, VornPHPX::NamespaceMethods>& method_tables()
{
    static const std::map<QString, VornPHPX::NamespaceMethods> tables{
        {"session", Session::Manager::session_methods()}, {"fleet", ZMQ::Session::methods()},
        {"conf", Conf::Session::methods()},                {"mon", Monitor::Session::methods()},
        {"jq", JQ::Session::methods()},                    {"kiteh", KiteDB::Session::methods()},
        {"kite", KiteMQ::Queue::methods()},                {"ct", CT::Session::methods()},
        {"oauth2", OIDC::Session::methods()},
    };
    return tables;
}

// Parameters that every method must refuse, or take without harm.
const QList<QJsonValue>& bad_params()
{
    static const QList<QJsonValue> params = [] {
        const auto obj = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
        return QList<QJsonValue>{
            QJsonValue(QJsonValue::Undefined),
            QJsonValue(QJsonArray{1, 2}),
            QJsonValue(QStringLiteral("params")),
            obj("{}"),
            obj(R"({"id": "x", "event_id": "x", "issue_id": "x", "request_id": "x", "queue": true, "ns": 5, "key": 5})"),
            obj(R"({"id": 987654321, "event_id": 987654321, "issue_id": 987654321, "request_id": 987654321,
                    "job_id": 987654321, "queue": 987654321, "ns": "no-such-ns", "key": "no-such-key"})"),
            obj(R"({"event_id": [987654321, 987654322], "issue_id": [987654321], "queue": {"id": -1}})"),
            obj(R"({"queue": {"name": "q", "id": 1}, "filter": {"queue": {"id": "x"}}, "key": "only-a-key"})"),
            obj(R"({"queue": "", "filter": {"queue": ""}, "queues": [{"id": -1}], "id": -5})"),
            obj(R"({"queue": {"name": "no-such-queue"}, "filter": {"queue": {"name": "no-such-queue"}}})"),
        };
    }();
    return params;
}

// Calls that would end the caller's own session rather than be refused.
bool skipped(const QString& method)
{
    return method == QLatin1String("session.destroy");
}

// Every field of the message set to what names nothing: unknown ids, negative numbers, odd texts;
// messages within it filled the same way, to a small depth.
void fill_unknown(google::protobuf::Message& message, int depth, bool negative)
{
    using FD = google::protobuf::FieldDescriptor;
    const google::protobuf::Descriptor* type = message.GetDescriptor();
    const google::protobuf::Reflection* r = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FD* f = type->field(i);
        if (f->is_repeated() || f->is_map() || f->real_containing_oneof())
            continue;
        switch (f->cpp_type()) {
        case FD::CPPTYPE_INT32: r->SetInt32(&message, f, negative ? -7 : 987654321); break;
        case FD::CPPTYPE_INT64: r->SetInt64(&message, f, negative ? -7 : 987654321); break;
        case FD::CPPTYPE_UINT32: r->SetUInt32(&message, f, negative ? 0xFFFFFFFFu : 987654321u); break;
        case FD::CPPTYPE_UINT64: r->SetUInt64(&message, f, negative ? ~0ull : 987654321ull); break;
        case FD::CPPTYPE_STRING: r->SetString(&message, f, negative ? std::string() : std::string("no-such\n\x01")); break;
        case FD::CPPTYPE_BOOL: r->SetBool(&message, f, true); break;
        case FD::CPPTYPE_MESSAGE:
            if (depth > 0)
                fill_unknown(*r->MutableMessage(&message, f), depth - 1, negative);
            break;
        default: break;
        }
    }
}

struct NodeCall {
    QString name;
    std::string service;
    uint32_t method;
    std::vector<std::shared_ptr<const google::protobuf::MessageLite>> requests;
};

// Every method of every node service the protocol defines (numbered from 1 in declaration order),
// each with an empty request (empty selectors), one of unknown ids and one of negative numbers.
std::vector<NodeCall> node_calls()
{
    std::vector<NodeCall> calls;
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    for (const char* file : {"orrery/jobqueue.proto", "orrery/php.proto", "orrery/monitor.proto", "orrery/kite.proto",
                             "orrery/codetrace.proto", "orrery/common.proto"}) {
        const google::protobuf::FileDescriptor* fd = pool->FindFileByName(file);
        if (!fd)
            continue;
        for (int s = 0; s < fd->service_count(); ++s) {
            const auto* service = fd->service(s);
            for (int m = 0; m < service->method_count(); ++m) {
                const auto* method = service->method(m);
                NodeCall call{QString::fromStdString(std::string(method->full_name())), std::string(service->full_name()),
                              uint32_t(m + 1), {}};
                const google::protobuf::Message* prototype = factory->GetPrototype(method->input_type());
                for (int variant = 0; variant < 3; ++variant) {
                    std::shared_ptr<google::protobuf::Message> request(prototype->New());
                    if (variant > 0)
                        fill_unknown(*request, 2, variant == 2);
                    call.requests.push_back(request);
                }
                calls.push_back(std::move(call));
            }
        }
    }
    return calls;
}

class RefusalRegistry : public ::testing::Test
{
protected:
    SampleConfigDaemon daemon;
    quint16 node_port = 0;

    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "ox_sess_refusal_registry_e2e_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    QString path(const char* name) const { return daemon.path(name); }
    QString logPath() const { return daemon.logPath(); }
    QString log() const { return daemon.log(); }
    qint64 logSize() const { return daemon.logSize(); }

    // The daemon on the sample configuration with every plug-in that serves a namespace.
    void start()
    {
        ASSERT_TRUE(daemon.start(QStringLiteral("refusals-Admin1"), source_dir()));
        node_port = daemon.node;
    }

    // The lines written since `from` (a byte offset of the log).
    QStringList linesSince(qint64 from) const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST_F(RefusalRegistry, EveryMethodRefusedOverAndOverLeavesABoundedLogAndAnAnsweringDaemon)
{
    start();
    if (HasFatalFailure())
        return;
    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(path("orreryd.sock"), QByteArray::fromStdString(account_name())));

    // The registry as the daemon reports it: each namespace's methods, from its table.
    QStringList methods;
    const QJsonArray namespaces = local.call(QStringLiteral("session.namespaces")).value("result").toArray();
    ASSERT_GE(namespaces.size(), 9) << log().toStdString();
    for (const QJsonValue& entry : namespaces) {
        const QString ns = entry.toObject().value("namespace").toString();
        const auto table = method_tables().find(ns);
        if (table == method_tables().end()) {
            ADD_FAILURE() << "the daemon registers `" << ns.toStdString() << "`, whose method table this test lacks";
            continue;
        }
        for (const VornPHPX::NamespaceMethod& method : table->second)
            if (const QString name = ns + QLatin1Char('.') + QLatin1String(method.name); !skipped(name))
                methods << name;
    }
    const std::vector<NodeCall> calls = node_calls();
    ASSERT_GE(calls.size(), 20u);

    zmq::context_t context;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(node_port);
    nodesim::RpcNode node(context, endpoint, 60000);
    ASSERT_TRUE(node.connect("refusals", "refusals-host").isOk()) << log().toStdString();
    // A node that never negotiated: its changes are refused before they are read.
    nodesim::RpcNode stranger(context, endpoint, 60000);

    qint64 sent = 0;
    int next_id = 1000;
    const auto call_all = [&](int round) {
        for (const QString& method : methods) {
            // One method's cases pipelined, each answered (a subscription's notifications aside).
            QSet<int> waiting;
            QByteArray text;
            for (const QJsonValue& params : bad_params()) {
                QJsonObject request{{"id", ++next_id}, {"method", method}};
                if (!params.isUndefined())
                    request.insert("params", params);
                text += QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n\n";
                waiting.insert(next_id);
            }
            local.write(text);
            while (!waiting.isEmpty()) {
                const QJsonObject reply = local.next(REPLY_DEADLINE_MS);
                ASSERT_FALSE(reply.isEmpty()) << method.toStdString() << ": no reply in round " << round;
                waiting.remove(reply.value("id").toInt());
            }
            sent += bad_params().size();
        }
        local.notifications.clear();
        for (const NodeCall& call : calls)
            for (const auto& request : call.requests)
                for (nodesim::RpcNode* caller : {&node, &stranger}) {
                    const orrery::rpc::Status status = caller->call({call.service, call.method, request, {}});
                    // A transport failure has no code of the daemon's (the node's timeout).
                    ASSERT_NE(status.message, "Timeout") << call.name.toStdString() << " in round " << round;
                    ++sent;
                }
    };

    // The first round tells each method's reasons once; the others repeat them, and may add lines
    // only as intervals pass (a count line and the next full line for each), never call by call.
    const qint64 before = logSize();
    QElapsedTimer clock;
    clock.start();
    call_all(0);
    if (HasFatalFailure())
        return;
    const qint64 warm = logSize();
    for (int round = 1; round < ROUNDS && !HasFatalFailure(); ++round)
        call_all(round);
    if (HasFatalFailure())
        return;
    const qint64 elapsed = clock.elapsed();
    const qint64 growth = logSize() - before;
    const QStringList lines = linesSince(warm);
    const qint64 keys = qint64(methods.size() + calls.size());
    const qint64 allowed = keys * 2 * (1 + elapsed / INTERVAL_MS);
    std::cout << "[ figures  ] " << sent << " refused calls of " << methods.size() << " methods and " << calls.size()
              << " node calls in " << elapsed << " ms: log " << growth << " bytes, " << warm - before
              << " of them in the first round; " << lines.size() << " lines after it\n";

    // The warnings and errors the later rounds added (a call that succeeds, such as a reload of
    // the defaults, says so at its own level), by text with the numbers taken out: none is told
    // call by call.
    std::map<QString, std::pair<int, QString>> repeats;
    qint64 refusals = 0;
    for (const QString& line : lines) {
        static const QRegularExpression told(QStringLiteral("^\\S+ \\S+ (WARN |ERROR) \\[[0-9]+\\] \\S+:[0-9]+: (.*)$"));
        static const QRegularExpression number(QStringLiteral("[0-9]+"));
        const QRegularExpressionMatch match = told.match(line);
        if (!match.hasMatch())
            continue;
        ++refusals;
        auto& [count, sample] = repeats[match.captured(2).replace(number, QStringLiteral("#")).left(160)];
        ++count;
        sample = line;
    }
    std::cout << "[ figures  ] " << refusals << " warnings and errors after the first round (bound " << allowed << ")\n";
    // A text told in every later round is told call by call, unless the rounds took so long that a
    // few methods sharing it retold it interval after interval.
    const qint64 retold = 4 * (1 + elapsed / INTERVAL_MS);
    for (const auto& [text, seen] : repeats)
        EXPECT_TRUE(seen.first < ROUNDS - 1 || seen.first <= retold) << seen.first << ": " << seen.second.toStdString();
    EXPECT_LE(refusals, allowed);
    EXPECT_LT(growth, 1024 * 1024);

    // Still answering, both sides.
    EXPECT_EQ(local.call(QStringLiteral("session.version")).value("result").toObject().value("major").toInt(), 1);
    nodesim::RpcNode later(context, endpoint, 60000);
    EXPECT_TRUE(later.connect("refusals-2", "refusals-host").isOk());
    ASSERT_EQ(daemon.process.state(), QProcess::Running) << log().right(8192).toStdString();

    // The last counts are told at the stop. Each count line names a method or a reason in the
    // handler's own words, a refusal's both: a key of values alone ("…") would tell neither.
    daemon.process.terminate();
    ASSERT_TRUE(daemon.process.waitForFinished(60000));
    static const QRegularExpression text(QStringLiteral("^\\S+ \\S+ \\S+ *\\[[0-9]+\\] \\S+:[0-9]+: (.*)$"));
    static const QRegularExpression count(QStringLiteral("^(.*): [0-9,]+ more since the last warning(; most (.*))?$"));
    static const QRegularExpression named(QStringLiteral("'((?:[^'\\\\]|\\\\.)*)' \\([0-9,]+\\)"));
    static const QRegularExpression words(QStringLiteral("[A-Za-z]{2,}"));
    static const QRegularExpression refusal(QStringLiteral("^[a-z0-9_]+(\\.[A-Za-z0-9_]+)+: (.*)$"));
    int count_lines = 0;
    for (const QString& line : log().split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch t = text.match(line);
        const QRegularExpressionMatch c = count.match(t.captured(1));
        if (!t.hasMatch() || !c.hasMatch())
            continue;
        ++count_lines;
        QStringList names{c.captured(1)};
        if (c.captured(1).startsWith(QLatin1String("Warnings of ")))
            for (auto it = named.globalMatch(c.captured(3)); it.hasNext();)
                names << it.next().captured(1);
        for (const QString& key : names) {
            const QRegularExpressionMatch r = refusal.match(key);
            EXPECT_TRUE(words.match(r.hasMatch() ? r.captured(2) : key).hasMatch()) << line.toStdString();
        }
    }
    EXPECT_GT(count_lines, 0);
}

// The defaults reloaded over and over (the node link's INI directives, monitoring's rules, code
// tracing's functions): every call is answered, and the log tells of them once per interval, not
// call by call: the lists stored already are not stored again (no new configuration announced, no
// reload), and the line that says they were loaded is told with its count.
TEST_F(RefusalRegistry, DefaultsReloadedOverAndOverAreToldOncePerInterval)
{
    start();
    if (HasFatalFailure())
        return;
    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(path("orreryd.sock"), QByteArray::fromStdString(account_name())));
    const char* const methods[] = {"fleet.load_default_ini_directives", "mon.load_default_rules",
                                   "ct.load_default_functions"};
    constexpr int round_calls = 20;
    qint64 sent = 0;
    const qint64 before = logSize();
    QElapsedTimer clock;
    clock.start();
    while (sent < 3 * REPEAT_COUNT / 10 || (sent < 3 * REPEAT_COUNT && clock.elapsed() < REPEAT_LIMIT_MS)) {
        for (const char* method : methods) {
            SCOPED_TRACE(method);
            QByteArray round;
            for (int k = 0; k < round_calls; ++k)
                round += QByteArray("{\"id\": 1, \"method\": \"") + method + "\"}\n\n";
            local.write(round);
            for (int k = 0; k < round_calls;) {
                const QJsonObject reply = local.next(REPLY_DEADLINE_MS);
                ASSERT_FALSE(reply.isEmpty()) << "no reply after " << sent + k;
                if (!reply.contains("id"))
                    continue;
                ASSERT_EQ(reply.value("result").toString(), QStringLiteral("OK"))
                    << QJsonDocument(reply).toJson().toStdString();
                ++k;
            }
            sent += round_calls;
        }
        local.notifications.clear();
    }
    const qint64 elapsed = clock.elapsed();
    // Each of the three: the first of an interval in full and the others' count.
    const qint64 allowed = 3 * 2 * (1 + elapsed / INTERVAL_MS);
    qint64 told = 0;
    for (const QString& line : linesSince(before))
        for (const char* text : {"Loaded default", "New CONF ID", "Loaded monitoring rules from configuration"})
            told += line.contains(QLatin1String(text)) ? 1 : 0;
    std::cout << "[ figures  ] " << sent << " reloads in " << elapsed << " ms: log " << logSize() - before
              << " bytes, " << told << " lines of them (bound " << allowed << ")\n";
    EXPECT_LE(told, allowed) << linesSince(before).join('\n').right(4096).toStdString();
    ASSERT_EQ(daemon.process.state(), QProcess::Running) << log().right(8192).toStdString();
}

// The refusals that a caller repeats: each, repeated, writes little to the log a minute, and every
// call still has its answer.
TEST_F(RefusalRegistry, EachRefusalRepeatedWritesLittleALogAMinute)
{
    start();
    if (HasFatalFailure())
        return;
    JsonLineClient local;
    ASSERT_TRUE(local.connect_local(path("orreryd.sock"), QByteArray::fromStdString(account_name())));
    zmq::context_t context;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(node_port);
    nodesim::RpcNode node(context, endpoint, 60000);
    ASSERT_TRUE(node.connect("refusals", "refusals-host").isOk()) << log().toStdString();

    // A request whose code-trace dump is open: its header again is refused.
    const std::optional<int64_t> traced = node.getRequestId();
    ASSERT_TRUE(traced);
    ASSERT_TRUE(node.rinit(*traced).isOk());
    ASSERT_TRUE(node.notify(nodesim::rinitNotification(*traced)).isOk());
    const nodesim::RpcCall header = nodesim::codeTraceCalls(*traced, nodesim::fixtureDump(uint32_t(*traced)), 2, 1, 1).front();
    ASSERT_TRUE(node.call(header).isOk()) << log().toStdString();

    namespace jq = orrery::rpc::jobqueue::v1;
    using S = jq::JobQueueService;
    struct Case {
        const char* name;
        const char* method;     // a JSON-RPC call's, or none for a node's
        const char* params;
        std::optional<nodesim::RpcCall> node_call;
        bool done = false; // answered as done rather than refused
    };
    const auto node_case = [](const char* name, uint32_t method, std::shared_ptr<const google::protobuf::MessageLite> request) {
        return Case{name, nullptr, nullptr, nodesim::RpcCall{S::ServiceName, method, std::move(request), {}}, false};
    };
    const Case cases[] = {
        {"mon.delete_event of a missing id", "mon.delete_event", R"({"event_id": 987654321})", {}, true},
        {"mon.delete_issue of a missing id", "mon.delete_issue", R"({"issue_id": 987654321})", {}, true},
        {"jq.subscribe with a bad queue id", "jq.subscribe", R"({"queue": {"id": -1}})", {}, false},
        {"jq.subscribe with a queue name and id", "jq.subscribe", R"({"queue": {"name": "q", "id": 1}})", {}, false},
        {"jq.get_job_history with a bad queue filter", "jq.get_job_history", R"({"filter": {"queue": {"id": "x"}}})", {}, false},
        {"jq.add_job with a bad queue", "jq.add_job", R"({"queue": {"id": -1}, "url": "http://127.0.0.1:9/"})", {}, false},
        {"jq.update_job with a bad queue", "jq.update_job", R"({"id": 1, "queue": {"id": -1}})", {}, false},
        {"conf.get with a key and no namespace", "conf.get", R"({"key": "only-a-key"})", {}, false},
        node_case("HasQueue with an empty selector", S::HasQueue, std::make_shared<jq::QueueRequest>()),
        node_case("GetQueue with an empty selector", S::GetQueue, std::make_shared<jq::QueueRequest>()),
        node_case("HasJob with an empty selector", S::HasJob, std::make_shared<jq::JobRequest>()),
        node_case("GetJob with an empty selector", S::GetJob, std::make_shared<jq::JobRequest>()),
        {"a second code-trace header", nullptr, nullptr, header, false},
    };
    // All of them in turn for 10 s (a rated refusal's lines come per interval, whatever the calls),
    // and each at least a few hundred times however busy the machine.
    constexpr int round_calls = 50;
    std::vector<qint64> sent(std::size(cases));
    const qint64 before = logSize();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < REPEAT_LIMIT_MS || *std::min_element(sent.begin(), sent.end()) < REPEAT_COUNT / 10) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            if (c.node_call) {
                for (int k = 0; k < round_calls / 5; ++k) {
                    const orrery::rpc::Status status = node.call(*c.node_call);
                    ASSERT_NE(status.message, "Timeout") << "after " << sent[i];
                    ASSERT_FALSE(status.isOk() && c.node_call->service == S::ServiceName) << "after " << sent[i];
                    ++sent[i];
                }
                continue;
            }
            QByteArray round;
            for (int k = 0; k < round_calls; ++k)
                round += QByteArray("{\"id\": 1, \"method\": \"") + c.method + "\", \"params\": " + c.params + "}\n\n";
            local.write(round);
            for (int k = 0; k < round_calls;) {
                const QJsonObject reply = local.next(REPLY_DEADLINE_MS);
                ASSERT_FALSE(reply.isEmpty()) << "no reply after " << sent[i] + k;
                if (!reply.contains("id"))
                    continue;
                // Refused, but for the deletions of what is not there, which are answered done.
                ASSERT_EQ(reply.contains("error"), !c.done) << QJsonDocument(reply).toJson().toStdString();
                ++k;
            }
            sent[i] += round_calls;
        }
        local.notifications.clear();
    }
    const qint64 elapsed = clock.elapsed();
    const qint64 growth = logSize() - before;
    const qint64 a_minute = growth * 60000 / elapsed;
    for (size_t i = 0; i < std::size(cases); ++i)
        std::cout << "[ figures  ] " << cases[i].name << ": " << sent[i] << " calls\n";
    std::cout << "[ figures  ] all in " << elapsed << " ms: log " << growth << " bytes, " << a_minute
              << " bytes a minute\n";
    // Together under the bound of each one alone.
    EXPECT_LT(a_minute, BYTES_A_MINUTE);
    EXPECT_EQ(local.call(QStringLiteral("session.version")).value("result").toObject().value("major").toInt(), 1);
    ASSERT_EQ(daemon.process.state(), QProcess::Running) << log().right(8192).toStdString();
}

} // namespace
