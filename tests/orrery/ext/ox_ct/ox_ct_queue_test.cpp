// The intake queue with the catalogue on each engine, fed as the node link feeds it: a whole
// trace from header to processed JSON, dumps that are rolled back or refused, ids outside the
// catalogue's range, a catalogue that refuses the row, the traced-function list, and at a start the
// dumps re-queued and those left without their row catalogued.

#include "ox_ct_plugin_fixture.h"

#include <ox_ct_code_tracing.h>
#include <ox_ct_db.h>
#include <ox_ct_orphans.h>
#include <ox_ct_processor.h>
#include <irequestidholder.h>

#include "log_capture.h"

#include <QJsonDocument>

#include <atomic>
#include <memory>

namespace {

using namespace cttest;
using orrery::data::codetrace::AddData;
using orrery::data::codetrace::Data;

class CtQueue : public PluginTest
{
protected:
    // The node link's messages of one traced request, without its end.
    void upload(quint64 id, const QByteArray& bytes, bool withStart = true)
    {
        if (withStart)
            emit php.rinit_data(rinit(id));
        emit feed.header(header(bytes, id));
        emit feed.data(chunk<Data>(id, data_part(bytes).left(7), true));
        emit feed.data(chunk<Data>(id, data_part(bytes).mid(7)));
        emit feed.add_data(chunk<AddData>(id, add_part(bytes)));
    }


    int status(quint64 id) { return scalar(QStringLiteral("SELECT status FROM {prefix}_traces WHERE request_id=%1").arg(id)).toInt(); }
};

TEST_P(CtQueue, ATraceIsStoredProcessedAndAnnounced)
{
    ASSERT_TRUE(start()) << log.all();
    auto* tracing = qobject_cast<VornPHPX::ICodeTracing*>(app.registry.at("ICodeTracing"));
    ASSERT_NE(tracing, nullptr);
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    QSignalSpy processed(queue.get(), &CT::Queue::dump_file_processed);
    QSignalSpy interfaceProcessed(tracing, &VornPHPX::ICodeTracing::dump_file_processed);

    const QByteArray bytes = fixture_dump(42);
    upload(42, bytes);
    ASSERT_TRUE(wait_signals(stored, 1)) << log.all();
    EXPECT_EQ(stored.at(0).at(0).toUInt(), 42u);
    EXPECT_EQ(stored.at(0).at(1).toString(), args.dumpPath(42));
    EXPECT_EQ(stored.at(0).at(2).toLongLong(), bytes.size());
    EXPECT_EQ(file_bytes(args.dumpPath(42)), bytes);
    ASSERT_TRUE(wait_signals(processed, 1)) << log.all();
    EXPECT_EQ(status(42), 3) << "announced once its row says so";
    EXPECT_EQ(tracing->traceStatus(42), 3);
    EXPECT_EQ(tracing->traceStatus(43), 0);
    EXPECT_EQ(file_bytes(args.jsonPath(42)), library_json(args.dumpPath(42)));
    EXPECT_EQ(interfaceProcessed.count(), 1);
    EXPECT_EQ(stored.count(), 1);
    EXPECT_TRUE(log.contains("Code Trace for the request with ID 42 stored"));

    emit php.rshutdown(42);
    EXPECT_FALSE(log.contains("Rolling back"));
    EXPECT_EQ(queue->requestCount(), 0);
    EXPECT_EQ(queue->openDumpCount(), 0);
}

TEST_P(CtQueue, IncompleteAndStrayDumpsLeaveNothing)
{
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    const QByteArray bytes = fixture_dump(5);

    // The request ends before its additional data.
    emit php.rinit_data(rinit(5));
    emit feed.header(header(bytes, 5));
    emit feed.header(header(bytes, 5));
    EXPECT_TRUE(log.contains("Code Trace header for the request with ID 5 already received"));
    emit feed.data(chunk<Data>(5, data_part(bytes)));
    emit php.rshutdown(5);
    EXPECT_TRUE(log.contains("Rolling back incomplete Code Trace dump file for the request with ID 5"));
    EXPECT_FALSE(QFile::exists(args.dumpPath(5)));
    emit feed.add_data(chunk<AddData>(5, add_part(bytes)));
    EXPECT_TRUE(log.contains("No Code Trace dump for the request with ID 5"));

    // A dump without a request start is rolled back as soon as it completes.
    upload(6, fixture_dump(6), false);
    EXPECT_TRUE(log.contains("No PHP request with the ID 6"));
    EXPECT_FALSE(QFile::exists(args.dumpPath(6)));
    EXPECT_EQ(queue->openDumpCount(), 0);

    emit php.rinit_data(rinit(7));
    emit php.rinit_data(rinit(7));
    EXPECT_TRUE(log.contains("PHP request with ID 7 already received"));
    QCoreApplication::processEvents();
    EXPECT_EQ(stored.count(), 0);
    EXPECT_EQ(count(QStringLiteral("traces")), 0);
}

// The node link's place of a dump it took (held by the header) stays taken while the dump is open
// and while its row is on its way, and is let go once the row is committed or the dump dropped:
// the node link takes no more dumps than the catalogue's queue keeps.
TEST_P(CtQueue, ADumpKeepsItsNodeLinkPlaceUntilItsRowIsCommitted)
{
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    auto places = std::make_shared<std::atomic<int>>(0);
    const auto placed = [&](const QByteArray& bytes, quint64 id) {
        auto taken = header(bytes, id);
        ++*places;
        taken.hold(std::shared_ptr<const void>(places.get(), [places](const void*) { --*places; }));
        return taken;
    };

    const QByteArray bytes = fixture_dump(42);
    emit php.rinit_data(rinit(42));
    emit feed.header(placed(bytes, 42));
    emit feed.data(chunk<Data>(42, data_part(bytes)));
    emit feed.add_data(chunk<AddData>(42, add_part(bytes)));
    // Complete and committed, its row not yet.
    EXPECT_EQ(queue->openDumpCount(), 0);
    EXPECT_EQ(queue->cataloguingCount(), 1);
    EXPECT_EQ(places->load(), 1);
    ASSERT_TRUE(wait_signals(stored, 1)) << log.all();
    EXPECT_EQ(places->load(), 0);

    // Rolled back at its request's end; dropped for want of a request start.
    emit php.rinit_data(rinit(5));
    emit feed.header(placed(fixture_dump(5), 5));
    EXPECT_EQ(places->load(), 1);
    emit php.rshutdown(5);
    EXPECT_EQ(places->load(), 0);
    const QByteArray stray = fixture_dump(6);
    emit feed.header(placed(stray, 6));
    emit feed.data(chunk<Data>(6, data_part(stray)));
    emit feed.add_data(chunk<AddData>(6, add_part(stray)));
    EXPECT_EQ(places->load(), 0);
}

TEST_P(CtQueue, TrafficNeverReplacesACataloguedTrace)
{
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    // A catalogued trace keeps its file, whatever arrives under its id.
    plant(50, args.dumpPath(50));
    {
        QFile old(args.dumpPath(50));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("catalogued");
    }
    upload(50, fixture_dump(50));
    ASSERT_TRUE(wait_for([&] { return queue->cataloguingCount() == 0; }));
    EXPECT_TRUE(log.contains("Failed to store Code Trace with ID 50: a trace with this ID is stored")) << log.all();
    EXPECT_EQ(file_bytes(args.dumpPath(50)), "catalogued");
    EXPECT_FALSE(QFile::exists(args.dumpPath(50) + ".part"));
    EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id=50")), 1);
    EXPECT_EQ(stored.count(), 0);

    // So does one whose row is still on its way.
    upload(60, fixture_dump(60));
    emit feed.header(header(fixture_dump(60), 60));
    EXPECT_TRUE(log.contains("Code Trace header for the request with ID 60 refused: a trace with this ID is stored"));
    ASSERT_TRUE(wait_signals(stored, 1));
    EXPECT_EQ(file_bytes(args.dumpPath(60)), fixture_dump(60));

    // A leftover file without a row is replaced.
    {
        QFile leftover(args.dumpPath(70));
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write(QByteArray(100000, 'L'));
    }
    upload(70, fixture_dump(70));
    ASSERT_TRUE(wait_signals(stored, 2));
    EXPECT_EQ(file_bytes(args.dumpPath(70)), fixture_dump(70));
}

TEST_P(CtQueue, IdsTheCatalogueCannotHoldAreRefusedAtTheHeader)
{
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    const quint64 big = 2147483648u;
    upload(big, fixture_dump(uint32_t(big)));
    upload(4294967296u, fixture_dump(0));
    upload(quint64(-1), fixture_dump(0));
    EXPECT_TRUE(log.contains("Code Trace header for the request with ID 4294967296 refused: the ID is out of range"));
    EXPECT_TRUE(log.contains("Code Trace header for the request with ID -1 refused: the ID is out of range"));
    if (engine == Type::Sqlite) {
        ASSERT_TRUE(wait_signals(stored, 1)) << log.all();
        EXPECT_EQ(stored.at(0).at(0).toUInt(), 2147483648u);
        EXPECT_EQ(status(big), 2);
    } else {
        EXPECT_TRUE(log.contains("Code Trace header for the request with ID 2147483648 refused: the ID is out of range"));
        EXPECT_FALSE(QFile::exists(args.dumpPath(big)));
    }
    EXPECT_EQ(queue->openDumpCount(), 0);
}

TEST_P(CtQueue, ADumpTheCatalogueRefusesIsRemoved)
{
    if (engine == Type::Sqlite)
        exec(QStringLiteral("CREATE TRIGGER {prefix}_refuse BEFORE INSERT ON {prefix}_targets WHEN NEW.url LIKE "
                            "'/refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    else
        exec(QStringLiteral("ALTER TABLE {prefix}_targets ADD CONSTRAINT {prefix}_refuse CHECK (url NOT LIKE '/refused%')"));
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    emit php.rinit_data(rinit(8, QStringLiteral("/refused.php")));
    upload(8, fixture_dump(8), false);
    ASSERT_TRUE(wait_for([&] { return queue->cataloguingCount() == 0; }));
    EXPECT_TRUE(log.contains("Failed to store Code Trace with ID 8: ")) << log.all();
    EXPECT_FALSE(QFile::exists(args.dumpPath(8)));
    EXPECT_EQ(stored.count(), 0);
}

// A row that the catalogue refuses only at its commit (a deferred trigger) is given up for good:
// the trace is answered as not stored, no dump stays under its name, and its id may be sent again.
// A processed status refused so leaves the trace stored, without a JSON file that no row names.
TEST_P(CtQueue, ARowRefusedAtItsCommitIsAnsweredAndItsIdFreed)
{
    if (engine != Type::Psql)
        GTEST_SKIP() << "a constraint trigger deferred to the commit";
    auto refuse = [&](const char* condition) {
        exec(QStringLiteral("CREATE OR REPLACE FUNCTION {prefix}_late() RETURNS trigger AS $$ BEGIN IF %1 THEN "
                            "RAISE EXCEPTION 'refused at the commit'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql")
                 .arg(QLatin1String(condition)));
    };
    refuse("(TG_OP = 'INSERT' AND NEW.request_id = 80) OR (TG_OP = 'UPDATE' AND NEW.status = 3 AND NEW.request_id = 81)");
    exec(QStringLiteral("CREATE CONSTRAINT TRIGGER {prefix}_late AFTER INSERT OR UPDATE ON {prefix}_traces "
                        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {prefix}_late()"));
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    QSignalSpy processed(queue.get(), &CT::Queue::dump_file_processed);

    upload(80, fixture_dump(80));
    ASSERT_TRUE(wait_for([&] { return queue->cataloguingCount() == 0; })) << log.all();
    EXPECT_TRUE(log.contains("Failed to store Code Trace with ID 80: ")) << log.all();
    EXPECT_TRUE(log.contains("refused at the commit"));
    EXPECT_FALSE(QFile::exists(args.dumpPath(80)));
    EXPECT_FALSE(QFile::exists(args.dumpPath(80) + ".part"));
    EXPECT_EQ(count(QStringLiteral("traces")), 0);

    upload(81, fixture_dump(81));
    ASSERT_TRUE(wait_for([&] { return log.contains("Failed to update Code Trace with ID 81: "); })) << log.all();
    EXPECT_EQ(status(81), 2) << "stored, processed again at the next start";
    EXPECT_FALSE(QFile::exists(args.jsonPath(81)));
    EXPECT_EQ(file_bytes(args.dumpPath(81)), fixture_dump(81));
    EXPECT_EQ(processed.count(), 0);

    // Once the catalogue takes it, the id sent again is stored.
    refuse("FALSE");
    upload(80, fixture_dump(80), false);
    ASSERT_TRUE(wait_signals(processed, 1)) << log.all();
    EXPECT_EQ(processed.at(0).at(0).toUInt(), 80u);
    EXPECT_EQ(status(80), 3);
    EXPECT_EQ(file_bytes(args.dumpPath(80)), fixture_dump(80));
    ASSERT_EQ(stored.count(), 2);
    EXPECT_EQ(stored.at(0).at(0).toUInt(), 81u);
    EXPECT_EQ(stored.at(1).at(0).toUInt(), 80u);
}

// Retention may delete a trace that waits for the processing thread: the thread passes it over
// quietly, as the design allows, and reports nothing as lost.
TEST_P(CtQueue, ATraceDeletedBeforeItIsProcessedIsPassedOverQuietly)
{
    OrreryTest::LogCapture errors(VLogger::Error);
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy stored(queue.get(), &CT::Queue::dump_file_stored);
    QSignalSpy processed(queue.get(), &CT::Queue::dump_file_processed);
    // A dump of many calls holds the thread while the second trace is stored and deleted.
    CtTest::DumpWriter w(false);
    const uint64_t fn = w.function("work", 2, w.string("work"), 0, 0, w.string("/srv/app.php"), 7);
    w.add(w.record(CT::Checkpoint::STARTUP).time(1700000000, 0).memory(1 << 20).ref(0).ref(0).ref(0).ref(0));
    for (int i = 0; i < 60000; ++i) {
        const uint64_t call = w.add(w.record(CT::Checkpoint::FUNCTION_CALL).time(1700000000, i).ref(fn).u32(1)
                                        .value(CtTest::V::lng(i)));
        w.add(w.record(CT::Checkpoint::FUNCTION_RETURN).time(1700000000, i + 1).ref(call).value(CtTest::V::lng(i)));
    }
    w.add(w.record(CT::Checkpoint::SHUTDOWN).time(1700000001, 0));
    upload(90, w.dump(0, 90));
    ASSERT_TRUE(wait_for([&] { return log.contains(fmt::format("Processing Code Trace dump file {}", args.dumpPath(90).toStdString())); }))
        << log.all();
    upload(91, fixture_dump(91));
    ASSERT_TRUE(wait_signals(stored, 2)) << log.all();
    queue->db()->deleteTraces({91});
    ASSERT_FALSE(QFile::exists(args.dumpPath(91)));
    ASSERT_TRUE(wait_signals(processed, 1)) << log.all();
    EXPECT_EQ(processed.at(0).at(0).toUInt(), 90u);
    ASSERT_TRUE(wait_for([&] { return queue->processor()->backlog() == 0; }));
    EXPECT_EQ(errors.lines(), QStringList()) << log.all();
    EXPECT_FALSE(QFile::exists(args.jsonPath(91)));
    EXPECT_EQ(processed.count(), 1);
}

// A JSON file that the thread finished just before the stop is not thrown away: its row turns
// processed within the stop, before the catalogue closes.
TEST_P(CtQueue, AJsonWrittenBeforeTheStopIsCatalogued)
{
    QFile dump(args.dumpPath(95));
    ASSERT_TRUE(dump.open(QIODevice::WriteOnly));
    dump.write(fixture_dump(95));
    dump.close();
    plant(95, args.dumpPath(95));
    ASSERT_TRUE(start()) << log.all();
    // No event is handled meanwhile: the processed signal waits in the main thread's queue, as when
    // the stop came first.
    const std::string saved = QStringLiteral("Code Trace json file %1 saved").arg(args.jsonPath(95)).toStdString();
    for (int waited = 0; !log.contains(saved) && waited < 120000; waited += 10)
        QThread::msleep(10);
    ASSERT_TRUE(log.contains(saved)) << log.all();
    EXPECT_EQ(status(95), 2);
    stop();
    EXPECT_EQ(status(95), 3);
    EXPECT_TRUE(QFile::exists(args.jsonPath(95)));
}

TEST_P(CtQueue, TracedFunctionsComeFromTheDefaultFileWhenMissing)
{
    // A JSON object is not a list: nothing is stored, and the start goes on.
    QFile object(tmp.filePath("object.json"));
    ASSERT_TRUE(object.open(QIODevice::WriteOnly));
    object.write(R"({"f": 1})");
    object.close();
    ASSERT_TRUE(start(object.fileName())) << log.all();
    EXPECT_TRUE(log.contains("Invalid default traced functions json document; expected a json array"));
    EXPECT_FALSE(config_store.getJsonValue("codetracing", "functions"));
    stop();

    // The shipped list, stored as compact JSON.
    log.clear();
    ASSERT_TRUE(start()) << log.all();
    const auto stored = config_store.getJsonValue("codetracing", "functions");
    ASSERT_TRUE(stored);
    QFile shipped(QStringLiteral(OX_CT_ETC_DIR "/default_traced_functions.json"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    EXPECT_EQ(*stored, QJsonDocument::fromJson(shipped.readAll()).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(log.contains("The codetracing.functions configuration value is missing; resetting to default traced functions"));
    stop();

    // A value that is there stays as it is.
    config_store.setJsonValue("codetracing", "functions", R"(["mine"])");
    ASSERT_TRUE(start());
    EXPECT_EQ(config_store.getJsonValue("codetracing", "functions"), QByteArray(R"(["mine"])"));
}

TEST_P(CtQueue, AStartRequeuesStoredDumpsInAscendingOrder)
{
    for (quint64 id : {7, 3}) {
        QFile dump(args.dumpPath(id));
        ASSERT_TRUE(dump.open(QIODevice::WriteOnly));
        dump.write(fixture_dump(uint32_t(id)));
        plant(id, args.dumpPath(id));
    }
    plant(9, args.dumpPath(9), 3);
    ASSERT_TRUE(start()) << log.all();
    QSignalSpy processed(queue.get(), &CT::Queue::dump_file_processed);
    ASSERT_TRUE(wait_signals(processed, 2)) << log.all();
    EXPECT_EQ(processed.at(0).at(0).toUInt(), 3u);
    EXPECT_EQ(processed.at(1).at(0).toUInt(), 7u);
    EXPECT_EQ(status(3), 3);
    EXPECT_EQ(status(7), 3);
    EXPECT_FALSE(QFile::exists(args.jsonPath(9)));
}

// What a stop or a crash left in the trace folder without its row: a whole dump is catalogued with
// what it tells of its request and processed; an upload cut short, or the duplicate of a stored
// trace, is removed; a catalogued trace's file is left alone.
TEST_P(CtQueue, AStartCataloguesDumpsLeftWithoutTheirRow)
{
    const QByteArray whole = fixture_dump(21);
    auto put = [&](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    put(args.dumpPath(21), whole);                          // named, its row given up at a stop
    put(args.dumpPath(22) + ".part", fixture_dump(22));     // stored, its row never written
    put(args.dumpPath(23) + ".part", fixture_dump(23).left(200)); // an upload cut short
    put(args.dumpPath(24) + ".part", fixture_dump(24));     // a duplicate of a stored trace
    put(args.dumpPath(24), "catalogued");
    plant(24, args.dumpPath(24), 3);
    put(args.path + "/notes.dump", "not a trace");

    ASSERT_TRUE(start()) << log.all();
    QSignalSpy processed(queue.get(), &CT::Queue::dump_file_processed);
    ASSERT_TRUE(wait_signals(processed, 2)) << log.all();
    for (const quint64 id : {21, 22}) {
        EXPECT_EQ(status(id), 3) << id;
        EXPECT_EQ(file_bytes(args.dumpPath(id)), fixture_dump(uint32_t(id)));
        EXPECT_EQ(file_bytes(args.jsonPath(id)), library_json(args.dumpPath(id)));
        EXPECT_TRUE(log.contains(
            QStringLiteral("The Code Trace dump file %1 has no catalogue row; cataloguing it")
                .arg(id == 21 ? args.dumpPath(id) : args.dumpPath(id) + ".part")
                .toStdString()));
    }
    EXPECT_FALSE(QFile::exists(args.dumpPath(22) + ".part"));
    // The request as its start record tells it.
    const CT::RequestMeta told = CT::Orphans::metaOf(args.dumpPath(21), 21);
    EXPECT_EQ(scalar(QStringLiteral("SELECT time_usec FROM {prefix}_traces WHERE request_id=21")).toLongLong(),
              CT::Db::timeUsec(told.start_seconds, told.start_nanoseconds));
    EXPECT_FALSE(told.target.isEmpty());
    EXPECT_EQ(scalar(QStringLiteral("SELECT t.url FROM {prefix}_traces tr JOIN {prefix}_targets t ON tr.target_id=t.id "
                                    "WHERE request_id=21"))
                  .toString(),
              told.target);
    EXPECT_EQ(scalar(QStringLiteral("SELECT method FROM {prefix}_traces WHERE request_id=21")).toString(), told.method);

    EXPECT_FALSE(QFile::exists(args.dumpPath(23) + ".part"));
    EXPECT_FALSE(QFile::exists(args.dumpPath(23)));
    EXPECT_FALSE(QFile::exists(args.dumpPath(24) + ".part"));
    EXPECT_EQ(file_bytes(args.dumpPath(24)), "catalogued");
    EXPECT_TRUE(QFile::exists(args.path + "/notes.dump"));
    EXPECT_EQ(count(QStringLiteral("traces")), 3);

    // Whatever hands out request ids learns what the catalogue holds.
    auto* held = qobject_cast<VornPHPX::IRequestIdHolder*>(app.registry.at("IRequestIdHolder"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->highestRequestId(1, 2147483647), 24u);
    EXPECT_EQ(held->highestRequestId(1, 23), 22u);
    EXPECT_EQ(held->highestRequestId(25, 100), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, CtQueue, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
