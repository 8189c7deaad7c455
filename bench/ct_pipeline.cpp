// Code-tracing throughput: simulated version-3 nodes upload whole traced requests (dumps of the
// code-trace tests' writer with the given number of records) through orreryd (node link, sessions,
// local socket, configuration store, code tracing) on SQLite; the figure is dumps processed per
// second, from the first upload to the last row that turned processed (SQLite in WAL mode, so that
// reads never wait for a commit). The floor, in the same run,
// is the code-trace library alone making the same JSON (the dump read, its tree, the whole
// document's compact text) for the same dump, one after another on one thread at the processing
// thread's nice value (19), so that other load on the machine weighs on both alike. Meanwhile a
// local-socket client calls conf.id in a loop; its longest round trip is printed, beside the longest
// of the idle daemon. At 1e2 and 1e4 records.
//   ct_pipeline [-n nodes (4)] [-c dumps per node and size (100 at 1e2, 20 at 1e4)] [-v]

#include "bench_options.h"
#include "ct_checkpoint.h"
#include "ct_dump_writer.h"
#include "ct_file.h"
#include "ct_storage.h"
#include "node_sim_rpc.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace CT::Checkpoint;

// -v: the daemon logs at debug level into a folder that is kept.
bool g_verbose = false;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A request of about `records` records: calls with arguments and returns, in a startup and shutdown.
CtTest::DumpWriter request(long records)
{
    CtTest::DumpWriter w(false);
    const uint64_t file = w.string("/srv/www/app/src/Controller/CheckoutController.php");
    const uint64_t fn = w.function("render", 2, w.string("render"), 0, 0, file, 40);
    w.add(w.record(STARTUP).time(1700000000, 0).memory(4 << 20).file(file, 1).ref(w.string("https://shop.example/"))
              .ref(w.string("/")).ref(w.string("shop.example")).ref(w.string("GET")));
    for (long i = 0; 2 * i + 2 < records; ++i) {
        const uint64_t call = w.add(w.record(FUNCTION_CALL).time(1700000000, int32_t(2 * i)).memory(4 << 20).file(file, 41)
                                        .ref(fn).u32(2).value(CtTest::V::str("item-" + QByteArray::number(qlonglong(i))))
                                        .value(CtTest::V::lng(i)));
        w.add(w.record(FUNCTION_RETURN).time(1700000000, int32_t(2 * i + 1)).memory(4 << 20).ref(call)
                  .value(CtTest::V::str("<li>rendered</li>")));
    }
    w.add(w.record(SHUTDOWN).time(1700000001, 0));
    return w;
}

class Daemon
{
public:
    Daemon()
    {
        const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
        const QString ext = build + QStringLiteral("/lib/orrery/extensions/");
        port = freePort();
        QDir().mkpath(dir.filePath("traces"));
        QFile config(dir.filePath("orreryd.ini"));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("orreryd.cache_dir=%1\norreryd.tmp_dir=%1\norreryd.database.path=%1\n"
                                    "orreryd.log_verbosity_level=%4\norreryd.daemon_uri=tcp://127.0.0.1:%2\n"
                                    "orreryd.daemon_pub_uri=tcp://127.0.0.1:%3\norreryd.socket.listen=%1/orreryd.sock\n"
                                    "orreryd.database.journal_mode=wal\n"
                                    "orreryd.codetracing.path=%1/traces\norreryd.codetracing.history_traces=0\n"
                                    "orreryd.codetracing.history_time=0\norreryd.codetracing.history_size=0\n")
                         .arg(dir.path())
                         .arg(port)
                         .arg(freePort())
                         .arg(g_verbose ? 4 : 1)
                         .toUtf8());
        if (g_verbose) {
            dir.setAutoRemove(false);
            std::printf("  daemon log: %s\n", qPrintable(dir.filePath("orreryd.log")));
        }
        config.close();
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        QStringList args{"-c", dir.filePath("orreryd.ini"), "-l", dir.filePath("orreryd.log")};
        for (const char* plugin : {"ox_conf", "ox_sess", "ox_zmq", "ox_sock", "ox_ct"})
            args << "-e" << ext + QLatin1String(plugin) + ".so";
        process.start(build + "/bin/orreryd", args);
        process.waitForStarted();
        for (int i = 0; i < 200 && !QFile::exists(dir.filePath("orreryd.sock")); ++i)
            QThread::msleep(50);
        QThread::msleep(200);
    }
    ~Daemon()
    {
        process.terminate();
        if (!process.waitForFinished(30000))
            process.kill();
    }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }

    // Rows that turned processed.
    long processed()
    {
        if (!db.isValid()) {
            db = QSqlDatabase::addDatabase("QSQLITE", QStringLiteral("ct-bench-%1").arg(quintptr(this)));
            db.setDatabaseName(dir.filePath("codetracing.db"));
            db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=5000");
            db.open();
        }
        QSqlQuery q(db);
        return q.exec("SELECT COUNT(*) FROM codetracing_traces WHERE status=3") && q.next() ? q.value(0).toLongLong() : 0;
    }

    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QSqlDatabase db;
};

QByteArray readLine(QLocalSocket& s)
{
    while (!s.canReadLine() && s.waitForReadyRead(10000)) {
    }
    return s.readLine();
}

// conf.id round trips on the local socket until told to stop; the longest, in milliseconds.
void roundTrips(const QString& path, std::atomic<bool>& stop, std::atomic<double>& longest, std::atomic<long>& calls)
{
    QLocalSocket client;
    client.connectToServer(path);
    if (!client.waitForConnected(5000) || !readLine(client).startsWith("READY"))
        return;
    client.write("IDENT bench\n");
    readLine(client);
    client.write("JSONRPC\n");
    readLine(client);
    for (int id = 1; !stop; ++id) {
        const auto begin = Clock::now();
        client.write(QStringLiteral(R"({"id": %1, "method": "conf.id"})").arg(id).toUtf8() + "\n\n");
        while (readLine(client) != "\n" && client.state() == QLocalSocket::ConnectedState) {
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (ms > longest)
            longest = ms;
        ++calls;
        QThread::msleep(5);
    }
}

double libraryRate(const CtTest::DumpWriter& writer, int count);

struct Figures {
    double dumpsPerSecond = 0;
    double longestMs = 0;
    long calls = 0;
    bool complete = false;
};

Figures pipeline(const CtTest::DumpWriter& writer, int nodes, int perNode, double* idleMs)
{
    Daemon daemon;
    {
        std::atomic<bool> quiet{false};
        std::atomic<double> idle{0};
        std::atomic<long> idleCalls{0};
        std::thread probe(roundTrips, daemon.dir.filePath("orreryd.sock"), std::ref(quiet), std::ref(idle),
                          std::ref(idleCalls));
        QThread::msleep(1000);
        quiet = true;
        probe.join();
        *idleMs = idle;
    }
    std::atomic<bool> stop{false};
    std::atomic<double> longest{0};
    std::atomic<long> calls{0};
    std::thread client(roundTrips, daemon.dir.filePath("orreryd.sock"), std::ref(stop), std::ref(longest), std::ref(calls));
    zmq::context_t context;
    std::atomic<bool> failed{false};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int n = 0; n < nodes; ++n) {
        threads.emplace_back([&, n] {
            nodesim::RpcNode node(context, daemon.endpoint(), 30000);
            if (!node.connect("bench-" + std::to_string(n), "bench").isOk()) {
                failed = true;
                return;
            }
            for (int i = 0; i < perNode; ++i) {
                const auto id = node.getRequestId();
                if (!id || !node.rinit(*id).isOk() || !node.notify(nodesim::rinitNotification(*id)).isOk()) {
                    failed = true;
                    return;
                }
                const std::string dump = writer.dump(0, uint32_t(*id)).toStdString();
                for (const nodesim::RpcCall& call : nodesim::codeTraceCalls(*id, dump))
                    if (!node.call(call).isOk())
                        failed = true;
                if (!node.notify(nodesim::rshutdownNotification(*id)).isOk() || !node.rshutdown(*id).isOk())
                    failed = true;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const long total = long(nodes) * perNode;
    Figures f;
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    while (daemon.processed() < total && Clock::now() < deadline)
        QThread::msleep(10);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stop = true;
    client.join();
    f.complete = !failed && daemon.processed() == total;
    f.dumpsPerSecond = double(total) / seconds;
    f.longestMs = longest;
    f.calls = calls;
    return f;
}

// The library alone: the same dump read, built and rendered as the whole document, `count` times,
// on a thread of the processing thread's nice value.
double library(const CtTest::DumpWriter& writer, int count)
{
    double rate = 0;
    std::thread worker([&] {
        ::setpriority(PRIO_PROCESS, 0, 19);
        rate = libraryRate(writer, count);
    });
    worker.join();
    return rate;
}

double libraryRate(const CtTest::DumpWriter& writer, int count)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("1.dump");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(writer.dump(0, 1));
    f.close();
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        CT::File file(path);
        if (!file.open())
            return 0;
        CT::Storage storage;
        CT::File::Iterator it(file);
        while (it.next())
            if (const auto checkpoint = create(it, &storage))
                storage.add(checkpoint);
        if (storage.toJsonDocument().toJson(QJsonDocument::Compact).isEmpty())
            return 0;
    }
    return double(count) / std::chrono::duration<double>(Clock::now() - begin).count();
}

} // namespace

int main(int argc, char** argv)
{
    int nodes = 4;
    int perNode = 0;
    benchopt::parse(argc, argv, "usage: ct_pipeline [-n nodes (4)] [-c dumps per node and size (100 at 1e2, 20 at 1e4)] [-v]",
                    {benchopt::integer("-n", nodes), benchopt::integer("-c", perNode), benchopt::flag("-v", g_verbose)});
    QCoreApplication app(argc, argv);
    bool ok = true;
    for (const long records : {100L, 10000L}) {
        const CtTest::DumpWriter writer = request(records);
        const int count = perNode > 0 ? perNode : (records <= 100 ? 100 : 20);
        const double floor = library(writer, nodes * count);
        double idleMs = 0;
        const Figures f = pipeline(writer, nodes, count, &idleMs);
        const double ratio = floor > 0 ? f.dumpsPerSecond / floor : 0;
        std::printf("records: %ld, dump: %.1f KiB, %d nodes x %d dumps%s\n", records, writer.dump().size() / 1024.0, nodes,
                    count, f.complete ? "" : " (INCOMPLETE)");
        std::printf("  orreryd, uploaded to processed:   %9.1f dumps/s\n", f.dumpsPerSecond);
        std::printf("  the library alone making the JSON: %8.1f dumps/s  ratio %.3f%s\n", floor, ratio,
                    records >= 10000 ? " (target >= 0.7)" : "");
        std::printf("  longest local-socket round trip meanwhile: %.1f ms (%ld calls); idle daemon: %.1f ms\n",
                    f.longestMs, f.calls, idleMs);
        ok = ok && f.complete && (records < 10000 || ratio >= 0.7);
    }
    return ok ? 0 : 1;
}
