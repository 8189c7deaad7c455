// The real orreryctl binary's fleet and monitoring modules against the fake daemon: outputs,
// streams and exit statuses, and the exact requests.

#include "ctl_runner.h"
#include "jq_test_support.h"

#include <QFile>
#include <QHash>

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Runs the built program as a separate process against the fake daemon of the base class. A test
// first sets the daemon's answers, then runs a command, and finally compares its status and both
// streams, and the requests the daemon has recorded.
class FleetMonBinary : public FakeDaemonTest
{
protected:
    // The configuration path is the fake daemon's own, which is what leads the program to it and
    // not to a real daemon.
    CtlRun ctl(const QStringList& args, const CtlOptions& options = {})
    {
        return FakeOrreryd::run_ctl(fake->config_path(), args, options);
    }

    // The params of every request of the method, compact ("none" without params).
    std::vector<std::string> params_of(const char* method) const
    {
        std::vector<std::string> out;
        for (const FakeOrreryd::Request& r : fake->requests()) {
            // A request without a params member and one with an empty object stay distinct, as
            // "none" and "{}"; both forms occur in the protocol tested here.
            if (r.method == QLatin1String(method))
                out.push_back(r.json.contains("params") ? compact(r.json.value("params")) : "none");
        }
        return out;
    }

    // The requests as raw text, for checks on the exact indentation, the id and the blank line
    // that ends a message. Use params_of where only the content matters.
    std::string sent() const { return fake->rpc_log().toStdString(); }
};

// The second node lacks several members, and by name it would sort before the first, so the table
// shows both how gaps are printed and whose order is kept.
const char* const NODES = R"([
    {"name":"shop-eu/php-8.2/fpm-x","node_name":"Zürich","host_name":"web1","os":"Linux","arch":"x86_64",
     "orrery_version":"1.4.0","php_version":"8.2.1","sapi":"fpm-fcgi","status":"active"},
    {"name":"Alpha/php-8.3/cli","orrery_version":"1.4.0","php_version":"8.3.0","status":"idle"}])";

// Missing members leave blank cells, and the padding stays at the end of a line. Widths count
// characters, not bytes: "Zürich" takes six columns although it has seven bytes in UTF-8.
const char* const NODES_TABLE = "NODE-ID                NAME    STATUS  PHP    SAPI      ORRERY  HOST  OS   \n"
                                "shop-eu/php-8.2/fpm-x  Zürich  active  8.2.1  fpm-fcgi  1.4.0   web1  Linux\n"
                                "Alpha/php-8.3/cli              idle    8.3.0            1.4.0              \n";

} // namespace

TEST_F(FleetMonBinary, FleetList)
{
    // The replies are used up in order and the last one stays: the first run gets the empty list,
    // and each of the next two gets the nodes.
    fake->answer(QStringLiteral("fleet.get_nodes"), {Reply::with_result(QJsonArray{}), Reply::with_result(json(NODES))});
    CtlRun r = ctl({"fleet", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty list still prints the header, with the columns as narrow as their titles.
    EXPECT_EQ(r.out, "NODE-ID  NAME  STATUS  PHP  SAPI  ORRERY  HOST  OS\n");
    EXPECT_EQ(r.err, "");
    // Must be checked before the next run, whose request would be added to the log. The request
    // has no params member at all.
    EXPECT_EQ(sent(), "{\n    \"id\": 1,\n    \"method\": \"fleet.get_nodes\"\n}\n\n");

    // The daemon's order; on a terminal the same bytes.
    r = ctl({"fleet", "list"});
    EXPECT_EQ(r.out, NODES_TABLE);
    CtlOptions terminal;
    // The table is 75 characters wide, so a terminal of 40 columns shows that rows are neither cut
    // nor folded to fit.
    terminal.columns = 40;
    r = ctl({"fleet", "list"}, terminal);
    EXPECT_EQ(r.out, NODES_TABLE);

    // Arguments are refused by the dispatch; a failed exchange is logged.
    r = ctl({"fleet", "list", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nInvalid option '-x' for command 'list'\n");
    r = ctl({"fleet", "list", "extra"});
    EXPECT_EQ(r.err, "\nInvalid subcommand 'extra' for command 'list'\n");
    fake->answer(QStringLiteral("fleet.get_nodes"), Reply::error(QStringLiteral("Not authorized")));
    r = ctl({"fleet", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searched for and not compared whole, because this error goes through the log, which may put
    // more around the text.
    EXPECT_NE(r.err.find("Error: Not authorized"), std::string::npos) << r.err;
}

TEST_F(FleetMonBinary, FleetPrint)
{
    // The node is named "-x" so that it looks like an option, and its extensions arrive as zlib,
    // then Core, so that sorting can be seen. They have no versions, which leaves "(, )" behind
    // each name.
    fake->answer(QStringLiteral("fleet.get_node"),
                 Reply::with_result(json(R"({"name":"-x","status":"idle","php_version":"8.3.0","orrery_version":"1.4.0",
                     "last_seen_sec":1700000000,"extensions":[{"name":"zlib"},{"name":"Core"}]})")));
    const char* const details = "  Node ID:                -x\n"
                                "  Status:                 idle\n"
                                "  PHP version:            8.3.0\n"
                                "  Orrery version:         1.4.0\n"
                                "  Last seen:              2023-11-14 22:13:20Z\n"
                                "\nEXTENSIONS:\n  Core  (, )\n  zlib  (, )\n";
    // The "--" ends the options; without it "-x" would be taken for one and refused. By default
    // the extensions are sorted by name, so Core comes before zlib.
    CtlRun r = ctl({"fleet", "print", "-u", "--", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, details);
    EXPECT_EQ(sent(), "{\n    \"id\": 1,\n    \"method\": \"fleet.get_node\",\n    \"params\": {\n        \"name\": \"-x\"\n"
                      "    }\n}\n\n");
    // With -n the extensions keep the daemon's order, zlib first. Giving the UTC option twice, in
    // both spellings, is no error.
    r = ctl({"fleet", "print", "--utc", "-n", "-u", "--", "-x"});
    EXPECT_EQ(r.out, "  Node ID:                -x\n"
                     "  Status:                 idle\n"
                     "  PHP version:            8.3.0\n"
                     "  Orrery version:         1.4.0\n"
                     "  Last seen:              2023-11-14 22:13:20Z\n"
                     "\nEXTENSIONS:\n  zlib  (, )\n  Core  (, )\n");

    // Argument errors before any connection.
    fake->clear_log();
    struct Case {
        QStringList args;
        const char* err;
    };
    // An option alone or a bare "--" does not supply the node, and more than one remaining word is
    // too many. A longer word such as "--utc-x" is not accepted for the option it begins with.
    const Case cases[] = {
        {{"-u"}, "\nMissing <node-id> argument for 'print'\n"},
        {{"--"}, "\nMissing <node-id> argument for 'print'\n"},
        {{"a", "b"}, "\nUnexpected extra argument(s) for 'print'\n"},
        // The tool splits "--utc=1" into "--utc" and "1" before any command sees it.
        {{"--utc=1", "a"}, "\nUnexpected extra argument(s) for 'print'\n"},
        {{"--utc-x", "a"}, "\nInvalid option '--utc-x' for the command 'print'\n"},
        {{"-u", "-h", "a"}, "\nInvalid option '-h' for the command 'print'\n"},
    };
    for (const Case& c : cases) {
        r = ctl(QStringList{"fleet", "print"} + c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    // One check after the loop covers all the cases: if a single one had reached the daemon, the
    // log would not be empty.
    EXPECT_EQ(fake->log(), "");
    // No arguments at all means the help and status 0, unlike "-u" alone, which is an error.
    r = ctl({"fleet", "print"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this tests the beginning of the help
    // and leaves the rest free.
    EXPECT_EQ(r.out.rfind("\nPrint full details for a single PHP node.\n", 0), 0u) << r.out;

    // The daemon's refusal, with and without its text, and an empty answer.
    const std::pair<Reply, const char*> failures[] = {
        {Reply::error(QStringLiteral("Node not found"), -32602), "Error: Node not found\n"},
        {Reply::raw_bytes(R"({"id":1,"error":{"code":-32602}})" "\n\n"), "Error: \n"},
        {Reply::with_result(QJsonObject{}), "Node 'web' not found\n"},
    };
    // All three end with status 1 and nothing on standard output. An error without a message still
    // prints its "Error: " prefix, and an empty object is taken as a node that does not exist,
    // reported under the name that was asked for.
    for (const auto& [reply, err] : failures) {
        fake->answer(QStringLiteral("fleet.get_node"), reply);
        r = ctl({"fleet", "print", "web"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
}

TEST_F(FleetMonBinary, HistoryListOptionsBecomeParams)
{
    fake->answer(QStringLiteral("mon.get_issues"), Reply::with_result(QJsonArray{}));
    struct Case {
        QStringList args;
        const char* params;
    };
    // Repeated options differ. Severities add up, duplicates included, while a later limit or type
    // list replaces the earlier one: 999 then 1 sends 1. Empty entries in a type list are dropped,
    // an empty name is sent as a filter, and sorting and UTC never reach the daemon. The expected
    // members stand in alphabetical order because QJsonObject keeps its keys sorted.
    const Case cases[] = {
        {{}, "{}"},
        {{"--"}, "{}"},
        {{"-c", "-c", "-w"}, R"({"filter":{"severity":["critical","critical","warning"]}})"},
        {{"--notice", "--warning"}, R"({"filter":{"severity":["notice","warning"]}})"},
        {{"--limit", "999", "--limit=1"}, R"({"count":1})"},
        {{"--last-id", "42"}, R"({"last_id":42})"},
        {{"-t", "php-error,,CUSTOM"}, R"({"filter":{"type":["php-error","CUSTOM"]}})"},
        {{"--types= custom , jq-exec-delay", "-t", "function-error"}, R"({"filter":{"type":["function-error"]}})"},
        {{"--name", "%Err_r"}, R"({"filter":{"name":"%Err_r"}})"},
        {{"--name="}, R"({"filter":{"name":""}})"},
        {{"-s", "time", "-s", "id", "-u"}, "{}"},
        {{"-u", "--limit=2", "-w", "--name=Slow", "-t", "jq-exec-failure", "-F", "2021-01-01T00:00:00Z", "-T",
          "2021-01-02 00:00:00Z"},
         R"({"count":2,"filter":{"name":"Slow","severity":["warning"],"time_from":1609459200,"time_to":1609545600,)"
         R"("type":["jq-exec-failure"]}})"},
    };
    for (const Case& c : cases) {
        // The log collects requests over runs, so without this the second case would find the
        // first one's params as well.
        fake->clear_log();
        const CtlRun r = ctl(QStringList{"monitoring", "history", "list"} + c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        // Comparing with a list of one element also proves that the command sent exactly one such
        // request.
        EXPECT_EQ(params_of("mon.get_issues"), std::vector<std::string>{c.params}) << c.args.join(' ').toStdString();
    }
    // The name filter is the daemon's LIKE, and the help says what that means.
    const CtlRun help = ctl({"monitoring", "history", "list", "-h"});
    EXPECT_NE(help.out.find("a partial match of the rule name; letter case as the\n"
                            "    database compares, '%' matches any text and '_' any one character.\n"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(help.out.find("case-sensitive"), std::string::npos);

    // "list" alone runs with the defaults.
    fake->clear_log();
    ctl({"monitoring", "history", "list"});
    // Without options the params member is still sent, as an empty object, unlike the fleet list's
    // request.
    EXPECT_EQ(sent(), "{\n    \"id\": 1,\n    \"method\": \"mon.get_issues\",\n    \"params\": {\n    }\n}\n\n");
}

// Local times under a zone with clock changes: -T ends at the last second of what it names, -D
// covers the whole local day, also the 23- and 25-hour ones.
TEST_F(FleetMonBinary, HistoryListTimeRange)
{
    fake->answer(QStringLiteral("mon.get_issues"), Reply::with_result(QJsonArray{}));
    // The zone is set only in the environment of the started program, so the expected numbers do
    // not depend on the machine's own zone.
    CtlOptions berlin;
    berlin.env["TZ"] = "Europe/Berlin";
    struct Case {
        QStringList args;
        const char* filter;
    };
    // Berlin is one hour ahead of UTC in winter, so 2021-01-01 starts at 1609455600 and ends 86399
    // seconds later at 1609541999. A time of 10:30 ends at 10:30:59, but 10:30:15 is taken as it
    // is. The days of the clock changes last 82800 and 90000 seconds. On 2021-10-31 the local time
    // 02:30 occurs twice, and the written offset +01:00 picks the second.
    const Case cases[] = {
        {{"-T", "2021-01-01"}, R"({"time_to":1609541999})"},
        {{"-T", "2021-01-01 10:30"}, R"({"time_to":1609493459})"},
        {{"-T", "2021-01-01T10:30"}, R"({"time_to":1609493459})"},
        {{"-T", "2021-01-01 10:30:15"}, R"({"time_to":1609493415})"},
        {{"-F", "2021-01-01"}, R"({"time_from":1609455600})"},
        {{"-D", "2021-01-01"}, R"({"time_from":1609455600,"time_to":1609541999})"},
        {{"-D", "2021-03-28"}, R"({"time_from":1616886000,"time_to":1616968799})"},
        {{"--date=2021-10-31"}, R"({"time_from":1635631200,"time_to":1635721199})"},
        {{"-T", "2021-10-31", "-F", "2021-10-31 02:30+01:00"}, R"({"time_from":1635643800,"time_to":1635721199})"},
    };
    for (const Case& c : cases) {
        fake->clear_log();
        const CtlRun r = ctl(QStringList{"monitoring", "history", "list"} + c.args, berlin);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        // The expected filter is wrapped here, so a stray member next to it, such as a count,
        // would fail the case as well.
        EXPECT_EQ(params_of("mon.get_issues"), std::vector<std::string>{std::string(R"({"filter":)") + c.filter + "}"})
            << c.args.join(' ').toStdString();
    }
}

TEST_F(FleetMonBinary, HistoryListRefusalsSendNothing)
{
    struct Case {
        QStringList args;
        const char* err;
    };
    // Limits run from 1 to 999 and ids start at 1, with no blanks or trailing letters in the
    // number. -D sets both ends of the range, so it clashes with -F in either order, and -T
    // clashes with itself. A start after the end is refused whichever option comes first. An empty
    // type list is an error, although an empty name is not.
    const Case cases[] = {
        {{"--limit", "0"}, "\nInvalid limit value '0'\n"},
        {{"--limit", "1000"}, "\nInvalid limit value '1000'\n"},
        {{"--limit=5x"}, "\nInvalid limit value '5x'\n"},
        {{"--limit= 5"}, "\nInvalid limit value ' 5'\n"},
        {{"--limit"}, "\nOption '--limit' requires a value\n"},
        {{"--last-id", "0"}, "\nInvalid last ID value '0'\n"},
        {{"--last-id=4x"}, "\nInvalid last ID value '4x'\n"},
        {{"-t="}, "\nNo event types specified\n"},
        {{"-t", ",,"}, "\nNo event types specified\n"},
        {{"-t", "php-error,foo"}, "\nInvalid event type 'foo'\n"},
        {{"-s", "ID"}, "\nInvalid sort option 'ID'\n"},
        {{"-"}, "\nInvalid option '-' for the subcommand 'list'\n"},
        {{"-c", "--critical-x"}, "\nInvalid option '--critical-x' for the subcommand 'list'\n"},
        {{"-F", "yesterday"}, "\nInvalid time value 'yesterday'\n"},
        {{"-D", "2021-1-1"}, "\nInvalid date value '2021-1-1'\n"},
        {{"-F", "2021-01-02", "-T", "2021-01-01"}, "\nInvalid time range\n"},
        {{"-T", "2021-01-01", "-F", "2021-01-02"}, "\nInvalid time range\n"},
        {{"-D", "2021-01-01", "-F", "2021-01-01"}, "\nDuplicate time range\n"},
        {{"-F", "2021-01-01", "-D", "2021-01-01"}, "\nDuplicate time range\n"},
        {{"-T", "2021-01-01", "-T", "2021-01-02"}, "\nDuplicate time range\n"},
        {{"--name"}, "\nOption '--name' requires a value\n"},
    };
    for (const Case& c : cases) {
        // The daemon has no answer prepared for these runs; each one must fail on its arguments
        // alone.
        const CtlRun r = ctl(QStringList{"monitoring", "history", "list"} + c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, "") << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    // Still empty after all the cases, which shows that arguments are checked before a connection
    // is made.
    EXPECT_EQ(fake->log(), "");

    // The event types instead of a listing; what follows goes back to the dispatch.
    CtlRun r = ctl({"monitoring", "history", "list", "-c", "--help-types"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nEVENT TYPES:\n\tfunction-slow-exec\n\tfunction-error\n\trequest-slow-exec\n\trequest-high-mem-usage\n"
                     "\tphp-error\n\tcustom\n\tjq-exec-delay\n\tjq-exec-failure\n");
    EXPECT_EQ(fake->log(), "");

    // A word ends the options and is no subcommand: the line is refused before the list is asked.
    fake->answer(QStringLiteral("mon.get_issues"), Reply::with_result(QJsonArray{}));
    r = ctl({"monitoring", "history", "list", "-u", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message names 'history' and not 'list', because the word is refused as a subcommand of
    // the level above.
    EXPECT_EQ(r.err, "\nInvalid subcommand 'x' for command 'history'\n");
    EXPECT_EQ(fake->log(), "");

    fake->answer(QStringLiteral("mon.get_issues"), Reply::error(QStringLiteral("Invalid count"), -32602));
    r = ctl({"monitoring", "history", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Here the daemon's error comes after an empty line, whereas the fleet print command writes it
    // without one; scripts that compare the output would notice a change.
    EXPECT_EQ(r.err, "\nError: Invalid count\n");
}

TEST_F(FleetMonBinary, HistoryListRowsColoursAndSorting)
{
    // The string among the issues must be skipped without an error. The last name holds a real
    // escape character once the JSON is decoded, and the output must show it as the four
    // characters \x1b so that it cannot clear the screen. The times are not in the order of the
    // ids, which the sorting check below relies on.
    fake->answer(QStringLiteral("mon.get_issues"), Reply::with_result(json(R"([
        {"issue_id":9,"time_sec":1700000000,"severity":"notice","count":1,"name":"Custom Event"},
        {"issue_id":8,"time_sec":1700000100,"severity":"warning","count":2,"name":"Slow Request Execution"},
        "not an issue",
        {"issue_id":7,"time_sec":1700000050,"severity":"critical","count":12,"name":"PHP Error\u001b[2J"}])")));
    const std::string plain = "\n        ID  Time                  Severity  Count  Name\n"
                              "         9  2023-11-14 22:13:20Z  notice        1  Custom Event\n"
                              "         8  2023-11-14 22:15:00Z  warning       2  Slow Request Execution\n"
                              "         7  2023-11-14 22:14:10Z  critical     12  PHP Error\\x1b[2J\n";
    // Only warning and critical rows are coloured; a notice has no sequence at all. The colour is
    // reset after the line feed, so each reset stands at the start of the following line.
    const std::string coloured = "\n        ID  Time                  Severity  Count  Name\n"
                                 "         9  2023-11-14 22:13:20Z  notice        1  Custom Event\n"
                                 "\x1b[38;2;255;255;000m         8  2023-11-14 22:15:00Z  warning       2  Slow Request Execution\n"
                                 "\x1b[0m"
                                 "\x1b[38;2;255;000;000m         7  2023-11-14 22:14:10Z  critical     12  PHP Error\\x1b[2J\n"
                                 "\x1b[0m";
    CtlRun r = ctl({"monitoring", "history", "list", "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain);

    CtlOptions terminal;
    terminal.columns = 80;
    r = ctl({"monitoring", "history", "list", "-u"}, terminal);
    EXPECT_EQ(r.out, coloured);
    // These options give no terminal, so the colour can come only from FORCE_COLOR.
    CtlOptions forced;
    forced.env["FORCE_COLOR"] = "1";
    r = ctl({"monitoring", "history", "list", "-u"}, forced);
    EXPECT_EQ(r.out, coloured);
    // Changes the options used above, so it has to follow the coloured run; the later runs with
    // them would be plain.
    terminal.env["NO_COLOR"] = "1";
    r = ctl({"monitoring", "history", "list", "-u"}, terminal);
    EXPECT_EQ(r.out, plain);

    // By time, latest first.
    r = ctl({"monitoring", "history", "list", "-u", "-s", "time"});
    // The times end in 100, 050 and 000 seconds, which gives 8, 7, 9, while the daemon sent 9, 8,
    // 7.
    EXPECT_EQ(r.out, "\n        ID  Time                  Severity  Count  Name\n"
                     "         8  2023-11-14 22:15:00Z  warning       2  Slow Request Execution\n"
                     "         7  2023-11-14 22:14:10Z  critical     12  PHP Error\\x1b[2J\n"
                     "         9  2023-11-14 22:13:20Z  notice        1  Custom Event\n");
}

// Issues of the same second keep the daemon's newest-first order when sorted by time.
TEST_F(FleetMonBinary, HistoryListSortByTimeIsStable)
{
    QJsonArray issues;
    std::string expected;
    // The ids fall from 40 to 1 but share only two times: odd ids are 60 seconds later than even
    // ones. Forty rows matter, since an unstable sort often leaves a handful of equal rows in
    // order by chance.
    for (int id = 40; id >= 1; --id)
        issues.append(QJsonObject{{"issue_id", id}, {"time_sec", 1700000000 + (id % 2) * 60}, {"severity", "notice"},
                                  {"count", 1}, {"name", "n"}});
    // Odd ids have the later time, 22:14:20, and so come first: 39 down to 1, then 40 down to 2 at
    // 22:13:20.
    for (int parity : {1, 0})
        for (int id = 40; id >= 1; --id)
            if (id % 2 == parity)
                expected += fmt::format("{:>10}  2023-11-14 22:{}Z  notice        1  n\n", id, parity ? "14:20" : "13:20");
    fake->answer(QStringLiteral("mon.get_issues"), Reply::with_result(issues));
    const CtlRun r = ctl({"monitoring", "history", "list", "--utc", "--sort", "time"});
    EXPECT_EQ(r.out, "\n        ID  Time                  Severity  Count  Name\n" + expected);
}

namespace {

// The eight event types in the order of their numbers.
const char* const EVENT_TYPES[] = {"function-slow-exec", "function-error", "request-slow-exec", "request-high-mem-usage",
                                   "php-error",          "custom",         "jq-exec-delay",     "jq-exec-failure"};

// A document recorded from the real daemon (monitoring's golden file, which its end-to-end test
// keeps equal to the daemon's answers), with fixed values for the ids and times of a run.
QJsonObject recorded(const QJsonObject& golden, int type)
{
    // The ids depend on the type, so every document has its own: type 3 gets issue 103 and event
    // 203. A mix-up between types would therefore show in the output.
    const QHash<QString, qint64> values{{"@issue_id", 100 + type}, {"@event_id", 200 + type}, {"@request_id", 7},
                                        {"@code_trace_id", 7}, {"@time", 1700000000}};
    QJsonObject document = golden;
    // Only the top-level members are replaced; a placeholder inside a nested object or array would
    // stay as it is.
    for (auto it = document.begin(); it != document.end(); ++it) {
        // For a value that is no string, toString gives an empty one, which is no key of the
        // table, so numbers and objects pass unchanged.
        if (values.contains(it.value().toString()))
            it.value() = values.value(it.value().toString());
    }
    return document;
}

// "### <name>" lines each begin a block that ends where the next begins.
QHash<QString, std::string> golden_blocks(const QByteArray& text)
{
    QHash<QString, std::string> blocks;
    QString name;
    // The split takes the line feeds away and the loop puts one back per line. A text that ends in
    // a line feed yields one more, empty element, and its line feed is the surplus one removed
    // after the loop. Lines before the first heading belong to no block and are dropped.
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("### ")) {
            name = QString::fromUtf8(line.mid(4));
            // The bare access creates the entry, so a heading without lines still gives an empty
            // block.
            blocks[name];
        } else if (!name.isEmpty()) {
            blocks[name] += line.toStdString() + "\n";
        }
    }
    // The file's last line feed ends the last block, not a line of it.
    if (!name.isEmpty())
        blocks[name].pop_back();
    return blocks;
}

} // namespace

// Issue and event of every type, with --full and --utc, against the golden detail blocks.
TEST_F(FleetMonBinary, HistoryPrintGoldens)
{
    QFile documents(QStringLiteral(MON_DOCUMENTS));
    ASSERT_TRUE(documents.open(QIODevice::ReadOnly));
    // A file that does not parse gives an empty object here; the check on each pair in the loop
    // then reports it.
    const QJsonObject recordings = QJsonDocument::fromJson(documents.readAll()).object();
    QFile golden(QStringLiteral(ORRERYCTL_GOLDEN_DIR "/mon_history_print.txt"));
    // With this variable set, the test writes the golden file from the current output and compares
    // nothing, so the new file has to be read through before it is kept.
    const bool update = qEnvironmentVariableIsSet("ORRERYCTL_UPDATE_GOLDEN");
    // The file is not opened for reading in an update, since it may not exist yet and is opened
    // for writing at the end.
    ASSERT_TRUE(update || golden.open(QIODevice::ReadOnly));
    const QHash<QString, std::string> blocks = update ? QHash<QString, std::string>() : golden_blocks(golden.readAll());

    std::string written;
    for (int type = 0; type < 8; ++type) {
        const QString name = QLatin1String(EVENT_TYPES[type]);
        const QJsonObject pair = recordings.value(name).toObject();
        ASSERT_FALSE(pair.isEmpty()) << EVENT_TYPES[type];
        // Answers are set anew in every round and take the place of the previous type's, so they
        // must be in place before the two runs.
        fake->answer(QStringLiteral("mon.get_issue"), Reply::with_result(recorded(pair.value("issue").toObject(), type)));
        fake->answer(QStringLiteral("mon.get_event"), Reply::with_result(recorded(pair.value("event").toObject(), type)));
        const std::string issue_id = std::to_string(100 + type);
        const CtlRun issue = ctl({"monitoring", "history", "print", QString::fromStdString(issue_id), "--full", "-u"});
        // An event is addressed as issue and event id together, such as "103:203". This run also
        // uses the other name of the subcommand and the short options in the opposite order.
        const CtlRun event = ctl({"monitoring", "history", "show", QString::fromStdString(issue_id + ":" + std::to_string(200 + type)),
                                  "-u", "-f"});
        EXPECT_EQ(issue.status, 0) << issue.err;
        EXPECT_EQ(event.status, 0) << event.err;
        if (update) {
            // Uses the same "### " headings that golden_blocks splits at; a change to the format
            // has to be made in both places.
            written += "### " + name.toStdString() + " issue\n" + issue.out + "### " + name.toStdString() + " event\n" + event.out;
            continue;
        }
        EXPECT_EQ(issue.out, blocks.value(name + " issue")) << EVENT_TYPES[type];
        EXPECT_EQ(event.out, blocks.value(name + " event")) << EVENT_TYPES[type];
    }
    if (update) {
        // Opened only after the loop, as opening for writing empties the file: a type without a
        // recording stops the test earlier and leaves the old one intact.
        ASSERT_TRUE(golden.open(QIODevice::WriteOnly));
        golden.write(QByteArray::fromStdString(written));
    }
    // Count 1: no events asked for.
    EXPECT_EQ(fake->methods().count("mon.get_events"), 0);
}

TEST_F(FleetMonBinary, HistoryPrintIdsAndEvents)
{
    // The count of 75 is larger than the 50 events in the answer below. The first time is 10000
    // seconds before the last, so 22:13:20 turns into 19:26:40.
    QJsonObject issue{{"issue_id", 12}, {"time_sec", 1700000000}, {"severity", "critical"}, {"count", 75}, {"name", "PHP Error"},
                      {"type", "php-error"}, {"time_first_sec", 1699990000}};
    QJsonArray events;
    // Fifty events, 300 down to 251, one second apart: event 300 falls on 1700000000 itself, event
    // 251 is 49 seconds earlier.
    for (int id = 300; id > 250; --id)
        events.append(QJsonObject{{"event_id", id}, {"issue_id", 12}, {"time_sec", 1700000000 - 300 + id}, {"request_id", 1}});
    fake->answer(QStringLiteral("mon.get_issue"), Reply::with_result(issue));
    fake->answer(QStringLiteral("mon.get_events"), Reply::with_result(events));
    fake->answer(QStringLiteral("mon.get_event"),
                 Reply::with_result(QJsonObject{{"event_id", 345}, {"issue_id", 12}, {"time_sec", 1700000000},
                                                {"severity", "critical"}, {"name", "PHP Error"}}));

    // The issue line is never coloured, whatever the colour setting.
    CtlOptions forced;
    forced.env["FORCE_COLOR"] = "1";
    CtlRun r = ctl({"monitoring", "history", "print", "12", "-u"}, forced);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = "\nISSUE:\n        12  2023-11-14 22:13:20Z  critical     75  PHP Error\n"
                           "\nDETAILS:\n\tid:\t\t12\n\tname:\t\tPHP Error\n\ttype:\t\tphp-error\n\tseverity:\tcritical\n"
                           "\ttime\t\t2023-11-14 22:13:20Z\n\tcount:\t\t75\n\tfirst time\t2023-11-14 19:26:40Z\n"
                           "\nEVENTS:\n";
    // An event's time is 22:08:20 plus its id in seconds, hence the 20 added before dividing. For
    // 300 that is 320 seconds past 22:08, or 22:13:20; for 251 it is 22:12:31.
    for (int id = 300; id > 250; --id)
        expected += fmt::format("        12:{:<10}\t2023-11-14 22:{:02}:{:02}Z\n", id, 8 + (id + 20) / 60, (id + 20) % 60);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(params_of("mon.get_issue"), std::vector<std::string>{R"({"issue_id":12})"});
    // Only the issue id is sent, so how many events come back is left to the daemon.
    EXPECT_EQ(params_of("mon.get_events"), std::vector<std::string>{R"({"issue_id":12})"});

    // Event forms: any issue, the right issue, another issue; "12:0" is the issue.
    const std::string event_out = "EVENT:\n        12:345       \t2023-11-14 22:13:20Z  critical  PHP Error\n"
                                  "\nDETAILS:\n\tid:\t\t12:345\n\tname:\t\tPHP Error\n\ttype:\t\t\n\tseverity:\tcritical\n"
                                  "\ttime\t\t2023-11-14 22:13:20Z\n";
    // Without a number before the colon the event is accepted whatever issue it belongs to; with
    // one, the two must agree.
    for (const char* id : {":345", "12:345"}) {
        fake->clear_log();
        r = ctl({"monitoring", "history", "show", id, "--utc"});
        EXPECT_EQ(r.status, 0) << id << r.err;
        EXPECT_EQ(r.out, event_out) << id;
        // An event is fetched by its own id alone, with no request for the issue.
        EXPECT_EQ(fake->methods(), QStringList{"mon.get_event"});
        EXPECT_EQ(params_of("mon.get_event"), std::vector<std::string>{R"({"event_id":345})"});
    }
    // The daemon still answers with event 345, but that event names issue 12. The program has to
    // compare the ids itself and must print nothing of the event.
    r = ctl({"monitoring", "history", "print", "13:345"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nNo event with the ID 13:345\n");
    fake->clear_log();
    // An event id of 0 after the colon selects the issue as a whole, so the output equals that of
    // plain "12", although "0" as the issue id is refused below.
    r = ctl({"monitoring", "history", "print", "12:0", "-u"}, forced);
    EXPECT_EQ(r.out, expected);

    // A failing list of events leaves the issue printed.
    fake->answer(QStringLiteral("mon.get_events"), Reply::error(QStringLiteral("SQL error"), -32603));
    r = ctl({"monitoring", "history", "print", "12", "-u"});
    EXPECT_EQ(r.status, 1);
    // Cuts the events off the full text: the heading and 50 lines of 43 characters, which are 8
    // blanks, "12:", the id padded to 10, a tab, 20 for the time and the line feed. The heading is
    // missing too, so it must not be printed before the events have arrived.
    EXPECT_EQ(r.out, expected.substr(0, expected.size() - std::string("\nEVENTS:\n").size() - 50 * 43));
    EXPECT_EQ(r.err, "\nError: SQL error\n");

    // Refusals before any connection.
    fake->clear_log();
    struct Case {
        QStringList args;
        const char* err;
    };
    // The id has to come first, and "--" does not help to introduce it. The part after a colon may
    // not be empty, though the part before it may, as in ":345" above.
    const Case cases[] = {
        {{"-u"}, "\nSubcommand 'print' requires an event ID value\n"},
        {{"--", "12"}, "\nSubcommand 'print' requires an event ID value\n"},
        {{"0"}, "\nInvalid ID value '0'\n"},
        {{"x"}, "\nInvalid ID value 'x'\n"},
        {{"1:2:3"}, "\nInvalid ID value '1:2:3'\n"},
        {{"12:"}, "\nInvalid ID value '12:'\n"},
        {{"12", "-x"}, "\nInvalid option '-x' for the subcommand 'print'\n"},
    };
    for (const Case& c : cases) {
        // Called as "show", yet the expected messages all say 'print': both names share one
        // implementation that reports under the latter.
        r = ctl(QStringList{"monitoring", "history", "show"} + c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    EXPECT_EQ(fake->log(), "");
    // As with the fleet command, no arguments at all print the help with status 0, while an option
    // without an id is an error.
    r = ctl({"monitoring", "history", "print"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("\nPrint monitoring issue or event details.\n", 0), 0u) << r.out;
}
