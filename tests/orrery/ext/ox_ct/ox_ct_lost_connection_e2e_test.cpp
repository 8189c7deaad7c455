// Code traces across a lost connection, end to end, on PostgreSQL: the daemon's connections are
// terminated again and again while nodes upload traces (also as fast as eight nodes can), or the
// server is restarted as an operator restarts it (PostgreSQL, and MariaDB at the same rate). Every
// dump acknowledged to its node is stored once, with its file and its row, and none is refused at
// its header. The full-size run is bench/ct_pipeline's --faults.

#include "ct_server_daemon.h"
#include "ct_uploads.h"

#include "../../libs/vdb/vdb_private_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSqlError>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

using namespace cttest;

class CtLostConnection : public CtServerDaemon
{
protected:
    qsizetype acknowledgedCount(Uploads& uploads)
    {
        std::lock_guard lock(uploads.mutex);
        return uploads.acknowledged.size();
    }
    // Nodes upload while `meanwhile` runs on this thread (terminating sessions, restarting the
    // server).
    void uploadWhile(int nodes, const std::function<void()>& meanwhile, Uploads& uploads)
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int n = 0; n < nodes; ++n)
            threads.emplace_back([&, n] {
                uploads.node(context, daemon.endpoint(), "web" + std::to_string(n), stop,
                             [](uint32_t id) { return nodesim::fixtureDump(id); });
            });
        meanwhile();
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }

    // Every acknowledged dump is catalogued once (its row and its file) and, when `processed`, also
    // processed; no other row, no dump left half-stored, nothing refused or given up.
    void expectEveryDumpStored(Uploads& uploads, bool processed = true)
    {
        const QList<int64_t> acknowledged = uploads.acknowledged;
        EXPECT_EQ(uploads.refused, 0) << "the node link acknowledges whatever the catalogue does";
        ASSERT_GT(acknowledged.size(), 10);
        const QString table = traces_table();
        const QString counted = processed ? QStringLiteral("SELECT COUNT(*) FROM %1 WHERE status=3").arg(table)
                                          : QStringLiteral("SELECT COUNT(*) FROM %1").arg(table);
        // Until every one is there, or nothing moves for 60 s (the processing thread runs at the
        // lowest priority, which a busy machine leaves little).
        bool all = false;
        QElapsedTimer still;
        still.start();
        for (int last = -1; !all && still.elapsed() < 60000; QThread::msleep(50)) {
            const int count = pgScalar(counted).toInt();
            all = count == acknowledged.size();
            if (count != last)
                still.restart();
            last = count;
        }
        EXPECT_TRUE(all) << pgScalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt() << " rows, "
                         << pgScalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE status=3").arg(table)).toInt()
                         << " processed of " << acknowledged.size() << " acknowledged";
        QHash<int64_t, QString> files;
        {
            QSqlQuery q(pg(sqlName()));
            EXPECT_TRUE(q.exec(QStringLiteral("SELECT request_id, filename FROM %1").arg(table)));
            while (q.next())
                files.insert(q.value(0).toLongLong(), q.value(1).toString());
        }
        EXPECT_EQ(files.size(), acknowledged.size());
        int missing = 0;
        for (const int64_t id : acknowledged) {
            const QString file = files.value(id);
            missing += file != dumpPath(id) || file_bytes(file).toStdString() != nodesim::fixtureDump(uint32_t(id));
        }
        EXPECT_EQ(missing, 0) << "dumps without their row or file";
        EXPECT_TRUE(QDir(traces()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
        const QStringList log = daemon.log().split(QLatin1Char('\n'));
        EXPECT_TRUE(log.filter(QStringLiteral("Code Trace header for the request with ID")).filter(QStringLiteral("refused")).isEmpty());
        EXPECT_TRUE(log.filter(QStringLiteral("Failed to store Code Trace")).isEmpty())
            << log.filter(QStringLiteral("Failed to store Code Trace")).join('\n').left(2000).toStdString();
        EXPECT_TRUE(log.filter(QStringLiteral("Code Trace catalogue not stored")).isEmpty())
            << log.filter(QStringLiteral("Code Trace catalogue not stored")).join('\n').left(2000).toStdString();
        RecordProperty("acknowledged", int(acknowledged.size()));
    }

};

TEST_F(CtLostConnection, EveryAcknowledgedDumpIsStoredWhileSessionsAreTerminated)
{
    if (!useServer(environment()))
        GTEST_SKIP() << "no PostgreSQL test server";
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    Uploads uploads;
    // Rounds that each end every session of the daemon, counted rather than timed: a round comes
    // once the nodes had a dump acknowledged since the round before, and counts once it ended at
    // least one session (the daemon's threads open theirs again as they need them). So the uploads
    // go on across every loss however busy the machine; the deadline only bounds a stuck run.
    constexpr int k_rounds = 12;
    int terminated = 0;
    int rounds = 0;
    uploadWhile(
        2,
        [&] {
            QSqlDatabase killer = pg(prefix + QStringLiteral("-killer"));
            const auto acknowledged = [&] {
                std::lock_guard lock(uploads.mutex);
                return uploads.acknowledged.size();
            };
            qsizetype before = acknowledged();
            QElapsedTimer deadline;
            deadline.start();
            while (rounds < k_rounds && deadline.elapsed() < 180000) {
                if (acknowledged() > before) {
                    QSqlQuery q(killer);
                    if (q.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                              "application_name = '%1'").arg(prefix)) && q.next()) {
                        const int ended = q.value(0).toInt();
                        terminated += ended;
                        if (ended > 0) {
                            ++rounds;
                            before = acknowledged();
                        }
                    }
                }
                QThread::msleep(20);
            }
        },
        uploads);
    QSqlDatabase::removeDatabase(prefix + QStringLiteral("-killer"));
    ASSERT_EQ(rounds, k_rounds) << "sessions ended " << terminated << " times; " << uploads.acknowledged.size()
                                << " dumps acknowledged";
    EXPECT_GT(terminated, 10);
    RecordProperty("terminated", terminated);
    expectEveryDumpStored(uploads);
}

TEST_F(CtLostConnection, EveryAcknowledgedDumpIsStoredAcrossAServerRestart)
{
    vdbtest::PrivateServer own;
    if (!own.start(VDb::Type::Psql))
        GTEST_SKIP() << "no PostgreSQL programs";
    ASSERT_TRUE(useServer(own.settings));
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    Uploads uploads;
    bool restarted = false;
    uploadWhile(
        2,
        [&] {
            // Counted, not timed: dumps are acknowledged before and after the restart however busy
            // the machine.
            const auto reach = [&](qsizetype count) { return waitFor([&] { return acknowledgedCount(uploads) >= count; }, 120000); };
            if (!reach(20))
                return;
            restarted = own.restart();
            reach(acknowledgedCount(uploads) + 20);
        },
        uploads);
    ASSERT_TRUE(restarted) << acknowledgedCount(uploads) << " dumps acknowledged";
    expectEveryDumpStored(uploads);
    // Before the server goes with the test.
    EXPECT_EQ(daemon.stop(), 0);
    server.clear();
}

// As fast as eight nodes upload (some 1,800 dumps a second on 8 cores at a load of 20), with every
// session of the daemon terminated four times a second: the catalogue's queue keeps every dump
// that the node link acknowledged, and writes its row again once the database is back.
TEST_F(CtLostConnection, EveryAcknowledgedDumpIsStoredAtAHighRateWhileSessionsAreTerminated)
{
    if (!useServer(environment()))
        GTEST_SKIP() << "no PostgreSQL test server";
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    Uploads uploads;
    constexpr int k_rounds = 5;
    int terminated = 0;
    int rounds = 0;
    qint64 ms = 0;
    uploadWhile(
        8,
        [&] {
            QSqlDatabase killer = pg(prefix + QStringLiteral("-killer"));
            QElapsedTimer clock;
            clock.start();
            // At least six seconds, and as many rounds that ended sessions as a quiet machine
            // gives in them however long a busy one needs: the rate is what the machine gives, the
            // check is on what was acknowledged. The deadline only bounds a stuck run.
            while ((clock.elapsed() < 6000 || rounds < k_rounds) && clock.elapsed() < 180000) {
                QSqlQuery q(killer);
                if (q.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                          "application_name = '%1'").arg(prefix)) && q.next()) {
                    const int ended = q.value(0).toInt();
                    terminated += ended;
                    rounds += ended > 0;
                }
                QThread::msleep(250);
            }
            ms = clock.elapsed();
        },
        uploads);
    QSqlDatabase::removeDatabase(prefix + QStringLiteral("-killer"));
    const qsizetype acknowledged = acknowledgedCount(uploads);
    std::cout << acknowledged << " dumps acknowledged in " << ms << " ms (" << acknowledged * 1000 / std::max<qint64>(ms, 1)
              << " a second) across " << rounds << " rounds of terminated sessions (" << terminated << " sessions)\n";
    RecordProperty("dumps_per_second", int(acknowledged * 1000 / std::max<qint64>(ms, 1)));
    RecordProperty("terminated", terminated);
    EXPECT_GE(rounds, k_rounds);
    // Catalogued: processing them all at this rate is the processing thread's own pace.
    expectEveryDumpStored(uploads, false);
}

// The same rate across a restart of a MariaDB server of the test's own.
TEST_F(CtLostConnection, EveryAcknowledgedDumpIsStoredAtAHighRateAcrossAMariaDbRestart)
{
    vdbtest::PrivateServer own;
    if (!own.start(VDb::Type::Mysql))
        GTEST_SKIP() << "no MariaDB programs";
    ASSERT_TRUE(useMaria(own.settings));
    ASSERT_TRUE(start()) << daemon.log().toStdString();
    Uploads uploads;
    bool restarted = false;
    qsizetype atRestart = 0;
    uploadWhile(
        8,
        [&] {
            // Counted, not timed: uploads go on before and after the restart however busy the machine.
            const auto reach = [&](qsizetype count) { return waitFor([&] { return acknowledgedCount(uploads) >= count; }, 120000); };
            if (!reach(300))
                return;
            atRestart = acknowledgedCount(uploads);
            restarted = own.restart();
            reach(acknowledgedCount(uploads) + 300);
        },
        uploads);
    ASSERT_TRUE(restarted) << acknowledgedCount(uploads) << " dumps acknowledged";
    std::cout << acknowledgedCount(uploads) << " dumps acknowledged, " << atRestart << " before the restart\n";
    EXPECT_GT(acknowledgedCount(uploads), atRestart + 300);
    expectEveryDumpStored(uploads, false);
    // Before the server goes with the test.
    EXPECT_EQ(daemon.stop(), 0);
    server.clear();
}

} // namespace
