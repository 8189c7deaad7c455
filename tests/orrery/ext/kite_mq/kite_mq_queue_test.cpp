// The live feed's queue with stand-in neighbours: subscriptions, the namespace's replies, which
// session receives which request, the notifications' order, and the documents' edge cases.

#include "kite_mq_neighbours.h"

#include <kite_mq_args.h>
#include <kite_mq_queue.h>

#include <log_capture.h>
#include <rpcwire_json.h>

#include <gtest/gtest.h>

#include <future>

using namespace kitemqtest;
using KiteMQ::Queue;

namespace {

// The same bytes serve as session id and as the token that a request names, so the literals given
// to play() and rinit() in the tests must match these texts exactly.
const QByteArray k_ann = "sid-of-ann";
const QByteArray k_bob = "sid-of-bob";

class Feed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The registry has to be filled before postInit, which looks its neighbours up by these
        // names and fails if a required one is absent.
        app.registry = {{"IUserManager", &users}, {"ISession", &sessions}, {"IPhpReal", &php}, {"IKiteReal", &kite},
                        {"IJobQueue", &jobs}};
        ASSERT_TRUE(queue.init());
        ASSERT_TRUE(queue.postInit(&app));
    }
    // Some tests have already called preFinalize, or finalize, on this queue by the time TearDown
    // runs, so preFinalize must tolerate a second or late call.
    void TearDown() override { queue.preFinalize(&app); }

    // Calls the handler that the queue registered with the session manager, with no transport in
    // between. The method goes in bare as an argument and with its "kite." prefix inside the
    // request object. A missing reply becomes an empty object, so a test then fails on a
    // comparison instead of dereferencing nothing.
    QJsonObject call(const VornPHPX::Session& session, const char* method, const QJsonValue& id = 1)
    {
        const auto reply = sessions.handler(session, QString::fromLatin1(method),
                                            QJsonObject{{QStringLiteral("id"), id},
                                                        {QStringLiteral("method"), QStringLiteral("kite.") + method}});
        return reply ? *reply : QJsonObject();
    }
    void subscribe(const QByteArray& sid)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on without a
        // subscription.
        ASSERT_EQ(call(user_session(sid), "subscribe").value(QLatin1String("result")).toString(), QStringLiteral("OK"));
    }

    // One whole request of the node link, in its order.
    void play(qint64 id, const char* token)
    {
        // Only the id is known at this point. It already opens the request for job ids, which is
        // why the report that follows is kept although no start data has come.
        emit php.rinit(id);
        // The job queue may report a job before the feed has seen the start data.
        emit jobs.job_scheduled_by_php(id, 900);
        // A null token leaves the request uninspected: the rest is played just the same, but no
        // session may receive any of it.
        emit php.rinit_data(rinit(id, token));
        auto headers = new php::detail::RequestHeaders;
        headers->request_id = id;
        // The second value is an integer on purpose: the document must render it as text, giving
        // "X-Count: 5".
        headers->headers = arr({{s("Host"), s("example")}, {s("X-Count"), v(int64_t(5))}});
        emit php.request_headers(php::RequestHeaders(headers));
        auto first = new php::detail::Superglobals;
        first->request_id = id;
        first->variables = arr({{s("_GET"), v(arr({{s("a"), s("1")}, {s("b"), s("2")}}))}});
        emit php.superglobals(php::Superglobals(first));
        emit php.post_data(record<php::PostData>(id));
        emit kite.functions(record<kite::Functions>(id));
        auto storage = new kite::detail::Storage;
        storage->request_id = id;
        storage->name_space = QStringLiteral("app");
        // Each text of an entry is a candidate for a notification of its own. Of "[1]", "42", the
        // object and "[2]" three qualify, hence the three kite.STORAGE names in k_whole_request.
        storage->entries = {{QStringLiteral("k1"), {"[1]", "42", "{\"x\":1}"}}, {QStringLiteral("k2"), {"[2]"}}};
        emit kite.storage(kite::Storage(storage));
        emit kite.sql_queries(record<kite::SqlQueries>(id));
        emit php.php_error(record<php::ErrorData>(id));
        emit php.response_headers(record<php::ResponseHeaders>(id));
        emit php.response_body(record<php::ResponseBody>(id));
        auto changed = new php::detail::Superglobals;
        changed->request_id = id;
        // Holds only the keys that differ from the first record: b is changed and c is added,
        // while a is absent here and must survive from the earlier values.
        changed->variables = arr({{s("_GET"), v(arr({{s("b"), s("two")}, {s("c"), v(true)}}))}});
        emit php.superglobals_changed(php::Superglobals(changed));
        // The second source of job ids for the same request. Both ids have to end up in one
        // notification, 900 before 77, in order of arrival.
        emit php.job_scheduled(id, 77);
        // This record releases what was gathered during the request: superglobals, then job ids if
        // there are some, then the shutdown itself.
        emit php.rshutdown_data(record<php::RShutdown>(id));
        // Ends the request's record. Without it request_count() and job_id_requests() would not
        // return to zero.
        emit php.rshutdown(id);
        // The documents are built on the feed's own thread and sent from the event loop.
        queue.flush();
    }

    // Declaration order matters here: queue is built from args and comes last, so it is destroyed
    // before the neighbours it was connected to.
    Application app;
    UserManager users;
    SessionManager sessions;
    PhpReal php;
    KiteReal kite;
    JobQueue jobs;
    KiteMQ::Args args;
    Queue queue{args};
};

// The expected order differs from the order of emission in play(): superglobals and job ids arrive
// early but go out just before kite.RSHUTDOWN, because later signals can still change or extend
// them.
const QStringList k_whole_request = {
    "kite.RINIT",       "kite.REQUEST_HEADERS",   "kite.RAW_POST_DATA", "kite.FUNCTIONS",
    "kite.STORAGE",     "kite.STORAGE",           "kite.STORAGE",       "kite.SQL_QUERIES",
    "kite.ERROR",       "kite.RESPONSE_HEADERS",  "kite.RESPONSE_BODY", "kite.SUPERGLOBALS",
    "kite.JOB_QUEUE_JOBS", "kite.RSHUTDOWN",
};

} // namespace

// Bob is subscribed but named by no request, and request 6 names nobody. This shows that a
// subscription and a matching token are both needed.
TEST_F(Feed, ARequestReachesOnlyTheSubscribedSessionItNamesInOrder)
{
    subscribe(k_ann);
    subscribe(k_bob);
    play(5, "sid-of-ann");
    play(6, nullptr); // not inspected
    EXPECT_EQ(sessions.events(k_ann), k_whole_request);
    EXPECT_TRUE(sessions.events(k_bob).isEmpty());
    // Request 6 counts here too: its record and its job ids must be dropped at the end although
    // nothing was sent for it.
    EXPECT_EQ(queue.request_count(), 0);
    EXPECT_EQ(queue.job_id_requests(), 0);
    EXPECT_EQ(queue.in_flight(), 0);

    const QJsonObject headers = sessions.params(k_ann, "kite.REQUEST_HEADERS").first();
    EXPECT_EQ(headers.value(QLatin1String("headers")).toArray(), (QJsonArray{"Host: example", "X-Count: 5"}));
    const QJsonObject job_ids = sessions.params(k_ann, "kite.JOB_QUEUE_JOBS").first();
    EXPECT_EQ(job_ids.value(QLatin1String("job_queue_jobs")).toArray(), (QJsonArray{900, 77}));
    // The changed value under "values", the first one under "old_values"; an added one only under "values".
    const QJsonObject get = sessions.params(k_ann, "kite.SUPERGLOBALS").first()["variables"].toObject()["_GET"].toObject();
    EXPECT_EQ(get.value(QLatin1String("values")).toObject(),
              (QJsonObject{{"a", "1"}, {"b", "two"}, {"c", true}}));
    // Only b has an old value, "2". The unchanged a is not repeated, and c did not exist before.
    EXPECT_EQ(get.value(QLatin1String("old_values")).toObject(), (QJsonObject{{"b", "2"}}));
    // The stored text 42 is no array or object: left out, the other three sent in entry order.
    QJsonArray data;
    for (const QJsonObject& p : sessions.params(k_ann, "kite.STORAGE"))
        data.append(p.value(QLatin1String("data")));
    EXPECT_EQ(data, (QJsonArray{QJsonArray{1}, QJsonObject{{"x", 1}}, QJsonArray{2}}));
}

TEST_F(Feed, SubscriptionsFollowTheSessionsLife)
{
    // A session that subscribes while its request runs gets the rest of it.
    emit php.rinit_data(rinit(8, "sid-of-ann"));
    // The second call must also answer OK yet leave a single subscriber. A duplicate entry would
    // show up as a count of 2.
    subscribe(k_ann);
    subscribe(k_ann);
    EXPECT_EQ(queue.subscriber_count(), 1);
    emit php.rshutdown_data(record<php::RShutdown>(8));
    queue.flush();
    // kite.RINIT is missing because the start data came before the subscription. Superglobals are
    // sent even though none were recorded, with an empty object as their variables.
    EXPECT_EQ(sessions.events(k_ann), (QStringList{"kite.SUPERGLOBALS", "kite.RSHUTDOWN"}));
    EXPECT_EQ(sessions.params(k_ann, "kite.SUPERGLOBALS").first().value(QLatin1String("variables")).toObject(),
              QJsonObject());
    emit php.rshutdown(8);

    // A destroyed session is no subscriber any more; its request's record still ends.
    OrreryTest::LogCapture log;
    emit php.rinit_data(rinit(9, "sid-of-ann"));
    // Hands over the kite.RINIT of request 9 while the session still exists, so that the count of
    // events below does not depend on the builder's timing.
    queue.flush();
    emit sessions.sessionDestroyed(user_session(k_ann));
    emit php.rshutdown_data(record<php::RShutdown>(9));
    emit php.rshutdown(9);
    queue.flush();
    // Two events from request 8 and the kite.RINIT of request 9. The superglobals and shutdown of
    // request 9 came after the session was destroyed and are not delivered.
    EXPECT_EQ(sessions.events(k_ann).size(), 3);
    EXPECT_EQ(queue.request_count(), 0);
    EXPECT_EQ(queue.subscriber_count(), 0);
    // The session id is a bearer token: the log names its fingerprint only.
    EXPECT_EQ(log.count(QStringLiteral("Removed session '%1' subscription").arg(user_session(k_ann).sid_fingerprint())), 1);
    EXPECT_FALSE(log.lines().join('\n').contains(QLatin1String(k_ann)));

    // Unsubscribing stops the notifications at once.
    subscribe(k_bob);
    EXPECT_EQ(call(user_session(k_bob), "unsubscribe").value(QLatin1String("result")).toString(), QStringLiteral("OK"));
    // Unsubscribing a session that never subscribed is not an error, so a client may repeat the
    // call.
    EXPECT_EQ(call(user_session("never"), "unsubscribe").value(QLatin1String("result")).toString(), QStringLiteral("OK"));
    play(10, "sid-of-bob");
    EXPECT_TRUE(sessions.events(k_bob).isEmpty());
}

TEST_F(Feed, AJobIdIsKeptOnlyWhileItsRequestRuns)
{
    // With no preceding rinit there is no request whose end could release the id, so keeping it
    // would leave it in the buffer for good.
    emit php.job_scheduled(11, 1); // never started
    emit php.rinit(12);
    emit jobs.job_scheduled_by_php(12, 2); // not inspected: kept until its end
    // Only request 12 is counted. Request 11 was never started, so its job id was not stored.
    EXPECT_EQ(queue.job_id_requests(), 1);
    emit php.rshutdown(12);
    emit php.rinit(13);
    emit php.rinit_data(rinit(13, "sid-of-ann"));
    emit php.rshutdown(13);
    // Request 13 was inspected and has ended. A late report must not open a new entry, since no
    // second rshutdown would come to remove it.
    emit jobs.job_scheduled_by_php(13, 3); // after its end: the job queue's report may come late
    EXPECT_EQ(queue.job_id_requests(), 0);
    OrreryTest::LogCapture log;
    // The check is that finalize has no leftover job ids to complain about after the mix of
    // unstarted, uninspected and late cases above.
    queue.finalize();
    EXPECT_FALSE(log.contains(QStringLiteral("Job IDs buffer is not empty")));
}

TEST_F(Feed, TheNamespaceAnswers)
{
    // One row sets the user's permission bits, calls one method and states the outcome. The
    // message is compared only when code is not 0, so it may be null for a result.
    struct Case {
        const char* method;
        unsigned bits;
        int code; // 0: a result
        const char* message;
    };
    // The version is given without any permission, while both subscription methods need one.
    // Method names are case-sensitive: "Subscribe" is as unknown as "nope", even with Read
    // granted.
    const Case cases[] = {
        {"version", 0, 0, nullptr},
        {"subscribe", 0, -32000, "Not authorized"},
        {"unsubscribe", 0, -32000, "Not authorized"},
        {"subscribe", VornPHPX::IUserManager::Read, 0, nullptr},
        {"Subscribe", VornPHPX::IUserManager::Read, -32601, "Method not found"},
        {"nope", VornPHPX::IUserManager::Read, -32601, "Method not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Set anew for each row on the same registered handler, so the reply has to follow the
        // permissions held at the time of the call.
        users.bits = c.bits;
        // A text id instead of the helper's default number: the reply must carry the id back
        // unchanged, for errors as well as results.
        const QJsonObject reply = call(user_session(k_ann), c.method, QStringLiteral("x-7"));
        EXPECT_EQ(reply.value(QLatin1String("id")).toString(), QStringLiteral("x-7"));
        if (c.code == 0) {
            EXPECT_TRUE(reply.contains(QLatin1String("result")));
        } else {
            const QJsonObject error = reply.value(QLatin1String("error")).toObject();
            EXPECT_EQ(error.value(QLatin1String("code")).toInt(), c.code);
            EXPECT_EQ(error.value(QLatin1String("message")).toString(), QString::fromLatin1(c.message));
            EXPECT_FALSE(error.contains(QLatin1String("data")));
        }
    }
    EXPECT_EQ(call(user_session(k_ann), "version").value(QLatin1String("result")).toObject(),
              (QJsonObject{{"major", 1}, {"minor", 7}}));
    EXPECT_EQ(sessions.flags, VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions);

    // A session without a user; the log names the id's fingerprint, never the id.
    OrreryTest::LogCapture log;
    auto* temporary = new VornPHPX::SessionData;
    temporary->sid = "temporary-secret";
    const QJsonObject reply = call(VornPHPX::Session(temporary), "subscribe");
    EXPECT_EQ(reply.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
              QStringLiteral("Invalid session"));
    EXPECT_EQ(log.count(QStringLiteral("Invalid session '%1'").arg(VornPHPX::Session(temporary).sid_fingerprint())), 1);
    EXPECT_FALSE(log.lines().join('\n').contains(QLatin1String("temporary-secret")));

    // After preFinalize the handler, if still reached, has no user manager.
    auto handler = sessions.handler;
    queue.preFinalize(&app);
    EXPECT_TRUE(sessions.name.isEmpty());
    const auto late = handler(user_session(k_ann), QStringLiteral("version"), QJsonObject{{"id", 1}});
    // -32603 is JSON-RPC's internal error. Even "version", which needs no permission, gets it at
    // this stage, and the reply must still be there rather than null.
    EXPECT_EQ(late->value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32603);
}

TEST_F(Feed, ATakenNamespaceFailsTheStartAndStaysItsOwners)
{
    // The fixture's own queue gives the namespace up first, so that the refusal below comes from
    // the simulated owner alone.
    queue.preFinalize(&app);
    sessions.taken = true;
    sessions.name = QStringLiteral("kite");
    // Reset after the preFinalize above, so that only calls made by the second queue are counted.
    sessions.unregistered = 0;
    OrreryTest::LogCapture log;
    Queue other(args);
    EXPECT_FALSE(other.postInit(&app));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to register the session handler for the namespace 'kite'")));
    // Cleaning up after a failed start must not unregister a name this queue never obtained, or it
    // would take the namespace from its real owner.
    other.preFinalize(&app);
    EXPECT_EQ(sessions.unregistered, 0);
    EXPECT_EQ(sessions.name, QStringLiteral("kite"));
}

TEST_F(Feed, PostInitNeedsItsInterfaces)
{
    // IJobQueue is not in this list because the feed can start without it, as the second half of
    // the test shows.
    for (const char* missing : {"IUserManager", "ISession", "IKiteReal", "IPhpReal"}) {
        SCOPED_TRACE(missing);
        Application partial;
        partial.registry = app.registry;
        partial.registry.erase(missing);
        SessionManager own;
        if (std::string(missing) != "ISession")
            partial.registry["ISession"] = &own;
        OrreryTest::LogCapture log;
        Queue q(args);
        EXPECT_FALSE(q.postInit(&partial));
        EXPECT_TRUE(log.contains(QStringLiteral("No %1 interface").arg(QLatin1String(missing))));
        // Called although postInit failed, so preFinalize has to cope with neighbours that were
        // found only in part.
        q.preFinalize(&partial);
    }
    // Without a job queue the feed runs; job ids then come from the node link only.
    Application no_jobs;
    no_jobs.registry = app.registry;
    no_jobs.registry.erase("IJobQueue");
    SessionManager own;
    no_jobs.registry["ISession"] = &own;
    OrreryTest::LogCapture log;
    Queue q(args);
    EXPECT_TRUE(q.postInit(&no_jobs));
    EXPECT_TRUE(log.contains(QStringLiteral("No IJobQueue interface; Job Queue Kite events disabled")));
    q.preFinalize(&no_jobs);
}

// The document builders are static functions, so these cases need no running queue, no neighbours
// and no event loop.
TEST(FeedDocuments, RequestDocuments)
{
    // Time stamps: microseconds rounded half up, never carried into the seconds.
    struct TimeCase {
        int32_t nsec;
        int usec;
    };
    // 1500 ns is 1.5 µs and gives 2, while 1499 ns gives 1. 999999500 ns gives 1000000, a full
    // second that stays in time_usec while time_sec remains 1700000000, so a reader has to add the
    // two.
    for (const TimeCase c : {TimeCase{1500, 2}, TimeCase{1499, 1}, TimeCase{999999500, 1000000}}) {
        auto* d = new php::detail::RInit;
        d->request_id = 3;
        d->time = {1700000000, c.nsec};
        const QJsonObject doc = Queue::rinit_document(php::RInit(d));
        EXPECT_EQ(doc.value(QLatin1String("time_usec")).toInt(), c.usec) << c.nsec;
        EXPECT_EQ(doc.value(QLatin1String("time_sec")).toInteger(), 1700000000);
        // Empty method, target and node name and pid 0 leave only these members.
        EXPECT_EQ(doc.keys(), (QStringList{"php_version", "request_id", "time_sec", "time_usec"}));
    }

    auto* post = new php::detail::PostData;
    post->content_type = QStringLiteral("text/plain");
    // Empty post data still yields "content_length" and "data", whereas an empty response body
    // leaves its "body" member out. Readers must not expect the same shape from both.
    EXPECT_EQ(Queue::post_data_document(php::PostData(post)),
              (QJsonObject{{"request_id", 0}, {"content_type", "text/plain"}, {"content_length", 0}, {"data", ""}}));
    auto* body = new php::detail::ResponseBody;
    body->content_type = QStringLiteral("text/plain");
    EXPECT_EQ(Queue::response_body_document(php::ResponseBody(body)),
              (QJsonObject{{"request_id", 0}, {"content_type", "text/plain"}}));

    // Past the history's bound the feed sends the bodies cut and marked as the history stores them.
    auto* long_post = new php::detail::PostData;
    long_post->data = QStringLiteral("0123456789");
    const php::PostData posted(long_post);
    auto* long_body = new php::detail::ResponseBody;
    long_body->body = posted->data;
    const QString cut = QStringLiteral("0123\n[Orrery: cut at 4 of 10 characters]");
    EXPECT_EQ(Queue::post_data_document(posted, 4).value("data").toString(), cut);
    EXPECT_EQ(Queue::response_body_document(php::ResponseBody(long_body), 4).value("body").toString(), cut);
    // A text exactly as long as the bound is sent whole: the cut starts only beyond it.
    EXPECT_EQ(Queue::post_data_document(posted, 10).value("data").toString(), posted->data);

    // Nothing known, and a severity outside 1 to 3.
    const QJsonObject undef = Queue::error_document(record<php::ErrorData>(4));
    EXPECT_EQ(undef.value(QLatin1String("severity")).toInt(), 0);
    EXPECT_EQ(undef.value(QLatin1String("error_type_str")).toString(), QStringLiteral("EXCEPTION"));
    EXPECT_FALSE(undef.contains(QLatin1String("class_name")));
    auto* err = new php::detail::ErrorData;
    php::Error e;
    // An unknown severity becomes 0, but the numeric error type beside it is passed through
    // unchanged.
    e.severity = 4;
    e.error_type = 8;
    e.error_type_str = QStringLiteral("E_NOTICE");
    err->error = e;
    // A stack trace that is present but empty is sent as an empty array.
    err->stack_trace = php::StackTrace();
    const QJsonObject four = Queue::error_document(php::ErrorData(err));
    EXPECT_EQ(four.value(QLatin1String("severity")).toInt(), 0);
    EXPECT_EQ(four.value(QLatin1String("error_type")).toInt(), 8);
    EXPECT_EQ(four.value(QLatin1String("stack_trace")).toArray(), QJsonArray());

    auto* end = new php::detail::RShutdown;
    // One second and 500000 ns: the document counts in milliseconds, so this is 1000 + 0.5 =
    // 1000.5.
    end->total_time = {1, 500000};
    const QJsonObject rshutdown = Queue::rshutdown_document(php::RShutdown(end));
    EXPECT_DOUBLE_EQ(rshutdown.value(QLatin1String("total_time")).toDouble(), 1000.5);
    EXPECT_FALSE(rshutdown.contains(QLatin1String("memory_limit")));

    // An empty PHP array does not tell whether it is a list or a map, and it goes out as null
    // instead of either.
    EXPECT_TRUE(Queue::value_to_json(v(arr({}))).isNull());
}

// A superglobal's value goes out as the history gives it back: -0.0 keeps its sign, a JSON text's
// bare scalar is its value, and a text that no JSON value holds exactly goes as its text.
TEST(FeedDocuments, SuperglobalValuesAreSentAsTheHistoryGivesThemBack)
{
    struct Case {
        php::VVal value;
        const char* sent;
    };
    // QByteArray values stand for JSON texts and std::string values for plain strings. The
    // 30-digit integer would lose digits as a double and NaN is no JSON, so both go out quoted.
    const Case cases[] = {
        {v(-0.0), "-0.0"},
        {v(1.5), "1.5"},
        {v(QByteArray("\"text\"")), "\"text\""},
        {v(QByteArray("42")), "42"},
        {v(QByteArray("-0")), "-0.0"},
        {v(QByteArray("123456789012345678901234567890")), "\"123456789012345678901234567890\""},
        {v(QByteArray("NaN")), "\"NaN\""},
        {v(QByteArray("[1,{\"a\":null}]")), "[1,{\"a\":null}]"},
    };
    for (const Case& c : cases) {
        Queue::Request request;
        request.superglobals = arr({{v(std::string("_GET")), v(arr({{v(std::string("k")), c.value}}))}});
        const QByteArray text = RpcWire::compactJson(Queue::superglobals_document(request));
        // The comparison is made on the text because -0.0 and 0.0 compare equal as numbers. The
        // two closing braces right after the value also show that no "old_values" member is added
        // when nothing changed.
        EXPECT_TRUE(text.contains("{\"values\":{\"k\":" + QByteArray(c.sent) + "}}")) << c.sent << " in " << text.toStdString();
    }
}

TEST(FeedDocuments, InspectionDataDocuments)
{
    auto* fn = new kite::detail::Functions;
    kite::FunctionStats internal;
    internal.location = php::SourceLocation(QStringLiteral("/a.php"), 1, 2);
    // Only the low 32 bits of the count are sent: 2^32 + 3 arrives as 3.
    internal.times_called = (uint64_t(1) << 32) + 3;
    fn->functions = {internal};
    const QJsonObject f = Queue::functions_document(kite::Functions(fn))["functions"].toArray().first().toObject();
    EXPECT_FALSE(f.contains(QLatin1String("file_name")));
    EXPECT_EQ(f.value(QLatin1String("times_called")).toInt(), 3);

    auto* data = new kite::detail::SqlQueries;
    auto query = [](uint8_t type, uint64_t flags, VTime::Duration duration, uint8_t status) {
        auto* q = new kite::detail::SqlQuery;
        q->type = type;
        q->flags = flags;
        q->duration = duration;
        q->status = status;
        return kite::SqlQuery(q);
    };
    // The first query keeps nothing but its status: type 13 and flags 2 yield no member, and a
    // duration whose seconds and nanoseconds differ in sign is left out. In the second both are
    // negative, so -1 s and -5 ns make -1000.000005 ms.
    data->queries = {query(13, 2, {1, -5}, 7), query(14, 3, {-1, -5}, 0), query(0, 0, {0, 0}, 1)};
    auto* frame_query = new kite::detail::SqlQuery;
    php::Function frame;
    // The only argument is an object, which has no place in the document: function_args stays as
    // an empty array instead of disappearing.
    frame.function_args = arr({{v(int64_t(0)), v(php::VornObjectPtr(new php::detail::VornObject))}});
    frame_query->stack_trace = php::StackTrace();
    frame_query->stack_trace->append(frame);
    data->queries.append(kite::SqlQuery(frame_query));
    const QJsonObject doc = Queue::sql_queries_document(kite::SqlQueries(data));
    // The two lists differ when there is nothing to report: connections is sent empty,
    // transactions is omitted.
    EXPECT_EQ(doc.value(QLatin1String("connections")).toArray(), QJsonArray());
    EXPECT_FALSE(doc.contains(QLatin1String("transactions")));
    const QJsonArray queries = doc.value(QLatin1String("queries")).toArray();
    EXPECT_EQ(queries[0].toObject(), (QJsonObject{{"status", "undef"}}));
    EXPECT_EQ(queries[1].toObject(), (QJsonObject{{"type", "undef"},
                                                 {"flags", QJsonObject{{"async", true}}},
                                                 {"duration", -1000.000005},
                                                 {"status", "ok"}}));
    EXPECT_EQ(queries[2].toObject().value(QLatin1String("type")).toString(), QStringLiteral("select"));
    EXPECT_EQ(queries[3].toObject()["stack_trace"].toArray().first().toObject(),
              (QJsonObject{{"frame_id", 0}, {"function_args", QJsonArray()}}));
}

// The feed's queue counts bytes as well as notifications: what one waiting to be built is estimated
// to hold, what a built one holds until it is handed on. Past the bound a new notification is
// dropped and counted; one alone is taken whatever its size.
TEST(FeedBuilder, WaitingNotificationsAreBoundedInBytes)
{
    KiteMQ::Builder builder;
    builder.start();
    std::promise<void> release;
    // A shared future can be copied into the task, which then blocks the builder's thread until
    // the promise is fulfilled. That makes the "still waiting" state certain instead of a matter
    // of timing.
    std::shared_future<void> released = release.get_future().share();
    int sent = 0;
    const auto send = [&sent](const QList<QByteArray>& texts) { sent += int(texts.size()); };
    // Held on the builder's thread: its estimate counts until it is built.
    ASSERT_TRUE(builder.post([released] { released.wait(); return QList<QByteArray>{"held"}; }, send,
                             KiteMQ::Builder::MaxBytes + 1));
    // A single byte is refused while the oversized one is pending, and the refusal is reported to
    // the caller as well as counted.
    EXPECT_FALSE(builder.post([] { return QList<QByteArray>{"small"}; }, send, 1));
    EXPECT_EQ(builder.dropped(), 1);
    // Must come before flush, which waits for the held task and would otherwise never return.
    release.set_value();
    builder.flush();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(builder.bytes(), 0);

    // Built and not handed on: the texts count until the owner's thread takes them.
    const qsizetype big = qsizetype(50) << 20;
    const auto make_big = [big] { return QList<QByteArray>{QByteArray(big, 'x')}; };
    EXPECT_TRUE(builder.post(make_big, send, big));
    EXPECT_TRUE(builder.post(make_big, send, big));
    EXPECT_FALSE(builder.post(make_big, send, big));
    // The counter runs on over the builder's life: one drop from the first part and one from here.
    EXPECT_EQ(builder.dropped(), 2);
    builder.flush();
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(builder.bytes(), 0);
    // The flush has handed both texts on and freed their bytes, so the same size is accepted
    // again.
    EXPECT_TRUE(builder.post(make_big, send, big));
    builder.flush();
    EXPECT_EQ(sent, 4);
    // The builder is declared first and so destroyed last. Stopping it here ends its work while
    // sent, which the callback holds by reference, still exists.
    builder.stop();
}
