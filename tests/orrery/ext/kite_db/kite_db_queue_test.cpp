// Collection on the main thread from the node link's signals, job ids, and the request ids with
// their persistence (SQLite; storage on every engine is kite_db_storage_test's).

#include "kite_db_records.h"

#include <kite_db_php_request.h>

#include "kite_neighbours.h"

#include <QThread>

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
    qlonglong stored_next_id() { return scalar("SELECT request_id FROM {prefix}_request_id WHERE id=1").toLongLong(); }
    void drain() { QCoreApplication::processEvents(); }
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
    EXPECT_EQ(count("requests"), 1);
    EXPECT_EQ(count("superglobals"), 0);
    EXPECT_EQ(rows("SELECT message FROM {prefix}_errors ORDER BY id"), (QList<QVariantList>{{"one"}, {"two"}}));
    EXPECT_EQ(rows("SELECT job_id FROM {prefix}_jobqueue_jobs ORDER BY id"), (QList<QVariantList>{{501}, {502}}));

    // A second end stores again, replacing the first; the end forgets the request.
    emit php.rshutdown_data(rshutdown(2));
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
    EXPECT_EQ(rows("SELECT t.url, r.http_response_code, r.total_time FROM {prefix}_requests r JOIN {prefix}_targets t "
                   "ON r.target_id = t.id"),
              (QList<QVariantList>{{"/first.php", QVariant(), QVariant()}}));
    // The end without end data forgets the second collection unstored.
    emit php.rshutdown(3);
    EXPECT_EQ(count("requests"), 1);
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

TEST_P(KiteQueue, RequestIdsCountOnAndArePersisted)
{
    // A fresh database starts at 1 and stores 2.
    EXPECT_EQ(app.getInterface("IPhpRequest"), ids());
    EXPECT_EQ(ids()->nextRequestId(), 1u);
    drain();
    EXPECT_EQ(stored_next_id(), 2);

    // A stored 2147483647 is handed out, then the ids wrap to 1.
    stop_queue();
    exec("UPDATE {prefix}_request_id SET request_id=2147483647 WHERE id=1");
    start_queue();
    EXPECT_EQ(ids()->nextRequestId(), 2147483647u);
    drain();
    EXPECT_EQ(stored_next_id(), 1);
    EXPECT_EQ(ids()->nextRequestId(), 1u);
}

// Ids taken on another thread while the main thread is busy: the stores are coalesced into a few
// writes and the database still ends at the newest next id; finalize writes one still queued.
TEST_P(KiteQueue, StoresAreCoalescedAndTheLastOneIsNeverLost)
{
    exec("UPDATE {prefix}_request_id SET request_id=5 WHERE id=1");
    stop_queue();
    start_queue();
    EXPECT_EQ(ids()->nextRequestId(), 5u);
    EXPECT_EQ(ids()->nextRequestId(), 6u);
    // On the main thread each id is stored at once.
    EXPECT_EQ(stored_next_id(), 7);
    auto take = [this](int n) {
        QThread* worker = QThread::create([this, n] {
            for (int i = 0; i < n; ++i)
                ids()->nextRequestId();
        });
        worker->start();
        worker->wait();
        delete worker;
    };
    log.clear();
    take(1000);
    EXPECT_EQ(stored_next_id(), 7);
    drain();
    EXPECT_EQ(stored_next_id(), 1007);
    EXPECT_LT(log.count("Storing next request ID value took"), 10);

    // One more id whose store is still queued when the plug-in stops.
    take(1);
    stop_queue();
    EXPECT_EQ(stored_next_id(), 1008);
}

// After a crash the stored value may lag behind the ids handed out: ids go on after the newest
// stored request instead of replacing it. A clean stop resumes at the stored value.
TEST_P(KiteQueue, IdsResumePastTheNewestStoredRequest)
{
    const struct {
        qlonglong stored;
        qlonglong newest;
        unsigned next;
    } cases[] = {
        {3, 10, 11},                   // stores lost: resume after request 10
        {20, 10, 20},                  // the stored value is ahead
        {11, 10, 11},                  // exactly after it
        {2147483640, 2, 3},            // the ids wrapped after the last store
        {5, 2147483647, 5},            // ids wrapped after the newest request, and were stored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        stop_queue();
        exec("DELETE FROM {prefix}_requests");
        exec(QStringLiteral("UPDATE {prefix}_request_id SET request_id=%1 WHERE id=1").arg(c.stored));
        start_queue();
        ASSERT_TRUE(queue->store_messages(messages(c.newest)));
        stop_queue();
        exec(QStringLiteral("UPDATE {prefix}_request_id SET request_id=%1 WHERE id=1").arg(c.stored));
        start_queue();
        EXPECT_EQ(ids()->next_id(), c.next);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteQueue, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
