// The fleet and monitoring clients on the core library against the fake daemon: one id sequence
// for both on one connection, each operation's request and the value it takes from the reply,
// the replies that fail, and the configuration values that both read and write.

#include "fleet/vctl_mod_fleet_rpc.h"
#include "jq_test_support.h"
#include "monitoring/vctl_mod_mon_rpc.h"
#include "orreryctl_socket.h"

#include <functional>

using namespace OrreryCtl;
using namespace OrreryCtlTest;
using FakeOrreryd::Reply;

namespace {

// Gives each test one Fleet::Rpc and one Mon::Rpc built on the same application object, so both
// clients share one connection to the fake daemon and one request counter. A test first scripts
// the fake's reply for a method name, then calls the client, and then checks the returned value or
// the thrown text, and in places the request the fake recorded. The scripted reply has to be in
// place before the call, since a call returns only once it has its value or has failed. GoogleTest
// builds a new fixture for each test, so clients never carry over from one to the next.
class FleetMonClient : public FakeDaemonTest
{
protected:
    // Builds the client on first use and returns the same instance afterwards, so repeated calls
    // within a test go through one object.
    Fleet::Rpc& fleet()
    {
        if (!m_fleet)
            m_fleet = std::make_unique<Fleet::Rpc>(&app());
        return *m_fleet;
    }
    // Works like fleet() and passes the same &app(), which is what makes the two clients draw ids
    // from one counter.
    Mon::Rpc& mon()
    {
        if (!m_mon)
            m_mon = std::make_unique<Mon::Rpc>(&app());
        return *m_mon;
    }

    // The last request as the fake parsed it, compact.
    std::string last_request() const { return compact(fake->requests().constLast().json); }

private:
    // Members of the derived fixture are destroyed before its base, so both clients go away before
    // the base part they were built from.
    std::unique_ptr<Fleet::Rpc> m_fleet;
    std::unique_ptr<Mon::Rpc> m_mon;
};

} // namespace

// Both clients number their requests from the connection's one counter, indented (the text's own
// line feed, then an empty line); no "jsonrpc" member, and no "params" where the method takes none.
TEST_F(FleetMonClient, OneSequenceOfIdsAndTheIndentedLayout)
{
    // The two results match what each method expects, an array for the node list and an object for
    // the issue, so neither call fails and both requests get logged.
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::with_result(QJsonArray{}));
    fake->answer(QStringLiteral("mon.get_issue"), Reply::with_result(QJsonObject{}));
    fleet().get_nodes();
    mon().get_issue(12);
    // The second id is the point of this check: with a counter per client, mon.get_issue would
    // also have gone out with id 1.
    EXPECT_EQ(fake->rpc_log().toStdString(), "{\n"
                                             "    \"id\": 1,\n"
                                             "    \"method\": \"fleet.get_nodes\"\n"
                                             "}\n\n"
                                             "{\n"
                                             "    \"id\": 2,\n"
                                             "    \"method\": \"mon.get_issue\",\n"
                                             "    \"params\": {\n"
                                             "        \"issue_id\": 12\n"
                                             "    }\n"
                                             "}\n\n");
    // On the wire the indented text keeps its last line feed before the empty line.
    EXPECT_NE(fake->log().indexOf("\"fleet.get_nodes\"\n}\n\n\n{\n    \"id\": 2,"), -1) << fake->log().toStdString();
    // Two requests used ids 1 and 2, so the socket's counter stands at 3.
    EXPECT_EQ(app().socket().next_request_id(), 3u);
}

// Runs a table of calls, each with a scripted result, the value the caller must get and the exact
// request. Results of the wrong JSON type are included on purpose: they give an empty array or
// object instead of an error.
TEST_F(FleetMonClient, EveryOperationSendsItsRequestAndTakesItsValue)
{
    // One row of the table. An operation that returns nothing yields a default QJsonValue, which
    // is null, so its row expects the text "null".
    struct Case {
        const char* method;
        const char* result;                  // the reply's "result"
        std::function<QJsonValue()> operation; // what the caller gets, as JSON
        const char* request;                 // the request without its id, compact
        const char* value;                   // the value, compact
    };
    // QJsonObject keeps its keys sorted, so the expected requests list "key" before "ns" whatever
    // order the client used. Of several conf.get entries the first one counts: the reply holding
    // ["a","b"] and then ["c"] gives ["a","b"]. A fractional "cid" of 17.9 is cut to 17, and
    // 4294967295, the largest unsigned 32-bit number, must come back whole.
    const Case cases[] = {
        {"fleet.get_nodes", R"([{"name":"a"}])", [&] { return QJsonValue(fleet().get_nodes()); },
         R"({"method":"fleet.get_nodes"})", R"([{"name":"a"}])"},
        {"fleet.get_nodes", R"({"name":"a"})", [&] { return QJsonValue(fleet().get_nodes()); },
         R"({"method":"fleet.get_nodes"})", "[]"},
        {"fleet.get_node", R"({"name":"web/php-8.2/fpm"})", [&] { return QJsonValue(fleet().get_node("web/php-8.2/fpm")); },
         R"({"method":"fleet.get_node","params":{"name":"web/php-8.2/fpm"}})", R"({"name":"web/php-8.2/fpm"})"},
        {"fleet.get_node", "[1]", [&] { return QJsonValue(fleet().get_node("x")); },
         R"({"method":"fleet.get_node","params":{"name":"x"}})", "{}"},
        {"fleet.subscribe", R"("OK")", [&] { fleet().subscribe(); return QJsonValue(); }, R"({"method":"fleet.subscribe"})", "null"},
        {"fleet.unsubscribe", R"("OK")", [&] { fleet().unsubscribe(); return QJsonValue(); }, R"({"method":"fleet.unsubscribe"})",
         "null"},
        {"fleet.load_default_ini_directives", R"("OK")", [&] { fleet().load_default_ini_directives(); return QJsonValue(); },
         R"({"method":"fleet.load_default_ini_directives"})", "null"},
        {"conf.get", R"([{"ns":"node_data","key":"ini_directives","value":["a","b"]},{"value":["c"]}])",
         [&] { return QJsonValue(fleet().get_ini_directives()); },
         R"({"method":"conf.get","params":{"key":"ini_directives","ns":"node_data"}})", R"(["a","b"])"},
        // Nothing stored: no entry, or (as the daemon answers) one with a null value.
        {"conf.get", "[]", [&] { return QJsonValue(fleet().get_ini_directives()); }, nullptr, "[]"},
        {"conf.get", R"([{"value":null}])", [&] { return QJsonValue(fleet().get_ini_directives()); }, nullptr, "[]"},
        {"conf.get", R"([{"value":{"a":1}}])", [&] { return QJsonValue(fleet().get_ini_directives()); }, nullptr, "[]"},
        {"conf.set", R"({"cid":17.9})", [&] { return QJsonValue(qint64(fleet().set_ini_directives(QJsonArray{"x"}))); },
         R"({"method":"conf.set","params":{"key":"ini_directives","ns":"node_data","value":["x"]}})", "17"},
        {"conf.set", R"({"cid":4294967295})", [&] { return QJsonValue(qint64(fleet().set_ini_directives({}))); }, nullptr,
         "4294967295"},
        {"conf.get", R"([{"value":[{"rule_id":1}]}])", [&] { return QJsonValue(mon().get_rules()); },
         R"({"method":"conf.get","params":{"key":"rules","ns":"monitor"}})", R"([{"rule_id":1}])"},
        {"conf.get", R"([{"value":{"rule_id":1}}])", [&] { return QJsonValue(mon().get_rules()); }, nullptr, "[]"},
        {"conf.set", R"({"cid":3})", [&] { return QJsonValue(qint64(mon().set_rules(QJsonArray{1, 2}))); },
         R"({"method":"conf.set","params":{"key":"rules","ns":"monitor","value":[1,2]}})", "3"},
        {"mon.load_default_rules", R"("OK")", [&] { mon().load_default_rules(); return QJsonValue(); },
         R"({"method":"mon.load_default_rules"})", "null"},
        {"mon.subscribe", R"("OK")", [&] { mon().subscribe(); return QJsonValue(); }, R"({"method":"mon.subscribe"})", "null"},
        {"mon.unsubscribe", R"("OK")", [&] { mon().unsubscribe(); return QJsonValue(); }, R"({"method":"mon.unsubscribe"})", "null"},
        {"mon.get_issues", R"([{"issue_id":3}])", [&] { return QJsonValue(mon().get_issues({})); },
         R"({"method":"mon.get_issues","params":{}})", R"([{"issue_id":3}])"},
        {"mon.get_issues", R"({"issue_id":3})", [&] { return QJsonValue(mon().get_issues(QJsonObject{{"count", 5}})); },
         R"({"method":"mon.get_issues","params":{"count":5}})", "[]"},
        {"mon.get_issue", R"({"issue_id":3})", [&] { return QJsonValue(mon().get_issue(3)); },
         R"({"method":"mon.get_issue","params":{"issue_id":3}})", R"({"issue_id":3})"},
        {"mon.get_events", R"([{"event_id":4}])", [&] { return QJsonValue(mon().get_events(3)); },
         R"({"method":"mon.get_events","params":{"issue_id":3}})", R"([{"event_id":4}])"},
        // Ids go out as JSON numbers: beyond 2^53 they are rounded as doubles are.
        {"mon.get_event", "null", [&] { return QJsonValue(mon().get_event(9007199254740993)); },
         R"({"method":"mon.get_event","params":{"event_id":9007199254740992}})", "{}"},
    };
    for (const Case& c : cases) {
        // Set anew for each row, because rows share method names: conf.get serves both the ini
        // directives and the rules, with different results.
        fake->answer(QString::fromLatin1(c.method), Reply::with_result(json(c.result)));
        // Stays null if the operation throws. A row that expects "null" would then still match on
        // its value, so only the check for "(none)" notices the failure there.
        QJsonValue value;
        EXPECT_EQ(thrown([&] { value = c.operation(); }), "(none)") << c.method << " " << c.result;
        EXPECT_EQ(compact(value), c.value) << c.method << " " << c.result;
        // A copy, so that the id can be taken out without touching the fake's record.
        QJsonObject request = fake->requests().constLast().json;
        // The id grows from row to row, so it is removed and checked only for being a number; what
        // remains can be compared with a fixed text.
        EXPECT_TRUE(request.take(QStringLiteral("id")).isDouble());
        // A null request marks a row whose request an earlier row already covers. The test is also
        // needed because comparing a std::string with a null pointer is undefined.
        if (c.request) {
            EXPECT_EQ(compact(request), c.request) << c.method;
        }
    }
}

// Goes through failures from the general to the particular: a reply with no "result", then error
// and malformed replies, then results that are present but lack what the configuration calls need.
TEST_F(FleetMonClient, RepliesThatFail)
{
    // Every operation but mon.load_default_rules needs a "result".
    const std::vector<std::pair<std::function<void()>, const char*>> operations = {
        {[&] { fleet().get_nodes(); }, "Missing 'result' in the response"},
        {[&] { fleet().get_node("n"); }, "Missing 'result' in the response"},
        {[&] { fleet().subscribe(); }, "Missing 'result' in the response"},
        {[&] { fleet().unsubscribe(); }, "Missing 'result' in the response"},
        {[&] { fleet().load_default_ini_directives(); }, "Missing 'result' in the response"},
        {[&] { fleet().get_ini_directives(); }, "Missing 'result' in the response"},
        {[&] { fleet().set_ini_directives({}); }, "Missing 'result' in the response"},
        {[&] { mon().get_rules(); }, "Missing 'result' in the response"},
        {[&] { mon().set_rules({}); }, "Missing 'result' in the response"},
        {[&] { mon().load_default_rules(); }, "(none)"},
        {[&] { mon().subscribe(); }, "Missing 'result' in the response"},
        {[&] { mon().unsubscribe(); }, "Missing 'result' in the response"},
        {[&] { mon().get_issues({}); }, "Missing 'result' in the response"},
        {[&] { mon().get_issue(1); }, "Missing 'result' in the response"},
        {[&] { mon().get_events(1); }, "Missing 'result' in the response"},
        {[&] { mon().get_event(1); }, "Missing 'result' in the response"},
    };
    // One reply for every method, so the whole table below runs without scripting each name.
    fake->answer_any(Reply::bare());
    for (size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(thrown(operations[i].first), operations[i].second) << "operation " << i;

    // A "result" of null counts as present and passes, unlike a missing one. Valid JSON that is
    // not an object, such as [1,2], fails with the same text as unparsable bytes. The escape byte
    // in the daemon's message must come out as the visible characters \x1b, since a raw one would
    // let the message control the terminal. The "\n\n" stands outside the raw literals because
    // escapes are not processed inside them.
    const std::pair<Reply, const char*> replies[] = {
        // An error wins over a result; the code is not shown, a missing message leaves "Error: ".
        {Reply::raw_bytes(R"({"id":1,"result":[],"error":{"code":-32602,"message":"Node not found"}})" "\n\n"),
         "Error: Node not found"},
        {Reply::raw_bytes(R"({"id":1,"error":{"code":-32602}})" "\n\n"), "Error: "},
        {Reply::raw_bytes(R"({"id":1,"error":"text"})" "\n\n"), "Error: "},
        {Reply::error(QStringLiteral("No node 'a\x1b[2Jb'"), -32602), "Error: No node 'a\\x1b[2Jb'"},
        {Reply::raw_bytes(R"({"id":1,"result":null})" "\n\n"), "(none)"},
        {Reply::not_json(), "Failed to parse response from Orrery daemon"},
        {Reply::raw_bytes("[1,2]\n\n"), "Failed to parse response from Orrery daemon"},
    };
    // The same replies go to an operation that needs a "result" and to the one that doesn't, which
    // shows that mon.load_default_rules still reports errors and malformed replies.
    for (const auto& [reply, text] : replies) {
        fake->answer(QStringLiteral("fleet.get_node"), reply);
        fake->answer(QStringLiteral("mon.load_default_rules"), reply);
        EXPECT_EQ(thrown([&] { fleet().get_node("n"); }), text);
        EXPECT_EQ(thrown([&] { mon().load_default_rules(); }), text);
    }

    // The configuration values: an entry without "value", a write without "cid", no rules stored.
    const std::pair<const char*, const char*> gets[] = {
        {R"([{"ns":"node_data"}])", "Missing 'value' in the response"},
        {"[]", "No monitoring rules found"},
        {R"([{"value":null}])", "No monitoring rules found"},
    };
    // With nothing stored, get_rules() throws, where get_ini_directives() returns an empty array
    // for the same two replies. A stored value of another type, such as an object, is no error for
    // either.
    for (const auto& [result, text] : gets) {
        fake->answer(QStringLiteral("conf.get"), Reply::with_result(json(result)));
        EXPECT_EQ(thrown([&] { mon().get_rules(); }), text) << result;
    }
    // An entry with no "value" at all fails here too, although a null "value" is read as an empty
    // list.
    fake->answer(QStringLiteral("conf.get"), Reply::with_result(json(R"([{"key":"x"}])")));
    EXPECT_EQ(thrown([&] { fleet().get_ini_directives(); }), "Missing 'value' in the response");
    // One scripted reply serves both writes below. Its "id" member doesn't stand in for "cid", so
    // each of them fails.
    fake->answer(QStringLiteral("conf.set"), Reply::with_result(json(R"({"id":4})")));
    EXPECT_EQ(thrown([&] { fleet().set_ini_directives({}); }), "Missing 'cid' value in the response");
    EXPECT_EQ(thrown([&] { mon().set_rules({}); }), "Missing 'cid' value in the response");
}
