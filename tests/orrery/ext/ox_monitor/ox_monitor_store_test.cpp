// The monitoring store on every engine: requests once per request, events with every part, issues
// and their aggregation keys, job-queue events, the code-trace status, and failures that leave
// nothing half written.

#include "client_ports.h"
#include "monitor_test_support.h"

#include <ox_monitor_rule.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>

#include <algorithm>
#include <limits>
#include <optional>

using namespace montest;
using Monitor::Db;

namespace {

using orrery::data::php::SourceLocation;
using orrery::data::php::VornArray;
using VValData = orrery::data::php::detail::VVal;

const SourceLocation k_index{QStringLiteral("/srv/app/index.php"), 12};

std::shared_ptr<Monitor::Rule> rule(const char* type, const char* name, int id = 1)
{
    auto r = Monitor::Rule::create(type);
    r->set_name(name);
    r->set_id(id);
    return r;
}

// --- Keys and times (no database) -------------------------------------------------------------

TEST(MonitorKeys, AggregationKeysAreTheDigestOfTheEventIdentity)
{
    // Computed apart from this code: big-endian int32, texts as a byte count and UTF-16BE.
    const auto error = php_error(1, QStringLiteral("PHP Error"), 2, k_index);
    auto* d = const_cast<EventData*>(error.data());
    d->function = function("handle", k_index);
    EXPECT_EQ(Db::aggregation_key(request(1), error, 1), "2501f66228edd1da3d5d86a7a6c0789c");

    // The error message and the measure are not part of it; severity is.
    auto other = php_error(2, QStringLiteral("PHP Error"), 2, k_index);
    const_cast<EventData*>(other.data())->function = function("handle", k_index);
    std::get<EventData::PhpError>(const_cast<EventData*>(other.data())->details).message = QStringLiteral("other");
    EXPECT_EQ(Db::aggregation_key(request(2), other, 1), "2501f66228edd1da3d5d86a7a6c0789c");
    EXPECT_NE(Db::aggregation_key(request(2), other, 0), "2501f66228edd1da3d5d86a7a6c0789c");

    // A null text is written as 0xFFFFFFFF, an empty one as 0.
    Monitor::Request r = request(3, QStringLiteral("/a"));
    r.method = QString();
    const auto slow = slow_request(3, QStringLiteral("Slow Request Execution"), {3, 0});
    EXPECT_EQ(Db::aggregation_key(r, slow, 0), "b2a428dc0264bbf6338efb97369610db");
    r.method = QStringLiteral("");
    EXPECT_EQ(Db::aggregation_key(r, slow, 0), "79e59b9d18771e94b120dba3a856a864");

    // Custom events have none.
    EXPECT_TRUE(Db::aggregation_key(r, event(3, "c", EventData::CustomEvent{}), 0).isEmpty());

    EXPECT_EQ(Db::jobqueue_aggregation_key(jobqueue_event(), *rule("jq-exec-delay", "Job Execution Delay"), 0),
              "d827d3d97d8a86a31f097e5c28d2f299");
}

TEST(MonitorKeys, TimesAndDurationsInMicroseconds)
{
    struct Case {
        VTime::Timestamp time;
        qint64 usec;
    };
    for (const Case& c : {Case{{1, 499}, 1000000}, Case{{1, 500}, 1000001}, Case{{1, 1499}, 1000001},
                          Case{{1700000000, 123456789}, 1700000000123457}, Case{{0, 999999999}, 1000000},
                          Case{{std::numeric_limits<int64_t>::max(), 0}, std::numeric_limits<qint64>::max()}})
        EXPECT_EQ(Db::to_usec(c.time), c.usec) << c.time.sec << "." << c.time.nsec;

    // Signed, truncated and saturated, never a negative number made unsigned.
    EXPECT_EQ(Db::duration_usec({-1, 0}), -1000000);
    EXPECT_EQ(Db::duration_usec({0, -5000}), -5);
    EXPECT_EQ(Db::duration_usec({2, 999}), 2000000);
    EXPECT_EQ(Db::duration_usec({std::numeric_limits<int64_t>::max(), 0}), std::numeric_limits<qint64>::max());
    EXPECT_EQ(Db::duration_usec({std::numeric_limits<int64_t>::min(), 0}), std::numeric_limits<qint64>::min());
}

// --- The store on each engine -----------------------------------------------------------------

class MonitorStore : public DbFixture
{
protected:
    std::unique_ptr<Db> store;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(Monitor::DbSchema::init(handler)) << log.all();
        store = std::make_unique<Db>(&args);
        ASSERT_TRUE(store->init(handler)) << log.all();
    }

    void TearDown() override
    {
        if (store)
            store->finalize();
        store.reset();
        DbFixture::TearDown();
    }

    Monitor::EventIds stored(const Monitor::Request& r, const orrery::data::monitor::Event& e, int severity = 0)
    {
        EXPECT_TRUE(store->store_request(r)) << log.all();
        const Monitor::EventIds ids = store->store_event(r, e, severity);
        EXPECT_TRUE(ids.stored()) << log.all();
        return ids;
    }

    QVariant value(const QString& sql, qint64 id) { return scalar(sql.arg(id)); }
};

INSTANTIATE_TEST_SUITE_P(Engines, MonitorStore, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql),
                         engine_name);

TEST_P(MonitorStore, RequestIsWrittenOnceWithTargetNodeAndSuperglobals)
{
    Monitor::Request r(rinit(11, QStringLiteral("/shop/cart.php?id=1"), {1700000000, 123456789},
                             QByteArray("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01")));
    r.superglobals[QStringLiteral("_SERVER")] = {
        {QStringLiteral("REQUEST_METHOD"), VVariant(std::string_view("POST"))},
        {QStringLiteral("EMPTY"), VVariant(std::string_view(""))},
        {QStringLiteral("FLAG"), VVariant(VVariant::Value(true))},
        {QStringLiteral("PORT"), VVariant(VVariant::Value(int64_t(8080)))},
        {QStringLiteral("LOAD"), VVariant(VVariant::Value(0.5))},
        {QStringLiteral("DOC"), VVariant::json("{\"a\":1}")},
        {QStringLiteral("NOTHING"), VVariant::null()},
    };
    ASSERT_TRUE(store->store_request(r)) << log.all();
    ASSERT_TRUE(store->store_request(r));
    // Another request of the same URL and node shares their rows; an invalid traceparent is not kept.
    Monitor::Request other(rinit(12, QStringLiteral("/shop/cart.php?id=1"), {1, 0}, QByteArray("garbage")));
    ASSERT_TRUE(store->store_request(other));

    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_targets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_nodes"), 1);
    EXPECT_EQ(rows("SELECT request_id, php_major_version, php_minor_version, php_release, time_usec, method, pid, "
                   "traceparent FROM {prefix}_requests ORDER BY request_id"),
              (QList<QStringList>{{"11", "8", "2", "7", "1700000000123457", "GET", "4242",
                                   "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                                  {"12", "8", "2", "7", "1000000", "GET", "4242", "NULL"}}));
    EXPECT_EQ(rows("SELECT url_hash, url FROM {prefix}_targets"),
              (QList<QStringList>{{QString::fromLatin1(QCryptographicHash::hash("/shop/cart.php?id=1",
                                                                                  QCryptographicHash::Md5)
                                                           .toHex()),
                                   "/shop/cart.php?id=1"}}));
    EXPECT_EQ(rows("SELECT name FROM {prefix}_superglobals"), QList<QStringList>{{"_SERVER"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_superglobal_values"), 7);
    auto column = [&](const char* col, const char* key) {
        return scalar(QStringLiteral("SELECT %1 FROM {prefix}_superglobal_values WHERE {value_key}='%2'").arg(col, key));
    };
    EXPECT_EQ(column("string_value", "REQUEST_METHOD").toString(), "POST");
    EXPECT_FALSE(column("string_value", "EMPTY").isNull()); // an empty text, not null
    EXPECT_EQ(column("string_value", "EMPTY").toString(), "");
    EXPECT_TRUE(column("bool_value", "FLAG").toBool());
    EXPECT_EQ(column("int_value", "PORT").toLongLong(), 8080);
    EXPECT_DOUBLE_EQ(column("double_value", "LOAD").toDouble(), 0.5);
    EXPECT_EQ(column("json_value", "DOC").toString(), "{\"a\":1}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_superglobal_values WHERE {value_key}='NOTHING' AND "
                    "string_value IS NULL AND bool_value IS NULL AND int_value IS NULL AND double_value IS NULL "
                    "AND json_value IS NULL"),
              1);
}

// Superglobals as the node sends them (records merged into the request) are written from the
// records without the table: the same rows as the table holds, also where a name repeats.
TEST_P(MonitorStore, SuperglobalsFromRecordsAreTheTablesRows)
{
    using orrery::data::php::VVal;
    const auto array = [](std::initializer_list<std::pair<VVal, VVal>> pairs) {
        VornArray a;
        for (const auto& [k, v] : pairs)
            a.push_back(k, v);
        return value_of(a);
    };
    const auto record = [](std::initializer_list<std::pair<VVal, VVal>> pairs) {
        auto* data = new orrery::data::php::detail::Superglobals;
        for (const auto& [k, v] : pairs)
            data->variables.push_back(k, v);
        return orrery::data::php::Superglobals(data);
    };
    const auto name = [](const char* text) { return string_value(text); };
    struct Case {
        const char* what;
        std::vector<orrery::data::php::Superglobals> records;
        QList<QStringList> rows; // superglobal, key, string, bool, int, double, json
    };
    const std::vector<Case> cases = {
        {"every kind, a name that is no text, no array, two records",
         {record({{name("_SERVER"),
                   array({{name("METHOD"), name("POST")},
                          {name("EMPTY"), name("")},
                          {name("FLAG"), value_of(true)},
                          {name("PORT"), value_of(int64_t(8080))},
                          {name("LOAD"), value_of(0.5)},
                          {name("DOC"), value_of(QByteArray("{\"a\":1}"))},
                          {name("NESTED"), array({{name("x"), name("y")}})},
                          {value_of(int64_t(3)), name("by index")},
                          {name("\xc3\xa9t\xc3\xa9"), name("caf\xc3\xa9")}})},
                  {value_of(int64_t(1)), array({{name("k"), name("v")}})},
                  {name("_COOKIE"), name("not an array")}}),
          record({{name("_GET"), array({})}})},
         {{"_SERVER", "DOC", "NULL", "NULL", "NULL", "NULL", "{\"a\":1}"},
          {"_SERVER", "EMPTY", "", "NULL", "NULL", "NULL", "NULL"},
          {"_SERVER", "FLAG", "NULL", "1", "NULL", "NULL", "NULL"},
          {"_SERVER", "LOAD", "NULL", "NULL", "NULL", "0.5", "NULL"},
          {"_SERVER", "METHOD", "POST", "NULL", "NULL", "NULL", "NULL"},
          {"_SERVER", "NESTED", "NULL", "NULL", "NULL", "NULL", "NULL"},
          {"_SERVER", "PORT", "NULL", "NULL", "8080", "NULL", "NULL"},
          {"_SERVER", QString::fromUtf8("\xc3\xa9t\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"), "NULL", "NULL",
           "NULL", "NULL"}}},
        {"a superglobal sent twice in one record keeps the later; a variable named twice its later value",
         {record({{name("_GET"), array({{name("a"), name("1")}})},
                  {name("_GET"), array({{name("b"), name("2")}, {name("b"), name("3")}})}})},
         {{"_GET", "b", "3", "NULL", "NULL", "NULL", "NULL"}}},
        {"a name that is no valid UTF-8 is stored as its text",
         {record({{name("_GET"), array({{name("k\xff"), name("v\xfe")}})}})},
         {{"_GET", QString::fromUtf8("k\xff"), QString::fromUtf8("v\xfe"), "NULL", "NULL", "NULL", "NULL"}}},
    };
    qint64 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        Monitor::Request r(rinit(id));
        for (const auto& rec : c.records)
            r.merge_superglobals(rec);
        ASSERT_TRUE(store->store_request(r)) << log.all();
        const QString bool_value = is(Type::Psql) ? QStringLiteral("CAST(v.bool_value AS INTEGER)")
                                                  : QStringLiteral("v.bool_value");
        // Sorted here: the engines' collations order the texts differently.
        QList<QStringList> stored =
            rows(QStringLiteral("SELECT s.name, v.{value_key}, v.string_value, %1, v.int_value, v.double_value, "
                                "v.json_value FROM {prefix}_superglobals s JOIN {prefix}_superglobal_values v ON "
                                "v.superglobal_id=s.id WHERE s.request_id=%2")
                     .arg(bool_value)
                     .arg(id));
        QList<QStringList> expected = c.rows;
        std::sort(stored.begin(), stored.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(stored, expected);
        // Every superglobal that is an array has its row, an empty one too.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_superglobals WHERE request_id=%1").arg(id)),
                  qint64(r.superglobal_table().size()));
    }
}

TEST_P(MonitorStore, TwoUrlsOfOneDigestAreTwoTargets)
{
    // A row that shares the digest of the URL but not its text, as a collision leaves it.
    const QString url = QStringLiteral("/collide");
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex());
    exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('%1', '/other')").arg(hash));
    ASSERT_TRUE(store->store_request(request(1, url)));
    ASSERT_TRUE(store->store_request(request(2, url)));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_targets WHERE url_hash='%1'").arg(hash)), 2);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT target_id) FROM {prefix}_requests"), 1);
    EXPECT_EQ(scalar("SELECT t.url FROM {prefix}_requests r INNER JOIN {prefix}_targets t ON t.id=r.target_id").toString(),
              url);
}

TEST_P(MonitorStore, EventsAreStoredWithEveryPart)
{
    // A slow function with arguments and a stack trace, announcing a code trace.
    auto fn = function("App\\Cart::total", SourceLocation{QStringLiteral("/srv/app/Cart.php"), 17});
    fn.function_args.push_back(string_value("a"), string_value("text"));
    fn.function_args.push_back(string_value("b"), value_of(orrery::data::php::Undefined{}));
    fn.function_args.push_back(string_value("c"), value_of(VornArray()));
    fn.function_args.push_back(string_value("d"), value_of(int64_t(42)));
    auto slow = event(5, QStringLiteral("Slow Function Execution"), EventData::SlowFunctionExec{{1, 250000000}}, fn);
    auto* d = const_cast<EventData*>(slow.data());
    d->codetrace = true;
    orrery::data::php::StackTrace trace;
    trace << function("main", k_index) << function("{closure}");
    trace[0].frame_id = 0;
    trace[1].frame_id = 1;
    d->stack_trace = trace;
    const auto r = request(5);
    const Monitor::EventIds ids = stored(r, slow, 1);

    EXPECT_EQ(rows(QStringLiteral("SELECT request_id, issue_id, time_usec, codetrace_status FROM {prefix}_events")),
              (QList<QStringList>{{"5", QString::number(ids.issue_id), "1700000000123457", "1"}}));
    EXPECT_EQ(rows("SELECT agg_key, rule_name, event_type, severity, first_time_usec, last_time_usec, count FROM "
                   "{prefix}_issues"),
              (QList<QStringList>{{"NULL", "Slow Function Execution", "0", "1", "1700000000123457",
                                   "1700000000123457", "1"}}));
    EXPECT_EQ(rows("SELECT frame_id, function_name, file_name, line_no FROM {prefix}_stacktrace_frames ORDER BY frame_id"),
              (QList<QStringList>{{"0", "main", "/srv/app/index.php", "12"}, {"1", "{closure}", "NULL", "NULL"}}));
    EXPECT_EQ(rows("SELECT function_name, file_name, line_no FROM {prefix}_functions"),
              (QList<QStringList>{{"App\\Cart::total", "/srv/app/Cart.php", "17"}}));
    // The undefined argument is skipped; the array one has every column null.
    EXPECT_EQ(rows("SELECT string_value, int_value, double_value, json_value FROM {prefix}_function_args ORDER BY id"),
              (QList<QStringList>{{"text", "NULL", "NULL", "NULL"}, {"NULL", "NULL", "NULL", "NULL"},
                                  {"NULL", "42", "NULL", "NULL"}}));
    EXPECT_EQ(value("SELECT int_value FROM {prefix}_event_data WHERE event_id=%1", ids.event_id).toLongLong(), 1250000);

    // A PHP error; a custom event without type, text or user data; high memory of 0 and of 5 bytes.
    const Monitor::EventIds error = stored(r, php_error(5, QStringLiteral("PHP Error"), 2, k_index));
    EXPECT_EQ(rows(QStringLiteral("SELECT error_type, error_type_str, file_name, line_no, message FROM "
                                  "{prefix}_php_errors WHERE event_id=%1")
                       .arg(error.event_id)),
              (QList<QStringList>{{"2", "E_WARNING", "/srv/app/index.php", "12", "Division by zero"}}));
    const Monitor::EventIds custom = stored(r, event(5, QStringLiteral("Custom Event"), EventData::CustomEvent{}));
    EXPECT_EQ(rows(QStringLiteral("SELECT type, text, string_user_data, bool_user_data, int_user_data, "
                                  "double_user_data, json_user_data FROM {prefix}_custom_events WHERE event_id=%1")
                       .arg(custom.event_id)),
              (QList<QStringList>{{"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
    const Monitor::EventIds none = stored(r, event(5, QStringLiteral("High Memory Usage"), EventData::HighMemoryUsage{0}));
    EXPECT_EQ(value("SELECT COUNT(*) FROM {prefix}_event_data WHERE event_id=%1", none.event_id).toLongLong(), 0);
    const Monitor::EventIds five = stored(r, event(5, QStringLiteral("High Memory Usage"), EventData::HighMemoryUsage{5}));
    EXPECT_EQ(value("SELECT int_value FROM {prefix}_event_data WHERE event_id=%1", five.event_id).toLongLong(), 5);

    // The request was written once for all of them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=-1"), 4);
}

TEST_P(MonitorStore, DurationsAreSignedMicrosecondsThatSaturate)
{
    const auto r = request(6);
    const Monitor::EventIds negative = stored(r, slow_request(6, QStringLiteral("Slow"), {-1, 0}));
    const Monitor::EventIds huge =
        stored(r, slow_request(6, QStringLiteral("Slow"), {std::numeric_limits<int64_t>::max(), 0}));
    const Monitor::EventIds odd = stored(r, slow_request(6, QStringLiteral("Slow"), {1, -5}));
    EXPECT_EQ(value("SELECT int_value FROM {prefix}_event_data WHERE event_id=%1", negative.event_id).toLongLong(),
              -1000000);
    EXPECT_EQ(value("SELECT int_value FROM {prefix}_event_data WHERE event_id=%1", huge.event_id).toLongLong(),
              std::numeric_limits<qint64>::max());
    // Not normalised: no measure at all.
    EXPECT_EQ(value("SELECT COUNT(*) FROM {prefix}_event_data WHERE event_id=%1", odd.event_id).toLongLong(), 0);
}

TEST_P(MonitorStore, AggregationJoinsEventsInsideTheWindowOnly)
{
    args.aggregate_events = true;
    args.aggregate_ttl = 300;
    const QString name = QStringLiteral("Slow Request Execution");
    const auto first = request(21, QStringLiteral("/a"), {1000, 0});
    const auto second = request(22, QStringLiteral("/a"), {1100, 0});
    const auto late = request(23, QStringLiteral("/a"), {1401, 0});
    const Monitor::EventIds a = stored(first, slow_request(21, name, {3, 0}));
    const Monitor::EventIds b = stored(second, slow_request(22, name, {9, 0}));
    EXPECT_EQ(a.issue_id, b.issue_id);
    EXPECT_EQ(rows(QStringLiteral("SELECT count, first_time_usec, last_time_usec FROM {prefix}_issues WHERE id=%1").arg(a.issue_id)),
              (QList<QStringList>{{"2", "1000000000", "1100000000"}}));
    // 301 s after the last event: a new issue with the same key.
    const Monitor::EventIds c = stored(late, slow_request(23, name, {3, 0}));
    EXPECT_NE(c.issue_id, a.issue_id);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT agg_key) FROM {prefix}_issues"), 1);
    // Another URL is another issue.
    EXPECT_NE(stored(request(24, QStringLiteral("/b"), {1101, 0}), slow_request(24, name, {3, 0})).issue_id, b.issue_id);

    // Custom events never aggregate.
    const auto custom = event(21, QStringLiteral("Custom Event"), EventData::CustomEvent{});
    EXPECT_NE(stored(first, custom).issue_id, stored(first, custom).issue_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_issues WHERE rule_name='Custom Event' AND agg_key IS NULL"), 2);

    // Job-queue events of one rule, severity and identity share an issue.
    const auto delay = rule("jq-exec-delay", "Job Execution Delay");
    const Monitor::EventIds j1 = store->store_jobqueue_event(jobqueue_event(), *delay, 0);
    const Monitor::EventIds j2 = store->store_jobqueue_event(jobqueue_event(QByteArray("job-7"), {1700000200, 0}), *delay, 0);
    const Monitor::EventIds j3 = store->store_jobqueue_event(jobqueue_event(QByteArray("job-8")), *delay, 0);
    EXPECT_EQ(j1.issue_id, j2.issue_id);
    EXPECT_NE(j1.issue_id, j3.issue_id);
    EXPECT_EQ(value("SELECT count FROM {prefix}_issues WHERE id=%1", j1.issue_id).toLongLong(), 2);
}

TEST_P(MonitorStore, WithoutAggregationEveryEventOpensItsIssue)
{
    const auto r = request(31);
    const auto e = slow_request(31, QStringLiteral("Slow Request Execution"), {3, 0});
    EXPECT_NE(stored(r, e).issue_id, stored(r, e).issue_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_issues WHERE agg_key IS NULL AND count=1"), 2);
}

TEST_P(MonitorStore, JobQueueEventsHaveNoRequest)
{
    auto failure = jobqueue_event(std::nullopt);
    failure->exec_delay.reset();
    failure->job_name.reset();
    failure->status = JQ::Job::FailedWorkerError;
    failure->reason = QStringLiteral("worker crashed");
    const auto failed = rule("jq-exec-failure", "Job Execution Failure", 8);
    const Monitor::EventIds f = store->store_jobqueue_event(failure, *failed, 1);
    ASSERT_TRUE(f.stored()) << log.all();
    const Monitor::EventIds d = store->store_jobqueue_event(jobqueue_event(), *rule("jq-exec-delay", "Delay"), 0);
    ASSERT_TRUE(d.stored());

    EXPECT_EQ(rows(QStringLiteral("SELECT request_id, codetrace_status, time_usec FROM {prefix}_events WHERE id=%1").arg(f.event_id)),
              (QList<QStringList>{{is(Type::Sqlite) ? "-1" : "NULL", "-1", "1700000100000000"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT rule_name, event_type, severity FROM {prefix}_issues WHERE id=%1").arg(f.issue_id)),
              (QList<QStringList>{{"Job Execution Failure", "7", "1"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT task_id, job_id, job_name, queue_id, queue_name, job_type, status, reason FROM "
                                  "{prefix}_jobqueue_events WHERE event_id=%1")
                       .arg(f.event_id)),
              (QList<QStringList>{{"70", "7", "NULL", "3", "reports", "0", "7", "worker crashed"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT job_name, status, reason FROM {prefix}_jobqueue_events WHERE event_id=%1").arg(d.event_id)),
              (QList<QStringList>{{"nightly report", "NULL", "NULL"}}));
    EXPECT_DOUBLE_EQ(value("SELECT double_value FROM {prefix}_event_data WHERE event_id=%1", d.event_id).toDouble(), 90.5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_event_data"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_targets"), 1);

    const auto last = store->get_last_jobqueue_event(d.issue_id);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)->task_id, 70);
    EXPECT_EQ((*last)->job_id, 7);
    EXPECT_EQ((*last)->queue_id, 3);
    ASSERT_TRUE(store->get_jobqueue_event(f.event_id));
    EXPECT_FALSE(store->get_jobqueue_event(f.event_id + 1000));
    EXPECT_FALSE(store->get_last_jobqueue_event(12345));
}

TEST_P(MonitorStore, CodeTraceSignalsMoveTheStatusOfTheRequestsEvents)
{
    args.aggregate_events = true;
    const auto r5 = request(5, QStringLiteral("/a"));
    const auto r6 = request(6, QStringLiteral("/b"));
    auto announced = slow_request(5, QStringLiteral("Slow"), {3, 0});
    const_cast<EventData*>(announced.data())->codetrace = true;
    const qint64 issue5 = stored(r5, announced).issue_id;
    stored(r5, announced);
    const qint64 issue6 = stored(r6, slow_request(6, QStringLiteral("Slow"), {3, 0})).issue_id;
    ASSERT_NE(issue5, issue6);

    QSignalSpy changed(store.get(), &Db::issue_code_trace_changed);
    // Through the database thread, in order with the events still on their way.
    store->code_trace_stored(5);
    store->flush();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE request_id=5 AND codetrace_status=2"), 2);
    EXPECT_EQ(count("SELECT codetrace_status FROM {prefix}_events WHERE request_id=6"), -1);
    EXPECT_EQ(store->get_last_code_trace_id(issue5), 5);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toLongLong(), issue5);

    // Processed: the newest stored-or-processed trace is still request 5, nothing to tell.
    store->code_trace_processed(5);
    store->flush();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=3"), 2);
    EXPECT_EQ(changed.count(), 1);

    store->code_trace_deleted(5);
    store->flush();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=-1"), 3);
    EXPECT_EQ(store->get_last_code_trace_id(issue5), -1);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(store->get_last_code_trace_id(issue6), -1);
}

// Events posted together go through the database thread in one batch: on a server its rows are
// written a table at a time, and every event's ids and parts come out as they do one by one.
TEST_P(MonitorStore, EventsPostedTogetherKeepTheirIdsAndEveryPart)
{
    args.aggregate_events = true;
    struct Seen {
        qint64 request;
        Monitor::EventIds ids;
    };
    QList<Seen> seen;
    for (const int id : {21, 22}) {
        auto r = std::make_shared<Monitor::Request>(request(id, QStringLiteral("/p%1").arg(id)));
        r->superglobals[QStringLiteral("_GET")] = {{QStringLiteral("q"), VVariant(std::string_view("x"))}};
        auto fn = function("App\\Cart::total", k_index);
        fn.function_args.push_back(string_value("a"), string_value("text"));
        fn.function_args.push_back(string_value("b"), value_of(int64_t(7)));
        orrery::data::php::StackTrace trace;
        trace << function("main", k_index) << function("{closure}");
        auto slow = event(id, QStringLiteral("Slow Function Execution"), EventData::SlowFunctionExec{{1, 0}}, fn);
        const_cast<EventData*>(slow.data())->stack_trace = trace;
        for (const auto& e : {slow, slow, php_error(id, QStringLiteral("PHP Error"), 2, k_index),
                              event(id, QStringLiteral("Custom Event"), EventData::CustomEvent{})})
            ASSERT_TRUE(store->post_event(r, e, 0, [&seen, id](const Monitor::EventIds& ids) {
                seen.append({id, ids});
            }));
    }
    // In the same batch, behind the events of its request.
    store->code_trace_stored(21);
    store->flush();

    ASSERT_EQ(seen.size(), 8) << log.all();
    for (const Seen& s : seen)
        EXPECT_EQ(rows(QStringLiteral("SELECT request_id, issue_id FROM {prefix}_events WHERE id=%1").arg(s.ids.event_id)),
                  (QList<QStringList>{{QString::number(s.request), QString::number(s.ids.issue_id)}}));
    const std::pair<const char*, int> tables[] = {
        {"requests", 2},  {"superglobals", 2},      {"superglobal_values", 2}, {"events", 8}, {"functions", 4},
        {"function_args", 8}, {"stacktrace_frames", 8}, {"php_errors", 2},      {"custom_events", 2}, {"event_data", 4}};
    for (const auto& [table, expected] : tables)
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1").arg(QLatin1String(table))), expected) << table;
    // Each request's two slow functions make one issue of two.
    EXPECT_EQ(rows("SELECT count FROM {prefix}_issues WHERE rule_name='Slow Function Execution'"),
              (QList<QStringList>{{"2"}, {"2"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE request_id=21 AND codetrace_status=2"), 4);
}

// Requests go to the database threads by their ids; what they share (issue, target, node) is one
// row, counted by every thread's events, however the batches of the threads meet.
TEST_P(MonitorStore, EventsOfManyRequestsShareOneIssueTargetAndNode)
{
    args.aggregate_events = true;
    args.aggregate_ttl = 300;
    const QString name = QStringLiteral("Slow Request Execution");
    constexpr int k_requests = 40;
    int followed = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < k_requests / 2; ++i) {
            const int id = 100 + round * k_requests / 2 + i;
            // The threads may commit in either order: the issue keeps the newest time.
            auto r = std::make_shared<Monitor::Request>(request(id, QStringLiteral("/shared"), {900 + id, 0}));
            ASSERT_TRUE(store->post_event(r, slow_request(id, name, {3, 0}), 0,
                                          [&followed](const Monitor::EventIds&) { ++followed; }));
        }
        // The second round finds the rows that the first committed.
        store->flush();
    }
    EXPECT_EQ(followed, k_requests) << log.all();
    EXPECT_EQ(rows("SELECT count, last_time_usec FROM {prefix}_issues"),
              (QList<QStringList>{{QString::number(k_requests), "1039000000"}}))
        << log.all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_targets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_nodes"), 1);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT issue_id) FROM {prefix}_events"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests"), k_requests);
}

// Both database threads busy with the events of many requests that all count one issue, while the
// code traces of ended requests move their events' status in between: no batch deadlocks with the
// other thread's, every event is stored once and the issue counts each of them.
TEST_P(MonitorStore, AHotIssueOfBothThreadsCountsEveryEventBesideCodeTraces)
{
    args.aggregate_events = true;
    args.aggregate_ttl = 3600;
    const QString name = QStringLiteral("Slow Request Execution");
    constexpr qint64 k_first = 1000, k_requests = 600, k_events = 2;
    int followed = 0;
    for (qint64 id = k_first; id < k_first + k_requests; ++id) {
        auto r = std::make_shared<Monitor::Request>(request(id, QStringLiteral("/hot"), {1700000000 + id, 0}));
        auto e = slow_request(id, name, {3, 0});
        const_cast<EventData*>(e.data())->codetrace = true;
        for (int n = 0; n < k_events; ++n)
            ASSERT_TRUE(store->post_event(r, e, 0, [&followed](const Monitor::EventIds&) { ++followed; }));
        // Earlier requests end and their code traces come: stored, then processed.
        if (id - 5 >= k_first)
            store->code_trace_stored(uint(id - 5));
        if (id - 10 >= k_first) {
            store->forget_request(id - 10);
            store->code_trace_processed(uint(id - 10));
        }
    }
    store->flush();

    constexpr qint64 k_all = k_requests * k_events;
    EXPECT_EQ(followed, k_all) << log.all();
    EXPECT_EQ(rows("SELECT count FROM {prefix}_issues"), (QList<QStringList>{{QString::number(k_all)}})) << log.all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events"), k_all);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT request_id) FROM {prefix}_requests"), k_requests);
    const qint64 last = k_first + k_requests - 1;
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=3 AND request_id<=%1").arg(last - 10)),
              (k_requests - 10) * k_events);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=2")), 5 * k_events);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events WHERE codetrace_status=1")), 5 * k_events);
    EXPECT_FALSE(log.contains("Deadlock")) << log.all();
    EXPECT_FALSE(log.contains("Failed")) << log.all();
}

// The server ends the sessions of both database threads while their batches wait to count their
// issue: each batch goes again as a whole on a new session, and the issue counts every event once.
TEST_P(MonitorStore, BatchesWhoseSessionsEndGoAgainAndCountOnce)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite has no server session to end";
    args.aggregate_events = true;
    const QString name = QStringLiteral("Slow Request Execution");
    int followed = 0;
    const auto post = [&](qint64 id, const char* node) {
        auto r = std::make_shared<Monitor::Request>(request(id, QStringLiteral("/lost")));
        r->node_name = QString::fromLatin1(node);
        auto e = slow_request(id, name, {3, 0});
        const_cast<EventData*>(e.data())->codetrace = true;
        EXPECT_TRUE(store->post_event(r, e, 0, [&followed](const Monitor::EventIds&) { ++followed; }));
    };
    post(1, "web-1");
    post(2, "web-1");
    store->flush();
    const qint64 issue = count("SELECT id FROM {prefix}_issues");
    {
        VDb::Connection holder = handler->connection(QStringLiteral("holder"));
        VDb::Connection::Transaction hold(holder);
        VDb::Query(holder).exec(QStringLiteral("UPDATE {prefix}_issues SET count=count WHERE id=%1").arg(issue),
                                handler->vars());
        for (qint64 id = 3; id <= 10; ++id)
            post(id, id % 3 ? "web-1" : "web-2");
        store->code_trace_stored(1);
        store->forget_request(1);
        ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM {prefix}_nodes WHERE name='web-2'") == 1; }));
        // Every session of this process but the holder's.
        QStringList sessions;
        for (const int port : montest::client_ports(QCoreApplication::applicationPid(), port_of_server()))
            sessions << QString::number(port);
        ASSERT_FALSE(sessions.isEmpty());
        VDb::Query ended(holder);
        if (is(Type::Psql)) {
            ended.exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE client_port IN (%1) "
                                      "AND pid <> pg_backend_pid()")
                           .arg(sessions.join(QLatin1Char(','))));
        } else {
            QStringList ids;
            VDb::Query list(holder);
            list.exec(QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
                                     "SUBSTRING_INDEX(HOST, ':', -1) IN (%1)")
                          .arg(sessions.join(QLatin1Char(','))));
            while (list.next())
                ids << list.value(0).toString();
            for (const QString& id : ids)
                VDb::Query(holder).exec(QStringLiteral("KILL ") + id);
        }
    }
    store->flush();

    EXPECT_EQ(followed, 10) << log.all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests"), 10);
    EXPECT_EQ(rows("SELECT count FROM {prefix}_issues"), (QList<QStringList>{{"10"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE request_id=1 AND codetrace_status=2"), 1);
    EXPECT_TRUE(log.contains("they go again once it is back")) << log.all();
    EXPECT_FALSE(log.contains("not stored")) << log.all();
}

// A batch that rolls back after the end of a request (here: another request's row is refused, and
// the batch goes again item by item) forgets nothing that was true before it: the request's row,
// written by an earlier batch, is known to be there still and is not written twice.
TEST_P(MonitorStore, ARequestEndedInABatchThatRollsBackIsWrittenOnce)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite keeps a key of any length: nothing refuses the row";
    const QString name = QStringLiteral("Slow Request Execution");
    int followed = 0;
    const auto post = [&](const std::shared_ptr<Monitor::Request>& r) {
        EXPECT_TRUE(store->post_event(r, slow_request(qint64(r->request_id.value()), name, {3, 0}), 0,
                                      [&followed](const Monitor::EventIds&) { ++followed; }));
    };
    const auto r7 = std::make_shared<Monitor::Request>(request(7));
    post(r7);
    store->flush();
    ASSERT_EQ(followed, 1) << log.all();

    auto refused = std::make_shared<Monitor::Request>(request(9));
    refused->superglobals[QStringLiteral("_GET")] = {{QString(300, QLatin1Char('k')), VVariant(std::string_view("1"))}};
    post(r7);
    store->forget_request(7);
    post(refused);
    store->flush();

    EXPECT_EQ(followed, 2) << log.all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events WHERE request_id=7"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=7"), 1);
    // Once the batch went again item by item, only the refused request is named.
    EXPECT_TRUE(log.contains("Failed to store the monitoring events of the requests with IDs 9: ")) << log.all();
    EXPECT_FALSE(log.contains("Failed to store request with ID 7")) << log.all();
}

// While the database cannot be written, a request leaves at most one item behind its events (its
// end and its code traces together), and none when the full queue refused its events: the queue
// does not grow with the requests of an outage, and once it drains it takes events again.
TEST_P(MonitorStore, AnOutageQueuesNoBookkeepingForRefusedEvents)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the outage is another writer holding the SQLite file";
    const QString name = QStringLiteral("Slow Request Execution");
    const auto post = [&](qint64 id) {
        return store->post_event(std::make_shared<Monitor::Request>(request(id)), slow_request(id, name, {3, 0}), 0, {});
    };
    std::optional<vdbtest::SqliteWriteLock> outage;
    outage.emplace(handler->get_db_name());
    ASSERT_TRUE(outage->held());
    auto r1 = slow_request(1, name, {3, 0});
    const_cast<EventData*>(r1.data())->codetrace = true;
    ASSERT_TRUE(store->post_event(std::make_shared<Monitor::Request>(request(1)), r1, 0, {}));
    // The database thread holds its batch while it waits for the file: the queue stays as it is.
    QElapsedTimer taken;
    taken.start();
    while (store->backlog() != 0 && taken.elapsed() < 60000)
        QThread::yieldCurrentThread();
    ASSERT_EQ(store->backlog(), 0);
    store->code_trace_stored(1);
    store->code_trace_processed(1);
    store->forget_request(1);
    EXPECT_EQ(store->backlog(), 1);

    // The queue fills up with events of request 2; requests whose events it refused leave nothing.
    qint64 taken_events = 0;
    while (post(2))
        ++taken_events;
    const qsizetype full = store->backlog();
    for (qint64 id = 3; id < 1003; ++id) {
        EXPECT_FALSE(post(id));
        store->code_trace_stored(uint(id));
        store->forget_request(id);
        store->code_trace_processed(uint(id));
    }
    EXPECT_LE(store->backlog(), full + 1); // + 1 when the thread gave its batch back meanwhile
    EXPECT_EQ(store->dropped(), 1001);

    outage.reset();
    store->flush();
    EXPECT_TRUE(post(1003));
    store->flush();
    EXPECT_EQ(count("SELECT codetrace_status FROM {prefix}_events WHERE request_id=1"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events"), 1 + taken_events + 1);
    EXPECT_EQ(store->dropped(), 1001);
}

// The newest stored or processed code trace of an issue comes from the index, however many events
// the issue has (every issue of mon.get_issues asks for it).
TEST_P(MonitorStore, TheIssuesNewestCodeTraceComesFromItsIndex)
{
    if (!is(Type::Sqlite))
        GTEST_SKIP() << "the query plan checked is SQLite's";
    VDb::Statement statement = handler->named_statement("get-last-code-trace-id-for-issue");
    handler->expand_vars(statement);
    VDb::Query q(connection());
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement.sql());
    q.exec();
    QStringList steps;
    while (q.next())
        steps << q.value(3).toString();
    EXPECT_TRUE(steps.join('\n').contains("events_issue_codetrace_idx")) << steps.join('\n').toStdString();
    for (const QString& step : steps)
        EXPECT_FALSE(step.startsWith("SCAN") && step.contains("events")) << step.toStdString();
}

TEST_P(MonitorStore, FailuresLeaveNothingHalfWritten)
{
    const auto r = request(41);
    ASSERT_TRUE(store->store_request(r));
    // The measure's table is gone: the issue and event written before it are rolled back.
    exec(QStringLiteral("DROP TABLE {prefix}_event_data"));
    const Monitor::EventIds ids = store->store_event(r, slow_request(41, QStringLiteral("Slow"), {3, 0}), 0);
    EXPECT_FALSE(ids.stored());
    EXPECT_EQ(ids.event_id, -1);
    EXPECT_TRUE(log.contains("Failed to store monitoring event: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_issues"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_events"), 0);

    // A request that cannot be written is not remembered: the next event tries again.
    exec(QStringLiteral("DROP TABLE {prefix}_superglobal_values"));
    Monitor::Request with_globals = request(42);
    with_globals.superglobals[QStringLiteral("_GET")] = {{QStringLiteral("q"), VVariant(std::string_view("1"))}};
    EXPECT_FALSE(store->store_request(with_globals));
    EXPECT_TRUE(log.contains("Failed to store request with ID 42: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=42"), 0);
    with_globals.superglobals.clear();
    EXPECT_TRUE(store->store_request(with_globals));
    EXPECT_EQ(count("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=42"), 1);
}

} // namespace
