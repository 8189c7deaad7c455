// Big dumps end to end: a version-3 node uploads dumps of millions of small records, as a traced
// request of a busy PHP application makes them, and the real orreryd processes them. What the daemon
// holds is read from /proc (its peak resident memory), the log from its file.

#include "ct_daemon.h"
#include "ct_uploads.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <iostream>

namespace {

using namespace cttest;
using namespace CT::Checkpoint;

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
qint64 statusKiB(qint64 pid, const char* field)
{
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : file_bytes(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A request of about `bytes` of DATA in 5-byte records, each a SAPI_FLUSH node of the processed
// trace: the smallest records that each make a node. `nodes` is how many there are.
std::string flushes(uint32_t id, qint64 bytes, qint64* nodes = nullptr)
{
    CtTest::DumpWriter w(false);
    const QByteArray startup = w.record(STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0).encode();
    const QByteArray shutdown = w.record(SHUTDOWN).time(1700000001, 0).encode();
    const QByteArray flush = w.record(SAPI_FLUSH).u8(0).encode();
    const qint64 count = (bytes - startup.size() - shutdown.size()) / flush.size();
    if (nodes)
        *nodes = count;
    return bulk_dump(id, startup, flush, count, shutdown).toStdString();
}

class CtBigDump : public CtDaemon
{
protected:
    zmq::context_t nodes;

    // Uploads one request as a node does; its id once every call was acknowledged.
    std::optional<int64_t> upload(const std::function<std::string(uint32_t)>& dump)
    {
        nodesim::RpcNode node(nodes, daemon.endpoint(), 120000);
        if (!node.connect("web1", "host1").isOk())
            return std::nullopt;
        return uploadTracedRequest(node, dump);
    }

    // The daemon answers a user and processes a small trace of another request.
    void expectServing()
    {
        ASSERT_EQ(daemon.process.state(), QProcess::Running) << daemon.output.toStdString();
        const QJsonObject reply = client.call("conf.get", QJsonObject{{"ns", "codetracing"}, {"key", "functions"}});
        EXPECT_TRUE(reply.contains("result")) << QJsonDocument(reply).toJson().toStdString();
        const auto small = upload([](uint32_t id) { return nodesim::fixtureDump(id); });
        ASSERT_TRUE(small);
        EXPECT_TRUE(waitStatus(*small, 3)) << daemon.log().right(4000).toStdString();
    }
};

TEST_F(CtBigDump, ADumpOfMillionsOfSmallRecordsTakesLittleMemory)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const qint64 size = qint64(128) << 20;
    qint64 last = 0;
    const auto id = upload([&](uint32_t rid) { return flushes(rid, size, &last); });
    ASSERT_TRUE(id);
    QElapsedTimer processing;
    processing.start();
    // Some 26 million nodes, at the lowest priority.
    ASSERT_TRUE(waitFor([&] { return status(*id) == 3; }, 600000)) << daemon.log().right(4000).toStdString();
    const qint64 ms = processing.elapsed();
    const qint64 peak = statusKiB(daemon.process.processId(), "VmHWM");
    RecordProperty("processing_ms", int(ms));
    RecordProperty("peak_rss_kib", int(peak));
    std::cout << "128 MiB dump of 5-byte records: peak RSS " << peak / 1024 << " MiB, processed in " << ms << " ms ("
              << ms / 128 << " ms/MiB)" << std::endl;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 400 * 1024) << "peak resident memory " << peak << " KiB";
    // The last of the 26 million nodes closes the trace.
    QFile json(jsonPath(*id));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    ASSERT_TRUE(json.seek(json.size() - 64));
    EXPECT_TRUE(json.readAll().endsWith(QStringLiteral("{\"id\":%1,\"name\":\"SAPI_FLUSH\",\"parent_id\":0}],\"fn\":[]}")
                                            .arg(last).toUtf8()));
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST_F(CtBigDump, ADumpUnderATightAddressSpaceLimitLeavesTheDaemonServing)
{
    // 2 GiB of address space for the whole daemon, and a dump within every bound of the intake.
    daemon.process.setChildProcessModifier([] {
        const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
        ::setrlimit(RLIMIT_AS, &limit);
    });
    daemon.directives << QStringLiteral("codetracing.max_pending_size=512");
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const auto id = upload([](uint32_t rid) { return flushes(rid, qint64(256) << 20); });
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitFor([&] { return status(*id) == 3 || daemon.process.state() != QProcess::Running; }, 600000))
        << daemon.log().right(4000).toStdString();
    expectServing();
    EXPECT_EQ(status(*id), 3);
    std::cout << "256 MiB dump under a 2 GiB address-space limit: peak RSS "
              << statusKiB(daemon.process.processId(), "VmHWM") / 1024 << " MiB" << std::endl;
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

TEST_F(CtBigDump, InvalidRecordsOfADumpAreToldInOneLine)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const qint64 before = QFileInfo(daemon.logPath()).size();
    const auto id = upload([](uint32_t rid) {
        CtTest::DumpWriter w(false);
        const QByteArray startup = w.record(STARTUP).time(1700000000, 0).ref(0).ref(0).ref(0).ref(0).encode();
        return bulk_dump(rid, startup, w.record(18).encode(), (qint64(32) << 20) / 4, {}).toStdString();
    });
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitStatus(*id, 3)) << daemon.log().right(4000).toStdString();
    const qint64 grown = QFileInfo(daemon.logPath()).size() - before;
    RecordProperty("log_bytes", int(grown));
    std::cout << "32 MiB dump of 4-byte invalid records: the log grew by " << grown << " bytes" << std::endl;
    EXPECT_LT(grown, 100 * 1000);
    EXPECT_EQ(daemon.logCount(QStringLiteral("Invalid Code Trace checkpoint type 18 at byte 84 of the Code Trace dump "
                                             "file %1 (request ID %2), 8388608 invalid records in this dump")
                                  .arg(dumpPath(*id))
                                  .arg(*id)),
              1);
    expectServing();
}

} // namespace
