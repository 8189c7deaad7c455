// The processing thread: the JSON of a dump is the library's document byte for byte; broken dumps,
// unknown records and paths outside the trace folder; a queue that never makes the caller wait, the
// thread's nice value, and a stop that finishes only the dump in hand.

#include "ox_ct_test_support.h"

#include <ox_ct_processor.h>

#include "log_capture.h"

#include <atomic>
#include <sys/resource.h>

namespace {

using namespace cttest;
using namespace CT::Checkpoint;

class CtProcessor : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    CT::Args args;
    OrreryTest::LogCapture log;

    void SetUp() override
    {
        vdbtest::ensure_app();
        args.path = tmp.path();
    }

    QString save(uint id, const QByteArray& bytes)
    {
        QFile f(args.dumpPath(id));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }


    // A request of many calls, long enough to be caught while it is processed.
    static QByteArray busyDump(uint id, int calls)
    {
        CtTest::DumpWriter w(false);
        const uint64_t fn = w.function("work", 2, w.string("work"), 0, 0, w.string("/srv/app.php"), 7);
        w.add(w.record(STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0));
        for (int i = 0; i < calls; ++i) {
            const uint64_t call = w.add(w.record(FUNCTION_CALL).time(1700000000, i).ref(fn).u32(2)
                                            .value(CtTest::V::str("argument " + QByteArray::number(i)))
                                            .value(CtTest::V::lng(i)));
            w.add(w.record(FUNCTION_RETURN).time(1700000000, i + 1).ref(call).value(CtTest::V::lng(i)));
        }
        w.add(w.record(SHUTDOWN).time(1700000001, 0));
        return w.dump(0, id);
    }
};

TEST_F(CtProcessor, WritesTheLibrarysJsonBesideTheDump)
{
    CT::Processor processor(args);
    QSignalSpy processed(&processor, &CT::Processor::dump_file_processed);
    const QString dump = save(42, fixture_dump(42));
    ASSERT_TRUE(processor.process(42, dump)) << log.lines().join('\n').toStdString();
    const QByteArray json = file_bytes(args.jsonPath(42));
    EXPECT_EQ(json, library_json(dump));
    ASSERT_EQ(processed.count(), 1);
    EXPECT_EQ(processed.at(0).at(0).toUInt(), 42u);
    EXPECT_EQ(processed.at(0).at(1).toString(), args.jsonPath(42));
    EXPECT_EQ(processed.at(0).at(2).toLongLong(), json.size());
    EXPECT_EQ(file_bytes(dump), fixture_dump(42)) << "the dump is never changed";
}

TEST_F(CtProcessor, BrokenDumpsUnknownRecordsAndForeignPaths)
{
    CT::Processor processor(args);
    QSignalSpy processed(&processor, &CT::Processor::dump_file_processed);

    QByteArray cut = fixture_dump(1);
    cut.chop(1);
    EXPECT_FALSE(processor.process(1, save(1, cut)));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to open Code Trace dump file %1 : Expected %2 bytes, but got %3 bytes")
                                 .arg(args.dumpPath(1)).arg(cut.size() + 1).arg(cut.size())));
    EXPECT_FALSE(QFile::exists(args.jsonPath(1)));

    CtTest::DumpWriter w(false);
    w.add(w.record(STARTUP).time(5, 0).ref(0).ref(0).ref(0).ref(0));
    w.add(w.record(CRASH));
    w.add(w.record(SHUTDOWN).time(6, 0));
    const QString odd = save(2, w.dump(0, 2));
    EXPECT_TRUE(processor.process(2, odd));
    EXPECT_EQ(log.count("Invalid Code Trace checkpoint type 16"), 1);
    EXPECT_EQ(file_bytes(args.jsonPath(2)), library_json(odd));

    QTemporaryDir outside;
    const QString foreign = outside.filePath("3.dump");
    QFile::copy(odd, foreign);
    EXPECT_FALSE(processor.process(3, foreign));
    EXPECT_FALSE(QFile::exists(args.jsonPath(3)));
    EXPECT_EQ(processed.count(), 1);
}

TEST_F(CtProcessor, QueueingNeverWaitsForTheDumpInHand)
{
    CT::Processor processor(args);
    std::atomic<int> done{0};
    std::atomic<int> nice{-100};
    QObject::connect(&processor, &CT::Processor::dump_file_processed, &processor, [&](uint) {
        nice = ::getpriority(PRIO_PROCESS, 0);
        ++done;
    }, Qt::DirectConnection);
    const QString big = save(10, busyDump(10, 60000));
    const QString small = save(11, fixture_dump(11));
    ASSERT_TRUE(processor.start());
    ASSERT_TRUE(processor.enqueue(10, big));
    ASSERT_TRUE(wait_for([&] { return log.contains(QStringLiteral("Processing Code Trace dump file %1").arg(big)); }));
    // The thread holds the big dump; queueing another returns at once.
    EXPECT_TRUE(processor.enqueue(11, small));
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(wait_for([&] { return done == 2; }));
    EXPECT_EQ(nice, 19) << "the thread runs at the lowest priority";
    processor.stop();
    EXPECT_TRUE(log.contains("Exiting the Code Trace dump file processor"));
}

TEST_F(CtProcessor, StopFinishesOnlyTheDumpInHand)
{
    CT::Processor processor(args);
    std::atomic<int> done{0};
    QObject::connect(&processor, &CT::Processor::dump_file_processed, &processor, [&](uint) { ++done; },
                     Qt::DirectConnection);
    const QString big = save(20, busyDump(20, 60000));
    ASSERT_TRUE(processor.start());
    processor.enqueue(20, big);
    processor.enqueue(21, save(21, fixture_dump(21)));
    processor.enqueue(22, save(22, fixture_dump(22)));
    ASSERT_TRUE(wait_for([&] { return log.contains(QStringLiteral("Processing Code Trace dump file %1").arg(big)); }));
    processor.stop();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(QFile::exists(args.jsonPath(20)));
    EXPECT_FALSE(QFile::exists(args.jsonPath(21)));
    EXPECT_FALSE(QFile::exists(args.jsonPath(22)));
}

// The queue is bounded: what overflows is refused (its row keeps status 2 for the next start) and
// reported in one warning per interval.
TEST_F(CtProcessor, AFullQueueRefusesWithOneWarning)
{
    CT::Processor processor(args);
    for (qsizetype i = 0; i < CT::Processor::k_max_queued; ++i)
        ASSERT_TRUE(processor.enqueue(uint(i), args.dumpPath(uint(i))));
    EXPECT_FALSE(processor.enqueue(1, args.dumpPath(1)));
    EXPECT_FALSE(processor.enqueue(2, args.dumpPath(2)));
    EXPECT_EQ(processor.backlog(), CT::Processor::k_max_queued);
    EXPECT_EQ(log.count("Code Trace processor queue is full; 1 items dropped since the last warning (1 in all)"), 1);
    EXPECT_EQ(log.count("Code Trace processor queue is full"), 1);
}

} // namespace
