// The real binary's `job` command against the fake daemon: its help texts and dispatch, `job list`
// with sorting and terminal widths, and `job print` of jobs and runs, with their streams, exit
// statuses and requests.

#include "ctl_runner.h"
#include "jq_test_support.h"

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Each test has a fake daemon in `fake` and runs the real binary against that daemon's
// configuration. A test stores replies by method name, runs the command, then compares its output,
// error text and status with the log of requests. A stored reply serves repeated requests until
// another replaces it, and the log grows until it is cleared.
class JobBinary : public FakeDaemonTest
{
protected:
    // Puts `jobqueue job` before the arguments. With TZ fixed to UTC, times end in `+00:00`
    // without `-u` and in `Z` with it, so the suffix tells the two paths apart. The default of
    // zero columns leaves long names uncut, as for a pipe.
    CtlRun job(const QStringList& args, int columns = 0)
    {
        CtlOptions options;
        options.columns = columns;
        options.env["TZ"] = "UTC";
        return FakeOrreryd::run_ctl(fake->config_path(), QStringList{"jobqueue", "job"} + args, options);
    }

    // Each request is logged as compact JSON followed by an empty line, and request IDs start at 1
    // in each run of the binary, so a whole exchange can be compared as one text.
    std::string sent() const { return fake->rpc_log().toStdString(); }
};

// Jobs 7 and 3 share a time (2025-12-31) and 7 and 12 share a status, which gives both sorts a tie
// to keep in the daemon's order. Job 7 also lacks a name, so that column stays blank.
const char* const JOBS = R"([
    {"id":31,"name":"nightly-report-generator-job","queue":{"id":0,"name":"default"},"priority":"normal","recurring":true,
     "status":"scheduled","scheduled_time_sec":1767225600},
    {"id":7,"queue":{"id":0,"name":"default"},"priority":"high","status":"running","scheduled_time_sec":1767139200},
    {"id":12,"name":"b","queue":{"id":2,"name":"Background Jobs Queue"},"priority":"low","status":"running","scheduled_time_sec":1767312000},
    {"id":3,"name":"c","queue":{"id":2,"name":"q2"},"priority":"low","status":"completed","scheduled_time_sec":1767139200}])";

const char* const LIST_HEADER = "\nJOBS:\n    job ID  name              queue             pri     R  status               scheduled\n";

// Finds the end of the header by its last word, then reads the 10 characters after each line feed,
// the width of the job ID column, and trims the padding. A status `scheduled` inside a row is
// followed by spaces, so it cannot be taken for the header's end. The final line feed has too
// little text behind it and ends the loop; output without a header gives an empty list.
std::vector<std::string> ids_in(const std::string& out)
{
    std::vector<std::string> ids;
    size_t at = out.find("scheduled\n");
    while (at != std::string::npos && (at = out.find('\n', at)) != std::string::npos && at + 11 < out.size()) {
        ids.push_back(QString::fromStdString(out.substr(at + 1, 10)).trimmed().toStdString());
        // Steps past the line feed just used; otherwise the next search would find the same one
        // again.
        ++at;
    }
    return ids;
}

} // namespace

// Help and refusals are settled from the arguments alone, without the daemon, which the connection
// count at the end confirms.
TEST_F(JobBinary, HelpTextsAndDispatch)
{
    CtlRun r = job({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nManages Orrery Job Queue jobs.\n\nUSAGE:\n  orreryctl jobqueue job SUBCOMMAND [FLAGS]\n\nSUBCOMMANDS:\n"
                     "  list\n  print|show\n  add\n  remove|delete\n  update|modify|edit\n  suspend\n  resume|activate\n"
                     "  run\n  history\n  import\n\nRun 'orreryctl jobqueue job --help' for more information.\n");

    // The full help holds every subcommand's own help, in order, then the closing text.
    const CtlRun help = job({"--help"});
    EXPECT_EQ(help.status, 0);
    size_t at = help.out.find("SUBCOMMANDS:\n");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of `SUBCOMMANDS:` with its line feed, which puts `at` on the first
    // character of the first subcommand's help.
    at += 13;
    // Each text must start exactly where the previous one ended, so a stray line between two of
    // them or a changed order fails the test. Some names here are aliases, such as `show` and
    // `edit`, and have to print the very text that the full help holds.
    for (const char* sub : {"list", "show", "add", "delete", "edit", "suspend", "activate", "run", "history", "import"}) {
        const CtlRun own = job({sub, "-h"});
        EXPECT_EQ(own.status, 0) << sub;
        EXPECT_TRUE(own.out.starts_with("\n  ")) << sub;
        const size_t found = help.out.find(own.out, at);
        EXPECT_EQ(found, at) << sub << own.out;
        at = found + own.out.size();
    }
    EXPECT_TRUE(help.out.substr(at).starts_with("\nRun 'orreryctl jobqueue job --help-flags' for more information on flags.\n"));
    // The example header carries a placeholder, not a token.
    EXPECT_NE(help.out.find("--http-headers 'Authorization=Bearer <token>'"), std::string::npos);
    EXPECT_NE(help.out.find("\nJOB ID:\n"), std::string::npos);

    // The word after `--help-flags` is not carried out as a command: the whole reference is
    // printed and `list` sends nothing.
    r = job({"--help-flags", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nFLAGS:\n\n  -a,--all-queues\n\n    List jobs in all the queues.\n")) << r.out;
    EXPECT_NE(r.out.find("Run 'orreryctl jobqueue timezones' to list"), std::string::npos);
    r = job({"--help-cron"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nCRON EXPRESSIONS:\n\n  Orrery Job Queue uses cron-like expressions")) << r.out;
    EXPECT_NE(r.out.find("'orreryctl jobqueue timezones europe'"), std::string::npos);

    struct Case {
        QStringList args;
        const char* err;
    };
    // Arguments of `job` itself come first, then those of `print`, then those of `list`. An ID is
    // a job ID or `job:run`; a zero, an empty half or a third part is refused. `list` takes a
    // queue or `-a` but not both, and sorting needs `-a`. `print` without arguments is the one
    // case that is not an error.
    const Case refusals[] = {
        {{"-x"}, "\nInvalid flag '-x' for the command 'job'\n"},
        {{"-"}, "\nInvalid flag '-' for the command 'job'\n"},
        {{"--help-cronx"}, "\nInvalid flag '--help-cronx' for the command 'job'\n"},
        {{"--"}, "\nMissing subcommand for command 'job'\n"},
        {{"nosuch"}, "\nInvalid subcommand 'nosuch' for command 'job'\n"},
        {{"print"}, ""},
        {{"print", "-u"}, "\nSubcommand 'print' requires a job ID value\n"},
        {{"print", "--"}, "\nSubcommand 'print' requires a job ID value\n"},
        {{"print", "0"}, "\nInvalid job ID value '0'\n"},
        {{"print", "12:"}, "\nInvalid job ID value '12:'\n"},
        {{"print", ":7"}, "\nInvalid job ID value ':7'\n"},
        {{"print", "1:2:3"}, "\nInvalid job ID value '1:2:3'\n"},
        {{"print", "12:0"}, "\nInvalid job ID value '12:0'\n"},
        {{"print", "x"}, "\nInvalid job ID value 'x'\n"},
        {{"print", "12", "-y"}, "\nInvalid flag '-y' for the subcommand 'print'\n"},
        {{"list", "id:x"}, "\nInvalid queue identifier 'id:x'\n"},
        {{"list", "-x"}, "\nInvalid flag '-x' for the subcommand 'list'\n"},
        {{"list", "-"}, "\nInvalid flag '-' for the subcommand 'list'\n"},
        {{"list", "main", "-a"}, "\nFlags '--all-queues' and 'QUEUE' are mutually exclusive\n"},
        {{"list", "-s"}, "\nFlags '--sort-status' and '--sort-time' require the '--all-queues' option\n"},
        {{"list", "main", "-t"}, "\nFlags '--sort-status' and '--sort-time' require the '--all-queues' option\n"},
    };
    for (const Case& c : refusals) {
        r = job(c.args);
        // An empty expected error marks the call that ends in status 0; its standard output is not
        // compared, while a refusal has to leave standard output empty.
        const bool help_only = *c.err == '\0';
        EXPECT_EQ(r.status, help_only ? 0 : 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        if (!help_only) {
            EXPECT_EQ(r.out, "") << c.args.join(' ').toStdString();
        }
    }
    EXPECT_EQ(fake->connections(), 0);
}

// Each flag of the references opens with its own sentence, word for word; the queue command's
// reference is checked beside the job command's.
TEST_F(JobBinary, FlagEntriesAndCronExamplesAsWorded)
{
    // `flag` spans several lines where one entry covers several flags, and `sentence` includes the
    // line feed and indent at which the help text wraps.
    struct Entry {
        const char* flag;
        const char* sentence;
    };
    // The order has to be that of the reference itself: each lookup starts where the last one
    // ended, so a moved entry is not found. `-t` stands twice, for sorting in one entry and for a
    // time in another.
    const Entry job_flags[] = {
        {"-a,--all-queues", "List jobs in all the queues."},
        {"--cli PATH-TO-SCRIPT", "Path to the command-line script to be executed for CLI jobs."},
        {"--completed", "Filter the job history by completed jobs."},
        {"-c,--cron CRON", "Cron expression for scheduling recurring jobs."},
        {"--deleted", "Filter the job history by deleted jobs."},
        {"--env KEY=VALUE[,...]", "Environment variables in the form of key-value pairs for CLI jobs."},
        {"--failed", "Filter the job history by failed jobs."},
        {"-f,--file <filename>", "Input file name for importing jobs."},
        {"--http URL", "HTTP request URL for HTTP jobs."},
        {"--[http-]body-vars KEY=VALUE[,...]",
         "HTTP request body variables in the form of key-value pairs for HTTP POST\n    and PUT jobs."},
        {"--[http-]content-type json|url-encoded|vorn-server", "HTTP request content type for HTTP PUT and POST jobs."},
        {"--[http-]headers KEY=VALUE[,...]", "HTTP request headers in the form of key-value pairs for HTTP jobs."},
        {"--[http-]method get|post|put", "HTTP request method for HTTP jobs."},
        {"--[http-]query-args KEY=VALUE[,...]", "HTTP request query arguments in the form of key-value pairs."},
        {"--[http-]raw-body BODY", "HTTP request body for HTTP POST and PUT jobs."},
        {"-j,--job ID", "Filter the job history by the specified job ID."},
        {"--cursor TOKEN", "Opaque pagination token for fetching the next page of job history."},
        {"--limit COUNT", "Limit the number of job history entries to the specified count."},
        {"--max-retries COUNT", "Maximum number of retries for the job."},
        {"--max-retry-delay <seconds>", "Maximum retry delay in seconds."},
        {"--name NAME", "Optional job name."},
        {"-n,--now", "Schedule the job to run immediately."},
        {"--[no-]persist", "Set the job persistence flag."},
        {"--persist-output yes|no|error", "Persist the job output in the job history."},
        {"--priority urgent|high|normal|low", "Job priority."},
        {"--retry-algo fixed-delay|linear-backoff|exponential-backoff|exponential-jitter|decorrelated-jitter",
         "Retry delay algorithm."},
        {"--retry-delay SECONDS", "Delay between job retries in seconds."},
        {"-s,--sort-status", "When listing jobs in all the queues, sort them by the status value."},
        {"-F,--time-from TIME\n  -T,--time-to TIME\n  -D,--date DATE",
         "Filter the job history by the specified completion time range."},
        {"-t,--sort-time", "When listing jobs in all the queues, sort them by the time value."},
        {"-t,--time TIME", "Schedule the job to run at the specified date and time."},
        {"--timeout SECONDS", "Job timeout in seconds."},
        {"-z,--timezone TIMEZONE", "Time zone the cron expression of a recurring job is evaluated in."},
        {"--unknown", "Filter the job history by unknown status jobs."},
        {"-u,--utc", "Display time values in UTC."},
        {"--[no-]validate-ssl", "Set the SSL validation flag for HTTP jobs."},
        {"-y,--yes", "Answer 'yes' to the confirmation prompt."},
    };
    const Entry queue_flags[] = {
        {"-a,--all-queues", "Apply the command (e.g. 'suspend' or 'activate') to all queues."},
        {"-f,--file <filename>", "Specify the JSON file name for 'export' and 'import' sub-commands."},
        {"--job-http-method get|post|put", "Set the default HTTP method for HTTP jobs added to this queue."},
        {"--job-type http|cli", "Set the default type for jobs added to this queue."},
        {"-n,--name <name>", "Set the queue name."},
        {"-p,--priority urgent|high|normal|low", "Set the queue priority."},
        {"--retry-mode blocking|reschedule", "Set the queue retry mode."},
        {"-S,--suspend", "Suspend the queue before removing or importing it."},
        {"-s,--suspended", "Create the queue as suspended."},
        {"-y,--yes", "Answer 'yes' to the confirmation prompts."},
    };
    // This must stay a lambda without a result, because ASSERT_NE returns from it on failure.
    // `from` then keeps its value, so one missing entry does not stop the search for those after
    // it.
    const auto check = [](const std::string& text, const Entry& entry, size_t& from) {
        // The sentence ends at a line feed or before the next one; entries come in this order.
        const std::string head = std::string("\n  ") + entry.flag + "\n\n    " + entry.sentence;
        const size_t at = text.find(head, from);
        ASSERT_NE(at, std::string::npos) << head << "\nin\n" << text;
        // The index is at most the text's size, where std::string gives a zero character, so a
        // sentence that ends the text fails the next check without reading out of bounds.
        const char after = text[at + head.size()];
        EXPECT_TRUE(after == '\n' || after == ' ') << head;
        from = at + head.size();
    };
    CtlRun r = job({"--help-flags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nFLAGS:\n\n"));
    size_t from = 0;
    for (const Entry& entry : job_flags)
        check(r.out, entry, from);

    // The `job` helper would put `job` before the arguments, so the binary is started directly.
    // `from` has to restart at 0 because this is another text.
    r = FakeOrreryd::run_ctl(fake->config_path(), {"jobqueue", "queue", "--help-flags"}, {});
    EXPECT_EQ(r.status, 0);
    from = 0;
    for (const Entry& entry : queue_flags)
        check(r.out, entry, from);

    r = job({"--help-cron"});
    EXPECT_TRUE(r.out.ends_with("EXAMPLES:\n\n"
                                "  `*/15 * * * * *` run every 15 seconds.\n"
                                "  `0 0 9-15,16-8/2 * * *` run daily every full hour between 8 and 16, then every second\n"
                                "  full hour.\n"
                                "  `0 0 12 13 * FRI` run at noon every 13th day of month that is also a Friday.\n\n"))
        << r.out;
}

TEST_F(JobBinary, ListInDaemonOrderOrSorted)
{
    fake->answer("jq.get_jobs", Reply::with_result(json(JOBS)));
    // `list` without a queue asks for queue 0. The fake gives the same reply whatever the
    // parameters, and rows of other queues are printed too, since the tool does not filter the
    // reply.
    CtlRun r = job({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(LIST_HEADER) +
                         "        31  nightly-report-generator-job  default           normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"
                         "         7                    default           high       running              2025-12-31 00:00:00 +00:00\n"
                         "        12  b                 Background Jobs Queue  low        running              2026-01-02 00:00:00 +00:00\n"
                         "         3  c                 q2                low        completed            2025-12-31 00:00:00 +00:00\n");
    EXPECT_EQ(sent(), R"({"id":1,"method":"jq.get_jobs","params":{"queue":{"id":0}}})" "\n\n");

    // With both flags, status ranks first: completed 3, then running 7 and 12, then scheduled 31.
    // By time alone, 7 and 3 tie and keep the daemon's order, ahead of 31 and 12.
    const std::pair<QStringList, std::vector<std::string>> sorts[] = {
        {{"list", "-a", "-s"}, {"3", "7", "12", "31"}},
        {{"list", "--all-queues", "--sort-time", "-u"}, {"7", "3", "31", "12"}},
        {{"list", "-a", "-t", "-s"}, {"3", "7", "12", "31"}},
        {{"list", "-a"}, {"31", "7", "12", "3"}},
    };
    for (const auto& [args, ids] : sorts) {
        fake->clear_log();
        r = job(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ids_in(r.out), ids) << args.join(' ').toStdString() << r.out;
        // Sorting happens in the tool: the request is the same for each set of flags, and `-a`
        // leaves out the parameters.
        EXPECT_EQ(sent(), R"({"id":1,"method":"jq.get_jobs"})" "\n\n");
    }
    EXPECT_NE(job({"list", "-a", "-u"}).out.find("2026-01-01 00:00:00Z\n"), std::string::npos);

    // `-a` then a name: the name is refused as a subcommand before anything is listed.
    fake->clear_log();
    r = job({"list", "-a", "main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid subcommand 'main' for command 'job'\n");
    // `--` then `-a`: "-a" is no subcommand.
    r = job({"list", "--", "-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nInvalid subcommand '-a' for command 'job'\n");
    // The log is empty after both calls, so the later words are checked before the valid `list` in
    // front of them sends its request.
    EXPECT_EQ(sent(), "");

    fake->answer("jq.get_jobs", Reply::with_result(QJsonArray()));
    fake->clear_log();
    // The `name:` prefix makes 7 a queue name, sent as text and not as an ID. An empty result
    // still prints the header.
    r = job({"list", "name:7"});
    EXPECT_EQ(r.out, LIST_HEADER);
    EXPECT_EQ(sent(), R"({"id":1,"method":"jq.get_jobs","params":{"queue":{"name":"7"}}})" "\n\n");

    fake->answer("jq.get_jobs", Reply::error("No queue with the name 'x'", -32602));
    r = job({"list", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nNo queue with the name 'x'\n");
}

// The width rule of the row tests, now applied by the binary to its terminal: 107 columns still
// give 16, 120 give 16 + 7 = 23 and 150 give 38. The `+00:00` suffix makes the rows longer than
// `Z` does but does not enter the calculation.
TEST_F(JobBinary, ListOnTerminalsOfSeveralWidths)
{
    fake->answer("jq.get_jobs", Reply::with_result(json(JOBS)));
    const std::pair<int, const char*> widths[] = {
        {80, "        31  nightly-report->  default           normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"},
        {106, "        31  nightly-report->  default           normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"},
        {107, "        31  nightly-report->  default           normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"},
        {120, "        31  nightly-report-generat>  default                  normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"},
        {150, "        31  nightly-report-generator-job            default                                 normal  R  scheduled            2026-01-01 00:00:00 +00:00\n"},
    };
    for (const auto& [columns, row] : widths) {
        const CtlRun r = job({"list"}, columns);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(row), std::string::npos) << columns << "\n" << r.out;
    }
    const CtlRun r = job({"list"}, 80);
    EXPECT_NE(r.out.find("  Background Jobs>  low  "), std::string::npos) << r.out;
}

TEST_F(JobBinary, PrintAJobWithItsHistory)
{
    fake->answer("jq.get_job", Reply::with_result(json(R"({"id":12,"name":"api","queue":{"id":0,"name":"default"},
        "priority":"normal","status":"scheduled","scheduled_time_sec":1767225600,"type":"cli","script":"/bin/true",
        "schedule":{"cron":"0 0 * * * *","timezone":"UTC"}})")));
    QJsonArray runs;
    // Ten runs, 110 down to 101, ending 10 to 1 seconds past midnight; run 110 is therefore
    // expected at 00:00:10.
    for (int i = 10; i >= 1; --i)
        runs.append(QJsonObject{{"id", 100 + i}, {"job_id", 12}, {"name", "api"}, {"queue", QJsonObject{{"name", "default"}}},
                                {"status", "completed"}, {"completion_time_sec", 1767225600 + i}});
    fake->answer("jq.get_job_history", Reply::with_result(runs));
    const CtlRun r = job({"print", "12", "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The R column is blank because the reply has no `recurring` member, even though its schedule
    // holds a cron.
    EXPECT_TRUE(r.out.starts_with("\nJOB:\n        12  api               default           normal     scheduled            "
                                  "2026-01-01 00:00:00Z\n\nDETAILS:\n\tid:\t\t12\n\tname:\t\t'api'\n"))
        << r.out;
    // The dates of the next runs depend on the current clock, so only the indent of their first
    // line is checked.
    EXPECT_NE(r.out.find("\tcron:\t\t0 0 * * * * (UTC)\n\t\t\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tcommand:\t/bin/true\n\nHISTORY:\n       job ID         name"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n        12:110        api               default           completed            2026-01-01 00:00:10Z\n"),
              std::string::npos)
        << r.out;
    // The header and the ten runs that the history request asks for.
    const std::string history = r.out.substr(r.out.find("\nHISTORY:\n") + 10);
    // The 10 characters skipped above are the heading with both of its line feeds, which leaves
    // one header line and ten rows.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 11) << history;
    EXPECT_EQ(sent(), R"({"id":1,"method":"jq.get_job","params":{"id":12}})" "\n\n"
                      R"({"id":2,"method":"jq.get_job_history","params":{"count":10,"filter":{"job_id":12}}})" "\n\n");

    // A job without runs prints no history; a refused history prints nothing on standard output.
    fake->answer("jq.get_job_history", Reply::with_result(QJsonArray()));
    EXPECT_EQ(job({"show", "12"}).out.find("HISTORY"), std::string::npos);
    fake->answer("jq.get_job_history", Reply::error("Database error", -32603));
    // The job's own reply was good, yet nothing of it is printed: output waits until the history
    // reply has been accepted too.
    const CtlRun failed = job({"print", "12"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "\nDatabase error\n");
}

TEST_F(JobBinary, PrintARun)
{
    fake->answer("jq.get_job", Reply::with_result(json(R"({"id":12})")));
    fake->answer("jq.get_task", Reply::with_result(json(R"({"id":7,"job_id":12,"name":"api","queue":{"name":"default"},
        "status":"completed","completion_time_sec":60,"flags":{"run_now":true},"type":"cli","script":"/bin/true","output":"ok\n"})")));
    // `--` joins two commands in one call, so the same block is expected twice; `--utc` and `-u`
    // are two forms of one flag.
    CtlRun r = job({"print", "12:7", "--utc", "--", "print", "12:7", "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string one =
        "\nHISTORY:\n!       12:7          api               default           completed            1970-01-01 00:01:00Z\n"
        "\nDETAILS:\n\tjob id:\t\t12\n\trun id:\t\t7\n\tname:\t\t'api'\n\tqueue:\t\t'default'\n\ttype:\t\tcli\n"
        "\tcommand:\t/bin/true\n\tended:\t\t1970-01-01 00:01:00Z\n\tflags:\t\trun_now\n\tstatus:\t\tcompleted\n"
        "\toutput:\t\tok\n\t\t\t\n";
    EXPECT_EQ(r.out, one + one);

    // Run 7 belongs to job 3.
    fake->answer("jq.get_task", Reply::with_result(json(R"({"id":7,"job_id":3})")));
    // The daemon does return a run 7, but its job_id differs from the 12 asked for, so the tool
    // reports the pair as missing instead of printing another job's run.
    r = job({"print", "12:7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No job with the ID 12:7\n");
    // The daemon refuses the job: no such run of it.
    fake->answer("jq.get_job", Reply::error("No job with ID 12", -32603));
    // The daemon's text is replaced here: the error names the pair asked for, not the job alone.
    r = job({"print", "12:7"});
    EXPECT_EQ(r.err, "No job with the ID 12:7\n");

    // No answer, or one that cannot be read, is reported as what it is.
    fake->answer("jq.get_job", Reply::with_result(json(R"({"id":12})")));
    // jq.get_job answers again as of the line above, so this failure comes from the run request
    // alone. It keeps its own message instead of turning into `No job with the ID`.
    fake->answer("jq.get_task", Reply::silent());
    r = job({"print", "12:7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nTimed out waiting for the Orrery daemon\n");
    fake->answer("jq.get_task", Reply::not_json());
    r = job({"print", "12:7"});
    EXPECT_EQ(r.err, "\nFailed to parse response from Orrery daemon\n");

    // The path is copied first because reset() destroys the fake daemon. After that the `job`
    // helper cannot be used, as it reads the path through `fake`, so the binary is started
    // directly.
    const QString config = fake->config_path();
    fake.reset();
    r = FakeOrreryd::run_ctl(config, {"jobqueue", "job", "print", "12:7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("\nFailed to connect to the Orrery daemon: ")) << r.err;
}
