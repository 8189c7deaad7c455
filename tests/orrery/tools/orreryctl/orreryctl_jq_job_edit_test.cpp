// The real binary's job changes against the fake daemon: `job add` and `job update` from their
// flags to the params they send (or the refusal, with nothing sent), their previews and prompts,
// the single-job actions, and `job history` with its filters, time ranges and cursor paging.

#include "ctl_runner.h"
#include "jq_test_support.h"

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Runs the command-line tool as a separate process against a scripted daemon, and checks its exit
// status, both output streams and the requests the daemon recorded. SetUp() gives each RPC method
// used here except the history one a successful answer; a test that needs another outcome replaces
// a single answer, which then holds until that test ends. job() clears the recorded traffic before
// it starts the tool, so params(), methods() and the other checks describe the latest run. The
// tables pair a command line with either the params it must send or the streams of its refusal.
class JobEdit : public FakeDaemonTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, since the answers below are set on its fake.
        FakeDaemonTest::SetUp();
        fake->answer("jq.add_job", Reply::with_result(41));
        fake->answer("jq.update_job", Reply::with_result(5));
        fake->answer("jq.has_queue", Reply::with_result(true));
        // The queue's default zone (Europe/Tallinn) and the job's own zone (Asia/Tokyo) differ on
        // purpose from each other and from the tool's TZ, so a preview shows which of them it
        // used.
        fake->answer("jq.get_queue", Reply::with_result(json(R"({"id":3,"job_defaults":{"timezone":"Europe/Tallinn"}})")));
        fake->answer("jq.get_job", Reply::with_result(json(R"({"id":5,"schedule":{"cron":"0 0 * * * *","timezone":"Asia/Tokyo"}})")));
        // These methods answer with a null result, which the tool has to take as success: it
        // reports failure on an error reply, not on an empty one.
        for (const char* method : {"jq.delete_job", "jq.suspend_job", "jq.activate_job", "jq.run_now"})
            fake->answer(method, Reply::with_result(QJsonValue()));
    }

    // Prefixes the words with "jobqueue job" and runs the tool once. The input is the tool's whole
    // standard input, so the empty default means that a prompt meets the end of input at once. TZ
    // is fixed for each run, which keeps the expected Unix times independent of the machine's own
    // zone.
    CtlRun job(const QStringList& args, const std::string& input = {}, const char* tz = "Europe/Berlin")
    {
        // Without this, a check for "(none)" could find the params of an earlier run in the same
        // test.
        fake->clear_log();
        CtlOptions options;
        options.input = input;
        options.env["TZ"] = tz;
        return FakeOrreryd::run_ctl(fake->config_path(), QStringList{"jobqueue", "job"} + args, options);
    }
};

} // namespace

TEST_F(JobEdit, AddSendsWhatItsFlagsSet)
{
    // Params are compared as compact JSON text. QJsonObject keeps its keys sorted, so the expected
    // members stand in alphabetical order whatever the order of the flags. Words such as "HIGH"
    // and "Fixed-Delay" are accepted in any of these spellings and sent as typed. A time with a
    // leading plus travels as text in date_time, while an absolute one is converted: 12:00 in
    // Berlin is 10:00 UTC, 1780308000, which is 7200 seconds before the case that ends in Z.
    const Sent cases[] = {
        {{"add", "--http", "https://x/y", "-y"}, R"({"type":"http","url":"https://x/y"})"},
        {{"add", "--cli", "/s.sh", "--yes", "--name", "n", "--priority", "HIGH", "--timeout", "2147483", "--max-retries", "0",
          "--retry-delay", "0", "--retry-algo", "Fixed-Delay", "--max-retry-delay", "1", "--persist", "--persist-output", "error"},
         R"({"max_retry_count":0,"name":"n","persist":true,"persist_output":"error","priority":"HIGH","retry_delay":0,)"
         R"("retry_delay_algo":"Fixed-Delay","retry_delay_cap":1,"script":"/s.sh","timeout":2147483,"type":"cli"})"},
        {{"add", "--http", "u", "--no-persist", "--no-validate-ssl", "--method", "PUT", "--content-type", "json",
          "--raw-body", "{}", "-y"},
         R"({"http_content_type":"json","http_method":"PUT","http_raw_body":"{}","persist":false,"type":"http","url":"u","validate_ssl":false})"},
        // The last of --now, --cron and --time decides; add's --now removes a schedule.
        {{"add", "--http", "u", "--cron", "0 0 * * * *", "--now", "-y"}, R"({"type":"http","url":"u"})"},
        {{"add", "--http", "u", "--now", "-c", "0 0 * * * *", "-y"}, R"({"schedule":{"cron":"0 0 * * * *"},"type":"http","url":"u"})"},
        {{"add", "--http", "u", "-c", "0 0 * * * *", "-t", "+90", "-y"}, R"({"schedule":{"date_time":"+90"},"type":"http","url":"u"})"},
        {{"add", "--http", "u", "-t", "+1::", "-y"}, R"({"schedule":{"date_time":"+1::"},"type":"http","url":"u"})"},
        // Local time of the tool's TZ (Europe/Berlin, two hours ahead in June).
        {{"add", "--http", "u", "--time", "2026-06-01 12:00:00", "-y"}, R"({"schedule":{"unix_time":1780308000},"type":"http","url":"u"})"},
        {{"add", "--http", "u", "--time", "2026-06-01T12:00:00Z", "-y"}, R"({"schedule":{"unix_time":1780315200},"type":"http","url":"u"})"},
        // --timezone goes into the cron schedule; an empty one is null.
        {{"add", "--http", "u", "-c", "0 30 2 * * *", "-z", "America/New_York", "-y"},
         R"({"schedule":{"cron":"0 30 2 * * *","timezone":"America/New_York"},"type":"http","url":"u"})"},
        {{"add", "--http", "u", "-c", "0 30 2 * * *", "--timezone=", "-y"}, R"({"schedule":{"cron":"0 30 2 * * *","timezone":null},"type":"http","url":"u"})"},
        // HTTP-only flags before the type are the tool's to accept and the daemon's to judge.
        {{"add", "--validate-ssl", "--cli", "/s", "-y"}, R"({"script":"/s","type":"cli","validate_ssl":true})"},
        {{"add", "--env", "A=1", "--http", "u", "-y"}, R"({"env":{"A":"1"},"type":"http","url":"u"})"},
        // Key-value lists: texts for headers, query arguments and the environment.
        {{"add", "--http", "u", "--headers", R"(A=1,B="x,y",C=true,)", "-y"}, R"({"http_headers":{"A":"1","B":"x,y","C":"true"},"type":"http","url":"u"})"},
        {{"add", "--http", "u", "--http-query-args", "K==", "-y"}, R"({"http_query_args":{"K":null},"type":"http","url":"u"})"},
        {{"add", "--cli", "/s", "--env", R"(PIN=0012,"Q"=a\nb,E="",X=\"y)", "-y"},
         R"({"env":{"\"Q\"":"a\nb","E":"","PIN":"0012","X":"\"y"},"script":"/s","type":"cli"})"},
        {{"add", "--cli", "/s", "--env", "", "-y"}, R"({"env":{},"script":"/s","type":"cli"})"},
        // Body variables keep their types, numbers only in their plain form.
        {{"add", "--http", "u", "--body-vars", R"(A=1,B="x,y",C=true,D=-3,E=1.5,F=0012,G=1e3,H=1.50,I=12345678901234567890,J=false)", "-y"},
         R"({"http_body_vars":{"A":1,"B":"x,y","C":true,"D":-3,"E":1.5,"F":"0012","G":"1e3","H":"1.50","I":"12345678901234567890","J":false},"type":"http","url":"u"})"},
    };
    // Each case carries -y or --yes, so the success line is the whole output, with no preview or
    // question before it. In the body variables, a number stays a number when its plain form is
    // the text itself: 1.5 does, but 1.50 and 0012 would lose characters, and 12345678901234567890
    // is above the signed 64-bit maximum, so these stay strings.
    for (const Sent& c : cases) {
        const CtlRun r = job(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err << r.out;
        EXPECT_EQ(params("jq.add_job"), c.params) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, "\nJob added with the ID value 41\n") << c.args.join(' ').toStdString();
    }

    // A named queue must exist; it goes into the job.
    CtlRun r = job({"add", "name:7", "--cli", "/s", "-y"});
    // The "name:" prefix makes 7 a name; the bare 9 below is read as an ID, as its error message
    // shows.
    EXPECT_EQ(r.status, 0) << r.err;
    // The order matters: the queue is checked first, so a missing one stops the run before a job
    // is added.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.has_queue", "jq.add_job"}));
    EXPECT_EQ(params("jq.add_job"), R"({"queue":{"name":"7"},"script":"/s","type":"cli"})");
    fake->answer("jq.has_queue", Reply::with_result(false));
    r = job({"add", "9", "--cli", "/s", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nQueue with the ID 9 does not exist\n");
    // params() gives "(none)" for a method that was not called.
    EXPECT_EQ(params("jq.add_job"), "(none)");

    // The tool does not judge whether an absolute time has passed. It sends the 1 that this date
    // stands for, and the daemon's message is printed as it came, on standard error.
    fake->answer("jq.add_job", Reply::error("Invalid schedule 'unix_time' element value '1'; it is in the past", -32602));
    r = job({"add", "--cli", "/s", "-t", "1970-01-01T00:00:01Z", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nInvalid schedule 'unix_time' element value '1'; it is in the past\n");
}

TEST_F(JobEdit, RefusalsSendNothing)
{
    // Each entry holds the arguments, then the expected standard output, then standard error. A
    // bad value for most options is reported on the former, while a missing value, an unknown
    // flag, a bad identifier or a bad time zone goes to the latter. A word that starts with a dash
    // is not taken as a value, so "--timeout -5" lacks one instead of having a wrong one. Aliases
    // are reported under the main name: "--method" becomes '--http-method'. The limits show as
    // pairs: a timeout of 2147483 is accepted above and 2147484 refused here.
    const Refused cases[] = {
        {{"add", "-y"}, "", "\nJob type must be specified using the '--cli' or '--http' flag\n"},
        {{"add", "--name", "x", "-y"}, "", "\nJob type must be specified using the '--cli' or '--http' flag\n"},
        {{"add", "id:x", "--cli", "/s"}, "", "\nInvalid queue identifier 'id:x'\n"},
        {{"add", "--cli", "/s", "-x"}, "", "\nInvalid flag '-x' for the subcommand 'add'\n"},
        {{"add", "--cli"}, "", "\nOption '--cli' requires a value\n"},
        {{"add", "--cli", "/s", "--timeout", "2147484"}, "\nInvalid timeout value '2147484'\n", ""},
        {{"add", "--cli", "/s", "--timeout", "0"}, "\nInvalid timeout value '0'\n", ""},
        {{"add", "--cli", "/s", "--timeout", "-5"}, "", "\nOption '--timeout' requires a value\n"},
        // Joined, the tool's splitting makes it the next argument too.
        {{"add", "--cli", "/s", "--max-retries=-1"}, "", "\nOption '--max-retries' requires a value\n"},
        {{"add", "--cli", "/s", "--max-retries", "x"}, "\nInvalid max retries value 'x'\n", ""},
        {{"add", "--cli", "/s", "--retry-delay", "2147484"}, "\nInvalid retry delay value '2147484'\n", ""},
        {{"add", "--cli", "/s", "--max-retry-delay", "0"}, "\nInvalid max retry delay value '0'\n", ""},
        {{"add", "--cli", "/s", "--priority", "highest"}, "\nInvalid job priority value 'highest'\n", ""},
        {{"add", "--cli", "/s", "--retry-algo", "random"}, "\nInvalid retry delay algorithm value 'random'\n", ""},
        {{"add", "--cli", "/s", "--persist-output", "maybe"}, "\nInvalid persist output value 'maybe'\n", ""},
        {{"add", "--http", "u", "--method", "delete"}, "\nInvalid HTTP method value 'delete'\n", ""},
        {{"add", "--http", "u", "--http-content-type", "xml"}, "\nInvalid HTTP content type value 'xml'\n", ""},
        {{"add", "--cli", "/s", "--validate-ssl"}, "\nOption '--validate-ssl' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--no-validate-ssl"}, "\nOption '--no-validate-ssl' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--method", "get"}, "\nOption '--http-method' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--content-type", "json"}, "\nOption '--http-content-type' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--raw-body", "b"}, "\nOption '--http-raw-body' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--headers", "A=1"}, "\nOption '--http-headers' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--query-args", "A=1"}, "\nOption '--http-query-args' is only valid for HTTP jobs\n", ""},
        {{"add", "--cli", "/s", "--body-vars", "A=1"}, "\nOption '--http-body-vars' is only valid for HTTP jobs\n", ""},
        {{"add", "--http", "u", "--env", "A=1"}, "\nOption '--env' is only valid for CLI jobs\n", ""},
        {{"add", "--http", "u", "--headers", "K="}, "\nInvalid HTTP headers value 'K='\n", ""},
        {{"add", "--http", "u", "--headers", "A=\"x"}, "\nInvalid HTTP headers value 'A=\"x'\n", ""},
        {{"add", "--http", "u", "--query-args", "A"}, "\nInvalid HTTP query args value 'A'\n", ""},
        {{"add", "--http", "u", "--body-vars", "A=1=2"}, "\nInvalid HTTP body vars value 'A=1=2'\n", ""},
        {{"add", "--cli", "/s", "--env", "A=x\\"}, "\nInvalid env value 'A=x\\'\n", ""},
        {{"add", "--cli", "/s", "--cron", "61 * * * * *"}, "\nInvalid cron expression '61 * * * * *': ", ""},
        {{"add", "--cli", "/s", "--cron", "0 0 0 30 2 *"}, "\nInvalid cron expression '0 0 0 30 2 *': ", ""},
        {{"add", "--cli", "/s", "-t", "+1:2:3:4"}, "\nInvalid date/time value '+1:2:3:4'\n", ""},
        {{"add", "--cli", "/s", "-t", "+x"}, "\nInvalid date/time value '+x'\n", ""},
        {{"add", "--cli", "/s", "-t", "+"}, "\nInvalid date/time value '+'\n", ""},
        {{"add", "--cli", "/s", "-t", "+4294967296"}, "\nInvalid date/time value '+4294967296'\n", ""},
        {{"add", "--cli", "/s", "-t", "tomorrow"}, "\nInvalid date/time value 'tomorrow'\n", ""},
        {{"add", "--cli", "/s", "-z", "Mars/Olympus"}, "",
         "\nInvalid timezone value 'Mars/Olympus'\nRun 'orreryctl jobqueue timezones' to list the accepted identifiers\n"},
        {{"add", "--cli", "/s", "-z", "UTC"}, "", "\nThe '--timezone' flag requires a cron schedule ('--cron')\n"},
        {{"add", "--cli", "/s", "-c", "0 * * * * *", "-t", "+5", "-z", "UTC"}, "", "\nThe '--timezone' flag requires a cron schedule ('--cron')\n"},
        {{"update"}, "", ""},
        {{"update", "--", "-y"}, "", "\nSubcommand 'update' requires a job ID value\n"},
        {{"update", "-4", "--name", "x"}, "", "\nSubcommand 'update' requires a job ID value\n"},
        {{"update", "0", "--name", "x"}, "", "\nInvalid job ID value '0'\n"},
        {{"edit", "12abc", "--name", "x"}, "", "\nInvalid job ID value '12abc'\n"},
        {{"update", "5", "--yes", "-u"}, "", "\nNo changes specified for the job with ID 5\n"},
        {{"modify", "5", "--now", "-z", "UTC"}, "", "\nThe '--timezone' flag requires a cron schedule ('--cron')\n"},
        {{"update", "5", "--bogus"}, "", "\nInvalid flag '--bogus' for the subcommand 'update'\n"},
    };
    for (const Refused& c : cases) {
        const CtlRun r = job(c.args);
        // The lone "update" is the one entry with a single word. It prints help and succeeds, so
        // its status differs and its text is not compared.
        const bool help = c.args.size() == 1;
        EXPECT_EQ(r.status, help ? 0 : 1) << c.args.join(' ').toStdString();
        // A prefix is enough here because the cron refusals go on with a reason after the colon,
        // which the table leaves open. That covers both a field out of range (61) and a date that
        // never comes (30 February).
        EXPECT_TRUE(r.out.starts_with(c.out)) << c.args.join(' ').toStdString() << "\n" << r.out;
        if (!help) {
            // An empty prefix matches any text, so this line is what makes sure that a case
            // expecting nothing on standard output really printed nothing.
            EXPECT_EQ(r.out.empty(), *c.out == '\0') << c.args.join(' ').toStdString() << "\n" << r.out;
        }
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        // Stricter than counting requests: the tool must refuse the line before it even connects.
        // That also holds for the entries without -y, which therefore fail before any prompt.
        EXPECT_EQ(fake->connections(), 0) << c.args.join(' ').toStdString();
    }
}

TEST_F(JobEdit, UpdateSendsOnlyItsChanges)
{
    // An update names the job and the members that change. A zone may come without a cron
    // expression here, unlike for add, since the job can already have one. "--now" has to send
    // "+0": leaving the schedule out, as add does, would mean no change to it.
    const Sent cases[] = {
        {{"update", "5", "--timezone=", "-y"}, R"({"id":5,"schedule":{"timezone":null}})"},
        {{"update", "5", "-z", "Europe/Tallinn", "-y"}, R"({"id":5,"schedule":{"timezone":"Europe/Tallinn"}})"},
        {{"update", "5", "--now", "-y"}, R"({"id":5,"schedule":{"date_time":"+0"}})"},
        {{"edit", "5", "--name", "x", "--priority", "low", "-y"}, R"({"id":5,"name":"x","priority":"low"})"},
        {{"update", "5", "--http", "https://new", "-y"}, R"({"id":5,"type":"http","url":"https://new"})"},
    };
    for (const Sent& c : cases) {
        const CtlRun r = job(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(r.out, "\nJob with the ID value 5 updated\n");
        EXPECT_EQ(params("jq.update_job"), c.params) << c.args.join(' ').toStdString();
        // The exact list also proves that the job was not fetched first.
        EXPECT_EQ(fake->methods(), QStringList{"jq.update_job"}) << c.args.join(' ').toStdString();
    }
}

TEST_F(JobEdit, PreviewsAndPrompts)
{
    // Add asks with the default yes: Enter adds, "n" and the end of input keep it out.
    CtlRun r = job({"add", "--http", "https://x", "--headers", "Authorization=Bearer abc,X-A=1"}, "\n");
    // The single newline in the input is a bare Enter, which takes the capital letter's answer.
    EXPECT_EQ(r.status, 0) << r.err;
    // With no schedule the preview says "now". The prompt ends without a newline and the typed one
    // is not echoed into the captured output, so the line break before "Job added" is the success
    // message's own.
    EXPECT_EQ(r.out, "\nDETAILS:\n\ttime:\t\tnow\n\ttype:\t\thttp\n\turl:\t\thttps://x\n"
                     "\thttp headers:\t\"Authorization\": \"***\"\n\t\t\t\"X-A\": \"1\"\n"
                     "\nAdd the job to the default queue? [Y/n]: \nJob added with the ID value 41\n");
    // Only the preview is masked.
    EXPECT_EQ(params("jq.add_job"), R"({"http_headers":{"Authorization":"Bearer abc","X-A":"1"},"type":"http","url":"https://x"})");
    // An empty input must not count as Enter: at the end of input nobody has agreed, although the
    // default is yes.
    for (const char* answer : {"n\n", ""}) {
        r = job({"add", "--cli", "/s"}, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("\nAdd the job to the default queue? [Y/n]: ")) << r.out;
        EXPECT_EQ(params("jq.add_job"), "(none)");
    }

    // A cron job without its own zone shows its queue's default zone, read for the preview.
    r = job({"add", "q1", "--cli", "/s", "--env", "DB_PASSWORD=pw,HOME=/root", "-c", "0 0 12 * * *"}, "y\n", "UTC");
    EXPECT_EQ(r.status, 0) << r.err;
    // The zone lookup comes between the queue check and the add, and happens for the preview's
    // sake.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.has_queue", "jq.get_queue", "jq.add_job"}));
    // TZ is UTC in this run, so Europe/Tallinn can only come from the queue's defaults. The match
    // ends at the indentation of the line that follows, whose text is not compared.
    EXPECT_NE(r.out.find("\tcron:\t\t0 0 12 * * * (Europe/Tallinn)\n\t\t\t"), std::string::npos) << r.out;
    // DB_PASSWORD is hidden and HOME is shown, so masking goes by the variable's name and not by
    // the whole list.
    EXPECT_NE(r.out.find("\tenv:\t\t\"DB_PASSWORD\": \"***\"\n\t\t\t\"HOME\": \"/root\"\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nAdd the job to the queue with name 'q1'? [Y/n]: \nJob added with the ID value 41\n")) << r.out;
    // A lookup that fails leaves the zone inherited.
    fake->answer("jq.get_queue", Reply::error("Database error", -32603));
    // The queue is not named, so there is no existence check to fail, and a failed lookup must not
    // stop the add.
    r = job({"add", "--cli", "/s", "-c", "0 0 12 * * *"}, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // "type:" follows directly: without a known zone the extra line under the cron expression is
    // left out.
    EXPECT_NE(r.out.find("\tcron:\t\t0 0 12 * * * (<inherited>)\n\ttype:"), std::string::npos) << r.out;

    // Update shows only the changes, with the job's own zone, and asks with the default yes.
    r = job({"update", "5", "-c", "0 0 6 * * *"}, "\n", "UTC");
    EXPECT_EQ(r.status, 0) << r.err;
    // The zone is taken from the job itself. The queue's lookup still answers with an error from
    // above, but it is not asked.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.get_job", "jq.update_job"}));
    EXPECT_TRUE(r.out.starts_with("\nDETAILS:\n\tid:\t\t5\n\tcron:\t\t0 0 6 * * * (Asia/Tokyo)\n\t\t\t")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nUpdate the job with ID value 5? [Y/n]: \nJob with the ID value 5 updated\n")) << r.out;
    r = job({"update", "5", "--name", "x"}, "no\n");
    EXPECT_EQ(r.status, 1);
    // The job may be read for a preview, but a refused update must not be sent.
    EXPECT_EQ(params("jq.update_job"), "(none)");

    // --yes: no preview, no question, no lookup.
    r = job({"update", "5", "-c", "0 0 6 * * *", "--yes"});
    // The same cron change as above, now without the lookup: the job's zone matters to the preview
    // alone, so the update does not depend on it.
    EXPECT_EQ(r.out, "\nJob with the ID value 5 updated\n");
    EXPECT_EQ(fake->methods(), QStringList{"jq.update_job"});
}

TEST_F(JobEdit, ActionsOnOneJob)
{
    // One command line carries four actions, each of which takes its own ID and leaves the rest to
    // the next. "resume" and "activate" are the same action, and "--" closes the arguments of the
    // one before it.
    CtlRun r = job({"suspend", "5", "resume", "5", "--", "activate", "6", "run", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nJob with the ID value 5 suspended\n\nJob with the ID value 5 resumed\n"
                     "\nJob with the ID value 6 resumed\n\nJob with the ID value 7 is running now\n");
    // The raw log pins what params() cannot show: the order of the requests, their rising IDs
    // within a single run, and that each action sent exactly one.
    EXPECT_EQ(fake->rpc_log().toStdString(),
              R"({"id":1,"method":"jq.suspend_job","params":{"id":5}})" "\n\n"
              R"({"id":2,"method":"jq.activate_job","params":{"id":5}})" "\n\n"
              R"({"id":3,"method":"jq.activate_job","params":{"id":6}})" "\n\n"
              R"({"id":4,"method":"jq.run_now","params":{"id":7}})" "\n\n");

    // A flag after the ID goes back to the dispatch, which refuses the line: the job does not run.
    r = job({"run", "5", "--utc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid subcommand '--utc' for command 'job'\n");
    // The ID was complete when the stray flag was met, so the action has to wait until the word
    // after it has been looked at.
    EXPECT_EQ(fake->rpc_log(), QByteArray());

    // Remove asks with the default no.
    for (const char* answer : {"\n", "", "n\n"}) {
        // Enter, the end of input and a plain "n" all have to keep the job, the reverse of the add
        // prompt, where Enter agrees.
        r = job({"remove", "5"}, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\nRemove the job with ID 5? [y/N]: ");
        // Whether the tool has connected by the time it asks is left open. If it has, the daemon
        // must still not have received a delete request.
        EXPECT_EQ(fake->connections() > 0 ? params("jq.delete_job") : "(none)", "(none)");
    }
    r = job({"delete", "5"}, "yes\n");
    EXPECT_EQ(r.status, 0);
    // "delete" is an alias, and both the question and the result speak of removing.
    EXPECT_EQ(r.out, "\nRemove the job with ID 5? [y/N]: \nJob with the ID 5 removed\n");
    r = job({"remove", "5", "-y"});
    EXPECT_EQ(r.out, "\nJob with the ID 5 removed\n");
    EXPECT_EQ(params("jq.delete_job"), R"({"id":5})");

    // "-4" looks like a flag, so the ID counts as missing, while "0" and "1.5" are read as values
    // and refused as such. An alias is again reported under its main name, 'remove' for "delete".
    const Refused refusals[] = {
        {{"remove", "5", "--utc"}, "", "\nInvalid flag '--utc' for the subcommand 'remove'\n"},
        {{"activate", "0"}, "", "\nInvalid job ID value '0'\n"},
        {{"suspend", "1.5"}, "", "\nInvalid job ID value '1.5'\n"},
        {{"run", "-4"}, "", "\nSubcommand 'run' requires a job ID value\n"},
        {{"delete", "--"}, "", "\nSubcommand 'remove' requires a job ID value\n"},
    };
    for (const Refused& c : refusals) {
        r = job(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        // Requests are counted here and not connections, so a run that connects but sends nothing
        // would pass too.
        EXPECT_EQ(fake->requests().size(), 0) << c.args.join(' ').toStdString();
    }

    // An error reply from the daemon ends the run with status 1 and its message on standard error.
    fake->answer("jq.suspend_job", Reply::error("No job with ID 9", -32603));
    r = job({"suspend", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nNo job with ID 9\n");
}

TEST_F(JobEdit, HistoryFiltersAndPaging)
{
    QJsonArray runs;
    // Completion times of 60 and 120 seconds give 00:01:00 and 00:02:00 in the listing below.
    for (int i = 1; i <= 2; ++i)
        runs.append(QJsonObject{{"id", i}, {"job_id", 12}, {"status", "completed"}, {"completion_time_sec", 60 * i}});
    fake->answer("jq.get_job_history", Reply::with_result(QJsonObject{{"tasks", runs}, {"next_cursor", "AQAAAAAAAAACAAAAAAAAAA"}}));

    // The bare command sends no count, but with any further word, even "--", it is 50. Without a
    // choice the filter is queue 0, and -a or a job ID takes it away. Status flags keep their
    // order and repeats, and --completed is sent as "succeeded". Both range ends are inclusive:
    // "-T 12:30" becomes 12:30:59 (1774780259). A whole day runs to the second before the next
    // local midnight, so 29 March spans 82800 seconds and 25 October 90000; adding a fixed 86400
    // would miss both.
    const Sent cases[] = {
        {{"history"}, R"({"cursor":"","filter":{"queue":0}})"},
        {{"history", "--"}, R"({"count":50,"cursor":"","filter":{"queue":0}})"},
        {{"history", "-a"}, R"({"count":50,"cursor":""})"},
        {{"history", "-a", "-t", "--completed", "--failed", "--completed"}, R"({"count":50,"cursor":"","filter":{"status":["succeeded","failed","succeeded"]}})"},
        {{"history", "main", "--deleted", "--unknown", "--limit", "999"}, R"({"count":999,"cursor":"","filter":{"queue":{"name":"main"},"status":["deleted","unknown"]}})"},
        {{"history", "-j", "12", "--limit", "1", "-j", "13"}, R"({"count":1,"cursor":"","filter":{"job_id":13}})"},
        {{"history", "id:3", "--cursor", "cAQAAAAAAAAACAAAAAAAAAA"}, R"({"count":50,"cursor":"AQAAAAAAAAACAAAAAAAAAA","filter":{"queue":{"id":3}}})"},
        {{"history", "--cursor=AQAAAAAAAAA"}, R"({"count":50,"cursor":"AQAAAAAAAAA","filter":{"queue":0}})"},
        // Local time of Europe/Berlin; -T ends at the second, the minute or the whole day.
        {{"history", "-F", "2026-03-29 12:30", "-T", "2026-03-29 12:30:15"}, R"({"count":50,"cursor":"","filter":{"queue":0,"time_from":1774780200,"time_to":1774780215}})"},
        {{"history", "-T", "2026-03-29T12:30", "-a"}, R"({"count":50,"cursor":"","filter":{"time_to":1774780259}})"},
        // The 23-hour day of the spring change, and the 25-hour day of the autumn one.
        {{"history", "-T", "2026-03-29", "-a"}, R"({"count":50,"cursor":"","filter":{"time_to":1774821599}})"},
        {{"history", "-D", "2026-03-29", "-a"}, R"({"count":50,"cursor":"","filter":{"time_from":1774738800,"time_to":1774821599}})"},
        {{"history", "--date", "2026-10-25", "-a"}, R"({"count":50,"cursor":"","filter":{"time_from":1792879200,"time_to":1792969199}})"},
        {{"history", "-F", "2026-03-29T10:30:00Z", "-a"}, R"({"count":50,"cursor":"","filter":{"time_from":1774780200}})"},
    };
    for (const Sent& c : cases) {
        const CtlRun r = job(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(params("jq.get_job_history"), c.params) << c.args.join(' ').toStdString();
    }

    CtlRun r = job({"history", "-u"});
    // The first column joins the job's ID and the run's ID, so 12:1 is run 1 of job 12. The queue
    // and name stay blank because the answer has neither.
    EXPECT_EQ(r.out, "\nHISTORY:\n       job ID         name              queue             status               time\n"
                     "        12:1                                              completed            1970-01-01 00:01:00Z\n"
                     "        12:2                                              completed            1970-01-01 00:02:00Z\n");
    // The cursor goes to standard error, which keeps the listing on standard output free of it. It
    // is printed with a leading "c" that is not part of the daemon's value; --cursor takes the
    // word in this form and strips the letter, as the table above shows.
    EXPECT_EQ(r.err, "next cursor: cAQAAAAAAAAACAAAAAAAAAA\n");
    // A short last page: no cursor.
    fake->answer("jq.get_job_history", Reply::with_result(QJsonObject{{"tasks", runs}, {"next_cursor", QJsonValue()}}));
    r = job({"history"});
    // The runs are the same as before, so it is the null next_cursor that silences the line, not
    // the length of the page.
    EXPECT_EQ(r.err, "");

    // The limit runs from 1 to 999. 4294967297 is 2^32 + 1 and would turn into a valid 1 if it
    // were narrowed to 32 bits before the check. -D sets both ends of the range, so it clashes
    // with -F as well as with -T. A reversed range is refused in either order of the flags, so the
    // ends have to be compared whichever comes last. A cursor of just "c" is empty once its prefix
    // is gone.
    const Refused refusals[] = {
        {{"history", "id:x"}, "", "\nInvalid queue identifier 'id:x'\n"},
        {{"history", "-x"}, "", "\nInvalid flag '-x' for the subcommand 'history'\n"},
        {{"history", "-j"}, "", "\nOption '--job' requires a value\n"},
        {{"history", "-j", "0"}, "", "\nInvalid job ID value '0'\n"},
        {{"history", "--limit", "0"}, "", "\nInvalid limit value '0'\n"},
        {{"history", "--limit", "1000"}, "", "\nInvalid limit value '1000'\n"},
        {{"history", "--limit", "4294967297"}, "", "\nInvalid limit value '4294967297'\n"},
        {{"history", "--cursor"}, "", "\nOption '--cursor' requires a value\n"},
        {{"history", "--cursor", "c"}, "", "\nEmpty cursor value\n"},
        {{"history", "--cursor", "-u"}, "", "\nInvalid cursor value\n"},
        {{"history", "--cursor", "cAQAAAAAAAAAC"}, "", "\nInvalid cursor value\n"},
        {{"history", "-F", "yesterday"}, "", "\nInvalid time value 'yesterday'\n"},
        {{"history", "-T", "2026-13-01"}, "", "\nInvalid time value '2026-13-01'\n"},
        {{"history", "-D", "2026-03-29 10:00"}, "", "\nInvalid date value '2026-03-29 10:00'\n"},
        {{"history", "-F", "2026-03-01", "-F", "2026-03-02"}, "", "\nDuplicate time range\n"},
        {{"history", "-F", "2026-03-01", "-D", "2026-03-02"}, "", "\nDuplicate time range\n"},
        {{"history", "-D", "2026-03-01", "-T", "2026-03-02"}, "", "\nDuplicate time range\n"},
        {{"history", "-F", "2026-03-02", "-T", "2026-03-01"}, "", "\nInvalid time range\n"},
        {{"history", "-T", "2026-03-01", "-F", "2026-03-02"}, "", "\nInvalid time range\n"},
        {{"history", "main", "-a"}, "", "\nFlags '--all-queues' and 'QUEUE' are mutually exclusive\n"},
        {{"history", "main", "-j", "3"}, "", "\nFlags '--job' and 'QUEUE' are mutually exclusive\n"},
        {{"history", "-a", "-j", "3"}, "", "\nFlags '--all-queues' and '--job' are mutually exclusive\n"},
    };
    for (const Refused& c : refusals) {
        r = job(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        // The filters, the range and the cursor are all judged before anything is sent to the
        // daemon.
        EXPECT_EQ(fake->requests().size(), 0) << c.args.join(' ').toStdString();
    }

    // "-j" then a queue name: the name goes back to the dispatch.
    r = job({"history", "-j", "3", "main"});
    // The order of the words matters: "main -j 3" above is a clash of two choices, but here the
    // queue comes after a flag and is no longer taken as an argument of history.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nInvalid subcommand 'main' for command 'job'\n");
    fake->answer("jq.get_job_history", Reply::error("Invalid 'count' value '5000'", -32602));
    r = job({"history"});
    // The heading is not printed before the answer is known, so a failed request leaves standard
    // output empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid 'count' value '5000'\n");
}
