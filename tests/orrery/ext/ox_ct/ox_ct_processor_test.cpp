// The processing thread: the JSON of a dump is the library's document byte for byte; broken dumps,
// unknown records and paths outside the trace folder; a queue that never makes the caller wait, the
// thread's nice value, and a stop that finishes only the dump in hand.

#include "ox_ct_test_support.h"

#include <ox_ct_processor.h>

#include "log_capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
    QSignalSpy failed(&processor, &CT::Processor::dump_file_failed);

    QByteArray cut = fixture_dump(1);
    cut.chop(1);
    EXPECT_FALSE(processor.process(1, save(1, cut)));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to open Code Trace dump file %1 : Expected %2 bytes, but got %3 bytes")
                                 .arg(args.dumpPath(1)).arg(cut.size() + 1).arg(cut.size())));
    EXPECT_FALSE(QFile::exists(args.jsonPath(1)));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toUInt(), 1u);
    EXPECT_EQ(failed.at(0).at(1).toString(), QStringLiteral("Failed to open Code Trace dump file %1 : Expected %2 "
                                                            "bytes, but got %3 bytes")
                                                 .arg(args.dumpPath(1)).arg(cut.size() + 1).arg(cut.size()));
    EXPECT_TRUE(log.contains("the trace of the request with ID 1 is marked failed"));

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
    EXPECT_EQ(failed.count(), 2) << "the broken dump and the foreign path; not the unknown record";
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

// The daemon's stop has a bound: the dump in hand is given up at once, leaving no JSON and no
// failure, so that its row stays stored for the next start.
TEST_F(CtProcessor, StopGivesUpTheDumpInHand)
{
    CT::Processor processor(args);
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    QObject::connect(&processor, &CT::Processor::dump_file_processed, &processor, [&](uint) { ++done; },
                     Qt::DirectConnection);
    QObject::connect(&processor, &CT::Processor::dump_file_failed, &processor, [&](uint) { ++failed; },
                     Qt::DirectConnection);
    // Millions of nodes: seconds of work, far more than the stop takes.
    const QString big = save(20, QByteArray::fromStdString(flushes(20, qint64(32) << 20)));
    ASSERT_TRUE(processor.start());
    processor.enqueue(20, big);
    processor.enqueue(21, save(21, fixture_dump(21)));
    processor.enqueue(22, save(22, fixture_dump(22)));
    ASSERT_TRUE(wait_for([&] { return log.contains(QStringLiteral("Processing Code Trace dump file %1").arg(big)); }));
    processor.stop();
    EXPECT_EQ(done, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Processing of the Code Trace dump file %1 with request ID 20 stopped; it "
                                            "is processed at the next start")
                                 .arg(big)));
    EXPECT_FALSE(QFile::exists(args.jsonPath(20)));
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
    EXPECT_EQ(log.count("Code Trace processor queue is full; an item dropped (1 in all)"), 1);
    EXPECT_EQ(log.count("Code Trace processor queue is full"), 1);
}

// Records that are no checkpoint are told in one line per dump: the first one's type and place, and
// how many there were; the rest of the dump is processed as ever.
TEST_F(CtProcessor, InvalidRecordsAreToldOncePerDump)
{
    CT::Processor processor(args);
    CtTest::DumpWriter w(false);
    w.add(w.record(STARTUP).time(5, 0).ref(0).ref(0).ref(0).ref(0));
    const uint64_t first = w.add(w.record(CRASH));
    for (int i = 0; i < 2000; ++i) {
        w.add(w.record(20));
        w.add(w.record(SAPI_FLUSH).time(5, i));
        w.add(w.record(31).u32(7));
    }
    w.add(w.record(SHUTDOWN).time(6, 0));
    const QString dump = save(5, w.dump(0, 5));
    ASSERT_TRUE(processor.process(5, dump));
    EXPECT_EQ(log.count("Invalid Code Trace checkpoint type"), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Invalid Code Trace checkpoint type 16 at byte %1 of the Code Trace dump "
                                            "file %2 (request ID 5), 4001 invalid records in this dump")
                                 .arg(first - CtTest::DumpWriter::OrigData + 36)
                                 .arg(dump)))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(file_bytes(args.jsonPath(5)), library_json(dump));
}

// Checkpoints the tree refuses are told the same way: the first of each kind, then its count.
TEST_F(CtProcessor, RefusedCheckpointsAreToldOncePerKindAndDump)
{
    CT::Processor processor(args);
    CtTest::DumpWriter w(false);
    for (int i = 0; i < 3000; ++i)
        w.add(w.record(SAPI_FLUSH).time(5, i));
    w.add(w.record(STARTUP).time(5, 0).ref(0).ref(0).ref(0).ref(0));
    for (int i = 0; i < 2; ++i)
        w.add(w.record(STARTUP).time(5, 0).ref(0).ref(0).ref(0).ref(0));
    const QString dump = save(6, w.dump(0, 6));
    ASSERT_TRUE(processor.process(6, dump));
    EXPECT_EQ(log.count("SAPI_FLUSH checkpoint without STARTUP checkpoint"), 1) << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.count(QStringLiteral("2999 more checkpoints of the Code Trace dump file %1 (request ID 6) refused "
                                       "like the first: '{} checkpoint without {} checkpoint'").arg(dump)), 1);
    EXPECT_EQ(log.count("Duplicate STARTUP checkpoint"), 1);
    EXPECT_EQ(log.count("1 more checkpoints of"), 1);
    EXPECT_EQ(file_bytes(args.jsonPath(6)), library_json(dump));
}

// A dump that needs more memory than there is (here a call stack two million deep, under a tight
// address-space limit) fails alone, leaving no JSON and an ERROR; the next dump is processed.
using CtProcessorDeathTest = CtProcessor;
TEST_F(CtProcessorDeathTest, AnAllocationFailureFailsOnlyThatDump)
{
    CtTest::DumpWriter w(false);
    const uint64_t fn = w.function("deep", 2, w.string("deep"), 0, 0);
    const QByteArray add = add_part(w.dump());
    const QByteArray startup = w.record(STARTUP).time(1, 0).ref(0).ref(0).ref(0).ref(0).encode();
    const QByteArray call = w.record(FUNCTION_CALL).ref(fn).u32(0).encode();
    const QByteArray deep = bulk_dump(30, startup, call, qint64(2) << 20, {}, add);
    const QString deep_path = save(30, deep);
    const QString small = save(31, fixture_dump(31));
    auto address_space = [] {
        for (const QByteArray& line : file_bytes(QStringLiteral("/proc/self/status")).split('\n'))
            if (line.startsWith("VmSize:"))
                return line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
        return qint64(0);
    };
    auto child = [&] {
        // Room for the mapped dump and a little more: not for the stack's 48 MiB.
        const rlimit limit{rlim_t(address_space() + deep.size() + (16 << 20)), RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        CT::Processor processor(args);
        const bool big = processor.process(30, deep_path);
        const bool gone = !QFile::exists(args.jsonPath(30));
        const bool told = log.contains(QStringLiteral("Out of memory while processing Code Trace dump file %1; the "
                                                      "trace of the request with ID 30 is marked failed").arg(deep_path));
        const bool next = processor.process(31, small) && file_bytes(args.jsonPath(31)) == library_json(small);
        std::fprintf(stderr, "big=%d gone=%d told=%d next=%d\n", big, gone, told, next);
        std::_Exit(!big && gone && told && next ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "big=0 gone=1 told=1 next=1");
}

} // namespace
