// The trace catalogue on each engine: schema creation and upgrades, rows stored through the
// database thread (targets, rounding, refusals and batches, the file's name given with the row, a
// run again after a lost connection), processed traces, statuses, pending dumps and deletions.

#include "ox_ct_test_support.h"

#include <ox_ct_db.h>
#include <ox_ct_db_writer.h>
#include <ox_ct_dump.h>
#include <ox_ct_processor.h>
#include <ox_ct_request_meta.h>

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

using namespace cttest;

class CtDb : public CatalogueTest
{
protected:
    std::unique_ptr<CT::Db> db;

    void open_db()
    {
        ASSERT_TRUE(create_schema()) << log.all();
        db = std::make_unique<CT::Db>(args, nullptr, handler);
        ASSERT_TRUE(db->open()) << log.all();
    }

    void TearDown() override
    {
        db.reset();
        CatalogueTest::TearDown();
    }

    // A complete dump of the fixture, committed as the queue commits it.
    std::unique_ptr<CT::Dump> committed(quint64 id)
    {
        const QByteArray bytes = fixture_dump(uint32_t(id));
        auto dump = std::make_unique<CT::Dump>(args, id);
        EXPECT_TRUE(dump->writeHeader(header(bytes, id)));
        EXPECT_TRUE(dump->writeData(chunk<orrery::data::codetrace::Data>(id, data_part(bytes))));
        EXPECT_TRUE(dump->writeAddData(chunk<orrery::data::codetrace::AddData>(id, add_part(bytes))));
        EXPECT_TRUE(dump->commit());
        return dump;
    }

    CT::RequestMeta meta(quint64 id, const QString& target = QStringLiteral("/cart.php"), qint32 nsec = 250000500)
    {
        return CT::RequestMeta::from(rinit(id, target, QStringLiteral("web1"), 1700000000, nsec));
    }

    // Stores the rows and waits for every answer; the ids whose row was committed.
    QList<quint64> store(const QList<std::pair<CT::RequestMeta, quint64>>& traces)
    {
        QSignalSpy stored(db.get(), &CT::Db::trace_stored);
        std::vector<std::unique_ptr<CT::Dump>> dumps;
        for (const auto& [m, id] : traces) {
            dumps.push_back(committed(id));
            EXPECT_TRUE(db->storeTrace(m, *dumps.back()));
        }
        EXPECT_TRUE(wait_signals(stored, int(traces.size())));
        QList<quint64> ok;
        for (const auto& signal : stored)
            if (signal.at(3).toBool())
                ok << signal.at(0).toULongLong();
        return ok;
    }
};

TEST_P(CtDb, FreshDatabaseGetsTheNewestSchema)
{
    ASSERT_TRUE(create_schema()) << log.all();
    for (const char* table : {"properties", "targets", "nodes", "traces"})
        EXPECT_EQ(count(QString::fromLatin1(table)), table == std::string("properties") ? 1 : 0) << table;
    EXPECT_EQ(scalar(QStringLiteral("SELECT value FROM {prefix}_properties")).toString(), "2.1");
    EXPECT_TRUE(log.contains("Orrery Code Tracing database schema version 2.1"));
    EXPECT_FALSE(log.contains("Upgrad"));
    // A second start leaves it as it is.
    reopen();
    ASSERT_TRUE(create_schema()) << log.all();
    EXPECT_EQ(count(QStringLiteral("properties")), 1);
}

TEST_P(CtDb, UpgradesFromVersion20AndRefusesUnknownVersions)
{
    ASSERT_TRUE(create_schema());
    exec(QStringLiteral("UPDATE {prefix}_properties SET value='2.0'"));
    if (engine == Type::Mysql)
        exec(QStringLiteral("ALTER TABLE {prefix}_targets MODIFY COLUMN url TEXT"));
    reopen();
    log.clear();
    ASSERT_TRUE(create_schema()) << log.all();
    EXPECT_EQ(scalar(QStringLiteral("SELECT value FROM {prefix}_properties")).toString(), "2.1");
    EXPECT_EQ(log.count("Upgraded Orrery Code Tracing database schema to version 2.1"), 1);
    if (engine == Type::Mysql) {
        EXPECT_EQ(scalar(QStringLiteral("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
                                        "AND TABLE_NAME='%1_targets' AND COLUMN_NAME='url'")
                             .arg(handler->prefix()))
                      .toString(),
                  "mediumtext");
    }

    exec(QStringLiteral("UPDATE {prefix}_properties SET value='3.0'"));
    reopen();
    EXPECT_FALSE(create_schema());
    EXPECT_TRUE(log.contains("Unsupported database schema version 3.0"));
}

// A catalogue of an earlier build has no column for the reason of a failed processing: the start
// adds it, once, and keeps the rows.
TEST_P(CtDb, ACatalogueWithoutTheFailureColumnGetsIt)
{
    ASSERT_TRUE(create_schema()) << log.all();
    exec(QStringLiteral("ALTER TABLE {prefix}_traces DROP COLUMN failure"));
    reopen();
    ASSERT_TRUE(create_schema()) << log.all();
    EXPECT_EQ(log.count("Added the column of processing failures to the Orrery Code Tracing database"), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(failure) FROM {prefix}_traces")).toInt(), 0);
    reopen();
    ASSERT_TRUE(create_schema()) << log.all();
    EXPECT_EQ(log.count("Added the column"), 1) << "a second start finds it";
    EXPECT_EQ(scalar(QStringLiteral("SELECT value FROM {prefix}_properties")).toString(), "2.1");
}

TEST_P(CtDb, Version10UpgradesOnSqliteOnly)
{
    if (engine == Type::Sqlite) {
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ct-fixture"));
            raw.setDatabaseName(handler->get_db_name());
            ASSERT_TRUE(raw.open());
            QFile sql(QStringLiteral(CT_FIXTURES "/codetracing-1.0.sql"));
            ASSERT_TRUE(sql.open(QIODevice::ReadOnly));
            for (const QString& statement : QString::fromUtf8(sql.readAll()).split(QLatin1Char(';'))) {
                QString text;
                for (const QString& line : statement.split(QLatin1Char('\n')))
                    if (!line.trimmed().startsWith(QLatin1String("--")))
                        text += line + QLatin1Char('\n');
                if (!text.trimmed().isEmpty()) {
                    ASSERT_TRUE(QSqlQuery(raw).exec(text)) << text.toStdString();
                }
            }
            raw.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("ct-fixture"));
        ASSERT_TRUE(create_schema()) << log.all();
        EXPECT_EQ(scalar(QStringLiteral("SELECT value FROM {prefix}_properties")).toString(), "2.1");
        EXPECT_EQ(log.count("Upgraded Orrery Code Tracing database schema to version"), 2) << log.all();
        EXPECT_EQ(scalar(QStringLiteral("SELECT typeof(name) FROM codetracing_nodes")).toString(), "text");
        EXPECT_EQ(scalar(QStringLiteral("SELECT typeof(url_hash) FROM codetracing_targets")).toString(), "text");
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_codetracing_%'")).toInt(), 0);
        EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id=41")), 1);
        return;
    }
    // The server engines never had version 1.0.
    exec(QStringLiteral("CREATE TABLE {prefix}_properties (prop_key VARCHAR(32) NOT NULL PRIMARY KEY, value TEXT)"));
    exec(QStringLiteral("INSERT INTO {prefix}_properties (prop_key, value) VALUES ('SCHEMA_VERSION', '1.0')"));
    EXPECT_FALSE(create_schema());
    EXPECT_TRUE(log.contains(fmt::format("Unsupported database type {} for upgrading schema version from 1.0 to 2.0",
                                         VDb::type_name(engine))))
        << log.all();
}

TEST_P(CtDb, StoresRowsThroughTheDatabaseThread)
{
    open_db();
    // Two traces of one URL share its target; a planted row with the URL's hash but another URL
    // is not taken for it.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("/hashed.php"), QCryptographicHash::Md5).toHex());
    exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('%1', '/not-the-same.php')").arg(hash));
    const QList<quint64> ok = store({{meta(10, "/cart.php", 250000500), 10},
                                     {meta(11, "/cart.php", 250000499), 11},
                                     {meta(12, "/hashed.php"), 12}});
    EXPECT_EQ(ok, (QList<quint64>{10, 11, 12})) << log.all();
    EXPECT_EQ(count(QStringLiteral("targets")), 3);
    EXPECT_EQ(count(QStringLiteral("targets"), QStringLiteral("url='/hashed.php' AND url_hash='%1'").arg(hash)), 1);
    EXPECT_EQ(count(QStringLiteral("nodes")), 1);
    // A remainder of 500 ns rounds up, 499 ns down.
    EXPECT_EQ(scalar(QStringLiteral("SELECT time_usec FROM {prefix}_traces WHERE request_id=10")).toLongLong(),
              1700000000250001);
    EXPECT_EQ(scalar(QStringLiteral("SELECT time_usec FROM {prefix}_traces WHERE request_id=11")).toLongLong(),
              1700000000250000);
    const QByteArray bytes = fixture_dump(10);
    EXPECT_EQ(scalar(QStringLiteral("SELECT size FROM {prefix}_traces WHERE request_id=10")).toLongLong(), bytes.size());
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM {prefix}_traces WHERE request_id=10")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT php_api_version FROM {prefix}_traces WHERE request_id=10")).toLongLong(),
              k_php_api);
    EXPECT_EQ(scalar(QStringLiteral("SELECT dump_reason FROM {prefix}_traces WHERE request_id=10")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT filename FROM {prefix}_traces WHERE request_id=10")).toString(),
              args.dumpPath(10));
    // The file took its name with the row.
    EXPECT_EQ(file_bytes(args.dumpPath(10)), bytes);
    EXPECT_FALSE(QFile::exists(args.dumpPath(10) + ".part"));
    EXPECT_EQ(db->traceStatus(10), 2);
    EXPECT_EQ(db->requestIds(), std::optional<QSet<quint64>>(QSet<quint64>{10, 11, 12}));
}

// A commit whose outcome was unknown, and that the server kept, is run again: it finds its own row
// (the file named, the part gone) and writes no second one.
TEST_P(CtDb, ARunAgainAfterAKeptCommitFindsItsOwnRow)
{
    open_db();
    const QByteArray bytes = fixture_dump(40);
    plant(40, args.dumpPath(40));
    {
        QFile named(args.dumpPath(40));
        ASSERT_TRUE(named.open(QIODevice::WriteOnly));
        named.write(bytes);
    }
    QSignalSpy stored(db.get(), &CT::Db::trace_stored);
    ASSERT_TRUE(db->storeTrace(meta(40), CT::DumpFile{args.dumpPath(40), args.dumpPath(40) + ".part", bytes.size(), 2, 0}));
    ASSERT_TRUE(wait_signals(stored, 1));
    EXPECT_TRUE(stored.at(0).at(3).toBool()) << log.all();
    EXPECT_EQ(count(QStringLiteral("traces"), QStringLiteral("request_id=40")), 1);
    EXPECT_EQ(file_bytes(args.dumpPath(40)), bytes);
}

// A failure that may pass when run again (a lost connection, a deadlock) is never a job's outcome:
// the writer runs the job again until it is stored, and its file stays.
TEST_P(CtDb, AFailureThatMayPassIsRunAgainNeverTakenAsFinal)
{
    if (engine != Type::Sqlite)
        GTEST_SKIP() << "the database thread's own rule, the same on every engine";
    ASSERT_TRUE(create_schema()) << log.all();
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"a lost connection", [] { throw VDb::ConnectionLost("server closed the connection"); }},
        {"a deadlock", [] { throw VDb::Deadlock("deadlock detected"); }}};
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        CT::DbWriter writer(handler);
        writer.begin();
        std::atomic<int> runs{0}, committed{0}, failed{0};
        CT::DbWriter::Job job;
        job.work = [&](const VDb::Connection&) {
            if (++runs < 3)
                fail();
        };
        job.finish = [&](bool ok, const QString&) { ++(ok ? committed : failed); };
        ASSERT_TRUE(writer.submit(std::move(job)));
        EXPECT_TRUE(wait_for([&] { return committed + failed > 0; }, 5000)) << log.all();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(committed, 1);
        EXPECT_EQ(runs, 3);
        writer.end();
    }
}

// A row refused on its own (another trace holds its request id: in the middle of its batch, the
// first of it) or only at its commit (a deferred trigger, on PostgreSQL) costs only itself: the
// others of its batch are kept, its dump does not stay, and its loss is one error line that names it.
TEST_P(CtDb, ARefusedRowCostsOnlyItselfAndLeavesNoDump)
{
    open_db();
    struct Case {
        const char* what;
        QList<quint64> batch;
        quint64 refused;
        bool at_commit;
    };
    const Case cases[] = {
        {"an id held, in the middle", {20, 21, 22}, 21, false},
        {"an id held, first", {24, 23, 25}, 24, false},
        {"refused at the commit", {27, 26, 28}, 27, true},
    };
    // The entries at level ERROR (a server's text in an entry may hold its own "ERROR:").
    const auto errors = [&] {
        QStringList found;
        for (const QString& line : QString::fromStdString(log.all()).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String(" ERROR [")))
                found << line;
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.at_commit) {
            if (engine != Type::Psql)
                continue;
            exec(QStringLiteral("CREATE OR REPLACE FUNCTION {prefix}_late() RETURNS trigger AS $$ BEGIN IF NEW.request_id = %1 "
                                "THEN RAISE EXCEPTION 'refused at the commit'; END IF; RETURN NULL; END $$ "
                                "LANGUAGE plpgsql")
                     .arg(c.refused));
            exec(QStringLiteral("CREATE CONSTRAINT TRIGGER {prefix}_late AFTER INSERT ON {prefix}_traces DEFERRABLE "
                                "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {prefix}_late()"));
        } else {
            plant(c.refused, QStringLiteral("/elsewhere/%1.dump").arg(c.refused));
        }
        log.clear();
        const qint64 before = count(QStringLiteral("traces"));
        QList<std::pair<CT::RequestMeta, quint64>> traces;
        for (quint64 id : c.batch)
            traces.append({id == c.refused ? meta(id, "/other.php") : meta(id), id});
        QList<quint64> kept = c.batch;
        kept.removeOne(c.refused);
        EXPECT_EQ(store(traces), kept);
        const QString told = QStringLiteral("Failed to store Code Trace with ID %1: ").arg(c.refused);
        ASSERT_EQ(errors().size(), 1) << log.all();
        EXPECT_TRUE(errors().front().contains(told)) << log.all();
        EXPECT_EQ(count(QStringLiteral("traces")), before + kept.size());
        EXPECT_EQ(count(QStringLiteral("targets"), QStringLiteral("url='/other.php'")), 0) << "rolled back with its row";
        EXPECT_FALSE(QFile::exists(args.dumpPath(c.refused))) << "an uncatalogued dump does not stay";
        for (quint64 id : kept)
            EXPECT_TRUE(QFile::exists(args.dumpPath(id)));
    }
}

TEST_P(CtDb, ProcessedTracesTurnStatus3OnceCommitted)
{
    open_db();
    ASSERT_EQ(store({{meta(30), 30}}), QList<quint64>{30});
    QSignalSpy processed(db.get(), &CT::Db::trace_processed);
    QFile json(args.jsonPath(30));
    ASSERT_TRUE(json.open(QIODevice::WriteOnly));
    json.write("{}");
    json.close();
    db->dump_file_processed(30, args.jsonPath(30), 2);
    ASSERT_TRUE(wait_signals(processed, 1)) << log.all();
    EXPECT_EQ(processed.at(0).at(0).toUInt(), 30u);
    EXPECT_EQ(db->traceStatus(30), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT processed_filename FROM {prefix}_traces")).toString(), args.jsonPath(30));
    EXPECT_EQ(scalar(QStringLiteral("SELECT processed_size FROM {prefix}_traces")).toInt(), 2);

    // A trace deleted while it was processed: its JSON file goes and nothing is announced.
    QFile orphan(args.jsonPath(31));
    ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
    orphan.close();
    QSignalSpy stored(db.get(), &CT::Db::trace_stored);
    db->dump_file_processed(31, args.jsonPath(31), 0);
    ASSERT_TRUE(store({{meta(32), 32}}).contains(32)) << "the writer has passed the update";
    EXPECT_FALSE(QFile::exists(args.jsonPath(31)));
    EXPECT_EQ(processed.count(), 1);
}

// A processing that failed turns a stored row failed (6) with its reason once committed; the next
// start queues it again, and a later success clears the reason. A row processed or gone meanwhile
// stays as it is.
TEST_P(CtDb, FailedProcessingIsMarkedWithItsReason)
{
    open_db();
    plant(40, args.dumpPath(40));
    plant(41, args.dumpPath(41), 3);
    QSignalSpy failed(db.get(), &CT::Db::trace_failed);
    db->dump_file_failed(40, QStringLiteral("Failed to write to the Code Trace json file x : No space left on device"));
    db->dump_file_failed(41, QStringLiteral("late"));
    db->dump_file_failed(42, QStringLiteral("gone"));
    ASSERT_TRUE(wait_signals(failed, 1)) << log.all();
    ASSERT_EQ(store({{meta(43), 43}}), QList<quint64>{43}) << "the writer has passed the updates";
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toUInt(), 40u);
    EXPECT_EQ(db->traceStatus(40), 6);
    EXPECT_EQ(db->traceStatus(41), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT failure FROM {prefix}_traces WHERE request_id=40")).toString(),
              "Failed to write to the Code Trace json file x : No space left on device");
    QList<quint64> pending;
    EXPECT_TRUE(db->pendingDumps([&](quint64 id, const QString&) {
        pending << id;
        return true;
    }));
    EXPECT_EQ(pending, (QList<quint64>{40, 43}));

    QSignalSpy processed(db.get(), &CT::Db::trace_processed);
    db->dump_file_processed(40, args.jsonPath(40), 2);
    ASSERT_TRUE(wait_signals(processed, 1)) << log.all();
    EXPECT_EQ(db->traceStatus(40), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(failure) FROM {prefix}_traces")).toInt(), 0);
}

TEST_P(CtDb, StatusesPendingDumpsAndDeletion)
{
    open_db();
    plant(7, args.dumpPath(7));
    plant(3, args.dumpPath(3));
    plant(5, args.dumpPath(5), 3);
    plant(8, args.dumpPath(8), 7);
    EXPECT_EQ(db->traceStatus(3), 2);
    EXPECT_EQ(db->traceStatus(5), 3);
    EXPECT_EQ(db->traceStatus(8), 5);
    EXPECT_EQ(db->traceStatus(4), 0);
    QList<quint64> pending;
    EXPECT_TRUE(db->pendingDumps([&](quint64 id, const QString& file) {
        EXPECT_EQ(file, args.dumpPath(id));
        pending << id;
        return true;
    }));
    EXPECT_EQ(pending, (QList<quint64>{3, 7}));
    EXPECT_FALSE(db->pendingDumps([](quint64, const QString&) { return false; }));

    // Deleting names the request, removes the files inside the trace folder and leaves others.
    for (const QString& path : {args.dumpPath(7), args.jsonPath(7)}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QTemporaryDir outside;
    const QString foreign = outside.filePath(QStringLiteral("3.dump"));
    QFile(foreign).open(QIODevice::WriteOnly);
    exec(QStringLiteral("UPDATE {prefix}_traces SET processed_filename='%1' WHERE request_id=7").arg(args.jsonPath(7)));
    exec(QStringLiteral("UPDATE {prefix}_traces SET filename='%1' WHERE request_id=3").arg(foreign));
    QSignalSpy deleted(db.get(), &CT::Db::dump_file_deleted);
    db->deleteTraces({7, 3, 99});
    ASSERT_EQ(deleted.count(), 2);
    EXPECT_EQ(deleted.at(0).at(0).toUInt(), 7u) << "the request id, not the row id";
    EXPECT_EQ(deleted.at(1).at(0).toUInt(), 3u);
    EXPECT_FALSE(QFile::exists(args.dumpPath(7)));
    EXPECT_FALSE(QFile::exists(args.jsonPath(7)));
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_TRUE(log.contains("No Code Trace with ID 99"));
    EXPECT_EQ(count(QStringLiteral("traces")), 2);

    EXPECT_EQ(db->maxRequestId(), engine == Type::Sqlite ? 4294967295u : 2147483647u);
    db->close();
    EXPECT_EQ(db->traceStatus(3), 5);
    EXPECT_FALSE(db->requestIds());
}

// A catalogue moved by orreryctl's import carries its file names as they were: a relative name
// resolves against the daemon's working folder, an absolute one may name anything. Neither is
// opened by the processor nor removed by a deletion unless it lies in the trace folder.
TEST_P(CtDb, CataloguedNamesOutsideTheTraceFolderAreNeitherOpenedNorRemoved)
{
    open_db();
    QTemporaryDir elsewhere;
    const QString foreign = elsewhere.filePath(QStringLiteral("12.dump"));
    ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("a/b"))));
    struct Cwd {
        QString previous = QDir::currentPath();
        ~Cwd() { QDir::setCurrent(previous); }
    } cwd;
    ASSERT_TRUE(QDir::setCurrent(tmp.filePath(QStringLiteral("a/b"))));
    const QString relative = QStringLiteral("../../x"); // the temporary folder's x, beside traces/
    for (const QString& path : {tmp.filePath(QStringLiteral("x")), foreign}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fixture_dump(11));
    }
    plant(11, relative);
    plant(12, foreign);
    exec(QStringLiteral("UPDATE {prefix}_traces SET processed_filename='%1' WHERE request_id=11").arg(foreign));
    exec(QStringLiteral("UPDATE {prefix}_traces SET processed_filename='%1' WHERE request_id=12").arg(relative));

    CT::Processor processor(args);
    QList<std::pair<quint64, QString>> pending;
    EXPECT_TRUE(db->pendingDumps([&](quint64 id, const QString& file) {
        pending.append({id, file});
        return true;
    }));
    ASSERT_EQ(pending.size(), 2);
    for (const auto& [id, file] : pending) {
        EXPECT_FALSE(processor.process(uint(id), file)) << file.toStdString();
        EXPECT_FALSE(QFile::exists(args.jsonPath(id)));
    }
    db->deleteTraces({11, 12});
    EXPECT_TRUE(QFile::exists(QStringLiteral("../../x")));
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_EQ(log.count("not inside"), 6) << log.all();
    EXPECT_EQ(count(QStringLiteral("traces")), 0);
}

TEST_P(CtDb, AFailedDeletionChangesNothing)
{
    open_db();
    for (quint64 id : {1, 2}) {
        plant(id, args.dumpPath(id));
        QFile(args.dumpPath(id)).open(QIODevice::WriteOnly);
    }
    refuse_delete(2);
    QSignalSpy deleted(db.get(), &CT::Db::dump_file_deleted);
    EXPECT_THROW(db->deleteTraces({1, 2}), VDb::Exception);
    EXPECT_EQ(count(QStringLiteral("traces")), 2);
    EXPECT_TRUE(QFile::exists(args.dumpPath(1))) << "files go only after the commit";
    EXPECT_EQ(deleted.count(), 0);
    db->deleteTraces({1});
    EXPECT_EQ(deleted.count(), 1);
    EXPECT_FALSE(QFile::exists(args.dumpPath(1)));
}

INSTANTIATE_TEST_SUITE_P(Engines, CtDb, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
