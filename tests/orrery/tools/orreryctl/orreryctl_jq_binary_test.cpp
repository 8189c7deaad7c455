// The real orreryctl binary's jobqueue module against the fake daemon: outputs, streams and exit
// statuses, and the exact bytes of each request.

#include "../../../tools/test_time.h"
#include "ctl_runner.h"
#include "jq_test_support.h"

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Each ctl() call starts a new run of the program with its own connection, so its request ids
// begin at 1 again. The fake's request log, however, keeps growing across the runs of one test
// until clear_log(), so a test with several runs compares either the joined requests or the part
// that its last run added.
class JqBinary : public FakeDaemonTest
{
protected:
    // Puts the module's name before the words under test and points the program at the fake
    // through its config path. An empty list therefore runs "orreryctl jobqueue" alone, which
    // HelpTexts uses.
    CtlRun ctl(const QStringList& args, const CtlOptions& options = {})
    {
        return FakeOrreryd::run_ctl(fake->config_path(), QStringList{QStringLiteral("jobqueue")} + args, options);
    }

    // The compact request with the given id.
    static std::string request(int id, const char* method, const char* params = nullptr)
    {
        // Built as text and not through a JSON writer, so that the key order and the absence of
        // spaces are checked too. The params go in as they are and must already be compact; a null
        // pointer leaves out the key, so request(1, "jq.get_queue") ends in "jq.get_queue"} and
        // two newlines.
        return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
               (params ? std::string(",\"params\":") + params : std::string()) + "}\n\n";
    }

    // The requests of all runs since the test began or the log was last cleared.
    std::string sent() const { return fake->rpc_log().toStdString(); }
};

// The second name has 40 characters, more than the name column holds, and only the first queue has
// the "default" key. One document thus covers the cut name, the default mark and its absence.
const char* const QUEUES = R"([
    {"id":0,"name":"default","jobs_count":3,"priority":"normal","status":"running","default":true},
    {"id":7,"name":"Background Jobs of the nightly batch run","jobs_count":0,"priority":"low","status":"suspended"}])";

// The fake gives this one queue for whatever selector it is sent, so the printed text can't show
// which queue was asked for; the requests must be compared for that. The empty timezone, the zero
// retry count and the false flag are there for the ways they are printed.
const char* const QUEUE = R"({"id":7,"name":"nightly","jobs_count":2,"priority":"high","status":"running",
    "retry_mode":"blocking","job_defaults":{"type":"cli","priority":"normal","timeout":3600,"retry_delay_algo":"fixed-delay",
    "retry_delay":60,"timezone":"","max_retry_count":0,"persist":false,"persist_output":"error"}})";

// The name column is 32 characters wide: of the 40-character name the first 31 stay, the space
// after "nightly" among them, and ">" takes the last place.
const char* const LIST_OUTPUT =
    "\nQUEUES:\n"
    "        ID  D  name                              status      jobs\n"
    "         0  *  default                           running        3\n"
    "         7     Background Jobs of the nightly >  suspended      0\n";

// An empty timezone prints as "<inherited>", but a retry count of 0 prints as 0 and is not taken
// for a missing value. The queue's row is the same as in the list, without the column titles and,
// as the reply has no "default" key, without the mark.
const char* const PRINT_OUTPUT =
    "\nQUEUE:\n"
    "         7     nightly                           running        2\n"
    "\nDETAILS:\n\tid:\t\t7\n\tname:\t\t'nightly'\n\tpriority:\thigh\n\tretry mode:\tblocking\n\tstatus:\t\trunning\n\tjobs:\t\t2\n"
    "\nJOB DEFAULTS:\n\ttype:\t\tcli\n\tpriority:\tnormal\n\ttimezone:\t<inherited>\n\ttimeout:\t3600 sec\n"
    "\tmax retries:\t0\n\tretry algo:\tfixed-delay\n\tretry delay:\t60 sec\n\tpersist:\tno\n\tpersist output:\terror\n";

} // namespace

TEST_F(JqBinary, ListAndPrint)
{
    // An answer stays in force until another one is set for the same method, so this one serves
    // both runs of "list" and the next one all three runs of "print" and "show".
    fake->answer(QStringLiteral("jq.get_queues"), Reply::with_result(json(QUEUES)));
    fake->answer(QStringLiteral("jq.get_queue"), Reply::with_result(json(QUEUE)));

    CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, LIST_OUTPUT);
    EXPECT_EQ(r.err, "");
    // The request is the connection's first: compact, with its empty line, and without params.
    EXPECT_EQ(sent(), request(1, "jq.get_queues"));
    // The greeting names the caller's account before the switch.
    EXPECT_TRUE(fake->log().startsWith("IDENT ")) << fake->log().left(80).toStdString();
    // The log's end is compared as a whole, so nothing may stand between the switch and the first
    // request, nor after the last one.
    EXPECT_TRUE(fake->log().endsWith("\nJSONRPC\n" + fake->rpc_log()));

    // On a terminal the same: the queue table cuts its names always, and only there.
    CtlOptions terminal;
    // The table is 65 columns wide, so a terminal of 60 is too narrow for it. An output that
    // adapted to the terminal would differ from LIST_OUTPUT here.
    terminal.columns = 60;
    r = ctl({QStringLiteral("queue"), QStringLiteral("list")}, terminal);
    EXPECT_EQ(r.out, LIST_OUTPUT);

    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("nightly")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, PRINT_OUTPUT);
    // "show" is another word for "print". Without a QUEUE the request must have no params at all,
    // and not a selector with an empty name; the log below tells the two apart, the output can't.
    r = ctl({QStringLiteral("queue"), QStringLiteral("show")});
    EXPECT_EQ(r.out, PRINT_OUTPUT);
    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("id:7")});
    EXPECT_EQ(r.out, PRINT_OUTPUT);
    // Five runs, each with id 1. A plain word is sent as a name and "id:7" as a number without
    // quotes.
    EXPECT_EQ(sent(), request(1, "jq.get_queues") + request(1, "jq.get_queues") +
                          request(1, "jq.get_queue", R"({"queue":{"name":"nightly"}})") + request(1, "jq.get_queue") +
                          request(1, "jq.get_queue", R"({"queue":{"id":7}})"));
}

// Several subcommands on one line share one connection and its counter.
TEST_F(JqBinary, SubcommandsInARow)
{
    fake->answer(QStringLiteral("jq.get_queues"), Reply::with_result(json(QUEUES)));
    fake->answer(QStringLiteral("jq.get_queue"), Reply::with_result(json(QUEUE)));
    // Made a std::string first, since two character pointers can't be added.
    std::string both = LIST_OUTPUT;
    both += PRINT_OUTPUT;

    // "--" ends one subcommand and lets the next begin. The ids 1 and 2 below show that "print"
    // used the connection that "list" had opened; a second connection would have started at 1
    // again.
    CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("--"), QStringLiteral("print")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, both);
    EXPECT_EQ(sent(), request(1, "jq.get_queues") + request(2, "jq.get_queue"));

    // A word that names no subcommand: the line is refused before anything on it is asked.
    fake->clear_log();
    // "list" is valid and stands first, yet it must neither print nor send anything: the whole
    // line is parsed before its first subcommand runs.
    r = ctl({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid subcommand 'x' for command 'queue'\n");
    EXPECT_EQ(sent(), "");

    // The "--" may be left out when the next word is itself a subcommand: "list" takes no
    // argument, so "print" starts a new one.
    r = ctl({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("print")});
    EXPECT_EQ(r.out, both);
}

// Every line here is refused while it is parsed. The connection count is checked once after the
// loop and covers all the cases, so a case that does reach the daemon can't be added to this
// table.
TEST_F(JqBinary, ArgumentErrorsSendNothing)
{
    // Both streams are given for each case, with "" for the silent one, because the stream differs
    // between the errors: a message on the wrong one fails the test even if its text is right.
    struct Case {
        QStringList args;
        const char* out;
        const char* err;
    };
    // Messages use the main word and not the one typed: "resume" is reported as 'activate',
    // "timezone" as 'timezones' and "-a" as '--all-queues'. A bad identifier goes to the error
    // stream for "print" but to standard output for "suspend". The case with "0" and "-a" shows
    // that the ID 0 counts as a given QUEUE, although it is zero.
    const Case cases[] = {
        {{"queue", "list", "-x"}, "\nInvalid flag '-x' for the subcommand 'list'\n", ""},
        {{"queue", "print", "-"}, "\nInvalid flag '-' for the subcommand 'print'\n", ""},
        {{"queue", "print", "id:x"}, "", "\nInvalid queue identifier 'id:x'\n"},
        {{"queue", "print", "name:"}, "", "\nInvalid queue identifier 'name:'\n"},
        {{"queue", "suspend", "id:-1"}, "\nInvalid queue identifier 'id:-1'\n", ""},
        {{"queue", "suspend", "-"}, "\nInvalid flag '-' for the subcommand 'suspend'\n", ""},
        {{"queue", "suspend", "main", "--all-queues"}, "\nOptions '--all-queues' and 'QUEUE' are mutually exclusive\n", ""},
        {{"queue", "activate", "0", "-a"}, "\nOptions '--all-queues' and 'QUEUE' are mutually exclusive\n", ""},
        {{"queue", "resume", "-a", "-y"}, "\nInvalid flag '-y' for the subcommand 'activate'\n", ""},
        // A QUEUE that begins with "-" is a flag here; "name:-3" names it.
        {{"queue", "resume", "-3"}, "\nInvalid flag '-3' for the subcommand 'activate'\n", ""},
        {{"queue", "-x"}, "\nInvalid flag '-x' for the command 'queue'\n", ""},
        {{"queue", "nosuch"}, "", "\nInvalid subcommand 'nosuch' for command 'queue'\n"},
        {{"timezones", "--utc"}, "", "\nInvalid flag '--utc' for the command 'timezones'\n"},
        {{"timezone", "-"}, "", "\nInvalid flag '-' for the command 'timezones'\n"},
        {{"timezones", "a", "b"}, "", "\nUnexpected argument 'b' for the command 'timezones'\n"},
    };
    for (const Case& c : cases) {
        const CtlRun r = ctl(c.args);
        // The arguments are added to each failure, since the line number is the same for every
        // case.
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    EXPECT_EQ(fake->connections(), 0);
}

TEST_F(JqBinary, SuspendWaitsForTheQueue)
{
    // "OK" only ends the call that asks for the suspension. Whether the queue is suspended is
    // learned from the questions that follow, here answered no, no and yes in this order.
    fake->answer(QStringLiteral("jq.suspend_queue"), Reply::with_result(QStringLiteral("OK")));
    fake->answer(QStringLiteral("jq.is_queue_suspended"),
                 {Reply::with_result(false), Reply::with_result(false), Reply::with_result(true)});
    const CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("nightly")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The waiting line appears because the first question was answered with false. When the first
    // answer is true, as in SuspendAndActivateSelectors, the line is left out.
    EXPECT_EQ(r.out, "Waiting for the queue to be suspended...\n\nQueue with the name 'nightly' suspended.\n");
    const QList<FakeOrreryd::Request> requests = fake->requests();
    // An ASSERT, since the lines below index up to requests[3] and would read past the end of a
    // shorter list.
    ASSERT_EQ(requests.size(), 4);
    const char* params = R"({"queue":{"name":"nightly"}})";
    EXPECT_EQ(sent(), request(1, "jq.suspend_queue", params) + request(2, "jq.is_queue_suspended", params) +
                          request(3, "jq.is_queue_suspended", params) + request(4, "jq.is_queue_suspended", params));
    // The command's question, then the wait's: the first at once, the next a second later.
    EXPECT_LT(requests[2].ms - requests[1].ms, TestTime::scaled(900));
    // The bound lies 50 ms under the full second to allow for inexact timing. It is not scaled
    // like the upper bound before it, as a longer gap can't break a lower limit.
    EXPECT_GE(requests[3].ms - requests[2].ms, 950);
}

TEST_F(JqBinary, SuspendAndActivateSelectors)
{
    // A reply without any "result" must be enough for the suspension; the other methods here
    // answer with one. The two questions are answered true at once, so no waiting line is expected
    // in any case.
    fake->answer(QStringLiteral("jq.suspend_queue"), Reply::bare());
    fake->answer(QStringLiteral("jq.suspend_queues"), Reply::with_result(QStringLiteral("OK")));
    fake->answer(QStringLiteral("jq.activate_queue"), Reply::with_result(QStringLiteral("OK")));
    fake->answer(QStringLiteral("jq.activate_queues"), Reply::with_result(QStringLiteral("OK")));
    fake->answer(QStringLiteral("jq.is_queue_suspended"), Reply::with_result(true));
    fake->answer(QStringLiteral("jq.are_queues_suspended"), Reply::with_result(true));
    // The requests are a std::string and not a literal, as request() builds them when the table is
    // set up.
    struct Case {
        QStringList args;
        const char* out;
        std::string requests;
    };
    // A suspension makes two requests, the change and one question; an activation makes one and is
    // not followed up. A bare "0" is the queue ID 0, while "name:0" is a queue called "0", and
    // this shows both in the message and in the type sent. Without a QUEUE the params are left out
    // and the message speaks of the default queue.
    const Case cases[] = {
        {{"queue", "suspend"}, "\nDefault queue suspended.\n", request(1, "jq.suspend_queue") + request(2, "jq.is_queue_suspended")},
        {{"queue", "suspend", "0"}, "\nQueue with the ID 0 suspended.\n",
         request(1, "jq.suspend_queue", R"({"queue":{"id":0}})") + request(2, "jq.is_queue_suspended", R"({"queue":{"id":0}})")},
        {{"queue", "suspend", "name:0"}, "\nQueue with the name '0' suspended.\n",
         request(1, "jq.suspend_queue", R"({"queue":{"name":"0"}})") + request(2, "jq.is_queue_suspended", R"({"queue":{"name":"0"}})")},
        {{"queue", "suspend", "--all-queues"}, "\nAll queues suspended.\n", request(1, "jq.suspend_queues") + request(2, "jq.are_queues_suspended")},
        {{"queue", "activate"}, "\nDefault queue activated.\n", request(1, "jq.activate_queue")},
        {{"queue", "resume", "main"}, "\nQueue with the name 'main' activated.\n", request(1, "jq.activate_queue", R"({"queue":{"name":"main"}})")},
        {{"queue", "activate", "-a"}, "\nAll queues activated.\n", request(1, "jq.activate_queues")},
    };
    for (const Case& c : cases) {
        // The log holds the requests of the earlier cases too, so its length is noted here and
        // only what follows it is compared with this case.
        const QByteArray before = fake->rpc_log();
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(fake->rpc_log().mid(before.size()).toStdString(), c.requests) << c.args.join(' ').toStdString();
    }

    // "--all-queues" before a name: the name fails as a subcommand, and nothing is suspended.
    const QByteArray before = fake->rpc_log();
    // The order matters: "main --all-queues" is refused as two exclusive options, because a word
    // right after "suspend" is its QUEUE. After a flag the same word is read as the next
    // subcommand, so the error is a different one.
    const CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("-a"), QStringLiteral("main")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid subcommand 'main' for command 'queue'\n");
    EXPECT_EQ(fake->rpc_log(), before);
}

// The steps share one fake but each starts a new run, so a failure in one leaves no connection
// behind for the next. An answer set again replaces the earlier one: jq.get_queues fails in the
// first step and succeeds further down.
TEST_F(JqBinary, DaemonFailures)
{
    fake->answer(QStringLiteral("jq.get_queues"), Reply::error(QStringLiteral("Not authorized")));
    CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nNot authorized\n");

    // A silent daemon: a read gives up after its second.
    fake->answer(QStringLiteral("jq.get_queue"), Reply::silent());
    r = ctl({QStringLiteral("queue"), QStringLiteral("print")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nTimed out waiting for the Orrery daemon\n");
    // Only a lower limit, a little under the second: it shows that the program did wait and did
    // not give up at once.
    EXPECT_GE(r.ms, 900);

    // A suspension that the daemon confirms after 2 s succeeds.
    fake->answer(QStringLiteral("jq.suspend_queues"), Reply::with_result(QStringLiteral("OK")).late(2000));
    fake->answer(QStringLiteral("jq.are_queues_suspended"), Reply::with_result(true));
    // The reply comes after 2 s, twice the time at which the read above gave up, so this passes
    // only if a changing call has a longer limit. The question after it is answered true at once,
    // hence no waiting line.
    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("-a")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nAll queues suspended.\n");

    // The wait fails after its waiting line.
    fake->answer(QStringLiteral("jq.suspend_queue"), Reply::with_result(QStringLiteral("OK")));
    fake->answer(QStringLiteral("jq.is_queue_suspended"), {Reply::with_result(false), Reply::error(QStringLiteral("Database error"))});
    // The first question gets false, which prints the waiting line, and the second one gets the
    // error. What was already printed stays on standard output, and the error goes to the other
    // stream with status 1.
    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Waiting for the queue to be suspended...\n");
    EXPECT_EQ(r.err, "\nDatabase error\n");

    // A notification before the reply is passed over.
    fake->answer(QStringLiteral("jq.get_queues"),
                 Reply::with_result(json(QUEUES)).event_before(FakeOrreryd::event(QStringLiteral("mon.issue"))));
    // The event arrives while the program waits for its reply. Taken for the reply, it would end
    // in an error or an empty table.
    r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, LIST_OUTPUT);

    // A reply that is no JSON.
    fake->answer(QStringLiteral("jq.activate_queue"), Reply::not_json());
    r = ctl({QStringLiteral("queue"), QStringLiteral("activate")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nFailed to parse response from Orrery daemon\n");
}

TEST_F(JqBinary, DaemonStopped)
{
    // The path has to be copied before the reset, since fake is null afterwards. For the same
    // reason the run below can't go through ctl(), which reads the path from fake.
    const QString config = fake->config_path();
    fake.reset();
    const CtlRun r = FakeOrreryd::run_ctl(config, {QStringLiteral("jobqueue"), QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The system's reason for the failure stands between the two texts and may vary, so only the
    // start and the end are compared.
    EXPECT_TRUE(r.err.starts_with("\nFailed to connect to the Orrery daemon: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nIs the Orrery daemon running?\n")) << r.err;
    EXPECT_LT(r.ms, TestTime::scaled(3000));
}

TEST_F(JqBinary, Timezones)
{
    fake->answer(QStringLiteral("jq.info"),
                 Reply::with_result(json(R"({"enums":{"timezones":["UTC","America/New_York","Europe/Berlin",
                                         "Europe/Tallinn","Asia/Tokyo","Bad\u001bZone"]}})")));
    struct Case {
        QStringList args;
        int status;
        const char* out;
        const char* err;
    };
    // The filter matches any part of a name and ignores case: "in" finds Berlin and Tallinn, and
    // "york" finds America/New_York. A "--" with nothing after it starts nothing, while one
    // followed by "timezones" starts a second listing with its own filter. A filter without a
    // match is an error with status 1, not an empty success.
    const Case cases[] = {
        {{"timezones"}, 0, "UTC\nAmerica/New_York\nEurope/Berlin\nEurope/Tallinn\nAsia/Tokyo\nBad\\x1bZone\n", ""},
        {{"timezones", "EUROPE"}, 0, "Europe/Berlin\nEurope/Tallinn\n", ""},
        {{"timezone", "york"}, 0, "America/New_York\n", ""},
        {{"timezones", "--"}, 0, "UTC\nAmerica/New_York\nEurope/Berlin\nEurope/Tallinn\nAsia/Tokyo\nBad\\x1bZone\n", ""},
        {{"timezones", "in", "--", "timezones", "tokyo"}, 0, "Europe/Berlin\nEurope/Tallinn\nAsia/Tokyo\n", ""},
        {{"timezones", "mars"}, 1, "", "No timezone identifiers match 'mars'\n"},
    };
    for (const Case& c : cases) {
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
    }
    // The list is taken from the "enums" section, and only that section is asked for. The first
    // request stands for all the runs, whose requests differ in no way by filter, as the filtering
    // is done by the program.
    EXPECT_EQ(fake->requests().constFirst().bytes.toStdString(), request(1, "jq.info", R"({"sections":["enums"]})"));

    // An empty list from the daemon is told apart from a filter that matches nothing: it has its
    // own message, which unlike the other one begins with an empty line.
    fake->answer(QStringLiteral("jq.info"), Reply::with_result(json(R"({"enums":{"timezones":[]}})")));
    const CtlRun r = ctl({QStringLiteral("timezones")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nThe Orrery daemon reported no timezone identifiers\n");
}

// Help is printed without the daemon, which the connection count at the end checks for all the
// runs at once. Short texts are compared whole and long ones by their start or by single pieces,
// so that other parts of them can change freely.
TEST_F(JqBinary, HelpTexts)
{
    CtlRun r = ctl({QStringLiteral("queue")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nManages Orrery Job Queue queues.\n\nUSAGE:\n  orreryctl jobqueue queue SUBCOMMAND [FLAGS]\n\nSUBCOMMANDS:\n"
                     "  list\n  print|show\n  suspend\n  activate|resume\n  add\n  remove|delete\n  update|modify|edit\n  export\n  import\n"
                     "\nRun 'orreryctl jobqueue queue --help' for more information.\n");

    // "--help-flags" begins directly with the flags, without the description and the usage that
    // the short help starts with.
    r = ctl({QStringLiteral("queue"), QStringLiteral("--help-flags")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nFLAGS:\n\n  -a,--all-queues\n\n    Apply the command")) << r.out;
    EXPECT_NE(r.out.find("Run 'orreryctl jobqueue timezones' to list"), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("--help")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("SUBCOMMANDS:\n\n  list\n\n    List all the queues"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  activate|resume [QUEUE] [-a,--all-queues]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  > orreryctl jobqueue queue remove 'Background Tasks' --suspend\n"), std::string::npos) << r.out;

    // After a subcommand, "-h" prints the entry of that subcommand alone, so it can be compared
    // whole.
    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("-h")});
    EXPECT_EQ(r.out, "\n  suspend [QUEUE] [-a,--all-queues]\n\n    Suspend the default queue or the specified queue.\n\n"
                     "    Suspend all queues if the '--all-queues' flag is specified.\n");

    // The retry algorithms' second line stands under the first one.
    r = ctl({QStringLiteral("queue"), QStringLiteral("add"), QStringLiteral("-h")});
    // The options stand under the first one, 11 columns in, which is the length of "  add NAME ".
    // The wrapped algorithms stand 18 further, the length of "[--job-retry-algo ", which makes 29.
    EXPECT_EQ(r.out, "\n  add NAME [-y,--yes]\n           [-s,--suspended]\n           [-p,--priority urgent|high|normal|low]\n"
                     "           [--retry-mode blocking|reschedule]\n           [--job-type http|cli]\n"
                     "           [--job-priority urgent|high|normal|low]\n           [--job-timeout <seconds>]\n"
                     "           [--job-timezone <timezone>]\n           [--job-max-retries <count>]\n"
                     "           [--job-retry-delay <seconds>]\n"
                     "           [--job-retry-algo fixed-delay|linear-backoff|exponential-backoff|\n"
                     "                             exponential-jitter|decorrelated-jitter]\n"
                     "           [--job-max-retry-delay <seconds>]\n           [--job-http-method get|post|put]\n"
                     "           [--job-http-content-type json|url-encoded|vorn-server]\n           [--job[-no]-validate-ssl]\n"
                     "           [--job[-no]-persist]\n           [--job-persist-output yes|no|error]\n"
                     "\n    Add a new queue with the specified NAME.\n"
                     "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
                     "\n    The queue is created as active unless '--suspended' is specified, and with the\n"
                     "    default job settings unless they are overridden by the corresponding flags.\n");
    // Asked by one of its other names, the entry still lists them all in its heading.
    // "--suspended" belongs to "add" and must not show up here.
    r = ctl({QStringLiteral("queue"), QStringLiteral("edit"), QStringLiteral("-h")});
    EXPECT_TRUE(r.out.starts_with("\n  update|modify|edit QUEUE [-y,--yes]\n               [-n,--name <name>]\n"
                                  "               [-p,--priority urgent|high|normal|low]\n")) << r.out;
    EXPECT_EQ(r.out.find("--suspended"), std::string::npos) << r.out;
    for (const char* sub : {"export", "import"}) {
        r = ctl({QStringLiteral("queue"), QLatin1String(sub), QStringLiteral("-h")});
        EXPECT_TRUE(r.out.starts_with(std::string("\n  ") + sub + " [")) << r.out;
    }

    r = ctl({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nManages Orrery Job Queue queues and jobs.\n\nUSAGE:\n  orreryctl jobqueue <command> [<flags>]\n\n"
                                  "COMMANDS:\n  queue               Manage Orrery Job Queue queues\n"))
        << r.out;
    // The pieces join the last command with the closing line, so a command added after "timezones"
    // changes this text.
    EXPECT_NE(r.out.find("  timezones           List accepted timezone identifiers\n\nRun 'orreryctl jobqueue <command> --help'"),
              std::string::npos)
        << r.out;

    r = ctl({QStringLiteral("timezones"), QStringLiteral("--help")});
    EXPECT_TRUE(r.out.starts_with("\nLists the timezone identifiers this Orrery daemon accepts.\n\nUSAGE:\n"
                                  "  orreryctl jobqueue timezones [FILTER]\n\n"))
        << r.out;
    EXPECT_EQ(fake->connections(), 0);
}
