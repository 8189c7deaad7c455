// Big dumps end to end: a version-3 node uploads dumps of millions of small records, as a traced
// request of a busy PHP application makes them, and the real orreryd processes them. What the daemon
// holds is read from /proc (its peak resident memory), the log from its file.

#include "ct_daemon.h"
#include "ct_uploads.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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

// The old processing held the whole dump and 24 bytes of outline for each node: some 7 times a dump
// of 5-byte records. The bound leaves the streaming walk twice the dump above what the daemon held
// before the upload, which also covers the upload itself passing through the node link.
TEST_F(CtBigDump, ADumpOfMillionsOfSmallRecordsTakesLittleMemory)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    const qint64 before = statusKiB(pid, "VmRSS");
    const qint64 size = qint64(16) << 20;
    qint64 last = 0;
    const auto id = upload([&](uint32_t rid) { return flushes(rid, size, &last); });
    ASSERT_TRUE(id);
    QElapsedTimer processing;
    processing.start();
    // Some 3.3 million nodes, at the lowest priority.
    ASSERT_TRUE(waitStatus(*id, 3)) << daemon.log().right(4000).toStdString();
    const qint64 ms = processing.elapsed();
    const qint64 peak = statusKiB(pid, "VmHWM");
    RecordProperty("processing_ms", int(ms));
    RecordProperty("peak_rss_kib", int(peak));
    std::cout << "16 MiB dump of 5-byte records: RSS " << before / 1024 << " MiB before the upload, peak "
              << peak / 1024 << " MiB, processed in " << ms << " ms" << std::endl;
    ASSERT_GT(before, 0);
    EXPECT_LT(peak, before + 2 * size / 1024) << "peak resident memory " << peak << " KiB, " << before
                                              << " KiB before the upload";
    // The last of the nodes closes the trace.
    QFile json(jsonPath(*id));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    ASSERT_TRUE(json.seek(json.size() - 64));
    EXPECT_TRUE(json.readAll().endsWith(QStringLiteral("{\"id\":%1,\"name\":\"SAPI_FLUSH\",\"parent_id\":0}],\"fn\":[]}")
                                            .arg(last).toUtf8()));
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// The daemon's address space is bounded once it is up, at what it then takes and three times the
// dump: the upload, the mapped dump and the walk fit in that, the old processing (the dump loaded,
// then its outline grown to some 5 times the dump) did not and ran out of memory.
TEST_F(CtBigDump, ADumpUnderATightAddressSpaceLimitLeavesTheDaemonServing)
{
    // glibc reserves 64 MiB of address space for the malloc arena of each thread that allocates,
    // whatever it then uses: the node link's threads would take the bound in such steps. One arena
    // makes the address space follow what is allocated.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("1"));
    daemon.process.setProcessEnvironment(environment);
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const qint64 pid = daemon.process.processId();
    const qint64 size = qint64(24) << 20;
    const qint64 vmsize = statusKiB(pid, "VmSize");
    ASSERT_GT(vmsize, 0);
    const rlimit limit{rlim_t(vmsize * 1024 + 3 * size), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    const auto id = upload([&](uint32_t rid) { return flushes(rid, size); });
    ASSERT_TRUE(id);
    // A dump that failed for want of memory is marked failed: its failure is logged.
    ASSERT_TRUE(waitFor(
        [&] {
            return status(*id) == 3 || daemon.process.state() != QProcess::Running ||
                   daemon.log().contains(QStringLiteral("is marked failed"));
        },
        180000));
    expectServing();
    EXPECT_EQ(status(*id), 3) << daemon.log().right(4000).toStdString();
    std::cout << "24 MiB dump under an address-space limit of " << vmsize / 1024 << " MiB + 72 MiB: VmPeak "
              << statusKiB(pid, "VmPeak") / 1024 << " MiB, peak RSS " << statusKiB(pid, "VmHWM") / 1024 << " MiB"
              << std::endl;
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// A million records that are no checkpoint: the old processing wrote a line for each, some 27 times
// the dump in log.
TEST_F(CtBigDump, InvalidRecordsOfADumpAreToldInOneLine)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const qint64 before = QFileInfo(daemon.logPath()).size();
    const auto id = upload([](uint32_t rid) {
        CtTest::DumpWriter w(false);
        const QByteArray startup = w.record(STARTUP).time(1700000000, 0).ref(0).ref(0).ref(0).ref(0).encode();
        return bulk_dump(rid, startup, w.record(18).encode(), (qint64(4) << 20) / 4, {}).toStdString();
    });
    ASSERT_TRUE(id);
    QElapsedTimer processing;
    processing.start();
    ASSERT_TRUE(waitStatus(*id, 3)) << daemon.log().right(4000).toStdString();
    const qint64 ms = processing.elapsed();
    const qint64 grown = QFileInfo(daemon.logPath()).size() - before;
    RecordProperty("log_bytes", int(grown));
    std::cout << "4 MiB dump of 4-byte invalid records: the log grew by " << grown << " bytes, processed in " << ms
              << " ms" << std::endl;
    EXPECT_LT(grown, 100 * 1000);
    EXPECT_EQ(daemon.logCount(QStringLiteral("Invalid Code Trace checkpoint type 18 at byte 84 of the Code Trace dump "
                                             "file %1 (request ID %2), 1048576 invalid records in this dump")
                                  .arg(dumpPath(*id))
                                  .arg(*id)),
              1);
    expectServing();
}

} // namespace
