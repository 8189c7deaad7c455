// Code tracing end to end: the real orreryd with the session, socket, configuration-store,
// node-link and code-tracing plug-ins on SQLite, simulated PHP nodes of both protocols uploading
// real dumps, a client on the local socket, and the catalogue read from its file.

#include "ct_daemon.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

using namespace cttest;
using namespace CT::Checkpoint;

// A request of many calls: it takes the processing thread a while.
std::string busyDump(uint32_t id, int calls)
{
    CtTest::DumpWriter w(false);
    // The function is written once; its reference in fn is what each call record below points to.
    const uint64_t fn = w.function("work", 2, w.string("work"), 0, 0, w.string("/srv/app.php"), 7);
    w.add(w.record(STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0));
    for (int i = 0; i < calls; ++i) {
        // Each call gets its own argument text, and the reference kept here ties the return record
        // to its own call. The times interlock: with 3 calls they start at 0, 1 and 2 and return
        // at 1, 2 and 3, so a return carries the same time as the next call.
        const uint64_t call = w.add(w.record(FUNCTION_CALL).time(1700000000, i).ref(fn).u32(1)
                                        .value(CtTest::V::str("argument " + QByteArray::number(i))));
        w.add(w.record(FUNCTION_RETURN).time(1700000000, i + 1).ref(call).value(CtTest::V::lng(i)));
    }
    w.add(w.record(SHUTDOWN).time(1700000001, 0));
    return w.dump(0, id).toStdString();
}


// Both uploads are played before either is checked, so the daemon holds two requests from two
// kinds of node at once.
TEST_F(CtDaemon, BothProtocolsStoreAndProcessTheUpload)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    const auto replies = legacy.play(nodesim::fullRequest());
    ASSERT_TRUE(replies[0]);
    const int64_t first = replies[0]->requestId();
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto second = node.playRequest();
    ASSERT_TRUE(second);

    for (const int64_t id : {first, *second}) {
        // Processing runs on after the node has its replies, so the files and the row are read
        // only once the status has reached 3.
        ASSERT_TRUE(waitStatus(id, 3)) << daemon.log().toStdString();
        EXPECT_EQ(file_bytes(dumpPath(id)).toStdString(), nodesim::fixtureDump(uint32_t(id)));
        const QByteArray json = file_bytes(jsonPath(id));
        EXPECT_FALSE(json.isEmpty());
        // The expected JSON is made from the stored dump itself. The check for an empty file comes
        // first because two empty results would also compare equal.
        EXPECT_EQ(json, library_json(dumpPath(id)));
        // Catalogued with status 2 first, then processed.
        const QString log = daemon.log();
        const qsizetype stored = log.indexOf(QStringLiteral("Code Trace for the request with ID %1 stored").arg(id));
        const qsizetype saved = log.indexOf(QStringLiteral("Code Trace json file %1 saved").arg(jsonPath(id)));
        // indexOf gives -1 for a missing line, and any found position is greater than -1. Without
        // this check the order test below would pass when the "stored" line never came.
        EXPECT_GE(stored, 0);
        EXPECT_GT(saved, stored);
        EXPECT_EQ(scalar(QStringLiteral("SELECT processed_size FROM codetracing_traces WHERE request_id=%1").arg(id)).toLongLong(),
                  json.size());
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM codetracing_targets")).toInt(), 2) << "one URL per protocol";

    // The traced-function list: the shipped default, as users read it.
    const QJsonObject reply = client.call("conf.get", QJsonObject{{"ns", "codetracing"}, {"key", "functions"}});
    QFile shipped(OxZmqTest::buildDir() + QStringLiteral("/etc/default_traced_functions.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    // A reply without a result turns into an empty array through Qt's conversions instead of
    // crashing, so the comparison fails and the whole reply is printed.
    EXPECT_EQ(reply.value("result").toArray().at(0).toObject().value("value").toArray(),
              QJsonDocument::fromJson(shipped.readAll()).array())
        << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
    EXPECT_TRUE(daemon.log().contains("Orrery Code Tracing finalised"));
}

TEST_F(CtDaemon, EarlyEndsAndStraysLeaveNothing)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    // The upload stops short on purpose: the header comes twice, DATA once, and the request shuts
    // down with no ADD DATA. The last line uses an id that was never handed out.
    std::istringstream script("GET_REQUEST_ID\nRINIT\nRINIT_DATA\nCT_HEADER\nCT_HEADER\nCT_DATA\nRSHUTDOWN\n"
                              "CT_ADD_DATA id=424242\n");
    std::string error;
    // Even the refused messages must get a reply, so the refusals themselves are looked for in the
    // daemon's log.
    for (const auto& reply : legacy.play(nodesim::parseScript(script, &error)))
        EXPECT_TRUE(reply) << error;
    const int64_t id = legacy.currentRequestId();
    // The waits must come before the file checks: a missing file proves nothing while the daemon
    // is still working through the messages.
    ASSERT_TRUE(waitLog(QStringLiteral("Rolling back incomplete Code Trace dump file for the request with ID %1").arg(id)))
        << daemon.log().toStdString();
    EXPECT_TRUE(waitLog(QStringLiteral("Code Trace header for the request with ID %1 already received").arg(id)));
    // Data of a request that never started is refused at the node link and reaches nothing.
    EXPECT_TRUE(waitLog(QStringLiteral("Code Trace upload for the request with ID 424242 refused: Unknown request ID")));
    EXPECT_FALSE(QFile::exists(dumpPath(id)));
    // Counting the files of the folder also catches a leftover ".dump.part", which the check on
    // the final name would miss.
    EXPECT_EQ(QDir(traces()).entryList(QDir::Files).size(), 0);
}

TEST_F(CtDaemon, DirectivesArePrintedAndBadOnesStopTheStart)
{
    EXPECT_EQ(daemon.runToEnd({QStringLiteral("-C")}), 0) << daemon.output.toStdString();
    const QString expected = QStringLiteral("orreryd.codetracing.database_prefix='codetracing'\n"
                                            "orreryd.codetracing.path='%1'\n"
                                            "orreryd.codetracing.cleanup_frequency=10\n"
                                            "orreryd.codetracing.history_time=0\n"
                                            "orreryd.codetracing.history_traces=100\n"
                                            "orreryd.codetracing.history_size=500\n")
                                 .arg(traces());
    // The block is matched as one string, so the order of the directives counts as well as their
    // values.
    EXPECT_TRUE(daemon.output.contains(expected)) << daemon.output.toStdString();

    // A second daemon with the same plug-ins and one bad directive; -1 is the first integer below
    // the accepted range.
    OxZmqTest::DaemonRun bad;
    bad.plugins = daemon.plugins;
    bad.laterPlugins = daemon.laterPlugins;
    bad.directives << QStringLiteral("codetracing.history_size=-1");
    EXPECT_NE(bad.runToEnd(), 0);
    EXPECT_TRUE((bad.output + bad.log())
                    .contains("Invalid value '-1' for the directive 'codetracing.history_size': an integer from 0 to "
                              "2147483647 is expected"))
        << bad.output.toStdString();
}

TEST_F(CtDaemon, AStartRedoesWhatAKillInterrupted)
{
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    nodesim::RpcNode node(context, daemon.endpoint(), 30000);
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    const auto id = node.getRequestId();
    ASSERT_TRUE(id);
    ASSERT_TRUE(node.rinit(*id).isOk());
    ASSERT_TRUE(node.notify(nodesim::rinitNotification(*id)).isOk());
    // 100000 calls make 200000 call and return records, enough work for the kill below to land in
    // the middle of it.
    const std::string dump = busyDump(uint32_t(*id), 100000);
    for (const nodesim::RpcCall& call : nodesim::codeTraceCalls(*id, dump))
        ASSERT_TRUE(node.call(call).isOk());
    ASSERT_TRUE(waitLog(QStringLiteral("Processing Code Trace dump file %1").arg(dumpPath(*id))))
        << daemon.log().toStdString();
    // The status must still be 2 here. Had the processing already ended, the kill would interrupt
    // nothing and the test would prove nothing.
    ASSERT_EQ(status(*id), 2);
    ::kill(pid_t(daemon.process.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the daemon does no closing work. Its end is awaited before the
    // test changes the catalogue and the folder.
    daemon.process.waitForFinished();

    // Two more stored but unprocessed traces, planted with their dumps.
    for (const int64_t planted : {int64_t(900), int64_t(800)}) {
        QFile f(dumpPath(planted));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(nodesim::fixtureDump(uint32_t(planted))));
        // 900 goes in before 800, so the ascending order checked below cannot come from the order
        // of insertion. arg() fills the lowest number left, hence the time, %4, is passed last;
        // milliseconds times 1000 give microseconds. The result is not checked: a failed insert
        // shows up later, when the trace never reaches status 3.
        scalar(QStringLiteral("INSERT INTO codetracing_traces (request_id, dump_reason, target_id, node_id, time_usec, "
                              "status, filename, size) VALUES (%1, 2, 1, 1, %4, 2, '%2', %3)")
                   .arg(planted)
                   .arg(dumpPath(planted))
                   .arg(f.size())
                   .arg(QDateTime::currentMSecsSinceEpoch() * 1000));
    }
    // The log carries on across starts; its length so far lets the order check look at the second
    // run alone.
    const QString before = daemon.log();
    client.close();
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    for (const int64_t done : {*id, int64_t(800), int64_t(900)})
        ASSERT_TRUE(waitStatus(done, 3)) << done << daemon.log().toStdString();
    // The interrupted trace must end up with the full JSON, as if it had never been cut short.
    EXPECT_EQ(file_bytes(jsonPath(*id)), library_json(dumpPath(*id)));
    const QString log = daemon.log().mid(before.size());
    const qsizetype a = log.indexOf(QStringLiteral("Queued Code Trace dump file %1").arg(dumpPath(800)));
    const qsizetype b = log.indexOf(QStringLiteral("Queued Code Trace dump file %1").arg(dumpPath(900)));
    const qsizetype c = log.indexOf(QStringLiteral("Queued Code Trace dump file %1").arg(dumpPath(*id)));
    // The chain also proves that all three lines exist: positions 100, 250 and 400 pass, while a
    // missing 800 gives a = -1 and fails c < a. The killed request comes first because its id is
    // expected to be below 800.
    EXPECT_TRUE(c >= 0 && c < a && a < b) << "ascending request ids: " << c << " " << a << " " << b;
}

} // namespace
