// The job printers: rows at terminal widths, the detail listings with their sections and schedule
// lines, the next runs around clock changes, and the shared formatting helpers.

#include "child_process.h"
#include "jobqueue/vctl_mod_jq_job_edit.h"
#include "jobqueue/vctl_mod_jq_job_format.h"
#include "jq_test_support.h"
#include "std_capture.h"

#include <cstdlib>
#include <ctime>

using namespace OrreryCtl;
using namespace OrreryCtlTest;

namespace {

QJsonObject object(const char* text)
{
    return json(text).toObject();
}

// The printers write to standard output, so the capture has to exist before `f` runs and be read
// before it goes out of scope.
template <typename F> std::string captured(F&& f)
{
    StdCapture capture;
    f();
    return capture.out();
}

// The fixed `true` selects UTC, so the rows do not depend on the machine's zone. No column count
// means output that is not a terminal.
std::string job_row(const char* job, std::optional<int> columns)
{
    return captured([&] { JQ::format_job_row(object(job), true, columns); });
}

std::string history_row(const char* run, std::optional<int> columns)
{
    return captured([&] { JQ::format_history_row(object(run), true, columns); });
}

std::string job_details(const char* job, const JQ::JobFlagState& state = {})
{
    return captured([&] { JQ::print_job_details(object(job), state, true); });
}

// In a child whose local time zone is `tz`.
std::string in_zone(const char* tz, const std::function<std::string()>& body)
{
    // TZ belongs to the whole process, so it is changed in a child only and the result comes back
    // as text. tzset() has to run after setenv() and before the body.
    Child child(Child::Stdio::Pipes, [&] {
        ::setenv("TZ", tz, 1);
        ::tzset();
        return body();
    });
    return child.finish();
}

// Name (28 characters), queue (21) and status (21) are longer than their narrowest columns of 16,
// 16 and 19, so one job shows the cut in all three.
const char* const JOB = R"({"id":12,"name":"nightly-report-generator-job","queue":{"id":3,"name":"Background Jobs Queue"},
    "priority":"normal","recurring":true,"status":"waiting-on-parent-job","scheduled_time_sec":1767225600})";

} // namespace

// An empty object asks for the header, which sets `{}` apart from a job with missing members. Name
// and queue share the width W, 16 at the least: 120 columns give 16 + (120 - 106) / 2 = 23 and 150
// give 16 + 22 = 38. The status column stays at 19.
TEST(JobRows, WidthsAndCutsOnTerminalsOnly)
{
    // The header row is never cut; W grows by half the columns beyond 106.
    EXPECT_EQ(job_row("{}", std::nullopt),
              "    job ID  name              queue             pri     R  status               scheduled\n");
    EXPECT_EQ(job_row("{}", 120),
              "    job ID  name                     queue                    pri     R  status               scheduled\n");
    struct Case {
        std::optional<int> columns;
        const char* row;
    };
    // A cut text keeps W - 1 characters and ends in `>`: at W 16 the name becomes
    // `nightly-report-` plus the mark. At 120 columns the queue's 21 characters fit and the name
    // is cut; at 150 both fit, yet the status is still cut.
    const Case cases[] = {
        // A pipe: W 16, nothing cut.
        {std::nullopt, "        12  nightly-report-generator-job  Background Jobs Queue  normal  R  waiting-on-parent-job  2026-01-01 00:00:00Z\n"},
        {80, "        12  nightly-report->  Background Jobs>  normal  R  waiting-on-parent->  2026-01-01 00:00:00Z\n"},
        {106, "        12  nightly-report->  Background Jobs>  normal  R  waiting-on-parent->  2026-01-01 00:00:00Z\n"},
        // Half of one column is nothing.
        {107, "        12  nightly-report->  Background Jobs>  normal  R  waiting-on-parent->  2026-01-01 00:00:00Z\n"},
        {120, "        12  nightly-report-generat>  Background Jobs Queue    normal  R  waiting-on-parent->  2026-01-01 00:00:00Z\n"},
        {150, "        12  nightly-report-generator-job            Background Jobs Queue                   normal  R  waiting-on-parent->  2026-01-01 00:00:00Z\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job_row(JOB, c.columns), c.row) << c.columns.value_or(0);

    // Missing members: ID -1, the epoch; texts from the daemon escaped.
    EXPECT_EQ(job_row(R"({"name":"a\tb","status":"x\u0085"})", std::nullopt),
              "        -1  a\\tb                                           x\\x85                1970-01-01 00:00:00Z\n");
}

// A row starts with `!` when the run's flags hold run_now, and shows the job and run IDs joined by
// a colon. Growth starts one column earlier than for job rows, whose W is still 16 at 107.
TEST(JobRows, HistoryRows)
{
    EXPECT_EQ(history_row("{}", std::nullopt), "       job ID         name              queue             status               time\n");
    const char* run = R"({"id":7,"job_id":12,"name":"a-very-long-job-name-here","queue":{"name":"q"},
        "status":"completed","completion_time_sec":1767225661,"flags":{"run_now":true}})";
    EXPECT_EQ(history_row(run, std::nullopt),
              "!       12:7          a-very-long-job-name-here  q                 completed            2026-01-01 00:01:01Z\n");
    // Threshold 105: at 107 columns W is 17.
    EXPECT_EQ(history_row(run, 107),
              "!       12:7          a-very-long-job->  q                  completed            2026-01-01 00:01:01Z\n");
    EXPECT_EQ(history_row(R"({"status":"running"})", 80),
              "        -1:-1                                             running              1970-01-01 00:00:00Z\n");
}

// By status, `Scheduled` comes first because case counts; then 2 and 4 (running) and 1, 3 and 6
// (scheduled) keep their input order. With both flags, status ranks first and time orders equal
// statuses, so 3 and 6 at time 10 pass 1 at time 30. Job 5 has no time and sorts as the earliest.
TEST(JobRows, SortIsStable)
{
    const QJsonArray jobs = json(R"([{"id":1,"status":"scheduled","scheduled_time_sec":30},
        {"id":2,"status":"running","scheduled_time_sec":30},{"id":3,"status":"scheduled","scheduled_time_sec":10},
        {"id":4,"status":"running","scheduled_time_sec":30},{"id":5,"status":"Scheduled"},{"id":6,"status":"scheduled","scheduled_time_sec":10}])")
                                .toArray();
    const auto ids = [](const QJsonArray& sorted) {
        std::string out;
        for (const QJsonValue& j : sorted)
            out += std::to_string(j.toObject().value("id").toInt());
        return out;
    };
    EXPECT_EQ(ids(JQ::sort_jobs(jobs, 0)), "123456");
    EXPECT_EQ(ids(JQ::sort_jobs(jobs, JQ::LIST_SORT_STATUS)), "524136");
    EXPECT_EQ(ids(JQ::sort_jobs(jobs, JQ::LIST_SORT_TIME)), "536124");
    EXPECT_EQ(ids(JQ::sort_jobs(jobs, JQ::LIST_SORT_STATUS | JQ::LIST_SORT_TIME)), "524361");
}

// The type picks the sections: for http, script and env are passed over although present. A
// creation time of 0 is still printed as a date, the timeout 30.9 loses its fraction, and the
// empty query arguments keep their label. Without a schedule member the `time` line says now, even
// beside a scheduled time.
TEST(JobDetails, HttpJobWithItsSections)
{
    EXPECT_EQ(job_details(R"({"id":12,"name":"api","queue":{"id":3,"name":"web"},"priority":"high","creation_time_sec":0,
        "status":"scheduled","scheduled_time_sec":60,"timeout":30.9,"max_retry_count":2,"retry_mode":"blocking",
        "retry_delay_algo":"fixed-delay","retry_delay":5,"retry_delay_cap":9,"persist":false,"persist_output":"error",
        "type":"http","url":"https://x/\u001b","validate_ssl":true,"http_method":"post","http_content_type":"json",
        "http_headers":{"B":"2","A":1,"Authorization":"***"},"http_query_args":{},"http_body_vars":{"n":{"k":[1]}},
        "script":"/bin/not-shown","env":{"X":"1"}})"),
              "\nDETAILS:\n\tid:\t\t12\n\tname:\t\t'api'\n\tqueue:\t\t'web' (id: 3)\n\tpriority:\thigh\n"
              "\tcreated:\t1970-01-01 00:00:00Z\n\ttime:\t\tnow\n\tstatus:\t\tscheduled\n"
              "\tscheduled time:\t1970-01-01 00:01:00Z\n\ttimeout:\t30 sec\n\tmax retries:\t2\n\tretry mode:\tblocking\n"
              "\tretry algo:\tfixed-delay\n\tretry delay:\t5 sec\n\tmax delay:\t9 sec\n\tpersist:\tno\n"
              "\tpersist output:\terror\n\ttype:\t\thttp\n\turl:\t\thttps://x/\\x1b\n\tvalidate SSL:\tyes\n"
              "\thttp method:\tpost\n\tcontent type:\tjson\n"
              "\thttp headers:\t\"A\": 1\n\t\t\t\"Authorization\": \"***\"\n\t\t\t\"B\": \"2\"\n"
              "\tquery args:\t\n"
              "\tbody vars:\t\"n\": {\n    \"k\": [\n        1\n    ]\n}\n");
}

// Case does not matter in the type: `CLI` here and `cli` in the tests of the binary both give the
// command line. Without a type no section can be chosen, so members of both are shown.
TEST(JobDetails, SectionsByTypeAndScheduleLines)
{
    // CLI: no HTTP lines; PHP-CLI: neither section; no type (an update): both, and no "now".
    EXPECT_EQ(job_details(R"({"type":"CLI","url":"u","script":"/s.sh","env":{"K":"v\nw"}})"),
              "\nDETAILS:\n\ttime:\t\tnow\n\ttype:\t\tCLI\n\tcommand:\t/s.sh\n\tenv:\t\t\"K\": \"v\\nw\"\n");
    EXPECT_EQ(job_details(R"({"type":"php-cli","url":"u","script":"/s.sh"})"), "\nDETAILS:\n\ttime:\t\tnow\n\ttype:\t\tphp-cli\n");
    JQ::JobFlagState update;
    update.mode = 2;
    EXPECT_EQ(job_details(R"({"url":"u","script":"/s.sh"})", update), "\nDETAILS:\n\turl:\t\tu\n\tcommand:\t/s.sh\n");

    // `lines` is only the beginning of the listing, because the next runs that may follow a cron
    // line depend on the current clock.
    struct Case {
        const char* schedule;
        const char* display_zone;
        const char* lines;
    };
    // The schedule's own zone wins, then the display zone; with neither, it reads `<inherited>`.
    // An empty text and null both count as no zone. 86400 seconds is one day after the epoch,
    // while `+90` is shown as given.
    const Case cases[] = {
        {R"({"cron":"0 0 * * * *"})", "", "\tcron:\t\t0 0 * * * * (<inherited>)\n"},
        {R"({"unix_time":86400})", "", "\ttime:\t\t1970-01-02 00:00:00Z\n"},
        {R"({"date_time":"+90"})", "", "\ttime:\t\t +90\n"},
        {R"({"timezone":""})", "Europe/Tallinn", "\ttimezone:\tEurope/Tallinn\n"},
        {R"({"timezone":null})", "", "\ttimezone:\t<inherited>\n"},
        {R"({"cron":"0 0 0 * * *","timezone":"Mars/Olympus"})", "", "\tcron:\t\t0 0 0 * * * (Mars/Olympus)\n\t\t\tunknown time zone 'Mars/Olympus'\n"},
        // The daemon's cron text that the tool's schedule refuses: its reason.
        {R"({"cron":"0 0 0 30 2 *","timezone":"UTC"})", "", "\tcron:\t\t0 0 0 30 2 * (UTC)\n"},
    };
    for (const Case& c : cases) {
        JQ::JobFlagState state;
        state.display_timezone = QString::fromLatin1(c.display_zone);
        // The joined string is a temporary that lives to the end of this statement, so the pointer
        // from c_str() stays valid throughout the call.
        const std::string out = job_details((std::string(R"({"schedule":)") + c.schedule + "}").c_str(), state);
        EXPECT_TRUE(out.starts_with(std::string("\nDETAILS:\n") + c.lines)) << c.schedule << "\n" << out;
    }
    // 30 February never comes. Equal first and last positions show that there is at most one
    // indented line; the check after that shows that it exists and directly follows the cron line.
    const std::string never = job_details(R"({"schedule":{"cron":"0 0 0 30 2 *","timezone":"UTC"}})");
    EXPECT_EQ(never.find("\t\t\t"), never.rfind("\t\t\t")) << never;
    EXPECT_NE(never.find("(UTC)\n\t\t\t"), std::string::npos) << never;

    // A cron with its own zone shows three next runs.
    const std::string next = job_details(R"({"schedule":{"cron":"0 0 12 * * *","timezone":"Asia/Tokyo"}})");
    // Two line feeds around the heading, one after the cron line and one after each of three runs
    // make six.
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 6) << next;
    EXPECT_NE(next.find(":00:00Z\n\t\t\t"), std::string::npos) << next;
}

// 02:30 on the spring change runs at 03:30; on the autumn change 01:30 runs once; shown in the
// local zone of the tool.
TEST(JobDetails, NextRunsAroundClockChanges)
{
    // `cron` is evaluated in `zone`, while `utc` and the process's TZ affect only the display. The
    // fixed starting instant keeps the expectations independent of the clock.
    const auto runs = [](const char* cron, const char* zone, const char* after_utc, bool utc) {
        return JQ::next_run_times(QString::fromLatin1(cron), QString::fromLatin1(zone),
                                  QDateTime::fromString(QString::fromLatin1(after_utc), Qt::ISODate), utc)
            .join(QLatin1Char('|'))
            .toStdString();
    };
    EXPECT_EQ(in_zone("America/New_York", [&] { return runs("0 30 2 * * *", "America/New_York", "2026-03-07T12:00:00Z", false); }),
              "2026-03-08 03:30:00 -04:00|2026-03-09 02:30:00 -04:00|2026-03-10 02:30:00 -04:00");
    // New York passes 01:30 twice on 1 November. The run takes the first, at -04:00, which is
    // 05:30 UTC and 06:30 in Berlin; the next day's 01:30 is at -05:00 and so shows as 07:30.
    EXPECT_EQ(in_zone("Europe/Berlin", [&] { return runs("0 30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z", false); }),
              "2026-11-01 06:30:00 +01:00|2026-11-02 07:30:00 +01:00|2026-11-03 07:30:00 +01:00");
    // Berlin's missing 02:30 becomes 03:30 at +02:00, or 01:30 UTC. The child's New York zone has
    // no effect when UTC is asked for.
    EXPECT_EQ(in_zone("America/New_York", [&] { return runs("0 30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", true); }),
              "2026-03-29 01:30:00Z|2026-03-30 00:30:00Z|2026-03-31 00:30:00Z");
    EXPECT_EQ(in_zone("Europe/Berlin", [&] { return runs("0 30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", false); }),
              "2026-10-25 02:30:00 +02:00|2026-10-26 02:30:00 +01:00|2026-10-27 02:30:00 +01:00");
    EXPECT_EQ(runs("0 0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", true).empty(), false);
    EXPECT_EQ(runs("* * * * * *", "Nowhere/City", "2026-01-01T00:00:00Z", true), "unknown time zone 'Nowhere/City'");
}

// Unlike a job's header object, a run's http_headers is one text whose lines are each indented.
// The empty body keeps its label, and the output's closing line feed leaves a last line with only
// the indent.
TEST(JobDetails, RunDetails)
{
    const std::string out = captured([] {
        JQ::print_run_details(object(R"({"id":7,"job_id":12,"name":"api","queue":{"name":"web"},"type":"http",
            "url":"https://x","http_method":"get","http_headers":"Authorization: ***\nX-A: 1","http_body":"",
            "script":"/no","creation_time_sec":0,"start_time_sec":60,"flags":{"run_now":true},"status":"completed",
            "retry_count":1,"output":"line 1\nline\t2\n"})"),
                                true);
    });
    EXPECT_EQ(out, "\nDETAILS:\n\tjob id:\t\t12\n\trun id:\t\t7\n\tname:\t\t'api'\n\tqueue:\t\t'web'\n\ttype:\t\thttp\n"
                   "\turl:\t\thttps://x\n\thttp method:\tget\n\thttp headers:\tAuthorization: ***\n\t\t\tX-A: 1\n"
                   "\tbody:\t\t\n\tcreated:\t1970-01-01 00:00:00Z\n\tstarted:\t1970-01-01 00:01:00Z\n"
                   "\tflags:\t\trun_now\n\tstatus:\t\tcompleted\n\tretries:\t1\n"
                   "\toutput:\t\tline 1\n\t\t\tline\\t2\n\t\t\t\n");
}

TEST(JobFormatHelpers, Tables)
{
    const std::pair<const char*, const char*> labels[] = {
        {R"({"id":3,"name":"web"})", "'web' (id: 3)"}, {R"({"name":"web"})", "'web'"},
        {R"({"id":3.7})", "id: 3"},                    {"{}", "<undef>"},
        {R"({"name":"a\u001bb"})", "'a\\x1bb'"},
    };
    for (const auto& [queue, label] : labels)
        EXPECT_EQ(JQ::format_queue_label(object(queue)).toStdString(), label) << queue;

    // Keys come out sorted, and entries after the first start with three tabs to line up behind
    // the caller's label. An empty map still ends its line.
    const std::pair<const char*, const char*> maps[] = {
        {"{}", "\n"},
        {R"({"b":"2","a":1.5,"c":true,"d":null})", "\"a\": 1.5\n\t\t\t\"b\": \"2\"\n\t\t\t\"c\": true\n\t\t\t\"d\": null\n"},
        {R"({"n":[]})", "\"n\": [\n]\n"},
        {R"({"k\n":"v\r"})", "\"k\\n\": \"v\\r\"\n"},
    };
    for (const auto& [map, text] : maps)
        EXPECT_EQ(JQ::format_json_map(object(map)).toStdString(), text) << map;

    // The first line takes no indent because it follows a label; each line feed starts another
    // line, so `\n\n` gives three empty ones. A carriage return is escaped, not treated as a
    // break.
    const std::pair<QString, const char*> indents[] = {
        {QString(), "\n"},
        {QStringLiteral("one"), "one\n"},
        {QStringLiteral("a\nb"), "a\n\t\t\tb\n"},
        {QStringLiteral("a\n"), "a\n\t\t\t\n"},
        {QStringLiteral("\n\n"), "\n\t\t\t\n\t\t\t\n"},
        {QStringLiteral("a\r\nb\x1b"), "a\\r\n\t\t\tb\\x1b\n"},
    };
    for (const auto& [text, out] : indents)
        EXPECT_EQ(JQ::indent_lines(text).toStdString(), out);

    EXPECT_EQ(JQ::schedule_timezone(object(R"({"timezone":"UTC"})"), "x"), QStringLiteral("UTC"));
    EXPECT_EQ(JQ::schedule_timezone(object(R"({"timezone":""})"), "x"), QStringLiteral("x"));
    EXPECT_EQ(JQ::schedule_timezone(object(R"({"timezone":5})"), "x"), QStringLiteral("x"));
}

TEST(JobFlagHelpers, SplitUnescapeAndKeyValues)
{
    const auto split = [](const char* text, char separator) -> std::string {
        const auto pieces = JQ::split_outside_quotes(QString::fromUtf8(text), QLatin1Char(separator));
        if (!pieces)
            return "invalid";
        std::string out;
        for (const QStringView piece : *pieces)
            out += "[" + piece.toString().toStdString() + "]";
        return out;
    };
    // A closing separator adds no empty piece, but a lone separator gives one.
    EXPECT_EQ(split("a,b,", ','), "[a][b]");
    EXPECT_EQ(split(",", ','), "[]");
    // Escaped or quoted separators do not split, and the backslashes and quotes remain in the
    // pieces.
    EXPECT_EQ(split(R"(a\,b,"c,d",e)", ','), R"([a\,b]["c,d"][e])");
    EXPECT_EQ(split(R"(a\"b,c)", ','), R"([a\"b][c])");
    EXPECT_EQ(split(R"("open,x)", ','), "invalid");
    EXPECT_EQ(split(R"(a\)", ','), "invalid");

    // An escaped character without a meaning of its own stands for itself (`\e` gives e), and a
    // lone backslash at the end is dropped, where the splitter refuses it.
    EXPECT_EQ(JQ::unescape_text(u"a\\nb\\rc\\\\d\\e\\"), QStringLiteral("a\nb\rc\\de"));

    QJsonObject out;
    // An `=` that is quoted or escaped belongs to the value. Texts typing keeps values as strings;
    // without it, the 2 in the last case becomes a number.
    EXPECT_TRUE(JQ::parse_key_values(QStringLiteral(R"(K="a=b",L=x\=y,M=\"q\")"), out, JQ::ValueTyping::Texts));
    EXPECT_EQ(compact(out), R"({"K":"a=b","L":"x=y","M":"\"q\""})");
    // An empty key is accepted, and the result replaces what `out` held: K, L and M are gone.
    EXPECT_TRUE(JQ::parse_key_values(QStringLiteral("=v"), out));
    EXPECT_EQ(compact(out), R"({"":"v"})");
    EXPECT_FALSE(JQ::parse_key_values(QStringLiteral("a=1,,b=2"), out));
    EXPECT_TRUE(JQ::parse_key_values(QStringLiteral("a=1,a=2"), out));
    EXPECT_EQ(compact(out), R"({"a":2})");

    // The preview masks secret header and environment values only.
    const QJsonObject masked = JQ::masked_for_preview(object(
        R"({"http_headers":{"Cookie":"c","Accept":"*/*"},"env":{"API_TOKEN":"t","PATH":"/bin"},"http_body_vars":{"password":"p"}})"));
    EXPECT_EQ(compact(masked), R"({"env":{"API_TOKEN":"***","PATH":"/bin"},"http_body_vars":{"password":"p"},"http_headers":{"Accept":"*/*","Cookie":"***"}})");
}
