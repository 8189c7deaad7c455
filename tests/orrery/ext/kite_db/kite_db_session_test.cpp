// The `kiteh` methods on every engine: the stored request document, the listing with its filters
// and order, testing and deleting requests, and stored data that loops.

#include "kite_db_records.h"

#include <kite_db_session.h>
#include <ox_refusal_log.h>

#include "data/php_cut_budget.h"
#include "vorn/kite.pb.h"

#include <QJsonDocument>

#include <string>

using namespace kitetest;

namespace {

// Stores requests through a real queue and reads them back through the session methods, so the
// checks compare whole JSON replies with what was put in. SetUp makes the schema, then the queue,
// then the session, and both are initialised with the same database handler, which is how the
// session sees the rows that the queue wrote. TearDown undoes this in reverse. The tests call
// `store_messages` directly, so the rows can be read as soon as it returns. The tests run on
// SQLite, PostgreSQL and MySQL, and look at the tables themselves where a reply alone does not
// prove the effect.
class Kiteh : public DbFixture
{
protected:
    Application app;
    std::unique_ptr<KiteDB::Queue> queue;
    std::unique_ptr<KiteDB::Session> session;

    void SetUp() override
    {
        DbFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // here. Without this check the schema would be created for an engine that the test is
        // meant to leave out.
        if (IsSkipped())
            return;
        create_schema();
        queue = std::make_unique<KiteDB::Queue>(args);
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
        session = std::make_unique<KiteDB::Session>(&args);
        ASSERT_TRUE(session->init(&app, handler)) << log.all();
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp or one that failed half-way, so either pointer
        // can still be null. Both objects were given the fixture's handler and therefore go before
        // the base class tears down.
        if (session)
            session->finalize(&app);
        if (queue)
            queue->finalize(&app);
        session.reset();
        queue.reset();
        DbFixture::TearDown();
    }

    // An Undefined value gives a request without a `params` member, while a JSON null would be
    // inserted as null.
    static QJsonObject request(const QJsonValue& params)
    {
        QJsonObject r{{"id", 1}};
        if (!params.isUndefined())
            r.insert("params", params);
        return r;
    }
    QJsonValue result(const std::unique_ptr<QJsonObject>& reply) { return reply->value("result"); }
    // Gives 0 for a reply without an error, because a missing member reads as an empty object. A
    // comparison with -32602, the JSON-RPC code for invalid parameters, thus fails when the call
    // succeeded.
    static int code(const std::unique_ptr<QJsonObject>& reply) { return reply->value("error").toObject()["code"].toInt(); }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value. After an error
    // reply the caller gets an empty object and its own checks fail as well.
    QJsonObject document(qint64 id)
    {
        const auto reply = session->get_request({}, "get_request", request(QJsonObject{{"request_id", id}}));
        EXPECT_TRUE(reply->contains("result")) << QJsonDocument(*reply).toJson().toStdString() << log.all();
        return reply->value("result").toObject();
    }
    // Keeps the order of the reply. An error reply gives an empty list too, so refusals are
    // checked with `code()` instead.
    QList<qint64> listed(const QJsonObject& params)
    {
        const auto reply = session->get_requests(request(params));
        QList<qint64> ids;
        for (const QJsonValue& row : reply->value("result").toArray())
            ids << row.toObject()["request_id"].toInteger();
        return ids;
    }
    // The start and end records are copied, changed and wrapped anew, which leaves the other
    // fields as `messages()` filled them. The ASSERT ends only this helper, not the test that
    // called it.
    void store(qint64 id, VTime::Timestamp time, const char* method = "GET", int code = 200)
    {
        auto m = messages(id, time);
        auto* r = new php::detail::RInit(*m.rinit);
        r->method = method;
        m.rinit = php::RInit(r);
        auto* end = new php::detail::RShutdown(*m.rshutdown);
        end->http_response_code = code;
        m.rshutdown = php::RShutdown(end);
        ASSERT_TRUE(queue->store_messages(m)) << log.all();
    }
};

// Fills nearly every kind of part once, then compares the document member by member, and ends with
// a request that has none of them.
TEST_P(Kiteh, TheDocumentGivesBackWhatWasStored)
{
    auto m = messages(7, {1700000003, 1000});
    // The order is the test: a scan that ignored case would return x/lower, and one that took the
    // first length would meet abc. Only the third and the fourth header are usable.
    m.request_headers = request_headers(7, val::arr({{val::s("content-type"), val::s("x/lower")},
                                                     {val::s("Content-Length"), val::s("abc")},
                                                     {val::s("Content-Type"), val::s("text/plain")},
                                                     {val::s("Content-Length"), val::v(int64_t(12))}}));
    auto* post = new php::detail::PostData;
    post->request_id = 7;
    post->data = "a=1";
    m.post_data = php::PostData(post);
    m.errors = {error(7, "boom", stack_trace(2))};
    // Two variables, of which the changed set below replaces only b. The document must then give b
    // its new value and list the old one, and show a without an old value.
    m.superglobals = val::arr({{val::s("_GET"), val::v(val::arr({{val::s("a"), val::s("1")}, {val::s("b"), val::s("2")}}))}});
    m.superglobals_changed = val::arr({{val::s("_GET"), val::v(val::arr({{val::s("b"), val::v(true)}}))}});
    // A query in a nested transaction, met first: the outer one is number 1.
    const auto c = sql_connection(4);
    const auto outer = sql_transaction(1, {}, 3);
    const auto inner = sql_transaction(2, outer);
    m.sql_queries = sql_queries(7, {sql_query("SELECT 1", c, inner, 1), sql_query("SELECT 2", c, outer)});
    ASSERT_TRUE(queue->store_messages(m)) << log.all();

    const QJsonObject doc = document(7);
    EXPECT_EQ(doc["request_id"].toInt(), 7);
    // The start time was given as 1700000003 seconds and 1000 nanoseconds, which comes back as
    // microsecond 1.
    EXPECT_EQ(doc["rinit"].toObject(), (QJsonObject{{"time_sec", 1700000003}, {"time_usec", 1}, {"method", "GET"},
                                                    {"target", "/index.php"}, {"node_name", "web1"}, {"pid", 4242}}));
    EXPECT_EQ(doc["rshutdown"].toObject()["total_time"].toDouble(), 1250.0);
    // The header scan: exact case only, the first well-formed length.
    EXPECT_EQ(doc["raw_post_data"].toObject(),
              (QJsonObject{{"data", "a=1"}, {"content_type", "text/plain"}, {"content_length", 12}}));
    EXPECT_EQ(doc["request_headers"].toArray().size(), 4);
    const QJsonObject error = doc["errors"].toArray().first().toObject();
    EXPECT_EQ(error["message"].toString(), QStringLiteral("boom"));
    const QJsonArray frames = error["stack_trace"].toArray();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[1].toObject(), (QJsonObject{{"frame_id", 1}, {"function_name", "f1"}, {"file_name", "/srv/app.php"},
                                                 {"line_no", 11}, {"function_args", QJsonArray{1, "positional"}}}));
    EXPECT_EQ(doc["variables"].toObject()["_GET"].toObject(),
              (QJsonObject{{"values", QJsonObject{{"a", "1"}, {"b", true}}}, {"old_values", QJsonObject{{"b", "2"}}}}));
    // The ids here are numbers within the document and not row ids. A parent is numbered before
    // its child, so outer becomes 1 and inner 2, although the query in inner was met first.
    const QJsonObject sql = doc["sql_queries"].toObject();
    // A transaction without rows was stored with 0 of them.
    EXPECT_EQ(sql["transactions"].toArray(),
              (QJsonArray{QJsonObject{{"id", 1}, {"rows", 3}, {"duration", 3.0}},
                          QJsonObject{{"id", 2}, {"parent_id", 1}, {"rows", 0}, {"duration", 3.0}}}))
        << QJsonDocument(sql).toJson().toStdString();
    EXPECT_EQ(sql["connections"].toArray(), (QJsonArray{QJsonObject{{"id", 1}, {"dsn", "mysql:host=db"}, {"type", "pdo"}}}));
    // Queries in any order on PostgreSQL: found by their text.
    QHash<QString, QJsonObject> queries;
    for (const QJsonValue& q : sql["queries"].toArray())
        queries.insert(q.toObject()["sql_query"].toString(), q.toObject());
    EXPECT_EQ(queries["SELECT 1"]["transaction_id"].toInt(), 2);
    EXPECT_EQ(queries["SELECT 2"]["transaction_id"].toInt(), 1);
    EXPECT_EQ(queries["SELECT 1"]["connection_id"].toInt(), 1);
    EXPECT_EQ(queries["SELECT 1"]["type"].toString(), QStringLiteral("select"));
    EXPECT_FALSE(doc.contains("job_queue_jobs"));

    // A bare request has exactly three members.
    ASSERT_TRUE(queue->store_messages(messages(8)));
    // QJsonObject returns its keys sorted, so this list has to be in alphabetical order.
    EXPECT_EQ(document(8).keys(), (QStringList{"request_id", "rinit", "rshutdown"}));
}

// Superglobals and headers that the node link cut at the data bound read back with the marker, and
// the superglobal's object with "cut"; thousands of variables come back whole, a repeated key
// holding its last value.
TEST_P(Kiteh, SuperglobalsAndHeadersCutAtTheBoundReadBackMarked)
{
    // What each header or variable counts besides its texts.
    constexpr qsizetype E = php::CutBudget::EntryChars;
    vorn::protobuf::Kite::Superglobals sent;
    auto* get = sent.add_entry();
    get->set_name("_GET");
    qsizetype get_chars = E + 4;
    // The names repeat after 4000, so the last 2000 rounds overwrite k0 to k1999. That leaves k0
    // with 4000 from the second pass and k3999 with 3999 from the first. An integer adds no text,
    // so only E and the length of the name are counted.
    for (int i = 0; i < 6000; ++i) {
        auto* v = get->add_variable();
        v->set_name("k" + std::to_string(i % 4000));
        v->mutable_value()->set_type(4);
        v->mutable_value()->set_int_value(i);
        get_chars += E + qsizetype(v->name().size());
    }
    // Comes after _GET, which uses up its share of the bound first. The cut therefore falls into
    // this entry and leaves _GET whole.
    auto* server = sent.add_entry();
    server->set_name("_SERVER");
    auto* big = server->add_variable();
    big->set_name("HTTP_X");
    big->mutable_value()->set_type(3);
    big->mutable_value()->set_string_value(std::string(1000, 'y'));
    // 100 bytes of the value are kept.
    const qsizetype bound = get_chars + E + 7 + E + 6 + 100;
    // The bound covers all of _GET, then E + 7 for the name _SERVER, E + 6 for HTTP_X and 100
    // characters of the value. The value has 1000, so the whole would count 900 more than the
    // bound.
    const QString marker = QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(bound).arg(bound + 900);

    vorn::protobuf::Kite::RequestHeaders lines;
    lines.add_header("Host: example.org");
    lines.add_header("X-Big: " + std::string(1000, 'h'));

    auto m = messages(9);
    m.superglobals = php::Superglobals(sent, 9, php::Superglobals::init_t{}, bound)->variables;
    // Host and example.org count 4 + 11 = 15 and X-Big counts 5, each header with its E, which
    // leaves 10 characters for the long value. The separator is not counted. Uncut, the two would
    // come to 2 * E + 1020.
    m.request_headers = php::RequestHeaders(lines, 9, E + 15 + E + 5 + 10);
    ASSERT_TRUE(queue->store_messages(m)) << log.all();

    const QJsonObject variables = document(9)["variables"].toObject();
    const QJsonObject cut = variables["_SERVER"].toObject();
    EXPECT_TRUE(cut["cut"].toBool());
    EXPECT_EQ(cut["values"].toObject()["HTTP_X"].toString(), QString(100, 'y') + marker);
    const QJsonObject whole = variables["_GET"].toObject();
    EXPECT_FALSE(whole.contains("cut"));
    const QJsonObject values = whole["values"].toObject();
    EXPECT_EQ(values.size(), 4000);
    EXPECT_EQ(values["k0"].toInt(), 4000);
    EXPECT_EQ(values["k3999"].toInt(), 3999);

    const QJsonArray headers = document(9)["request_headers"].toArray();
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers[1].toString(),
              QStringLiteral("X-Big: hhhhhhhhhh\n[Orrery: cut at %1 of %2 characters]").arg(2 * E + 30).arg(2 * E + 1020));
}

TEST_P(Kiteh, ALoopOfParentTransactionsInStoredDataIsCut)
{
    ASSERT_TRUE(queue->store_messages(messages(9)));
    // Rows from elsewhere: 2 is the parent of 1 and 1 the parent of 2.
    const QString rows_column = is(Type::Sqlite) ? "rows" : "row_count";
    // The column has another name on the servers than on SQLite, hence the argument.
    exec(QStringLiteral("INSERT INTO {prefix}_sql_transactions (id, parent_id, %1, duration) VALUES (501, 502, 1, 1.0)").arg(rows_column));
    exec(QStringLiteral("INSERT INTO {prefix}_sql_transactions (id, parent_id, %1, duration) VALUES (502, 501, 2, 2.0)").arg(rows_column));
    // This query is the only link between request 9 and the two transactions, and the walk up the
    // parents starts at 501.
    exec("INSERT INTO {prefix}_sql_queries (request_id, transaction_id, type, status, sql_query) VALUES (9, 501, 0, 0, 'q')");
    const QJsonObject sql = document(9)["sql_queries"].toObject();
    // From 501 the walk goes to its parent 502, whose parent 501 has been met already, so the link
    // from 502 is dropped. The parent gets its number first: 502 becomes 1 and 501 becomes 2,
    // while the rows stay in the order 501, 502.
    EXPECT_EQ(sql["transactions"].toArray(),
              (QJsonArray{QJsonObject{{"id", 2}, {"parent_id", 1}, {"rows", 1}, {"duration", 1.0}},
                          QJsonObject{{"id", 1}, {"rows", 2}, {"duration", 2.0}}}));
    EXPECT_EQ(sql["queries"].toArray().first().toObject()["transaction_id"].toInt(), 2);
}

TEST_P(Kiteh, ListingFiltersAndOrder)
{
    // Ids wrap: the newest request can have the smallest id.
    store(2147483647, {1700000000, 0}, "GET", 200);
    store(1, {1700000100, 0}, "POST", 404);
    store(2, {1700000050, 0}, "CLI", 302);
    // The order follows the start time: 1700000100, then 1700000050, then 1700000000. Sorting by
    // id would put 2147483647 at the other end or first.
    EXPECT_EQ(listed({}), (QList<qint64>{1, 2, 2147483647}));
    EXPECT_EQ(listed({{"count", 1}}), (QList<qint64>{1}));
    // Values in one list are alternatives, while different filters must all hold, as the next
    // check shows with POST and 4xx.
    EXPECT_EQ(listed({{"filter", QJsonObject{{"method", QJsonArray{"GET", "CLI"}}}}}), (QList<qint64>{2, 2147483647}));
    EXPECT_EQ(listed({{"filter", QJsonObject{{"method", "POST"}, {"response_code", "4xx"}}}}), (QList<qint64>{1}));
    EXPECT_EQ(listed({{"filter", QJsonObject{{"response_code", QJsonArray{"2xx", "3xx"}}}}}), (QList<qint64>{2, 2147483647}));
    // An empty list of methods filters nothing. The lower time limit is inclusive, so request 2 at
    // exactly 1700000050 is listed.
    EXPECT_EQ(listed({{"filter", QJsonObject{{"method", QJsonArray{}}, {"time_sec_from", 1700000050}}}}), (QList<qint64>{1, 2}));
    // The upper limit is exclusive: request 2 lies exactly on it and is left out. Equal limits
    // therefore match nothing, as the check below shows.
    EXPECT_EQ(listed({{"filter", QJsonObject{{"time_sec_from", 1700000000}, {"time_sec_to", 1700000050}}}}),
              (QList<qint64>{2147483647}));
    EXPECT_TRUE(listed({{"filter", QJsonObject{{"time_sec_from", 1700000000}, {"time_sec_to", 1700000000}}}}).isEmpty());

    const QJsonObject row = result(session->get_requests(request(QJsonObject{{"count", 1}}))).toArray().first().toObject();
    EXPECT_EQ(row, (QJsonObject{{"request_id", 1}, {"time_sec", 1700000100}, {"time_usec", 0}, {"method", "POST"},
                                {"target", "/index.php"}, {"http_response_code", 404}, {"total_time", 1250.0},
                                {"error_severity", 0}}));

    // A method name from outside never reaches the SQL text, whatever it holds.
    const QJsonValue bad[] = {QJsonObject{{"method", "get"}}, QJsonObject{{"method", "GET' OR '1'='1"}},
                              QJsonObject{{"response_code", "5xx"}}, QJsonObject{{"nope", 1}},
                              QJsonObject{{"time_sec_to", -1}}, QJsonArray{}};
    // Every one of these is refused as invalid parameters: a method in lower case, a quoted SQL
    // fragment, an unknown class of codes, an unknown member, a negative time and a filter that is
    // no object.
    for (const QJsonValue& filter : bad)
        EXPECT_EQ(code(session->get_requests(request(QJsonObject{{"filter", filter}}))), -32602)
            << QJsonDocument(QJsonArray{filter}).toJson().toStdString();
    // The accepted counts are whole numbers from 1 to 999. The list has both neighbours of that
    // range, a negative number, a fraction, a null and a number given as text.
    for (const QJsonValue& count : {QJsonValue(0), QJsonValue(1000), QJsonValue(-5), QJsonValue(10.5), QJsonValue(),
                                    QJsonValue("10")})
        EXPECT_EQ(code(session->get_requests(request(QJsonObject{{"count", count}}))), -32602);
    EXPECT_EQ(code(session->get_requests(request(QJsonArray{}))), -32602);
    EXPECT_EQ(result(session->get_requests(request(QJsonObject{{"count", 999}}))).toArray().size(), 3);
    // Requests of the same time come newest first by their arrival, across the wrap of the ids.
    store(2147483646, {1700000200, 0});
    // Stored after 2147483646 with the same time, so it must be listed first although its id is
    // smaller.
    store(3, {1700000200, 0});
    EXPECT_EQ(listed({{"count", 2}}), (QList<qint64>{3, 2147483646}));
}

TEST_P(Kiteh, TestingAndDeleting)
{
    // The refusals' boundary, as the daemon's dispatcher holds it.
    Orrery::RefusalLog refusals;
    ASSERT_TRUE(queue->store_messages(messages(5)));
    ASSERT_TRUE(queue->store_messages(messages(6)));
    // Covers missing parameters, an array, a missing id, zero, a fraction, the first number past
    // the signed 32-bit maximum, and a text.
    for (const QJsonValue& params : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonArray{}), QJsonValue(QJsonObject{}),
                                     QJsonValue(QJsonObject{{"request_id", 0}}), QJsonValue(QJsonObject{{"request_id", 7.5}}),
                                     QJsonValue(QJsonObject{{"request_id", 2147483648.0}}),
                                     QJsonValue(QJsonObject{{"request_id", "5"}})})
        EXPECT_EQ(code(session->has_request(request(params))), -32602);
    EXPECT_EQ(result(session->has_request(request(QJsonObject{{"request_id", 5}}))), QJsonValue(true));
    // A negative id is well formed here and simply not found, unlike 0, which is refused above.
    EXPECT_EQ(result(session->has_request(request(QJsonObject{{"request_id", -7}}))), QJsonValue(false));
    EXPECT_EQ(code(session->get_request({}, "get_request", request(QJsonObject{{"request_id", 99}}))), -32602);

    // All or nothing: an invalid element undoes the deletions before it.
    EXPECT_EQ(code(session->delete_request(request(QJsonObject{{"request_id", QJsonArray{5, -1}}}))), -32602);
    // The list began with 5, so its row can only still be there if the deletion was rolled back
    // when -1 was refused.
    EXPECT_EQ(count("requests", "request_id=5"), 1);
    EXPECT_EQ(code(session->delete_request(request(QJsonObject{{"request_id", QJsonArray{}}}))), -32602);
    EXPECT_EQ(code(session->delete_request(request(QJsonObject{{"request_id", "5"}}))), -32602);
    // Deleting has its own rules for ids: 0 is accepted and answered with OK although no such
    // request exists.
    EXPECT_EQ(result(session->delete_request(request(QJsonObject{{"request_id", 0}}))), QJsonValue("OK"));
    // The second 5 finds its request already deleted, which does not stop the deletion of 6.
    EXPECT_EQ(result(session->delete_request(request(QJsonObject{{"request_id", QJsonArray{5, 5, 6}}}))), QJsonValue("OK"));
    EXPECT_EQ(count("requests"), 0);
    // The targets go with the last requests that used them.
    EXPECT_EQ(count("targets"), 0);
    // A caller can repeat it: the first is told, the repeat within the interval (the second 5) counted.
    EXPECT_TRUE(log.all().find("No Kite request with ID 0") != std::string::npos);
    EXPECT_EQ(log.all().find("No Kite request with ID 5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, Kiteh, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
