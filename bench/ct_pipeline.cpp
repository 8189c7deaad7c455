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
// With --faults, on a PostgreSQL server of the bench's own (tests/services): the nodes upload 1e2
// records a dump for --kill-s seconds three times: without faults (the floor), while every session
// of the daemon is terminated every --kill-ms, and across --restarts restarts of the server. The
// figures: dumps acknowledged to the nodes, those stored with their file and row, without a row,
// refused at the header, given up, stored twice; acknowledged dumps per second and the ratio to
// the run without faults.
// --kill-ms 0 and --restarts 0 leave their run out.
//   ct_pipeline --faults [-n nodes (4)] [--kill-ms 500] [--kill-s 24] [--restarts 3] [-v]
// With --big: one node uploads a dump of --mib MiB (128) of 5-byte records (a node of the trace each,
// the smallest there are) and the daemon processes it; then one of twice that size with the daemon's
// address space bounded at 2 GiB. The figures: the time from upload to processed against the bare
// read of the same dump (mapped, every byte summed) at the same nice value, and the daemon's peak
// resident memory against what it held before the upload.
//   ct_pipeline --big [--mib 128] [-v]

#include "../tests/orrery/ext/ox_ct/ct_uploads.h"
#include "../tests/orrery/libs/vdb/vdb_private_server.h"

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
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <sys/mman.h>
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
    // `directives` (without "orreryd.") come after the bench's own.
    explicit Daemon(const QStringList& directives = {})
    {
        const QString ext = QStringLiteral(ORRERY_BENCH_BUILD_DIR "/lib/orrery/extensions/");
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
        for (const QString& directive : directives)
            config.write("orreryd." + directive.toUtf8() + "\n");
        if (g_verbose) {
            dir.setAutoRemove(false);
            std::printf("  daemon log: %s\n", qPrintable(dir.filePath("orreryd.log")));
        }
        config.close();
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        for (const char* plugin : {"ox_conf", "ox_sess", "ox_zmq", "ox_sock", "ox_ct"})
            arguments << "-e" << ext + QLatin1String(plugin) + ".so";
        start();
    }
    ~Daemon()
    {
        stop();
        const QString name = db.connectionName();
        db = QSqlDatabase();
        if (!name.isEmpty())
            QSqlDatabase::removeDatabase(name);
    }
    void start()
    {
        process.start(QStringLiteral(ORRERY_BENCH_BUILD_DIR) + "/bin/orreryd", arguments);
        process.waitForStarted();
        for (int i = 0; i < 200 && !QFile::exists(dir.filePath("orreryd.sock")); ++i)
            QThread::msleep(50);
        QThread::msleep(200);
    }
    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(30000))
            process.kill();
    }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    QString log() const
    {
        QFile file(dir.filePath("orreryd.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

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
    QStringList arguments{"-c", dir.filePath("orreryd.ini"), "-l", dir.filePath("orreryd.log")};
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
    cttest::Uploads uploads;
    const std::atomic<bool> never{false};
    for (int n = 0; n < nodes; ++n)
        threads.emplace_back([&, n] {
            uploads.node(context, daemon.endpoint(), "bench-" + std::to_string(n), never,
                         [&](uint32_t id) { return writer.dump(0, id).toStdString(); }, perNode);
        });
    for (auto& t : threads)
        t.join();
    failed = uploads.refused > 0;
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

// ---- Faults: code traces across lost connections, on a PostgreSQL server of the bench's own ----

struct FaultFigures {
    long acknowledged = 0;
    long stored = 0;       // with their row and their file
    long withoutRow = 0;   // acknowledged, and no row
    long withoutFile = 0;  // a row, and no file (or another file)
    long refusedAtHeader = 0;
    long givenUp = 0;      // counted by the database thread as not stored
    long dropped = 0;      // refused by the database thread's full queue
    long failed = 0;       // refused by the catalogue for good, or without their request's start
    long storedTwice = 0;  // refused by the catalogue as a trace stored already
    long leftovers = 0;    // files in the trace folder that no row names
    long afterStart = -1;  // stored with file and row once the daemon started again (when some were not)
    long faults = 0;       // sessions terminated, or restarts
    double perSecond = 0;  // acknowledged dumps per second of upload
    bool ok() const
    {
        return acknowledged > 0 && stored == acknowledged && refusedAtHeader == 0 && givenUp == 0 && dropped == 0 &&
               failed == 0 && storedTwice == 0 && leftovers == 0;
    }
};

// The nodes upload for `seconds` while `fault` runs on a thread of its own (until the stop flag);
// then the catalogue is given until every acknowledged dump is processed, or a minute without
// progress.
FaultFigures faultRun(vdbtest::PrivateServer& server, int nodes, int seconds,
                      const std::function<long(const QString& prefix, const std::atomic<bool>& stop)>& fault)
{
    static int runs = 0;
    const QString prefix = QStringLiteral("ctbench_%1").arg(++runs);
    auto value = [&](const char* key) { return server.settings.value(QStringLiteral("ORRERY_TEST_PG_") + QLatin1String(key)); };
    Daemon daemon({QStringLiteral("database.type=psql"), QStringLiteral("database.sslmode=disable"),
                   QStringLiteral("database.hostname=") + value("HOST"), QStringLiteral("database.port=") + value("PORT"),
                   QStringLiteral("database.username=") + value("USER"),
                   QStringLiteral("database.password=") + value("PASSWORD"),
                   QStringLiteral("database.dbname=") + value("DB"), QStringLiteral("database_prefix=") + prefix,
                   // Names the daemon's sessions, so that only they are terminated.
                   QStringLiteral("database.connect_options=application_name=") + prefix});
    const CtTest::DumpWriter writer = request(100);
    zmq::context_t context;
    cttest::Uploads uploads;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < nodes; ++n)
        threads.emplace_back([&, n] {
            uploads.node(context, daemon.endpoint(), "bench-" + std::to_string(n), stop,
                         [&](uint32_t id) { return writer.dump(0, id).toStdString(); });
        });
    FaultFigures f;
    std::thread faults([&] { f.faults = fault(prefix, stop); });
    QThread::sleep(seconds);
    stop = true;
    for (auto& t : threads)
        t.join();
    faults.join();
    f.acknowledged = long(uploads.acknowledged.size());
    f.perSecond = double(f.acknowledged) / seconds;

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), prefix);
    db.setHostName(value("HOST"));
    db.setPort(value("PORT").toInt());
    db.setUserName(value("USER"));
    db.setPassword(value("PASSWORD"));
    db.setDatabaseName(value("DB"));
    const QString table = prefix + QStringLiteral("_codetracing_traces");
    auto processed = [&] {
        if (!db.isOpen())
            db.open();
        QSqlQuery q(db);
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE status=3").arg(table)) && q.next()
                   ? q.value(0).toLongLong()
                   : -1;
    };
    auto settle = [&] {
        QElapsedTimer still;
        still.start();
        for (long last = -1; still.elapsed() < 60000;) {
            const long now = processed();
            if (now == f.acknowledged)
                break;
            if (now != last)
                still.restart();
            last = now;
            QThread::msleep(100);
        }
    };
    QHash<qint64, QString> rows;
    // The acknowledged dumps stored with their row and file; the others counted.
    auto count = [&](long* withoutRow, long* withoutFile) {
        rows.clear();
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT request_id, filename FROM %1").arg(table));
        while (q.next())
            rows.insert(q.value(0).toLongLong(), q.value(1).toString());
        long stored = 0;
        for (const int64_t id : std::as_const(uploads.acknowledged)) {
            const auto row = rows.constFind(id);
            if (row == rows.cend())
                ++*withoutRow;
            else if (*row != daemon.dir.filePath(QStringLiteral("traces/%1.dump").arg(id)) || !QFile::exists(*row))
                ++*withoutFile;
            else
                ++stored;
        }
        return stored;
    };
    settle();
    f.stored = count(&f.withoutRow, &f.withoutFile);
    QSet<QString> named;
    for (const QString& file : std::as_const(rows))
        named.insert(file);
    for (const QFileInfo& file : QDir(daemon.dir.filePath("traces")).entryInfoList({"*.dump", "*.dump.part"}, QDir::Files))
        f.leftovers += !named.contains(file.filePath());
    const QStringList log = daemon.log().split(QLatin1Char('\n'));
    f.refusedAtHeader = log.filter(QStringLiteral("Code Trace header for the request with ID")).filter("refused").size();
    f.storedTwice = log.filter(QStringLiteral("a trace with this ID is stored")).size();
    f.failed = log.filter(QStringLiteral("Failed to store Code Trace")).size() +
               log.filter(QStringLiteral("No PHP request with the ID")).size();
    static const QRegularExpression givenUp(QStringLiteral("(\\d+) Code Trace catalogue not stored"));
    static const QRegularExpression dropped(QStringLiteral("storage queue of Code Trace catalogue is full \\(\\d+ items\\); (\\d+) dropped"));
    for (const QString& line : log) {
        if (const QRegularExpressionMatch m = givenUp.match(line); m.hasMatch())
            f.givenUp += m.captured(1).toLong();
        if (const QRegularExpressionMatch m = dropped.match(line); m.hasMatch())
            f.dropped += m.captured(1).toLong();
    }
    // A dump that a stop or a crash left without its row is catalogued at the next start.
    if (f.stored < f.acknowledged) {
        daemon.stop();
        daemon.start();
        settle();
        long withoutRow = 0, withoutFile = 0;
        f.afterStart = count(&withoutRow, &withoutFile);
    }
    {
        QSqlQuery drop(db);
        if (drop.exec(QStringLiteral("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() AND tablename "
                                     "LIKE '%1\\_%'").arg(prefix))) {
            QStringList tables;
            while (drop.next())
                tables << drop.value(0).toString();
            for (const QString& t : std::as_const(tables))
                QSqlQuery(db).exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(t));
        }
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(prefix);
    return f;
}

void printFaults(const char* what, const FaultFigures& f, double floor)
{
    std::printf("  %s\n    %ld acknowledged, %ld stored with file and row, %ld without a row, %ld without their file, "
                "%ld refused at the header, %ld given up, %ld dropped by a full queue, %ld failed, %ld stored twice, "
                "%ld files left over\n"
                "    %.1f dumps/s acknowledged%s",
                what, f.acknowledged, f.stored, f.withoutRow, f.withoutFile, f.refusedAtHeader, f.givenUp, f.dropped,
                f.failed, f.storedTwice, f.leftovers, f.perSecond, f.ok() ? "" : "  (NOT ALL STORED)");
    if (floor > 0)
        std::printf(", without faults %.1f dumps/s, ratio %.3f", floor, f.perSecond / floor);
    std::printf("\n");
    if (f.afterStart >= 0)
        std::printf("    after the daemon's next start: %ld of them stored with file and row\n", f.afterStart);
}

// Every `ms`, until the stop, every session of the daemon whose tables start with `prefix`; the
// number terminated.
long terminateSessions(vdbtest::PrivateServer& server, const QString& prefix, int ms, const std::atomic<bool>& stop)
{
    long terminated = 0;
    const QString name = prefix + QStringLiteral("-killer");
    {
        QSqlDatabase killer = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        auto value = [&](const char* key) { return server.settings.value(QStringLiteral("ORRERY_TEST_PG_") + QLatin1String(key)); };
        killer.setHostName(value("HOST"));
        killer.setPort(value("PORT").toInt());
        killer.setUserName(value("USER"));
        killer.setPassword(value("PASSWORD"));
        killer.setDatabaseName(value("DB"));
        killer.open();
        while (!stop) {
            QSqlQuery q(killer);
            if (q.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                      "application_name = '%1'").arg(prefix)) && q.next())
                terminated += q.value(0).toLongLong();
            QThread::msleep(ms);
        }
    }
    QSqlDatabase::removeDatabase(name);
    return terminated;
}

// `restarts` restarts of the server, evenly spread over `seconds`; the number done before the stop.
long restartServer(vdbtest::PrivateServer& server, int seconds, int restarts, const std::atomic<bool>& stop)
{
    long done = 0;
    const int gapMs = seconds * 1000 / (restarts + 1);
    for (int r = 0; r < restarts && !stop; ++r) {
        QElapsedTimer gap;
        gap.start();
        while (gap.elapsed() < gapMs && !stop)
            QThread::msleep(50);
        done += (!stop && server.restart()) ? 1 : 0;
    }
    return done;
}

int faultsMain(int nodes, int killMs, int killSeconds, int restarts)
{
    vdbtest::PrivateServer server;
    if (!server.start(VDb::Type::Psql)) {
        std::printf("no PostgreSQL server could be started (tests/services/start.sh)\n");
        return 1;
    }
    std::printf("faults on PostgreSQL, %d nodes, dumps of 1e2 records, %d s each:\n", nodes, killSeconds);
    const FaultFigures floor = faultRun(server, nodes, killSeconds, [](const QString&, const std::atomic<bool>&) { return 0L; });
    printFaults("without faults", floor, 0);
    bool ok = floor.ok();
    if (killMs > 0) {
        const FaultFigures killed =
            faultRun(server, nodes, killSeconds, [&](const QString& prefix, const std::atomic<bool>& stop) {
                return terminateSessions(server, prefix, killMs, stop);
            });
        printFaults(
            qPrintable(QStringLiteral("sessions terminated every %1 ms (%2 terminations)").arg(killMs).arg(killed.faults)),
            killed, floor.perSecond);
        ok = ok && killed.ok();
    }
    if (restarts > 0) {
        const FaultFigures restarted = faultRun(server, nodes, killSeconds, [&](const QString&, const std::atomic<bool>& stop) {
            return restartServer(server, killSeconds, restarts, stop);
        });
        printFaults(qPrintable(QStringLiteral("%1 server restarts").arg(restarted.faults)), restarted, floor.perSecond);
        ok = ok && restarted.ok() && restarted.faults == restarts;
    }
    return ok ? 0 : 1;
}

// ---- Big dumps: millions of the smallest records through the daemon ----

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
qint64 statusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A request of `bytes` of DATA in SAPI_FLUSH records between a startup and a shutdown, laid out as
// the code-trace writer lays out a dump.
std::string flushDump(uint32_t id, qint64 bytes)
{
    CtTest::DumpWriter w(false);
    const QByteArray startup = w.record(STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0).encode();
    const QByteArray shutdown = w.record(SHUTDOWN).time(1700000001, 0).encode();
    const QByteArray flush = w.record(SAPI_FLUSH).u8(0).encode();
    const qint64 count = (bytes - startup.size() - shutdown.size()) / flush.size();
    const qint64 dataSize = startup.size() + count * flush.size() + shutdown.size();
    std::string dump;
    dump.reserve(size_t(36 + dataSize));
    auto be = [&dump](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            dump.push_back(char((v >> (8 * i)) & 0xff));
    };
    dump.append("CT\x01\x00", 4);
    be(id, 4);
    be(20230831, 4);
    be(uint64_t(dataSize), 4);
    be(0, 4);
    be(CtTest::DumpWriter::OrigData, 8);
    be(CtTest::DumpWriter::OrigAddData, 8);
    dump.append(startup.constData(), size_t(startup.size()));
    for (qint64 i = 0; i < count; ++i)
        dump.append(flush.constData(), size_t(flush.size()));
    dump.append(shutdown.constData(), size_t(shutdown.size()));
    return dump;
}

// The floor: the same dump mapped and every byte summed, on a thread at the processing thread's nice
// value; seconds, or -1.
double bareRead(const std::string& dump)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("1.dump"));
    if (!file.open(QIODevice::ReadWrite) || file.write(dump.data(), qint64(dump.size())) != qint64(dump.size()) ||
        !file.flush())
        return -1;
    double seconds = -1;
    std::thread worker([&] {
        ::setpriority(PRIO_PROCESS, 0, 19);
        const auto begin = Clock::now();
        void* at = ::mmap(nullptr, dump.size(), PROT_READ, MAP_PRIVATE, int(file.handle()), 0);
        if (at == MAP_FAILED)
            return;
        const auto* bytes = static_cast<const unsigned char*>(at);
        uint64_t sum = 0;
        for (size_t i = 0; i < dump.size(); ++i)
            sum += bytes[i];
        ::munmap(at, dump.size());
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (sum == 0)
            seconds = -1;
    });
    worker.join();
    return seconds;
}

// One dump of `mib` MiB through a daemon; with `limitGiB` above 0 the daemon's address space is bounded
// at that once it is up. True when the dump was processed and the daemon lived on.
bool bigRun(int mib, int limitGiB)
{
    Daemon daemon({QStringLiteral("codetracing.max_pending_size=%1").arg(std::max(256, 2 * mib))});
    const qint64 pid = daemon.process.processId();
    if (limitGiB > 0) {
        const rlimit limit{rlim_t(limitGiB) << 30, RLIM_INFINITY};
        if (::prlimit(pid_t(pid), RLIMIT_AS, &limit, nullptr) != 0) {
            std::printf("  the address-space limit could not be set\n");
            return false;
        }
    }
    const qint64 before = statusKiB(pid, "VmRSS");
    const std::string dump = flushDump(1, qint64(mib) << 20);
    zmq::context_t context;
    nodesim::RpcNode node(context, daemon.endpoint(), 600000);
    const auto begin = Clock::now();
    std::optional<int64_t> id;
    if (node.connect("bench", "bench").isOk())
        id = cttest::uploadTracedRequest(node, [&](uint32_t) { return dump; });
    const auto deadline = Clock::now() + std::chrono::seconds(3600);
    while (id && daemon.processed() < 1 && daemon.process.state() == QProcess::Running && Clock::now() < deadline)
        QThread::msleep(50);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const bool ok = id && daemon.processed() == 1 && daemon.process.state() == QProcess::Running;
    const qint64 peak = statusKiB(pid, "VmHWM");
    const double floor = bareRead(dump);
    std::printf("%d MiB dump of 5-byte records (%lld nodes)%s%s\n", mib, qlonglong((dump.size() - 36) / 5),
                limitGiB > 0 ? qPrintable(QStringLiteral(", address space bounded at %1 GiB").arg(limitGiB)) : "",
                ok ? "" : " (NOT PROCESSED)");
    std::printf("  orreryd, uploaded to processed: %9.2f s (%.0f ms/MiB)\n", seconds, seconds * 1000 / mib);
    std::printf("  bare read of the mapped dump:   %9.3f s  ratio %.0f\n", floor, floor > 0 ? seconds / floor : 0);
    std::printf("  orreryd peak RSS: %lld MiB, before the upload: %lld MiB, ratio %.2f; the dump: %d MiB\n",
                qlonglong(peak / 1024), qlonglong(before / 1024), before > 0 ? double(peak) / double(before) : 0, mib);
    std::fflush(stdout);
    return ok;
}

int bigMain(int mib)
{
    const bool plain = bigRun(mib, 0);
    const bool bounded = bigRun(2 * mib, 2);
    return plain && bounded ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int nodes = 4;
    int perNode = 0;
    bool faults = false;
    bool big = false;
    int mib = 128;
    int killMs = 500, killSeconds = 24, restarts = 3;
    benchopt::parse(argc, argv,
                    "usage: ct_pipeline [-n nodes (4)] [-c dumps per node and size (100 at 1e2, 20 at 1e4)] [-v]\n"
                    "       ct_pipeline --faults [-n nodes (4)] [--kill-ms 500] [--kill-s 24] [--restarts 3] [-v]\n"
                    "       ct_pipeline --big [--mib 128] [-v]",
                    {benchopt::integer("-n", nodes), benchopt::integer("-c", perNode), benchopt::flag("-v", g_verbose),
                     benchopt::flag("--faults", faults), benchopt::integer("--kill-ms", killMs, 0),
                     benchopt::integer("--kill-s", killSeconds), benchopt::integer("--restarts", restarts, 0),
                     benchopt::flag("--big", big), benchopt::integer("--mib", mib)});
    QCoreApplication app(argc, argv);
    if (faults)
        return faultsMain(nodes, killMs, killSeconds, restarts);
    if (big)
        return bigMain(mib);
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
