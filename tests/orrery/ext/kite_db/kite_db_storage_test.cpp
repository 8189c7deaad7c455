// Storage of collected requests on every engine: the rows of each part, the value columns, old
// superglobal values, SQL connection and transaction maps, a writer that fails half-way, and
// the replacement of a stored request.

#include "kite_db_records.h"

#include <kite_db_data_bound.h>
#include <kite_db_php_request.h>

#include "kite_neighbours.h"
#include "vorn/vornphp.pb.h"

#include <algorithm>

using namespace kitetest;

namespace {

// Stores requests built from hand-made records and compares the rows in the tables with them. The
// tests write in two ways: `store_messages` stores one request at once and returns whether that
// worked, while `post_messages` hands it to the database thread, and `flush` must come before the
// checks. One test instead sends signals through the queue's collection. Failures are provoked in
// the database itself with `refuse` and `deadlock_once`, and the captured log shows how they were
// told. SetUp has to create the schema before the queue is initialised.
class KiteStorage : public DbFixture
{
protected:
    Application app;
    std::unique_ptr<KiteDB::Queue> queue;

    void SetUp() override
    {
        DbFixture::SetUp();
        // The base SetUp can skip the test, but that only leaves the base function. Going on would
        // use an engine that the test does not run on.
        if (IsSkipped())
            return;
        create_schema();
        queue = std::make_unique<KiteDB::Queue>(args);
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
    }

    void TearDown() override
    {
        // The queue is null when SetUp was skipped or failed before making it. It goes before the
        // base TearDown because it was initialised with the fixture's handler.
        if (queue)
            queue->finalize(&app);
        queue.reset();
        DbFixture::TearDown();
    }

    // Sorted by row id, so the result also shows the order in which the headers were written.
    QList<QVariantList> headers(qint64 id)
    {
        return rows(QStringLiteral("SELECT header FROM {prefix}_request_headers WHERE request_id=%1 ORDER BY id").arg(id));
    }
};

// One request with nearly all of its parts, followed by one query for each table, so that a column
// filled from the wrong field shows up.
TEST_P(KiteStorage, EveryPartOfARequestLandsInItsRows)
{
    auto m = messages(7);
    // The second value is an integer on purpose: the column holds the header as one line of text,
    // so 42 has to be written out.
    m.request_headers = request_headers(7, val::arr({{val::s("Host"), val::s("shop.example")},
                                                     {val::s("X-Count"), val::v(int64_t(42))}}));
    {
        auto* d = new php::detail::PostData;
        d->request_id = 7;
        d->data = "item=42";
        m.post_data = php::PostData(d);
    }
    {
        auto* d = new php::detail::ResponseBody;
        d->request_id = 7;
        d->body = "<p>ok</p>";
        m.response_body = php::ResponseBody(d);
    }
    {
        auto* d = new php::detail::ResponseHeaders;
        d->request_id = 7;
        d->headers = val::arr({{val::s("Content-Type"), val::s("text/html")}});
        m.response_headers = php::ResponseHeaders(d);
    }
    // One error with a stack trace of two frames and one without, so that both a set and a NULL
    // reference to the trace are stored.
    m.errors = {error(7, "first", stack_trace(2)), error(7, "second")};
    {
        auto* d = new kite::detail::Functions;
        d->request_id = 7;
        kite::FunctionStats user;
        user.is_user = true;
        user.function_name = "App::run";
        user.location = php::SourceLocation("/srv/app.php", 3, 9);
        user.times_called = 5;
        // No whole seconds and 1500000 nanoseconds, which the table holds as 1.5 milliseconds.
        user.duration_inclusive = {0, 1500000};
        kite::FunctionStats internal;
        internal.function_name = "strlen";
        // A location is given although the function is not a user function. The row must leave its
        // file and lines NULL.
        internal.location = php::SourceLocation("/ignored.php", 1, 2);
        d->functions = {user, internal};
        m.functions = kite::Functions(d);
    }
    {
        auto* d = new kite::detail::Storage;
        d->request_id = 7;
        d->name_space = "session";
        // A key with three values gives three rows, and a key with an empty list gives none.
        d->entries = {{"cart", {"1", "2", "3"}}, {"empty", {}}};
        m.storage = {kite::Storage(d)};
    }
    m.superglobals = val::arr({{val::s("_GET"), val::v(val::arr({{val::s("q"), val::s("shoes")}}))}});

    ASSERT_TRUE(queue->store_messages(m)) << log.all();

    // No content type was set on the response body, and the column is NULL rather than an empty
    // text.
    EXPECT_EQ(rows("SELECT request_id, method, pid, http_response_code, total_time, memory_limit, raw_post_data, "
                   "response_body, content_type FROM {prefix}_requests"),
              (QList<QVariantList>{{7, "GET", 4242, 200, 1250.0, 128 << 20, "item=42", "<p>ok</p>", QVariant()}}));
    EXPECT_EQ(headers(7), (QList<QVariantList>{{"Host: shop.example"}, {"X-Count: 42"}}));
    EXPECT_EQ(rows("SELECT header FROM {prefix}_response_headers"), (QList<QVariantList>{{"Content-Type: text/html"}}));
    EXPECT_EQ(rows("SELECT function_type, function_name, times_called, duration_inclusive, file_name, line_start, "
                   "line_end FROM {prefix}_function_stats ORDER BY id"),
              (QList<QVariantList>{{1, "App::run", 5, 1.5, "/srv/app.php", 3, 9},
                                   {0, "strlen", 0, 0.0, QVariant(), QVariant(), QVariant()}}));
    EXPECT_EQ(rows("SELECT name_space, {value_key}, data FROM {prefix}_user_data ORDER BY id"),
              (QList<QVariantList>{{"session", "cart", "1"}, {"session", "cart", "2"}, {"session", "cart", "3"}}));
    // PostgreSQL returns a real boolean for IS NULL, the other engines an integer, so the expected
    // value depends on the engine.
    EXPECT_EQ(rows("SELECT message, severity, error_type, error_type_str, line_no, class_name, strace_id IS NULL "
                   "FROM {prefix}_errors ORDER BY id"),
              (QList<QVariantList>{{"first", 1, 2, "E_WARNING", 17, QVariant(), is(Type::Psql) ? QVariant(false) : 0},
                                   {"second", 1, 2, "E_WARNING", 17, QVariant(), is(Type::Psql) ? QVariant(true) : 1}}));
    // Frames: an empty name is NULL; arguments refer to their frame's row, a non-string key is NULL.
    EXPECT_EQ(rows("SELECT frame_id, function_name, line_no FROM {prefix}_stacktrace_frames ORDER BY id"),
              (QList<QVariantList>{{0, QVariant(), QVariant()}, {1, "f1", 11}}));
    // The join goes over the row id of the frame and not over its number within the trace, which
    // repeats from trace to trace. The integer argument equals the frame number, so an argument
    // attached to the wrong frame would be noticed.
    EXPECT_EQ(rows("SELECT f.frame_id, a.{value_key}, a.int_value, a.string_value FROM {prefix}_stacktrace_args a "
                   "JOIN {prefix}_stacktrace_frames f ON a.frame_id = f.id ORDER BY a.id"),
              (QList<QVariantList>{{0, "a", 0, QVariant()}, {0, QVariant(), QVariant(), "positional"},
                                   {1, "a", 1, QVariant()}, {1, QVariant(), QVariant(), "positional"}}));
    EXPECT_EQ(rows("SELECT s.name, v.{value_key}, v.string_value FROM {prefix}_superglobal_values v "
                   "JOIN {prefix}_superglobals s ON v.superglobal_id = s.id"),
              (QList<QVariantList>{{"_GET", "q", "shoes"}}));
}

// Checks the conversion by itself and again through the stored column. Half a microsecond rounds
// up: 1499 nanoseconds give 1, 1500 give 2. With 999999500 the rounding carries into the next
// second, so 1 second becomes 2000000 microseconds.
TEST_P(KiteStorage, TimePointsRoundToTheNearestMicrosecond)
{
    const struct {
        VTime::Timestamp time;
        quint64 usec;
    } cases[] = {
        {{1, 1499}, 1000001}, {{1, 1500}, 1000002}, {{1, 999999500}, 2000000}, {{0, 499}, 0}, {{5, 0}, 5000000},
    };
    // Each case is stored under its own id, from 101 on, so the select below finds exactly one
    // row.
    qint64 id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usec);
        EXPECT_EQ(KiteDB::Queue::to_usec(c.time), c.usec);
        ASSERT_TRUE(queue->store_messages(messages(++id, c.time)));
        EXPECT_EQ(scalar(QStringLiteral("SELECT time_usec FROM {prefix}_requests WHERE request_id=%1").arg(id)).toULongLong(),
                  c.usec);
    }
}

// The cases share one request, so the check covers the order as well as the texts. The sum 0.1 +
// 0.2 is not exactly 0.3 in binary, and the header must not show the difference. X-%2 would be
// damaged if the name were put into a pattern whose placeholders are filled in afterwards. A value
// that is Undefined leaves nothing after the colon.
TEST_P(KiteStorage, HeaderTextForEveryKindOfValue)
{
    const struct {
        php::VVal name;
        php::VVal value;
        QString text;
    } cases[] = {
        {val::s("X-Int"), val::v(int64_t(42)), "X-Int: 42"},
        {val::s("X-Arr"), val::v(val::arr({{val::s("a"), val::s("b")}})), "X-Arr: <array>"},
        {val::s("X-Bool"), val::v(false), "X-Bool: false"},
        {val::s("X-Double"), val::v(0.1 + 0.2), "X-Double: 0.3"},
        {val::s("X-%2"), val::s("v"), "X-%2: v"},
        {val::s("Bare"), val::v(php::Undefined{}), "Bare: "},
    };
    php::VornArray all;
    QList<QVariantList> expected;
    for (const auto& c : cases) {
        all.push_back(c.name, c.value);
        expected.append({c.text});
    }
    auto m = messages(9);
    m.request_headers = request_headers(9, all);
    ASSERT_TRUE(queue->store_messages(m));
    EXPECT_EQ(headers(9), expected);
}

// Has two parts: _SERVER covers each kind of value and the column it goes to, and _SESSION covers
// the merging of the original values with the changed ones.
TEST_P(KiteStorage, ValueColumnsAndOldValuesOfSuperglobals)
{
    using val::arr;
    using val::s;
    using val::v;
    // Stored value -> (string, bool, int, double, json) columns; at most one is set.
    const struct {
        // The key also names the case in a failure message. Null, array and time have no column of
        // their own: their row exists with the key alone.
        const char* key;
        php::VVal value;
        QVariantList columns;
    } kinds[] = {
        {"str", s("text"), {"text", QVariant(), QVariant(), QVariant(), QVariant()}},
        {"bool", v(true), {QVariant(), true, QVariant(), QVariant(), QVariant()}},
        {"int", v(int64_t(-5)), {QVariant(), QVariant(), -5, QVariant(), QVariant()}},
        {"double", v(2.5), {QVariant(), QVariant(), QVariant(), 2.5, QVariant()}},
        {"json", v(QByteArray("{\"a\":1}")), {QVariant(), QVariant(), QVariant(), QVariant(), "{\"a\":1}"}},
        {"null", v(php::Null{}), {QVariant(), QVariant(), QVariant(), QVariant(), QVariant()}},
        {"array", v(arr({{s("x"), s("y")}})), {QVariant(), QVariant(), QVariant(), QVariant(), QVariant()}},
        {"time", v(VTime::Timestamp(1, 0)), {QVariant(), QVariant(), QVariant(), QVariant(), QVariant()}},
    };
    php::VornArray server;
    for (const auto& k : kinds)
        server.push_back(s(k.key), k.value);
    // Only text keys are stored, so this entry adds no row and the number of rows stays that of
    // the cases.
    server.push_back(v(int64_t(3)), s("integer key: skipped"));

    auto m = messages(11);
    // _COOKIE holds a text where an array is needed, so it gets no superglobal row at all.
    m.superglobals = arr({{s("_SERVER"), v(server)},
                          {s("_SESSION"), v(arr({{s("user"), s("ann")}, {s("same"), v(int64_t(1))}}))},
                          {s("_COOKIE"), s("not an array: skipped")}});
    // _ENV is only in the changed set. The changed set adds variables to a superglobal that was
    // stored, but it does not create a superglobal, so _ENV must not appear in the table.
    m.superglobals_changed = arr({{s("_SESSION"), v(arr({{s("user"), s("bob")}, {s("same"), v(int64_t(1))},
                                                         {s("added"), v(true)}}))},
                                  {s("_ENV"), v(arr({{s("only"), s("changed")}}))}});
    ASSERT_TRUE(queue->store_messages(m)) << log.all();

    // Gives the form in which each engine returns a boolean column: true or false on PostgreSQL, 1
    // or 0 elsewhere.
    auto b = [this](bool x) { return is(Type::Psql) ? QVariant(x) : QVariant(x ? 1 : 0); };
    EXPECT_EQ(rows("SELECT name FROM {prefix}_superglobals ORDER BY id"), (QList<QVariantList>{{"_SERVER"}, {"_SESSION"}}));
    const auto server_rows = rows("SELECT v.{value_key}, v.string_value, v.bool_value, v.int_value, v.double_value, "
                                  "v.json_value FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                                  "ON v.superglobal_id = s.id WHERE s.name = '_SERVER' ORDER BY v.id");
    // Must stop the test when it fails, because the loop below indexes the rows by case.
    ASSERT_EQ(server_rows.size(), qsizetype(std::size(kinds)));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].key);
        QVariantList expected{kinds[i].key};
        expected += kinds[i].columns;
        // The key was put in front of the columns, so the boolean is at index 2 and not 1. A NULL
        // has to stay as it is, since converting it would turn it into false.
        if (expected[2].isValid())
            expected[2] = b(expected[2].toBool());
        EXPECT_EQ(server_rows[qsizetype(i)], expected);
    }
    // Changed values with their old ones; an unchanged value still gets its old columns; a
    // variable only the changed set has comes last without old values.
    EXPECT_EQ(rows("SELECT v.{value_key}, v.string_value, v.int_value, v.bool_value, v.old_string_value, "
                   "v.old_int_value FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                   "ON v.superglobal_id = s.id WHERE s.name = '_SESSION' ORDER BY v.id"),
              (QList<QVariantList>{{"user", "bob", QVariant(), QVariant(), "ann", QVariant()},
                                   {"same", QVariant(), 1, QVariant(), QVariant(), 1},
                                   {"added", QVariant(), QVariant(), b(true), QVariant(), QVariant()}}));
}

// The ids that a node gives to connections and transactions hold only within one request. The same
// connection id in two requests must therefore give two rows, while queries of one request share a
// row.
TEST_P(KiteStorage, SqlConnectionsAndTransactionsAreMappedPerRequest)
{
    const auto c1 = sql_connection(1);
    const auto outer = sql_transaction(1);
    const auto inner = sql_transaction(2, outer, 4);
    // The first query is in the inner transaction, so the outer one is known only as its parent.
    // The third query has an empty text, which is stored as NULL.
    auto m = messages(21);
    m.sql_queries = sql_queries(21, {sql_query("SELECT 1", c1, inner, 1), sql_query("SELECT 2", c1), sql_query("", c1)});
    ASSERT_TRUE(queue->store_messages(m)) << log.all();
    auto m2 = messages(22);
    // Connection 1 again, but for another request, so it must not reuse the row of request 21.
    m2.sql_queries = sql_queries(22, {sql_query("SELECT 3", sql_connection(1))});
    ASSERT_TRUE(queue->store_messages(m2)) << log.all();

    // One connection row per request; the parent transaction first, with 0 rows when it has none.
    EXPECT_EQ(count("sql_connections"), 2);
    const auto tx = rows("SELECT id, parent_id, {rows} FROM {prefix}_sql_transactions ORDER BY id");
    ASSERT_EQ(tx.size(), 2);
    EXPECT_EQ(tx[0][1], QVariant());
    EXPECT_EQ(tx[0][2].toInt(), 0);
    // The parent is stored as the row id that the database gave to the outer transaction, not as
    // the node's own id 1.
    EXPECT_EQ(tx[1][1].toLongLong(), tx[0][0].toLongLong());
    EXPECT_EQ(tx[1][2].toInt(), 4);
    // A query without a row count keeps NULL, unlike a transaction, which is stored with 0.
    EXPECT_EQ(rows("SELECT sql_query, {rows}, transaction_id IS NULL FROM {prefix}_sql_queries WHERE request_id=21 ORDER BY id"),
              (QList<QVariantList>{{"SELECT 1", 1, is(Type::Psql) ? QVariant(false) : 0},
                                   {"SELECT 2", QVariant(), is(Type::Psql) ? QVariant(true) : 1},
                                   {QVariant(), QVariant(), is(Type::Psql) ? QVariant(true) : 1}}));
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT connection_id) FROM {prefix}_sql_queries WHERE request_id=21").toInt(), 1);
}

// The third of five request headers is refused: the first two stay, no later header is written,
// and every later part is still written and committed. On PostgreSQL the failed statement would
// otherwise spoil the whole transaction.
TEST_P(KiteStorage, AFailingWriterLosesNoOtherData)
{
    // The database refuses a header row by a part of its text, so the row "Fail: 3" is hit while
    // the others pass.
    refuse("request_headers", "header", "Fail");
    auto m = messages(31);
    m.request_headers = request_headers(31, val::arr({{val::s("A"), val::s("1")}, {val::s("B"), val::s("2")},
                                                      {val::s("Fail"), val::s("3")}, {val::s("D"), val::s("4")},
                                                      {val::s("E"), val::s("5")}}));
    m.response_headers = [] {
        auto* d = new php::detail::ResponseHeaders;
        d->request_id = 31;
        d->headers = val::arr({{val::s("Server"), val::s("php")}});
        return php::ResponseHeaders(d);
    }();
    m.errors = {error(31, "kept")};
    m.sql_queries = sql_queries(31, {sql_query("SELECT 1", sql_connection(1))});

    // A part that could not be stored does not fail the request: the call still returns true, and
    // the log line is the only sign of it.
    EXPECT_TRUE(queue->store_messages(m)) << log.all();
    EXPECT_TRUE(log.contains("Failed to store KITE_REQUEST_HEADERS: "));
    EXPECT_EQ(headers(31), (QList<QVariantList>{{"A: 1"}, {"B: 2"}}));
    EXPECT_EQ(count("response_headers"), 1);
    EXPECT_EQ(count("errors"), 1);
    EXPECT_EQ(count("sql_queries"), 1);
    // The response code comes with the end of the request, so this shows that the request row was
    // completed as well.
    EXPECT_EQ(scalar("SELECT http_response_code FROM {prefix}_requests WHERE request_id=31").toInt(), 200);
}

// The same on the database thread, where a batch's rows are held and written a table at a time:
// once for a request alone in its batch, once for the second of three. The request is stored again
// row by row, and each request keeps what it keeps when stored alone.
TEST_P(KiteStorage, AFailingRowInABatchCostsOnlyItself)
{
    refuse("request_headers", "header", "Fail");
    // The second header decides whether the request meets a refused row: "Fail" does and "B" does
    // not. The header C after it shows whether writing went on.
    const auto with_headers = [](qint64 id, const char* second) {
        auto m = messages(id);
        m.request_headers = request_headers(id, val::arr({{val::s("A"), val::s("1")}, {val::s(second), val::s("2")},
                                                          {val::s("C"), val::s("3")}}));
        m.errors = {error(id, "kept")};
        return m;
    };
    queue->post_messages(with_headers(70, "Fail"));
    // The posted request is stored on another thread, so the tables and the log can be checked
    // only after this.
    queue->flush();
    // C is missing too: the header list ends at its first refused row, exactly as when the request
    // is stored directly.
    EXPECT_EQ(headers(70), (QList<QVariantList>{{"A: 1"}})) << log.all();
    EXPECT_EQ(log.count("Failed to store KITE_REQUEST_HEADERS: "), 1);
    // The three are posted before the next flush so that they can share a batch, with the failing
    // one in the middle. Its neighbours must keep all three headers.
    queue->post_messages(with_headers(71, "B"));
    queue->post_messages(with_headers(72, "Fail"));
    queue->post_messages(with_headers(73, "B"));
    queue->flush();
    EXPECT_EQ(count("requests"), 4) << log.all();
    // The errors come from another table than the refused header, so none of the four may be
    // missing.
    EXPECT_EQ(count("errors"), 4);
    EXPECT_EQ(headers(71), (QList<QVariantList>{{"A: 1"}, {"B: 2"}, {"C: 3"}}));
    EXPECT_EQ(headers(72), (QList<QVariantList>{{"A: 1"}}));
    EXPECT_EQ(headers(73), (QList<QVariantList>{{"A: 1"}, {"B: 2"}, {"C: 3"}}));
    EXPECT_EQ(scalar("SELECT http_response_code FROM {prefix}_requests WHERE request_id=72").toInt(), 200);
    EXPECT_EQ(log.count("Failed to store KITE_REQUEST_HEADERS: "), 2) << "told once each, when it runs alone";
}

// A deadlock met inside the database thread's batch loses nothing: the thread stores the request
// again, and the failure is told as a warning that says so, not as an error, which operators read
// as data lost.
TEST_P(KiteStorage, AFailureThatTheThreadRetriesIsToldAsAWarning)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "deadlocks are the server engines'";
    // Provoked at the node name, which is needed before the request row itself can be written.
    // Only the first attempt meets it, so the second one succeeds.
    deadlock_once("nodes");
    queue->post_messages(messages(40));
    queue->flush();
    EXPECT_EQ(count("requests", "request_id=40"), 1) << log.all();
    EXPECT_EQ(log.count("Failed to store the node name: "), 1) << log.all();
    EXPECT_EQ(log.count("the request with ID 40 will be stored again"), 1) << log.all();
    // Looks at single lines, because the level and the source must stand in the same one. Errors
    // logged by other sources do not count here.
    const QStringList lines = QString::fromStdString(log.all()).split('\n');
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.contains(" ERROR ") && line.contains("kite_db_");
    })) << log.all();
}

// Rows whose ids their children take, in batches of the database thread: each child row is linked
// to its own request's parent, once in a batch that commits, once in a batch that a refused row
// spoils and that is stored again request by request.
TEST_P(KiteStorage, ChildRowsOfABatchLinkToTheirOwnParents)
{
    refuse("request_headers", "header", "Fail");
    const auto full = [](qint64 id, const char* header) {
        const QString tag = QString::number(id);
        // Gives 1, 2 and 3 for 81, 82 and 83, and again for 91, 92 and 93. Neighbours in a batch
        // thus differ in their counts, and a child linked to the wrong parent changes them.
        const int frames = int(id % 10);
        auto m = messages(id);
        m.request_headers = request_headers(id, val::arr({{val::s(header), val::s("1")}}));
        m.errors = {error(id, tag, stack_trace(frames))};
        m.superglobals = val::arr({{val::s("_GET"), val::v(val::arr({{val::s("id"), val::s(tag.toStdString().c_str())}}))}});
        auto* q = new kite::detail::SqlQuery;
        q->sql_query = tag;
        q->connection = sql_connection(1, "db" + tag);
        q->transaction = sql_transaction(2, sql_transaction(1), frames);
        // Three frames more than the error has, so 4 to 6 against 1 to 3. If the trace of a query
        // and that of an error were swapped, no count would match.
        q->stack_trace = stack_trace(frames + 3);
        m.sql_queries = sql_queries(id, {kite::SqlQuery(q)});
        return m;
    };
    for (const qint64 id : {81, 82, 83})
        queue->post_messages(full(id, "A"));
    queue->flush();
    // Request 92 sits between two good ones. Its refused header spoils the batch after ids were
    // handed out, so the second storing has to link everything to new parents.
    for (const qint64 id : {91, 92, 93})
        queue->post_messages(full(id, id == 92 ? "Fail" : "A"));
    queue->flush();

    // Turns each value into text, so the same expected lists serve all engines, whatever number
    // type each returns for a count.
    const auto texts = [this](const char* sql) {
        QList<QStringList> result;
        for (const QVariantList& row : rows(sql)) {
            QStringList& line = result.emplace_back();
            for (const QVariant& value : row)
                line.append(value.toString());
        }
        return result;
    };
    QList<QStringList> frames, arguments, globals, queries;
    // Request 82, for example, expects 2 error frames, 4 arguments because a frame has two, its
    // own id as superglobal value, and a query with db82, 2 rows and 5 frames.
    for (const qint64 id : {81, 82, 83, 91, 92, 93}) {
        const QString tag = QString::number(id), n = QString::number(id % 10);
        frames.append({tag, n});
        arguments.append({tag, QString::number(2 * (id % 10))});
        globals.append({tag, tag});
        queries.append({tag, "db" + tag, n, QString::number(id % 10 + 3)});
    }
    // Joined over the trace of the error, so the frames that belong to SQL queries are not
    // counted.
    EXPECT_EQ(texts("SELECT e.request_id, COUNT(f.id) FROM {prefix}_errors e JOIN {prefix}_stacktrace_frames f "
                    "ON f.strace_id = e.strace_id GROUP BY e.request_id ORDER BY e.request_id"),
              frames) << log.all();
    EXPECT_EQ(texts("SELECT e.request_id, COUNT(a.id) FROM {prefix}_errors e JOIN {prefix}_stacktrace_frames f "
                    "ON f.strace_id = e.strace_id JOIN {prefix}_stacktrace_args a ON a.frame_id = f.id "
                    "GROUP BY e.request_id ORDER BY e.request_id"),
              arguments);
    EXPECT_EQ(texts("SELECT s.request_id, v.string_value FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                    "ON v.superglobal_id = s.id ORDER BY s.request_id"),
              globals);
    // Inner joins drop a query that lacks its connection, transaction, parent transaction or
    // trace. A single missing link would therefore show as a missing line.
    EXPECT_EQ(texts("SELECT q.request_id, c.dsn, t.{rows}, COUNT(f.id) FROM {prefix}_sql_queries q "
                    "JOIN {prefix}_sql_connections c ON q.connection_id = c.id "
                    "JOIN {prefix}_sql_transactions t ON q.transaction_id = t.id "
                    "JOIN {prefix}_sql_transactions p ON t.parent_id = p.id "
                    "JOIN {prefix}_stacktrace_frames f ON f.strace_id = q.strace_id "
                    "GROUP BY q.request_id, c.dsn, t.{rows} ORDER BY q.request_id"),
              queries);
    EXPECT_EQ(headers(92), QList<QVariantList>()) << "the refused row alone is lost";
    // The row is refused in the batch and again when the request is stored alone, but the failure
    // may be told only once.
    EXPECT_EQ(log.count("Failed to store KITE_REQUEST_HEADERS: "), 1);
}

// The request rows of one batch of the database thread, each with what its end brought or did not
// bring, one request stored twice within the batch, one stored by an earlier batch, and errors with
// and without a stack trace in either order: every column lands in its own request's row, a request
// stored again once with its newer parts.
TEST_P(KiteStorage, RequestRowsOfABatchKeepTheirEndData)
{
    // Stored and flushed first, so that case 104 below replaces a request of an earlier batch. Its
    // own target and its 5 frames make leftovers easy to see.
    auto old = messages(104, {1700000000, 0}, "/old.php");
    old.errors = {error(104, "old", stack_trace(5))};
    queue->post_messages(old);
    queue->flush();

    struct Case {
        qint64 id;
        const char* post;
        const char* body;
        const char* content_type;
        bool ended;
        int frames; // of its error's stack trace; -1: no trace
    };
    // Request 102 appears twice in this batch, first without and then with a trace. Request 103
    // never ends, and 105 has parts that are there but empty, including a trace without frames.
    const Case cases[] = {
        {101, "a=1", "<p>1</p>", "text/html", true, 2},
        {102, "b=2", "<p>2</p>", "text/plain", true, -1},
        {103, nullptr, nullptr, nullptr, false, -1},
        {104, nullptr, "{}", nullptr, true, 3},
        {102, "b=3", nullptr, nullptr, true, 1},
        {105, "", "", "", true, 0},
    };
    for (const Case& c : cases) {
        auto m = messages(c.id);
        // A null record stands for a request whose end did not arrive, so its response code, time
        // and memory limit must stay NULL.
        if (!c.ended)
            m.rshutdown = php::RShutdown(nullptr);
        // A null pointer means that the part was not sent, while an empty text means that it was
        // sent empty. The row must keep the two apart.
        if (c.post) {
            auto* post = new php::detail::PostData;
            post->request_id = c.id;
            post->data = c.post;
            m.post_data = php::PostData(post);
        }
        if (c.body) {
            auto* body = new php::detail::ResponseBody;
            body->request_id = c.id;
            body->body = c.body;
            body->content_type = c.content_type ? c.content_type : "";
            m.response_body = php::ResponseBody(body);
        }
        m.errors = {c.frames < 0 ? error(c.id, "e") : error(c.id, "e", stack_trace(c.frames))};
        queue->post_messages(m);
    }
    queue->flush();

    QList<QStringList> stored;
    // A NULL is written out as a word, because converting it to text would make it look like the
    // empty text stored for 105.
    for (const QVariantList& row :
         rows("SELECT request_id, raw_post_data, content_type, response_body, http_response_code, total_time, "
              "memory_limit FROM {prefix}_requests ORDER BY request_id")) {
        QStringList& line = stored.emplace_back();
        for (const QVariant& value : row)
            line.append(value.isNull() ? QStringLiteral("NULL") : value.toString());
    }
    const QString limit = QString::number(128 << 20);
    // The second storing of 102 had no body, so body and content type are NULL and not carried
    // over from the first. An empty content type becomes NULL, as 104 and 105 show, but the empty
    // body and posted data of 105 stay empty.
    EXPECT_EQ(stored, (QList<QStringList>{{"101", "a=1", "text/html", "<p>1</p>", "200", "1250", limit},
                                          {"102", "b=3", "NULL", "NULL", "200", "1250", limit},
                                          {"103", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
                                          {"104", "NULL", "NULL", "{}", "200", "1250", limit},
                                          {"105", "", "NULL", "", "200", "1250", limit}}))
        << log.all();
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 102"), 1);
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 104"), 1);
    EXPECT_EQ(count("targets", "url='/old.php'"), 0) << "the replaced request's own target goes with it";
    // The left join keeps errors without frames and counts 0 for them. Request 104 has 3 and not
    // 8, so the frames of its old version are gone.
    EXPECT_EQ(rows("SELECT e.request_id, COUNT(f.id) FROM {prefix}_errors e LEFT JOIN {prefix}_stacktrace_frames f "
                   "ON f.strace_id = e.strace_id GROUP BY e.request_id ORDER BY e.request_id"),
              (QList<QVariantList>{{101, 2}, {102, 1}, {103, 0}, {104, 3}, {105, 0}}));
    // One trace each for 101, 102, 104 and 105. The trace of 105 has no frames but still has its
    // row, and 103 has none.
    EXPECT_EQ(count("stacktraces"), 4);
}

// Numbers from a node beyond their 32-bit columns: counts are kept at the column's maximum, flags
// with the bits that fit, each column with one warning; the rest of the lists and of the request
// are stored, alike on every engine.
TEST_P(KiteStorage, NumbersBeyondTheirColumnsKeepTheRequest)
{
    auto m = messages(71);
    {
        auto* d = new kite::detail::Functions;
        d->request_id = 71;
        // The harmless function stands between two that are too large, so the check sees both that
        // the list goes on and that a second overflow is handled.
        for (const auto& [name, calls] : {std::pair{"hot", uint64_t(3000000000)}, std::pair{"cold", uint64_t(2)},
                                          std::pair{"hotter", uint64_t(5000000000)}}) {
            kite::FunctionStats f;
            f.function_name = name;
            f.times_called = calls;
            d->functions.append(f);
        }
        m.functions = kite::Functions(d);
    }
    kite::SqlQuery huge = sql_query("SELECT 1", {}, sql_transaction(1, {}, -1), -1); // 4294967295 rows
    // Sets the highest and the lowest of 64 bits. Cutting it to the bits that fit leaves 1,
    // whereas a limit at the maximum would give 2147483647.
    huge->flags = (uint64_t(1) << 63) + 1;
    // An ordinary query after the one that overflows, to show that its values are stored
    // unchanged.
    kite::SqlQuery fine = sql_query("SELECT 2", {}, {}, 5);
    fine->flags = 3;
    m.sql_queries = sql_queries(71, {huge, fine});
    ASSERT_TRUE(queue->store_messages(m)) << log.all();

    EXPECT_EQ(rows("SELECT function_name, times_called FROM {prefix}_function_stats ORDER BY id"),
              (QList<QVariantList>{{"hot", 2147483647}, {"cold", 2}, {"hotter", 2147483647}}));
    EXPECT_EQ(rows("SELECT sql_query, flags, {rows} FROM {prefix}_sql_queries ORDER BY id"),
              (QList<QVariantList>{{"SELECT 1", 1, 2147483647}, {"SELECT 2", 3, 5}}));
    EXPECT_EQ(rows("SELECT {rows} FROM {prefix}_sql_transactions"), (QList<QVariantList>{{2147483647}}));
    EXPECT_EQ(log.count("Request 71: the times_called value 3000000000 does not fit its column; stored as 2147483647"), 1);
    // Without the value in the text this would also find a warning for 5000000000, which must not
    // be there: the column has had its warning already.
    EXPECT_EQ(log.count("the times_called value"), 1);
    EXPECT_EQ(log.count("Request 71: the flags value 9223372036854775809 does not fit its column; stored as 1"), 1);
    // The query and its transaction both carry this count, and together they are told once.
    EXPECT_EQ(log.count("Request 71: the rows value 4294967295 does not fit its column; stored as 2147483647"), 1);
    EXPECT_FALSE(log.contains("Failed to store"));
    EXPECT_EQ(scalar("SELECT http_response_code FROM {prefix}_requests WHERE request_id=71").toInt(), 200);
}

// Posted data can hold any character, so a text must not end at its first NUL on the way into the
// column or back.
TEST_P(KiteStorage, TextWithNulCharactersIsKept)
{
    auto m = messages(41);
    auto* d = new php::detail::PostData;
    d->request_id = 41;
    // The length has to be given, since a conversion without it would stop at the NUL and leave
    // only "a".
    d->data = QString::fromUtf8("a\0b", 3);
    m.post_data = php::PostData(d);
    ASSERT_TRUE(queue->store_messages(m));
    const QString stored = scalar("SELECT raw_post_data FROM {prefix}_requests WHERE request_id=41").toString();
    EXPECT_EQ(stored, QString::fromUtf8("a\0b", 3));
    EXPECT_FALSE(log.contains("Failed to store KITE_RAW_POST_DATA"));
}

// A method longer than the column arrives cut from the node link's record: the request is stored.
TEST_P(KiteStorage, AnOverLongMethodIsStoredCut)
{
    auto m = messages(43);
    vorn::protobuf::VornPHP::RInitData start;
    start.set_method(std::string(40, 'X'));
    start.set_target("/long-method.php");
    start.set_node_name("web1");
    start.set_kite_token("session-token");
    // Built from the link's message and not by hand, because the cut to 16 characters happens in
    // this conversion.
    m.rinit = php::RInit(start, 43);
    ASSERT_TRUE(queue->store_messages(m)) << log.all();
    EXPECT_EQ(scalar("SELECT method FROM {prefix}_requests WHERE request_id=43").toString(), QString(16, 'X'));
    EXPECT_FALSE(log.contains("Failed to store"));
}

// Posted data and a response body past the bound are stored cut and marked.
TEST_P(KiteStorage, RequestDataPastTheBoundIsStoredCutAndMarked)
{
    // Set after SetUp has made the queue, so the test depends on the queue using the size as it is
    // now.
    args.max_request_data_size = 1;
    const qsizetype bound = args.maxRequestDataChars();
    // Only carries the start and end records for the signals below; it is not stored itself.
    KiteDB::Queue::Messages m;
    m.request_id = 44;
    m.rinit = rinit(44);
    m.rshutdown = rshutdown(44);
    auto* post = new php::detail::PostData;
    post->request_id = 44;
    // Five characters past the bound, while the body below has exactly its size. Together they
    // check both sides of the limit.
    post->data = QString(bound + 5, 'p');
    auto* body = new php::detail::ResponseBody;
    body->request_id = 44;
    body->body = QString(bound, 'b');
    // Through the collection, which applies the bound.
    Application feeds;
    PhpReal php;
    KiteReal kite_real;
    feeds.registerInterface("IPhpReal", &php);
    feeds.registerInterface("IKiteReal", &kite_real);
    // Connects the queue to the two signal sources, so they must be registered before this call.
    ASSERT_TRUE(queue->postInit(&feeds));
    // The signals follow the life of a request: its start, its data, then its end.
    emit php.rinit_data(m.rinit);
    emit php.post_data(php::PostData(post));
    emit php.response_body(php::ResponseBody(body));
    emit php.rshutdown_data(m.rshutdown);
    queue->flush();
    // Called with the same application as `postInit`, while the signal sources still exist. They
    // are local to this test, but the queue lives on until TearDown.
    queue->preFinalize(&feeds);
    const QString stored = scalar("SELECT raw_post_data FROM {prefix}_requests WHERE request_id=44").toString();
    // The marker is added after the kept text, so the stored value is longer than the bound.
    EXPECT_EQ(stored, QString(bound, 'p') + QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(bound).arg(bound + 5));
    EXPECT_TRUE(KiteDB::DataBound::isCut(stored));
    const QString whole = scalar("SELECT response_body FROM {prefix}_requests WHERE request_id=44").toString();
    EXPECT_EQ(whole.size(), bound) << "a body of the bound's size is kept whole";
    EXPECT_FALSE(KiteDB::DataBound::isCut(whole));
}

// A URL that begins with backslash and x is found again by its text: one target row.
TEST_P(KiteStorage, TargetBeginningWithBackslashXIsSharedByItsRequests)
{
    ASSERT_TRUE(queue->store_messages(messages(61, {1700000000, 0}, "\\x2f")));
    // The same URL for another request. If the look-up did not find the stored text, this would
    // add a second target.
    ASSERT_TRUE(queue->store_messages(messages(62, {1700000000, 0}, "\\x2f")));
    EXPECT_EQ(count("targets"), 1);
}

// Replacing a request means deleting the old one and storing the new one in a single transaction.
// The first half checks that nothing of the old one stays behind, the second that a failure brings
// it back.
TEST_P(KiteStorage, StoringAgainReplacesTheRequestAndAFailedRequestRowKeepsTheOldOne)
{
    auto m = messages(51, {1700000000, 0}, "/a.php");
    // Fills tables that the second version leaves empty, so any row found in them later is a
    // leftover.
    m.errors = {error(51, "old", stack_trace(2))};
    m.sql_queries = sql_queries(51, {sql_query("SELECT 1", sql_connection(1), sql_transaction(1))});
    ASSERT_TRUE(queue->store_messages(m));
    // A URL differing in case is another target.
    ASSERT_TRUE(queue->store_messages(messages(52, {1700000000, 0}, "/A.php")));
    EXPECT_EQ(count("targets"), 2);

    // The same id with a time one second later and without errors or queries.
    auto again = messages(51, {1700000001, 0}, "/a.php");
    ASSERT_TRUE(queue->store_messages(again));
    EXPECT_EQ(log.count("Deleting an existing request with the ID value 51"), 1);
    // The new version of 51 and the untouched 52.
    EXPECT_EQ(count("requests"), 2);
    EXPECT_EQ(count("errors"), 0);
    // Traces, connections and transactions are shared out by reference from errors and queries, so
    // they are checked one by one.
    EXPECT_EQ(count("stacktraces"), 0);
    EXPECT_EQ(count("stacktrace_args"), 0);
    EXPECT_EQ(count("sql_connections"), 0);
    EXPECT_EQ(count("sql_transactions"), 0);

    // The new node cannot be stored: the deletion is rolled back with it.
    refuse("nodes", "name", "bad");
    auto broken = messages(51, {1700000002, 0}, "/new.php");
    // The refused text is "bad", so the node name only has to contain it. The other requests use a
    // name that passes.
    broken.rinit = rinit(51, {1700000002, 0}, "/new.php", "bad-node");
    // Returns false, unlike a refused header: without its node the request row cannot be written,
    // so nothing of the request is kept.
    EXPECT_FALSE(queue->store_messages(broken));
    EXPECT_TRUE(log.contains("Failed to store the node name: "));
    // This is the time of the second version, 1700000001 seconds in microseconds, so that version
    // survived the failed third one.
    EXPECT_EQ(scalar("SELECT time_usec FROM {prefix}_requests WHERE request_id=51").toLongLong(), 1700000001000000);
    EXPECT_EQ(count("targets", "url='/new.php'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteStorage, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
