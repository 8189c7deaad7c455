// Retention and deletion on every engine: age and count rules with stored times, passes of at most
// 100 requests, the deletion of everything a request owns, and rows that no request owns.

#include "kite_db_backlog.h"
#include "kite_db_records.h"

#include <kite_db_cleanup.h>
#include <kite_db_cleanup_lanes.h>
#include <vdbexecuted.h>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QScopeGuard>

#include <chrono>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace kitetest;

namespace {

class KiteCleanup : public DbFixture
{
protected:
    Application app;
    std::unique_ptr<KiteDB::Queue> queue;
    std::unique_ptr<KiteDB::Cleanup> cleanup;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        create_schema();
        queue = std::make_unique<KiteDB::Queue>(args);
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
        cleanup = std::make_unique<KiteDB::Cleanup>(args);
    }

    void TearDown() override
    {
        if (cleanup)
            cleanup->stop();
        if (queue)
            queue->finalize(&app);
        cleanup.reset();
        queue.reset();
        DbFixture::TearDown();
    }

    // Lets the timer's passes run until none is due at once.
    void settle()
    {
        while (cleanup->running() || (cleanup->timer().isActive() && cleanup->timer().interval() == 0))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    // What each pass deleted so far, in order. A pass on a loaded machine can stop at its time
    // budget before its hundred, so tests check the sum and the bound, not the split.
    std::vector<int> passes() const
    {
        static const std::regex line("Deleted ([0-9]+) oldest Kite request");
        const std::string text = log.all();
        std::vector<int> deleted;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            deleted.push_back(std::stoi((*it)[1].str()));
        return deleted;
    }

    void expect_passes_of_at_most_a_hundred(int total)
    {
        const std::vector<int> deleted = passes();
        for (const int n : deleted) {
            EXPECT_GT(n, 0);
            EXPECT_LE(n, 100);
        }
        EXPECT_EQ(std::accumulate(deleted.begin(), deleted.end(), 0), total) << log.all();
    }

    // Requests 1..stored of the backlog, with strays (rows that no request owns) among those that
    // the newest `limit` leave to go, and one beside the oldest of those that stay.
    void fill_backlog(qint64 stored, qint64 limit)
    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        Backlog::fill_targets_and_nodes(c);
        Backlog{1, stored}.fill(c);
        for (const qint64 g : {qint64(1), stored / 2, stored - limit - 1, stored - limit + 1})
            Backlog::fill_strays(c, g);
        Backlog::advance_sequences(c);
        t.commit();
    }

    // The passes of one run on this thread, each in its own transaction; how many.
    int run_passes(KiteDB::Cleanup::Run& run)
    {
        VDb::Connection c = connection();
        int passes = 0;
        for (KiteDB::Cleanup::Result result{true, true}; result.more_work; ++passes) {
            if (passes >= 1000) {
                ADD_FAILURE() << "the run does not end";
                break;
            }
            VDb::Connection::Transaction t(c);
            result = KiteDB::Cleanup::cleanup(c, args, run);
            EXPECT_TRUE(result.ok) << log.all();
            if (!result.ok) {
                run.undone();
                break;
            }
            t.commit();
            run.kept();
        }
        return passes;
    }

    // After a run over fill_backlog(stored, limit): the newest `limit` requests, each with its own
    // rows, and nothing else. The stray beside the oldest of them goes too: the run's last pass
    // searches the rows that no request owns from the lowest ids on, once the history fell.
    void expect_only_the_newest(qint64 stored, qint64 limit)
    {
        EXPECT_EQ(count("requests"), limit);
        EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toLongLong(), stored - limit + 1);
        const std::pair<const char*, qint64> rows[] = {
            {"request_headers", 2 * limit}, {"response_headers", limit},        {"user_data", limit},
            {"jobqueue_jobs", limit},       {"superglobals", limit},            {"superglobal_values", 2 * limit},
            {"function_stats", 2 * limit},  {"errors", limit},                  {"sql_queries", 3 * limit},
            {"stacktraces", 2 * limit},     {"stacktrace_frames", 4 * limit},   {"stacktrace_args", 4 * limit},
            {"sql_connections", limit},     {"sql_transactions", 2 * limit},    {"targets", 10},
            {"nodes", 3},
        };
        for (const auto& [table, expected] : rows)
            EXPECT_EQ(count(table), expected) << table;
    }

    // `n` requests from `first` on, `days_old` days before now, one second apart.
    void store(qint64 first, int n, int days_old)
    {
        const VTime::Timestamp base = VTime::now() - VTime::Duration(qint64(days_old) * 86400, 0);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(queue->store_messages(messages(first + i, base + VTime::Duration(i, 0))));
    }
};

TEST_P(KiteCleanup, OldRequestsGoOldestFirstInPassesOfAHundred)
{
    args.history_time = 7;
    args.history_requests = 0;
    store(1, 250, 30);
    store(1000, 5, 1);
    ASSERT_TRUE(cleanup->start(handler));
    ASSERT_EQ(passes().size(), 1u);
    const int first = passes().front();
    EXPECT_EQ(count("requests"), 255 - first);
    EXPECT_TRUE(cleanup->timer().isActive());
    EXPECT_EQ(cleanup->timer().interval(), 0);
    EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toInt(), first + 1);

    KiteDB::Cleanup::Result last;
    // Each pass deletes at least one.
    for (int i = 0; i < 250; ++i) {
        last = cleanup->cleanup();
        ASSERT_TRUE(last.ok);
        if (!last.more_work)
            break;
    }
    EXPECT_FALSE(last.more_work);
    EXPECT_GE(passes().size(), 3u);
    EXPECT_EQ(count("requests"), 5);
    expect_passes_of_at_most_a_hundred(250);
    cleanup->schedule_next(last.more_work);
    EXPECT_EQ(cleanup->timer().interval(), 10 * 60000);

    // Periods whose milliseconds overflow an int keep their length.
    for (const int minutes : {35792, 71583}) {
        args.cleanup_frequency = minutes;
        cleanup->schedule_next(false);
        EXPECT_TRUE(cleanup->timer().isActive());
        EXPECT_EQ(cleanup->timer().interval(), qint64(minutes) * 60000);
    }
}

// Under a load above a hundred requests between two passes, a pause after each pass would leave the
// history over its limit for good: one run goes on, pass after pass, until the limit is met, and
// the targets and nodes of the deleted requests go with them.
TEST_P(KiteCleanup, OneRunBringsTheHistoryBackToItsLimit)
{
    args.history_time = 0;
    args.history_requests = 100;
    const VTime::Timestamp old = VTime::now() - VTime::Duration(3600, 0);
    for (int i = 0; i < 250; ++i) {
        auto m = messages(1 + i, old + VTime::Duration(i, 0), "/old.php");
        m.rinit = rinit(1 + i, old + VTime::Duration(i, 0), "/old.php", "web0");
        ASSERT_TRUE(queue->store_messages(m));
    }
    store(1000, 100, 0);
    ASSERT_EQ(count("nodes"), 2);

    ASSERT_TRUE(cleanup->start(handler));
    settle();
    EXPECT_EQ(count("requests"), 100);
    EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toInt(), 1000);
    EXPECT_GE(passes().size(), 3u);
    expect_passes_of_at_most_a_hundred(250);
    EXPECT_EQ(cleanup->timer().interval(), 10 * 60000);
    EXPECT_EQ(count("targets"), 1);
    EXPECT_EQ(count("nodes"), 1);
}

TEST_P(KiteCleanup, CountRuleTakesTheLargerNumberNotTheSum)
{
    args.history_time = 7;
    args.history_requests = 100;
    store(1, 30, 30);
    store(100, 140, 0);
    ASSERT_TRUE(cleanup->start(handler));
    settle();
    // 30 too old, 70 over the limit: the 70 oldest go.
    EXPECT_EQ(count("requests"), 100);
    EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toInt(), 140);
}

TEST_P(KiteCleanup, RulesSwitchedOffAndTheAgeThreshold)
{
    args.history_time = 0;
    args.history_requests = 0;
    args.cleanup_frequency = 0;
    store(1, 3, 400);
    ASSERT_TRUE(cleanup->start(handler));
    EXPECT_EQ(count("requests"), 3);
    EXPECT_FALSE(cleanup->timer().isActive());
    EXPECT_TRUE(log.contains("Kite cleanup took"));

    // The threshold in 64 bits; a request exactly at it is not too old.
    const VTime::Timestamp now(1700000000, 123456789);
    EXPECT_EQ(KiteDB::Cleanup::threshold_usec(now, 30), (1700000000LL - 30 * 86400) * 1000000 + 123457);
    EXPECT_EQ(KiteDB::Cleanup::threshold_usec(now, 20000), (1700000000LL - 20000LL * 86400) * 1000000 + 123457);
    EXPECT_EQ(KiteDB::Cleanup::threshold_usec(VTime::Timestamp(10, 499), 0), 10000000);
    const qint64 threshold = KiteDB::Cleanup::threshold_usec(VTime::now(), 1);
    exec(QStringLiteral("UPDATE {prefix}_requests SET time_usec=%1").arg(threshold + 600000000));
    exec(QStringLiteral("UPDATE {prefix}_requests SET time_usec=%1 WHERE request_id=1").arg(threshold - 60000000));
    args.history_time = 1;
    EXPECT_TRUE(cleanup->cleanup().ok);
    EXPECT_EQ(count("requests"), 2);
}

// The count rule keeps exactly the newest `history_requests`, reading the newest requests up to the
// first beyond the limit: among requests of the same time, those that arrived first go first, and a
// history exactly at its limit loses none.
TEST_P(KiteCleanup, TheCountRuleKeepsTheNewestAmongRequestsOfOneTime)
{
    args.history_time = 0;
    const VTime::Timestamp now = VTime::now();
    const VTime::Timestamp tied = now - VTime::Duration(60, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue->store_messages(messages(1 + i, tied - VTime::Duration(60 - i, 0))));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(queue->store_messages(messages(10 + i, tied)));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(queue->store_messages(messages(20 + i, now + VTime::Duration(i, 0))));
    ASSERT_TRUE(cleanup->start(handler));

    // limit, then the oldest request left and how many are left.
    const struct {
        int limit;
        int oldest;
        int left;
    } cases[] = {{10, 1, 10}, {11, 1, 10}, {6, 11, 6}, {6, 11, 6}, {3, 14, 3}, {2, 20, 2}};
    for (const auto& c : cases) {
        args.history_requests = c.limit;
        EXPECT_TRUE(cleanup->cleanup().ok);
        settle();
        EXPECT_EQ(count("requests"), c.left) << "limit " << c.limit;
        EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toInt(), c.oldest) << "limit " << c.limit;
    }
    EXPECT_FALSE(log.contains("Failed"));
}

// Deletion removes every row the request owns, the enclosing transactions that no query names
// included; a pass also removes stack traces, connections and transactions that no request owns.
TEST_P(KiteCleanup, DeletionLeavesNothingBehind)
{
    const auto outer = sql_transaction(1);
    const auto middle = sql_transaction(2, outer);
    const auto inner = sql_transaction(3, middle);
    auto m = messages(1, VTime::now());
    m.errors = {error(1, "e", stack_trace(3))};
    m.sql_queries = sql_queries(1, {sql_query("SELECT 1", sql_connection(1), inner)});
    ASSERT_TRUE(queue->store_messages(m));
    ASSERT_TRUE(queue->store_messages(messages(2, VTime::now(), "/other.php")));
    EXPECT_EQ(count("sql_transactions"), 3);

    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        EXPECT_TRUE(KiteDB::Cleanup::delete_request(c, 1));
        t.commit();
    }
    for (const char* table : {"errors", "stacktraces", "stacktrace_frames", "stacktrace_args", "sql_queries",
                              "sql_connections", "sql_transactions"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("targets"), 1);
    EXPECT_EQ(count("nodes"), 1);

    // Rows a failed writer left: a trace whose error was never written, a connection and a
    // transaction chain whose query was never written.
    exec("INSERT INTO {prefix}_stacktraces {default values}");
    exec("INSERT INTO {prefix}_sql_connections (type, dsn) VALUES (0, 'x')");
    exec("INSERT INTO {prefix}_sql_transactions (parent_id, {rows}, duration) VALUES (NULL, 0, 1)");
    const qlonglong parent = scalar("SELECT MAX(id) FROM {prefix}_sql_transactions").toLongLong();
    exec(QStringLiteral("INSERT INTO {prefix}_sql_transactions (parent_id, {rows}, duration) VALUES (%1, 0, 1)").arg(parent));
    // A request that keeps its own rows.
    auto kept = messages(3, VTime::now(), "/kept.php");
    kept.errors = {error(3, "k", stack_trace(1))};
    kept.sql_queries = sql_queries(3, {sql_query("SELECT 1", sql_connection(1), sql_transaction(2, sql_transaction(1)))});
    ASSERT_TRUE(queue->store_messages(kept));

    args.history_time = 0;
    args.history_requests = 0;
    ASSERT_TRUE(cleanup->start(handler));
    EXPECT_EQ(count("stacktraces"), 1);
    EXPECT_EQ(count("sql_connections"), 1);
    EXPECT_EQ(count("sql_transactions"), 2);
    EXPECT_EQ(count("requests"), 2);
}

// A history far past its limit goes back to it in passes whose statements are a few per table and
// pass, not a few per request, whatever the requests hold; nothing that a deleted request owned stays, and
// neither does what a failed writer left among the rows of the deleted requests.
TEST_P(KiteCleanup, ABacklogGoesInAFewStatementsPerPassAndLeavesNoOrphans)
{
    constexpr qint64 stored = 8000;
    constexpr qint64 limit = 2000;
    fill_backlog(stored, limit);
    ASSERT_EQ(count("requests"), stored);
    args.history_time = 0;
    args.history_requests = int(limit);

    // The passes of one run on this thread, where their statements are counted.
    KiteDB::Cleanup::Run run;
    const bool mysql = GetParam() == Type::Mysql;
    // Rows that MariaDB reads by scanning a table rather than through an index.
    const auto scanned = [&] {
        return scalar("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS"
                      " WHERE VARIABLE_NAME='HANDLER_READ_RND_NEXT'")
            .toLongLong();
    };
    const qint64 scanned_before = mysql ? scanned() : 0;
    const quint64 before = VDb::statements_executed_on_this_thread();
    const int passes = run_passes(run);
    // Passes of a hundred at first, larger while they stay well within their time budget.
    EXPECT_LE(passes, (stored - limit) / 100);
    // A few statements per table and pass: deleting one request at a time takes some twenty
    // statements per request.
    EXPECT_LE(VDb::statements_executed_on_this_thread() - before, quint64(stored - limit) / 2);
    if (mysql)
        std::fprintf(stderr, "SCANNED %lld\n", scanned() - scanned_before);
    expect_only_the_newest(stored, limit);
}

// On a server the passes of a large run delete their requests on several connections at once, in
// disjoint sets: each due request goes exactly once with every row it owns, none that stays goes,
// and the search for rows that no request owns runs once, in the run's last pass, over the rows
// that stay.
TEST_P(KiteCleanup, ARunSplitAcrossConnectionsDeletesEachDueRequestOnce)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has one writer";
    constexpr qint64 stored = 3000;
    constexpr qint64 limit = 600;
    fill_backlog(stored, limit);
    args.history_time = 0;
    args.history_requests = int(limit);
    KiteDB::CleanupLanes lanes(handler, KiteDB::Cleanup::k_connections);
    KiteDB::Cleanup::Run run;
    run.lanes = &lanes;
    // Passes large enough for a set per connection from the first on, however slow the machine.
    run.set = 300 * KiteDB::Cleanup::k_connections;
    log.clear();
    run_passes(run);
    expect_only_the_newest(stored, limit);

    // Each deleted request's line names the thread that deleted it.
    static const std::regex deleted(R"(\[(\d+)\] \S+: Deleted the request with ID = (\d+))");
    const std::string text = log.all();
    std::map<qint64, int> times;
    std::set<std::string> threads;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), deleted); it != std::sregex_iterator(); ++it) {
        ++times[std::stoll((*it)[2].str())];
        threads.insert((*it)[1].str());
    }
    ASSERT_EQ(times.size(), std::size_t(stored - limit));
    EXPECT_EQ(times.begin()->first, 1);
    EXPECT_EQ(times.rbegin()->first, stored - limit);
    for (const auto& [id, n] : times)
        ASSERT_EQ(n, 1) << "request " << id;
    // Every lane, and the pass's own connection for a last pass too small to split.
    EXPECT_GE(threads.size(), std::size_t(KiteDB::Cleanup::k_connections));
    EXPECT_LE(threads.size(), std::size_t(KiteDB::Cleanup::k_connections + 1));

    // One search: its window of stack traces ends at the thousandth of those left when it ran
    // (those of the kept requests, two each, and the stray among the first of them).
    const qint64 oldest_kept = stored - limit + 1;
    EXPECT_EQ(run.window[0], Backlog::error_trace(oldest_kept + (KiteDB::Cleanup::k_window - 3) / 2 + 1));
}

// The writer of the passes may still run a queued pass once the cleanup's stop ended the other
// connections: that pass deletes its requests on its own connection instead of waiting for them.
TEST_P(KiteCleanup, APassAfterTheOtherConnectionsStoppedDeletesOnItsOwn)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has one writer";
    constexpr qint64 stored = 1500;
    constexpr qint64 limit = 300;
    fill_backlog(stored, limit);
    args.history_time = 0;
    args.history_requests = int(limit);
    KiteDB::CleanupLanes lanes(handler, KiteDB::Cleanup::k_connections);
    lanes.stop();
    KiteDB::Cleanup::Run run;
    run.lanes = &lanes;
    run.set = 300 * KiteDB::Cleanup::k_connections;
    run_passes(run);
    expect_only_the_newest(stored, limit);
}

// On MariaDB a deletion whose ranges cover most of a table still reads it through its index: a scan
// of the whole table would lock every row, those that the storage thread writes meanwhile too.
// Each statement of a pass over the oldest 72 % of the history, as EXPLAIN shows it with the
// daemon's session settings.
TEST_P(KiteCleanup, MariaDBDeletionsReadTheirIndexWhateverShareOfTheTableTheyCover)
{
    if (!is(Type::Mysql))
        GTEST_SKIP() << "MariaDB's plans";
    constexpr qint64 stored = 3000;
    constexpr qint64 going = stored * 72 / 100;
    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        Backlog::fill_targets_and_nodes(c);
        Backlog{1, stored}.fill(c);
        t.commit();
    }
    exec("ANALYZE TABLE {prefix}_requests, {prefix}_errors, {prefix}_sql_queries, {prefix}_superglobals, "
         "{prefix}_superglobal_values, {prefix}_stacktraces, {prefix}_stacktrace_frames, {prefix}_stacktrace_args, "
         "{prefix}_sql_connections, {prefix}_sql_transactions");
    // Each statement with the highest id that the pass's range reaches in its list's column.
    const std::pair<const char*, qint64> statements[] = {
        {"get-request-refs-of", going},        {"delete-superglobal-values-of", going},
        {"delete-superglobals-of", going},     {"delete-response-headers-of", going},
        {"delete-request-headers-of", going},  {"delete-user-data-of", going},
        {"lock-errors-of", going},             {"delete-errors-of", going},
        {"delete-function-stats-of", going},   {"lock-sql-queries-of", going},
        {"delete-sql-queries-of", going},      {"delete-job-queue-jobs-of", going},
        {"delete-requests-of", going},         {"delete-stacktrace-args-of", 4 * going + 3},
        {"delete-stacktrace-frames-of", 4 * going + 3}, {"delete-stacktraces-of", 4 * going + 3},
        {"get-unowned-stacktraces-of", 4 * going + 3},  {"delete-sql-connections-of", 2 * going + 1},
        {"delete-unowned-sql-connections-of", 2 * going + 1}, {"lock-sql-transactions-of", 4 * going + 3},
        {"delete-sql-transactions-of", 4 * going + 3},  {"get-unowned-sql-transactions-of", 4 * going + 3},
    };
    VDb::Connection c = connection();
    for (const auto& [name, last] : statements) {
        // The form the cleanup writes for a run of consecutive ids.
        QString sql = handler->named_statement(name).sql();
        sql.replace(QRegularExpression(QStringLiteral("(\\w+(?:\\.\\w+)?) IN \\(\\{ids\\}\\)")),
                    QStringLiteral("(\\1 BETWEEN 1 AND %1)").arg(last));
        VDb::Query explain(c);
        explain.exec(QStringLiteral("EXPLAIN ") + sql);
        std::string plan;
        bool scan = false;
        while (explain.next()) {
            const QString table = explain.value(QStringLiteral("table")).toString();
            const QString type = explain.value(QStringLiteral("type")).toString();
            plan += table.toStdString() + ":" + type.toStdString() + " ";
            scan = scan || type == QLatin1String("ALL");
        }
        EXPECT_FALSE(scan) << name << ": " << plan;
    }
}

// A run that deletes most of the history on MariaDB while the storage thread stores requests: neither
// meets a deadlock (each pass locks the rows of its ranges, not whole tables), and the history ends
// at its limit with every request that arrived.
TEST_P(KiteCleanup, MariaDBCleanupOfMostOfTheHistoryWhileRequestsArriveMeetsNoDeadlock)
{
    if (!is(Type::Mysql))
        GTEST_SKIP() << "MariaDB's locks";
    constexpr qint64 stored = 4000;
    constexpr int limit = 1100;
    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        Backlog::fill_targets_and_nodes(c);
        Backlog{1, stored}.fill(c);
        Backlog::advance_sequences(c);
        t.commit();
    }
    args.history_time = 0;
    args.history_requests = 0;
    ASSERT_TRUE(cleanup->start(handler)) << log.all();
    args.history_requests = limit;
    log.clear();
    cleanup->schedule_next(true);
    // Requests newer than the whole history, stored while the passes run.
    const VTime::Timestamp now = VTime::now();
    constexpr int arrived = 1000;
    for (int i = 0; i < arrived; ++i) {
        queue->post_messages(messages(stored + 1 + i, now + VTime::Duration(i, 0)));
        QCoreApplication::processEvents();
    }
    queue->flush();
    settle();
    EXPECT_EQ(log.count("given up by the server"), 0) << log.all();
    EXPECT_EQ(log.count("Deadlock"), 0) << log.all();
    EXPECT_EQ(queue->dropped(), 0);
    EXPECT_EQ(count("requests", QStringLiteral("request_id > %1").arg(stored)), arrived);
    EXPECT_LE(count("requests"), limit + arrived);
    std::printf("[ figures  ] %d requests stored while the run deleted %lld\n", arrived,
                static_cast<long long>(stored + arrived - count("requests")));
}

// Nodes end requests out of id order: the storage stores a request late whose id lies just past a
// run of ids that a pass deletes, its request row first, then its other rows. A deletion that locked
// the gap beside the rows it removed (a next-key lock, as MariaDB's REPEATABLE READ takes) had the
// storage's second insert wait for the pass while the pass waited for the request row: a deadlock
// each time. Here the storage's side runs on a connection of the test's own, step by step.
TEST_P(KiteCleanup, MariaDBCleanupMeetsNoDeadlockWithARequestStoredOutOfIdOrder)
{
    if (!is(Type::Mysql))
        GTEST_SKIP() << "MariaDB's locks";
    constexpr qint64 stored = 2000;
    constexpr qint64 late = 101; // just past the first pass's hundred
    constexpr int limit = 500;
    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction t(c);
        Backlog::fill_targets_and_nodes(c);
        Backlog{1, stored}.fill(c);
        KiteDB::Cleanup::delete_requests(c, {uint32_t(late)});
        t.commit();
    }
    args.history_time = 0;
    args.history_requests = 0;
    ASSERT_TRUE(cleanup->start(handler)) << log.all();
    args.history_requests = limit;
    log.clear();

    VDb::Connection storage = handler->connection(QStringLiteral("late-request"));
    const auto forget = qScopeGuard([&] { handler->remove_connection(std::move(storage)); });
    std::optional<VDb::Connection::Transaction> t;
    t.emplace(storage);
    VDb::Query(storage).exec(QStringLiteral("INSERT INTO {prefix}_requests (request_id, time_usec, method, target_id,"
                                            " node_id, pid) VALUES (%1, %2, 'GET', 1, 1, 7)")
                                 .arg(late)
                                 .arg(KiteDB::Cleanup::threshold_usec(VTime::now(), 0)),
                             handler->vars());
    // The run, until its first pass has deleted the other rows of its hundred and goes on to their
    // request rows (its statement logged as it goes to the server), or the run is over.
    cleanup->schedule_next(true);
    const QDeadlineTimer deadline(60000);
    while (!log.contains("_requests r FORCE INDEX") &&
           (cleanup->running() || (cleanup->timer().isActive() && cleanup->timer().interval() == 0)) &&
           !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string failed;
    try {
        VDb::Query(storage).exec(
            QStringLiteral("INSERT INTO {prefix}_request_headers (request_id, header) VALUES (%1, 'Host: late.test')").arg(late),
            handler->vars());
        t->commit();
    } catch (const VDb::Exception& e) {
        failed = e.what();
    }
    t.reset();
    EXPECT_EQ(failed, "");
    settle();
    EXPECT_EQ(log.count("eadlock"), 0) << log.all();
    EXPECT_EQ(log.count("runs again"), 0) << log.all();
    EXPECT_FALSE(log.contains("Failed")) << log.all();
    // Most of the history went; the late request stays with its rows.
    EXPECT_EQ(count("requests"), limit);
    EXPECT_EQ(count("requests", QStringLiteral("request_id=%1").arg(late)), 1);
    EXPECT_EQ(count("request_headers"), 2 * (limit - 1) + 1);
}

// Passes run on the cleanup thread: while another writer holds the database, the main thread goes
// on with the pass waiting, which deletes once the database is free again.
TEST_P(KiteCleanup, TheMainThreadDoesNotWaitForAPass)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the held write lock is SQLite's";
    args.history_time = 0;
    args.history_requests = 0;
    store(1, 150, 0);
    ASSERT_TRUE(cleanup->start(handler));
    args.history_requests = 100;
    {
        vdbtest::SqliteWriteLock other(handler->get_db_name());
        ASSERT_TRUE(other.held());
        cleanup->schedule_next(true);
        while (cleanup->timer().isActive())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        EXPECT_TRUE(cleanup->running());
        EXPECT_EQ(count("requests"), 150);
    }
    settle();
    EXPECT_EQ(count("requests"), 100);
    EXPECT_FALSE(log.contains("Failed"));
}

// The storage thread goes on storing while the passes delete: nothing it stores is lost, and the
// history ends at its limit with the newest requests.
TEST_P(KiteCleanup, PassesKeepTheLimitWhileRequestsArrive)
{
    args.history_time = 0;
    args.history_requests = 100;
    store(1, 300, 1);
    ASSERT_TRUE(cleanup->start(handler));
    const VTime::Timestamp now = VTime::now();
    for (int i = 0; i < 400; ++i) {
        queue->post_messages(messages(1000 + i, now + VTime::Duration(i, 0)));
        QCoreApplication::processEvents();
    }
    queue->flush();
    settle();
    // Arrivals after the last pass wait for the next run.
    cleanup->schedule_next(true);
    settle();
    EXPECT_EQ(queue->dropped(), 0);
    EXPECT_EQ(count("requests"), 100);
    EXPECT_EQ(scalar("SELECT MIN(request_id) FROM {prefix}_requests").toInt(), 1300);
    EXPECT_EQ(scalar("SELECT MAX(request_id) FROM {prefix}_requests").toInt(), 1399);
    EXPECT_FALSE(log.contains("Failed"));
}

// A pass that meets a failure of the server loses nothing: here a lock that another session holds
// past the server's lock_timeout (set for this process's connections). Its lines are warnings that
// say it runs again, never errors, and it runs again until it completes once the lock goes.
TEST_P(KiteCleanup, APassThatMeetsALockTimeoutWarnsAndRunsAgain)
{
    if (!is(Type::Psql))
        GTEST_SKIP() << "PostgreSQL's lock_timeout";
    // Read by libpq when a connection opens: the cleanup thread's opens in start().
    qputenv("PGOPTIONS", "-c lock_timeout=200");
    const auto unset = qScopeGuard([] { qunsetenv("PGOPTIONS"); });
    args.history_time = 0;
    args.history_requests = 0;
    store(1, 150, 0);
    ASSERT_TRUE(cleanup->start(handler)) << log.all();
    args.history_requests = 100;
    log.clear();
    {
        VDb::Connection c = connection();
        VDb::Connection::Transaction holder(c);
        VDb::Query(c).exec(QStringLiteral("LOCK TABLE {prefix}_requests IN ACCESS EXCLUSIVE MODE"), handler->vars());
        cleanup->schedule_next(true);
        const QDeadlineTimer deadline(60000);
        while (log.count("; the cleanup runs again") < 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_GE(log.count("; the cleanup runs again"), 2) << log.all();
    }
    settle();
    EXPECT_EQ(count("requests"), 100);
    // Each entry's level stands on its first line; the server's text may add lines of its own.
    const QRegularExpression first_line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\S+ (\\w+) +\\["));
    QString level;
    for (const QString& line : QString::fromStdString(log.all()).split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch m = first_line.match(line); m.hasMatch())
            level = m.captured(1);
        EXPECT_NE(level, QStringLiteral("ERROR")) << line.toStdString();
        if (line.contains(QLatin1String("; the cleanup runs again"))) {
            EXPECT_EQ(level, QStringLiteral("WARN")) << line.toStdString();
        }
    }
}

// A lane that gives its set up (the server away for more than a second; here its deletions fail as
// deadlocks for as long as the test holds them) fails its pass as one to go again: the next pass
// comes within seconds of the server's return, not a whole cleanup_frequency later.
TEST_P(KiteCleanup, ALaneThatGivesUpItsSetMakesThePassGoAgainWithinSeconds)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has one writer";
    constexpr qint64 stored = 3000;
    constexpr qint64 limit = 600;
    fill_backlog(stored, limit);
    // Deleted by the lanes only: the pass's own connection reads, and collects what they left.
    deadlock_while_held("response_headers");
    args.history_time = 0;
    args.history_requests = 0;
    args.cleanup_frequency = 10;
    // A set per connection from the first pass on, however slow the machine.
    cleanup->set_first_set(300 * KiteDB::Cleanup::k_connections);
    ASSERT_TRUE(cleanup->start(handler)) << log.all();
    args.history_requests = int(limit);
    exec("INSERT INTO {prefix}_hold VALUES (1)");
    auto release = qScopeGuard([&] { exec("DELETE FROM {prefix}_hold"); });
    log.clear();
    cleanup->schedule_next(true);
    // Five runs of a set, then the pass fails.
    const QDeadlineTimer failed(120000);
    while (!log.contains("Failed to cleanup database: ") && !failed.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(log.contains("Failed to cleanup database: ")) << log.all();
    EXPECT_TRUE(log.contains("Failed to delete a set of the cleanup of request history")) << log.all();
    release.dismiss();
    exec("DELETE FROM {prefix}_hold");

    const QDeadlineTimer next(10000);
    while (count("requests") == stored && !next.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_LT(count("requests"), stored) << log.all();
    settle();
    EXPECT_EQ(count("requests"), limit) << log.all();
}

// A pass whose own transaction fails after its lanes committed their sets (its connection lost, or
// here a deadlock at its first deletion of a target) goes again, and that run collects the targets
// that the lanes' requests alone used: none is left for the search of the run's last pass.
TEST_P(KiteCleanup, APassThatFailsAfterItsLanesCommittedStillCollectsTheirTargets)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has one writer";
    constexpr qint64 stored = 3000;
    constexpr qint64 limit = 600;
    constexpr qint64 own_targets = 900;
    fill_backlog(stored, limit);
    {
        // The oldest requests, those of the first pass, each with a target of its own.
        VDb::Connection c = connection();
        const QString url = is(Type::Psql) ? QStringLiteral("'/own' || g") : QStringLiteral("CONCAT('/own', g)");
        const QString hash = is(Type::Psql) ? QStringLiteral("convert_to(%1, 'UTF8')").arg(url) : url;
        VDb::Query(c).exec(QStringLiteral("INSERT INTO {prefix}_targets (id, url_hash, url) SELECT 10 + g, %1, %2 %3")
                               .arg(hash, url, Backlog::series(c, 1, own_targets)),
                           handler->vars());
        VDb::Query(c).exec(
            QStringLiteral("UPDATE {prefix}_requests SET target_id = 10 + request_id WHERE request_id <= %1").arg(own_targets),
            handler->vars());
        Backlog::advance_sequences(c);
    }
    deadlock_once("targets", QStringLiteral("DELETE"));
    args.history_time = 0;
    args.history_requests = 0;
    cleanup->set_first_set(own_targets);
    ASSERT_TRUE(cleanup->start(handler)) << log.all();
    args.history_requests = int(limit);
    log.clear();

    const KiteDB::Cleanup::Result result = cleanup->cleanup();
    ASSERT_TRUE(result.ok) << log.all();
    EXPECT_TRUE(result.more_work);
    ASSERT_TRUE(log.contains("deadlock of the test")) << log.all();
    // The failed pass's requests are gone with the lanes' commits, and so are their targets.
    EXPECT_EQ(count("requests", QStringLiteral("request_id <= %1").arg(own_targets)), 0);
    EXPECT_EQ(count("targets", "id > 10"), 0) << log.all();
    EXPECT_EQ(count("targets"), 10);
}

TEST_P(KiteCleanup, DatabaseErrorFailsThePassAndDeletesNothing)
{
    store(1, 3, 30);
    exec("DROP TABLE {prefix}_jobqueue_jobs");
    EXPECT_FALSE(cleanup->start(handler));
    EXPECT_TRUE(log.contains("Failed to cleanup database: "));
    EXPECT_TRUE(log.contains("Failed to cleanup the Kite database"));
    EXPECT_EQ(count("requests"), 3);
    EXPECT_FALSE(cleanup->timer().isActive());
}

// A large run's pass size follows the time per request that its last pass measured, towards passes
// of k_pass_aim: it grows fast, a slow pass (a busy machine) trims it by a quarter at most, and only
// a lock wait or a deadlock halves it; it stays within its bounds.
TEST(KiteCleanupSize, PassSizeFollowsTheMeasuredTimePerRequest)
{
    using KiteDB::Cleanup;
    using std::chrono::milliseconds;
    const milliseconds aim = Cleanup::k_pass_aim;
    const struct {
        unsigned set;
        milliseconds took;
        unsigned next;
    } cases[] = {
        {1000, aim, 1000},           // on its aim
        {1000, 2 * aim, 750},        // twice as slow: half would do, a quarter goes
        {1000, 20 * aim, 750},       // a pass that waited for seconds: still a quarter
        {1000, aim / 2, 2000},       // from the time per request
        {100, milliseconds(1), 400}, // four times at most
        {100, milliseconds(0), 400}, // too quick to time
        {4000, aim / 10, Cleanup::k_largest_set},
        {110, 100 * aim, Cleanup::k_batch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cleanup::next_set(c.set, c.took), c.next) << c.set << " in " << c.took.count() << " ms";
    EXPECT_EQ(Cleanup::contended_set(1000), 500u);
    EXPECT_EQ(Cleanup::contended_set(150), Cleanup::k_batch);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteCleanup, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

TEST(KiteArgs, DirectivesDefaultsAndErrors)
{
    KiteDB::Args defaults;
    defaults.application_name = "orreryd";
    std::ostringstream out;
    defaults.print_config(out);
    EXPECT_EQ(out.str(), "orreryd.kite_db.database_prefix='kite'\norreryd.kite_db.cleanup_frequency=10\n"
                         "orreryd.kite_db.history_time=7\norreryd.kite_db.history_requests=10000\n"
                         "orreryd.kite_db.max_request_data_size=16\norreryd.kite_db.max_pending_size=128\n");

    KiteDB::Args args;
    args.read(vdbtest::make_config({{"kite_db.history_time", "-3"}, {"kite_db.database_prefix", "hist"}}));
    EXPECT_EQ(args.history_time, -3);
    EXPECT_EQ(args.database_prefix, "hist");
    try {
        args.read(vdbtest::make_config({{"kite_db.history_time", "abc"}}));
        ADD_FAILURE() << "no exception";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "Invalid value 'abc' for the directive 'kite_db.history_time': an integer from "
                               "-2147483648 to 2147483647 is expected");
    }

    // A period whose milliseconds overflow an int is kept as given.
    vdbtest::LogCapture log;
    KiteDB::Args big;
    big.read(vdbtest::make_config({{"kite_db.cleanup_frequency", "100000"}, {"kite_db.database_path", "/old/kite.db"}}));
    EXPECT_EQ(big.cleanup_frequency, 100000);
    EXPECT_TRUE(log.contains("kite_db.database_path' directive is obsolete and should be removed"));
}

} // namespace
