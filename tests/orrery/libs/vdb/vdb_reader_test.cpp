// The read thread of an API namespace against real SQLite, PostgreSQL and MariaDB databases: reads on
// a connection of its own beside a write transaction that another connection holds open, answers on
// the owner's thread in the order queued, and the bounded queue.

#include "vdb_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <future>

using namespace vdbtest;
using VDb::Type;

namespace {

class VdbReader : public HandlerTable
{
protected:
    VdbReader() : HandlerTable("vr", "reader") {}

    void SetUp() override
    {
        HandlerTable::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            VDb::Query(h->connection("main")).exec("INSERT INTO " + table + " (n) VALUES (1)");
    }

    // A read of the rows whose answer notes them, with its thread, in `answers`.
    VDb::Reader::Work count_rows(QList<qint64>* answers, QList<QThread*>* threads)
    {
        return [this, answers, threads](VDb::Connection& c) -> VDb::Reader::Done {
            VDb::Query q(c);
            q.exec("SELECT COUNT(*) FROM " + table);
            const qint64 rows = q.next() ? q.value(0).toLongLong() : -1;
            return [answers, threads, rows] {
                answers->append(rows);
                threads->append(QThread::currentThread());
            };
        };
    }

    static bool wait_for(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
};

TEST_P(VdbReader, ReadsBesideAnOpenWriteTransactionAndAnswersOnTheOwnersThreadInOrder)
{
    VDb::Reader reader(h, QStringLiteral("test reads"));
    reader.start();
    QList<qint64> answers;
    QList<QThread*> threads;
    {
        // A storage thread's batch in progress: the reads neither wait for it nor see its rows.
        const VDb::Connection writer = h->connection("main");
        VDb::Connection::Transaction transaction(writer);
        VDb::Query(writer).exec("INSERT INTO " + table + " (n) VALUES (2)");
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(reader.post(count_rows(&answers, &threads)));
        ASSERT_TRUE(wait_for([&] { return answers.size() == 3; })) << log.all();
        EXPECT_EQ(answers, (QList<qint64>{1, 1, 1}));
        transaction.commit();
    }
    ASSERT_TRUE(reader.post(count_rows(&answers, &threads)));
    ASSERT_TRUE(wait_for([&] { return answers.size() == 4; })) << log.all();
    EXPECT_EQ(answers.last(), 2);
    EXPECT_EQ(threads, QList<QThread*>(4, QThread::currentThread()));
}

TEST_P(VdbReader, AFullQueueRefusesAndAStoppedReaderTakesNothing)
{
    VDb::Reader reader(h, QStringLiteral("test reads"), 1);
    reader.start();
    std::promise<void> release;
    std::promise<void> started;
    std::shared_future<void> go = release.get_future().share();
    ASSERT_TRUE(reader.post([&started, go](VDb::Connection&) -> VDb::Reader::Done {
        started.set_value();
        go.wait();
        return {};
    }));
    started.get_future().wait();
    QList<qint64> answers;
    QList<QThread*> threads;
    EXPECT_TRUE(reader.post(count_rows(&answers, &threads)));
    EXPECT_FALSE(reader.post(count_rows(&answers, &threads)));
    EXPECT_FALSE(reader.post(count_rows(&answers, &threads)));
    // One warning for the interval, however many were refused in it.
    EXPECT_TRUE(log.contains("The queue of test reads is full (1 reads); 1 refused since the last report")) << log.all();
    EXPECT_EQ(log.count("The queue of test reads is full"), 1) << log.all();
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return answers.size() == 1; })) << log.all();
    reader.stop();
    EXPECT_FALSE(reader.running());
    EXPECT_FALSE(reader.post(count_rows(&answers, &threads)));
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbReader, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
