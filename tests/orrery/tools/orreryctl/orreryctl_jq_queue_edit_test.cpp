// The real binary's queue changes against the fake daemon: `queue add`, `update` and `remove` from
// their flags to the params they send (or the refusal, with nothing sent), their previews and
// prompts, and the removal that suspends and waits first.

#include "ctl_runner.h"
#include "jq_test_support.h"

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Runs the real tool's `jobqueue queue` commands against a scripted daemon and compares the exit
// status, both output streams and the recorded requests. SetUp gives the queue methods answers
// that let a command succeed, and a test replaces an answer by setting the same method again,
// which then holds for its later runs. The helper queue() clears the log before each run, so
// methods(), params() and requests() speak of the last command only. Because answers carry over
// between runs but the log does not, the order of the blocks inside a test matters.
class QueueEdit : public FakeDaemonTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the answers below are stored in `fake`.
        FakeDaemonTest::SetUp();
        // The 8 is the new queue's ID, and the success line of `add` must print it. The `update`
        // line names the queue as the caller gave it, so the 8 in its reply never shows in the
        // output.
        fake->answer("jq.add_queue", Reply::with_result(8));
        fake->answer("jq.update_queue", Reply::with_result(8));
        fake->answer("jq.delete_queue", Reply::with_result(QJsonValue()));
        fake->answer("jq.suspend_queue", Reply::with_result(QJsonValue()));
        // Suspended at the first question, so a removal with --suspend passes without a waiting
        // line unless a test scripts other replies.
        fake->answer("jq.is_queue_suspended", Reply::with_result(true));
    }

    CtlRun queue(const QStringList& args, const std::string& input = {})
    {
        // Without this, the checks for "(none)" or for an exact list of methods would also see the
        // requests of earlier runs in the same test.
        fake->clear_log();
        CtlOptions options;
        // The default empty input means that a prompt meets the end of input at once, so a command
        // that asks unexpectedly ends without an answer and fails its checks.
        options.input = input;
        return FakeOrreryd::run_ctl(fake->config_path(), QStringList{"jobqueue", "queue"} + args, options);
    }
};

} // namespace

// Each row runs one command and compares the params as compact JSON text. The expected members
// stand in alphabetical order because QJsonObject keeps its keys sorted, so a new row must follow
// that order, not the order of the flags.
TEST_F(QueueEdit, AddAndUpdateSendWhatTheirFlagsSet)
{
    // `add` goes on only while the name is free, so every row below needs this answer. The update
    // half of the test turns it round.
    fake->answer("jq.has_queue", Reply::with_result(false));
    // Each row must keep the queue name as its second argument, because the loop reads args.at(1)
    // for the existence check and the success line. The numbers sit on the upper limits: 2147483
    // and 2147483647 pass here, and the refusal test holds 2147484 and 2147483648.
    const Sent added[] = {
        {{"add", "q", "-y"}, R"({"name":"q"})"},
        {{"add", "q", "--yes", "-s", "-p", "URGENT", "--retry-mode", "Reschedule"},
         R"({"name":"q","priority":"URGENT","retry_mode":"Reschedule","suspended":true})"},
        // Every job default; the limits are exact; names are sent as typed.
        {{"add", "q", "-y", "--job-type", "HTTP", "--job-priority", "High", "--job-timezone", "Europe/Berlin", "--job-timeout",
          "2147483", "--job-max-retries", "2147483647", "--job-retry-delay", "0", "--job-retry-algo", "Linear-Backoff",
          "--job-max-retry-delay", "1", "--job-http-method", "post", "--job-http-content-type", "URL-encoded",
          "--job-no-validate-ssl", "--job-persist", "--job-persist-output", "Error"},
         R"({"job_defaults":{"http_content_type":"URL-encoded","http_method":"post","max_retry_count":2147483647,"persist":true,)"
         R"("persist_output":"Error","priority":"High","retry_delay":0,"retry_delay_algo":"Linear-Backoff","retry_delay_cap":1,)"
         R"("timeout":2147483,"timezone":"Europe/Berlin","type":"HTTP","validate_ssl":false},"name":"q"})"},
        // The last flag for a member wins; an empty zone is null (joined, or as its own argument).
        {{"add", "q", "-y", "--job-persist", "--job-no-persist", "--job-timeout", "5", "--job-timeout=6"},
         R"({"job_defaults":{"persist":false,"timeout":6},"name":"q"})"},
        {{"add", "q", "-y", "--job-timezone="}, R"({"job_defaults":{"timezone":null},"name":"q"})"},
        {{"add", "q", "-y", "--job-timezone", ""}, R"({"job_defaults":{"timezone":null},"name":"q"})"},
        {{"add", "q", "-y", "--job-timezone", "utc"}, R"({"job_defaults":{"timezone":"utc"},"name":"q"})"},
        // HTTP defaults pass for an unknown type (the daemon's to judge) and without a type.
        {{"add", "q", "-y", "--job-type", "ext", "--job-persist-output", "no"}, R"({"job_defaults":{"persist_output":"no","type":"ext"},"name":"q"})"},
        {{"add", "q", "-y", "--job-http-method", "post"}, R"({"job_defaults":{"http_method":"post"},"name":"q"})"},
        // The name is the daemon's to judge beyond being empty; digits stay a name.
        {{"add", "7", "-y"}, R"({"name":"7"})"},
    };
    for (const Sent& c : added) {
        const CtlRun r = queue(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err << r.out;
        EXPECT_EQ(params("jq.add_queue"), c.params) << c.args.join(' ').toStdString();
        // `add` takes its argument as a name, never as an identifier: "7" is looked up as
        // {"name":"7"}, while `update` turns "3" into {"id":3}.
        EXPECT_EQ(params("jq.has_queue"), "{\"queue\":{\"name\":\"" + c.args.at(1).toStdString() + "\"}}");
        EXPECT_EQ(r.out, "\nAdded queue with the name '" + c.args.at(1).toStdString() + "' and ID 8.\n");
    }

    // `update` needs the queue to exist. The answer stays true after the loop, which is what makes
    // the plain `add` further down fail.
    fake->answer("jq.has_queue", Reply::with_result(true));
    // The queue to change travels under "queue" and its new name under "name", so renaming main to
    // other sends both. "id:3" and a bare "3" select the same ID, and 0 is passed on as an ID too.
    const Sent updated[] = {
        {{"update", "main", "-n", "other", "-y"}, R"({"name":"other","queue":{"name":"main"}})"},
        {{"modify", "id:3", "-y", "--priority", "low", "--retry-mode", "blocking"}, R"({"priority":"low","queue":{"id":3},"retry_mode":"blocking"})"},
        {{"edit", "3", "-y", "--job-timezone="}, R"({"job_defaults":{"timezone":null},"queue":{"id":3}})"},
        {{"update", "0", "-y", "--job-type", "cli", "--job-persist"}, R"({"job_defaults":{"persist":true,"type":"cli"},"queue":{"id":0}})"},
    };
    for (const Sent& c : updated) {
        const CtlRun r = queue(c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err << r.out;
        EXPECT_EQ(params("jq.update_queue"), c.params) << c.args.join(' ').toStdString();
        // The existence check must come before the change. The extra parentheses keep the
        // preprocessor from splitting the braced list at its comma into two macro arguments.
        EXPECT_EQ(fake->methods(), (QStringList{"jq.has_queue", "jq.update_queue"}));
    }
    // The line names the queue as given, the old name after a rename.
    CtlRun r = queue({"update", "main", "--name", "other", "-y"});
    EXPECT_EQ(r.out, "\nQueue with the name 'main' updated.\n");

    // Existence checks before any prompt; the daemon's refusals as they came.
    r = queue({"add", "q"});
    EXPECT_EQ(r.status, 1);
    // No -y and no input were given, so an empty standard output shows that neither preview nor
    // question was printed before the refusal.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nQueue with the name 'q' already exists\n");
    EXPECT_EQ(fake->methods(), QStringList{"jq.has_queue"});
    // Now the queue is missing, which stops `update` and lets the `add` after it get past its own
    // check to the daemon's refusal.
    fake->answer("jq.has_queue", Reply::with_result(false));
    r = queue({"update", "id:9", "-p", "low"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nQueue with ID 9 does not exist\n");
    EXPECT_EQ(fake->methods(), QStringList{"jq.has_queue"});
    fake->answer("jq.add_queue", Reply::error("Invalid queue name 'a/b'", -32602));
    r = queue({"add", "a/b", "-y"});
    EXPECT_EQ(r.status, 1);
    // The daemon's message is printed unchanged after one line break, without its error code.
    EXPECT_EQ(r.err, "\nInvalid queue name 'a/b'\n");
}

// Covers what the tool decides alone, before it would even ask whether the queue exists. Most
// refusals go to standard output. A missing option value, a malformed queue identifier and an
// unknown time zone go to standard error, so each row states both streams in full.
TEST_F(QueueEdit, RefusalsSendNothing)
{
    const char* const zone_help = "Run 'orreryctl jobqueue timezones' to list the accepted identifiers\n";
    // Kept in a named variable because the table below takes its c_str(), and that pointer must
    // stay valid until the loop has finished.
    const std::string unknown_zone = std::string("\nInvalid job timezone value 'Mars/Olympus'\n") + zone_help;
    // The rule that HTTP-only defaults need the type http holds whichever flag comes first: one
    // row gives the type before the content type's counterpart, another after it. A lone --yes is
    // not a change, so `update q --yes` is refused like an update without flags.
    const Refused cases[] = {
        {{"add", "-y"}, "\nSubcommand 'add' requires a NAME\n", ""},
        {{"add", "--"}, "\nSubcommand 'add' requires a NAME\n", ""},
        {{"add", ""}, "\nInvalid queue name ''\n", ""},
        {{"add", "q", "other"}, "\nInvalid flag 'other' for the subcommand 'add'\n", ""},
        {{"add", "q", "-S"}, "\nInvalid flag '-S' for the subcommand 'add'\n", ""},
        {{"add", "q", "-p"}, "", "\nOption '--priority' requires a value\n"},
        {{"add", "q", "-p", "highest"}, "\nInvalid queue priority value 'highest'\n", ""},
        {{"add", "q", "-p", ""}, "\nInvalid queue priority value ''\n", ""},
        {{"add", "q", "--retry-mode", "later"}, "\nInvalid queue retry mode value 'later'\n", ""},
        {{"add", "q", "--retry-mode="}, "\nInvalid queue retry mode value ''\n", ""},
        {{"add", "q", "--job-type", "shell"}, "\nInvalid job type value 'shell'\n", ""},
        {{"add", "q", "--job-priority", ""}, "\nInvalid job priority value ''\n", ""},
        {{"add", "q", "--job-timeout", "2147484"}, "\nInvalid job timeout value 2147484\n", ""},
        {{"add", "q", "--job-timeout", "0"}, "\nInvalid job timeout value 0\n", ""},
        {{"add", "q", "--job-timeout", "1.5"}, "\nInvalid job timeout value 1.5\n", ""},
        // "-5" as its own argument is no value; joined, the tool's splitting makes it one too.
        {{"add", "q", "--job-timeout", "-5"}, "", "\nOption '--job-timeout' requires a value\n"},
        {{"add", "q", "--job-timeout=-5"}, "", "\nOption '--job-timeout' requires a value\n"},
        {{"add", "q", "--job-max-retries", "2147483648"}, "\nInvalid job max retries value 2147483648\n", ""},
        {{"add", "q", "--job-retry-delay", "2147484"}, "\nInvalid job retry delay value 2147484\n", ""},
        {{"add", "q", "--job-max-retry-delay", "0"}, "\nInvalid job max retry delay value 0\n", ""},
        {{"add", "q", "--job-retry-algo", "random"}, "\nInvalid job retry delay algorithm value 'random'\n", ""},
        {{"add", "q", "--job-http-method", "delete"}, "\nInvalid job http method value 'delete'\n", ""},
        {{"add", "q", "--job-http-content-type", "xml"}, "\nInvalid job http content type value 'xml'\n", ""},
        {{"add", "q", "--job-persist-output", "maybe"}, "\nInvalid job persist output value 'maybe'\n", ""},
        {{"add", "q", "--job-timezone", "Mars/Olympus"}, "", unknown_zone.c_str()},
        // HTTP-only defaults with a CLI-like type, without a leading line break.
        {{"add", "q", "--job-type", "cli", "--job-http-method", "post"}, "Job http method is only valid for job type http\n", ""},
        {{"add", "q", "--job-http-content-type", "json", "--job-type", "PHP-CLI"}, "Job http content type is only valid for job type http\n", ""},
        {{"update", "q", "--job-validate-ssl", "--job-type", "ext"}, "Job validate ssl is only valid for job type http\n", ""},
        {{"update", "-y"}, "\nSubcommand 'update' requires a QUEUE\n", ""},
        {{"update", "id:x", "-p", "low"}, "", "\nInvalid queue identifier 'id:x'\n"},
        {{"update", "q", "--yes"}, "\nNo changes specified for the queue with name 'q'\n", ""},
        {{"update", "7", "-n", ""}, "\nInvalid queue name ''\n", ""},
        {{"update", "7", "-n"}, "", "\nOption '--name' requires a value\n"},
        // The registered name, also when typed as an alias.
        {{"edit", "q", "-s"}, "\nInvalid flag '-s' for the subcommand 'update'\n", ""},
        {{"modify", "q", "x"}, "\nInvalid flag 'x' for the subcommand 'update'\n", ""},
        {{"remove", "-S"}, "\nSubcommand 'remove' requires a QUEUE\n", ""},
        {{"delete", "q", "-s"}, "\nInvalid flag '-s' for the subcommand 'remove'\n", ""},
        {{"remove", "name:"}, "", "\nInvalid queue identifier 'name:'\n"},
    };
    for (const Refused& c : cases) {
        const CtlRun r = queue(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        // Not even the question for the queue's existence may go out, so a connection alone would
        // already be a failure.
        EXPECT_EQ(fake->connections(), 0) << c.args.join(' ').toStdString();
    }
    // Without arguments each prints its usage and succeeds.
    for (const char* sub : {"add", "update", "remove"}) {
        const CtlRun r = queue({sub});
        EXPECT_EQ(r.status, 0) << sub;
        // The usage starts with the bare subcommand. This is the difference from `add -y`, where a
        // flag is present but the name is missing, and the command fails.
        EXPECT_TRUE(r.out.starts_with(std::string("\n  ") + sub)) << r.out;
        EXPECT_EQ(fake->requests().size(), 0);
    }
}

// Typed answers are not echoed into the captured output. The line break after a prompt is
// therefore the one that opens the success line, the same as in the runs with -y.
TEST_F(QueueEdit, PreviewsAndPrompts)
{
    fake->answer("jq.has_queue", Reply::with_result(false));
    // Add asks with the default yes; the preview shows the flags given, a reset zone as inherited.
    CtlRun r = queue({"add", "night", "-s", "-p", "low", "--job-type", "cli", "--job-timezone="}, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Only members that were given appear. The empty zone, sent as null, is shown as <inherited>,
    // and -s becomes the status row.
    EXPECT_EQ(r.out, "\nDETAILS:\n\tname:\t\t'night'\n\tpriority:\tlow\n\tstatus:\t\tsuspended\n"
                     "\nJOB DEFAULTS:\n\ttype:\t\tcli\n\ttimezone:\t<inherited>\n"
                     "\nAdd the queue 'night'? [Y/n]: \nAdded queue with the name 'night' and ID 8.\n");
    // The default yes belongs to Enter alone: an input that ends without any line declines, just
    // as "n" does.
    for (const char* answer : {"n\n", ""}) {
        r = queue({"add", "night"}, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("\nAdd the queue 'night'? [Y/n]: ")) << r.out;
        // "(none)" means that the method was not requested. The log itself is not empty here,
        // since the existence check runs before the question.
        EXPECT_EQ(params("jq.add_queue"), "(none)");
    }

    fake->answer("jq.has_queue", Reply::with_result(true));
    r = queue({"update", "id:3", "--retry-mode", "blocking"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // No job default was given, so the JOB DEFAULTS section is left out altogether.
    EXPECT_EQ(r.out, "\nDETAILS:\n\tretry mode:\tblocking\n\nUpdate the queue with ID 3? [Y/n]: \nQueue with the ID 3 updated.\n");
    r = queue({"update", "id:3", "-n", "x"}, "no\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(params("jq.update_queue"), "(none)");

    // Remove asks with the default no: Enter, the end of input and "n" keep the queue.
    for (const char* answer : {"\n", "", "n\n"}) {
        r = queue({"remove", "q"}, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\nRemove the queue with name 'q'? [y/N]: ");
        // `remove` makes no existence check, so a declined removal leaves the log empty, unlike a
        // declined `add` or `update`.
        EXPECT_EQ(fake->requests().size(), 0);
    }
    r = queue({"delete", "7"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nRemove the queue with ID 7? [y/N]: \nQueue with the ID 7 removed.\n");
    // The whole log is compared, which proves that the removal is the only request and that the
    // bare "7" was sent as a numeric ID.
    EXPECT_EQ(fake->rpc_log().toStdString(), R"({"id":1,"method":"jq.delete_queue","params":{"queue":{"id":7}}})" "\n\n");
    // Several subcommands on one line.
    r = queue({"remove", "q", "-y", "--", "list"});
    // The "--" ends the first subcommand, and `list` then runs in the same call. Its request must
    // follow the removal.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.delete_queue", "jq.get_queues"}));
    fake->answer("jq.delete_queue", Reply::error("Queue with the name 'q' is not suspended", -32603));
    r = queue({"remove", "q", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nQueue with the name 'q' is not suspended\n");
}

// With --suspend the order is fixed: suspend, ask until the queue reports that it is suspended,
// then delete. A failure in the first step ends the command.
TEST_F(QueueEdit, RemoveSuspendsAndWaitsFirst)
{
    // The replies are used up in order, one for each question: false, false, true. That makes
    // three questions before the removal.
    fake->answer("jq.is_queue_suspended", QList<Reply>{Reply::with_result(false), Reply::with_result(false), Reply::with_result(true)});
    CtlRun r = queue({"remove", "q", "--suspend", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The waiting line is printed once although two replies said false. The empty line after it
    // comes from the line break that opens the success message.
    EXPECT_EQ(r.out, "Waiting for the queue to be suspended...\n\nQueue with the name 'q' removed.\n");
    EXPECT_EQ(fake->methods(), (QStringList{"jq.suspend_queue", "jq.is_queue_suspended", "jq.is_queue_suspended",
                                            "jq.is_queue_suspended", "jq.delete_queue"}));
    // Already suspended: no waiting line.
    fake->answer("jq.is_queue_suspended", Reply::with_result(true));
    r = queue({"remove", "id:4", "-S", "-y"});
    EXPECT_EQ(r.out, "\nQueue with the ID 4 removed.\n");
    EXPECT_EQ(fake->methods(), (QStringList{"jq.suspend_queue", "jq.is_queue_suspended", "jq.delete_queue"}));
    // A missing queue is reported by the suspension; nothing is removed.
    fake->answer("jq.suspend_queue", Reply::error("Queue with the name 'gone' does not exist", -32602));
    r = queue({"remove", "gone", "-S", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nQueue with the name 'gone' does not exist\n");
    // After the refused suspension the tool neither asks for the state nor sends the removal.
    EXPECT_EQ(fake->methods(), QStringList{"jq.suspend_queue"});
}
