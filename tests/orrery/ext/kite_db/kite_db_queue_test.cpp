// Collection on the main thread from the node link's signals, job ids, and the request ids with
// their persistence (SQLite; storage on every engine is kite_db_storage_test's); on the servers,
// the storage thread at a commit whose answer was lost.

#include "kite_db_records.h"

#include <kite_db_php_request.h>

#include "kite_neighbours.h"

#include "../ox_zmq/daemon_harness.h"
#include "tcp_relay.h"

#include <QScopeGuard>
#include <QThread>

#include <mutex>
#include <thread>

using namespace kitetest;

namespace {

class KiteQueue : public DbFixture
{
protected:
    Application app;
    PhpReal php;
    KiteReal kite_real;
    JobQueue jobs;
    std::unique_ptr<KiteDB::Queue> queue;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        create_schema();
        app.registerInterface("IPhpReal", &php);
        app.registerInterface("IKiteReal", &kite_real);
        app.registerInterface("IJobQueue", &jobs);
        start_queue();
    }

    void start_queue()
    {
        queue = std::make_unique<KiteDB::Queue>(args);
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
        ASSERT_TRUE(queue->postInit(&app)) << log.all();
    }

    void stop_queue()
    {
        queue->preFinalize(&app);
        queue->finalize(&app);
        queue.reset();
    }

    void TearDown() override
    {
        if (queue)
            stop_queue();
        DbFixture::TearDown();
    }

    KiteDB::PhpRequest* ids() { return queue->php_request(); }

    // After the ids up to `last` were handed out: a start after a crash hands out none of them
    // again, and a clean stop keeps the next id for the next start.
    void expect_starts_go_on_after(unsigned last)
    {
        KiteDB::PhpRequest after_crash;
        VDb::Connection c = connection();
        ASSERT_TRUE(after_crash.load_request_id(c));
        EXPECT_GT(after_crash.nextRequestId(), last);
        stop_queue();
        EXPECT_EQ(stored_next_id(), last + 1);
        start_queue();
        EXPECT_EQ(ids()->nextRequestId(), last + 1);
    }
    qlonglong stored_next_id() { return scalar("SELECT request_id FROM {prefix}_request_id WHERE id=1").toLongLong(); }
};

TEST_P(KiteQueue, OnlyRequestsWithAKiteTokenAreCollectedAndStoredAtTheirEnd)
{
    emit php.rinit_data(rinit(1, {1700000000, 0}, "/plain.php", "web1", false));
    emit php.request_headers(request_headers(1, val::arr({{val::s("Host"), val::s("x")}})));
    emit php.rshutdown_data(rshutdown(1));
    emit php.rshutdown(1);
    EXPECT_TRUE(log.contains("Ignoring request with ID 1 without Kite token"));
    EXPECT_EQ(count("requests"), 0);

    // Records before the start are dropped; the start opens an empty collection.
    emit php.superglobals(superglobals(2, val::arr({{val::s("_GET"), val::v(val::arr({}))}})));
    emit php.rinit_data(rinit(2));
    emit php.request_headers(request_headers(2, val::arr({{val::s("Host"), val::s("x")}})));
    emit php.php_error(error(2, "one"));
    emit php.php_error(error(2, "two"));
    emit php.job_scheduled(2, 501);
    emit jobs.job_scheduled_by_php(2, 502);
    emit php.rshutdown_data(rshutdown(2));
    // Stored on the database thread: the main thread goes on at once.
    queue->flush();
    EXPECT_EQ(count("requests"), 1);
    EXPECT_EQ(count("superglobals"), 0);
    EXPECT_EQ(rows("SELECT message FROM {prefix}_errors ORDER BY id"), (QList<QVariantList>{{"one"}, {"two"}}));
    EXPECT_EQ(rows("SELECT job_id FROM {prefix}_jobqueue_jobs ORDER BY id"), (QList<QVariantList>{{501}, {502}}));

    // A second end stores again, replacing the first; the end forgets the request.
    emit php.rshutdown_data(rshutdown(2));
    queue->flush();
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 2"), 1);
    emit php.rshutdown(2);
    emit php.rshutdown_data(rshutdown(2));
    EXPECT_TRUE(log.contains("Received RSHUTDOWN with request ID 2, but we have not seen RINIT"));
}

TEST_P(KiteQueue, RepeatedStartStoresTheFirstCollectionWithoutEndData)
{
    emit php.rinit_data(rinit(3, {1700000000, 0}, "/first.php"));
    emit php.rinit_data(rinit(3, {1700000001, 0}, "/second.php"));
    EXPECT_TRUE(log.contains("Received RINIT with request ID 3, but we have already seen this request"));
    queue->flush();
    EXPECT_EQ(rows("SELECT t.url, r.http_response_code, r.total_time FROM {prefix}_requests r JOIN {prefix}_targets t "
                   "ON r.target_id = t.id"),
              (QList<QVariantList>{{"/first.php", QVariant(), QVariant()}}));
    // The end without end data (a node that gave up, a request gone quiet or past its time-out)
    // stores the second collection as far as it came: the node link took all of it. Once.
    emit php.rshutdown(3);
    emit php.rshutdown(3);
    queue->flush();
    EXPECT_EQ(rows("SELECT t.url, r.http_response_code FROM {prefix}_requests r JOIN {prefix}_targets t "
                   "ON r.target_id = t.id"),
              (QList<QVariantList>{{"/second.php", QVariant()}}));
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 3"), 1);

    // A request stored at its end data is not stored again at its end.
    emit php.rinit_data(rinit(4));
    emit php.rshutdown_data(rshutdown(4));
    emit php.rshutdown(4);
    queue->flush();
    EXPECT_EQ(count("requests"), 2);
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 4"), 0);
}

// Job ids of a request that is not (or no longer) collected are not held: no end would ever
// release them.
TEST_P(KiteQueue, JobIdsOfRequestsNotCollectedAreNotHeld)
{
    emit php.rinit_data(rinit(4));
    emit php.rshutdown_data(rshutdown(4));
    emit php.rshutdown(4);
    emit php.job_scheduled(4, 700);
    emit jobs.job_scheduled_by_php(5, 701);
    EXPECT_EQ(queue->job_id_requests(), 0);
    stop_queue();
    EXPECT_FALSE(log.contains("Job IDs buffer is not empty"));
}

TEST_P(KiteQueue, PreFinalizeDisconnectsEverySignal)
{
    queue->preFinalize(&app);
    emit php.rinit_data(rinit(6));
    emit php.rshutdown_data(rshutdown(6));
    EXPECT_EQ(count("requests"), 0);
}

// Ids are reserved a block at a time, and the block is written before any id of it is handed out:
// however the daemon stops, the next start goes on past every id handed out, and never goes back.
TEST_P(KiteQueue, RequestIdsAreReservedBeforeTheyAreHandedOut)
{
    const unsigned block = KiteDB::PhpRequest::BlockSize;
    EXPECT_EQ(app.getInterface("IPhpRequest"), ids());
    // A fresh database starts at 1 with the first block written.
    EXPECT_EQ(ids()->nextRequestId(), 1u);
    EXPECT_EQ(stored_next_id(), 1 + block);

    // More than two blocks from the node link's thread while this thread does nothing: the blocks
    // are written by the database thread on its own.
    QList<unsigned> taken;
    QThread* worker = QThread::create([&] {
        for (unsigned i = 0; i < 2 * block + 10; ++i)
            taken.append(ids()->nextRequestId());
    });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_EQ(taken.size(), qsizetype(2 * block + 10));
    EXPECT_EQ(taken.first(), 2u);
    EXPECT_EQ(taken.last(), 2 * block + 11);
    EXPECT_FALSE(taken.contains(0u));

    // A crash now, or a clean stop, which keeps what is left of the block for the next start.
    expect_starts_go_on_after(taken.last());
}

// A reservation that took a second or more (the database's write lock held by the storage of huge
// requests), or during which the nodes took more than a quarter of the block (they ask faster than
// half a block lasts), makes the later blocks four times as large, so that the next one is asked
// for earlier.
TEST_P(KiteQueue, ASlowReservationOrIdsTakenFastMakeTheLaterBlocksLarger)
{
    const unsigned block = KiteDB::PhpRequest::BlockSize;
    for (const bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "a slow reservation" : "ids taken fast");
        KiteDB::PhpRequest counter;
        VDb::Connection c = connection();
        ASSERT_TRUE(counter.load_request_id(c));
        const unsigned first = counter.nextRequestId();

        // The reserver answers from a thread of its own, the first time after more than a second,
        // or once more than a quarter of a block was taken since it was asked.
        std::mutex lock;
        QList<std::pair<unsigned, unsigned>> asked;
        std::vector<std::thread> writers;
        counter.set_reserver([&](unsigned from, unsigned end) {
            std::lock_guard guard(lock);
            const bool first_block = asked.isEmpty();
            asked.append({from, end});
            // Asked for with half of the block left (under the counter's lock: no call of it here).
            writers.emplace_back([&counter, end, first_block, slow, asked_at = from - block / 2, block] {
                if (first_block && slow)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                while (first_block && !slow && counter.next_id() <= asked_at + block / 4)
                    std::this_thread::yield();
                counter.reserved(end, {});
            });
            return true;
        });
        // Through the first block until the second is asked for: it is four times as large as the
        // first, and no id is handed out twice. (Taking on until the second one's answer could run the
        // ids out again on a one-core machine, where its writer may not run for a while, and that
        // rightly grows the blocks once more.)
        const auto asked_twice = [&] {
            std::lock_guard guard(lock);
            return asked.size() >= 2;
        };
        unsigned last = first;
        for (unsigned i = 0; i < block + 3 * block / 2 && !asked_twice(); ++i) {
            const unsigned id = counter.nextRequestId();
            ASSERT_EQ(id, last + 1);
            last = id;
        }
        for (auto& w : writers)
            w.join();
        std::lock_guard guard(lock);
        ASSERT_EQ(asked.size(), 2) << asked.size();
        EXPECT_EQ(asked[0].second - asked[0].first, block);
        EXPECT_EQ(asked[1].first, asked[0].second);
        EXPECT_EQ(asked[1].second - asked[1].first, 4 * block);
    }
}

TEST_P(KiteQueue, RequestIdsWrapSkipStoredRequestsAndNeverGoBack)
{
    const struct {
        qlonglong stored;
        QList<qint64> requests; // stored requests
        QList<unsigned> next;   // the ids handed out next
    } cases[] = {
        {2147483647, {}, {2147483647, 1, 2}},
        {7, {8, 9}, {7, 10, 11}},
        {2147483646, {2147483647, 1}, {2147483646, 2}},
        // Far ahead of the newest stored request: kept, not thrown away.
        {1073741924, {5}, {1073741924, 1073741925}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        stop_queue();
        exec("DELETE FROM {prefix}_requests");
        start_queue();
        for (const qint64 id : c.requests)
            ASSERT_TRUE(queue->store_messages(messages(id)));
        stop_queue();
        exec(QStringLiteral("UPDATE {prefix}_request_id SET request_id=%1 WHERE id=1").arg(c.stored));
        start_queue();
        QList<unsigned> next;
        for (qsizetype i = 0; i < c.next.size(); ++i)
            next << ids()->nextRequestId();
        EXPECT_EQ(next, c.next);
    }
}

// Another connection holds the write lock of the history's file as a storage batch does, for as
// long as it likes: more than a block of ids is still handed out, each once, since the blocks' ends
// go to a file of their own. A clean stop and a start after a crash go on from them.
TEST_P(KiteQueue, ReservationsNeverWaitForTheStorageWriteLock)
{
    const unsigned block = KiteDB::PhpRequest::BlockSize;
    QList<unsigned> taken;
    {
        vdbtest::SqliteWriteLock storage(handler->get_db_name());
        ASSERT_TRUE(storage.held());
        QThread* worker = QThread::create([&] {
            for (unsigned i = 0; i < 2 * block + 10; ++i) {
                taken.append(ids()->nextRequestId());
                if (taken.last() == 0)
                    break;
            }
        });
        worker->start();
        worker->wait();
        delete worker;
    }
    ASSERT_EQ(taken.size(), qsizetype(2 * block + 10)) << log.all();
    for (qsizetype i = 0; i < taken.size(); ++i)
        ASSERT_EQ(taken[i], unsigned(i + 1)) << i;
    EXPECT_FALSE(log.contains("No request ID could be reserved")) << log.all();

    // A start after a crash goes on after the newest block, not the first; a clean stop writes the
    // next id to both files.
    expect_starts_go_on_after(taken.last());
    // A value set in the history's own table since (an earlier release, an import) wins.
    stop_queue();
    exec("UPDATE {prefix}_request_id SET request_id=7 WHERE id=1");
    start_queue();
    EXPECT_EQ(ids()->nextRequestId(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteQueue, ::testing::Values(Type::Sqlite), engine_name);

// The servers, whose locks let one writer wait while another writes elsewhere (on SQLite every
// writer waits for the one write lock of the file).
class KiteQueueServer : public KiteQueue
{
protected:
    // How many sessions wait for a lock that the session of `holder` holds.
    qlonglong waiting_for(const VDb::Connection& holder)
    {
        VDb::Query q(holder);
        // The holder's transaction would otherwise see the sessions as they were at its first look.
        if (is(Type::Psql))
            q.exec("SELECT pg_stat_clear_snapshot()")
                .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE pg_backend_pid() = ANY(pg_blocking_pids(pid))");
        else
            q.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE "
                                  "'Waiting for table metadata lock' AND INFO LIKE '%%1_requests%'")
                       .arg(handler->prefix()));
        return q.next() ? q.value(0).toLongLong() : 0;
    }
};

// The storage thread is held inside its batch, its insert waiting for a lock that another session
// holds on the requests table: the node link still gets more than a block of ids, each once, since
// the next block is reserved on a connection of its own.
TEST_P(KiteQueueServer, RequestIdsGoOnWhileTheStorageThreadIsHeld)
{
    VDb::Connection holder = handler->connection(QStringLiteral("holder"));
    // Others may read the table, nobody may write it.
    if (is(Type::Psql)) {
        holder->transaction(holder);
        VDb::Query(holder).exec("LOCK TABLE {prefix}_requests IN SHARE MODE", handler->vars());
    } else {
        VDb::Query(holder).exec("LOCK TABLES {prefix}_requests READ", handler->vars());
    }
    emit php.rinit_data(rinit(5));
    emit php.rshutdown_data(rshutdown(5));
    ASSERT_TRUE(OxZmqTest::waitFor([&] { return waiting_for(holder) > 0; })) << log.all();

    const unsigned block = KiteDB::PhpRequest::BlockSize;
    QList<unsigned> taken;
    QThread* worker = QThread::create([&] {
        for (unsigned i = 0; i < block + 10; ++i) {
            taken.append(ids()->nextRequestId());
            if (taken.last() == 0)
                break;
        }
    });
    worker->start();
    worker->wait();
    delete worker;
    EXPECT_EQ(taken.size(), qsizetype(block + 10));
    EXPECT_FALSE(log.contains("No request ID could be reserved")) << log.all();
    for (qsizetype i = 0; i < taken.size(); ++i)
        ASSERT_EQ(taken[i], unsigned(i + 1)) << i;
    // The next block is written (four times as large, or larger: the loop takes ids faster than a
    // block is written).
    EXPECT_GE(stored_next_id(), 1 + 2 * block);
    EXPECT_EQ(waiting_for(holder), 1);

    // Released, the storage thread stores the request.
    if (is(Type::Psql))
        holder->rollback(holder);
    else
        VDb::Query(holder).exec("UNLOCK TABLES");
    queue->flush();
    EXPECT_EQ(count("requests", "request_id=5"), 1);
}

// The queue's session ended by the server while the daemon ran (a restart, a session cut): the
// write-back of the next id at the clean stop opens a new one and is stored, so that the next start
// goes on with the next id rather than after the whole reserved block.
TEST_P(KiteQueueServer, ACleanStopAfterALostSessionKeepsTheNextId)
{
    for (unsigned expected = 1; expected <= 3; ++expected)
        ASSERT_EQ(ids()->nextRequestId(), expected);
    // This thread's connection is the queue's.
    const qlonglong session =
        scalar(is(Type::Psql) ? QStringLiteral("SELECT pg_backend_pid()") : QStringLiteral("SELECT CONNECTION_ID()"))
            .toLongLong();
    ASSERT_GT(session, 0);
    VDb::Connection killer = handler->connection(QStringLiteral("killer"));
    VDb::Query(killer).exec(is(Type::Psql) ? QStringLiteral("SELECT pg_terminate_backend(%1)").arg(session)
                                           : QStringLiteral("KILL %1").arg(session));
    ASSERT_TRUE(OxZmqTest::waitFor([&] {
        VDb::Query q(killer);
        q.exec(is(Type::Psql) ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = %1").arg(session)
                              : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1")
                                    .arg(session));
        return q.next() && q.value(0).toLongLong() == 0;
    }));
    handler->remove_connection(std::move(killer));

    stop_queue();
    EXPECT_EQ(stored_next_id(), 4) << log.all();
    EXPECT_FALSE(log.contains("Failed to store next request ID value")) << log.all();
    start_queue();
    EXPECT_EQ(ids()->nextRequestId(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteQueueServer, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

// The queue reaches its server through a relay, which the test holds at the COMMIT of the storage
// thread's batch and then cuts.
class KiteQueueRelay : public KiteQueue
{
protected:
    std::unique_ptr<TcpRelay> relay;
    QHash<QString, QString> settings;

    void SetUp() override
    {
        const QString stem = is_psql() ? QStringLiteral("ORRERY_TEST_PG_") : QStringLiteral("ORRERY_TEST_MYSQL_");
        for (const char* key : {"HOST", "PORT", "USER", "PASSWORD", "DB"})
            settings.insert(stem + QLatin1String(key), qEnvironmentVariable((stem + QLatin1String(key)).toUtf8().constData()));
        if (settings.value(stem + "HOST").isEmpty())
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        relay = std::make_unique<TcpRelay>(settings.value(stem + "HOST").toStdString(),
                                           settings.value(stem + "PORT").toUShort());
        settings.insert(stem + "PORT", QString::number(relay->port()));
        server_settings = &settings;
        KiteQueue::SetUp();
    }

    bool is_psql() const { return GetParam() == Type::Psql; }
};

TEST_P(KiteQueueRelay, ARequestWhoseCommitLostItsAnswerIsStoredOnceWithAllItsRows)
{
    qint64 id = 100;
    qlonglong frames = 0;
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "the server kept the commit" : "the commit never reached the server");
        log.clear();
        KiteDB::Queue::Messages m = messages(++id);
        m.request_headers = request_headers(id, val::arr({{val::s("Host"), val::s("shop.test")}}));
        m.errors = {error(id, "Undefined index", stack_trace(3))};
        m.sql_queries = sql_queries(id, {sql_query("SELECT 1", sql_connection(1), sql_transaction(1), 1)});
        relay->hold_at("COMMIT", kept);
        // Cut also when the test fails here: else the storage thread waits for the held answer.
        auto cut = qScopeGuard([&] {
            relay->refuse();
            relay->forward();
        });
        queue->post_messages(m);
        ASSERT_TRUE(OxZmqTest::waitFor([&] { return relay->holding(); })) << log.all();
        if (kept) {
            ASSERT_TRUE(OxZmqTest::waitFor([&] { return count("requests", QStringLiteral("request_id=%1").arg(id)) == 1; }));
        }
        cut.dismiss();
        relay->refuse();
        relay->forward();
        queue->flush();
        frames += 3;
        const QString of_request = QStringLiteral("request_id=%1").arg(id);
        EXPECT_EQ(count("requests", of_request), 1) << log.all();
        EXPECT_EQ(count("request_headers", of_request), 1);
        EXPECT_EQ(count("errors", of_request), 1);
        EXPECT_EQ(count("sql_queries", of_request), 1);
        EXPECT_EQ(count("stacktrace_frames"), frames);
        EXPECT_FALSE(log.contains("Deleting an existing request")) << log.all();
        EXPECT_EQ(log.contains("they go again"), !kept) << log.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteQueueRelay, ::testing::Values(Type::Psql, Type::Mysql), engine_name);

} // namespace
