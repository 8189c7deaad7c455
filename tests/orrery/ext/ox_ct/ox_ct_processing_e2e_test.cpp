// The processing thread at the daemon's stop and at a failure, end to end on SQLite and PostgreSQL:
// a SIGTERM while a large dump is processed ends within the stop's bound and the next start
// processes the dump once; a dump whose JSON cannot be written is listed as failed, with the reason
// in the catalogue, and the next start tries it again.

#include "../../../tools/test_time.h"
#include "ct_server_daemon.h"
#include "ct_uploads.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace cttest;

class CtProcessing : public CtServerDaemon, public ::testing::WithParamInterface<bool>
{
protected:
    zmq::context_t nodes;

    // The daemon's catalogue on the engine of the run: SQLite, or the shared PostgreSQL (false
    // when the test has none).
    bool useEngine() { return !GetParam() || useServer(environment()); }

    QVariant catalogue(const QString& column, int64_t id)
    {
        if (!GetParam())
            return scalar(QStringLiteral("SELECT %1 FROM codetracing_traces WHERE request_id=%2").arg(column).arg(id));
        return pgScalar(QStringLiteral("SELECT %1 FROM %2 WHERE request_id=%3").arg(column, traces_table()).arg(id));
    }
    bool waitCatalogued(int64_t id, int expected)
    {
        return waitFor([&] { return catalogue(QStringLiteral("status"), id).toInt() == expected; }, 180000);
    }

    std::optional<int64_t> upload(const std::function<std::string(uint32_t)>& dump)
    {
        nodesim::RpcNode node(nodes, daemon.endpoint(), 120000);
        if (!node.connect("web1", "host1").isOk())
            return std::nullopt;
        return uploadTracedRequest(node, dump);
    }

    QString listedStatus(int64_t id)
    {
        const QJsonObject reply = client.call(QStringLiteral("ct.get_traces"), QJsonObject{{"count", 10}});
        for (const QJsonValue& trace : reply.value("result").toArray())
            if (trace.toObject().value("request_id").toInteger() == id)
                return trace.toObject().value("status").toString();
        return QStringLiteral("(not listed: %1)").arg(QString::fromUtf8(QJsonDocument(reply).toJson()));
    }
};

// Some 5 million nodes at the lowest priority: seconds of work whatever the machine, which the
// old stop waited for whole (and then threw its JSON away, so the next start did it again).
TEST_P(CtProcessing, ASigtermDuringProcessingHoldsTheStopsBoundAndTheNextStartFinishesOnce)
{
    if (!useEngine())
        GTEST_SKIP() << "no PostgreSQL server (ORRERY_TEST_PG_*)";
    constexpr int bound_ms = 2000;
    daemon.directives << QStringLiteral("database.stop_timeout=%1ms").arg(bound_ms);
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const auto id = upload([](uint32_t rid) { return flushes(rid, qint64(24) << 20); });
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitLog(QStringLiteral("Processing Code Trace dump file %1").arg(dumpPath(*id))))
        << daemon.log().right(4000).toStdString();
    QElapsedTimer stopping;
    stopping.start();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
    const qint64 stop_ms = stopping.elapsed();
    std::cout << "stop while processing took " << stop_ms << " ms (bound " << bound_ms << " ms)" << std::endl;
    RecordProperty("stop_ms", int(stop_ms));
    // The bound, and what a loaded machine adds to starting and ending a process.
    EXPECT_LT(stop_ms, bound_ms + TestTime::scaled(10000));
    const QString saved = QStringLiteral("Code Trace json file %1 saved").arg(jsonPath(*id));
    EXPECT_EQ(daemon.logCount(saved), 0) << "the stop gave the dump up";
    EXPECT_EQ(daemon.logCount(QStringLiteral("Processing of the Code Trace dump file %1 with request ID %2 stopped")
                                  .arg(dumpPath(*id))
                                  .arg(*id)),
              1);
    EXPECT_FALSE(QFile::exists(jsonPath(*id)));
    EXPECT_EQ(catalogue(QStringLiteral("status"), *id).toInt(), 2);

    ASSERT_TRUE(start()) << daemon.log().right(4000).toStdString();
    ASSERT_TRUE(waitCatalogued(*id, 3)) << daemon.log().right(4000).toStdString();
    EXPECT_EQ(daemon.logCount(saved), 1) << "processed once over both runs";
    EXPECT_EQ(catalogue(QStringLiteral("processed_size"), *id).toLongLong(), QFileInfo(jsonPath(*id)).size());
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();
}

// A JSON file that cannot be made (a folder holds its name): the trace is listed as failed, its
// reason kept in the catalogue, and the next start tries it again.
TEST_P(CtProcessing, AFailedProcessingIsListedAsFailedWithItsReason)
{
    if (!useEngine())
        GTEST_SKIP() << "no PostgreSQL server (ORRERY_TEST_PG_*)";
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    const auto id = upload([&](uint32_t rid) {
        QDir().mkpath(jsonPath(rid) + QStringLiteral("/in-the-way"));
        return nodesim::fixtureDump(rid);
    });
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitCatalogued(*id, 6)) << daemon.log().right(4000).toStdString();
    const QString reason = catalogue(QStringLiteral("failure"), *id).toString();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("Failed to open Code Trace json file %1 : ").arg(jsonPath(*id))))
        << reason.toStdString();
    EXPECT_EQ(listedStatus(*id), QStringLiteral("failed"));
    EXPECT_EQ(daemon.logCount(QStringLiteral("the trace of the request with ID %1 is marked failed").arg(*id)), 1);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output.toStdString();

    ASSERT_TRUE(QDir(jsonPath(*id)).removeRecursively());
    ASSERT_TRUE(start()) << daemon.log().right(4000).toStdString();
    ASSERT_TRUE(waitCatalogued(*id, 3)) << daemon.log().right(4000).toStdString();
    EXPECT_TRUE(catalogue(QStringLiteral("failure"), *id).isNull());
    EXPECT_EQ(listedStatus(*id), QStringLiteral("processed"));
}

INSTANTIATE_TEST_SUITE_P(Engines, CtProcessing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& engine) {
                             return engine.param ? std::string("Psql") : std::string("Sqlite");
                         });

} // namespace
