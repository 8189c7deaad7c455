// The job-queue client on the core library against the fake daemon: queue selectors, every
// operation's request bytes and reply handling, the waits, the shared exchange's notifications
// and time-outs; and the fixture's own cues and runner.

#include "../../../tools/test_time.h"
#include "ctl_runner.h"
#include "jq_test_support.h"
#include "orreryctl_rpc.h"
#include "orreryctl_socket.h"
#include "jobqueue/vctl_mod_jq_rpc.h"

#include <chrono>
#include <functional>

using namespace OrreryCtl;
using namespace OrreryCtlTest;
using FakeOrreryd::Reply;

namespace {

// Calls the client inside the test process. All calls of one test share one connection, so the ids
// go on from call to call, unlike in the tests of the binary, where each run begins at 1.
class JqClient : public FakeDaemonTest
{
protected:
    // Made at the first use and then kept for the rest of the test. Making it opens no connection;
    // the first request does, which lets tests check that a refused call never reached the daemon.
    JQ::Rpc& rpc()
    {
        if (!m_rpc)
            m_rpc = std::make_unique<JQ::Rpc>(&app());
        return *m_rpc;
    }

    // The requests after the switch, as sent.
    std::string sent() const { return fake->rpc_log().toStdString(); }

private:
    // Belongs to the derived fixture, so it is destroyed before the members of FakeDaemonTest.
    std::unique_ptr<JQ::Rpc> m_rpc;
};

} // namespace

// A selector is a QVariant in one of three states: a number for an ID, a text for a name, or
// invalid. These are plain functions, so no daemon is needed.
TEST(JqSelectors, ParseDescribeAndJson)
{
    struct Case {
        const char* text;
        const char* json; // "invalid" for no selector
        const char* described;
    };
    // Bare digits are an ID as long as they fit a signed 64-bit number; 9223372036854775808 is one
    // too large and becomes a name. After "id:" there is no such way out: anything but digits in
    // range is invalid. The prefixes are matched in lower case only, so "ID:7" is a name, and
    // "name:" is removed once, so "name:name:x" is the queue "name:x".
    const Case cases[] = {
        {"7", R"({"id":7})", "ID 7"},
        {"id:7", R"({"id":7})", "ID 7"},
        {"0", R"({"id":0})", "ID 0"},
        {"id:9223372036854775807", R"({"id":9223372036854775807})", "ID 9223372036854775807"},
        {"name:7", R"({"name":"7"})", "name '7'"},
        {"name:0", R"({"name":"0"})", "name '0'"},
        {"main", R"({"name":"main"})", "name 'main'"},
        {"-1", R"({"name":"-1"})", "name '-1'"},
        {"-3", R"({"name":"-3"})", "name '-3'"},
        {"ID:7", R"({"name":"ID:7"})", "name 'ID:7'"},
        {"Name:x", R"({"name":"Name:x"})", "name 'Name:x'"},
        {"12abc", R"({"name":"12abc"})", "name '12abc'"},
        {" 7", R"({"name":" 7"})", "name ' 7'"},
        {"9223372036854775808", R"({"name":"9223372036854775808"})", "name '9223372036854775808'"},
        {"name:name:x", R"({"name":"name:x"})", "name 'name:x'"},
        {"", "invalid", "name ''"},
        {"id:", "invalid", "name ''"},
        {"id:x", "invalid", "name ''"},
        {"id:-1", "invalid", "name ''"},
        {"id: 7", "invalid", "name ''"},
        {"id:9223372036854775808", "invalid", "name ''"},
        {"name:", "invalid", "name ''"},
    };
    for (const Case& c : cases) {
        const QVariant selector = JQ::parse_queue_id(QString::fromUtf8(c.text));
        // Compared as a std::string, since == on two character pointers would compare addresses.
        if (std::string(c.json) == "invalid") {
            EXPECT_FALSE(selector.isValid()) << c.text;
            // An invalid selector still converts, to an empty name, and is described as one.
            // Neither result tells that the text was refused, so a caller has to ask isValid()
            // first.
            EXPECT_EQ(compact(JQ::queue_id_to_json(selector)), R"({"name":""})") << c.text;
        } else {
            EXPECT_EQ(compact(JQ::queue_id_to_json(selector)), c.json) << c.text;
        }
        EXPECT_EQ(JQ::describe_queue_id(selector).toStdString(), c.described) << c.text;
    }
}

// Each operation's request, exactly, and what it makes of a reply.
TEST_F(JqClient, EveryOperationSendsItsRequest)
{
    // An invalid selector, which stands for "no queue given". The type inside the variant decides
    // what is sent: a text goes out as a name even if it is all digits, as in the has_queue case
    // with "123".
    const QVariant none;
    const QVariant main = QStringLiteral("main");
    const QVariant seven = qint64(7);
    // The result is what the fake answers, and the returned text is what the caller gets after
    // conversion. An operation that returns nothing gives "-", which only says that it did not
    // throw.
    struct Case {
        const char* method;
        const char* result;
        std::function<std::string(JQ::Rpc&)> run;
        const char* request; // the bytes after {"id":N,
        const char* returned;
    };
    // Brings objects, arrays and booleans to one form, so that all the cases can be compared as
    // texts.
    const auto text = [](const QJsonValue& v) { return compact(v); };
    // With no selector the operations differ: get_queue, the suspend and activate calls and the
    // suspension question leave out the params, export_queue and delete_queue send an empty name,
    // get_jobs sends ID 0, and import_jobs leaves out only its "queue". An empty object is dropped
    // by update_queue but sent by add_job. Returned numbers lose their fraction, 17.9 to 17 and
    // -3.5 to -3; 1e300 stops at the largest 64-bit value, and null gives 0. A 1 is not a boolean
    // and gives false. Keys go out in alphabetical order, so "count" stands before "filter".
    const Case cases[] = {
        {"jq.get_queues", R"([{"id":0}])", [&](JQ::Rpc& r) { return text(r.get_queues()); }, R"("method":"jq.get_queues"})", R"([{"id":0}])"},
        {"jq.export_queues", R"({"queues":[]})", [&](JQ::Rpc& r) { return text(r.export_queues()); }, R"("method":"jq.export_queues"})", R"({"queues":[]})"},
        {"jq.export_queue", R"({"queue":{}})", [&](JQ::Rpc& r) { return text(r.export_queue(none)); }, R"("method":"jq.export_queue","params":{"queue":{"name":""}}})", R"({"queue":{}})"},
        {"jq.import_queues", "null", [&](JQ::Rpc& r) { r.import_queues({}); return std::string("-"); }, R"("method":"jq.import_queues","params":{}})", "-"},
        {"jq.import_queue", "null", [&](JQ::Rpc& r) { r.import_queue(QJsonObject{{"queue", QJsonObject{}}}); return std::string("-"); }, R"("method":"jq.import_queue","params":{"queue":{}}})", "-"},
        {"jq.has_queue", "true", [&](JQ::Rpc& r) { return text(r.has_queue(seven)); }, R"("method":"jq.has_queue","params":{"queue":{"id":7}}})", "true"},
        {"jq.has_queue", "false", [&](JQ::Rpc& r) { return text(r.has_queue(QStringLiteral("123"))); }, R"("method":"jq.has_queue","params":{"queue":{"name":"123"}}})", "false"},
        {"jq.has_queue", "true", [&](JQ::Rpc& r) { return text(r.has_queue(QString())); }, R"("method":"jq.has_queue","params":{"queue":{"name":""}}})", "true"},
        {"jq.get_queue", R"({"id":0})", [&](JQ::Rpc& r) { return text(r.get_queue(none)); }, R"("method":"jq.get_queue"})", R"({"id":0})"},
        {"jq.get_queue", R"({"id":7})", [&](JQ::Rpc& r) { return text(r.get_queue(main)); }, R"("method":"jq.get_queue","params":{"queue":{"name":"main"}}})", R"({"id":7})"},
        {"jq.suspend_queue", R"("OK")", [&](JQ::Rpc& r) { r.suspend_queue(none); return std::string("-"); }, R"("method":"jq.suspend_queue"})", "-"},
        {"jq.suspend_queue", R"("OK")", [&](JQ::Rpc& r) { r.suspend_queue(seven); return std::string("-"); }, R"("method":"jq.suspend_queue","params":{"queue":{"id":7}}})", "-"},
        {"jq.suspend_queues", R"("OK")", [&](JQ::Rpc& r) { r.suspend_queues(); return std::string("-"); }, R"("method":"jq.suspend_queues"})", "-"},
        {"jq.activate_queue", R"("OK")", [&](JQ::Rpc& r) { r.activate_queue(none); return std::string("-"); }, R"("method":"jq.activate_queue"})", "-"},
        {"jq.activate_queues", R"("OK")", [&](JQ::Rpc& r) { r.activate_queues(); return std::string("-"); }, R"("method":"jq.activate_queues"})", "-"},
        {"jq.update_queue", "17.9", [&](JQ::Rpc& r) { return std::to_string(r.update_queue({})); }, R"("method":"jq.update_queue"})", "17"},
        {"jq.update_queue", "-3.5", [&](JQ::Rpc& r) { return std::to_string(r.update_queue(QJsonObject{{"queue", 1}})); }, R"("method":"jq.update_queue","params":{"queue":1}})", "-3"},
        {"jq.is_queue_suspended", "true", [&](JQ::Rpc& r) { return text(r.is_queue_suspended(none)); }, R"("method":"jq.is_queue_suspended"})", "true"},
        {"jq.are_queues_suspended", "1", [&](JQ::Rpc& r) { return text(r.are_queues_suspended()); }, R"("method":"jq.are_queues_suspended"})", "false"},
        {"jq.add_queue", "1e300", [&](JQ::Rpc& r) { return std::to_string(r.add_queue(QJsonObject{{"name", "q"}})); }, R"("method":"jq.add_queue","params":{"name":"q"}})", "9223372036854775807"},
        {"jq.delete_queue", "null", [&](JQ::Rpc& r) { r.delete_queue(none); return std::string("-"); }, R"("method":"jq.delete_queue","params":{"queue":{"name":""}}})", "-"},
        {"jq.get_jobs", "[1]", [&](JQ::Rpc& r) { return text(r.get_jobs(none, false)); }, R"("method":"jq.get_jobs","params":{"queue":{"id":0}}})", "[1]"},
        {"jq.get_jobs", "[]", [&](JQ::Rpc& r) { return text(r.get_jobs(main, false)); }, R"("method":"jq.get_jobs","params":{"queue":{"name":"main"}}})", "[]"},
        {"jq.get_jobs", "{}", [&](JQ::Rpc& r) { return text(r.get_jobs(main, true)); }, R"("method":"jq.get_jobs"})", "[]"},
        {"jq.get_job", R"({"id":5})", [&](JQ::Rpc& r) { return text(r.get_job(5)); }, R"("method":"jq.get_job","params":{"id":5}})", R"({"id":5})"},
        {"jq.get_job_history", "[{}]", [&](JQ::Rpc& r) { return text(r.get_job_history(qint64(5))); }, R"("method":"jq.get_job_history","params":{"count":10,"filter":{"job_id":5}}})", "[{}]"},
        {"jq.get_job_history", R"({"tasks":[1],"next_cursor":"c1"})", [&](JQ::Rpc& r) { const auto p = r.get_job_history(QJsonObject{}); return text(p.tasks) + p.next_cursor.toStdString(); }, R"("method":"jq.get_job_history","params":{}})", "[1]c1"},
        {"jq.get_job_history", R"({"tasks":[],"next_cursor":null})", [&](JQ::Rpc& r) { const auto p = r.get_job_history(QJsonObject{{"cursor", ""}}); return text(p.tasks) + "|" + p.next_cursor.toStdString(); }, R"("method":"jq.get_job_history","params":{"cursor":""}})", "[]|"},
        {"jq.get_task", "[]", [&](JQ::Rpc& r) { return text(r.get_task(0)); }, R"("method":"jq.get_task","params":{"id":0}})", "{}"},
        {"jq.add_job", "null", [&](JQ::Rpc& r) { return std::to_string(r.add_job({})); }, R"("method":"jq.add_job","params":{}})", "0"},
        {"jq.update_job", "12", [&](JQ::Rpc& r) { return std::to_string(r.update_job(QJsonObject{{"id", 12}})); }, R"("method":"jq.update_job","params":{"id":12}})", "12"},
        {"jq.delete_job", "null", [&](JQ::Rpc& r) { r.delete_job(3); return std::string("-"); }, R"("method":"jq.delete_job","params":{"id":3}})", "-"},
        {"jq.suspend_job", "null", [&](JQ::Rpc& r) { r.suspend_job(3); return std::string("-"); }, R"("method":"jq.suspend_job","params":{"id":3}})", "-"},
        {"jq.activate_job", "null", [&](JQ::Rpc& r) { r.activate_job(3); return std::string("-"); }, R"("method":"jq.activate_job","params":{"id":3}})", "-"},
        {"jq.run_now", "null", [&](JQ::Rpc& r) { r.run_now(3); return std::string("-"); }, R"("method":"jq.run_now","params":{"id":3}})", "-"},
        {"jq.import_jobs", "null", [&](JQ::Rpc& r) { r.import_jobs(none, QJsonArray{1}); return std::string("-"); }, R"("method":"jq.import_jobs","params":{"jobs":[1]}})", "-"},
        {"jq.import_jobs", "null", [&](JQ::Rpc& r) { r.import_jobs(seven, {}); return std::string("-"); }, R"("method":"jq.import_jobs","params":{"jobs":[],"queue":{"id":7}}})", "-"},
        {"jq.info", R"({"enums":{"timezones":["UTC","",3,"Europe/Tallinn"]}})", [&](JQ::Rpc& r) { return r.timezones().join(',').toStdString(); }, R"("method":"jq.info","params":{"sections":["enums"]}})", "UTC,Europe/Tallinn"},
    };
    std::string expected_log;
    int id = 0;
    for (const Case& c : cases) {
        // Set anew for each case, because several cases use one method with different results.
        fake->answer(QString::fromLatin1(c.method), Reply::with_result(json(c.result)));
        EXPECT_EQ(c.run(rpc()), c.returned) << c.method << " " << c.request;
        // The ids must rise by one per case. An operation that sent nothing, or asked twice, would
        // shift all the later ids and fail the comparison after the loop.
        expected_log += "{\"id\":" + std::to_string(++id) + "," + c.request + "\n\n";
    }
    EXPECT_EQ(sent(), expected_log);
    // On the wire too: one line, then the empty line, and nothing between two requests.
    EXPECT_TRUE(fake->log().endsWith(QByteArray::fromStdString(expected_log))) << fake->log().toStdString();
}

// Without "result": accepted by the operations that need none, refused by the others; an error
// wins over a result and is passed on as the daemon wrote it.
TEST_F(JqClient, RepliesWithoutResultAndErrors)
{
    // A valid selector is needed here: with an invalid one has_queue answers by itself, and the
    // missing result would go unnoticed.
    const QVariant q = qint64(1);
    // The flag is true if the operation can't do without a result. Most of those that return
    // nothing accept a bare reply, but the two queue imports insist on a result, while import_jobs
    // does not.
    const std::vector<std::pair<std::function<void(JQ::Rpc&)>, bool>> operations = {
        {[](JQ::Rpc& r) { r.get_queues(); }, true},
        {[](JQ::Rpc& r) { r.export_queues(); }, true},
        {[&](JQ::Rpc& r) { r.export_queue(q); }, true},
        {[](JQ::Rpc& r) { r.import_queues({}); }, true},
        {[](JQ::Rpc& r) { r.import_queue({}); }, true},
        {[&](JQ::Rpc& r) { r.has_queue(q); }, true},
        {[&](JQ::Rpc& r) { r.get_queue(q); }, true},
        {[&](JQ::Rpc& r) { r.suspend_queue(q); }, false},
        {[](JQ::Rpc& r) { r.suspend_queues(); }, false},
        {[&](JQ::Rpc& r) { r.activate_queue(q); }, false},
        {[](JQ::Rpc& r) { r.activate_queues(); }, false},
        {[](JQ::Rpc& r) { r.update_queue({}); }, true},
        {[&](JQ::Rpc& r) { r.is_queue_suspended(q); }, true},
        {[](JQ::Rpc& r) { r.are_queues_suspended(); }, true},
        {[](JQ::Rpc& r) { r.add_queue({}); }, true},
        {[&](JQ::Rpc& r) { r.delete_queue(q); }, false},
        {[&](JQ::Rpc& r) { r.get_jobs(q, false); }, true},
        {[](JQ::Rpc& r) { r.get_job(1); }, true},
        {[](JQ::Rpc& r) { r.get_job_history(qint64(1)); }, true},
        {[](JQ::Rpc& r) { r.get_job_history(QJsonObject{}); }, true},
        {[](JQ::Rpc& r) { r.get_task(1); }, true},
        {[](JQ::Rpc& r) { r.add_job({}); }, true},
        {[](JQ::Rpc& r) { r.update_job({}); }, true},
        {[](JQ::Rpc& r) { r.delete_job(1); }, false},
        {[](JQ::Rpc& r) { r.suspend_job(1); }, false},
        {[](JQ::Rpc& r) { r.activate_job(1); }, false},
        {[](JQ::Rpc& r) { r.run_now(1); }, false},
        {[&](JQ::Rpc& r) { r.import_jobs(q, {}); }, false},
        {[](JQ::Rpc& r) { r.timezones(); }, true},
    };
    // One answer for all methods, with neither a result nor an error. The operations run one after
    // the other on one connection, so this also shows that a refused reply leaves it usable.
    fake->answer_any(Reply::bare());
    for (size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(thrown([&] { operations[i].first(rpc()); }),
                  operations[i].second ? "Missing 'result' in the response" : "(none)")
            << "operation " << i;

    // An error whose message is missing or is no text still makes the call fail, with an empty
    // text, which differs from the "(none)" of a call that did not throw. An array or a bare text
    // is valid JSON but no reply, and is reported like unreadable bytes.
    const std::pair<Reply, const char*> replies[] = {
        {Reply::raw_bytes(R"({"id":1,"result":true,"error":{"code":-32000,"message":"Not authorized"}})" "\n\n"), "Not authorized"},
        {Reply::raw_bytes(R"({"id":1,"error":{"code":-32602}})" "\n\n"), ""},
        {Reply::raw_bytes(R"({"id":1,"error":"text"})" "\n\n"), ""},
        {Reply::raw_bytes(R"({"id":1,"error":{"message":7}})" "\n\n"), ""},
        // The daemon's text is not dressed, only its control characters are escaped.
        {Reply::error(QStringLiteral("No queue with the name 'a\x1b[2Jb'"), -32602), "No queue with the name 'a\\x1b[2Jb'"},
        {Reply::not_json(), "Failed to parse response from Orrery daemon"},
        {Reply::raw_bytes("[1,2]\n\n"), "Failed to parse response from Orrery daemon"},
        {Reply::raw_bytes("\"OK\"\n\n"), "Failed to parse response from Orrery daemon"},
    };
    fake->answer_any(Reply::bare());
    for (const auto& [reply, text] : replies) {
        // suspend_queue is a useful probe, as it accepts a reply without a result: whatever it
        // throws here comes from the reply's error or form and not from a missing result.
        fake->answer(QStringLiteral("jq.suspend_queue"), reply);
        EXPECT_EQ(thrown([&] { rpc().suspend_queue(q); }), text);
    }
}

TEST_F(JqClient, RepliesOfOtherShapesConvert)
{
    // A null result counts as present, so there is no complaint about a missing one; it converts
    // to an empty object or to false. The text "12" is not read as a number, so add_job returns 0.
    fake->answer(QStringLiteral("jq.get_queue"), Reply::with_result(QJsonValue()));
    fake->answer(QStringLiteral("jq.has_queue"), Reply::with_result(QJsonValue()));
    fake->answer(QStringLiteral("jq.add_job"), Reply::with_result(QStringLiteral("12")));
    EXPECT_TRUE(rpc().get_queue(qint64(1)).isEmpty());
    EXPECT_FALSE(rpc().has_queue(qint64(1)));
    EXPECT_EQ(rpc().add_job({}), 0);

    // Paging: "tasks" must be an array.
    for (const char* result : {R"({"next_cursor":"x"})", R"({"tasks":{}})", "[]", "null"}) {
        fake->answer(QStringLiteral("jq.get_job_history"), Reply::with_result(json(result)));
        EXPECT_EQ(thrown([&] { rpc().get_job_history(QJsonObject{}); }),
                  "Unexpected response from Orrery daemon: missing 'tasks' array in the job history result")
            << result;
    }
    fake->answer(QStringLiteral("jq.get_job_history"), Reply::with_result(json(R"({"tasks":[],"next_cursor":5})")));
    // A cursor that is no text reads as empty, the same as the null cursor in the table of
    // operations.
    EXPECT_TRUE(rpc().get_job_history(QJsonObject{}).next_cursor.isEmpty());

    // Time zones: texts only; an empty or missing list is refused.
    fake->answer(QStringLiteral("jq.info"), Reply::with_result(json(R"({"enums":{"timezones":[1,null,""]}})")));
    // The check is on the list as the daemon sent it, before the entries are filtered. Three
    // unusable entries therefore give an empty list without a failure, and a caller must be ready
    // for that.
    EXPECT_TRUE(rpc().timezones().isEmpty());
    for (const char* result : {R"({"enums":{"timezones":[]}})", R"({"enums":{}})", "{}", "[]"}) {
        fake->answer(QStringLiteral("jq.info"), Reply::with_result(json(result)));
        EXPECT_EQ(thrown([&] { rpc().timezones(); }), "The Orrery daemon reported no timezone identifiers") << result;
    }
}

// An invalid selector means the default queue: has_queue answers true without asking.
TEST_F(JqClient, HasQueueWithoutSelectorAsksNothing)
{
    // An invalid variant, not an empty text: has_queue(QString()) holds a valid selector and does
    // ask, as the table of operations shows.
    EXPECT_TRUE(rpc().has_queue(QVariant()));
    EXPECT_EQ(fake->connections(), 0);
}

TEST_F(JqClient, WaitsAskFirstAndCheckTheirTime)
{
    // The limit is in seconds and must be above zero. It is checked before the first question, so
    // neither call opens a connection.
    EXPECT_EQ(thrown([&] { rpc().wait_queue_suspended(QVariant(), 0); }), "Invalid timeout value");
    EXPECT_EQ(thrown([&] { rpc().wait_queues_suspended(-1); }), "Invalid timeout value");
    EXPECT_EQ(fake->connections(), 0);

    // Already suspended: one question, no sleep.
    fake->answer(QStringLiteral("jq.is_queue_suspended"), Reply::with_result(true));
    // The limit passed is 300 s, and a question that is answered false is followed by a pause of a
    // second. Staying under 900 ms shows that the first true answer ends the wait before any
    // pause.
    const auto start = std::chrono::steady_clock::now();
    rpc().wait_queue_suspended(QVariant(), 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, TestTime::scaled(std::chrono::milliseconds(900)));
    EXPECT_EQ(fake->methods(), QStringList{"jq.is_queue_suspended"});

    // A true answer that comes after the deadline still counts; a false one then fails.
    fake->answer(QStringLiteral("jq.are_queues_suspended"), {Reply::with_result(false), Reply::with_result(true).late(300)});
    // With a limit of 1 s, the first question is answered false at once and the second is asked
    // about a second later. Its true answer arrives 300 ms after that, at about 1.3 s, and must
    // still count: the time is checked after a false answer, not before a true one is accepted.
    rpc().wait_queues_suspended(1);
    fake->answer(QStringLiteral("jq.are_queues_suspended"), Reply::with_result(false));
    // A single false answer is repeated for every question, so the deadline ends the wait. The two
    // waits have their own texts, one for all queues and one for a single queue.
    EXPECT_EQ(thrown([&] { rpc().wait_queues_suspended(1); }), "Timed out waiting for all queues to be suspended");
    fake->answer(QStringLiteral("jq.is_queue_suspended"), Reply::with_result(false));
    EXPECT_EQ(thrown([&] { rpc().wait_queue_suspended(QVariant(), 1); }), "Timed out waiting for the queue to be suspended");
    // A failing question ends the wait with its failure.
    fake->answer(QStringLiteral("jq.is_queue_suspended"), Reply::error(QStringLiteral("No queue with the ID 9")));
    // The error must come through unchanged and at once, and not be retried for the 300 s that the
    // limit allows.
    EXPECT_EQ(thrown([&] { rpc().wait_queue_suspended(qint64(9), 300); }), "No queue with the ID 9");
}

// A subscription's notification may come before a reply: it is passed over, for every client.
TEST_F(JqClient, NotificationsBeforeTheReplyArePassedOver)
{
    // Two events come before the reply and one after it. The last one stays unread when the first
    // call returns, so the next call on this connection meets it first.
    fake->answer(QStringLiteral("jq.get_queues"),
                 Reply::with_result(QJsonArray{1})
                     .event_before(FakeOrreryd::event(QStringLiteral("fleet.node_status"), QJsonObject{{"name", "n"}}))
                     .event_before(FakeOrreryd::event(QStringLiteral("mon.issue")))
                     .event_after(FakeOrreryd::event(QStringLiteral("mon.issue"))));
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(QJsonArray{2}));
    EXPECT_EQ(rpc().get_queues(), QJsonArray{1});
    // The notification after the first reply comes before the second one.
    EXPECT_EQ(call(app().socket(), QStringLiteral("fleet.get_nodes"), QJsonValue(), RequestLayout::Indented), QJsonArray{2});
    // Each request was sent once: a passed-over event does not make the client ask again.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.get_queues", "fleet.get_nodes"}));
}

// Reads wait 1 s; a changing call waits up to 30 s and says, when even that runs out, that its
// outcome is unknown.
TEST_F(JqClient, ChangingCallsWaitLongerAndTellAnUnknownOutcome)
{
    // A made-up method on the shared call(), since it allows a wait of 300 ms. Through a real
    // changing operation the time-out would take 30 s.
    fake->answer(QStringLiteral("x.change"), Reply::silent());
    CallOptions options;
    // The first value is the wait in milliseconds; the second marks a call that changes something.
    // With the same wait, only the marked call adds the note on the unknown outcome, because the
    // daemon may have carried it out although no reply came.
    options.wait = Wait{300, true};
    EXPECT_EQ(thrown([&] { call(app().socket(), QStringLiteral("x.change"), QJsonValue(), options); }),
              std::string("Timed out waiting for the Orrery daemon\n\n") + UNKNOWN_OUTCOME);
    options.wait = Wait{300, false};
    EXPECT_EQ(thrown([&] { call(app().socket(), QStringLiteral("x.change"), QJsonValue(), options); }),
              "Timed out waiting for the Orrery daemon");

    // The tool stops after a failed call: a reply that comes after its time-out is never read.
    fake->answer(QStringLiteral("jq.delete_queue"), Reply::with_result(QJsonValue()).late(2000));
    // The two delays lie on either side of the rule: the deletion gets its reply after 2 s and
    // succeeds, while the read fails although its reply would take only 1.5 s.
    fake->answer(QStringLiteral("jq.get_queue"), Reply::with_result(QJsonObject{}).late(1500));
    rpc().delete_queue(qint64(4));
    // Has to be the last call on this connection, since its late reply is still to come and would
    // be taken for the reply to a following request.
    EXPECT_EQ(thrown([&] { rpc().get_queue(QVariant()); }), "Timed out waiting for the Orrery daemon");
}

// Which operations wait like a change: each answered 1.3 s late.
class JqClientWait : public JqClient, public ::testing::WithParamInterface<int>
{
};

// Runs one operation per parameter, each with its own fixture and connection. In a loop over one
// connection, the late reply to a read that timed out would disturb the operation after it.
TEST_P(JqClientWait, ReadsTimeOutChangesWait)
{
    struct Op {
        const char* method;
        bool changes;
        std::function<void(JQ::Rpc&)> run;
    };
    const QVariant q = qint64(1);
    // The flag says which limit applies and not whether the daemon's data changes: the two exports
    // wait long as well. delete_queue has its late reply in
    // ChangingCallsWaitLongerAndTellAnUnknownOutcome.
    const Op ops[] = {
        {"jq.get_queues", false, [](JQ::Rpc& r) { r.get_queues(); }},
        {"jq.export_queues", true, [](JQ::Rpc& r) { r.export_queues(); }},
        {"jq.export_queue", true, [&](JQ::Rpc& r) { r.export_queue(q); }},
        {"jq.import_queues", true, [](JQ::Rpc& r) { r.import_queues({}); }},
        {"jq.import_queue", true, [](JQ::Rpc& r) { r.import_queue({}); }},
        {"jq.has_queue", false, [&](JQ::Rpc& r) { r.has_queue(q); }},
        {"jq.get_queue", false, [&](JQ::Rpc& r) { r.get_queue(q); }},
        {"jq.suspend_queue", true, [&](JQ::Rpc& r) { r.suspend_queue(q); }},
        {"jq.suspend_queues", true, [](JQ::Rpc& r) { r.suspend_queues(); }},
        {"jq.activate_queue", true, [&](JQ::Rpc& r) { r.activate_queue(q); }},
        {"jq.activate_queues", true, [](JQ::Rpc& r) { r.activate_queues(); }},
        {"jq.update_queue", true, [](JQ::Rpc& r) { r.update_queue({}); }},
        {"jq.is_queue_suspended", false, [&](JQ::Rpc& r) { r.is_queue_suspended(q); }},
        {"jq.are_queues_suspended", false, [](JQ::Rpc& r) { r.are_queues_suspended(); }},
        {"jq.add_queue", true, [](JQ::Rpc& r) { r.add_queue({}); }},
        {"jq.get_jobs", false, [&](JQ::Rpc& r) { r.get_jobs(q, false); }},
        {"jq.get_job", false, [](JQ::Rpc& r) { r.get_job(1); }},
        {"jq.get_job_history", false, [](JQ::Rpc& r) { r.get_job_history(qint64(1)); }},
        {"jq.get_task", false, [](JQ::Rpc& r) { r.get_task(1); }},
        {"jq.add_job", true, [](JQ::Rpc& r) { r.add_job({}); }},
        {"jq.update_job", true, [](JQ::Rpc& r) { r.update_job({}); }},
        {"jq.delete_job", true, [](JQ::Rpc& r) { r.delete_job(1); }},
        {"jq.suspend_job", true, [](JQ::Rpc& r) { r.suspend_job(1); }},
        {"jq.activate_job", true, [](JQ::Rpc& r) { r.activate_job(1); }},
        {"jq.run_now", true, [](JQ::Rpc& r) { r.run_now(1); }},
        {"jq.import_jobs", true, [&](JQ::Rpc& r) { r.import_jobs(q, {}); }},
        {"jq.info", false, [](JQ::Rpc& r) { r.timezones(); }},
    };
    // Ties the table to the range given to INSTANTIATE_TEST_SUITE_P below. With more rows than the
    // range the last ones would not be run, and with fewer the index would go past the end, so
    // both numbers have to change together.
    static_assert(std::size(ops) == 27);
    const int i = GetParam();
    // One result that suits every operation: it has the zone list for timezones(), and the others
    // convert it or ignore it, so a failure can come only from the delay. 1300 ms lies above the
    // read limit of 1 s and far below the 30 s of a change.
    fake->answer_any(Reply::with_result(json(R"({"enums":{"timezones":["UTC"]},"tasks":[]})")).late(1300));
    const std::string failure = thrown([&] { ops[i].run(rpc()); });
    EXPECT_EQ(failure, ops[i].changes ? "(none)" : "Timed out waiting for the Orrery daemon") << ops[i].method;
    // One request even after a time-out: nothing is sent a second time.
    EXPECT_EQ(fake->methods(), QStringList{QString::fromLatin1(ops[i].method)});
}

// Each index becomes a test of its own, named by its number; the method's name appears in the
// failure text.
INSTANTIATE_TEST_SUITE_P(EveryOperation, JqClientWait, ::testing::Range(0, 27));

TEST_F(JqClient, ConnectionFailuresPassThrough)
{
    // After a failure the connection stays, and the counter goes on.
    fake->answer(QStringLiteral("jq.get_queues"), {Reply::error(QStringLiteral("Database error"), -32603),
                                                   Reply::with_result(QJsonArray{})});
    // An error from the daemon ends the call but not the connection. The second get_queues takes
    // the second answer, and after two requests the next id is 3, so a failed request uses up its
    // id too.
    EXPECT_EQ(thrown([&] { rpc().get_queues(); }), "Database error");
    EXPECT_EQ(rpc().get_queues(), QJsonArray{});
    EXPECT_EQ(app().socket().next_request_id(), 3u);

    // The daemon closes the connection in place of a reply. For a changing call this reads like a
    // time-out and carries the same note, since the change may have been made before the
    // connection was lost.
    fake->answer(QStringLiteral("jq.activate_queues"), Reply::close());
    EXPECT_EQ(thrown([&] { rpc().activate_queues(); }),
              std::string("Timed out waiting for the Orrery daemon\n\n") + UNKNOWN_OUTCOME);
}

TEST_F(JqClient, ReplyOverTheReceiveBoundFails)
{
    fake->answer(QStringLiteral("jq.get_job"), Reply::oversized());
    // A reply that never fits must end the call with its own message, and not be cut short and
    // parsed.
    EXPECT_EQ(thrown([&] { rpc().get_job(1); }), "Receive buffer overflow");
}

// The fixture itself: notifications at the test's cue, replies in pieces, and the runner's terminal.
TEST_F(JqClient, FakeDaemonNotifiesOnCueAndSplitsReplies)
{
    // The text is 100 characters long and the reply arrives in pieces, so the client has to gather
    // them until the closing empty line before it parses anything.
    fake->answer(QStringLiteral("jq.get_queues"), Reply::with_result(QJsonArray{QStringLiteral("x").repeated(100)}).split(7));
    EXPECT_EQ(rpc().get_queues().size(), 1);
    // An event can be sent only to a client that is connected, and the call above has seen to
    // that.
    EXPECT_TRUE(fake->notify(FakeOrreryd::event(QStringLiteral("fleet.node_status"), QJsonObject{{"name", "n1"}})));
    // Read straight from the socket, with no request open. The message comes back without the
    // empty line that ends it.
    EXPECT_EQ(app().socket().receive(1000), QByteArray(R"({"event":"fleet.node_status","params":{"name":"n1"}})"));
    fake->clear_log();
    EXPECT_TRUE(fake->rpc_log().isEmpty());
}

// Checks the runner with a plain shell in place of orreryctl, so a failure here points to the
// runner and not to the program.
TEST(CtlRunner, TerminalOfSetWidthAndStreamsApart)
{
    FakeOrreryd::CtlOptions options;
    // An unusual width, so that a terminal left at a common default would not pass.
    options.columns = 107;
    options.input = "typed\n";
    options.env["ORRERY_RUNNER_TEST"] = "set";
    // "stty size <&1" reads the size from the terminal on standard output, rows first, hence "24
    // 107". The typed line and the variable go to the error stream together, which checks the
    // input, the environment and the separation of the streams in one run; the 3 checks the exit
    // status.
    const FakeOrreryd::CtlRun r = FakeOrreryd::run_program(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("stty size <&1; test -t 1 && echo tty; read line; echo \"$line $ORRERY_RUNNER_TEST\" >&2; exit 3")},
        options);
    EXPECT_EQ(r.status, 3);
    // The line ends are plain newlines, although a terminal usually adds a carriage return to
    // each. Tests can thus compare terminal and piped output with the same text, as ListAndPrint
    // does.
    EXPECT_EQ(r.out, "24 107\ntty\n");
    EXPECT_EQ(r.err, "typed set\n");

    // Without a width, standard output is no terminal, so "test -t 1" fails and the echo runs; its
    // success gives the status 0.
    const FakeOrreryd::CtlRun piped = FakeOrreryd::run_program(QStringLiteral("/bin/sh"),
                                                               {QStringLiteral("-c"), QStringLiteral("test -t 1 || echo pipe")});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "pipe\n");
}
