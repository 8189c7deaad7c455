// Messages whose parse would cost many times their text, sent to the real daemon over TCP and
// WebSocket by anonymous and logged-in clients: refused from the walk over their text, with the
// daemon's memory and its local-socket callers' answers to show that they were never parsed.

#include "../ox_sock/json_line_client.h"
#include "../ox_sock/raw_api_client.h"
#include "../ox_sock/transport_daemon.h"
#include "../../../tools/never_read_flood.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace TransportTest;

namespace {

constexpr qint64 MESSAGE_CHARS = 9'500'000;
// What a message may make the daemon grow by while it is refused: its text as the transport reads
// it, decodes it and joins its lines, and no parse.
constexpr qint64 GROWTH_KIB = 96 * 1024;

// A JSON-RPC call whose params are `element` again and again, about `chars` long; as a batch, the
// same call's params cut in calls of about 64 KB.
QByteArray costly(const QByteArray& element, bool batch, qsizetype chars = MESSAGE_CHARS)
{
    const QByteArray head = R"({"jsonrpc":"2.0","id":1,"method":"session.version","params":[)";
    QByteArray text;
    text.reserve(chars + 128 * 1024);
    if (batch)
        text += '[';
    QByteArray call = head;
    while (text.size() < chars) {
        call += element + ',';
        if (!batch && text.size() + call.size() < chars)
            continue;
        if (batch && call.size() < 64 * 1024 && text.size() + call.size() < chars)
            continue;
        call.back() = ']';
        text += call + '}';
        if (batch)
            text += ',';
        call = head;
    }
    if (batch)
        text.back() = ']';
    return text;
}

QByteArray tiny_containers()
{
    return "[0]";
}

QByteArray deep_nesting()
{
    return QByteArray(999, '[') + '0' + QByteArray(999, ']');
}

// Resets the daemon's peak resident size to what it holds now (Linux 4.0 and later).
bool reset_peak(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// A caller calling session.version until stopped, as orreryctl does (on the local socket) or as a
// logged-in user (over TCP): every call must be answered; the longest wait is printed (judged in the
// bench, not here).
class LocalCaller
{
public:
    explicit LocalCaller(const QString& path, quint16 tcp_port = 0)
    {
        m_thread = std::thread([this, path, tcp_port] {
            JsonLineClient caller;
            const bool connected =
                tcp_port ? caller.connect_tcp(tcp_port) &&
                               caller.login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).value("result").isObject()
                         : caller.connect_local(path);
            if (!connected) {
                ++m_missed;
                return;
            }
            while (!m_stop) {
                QElapsedTimer clock;
                clock.start();
                if (!caller.call(QStringLiteral("session.version"), QJsonValue(QJsonValue::Undefined), 60000)
                         .value("result")
                         .isObject()) {
                    ++m_missed;
                    return;
                }
                ++m_answered;
                m_longest_ms = std::max<qint64>(m_longest_ms, clock.elapsed());
                QThread::msleep(5);
            }
        });
    }
    ~LocalCaller() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long answered() const { return m_answered; }
    long missed() const { return m_missed; }
    qint64 longest_ms() const { return m_longest_ms; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_answered{0};
    std::atomic<long> m_missed{0};
    std::atomic<qint64> m_longest_ms{0};
};

class CostlyMessages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        ASSERT_TRUE(m_daemon->startReadyRetrying([this] {
            m_tcp_port = freePort();
            m_ws_port = freePort();
            m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_tcp_port),
                                   QStringLiteral("websocket.interface=127.0.0.1:%1").arg(m_ws_port)});
        })) << m_daemon->output().toStdString();
    }

    // A connection of the kind, logged in as the admin when asked.
    std::unique_ptr<RawApiClient> connect(RawApiClient::Kind kind, bool logged_in)
    {
        auto client = std::make_unique<RawApiClient>(kind);
        if (!client->open(QString(), kind == RawApiClient::Kind::Tcp ? m_tcp_port : m_ws_port))
            return nullptr;
        if (logged_in && client->login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).isEmpty())
            return nullptr;
        return client;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Daemon> m_daemon;
    quint16 m_tcp_port = 0;
    quint16 m_ws_port = 0;
};

} // namespace

// 9.5 MB of tiny containers or of 999-deep nesting, as one object and as a batch, from anonymous and
// logged-in clients over TCP and WebSocket: each is refused as "Message too large" (its id with it
// for an object) and grows the daemon by less than 96 MiB, the connection still served, and a
// local-socket caller answered all along. Parsed, they took 130 to 720 MiB each.
TEST_F(CostlyMessages, AreRefusedUnparsedWhateverTheirShapeTransportOrSender)
{
    const struct {
        const char* name;
        QByteArray text;
    } shapes[] = {
        {"tiny containers, one object", costly(tiny_containers(), false)},
        {"tiny containers, a batch", costly(tiny_containers(), true)},
        {"999-deep nesting, one object", costly(deep_nesting(), false)},
        {"999-deep nesting, a batch", costly(deep_nesting(), true)},
    };
    LocalCaller caller(m_daemon->socketPath());
    for (const auto kind : {RawApiClient::Kind::Tcp, RawApiClient::Kind::WebSocket}) {
        for (const bool logged_in : {false, true}) {
            for (const auto& shape : shapes) {
                const std::string name = std::string(shape.name) +
                                         (kind == RawApiClient::Kind::Tcp ? " over TCP" : " over WebSocket") +
                                         (logged_in ? ", logged in" : ", anonymous");
                SCOPED_TRACE(name);
                const auto client = connect(kind, logged_in);
                ASSERT_TRUE(client) << m_daemon->output().right(2000).toStdString();
                ASSERT_TRUE(reset_peak(m_daemon->pid()));
                const qint64 before_kib = procStatusKiB(m_daemon->pid(), "VmHWM");
                ASSERT_TRUE(client->send(shape.text));
                const std::optional<QByteArray> reply = client->next(60000);
                ASSERT_TRUE(reply) << m_daemon->output().right(2000).toStdString();
                const QJsonObject answer = QJsonDocument::fromJson(*reply).object();
                const qint64 growth_kib = procStatusKiB(m_daemon->pid(), "VmHWM") - before_kib;
                std::printf("%s: grew by %lld MiB\n", name.c_str(), (long long)growth_kib / 1024);
                EXPECT_EQ(answer.value("error").toObject().value("message").toString(),
                          QStringLiteral("Message too large"))
                    << reply->left(300).toStdString();
                ASSERT_TRUE(answer.contains("id"));
                EXPECT_EQ(answer.value("id"), shape.text.startsWith('[') ? QJsonValue() : QJsonValue(1));
                EXPECT_LT(growth_kib, GROWTH_KIB);
                EXPECT_TRUE(client->call(QStringLiteral("session.version")).value("result").isObject());
            }
        }
    }
    caller.stop();
    std::printf("local-socket caller: %ld calls answered, the longest in %lld ms\n", caller.answered(),
                (long long)caller.longest_ms());
    EXPECT_EQ(caller.missed(), 0);
    EXPECT_GT(caller.answered(), 0);
}

// Eight anonymous connections from eight addresses send such objects again and again without
// reading; a logged-in client calling meanwhile is answered all along (none of its calls waits past
// a minute), and so is a local-socket caller.
TEST_F(CostlyMessages, EightConnectionsSendingThemLeaveALoggedInClientAnswered)
{
    JsonLineClient logged_in;
    ASSERT_TRUE(logged_in.connect_tcp(m_tcp_port));
    ASSERT_TRUE(logged_in.login(QStringLiteral("admin"), QLatin1String(ADMIN_PASSWORD)).value("result").isObject());
    LocalCaller caller(m_daemon->socketPath());
    std::atomic<bool> stop{false};
    NeverReadFlood::Counts counts;
    const QByteArray payload = costly(tiny_containers(), false) + "\n\n";
    std::thread flood([&] { NeverReadFlood::run(8, m_tcp_port, payload, stop, counts); });

    long answered = 0;
    bool missed = false;
    QElapsedTimer run;
    run.start();
    // Until the flood has sent some of its messages whole, and at least 10 s.
    while ((run.elapsed() < 10000 || counts.sent < 16) && run.elapsed() < 60000) {
        if (!logged_in.call(QStringLiteral("session.version"), QJsonValue(QJsonValue::Undefined), 60000)
                 .value("result")
                 .isObject()) {
            missed = true;
            break;
        }
        ++answered;
        QThread::msleep(20);
    }
    stop = true;
    flood.join();
    caller.stop();
    std::printf("%ld messages of 9.5 MB sent; the logged-in client %ld calls answered; the local caller %ld, the "
                "longest in %lld ms\n",
                long(counts.sent), answered, caller.answered(), (long long)caller.longest_ms());
    EXPECT_FALSE(missed) << m_daemon->output().right(3000).toStdString();
    EXPECT_GE(counts.sent, 16);
    EXPECT_GE(answered, 10);
    EXPECT_EQ(caller.missed(), 0);
    EXPECT_TRUE(m_daemon->running());
    EXPECT_TRUE(m_daemon->output().contains(QLatin1String("refusing it unparsed")));
}

// Connections send batches of 999-deep arrays and close while the daemon holds them: six logged-in
// ones batches whose parse stays within their bound (about 35 MiB each, 70 times their text),
// waiting for the pool or parsed there; an anonymous one 9.5 MB, which is refused unparsed (parsed,
// it took 700 MiB, which stayed after the connection went). Dropped or freed on the pool, the
// parses give their memory back to the system once the last is freed.
TEST_F(CostlyMessages, AConnectionClosedMidParseGivesItsMemoryBack)
{
    const struct {
        const char* name;
        int connections;
        bool logged_in;
        QByteArray batch;
    } cases[] = {
        {"six within their bound", 6, true, costly(deep_nesting(), true, 460'000)},
        {"one of 9.5 MB before a login", 1, false, costly(deep_nesting(), true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawApiClient>> clients;
        for (int i = 0; i < c.connections; ++i) {
            clients.push_back(connect(RawApiClient::Kind::Tcp, c.logged_in));
            ASSERT_TRUE(clients.back());
        }
        const qint64 idle_kib = procStatusKiB(m_daemon->pid(), "VmRSS");
        ASSERT_TRUE(reset_peak(m_daemon->pid()));
        for (auto& client : clients)
            ASSERT_TRUE(client->send(c.batch));
        // Closed as soon as the parses are under way, or the batch was answered.
        waitFor([&] { return procStatusKiB(m_daemon->pid(), "VmRSS") > idle_kib + 60 * 1024 || clients[0]->next(0); },
                5000);
        clients.clear();
        qint64 rss_kib = 0;
        const bool back = waitFor(
            [&] {
                rss_kib = procStatusKiB(m_daemon->pid(), "VmRSS");
                return rss_kib < idle_kib + 40 * 1024;
            },
            40000);
        const qint64 peak_kib = procStatusKiB(m_daemon->pid(), "VmHWM");
        std::printf("%s: daemon resident %lld MiB before, %lld MiB at most, %lld MiB at the end\n", c.name,
                    (long long)idle_kib / 1024, (long long)peak_kib / 1024, (long long)rss_kib / 1024);
        EXPECT_TRUE(back) << m_daemon->output().right(3000).toStdString();
        // While it held them, within the bound on what all readers hold (256 MiB at the defaults).
        EXPECT_LT(peak_kib - idle_kib, 256 * 1024);
    }
}

// Ten million unclosed brackets from a connection that has not logged in: refused as the parser
// would refuse them (nested past its limit), as they come: the daemon holds none of it and grows by
// less than 96 MiB, and a logged-in client is answered all along. Walked whole before, it took the
// daemon up by 419 MiB and held every call for seconds.
TEST_F(CostlyMessages, TenMillionOpenBracketsAreRefusedAsTheyCome)
{
    LocalCaller logged_in(QString(), m_tcp_port);
    const auto client = connect(RawApiClient::Kind::Tcp, false);
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitFor([&] { return logged_in.answered() > 0 || logged_in.missed() > 0; }, 30000));
    ASSERT_TRUE(reset_peak(m_daemon->pid()));
    const qint64 before_kib = procStatusKiB(m_daemon->pid(), "VmHWM");
    ASSERT_TRUE(client->send(QByteArray(10'000'000, '[')));
    const std::optional<QByteArray> reply = client->next(60000);
    ASSERT_TRUE(reply) << m_daemon->output().right(2000).toStdString();
    const qint64 growth_kib = procStatusKiB(m_daemon->pid(), "VmHWM") - before_kib;
    const QJsonObject answer = QJsonDocument::fromJson(*reply).object();
    EXPECT_EQ(answer.value("error").toObject().value("code").toInt(), -32700) << reply->left(300).toStdString();
    EXPECT_TRUE(answer.contains("id") && answer.value("id").isNull());
    EXPECT_TRUE(client->call(QStringLiteral("session.version")).value("result").isObject());
    // And it goes on being answered after.
    const long before = logged_in.answered();
    EXPECT_TRUE(waitFor([&] { return logged_in.answered() > before + 1 || logged_in.missed() > 0; }, 30000));
    logged_in.stop();
    std::printf("grew by %lld MiB; the logged-in client: %ld calls answered, the longest in %lld ms\n",
                (long long)growth_kib / 1024, logged_in.answered(), (long long)logged_in.longest_ms());
    EXPECT_LT(growth_kib, GROWTH_KIB);
    EXPECT_EQ(logged_in.missed(), 0);
    EXPECT_GT(logged_in.answered(), 0);
    EXPECT_TRUE(m_daemon->output().contains(QLatin1String("nested deeper than 1024 levels")));
}

// 128 connections that have not logged in each send a batch of 1 MB (25,000 calls, costed about
// 12 MB: under their 16 MiB bound) at once, from 128 addresses: what the daemon holds for them (the
// bytes read, the batches and their parse, the replies) counts where it lives, so that its growth
// stays within the bound on all readers (256 MiB) and what the allocator keeps beside it, while a
// logged-in client is answered all along. The tally said 256 MiB while the daemon grew by 0.7 to
// 1.8 GiB before.
TEST_F(CostlyMessages, ACrowdOfAnonymousBatchesStaysWithinTheReadersBound)
{
    constexpr int CONNECTIONS = 128;
    // What the allocator keeps beside what is counted: freed blocks of the parse threads' arenas,
    // the replies on their way out, the read buffers' slack.
    constexpr qint64 OVERHEAD_KIB = 128 * 1024;
    const QByteArray batch = NeverReadFlood::batch(25'000);
    ASSERT_GT(batch.size(), 900'000);
    LocalCaller logged_in(QString(), m_tcp_port);
    ASSERT_TRUE(waitFor([&] { return logged_in.answered() > 0 || logged_in.missed() > 0; }, 30000));
    ASSERT_TRUE(reset_peak(m_daemon->pid()));
    const qint64 before_kib = procStatusKiB(m_daemon->pid(), "VmHWM");

    std::atomic<int> answered{0};
    std::atomic<int> closed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < CONNECTIONS; ++i) {
        senders.emplace_back([&, i] {
            const int fd = NeverReadFlood::connect_from(i, m_tcp_port);
            ++ready;
            while (!go)
                std::this_thread::yield();
            if (fd < 0) {
                ++closed;
                return;
            }
            bool sent = true;
            for (qsizetype at = 0; sent && at < batch.size();) {
                const ssize_t n = ::send(fd, batch.constData() + at, size_t(batch.size() - at), MSG_NOSIGNAL);
                if (n > 0)
                    at += n;
                else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                    sent = false;
            }
            // Its reply whole (ended by an empty line), or the daemon's close.
            QByteArray in;
            char buffer[1 << 16];
            QElapsedTimer clock;
            clock.start();
            while (sent && !in.endsWith("]\n\n") && clock.elapsed() < 120000) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0)
                    in.append(buffer, n);
                else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
                    break;
            }
            ++(in.endsWith("]\n\n") ? answered : closed);
            ::close(fd);
        });
    }
    while (ready < CONNECTIONS)
        std::this_thread::yield();
    go = true;
    for (auto& t : senders)
        t.join();
    const qint64 growth_kib = procStatusKiB(m_daemon->pid(), "VmHWM") - before_kib;
    logged_in.stop();
    std::printf("%d batches answered, %d connections let go; the daemon grew by %lld MiB; the logged-in client: "
                "%ld calls answered, the longest in %lld ms\n",
                int(answered), int(closed), (long long)growth_kib / 1024, logged_in.answered(),
                (long long)logged_in.longest_ms());
    EXPECT_EQ(answered + closed, CONNECTIONS);
    EXPECT_GT(answered, 0);
    EXPECT_LT(growth_kib, 256 * 1024 + OVERHEAD_KIB);
    EXPECT_EQ(logged_in.missed(), 0);
    EXPECT_GT(logged_in.answered(), 0);
    EXPECT_TRUE(m_daemon->running());
}

namespace {

// A JSON-RPC 2.0 client library for node (jayson), installed once per build tree from the npm
// registry; empty when node, npm or the registry is not there.
QString jayson_modules()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (node.isEmpty() || npm.isEmpty())
        return QString();
    const QString prefix = buildDir() + QStringLiteral("/tests/npm-jayson");
    const QString modules = prefix + QStringLiteral("/node_modules");
    if (QFileInfo::exists(modules + QStringLiteral("/jayson/package.json")))
        return modules;
    // Installed beside and moved into place: tests running at once do not see half of it.
    QTemporaryDir staging(buildDir() + QStringLiteral("/tests/npm-jayson.XXXXXX"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(npm, {QStringLiteral("install"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                        QStringLiteral("--prefix"), staging.path(), QStringLiteral("jayson@4")});
    if (!install.waitForFinished(180000) || install.exitCode() != 0) {
        std::printf("npm install jayson failed: %s\n", install.readAll().right(500).constData());
        return QString();
    }
    QDir().rename(staging.path(), prefix);
    return QFileInfo::exists(modules + QStringLiteral("/jayson/package.json")) ? modules : QString();
}

} // namespace

// A batch refused unparsed ("Message too large") is answered by one response whose id is null, as
// JSON-RPC 2.0 asks where no request's id can be known; a single call's refusal carries its id, up
// to 4 KiB of it as written, and a longer one null. Checked strictly here, and by a JSON-RPC 2.0
// client library (jayson over TCP, which settles the batch with that answer and whose response check
// takes it once the "jsonrpc" member that the daemon leaves out is added, as API.md tells clients to).
TEST_F(CostlyMessages, RefusalsCarryAnIdOrNullAsJsonRpcAsks)
{
    // Calls of 120,000 tiny containers each: some 20 MiB each to parse, past the 16 MiB before a login.
    QByteArray pad = "[0]";
    pad = pad.repeated(120'000).replace("][", "],[");
    const auto call = [&](const QByteArray& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session.version","params":{"pad":[)" + pad + "]}}";
    };
    const QByteArray long_id = '"' + QByteArray(5000, 'i') + '"';
    const struct {
        const char* name;
        QByteArray text;
        QJsonValue id;
    } cases[] = {
        {"a batch", '[' + call("1") + ',' + call("2") + ']', QJsonValue()},
        {"a call", call("\"c-1\""), QStringLiteral("c-1")},
        {"a call with an id of 4 KiB", call('"' + QByteArray(4094, 'k') + '"'), QString(4094, QLatin1Char('k'))},
        {"a call with a longer id", call(long_id), QJsonValue()},
    };
    const auto client = connect(RawApiClient::Kind::Tcp, false);
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client->send(c.text));
        const std::optional<QByteArray> reply = client->next(60000);
        ASSERT_TRUE(reply);
        const QJsonObject answer = QJsonDocument::fromJson(*reply).object();
        // Exactly a JSON-RPC 2.0 error response, but for its "jsonrpc" member.
        EXPECT_EQ(answer.keys(), (QStringList{QStringLiteral("error"), QStringLiteral("id")})) << reply->left(300).toStdString();
        EXPECT_EQ(answer.value("id"), c.id);
        const QJsonObject error = answer.value("error").toObject();
        EXPECT_EQ(error.value("code").toInt(), -32600);
        EXPECT_EQ(error.value("message").toString(), QStringLiteral("Message too large"));
    }

    const QString modules = jayson_modules();
    if (modules.isEmpty())
        GTEST_SKIP() << "node, npm or the npm registry is not there: the library's check is skipped";
    QFile script(m_dir.filePath(QStringLiteral("batch.js")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(R"JS(
const jayson = require('jayson');
const client = jayson.client.tcp({host: '127.0.0.1', port: Number(process.argv[2]), delimiter: '\n\n'});
const pad = Array.from({length: 120000}, () => [0]);
const batch = [client.request('session.version', {pad}, 1), client.request('session.version', {pad}, 2)];
const timer = setTimeout(() => { console.log('not settled'); process.exit(3); }, 60000);
client.request(batch, (err, response) => {
  clearTimeout(timer);
  if (err) { console.log('error ' + err.message); process.exit(2); }
  const adapted = Object.assign({jsonrpc: '2.0'}, response);
  const valid = jayson.Utils.Response.isValidResponse(adapted, 2);
  console.log(JSON.stringify({valid, id: 'id' in response ? response.id : 'absent'}));
  process.exit(valid ? 0 : 1);
});
)JS");
    script.close();
    QProcess node;
    node.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), modules);
    node.setProcessEnvironment(env);
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")), {script.fileName(), QString::number(m_tcp_port)});
    ASSERT_TRUE(node.waitForFinished(90000));
    const QByteArray said = node.readAll();
    std::printf("jayson: %s", said.constData());
    EXPECT_EQ(node.exitCode(), 0) << said.toStdString();
    EXPECT_TRUE(said.contains(R"("valid":true,"id":null)")) << said.toStdString();
}
