// The job-queue, monitoring and request-inspection readers on SQLite and the test servers: references
// renumbered through the readers' maps and across databases, rows with a missing reference warned and
// left out, the older layouts' fill values, refusals that stop the import, and the round trip of all
// six databases on each engine and from one engine to another.

#include "import_test_support.h"

#include <log_capture.h>

#include <QSqlQuery>

using namespace OrreryCtl::Database;
using DbCtlTest::Engine;
using DbCtlTest::file_of;

namespace {

using DbCtlTest::jq_db;
using DbCtlTest::kite_db;
using DbCtlTest::mon_db;

// One row line of the first `count` fields.
std::string row(const std::vector<std::string>& fields, size_t count = 0)
{
    std::string text = "|";
    for (size_t i = 0; i < (count ? count : fields.size()); ++i)
        text += fields[i] + "|";
    return text + "\n";
}

std::string queue(const char* id, const char* name, size_t count = 18)
{
    return row({id, std::string("'") + name + "'", "1", "5", "0", "5", "30", "3", "10", "1", "2", "true", "false", "1",
                "2", "3", "600", "'UTC'"},
               count);
}

struct JobRefs {
    const char* predecessor = "";
    const char* body = "";
    const char* env = "";
    const char* arg = "";
};

std::string job(const char* id, const char* queue_id, const char* name, JobRefs refs = {}, size_t count = 27)
{
    return row({id, refs.predecessor, queue_id, "0", "0", "5", std::string("'") + name + "'", "1700000000000000", "",
                "'/bin/true'", "60", "3", "10", "", "", "", "", "true", "0", "1690000000000000", refs.body, refs.env,
                refs.arg, "2", "300", "'tp'", "'UTC'"},
               count);
}

std::string task(const char* id, const char* job_id, const char* queue_id, size_t count = 19)
{
    return row({id, job_id, queue_id, "0", "3", "", "'/bin/true'", "", "", "", "", "1700000000000000", "", "", "0",
                "'out'", "4", "1700000000000005", "30"},
               count);
}

std::string section(const char* table, const std::string& rows)
{
    return std::string(">>>TABLE:") + table + "\n" + rows + "<<<END:TABLE\n";
}

std::string database(const char* name, const char* schema, const std::string& sections)
{
    return std::string(">>>DATABASE:") + name + "\nSCHEMA:" + schema + "\n" + sections + "<<<END:DATABASE\n";
}

// The job-queue rows that monitoring and request-inspection rows name: queue 7, job 31, task 50.
std::string small_jobqueue()
{
    return database("jobqueue", "2.5",
                    section("queues", queue("7", "q7")) + section("vars", "") + section("values", "") +
                        section("jobs", job("31", "7", "j31")) + section("tasks", task("50", "31", "7")));
}

class ReaderTest : public DbCtlTest::EngineTest
{
protected:
    bool import(const std::string& body, DbCtlTest::ImportOptions options = {})
    {
        return DbCtlTest::import_text(*engine, file_of(body.c_str()), std::move(options));
    }

    static void expect_logged(const OrreryTest::LogCapture& log, std::initializer_list<const char*> lines)
    {
        for (const char* line : lines)
            EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line << "\n" << log.lines().join('\n').toStdString();
    }
};

} // namespace

TEST_P(ReaderTest, JobQueueRenumbersFillsOlderLayoutsAndLeavesOutRowsWithUnknownReferences)
{
    const std::string body = database(
        "jobqueue", "2.5",
        section("queues", queue("7", "q7") + queue("3", "q3", 14) + queue("5", "q5", 17)) +
            section("vars", row({"4", "'v4'"})) +
            section("values", row({"1", "4", "'k'", "'s'", "", "", "", ""}) + row({"2", "99", "'lost'", "", "", "", "", ""}) +
                                  row({"3", "", "'zero'", "", "", "", "", ""})) +
            section("jobs", job("30", "7", "j30", {.predecessor = "31"}) + job("31", "7", "j31", {.env = "4"}) +
                                job("32", "3", "j32", {.predecessor = "31"}, 23) +
                                job("33", "7", "j33", {.predecessor = "30"}) + job("34", "8", "j34") +
                                job("35", "7", "j35", {.body = "98"}) + job("36", "7", "j36", {.env = "97"}) +
                                job("37", "7", "j37", {.arg = "96"}) + job("38", "5", "j38", {}, 26)) +
            section("tasks", task("50", "31", "7") + task("51", "32", "3", 16) + task("52", "30", "7") +
                                 task("53", "31", "9")));
    QVariantMap answers;
    const auto ask = [&answers](ImportFile& file) {
        for (const auto& [column, id] : {std::pair{"queue_id", 7}, {"queue_id", 3}, {"job_id", 31}, {"job_id", 30},
                                         {"task_id", 51}, {"var_id", 4}, {"Queue_id", 7}, {"queue_id", 8}})
            answers.insert(QStringLiteral("%1 %2").arg(column).arg(id), file.mapped_id("jobqueue", column, id));
    };
    OrreryTest::LogCapture log(VLogger::Warning);
    ASSERT_TRUE(import(body, {.after = ask}));
    expect_logged(log, {"Job Queue value with unknown variable ID 99 ignored",
                        "Job Queue value with unknown variable ID 0 ignored",
                        "Job Queue job with unknown predecessor job ID 31 ignored",
                        "Job Queue job with unknown predecessor job ID 30 ignored",
                        "Job Queue job with unknown queue ID 8 ignored",
                        "Job Queue job with unknown body vars ID 98 ignored",
                        "Job Queue job with unknown env vars ID 97 ignored",
                        "Job Queue job with unknown arg vars ID 96 ignored",
                        "Job Queue task with unknown job ID 30 ignored",
                        "Job Queue task with unknown queue ID 9 ignored"});

    // Older layouts: the algorithm and the task flags 0, the other missing columns NULL.
    EXPECT_EQ(rows(jq_db(), "SELECT name, retry_mode, job_retry_delay_algo, job_retry_delay_cap_sec, job_timezone "
                            "FROM {prefix}_queues ORDER BY name"),
              QStringList({"q3|~|0|~|~", "q5|2|3|600|~", "q7|2|3|600|UTC"}));
    EXPECT_EQ(rows(jq_db(), "SELECT j.name, p.name, q.name, v.comment, j.retry_delay_algo, j.retry_delay_cap_sec, "
                            "j.traceparent, j.timezone FROM {prefix}_jobs j LEFT JOIN {prefix}_jobs p ON p.id=j.predecessor_id "
                            "JOIN {prefix}_queues q ON q.id=j.queue_id LEFT JOIN {prefix}_vars v ON v.id=j.env_vars_id "
                            "ORDER BY j.name"),
              QStringList({"j31|~|q7|v4|2|300|tp|UTC", "j32|j31|q3|~|0|~|~|~", "j38|~|q5|~|2|300|tp|~"}));
    EXPECT_EQ(rows(jq_db(), "SELECT COUNT(*) FROM {prefix}_jobs WHERE predecessor_id IS NULL"), QStringList({"2"}));
    EXPECT_EQ(rows(jq_db(), "SELECT v.{value_key}, r.comment FROM {prefix}_values v JOIN {prefix}_vars r ON r.id=v.var_id"),
              QStringList({"k|v4"}));
    EXPECT_EQ(rows(jq_db(), "SELECT j.name, q.name, t.flags, t.retry_time_usec, t.last_retry_delay_sec FROM {prefix}_tasks t "
                            "JOIN {prefix}_jobs j ON j.id=t.job_id JOIN {prefix}_queues q ON q.id=t.queue_id ORDER BY j.name"),
              QStringList({"j31|q7|4|1700000000000005|30", "j32|q3|0|~|~"}));

    // The answers to the other readers are the new ids; none for variable sets or left-out rows.
    const auto id_of = [&](const char* sql) { return rows(jq_db(), sql).value(0); };
    EXPECT_EQ(answers["queue_id 7"].toString(), id_of("SELECT id FROM {prefix}_queues WHERE name='q7'"));
    EXPECT_EQ(answers["queue_id 3"].toString(), id_of("SELECT id FROM {prefix}_queues WHERE name='q3'"));
    EXPECT_EQ(answers["job_id 31"].toString(), id_of("SELECT id FROM {prefix}_jobs WHERE name='j31'"));
    EXPECT_EQ(answers["task_id 51"].toString(), id_of("SELECT t.id FROM {prefix}_tasks t JOIN {prefix}_jobs j ON "
                                                      "j.id=t.job_id WHERE j.name='j32'"));
    EXPECT_NE(answers["queue_id 7"].toString(), "7") << "not renumbered";
    for (const char* none : {"job_id 30", "var_id 4", "Queue_id 7", "queue_id 8"})
        EXPECT_FALSE(answers[none].isValid()) << none;
}

TEST_P(ReaderTest, JobQueueRetainedQueueIdsAndTheNextGeneratedId)
{
    // The database held a higher queue id than the file.
    engine->sql("jobqueue", "INSERT INTO {prefix}_queues (id, name, status, priority) VALUES (?, ?, ?, ?)",
                {12, "old", 0, 0});
    const std::string body = database("jobqueue", "2.5",
                                      section("queues", queue("3", "q3") + queue("7", "q7")) +
                                          section("jobs", job("40", "7", "j40")) + section("tasks", task("60", "40", "7")));
    QVariant queue_7, job_40;
    ASSERT_TRUE(import(body, {.retain_ids = true, .after = [&](ImportFile& file) {
                                  queue_7 = file.mapped_id("jobqueue", "queue_id", 7);
                                  job_40 = file.mapped_id("jobqueue", "job_id", 40);
                              }}));
    EXPECT_EQ(queue_7.toLongLong(), 7);
    const QString job_id = rows(jq_db(), "SELECT id FROM {prefix}_jobs").value(0);
    EXPECT_EQ(job_40.toString(), job_id);
    EXPECT_NE(job_id, "40") << "jobs are always renumbered";
    EXPECT_EQ(rows(jq_db(), "SELECT q.id, q.name FROM {prefix}_jobs j JOIN {prefix}_queues q ON q.id=j.queue_id"),
              QStringList({"7|q7"}));
    EXPECT_EQ(rows(jq_db(), "SELECT queue_id FROM {prefix}_tasks"), QStringList({"7"}));
    engine->sql("jobqueue", "INSERT INTO {prefix}_queues (name, status, priority) VALUES (?, ?, ?)", {"new", 0, 0});
    EXPECT_EQ(rows(jq_db(), "SELECT id FROM {prefix}_queues ORDER BY id"), QStringList({"3", "7", "8"}));
}

TEST_P(ReaderTest, MonitoringRenumbersAndRepointsEventsOfTheJobQueue)
{
    const char* unknown_event_rows[] = {"|2|13|0|'x'|'y'|1|\n", "|22|13|'g'|||\n", "|2|22|'y'|||||\n",
                                        "|2|13|2|'E'|'f'|3|'m'|\n", "|2|13|'t'|'x'||||||\n"};
    const std::string body =
        small_jobqueue() +
        database("monitor", "2.3",
                 section("targets", "|4|'h4'|'u4'|\n") + section("nodes", "|6|'n6'|\n") +
                     section("requests", "|1|500|8|3|4|1700000000000000|'GET'|4|6|42|'tp'|\n"
                                         "|2|501|8|3|4|1700000000000001|'GET'|4|6|42|\n"
                                         "|3|502|8|3|4|1|'GET'|9|8|42|'x'|\n"
                                         "|4|503|8|3|4|1|'GET'|4|8|42|'x'|\n") +
                     section("superglobals", "|5|500|'_GET'|\n") +
                     section("superglobal_values", "|1|5|'q'|'a'|||||\n|2|9|'q'||||||\n") +
                     section("issues", "|8|'agg|1'|'rule'|3|2|1|2|1|\n") +
                     section("events", "|11|500|8|1|0||\n|12||8|2|0||\n|13|500|9|3|0||\n") +
                     section("stacktrace_frames", std::string("|1|11|0|'main'|'/a.php'|3|\n") + unknown_event_rows[0]) +
                     section("functions", std::string("|21|11|'f'|||\n") + unknown_event_rows[1]) +
                     section("function_args", std::string("|1|21|'x'|||||\n") + unknown_event_rows[2]) +
                     section("php_errors", std::string("|1|11|2|'E'|'f'|3|'m'|\n") + unknown_event_rows[3]) +
                     section("custom_events", std::string("|1|11|'t'|'x'||||||\n") + unknown_event_rows[4]) +
                     section("jobqueue_events", "|1|11|50|31|'j'|7|'q'|0|4|2|'r'|\n|2|13|50|31|'j'|7|'q'|0|4|2|'r'|\n"
                                                "|3|11|50|31|'j'|7|'q'|0|9|2|'r'|\n|4|11|59|31|'j'|7|'q'|0|4|2|'r'|\n"
                                                "|5|11|50|39|'j'|7|'q'|0|4|2|'r'|\n|6|11|50|31|'j'|9|'q'|0|4|2|'r'|\n") +
                     section("event_data", "|1|11|'s'|||||\n|2|13|'s'|||||\n") +
                     section("actions", "|1|11|'u'|''|'200'|\n|2|13|'u'|''|'200'|\n"));
    OrreryTest::LogCapture log(VLogger::Warning);
    ASSERT_TRUE(import(body));
    expect_logged(log, {"Monitoring request with unknown target ID 9 ignored",
                        "Monitoring request with unknown node ID 8 ignored",
                        "Monitoring superglobal value with unknown superglobal ID 9 ignored",
                        "Monitoring event with unknown issue ID 9 ignored",
                        "Monitoring stacktrace frame with unknown event ID 13 ignored",
                        "Monitoring function with unknown event ID 13 ignored",
                        "Monitoring function argument with unknown function ID 22 ignored",
                        "Monitoring PHP error with unknown event ID 13 ignored",
                        "Monitoring custom event with unknown event ID 13 ignored",
                        "Job Queue monitoring event with unknown event ID 13 ignored",
                        "Job Queue monitoring event with unknown target ID 9 ignored",
                        "Job Queue monitoring event with unknown task ID 59 ignored",
                        "Job Queue monitoring event with unknown job ID 39 ignored",
                        "Job Queue monitoring event with unknown queue ID 9 ignored",
                        "Monitoring event data with unknown event ID 13 ignored",
                        "Monitoring action with unknown event ID 13 ignored"});
    // Only the first missing reference of a row is named.
    EXPECT_EQ(log.lines().filter("unknown node ID 8").size(), 1);

    EXPECT_EQ(rows(mon_db(), "SELECT r.request_id, t.url, n.name, r.traceparent FROM {prefix}_requests r "
                             "JOIN {prefix}_targets t ON t.id=r.target_id JOIN {prefix}_nodes n ON n.id=r.node_id "
                             "ORDER BY r.request_id"),
              QStringList({"500|u4|n6|tp", "501|u4|n6|~"}));
    // An event without a request: -1 on SQLite, as the plug-in keeps it there; NULL on the servers.
    EXPECT_EQ(rows(mon_db(), "SELECT e.request_id, i.rule_name FROM {prefix}_events e JOIN {prefix}_issues i "
                             "ON i.id=e.issue_id ORDER BY e.time_usec"),
              QStringList({"500|rule", GetParam() == VDb::Type::Sqlite ? "-1|rule" : "~|rule"}));
    EXPECT_EQ(rows(mon_db(), "SELECT v.{value_key}, s.name FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                             "ON s.id=v.superglobal_id"),
              QStringList({"q|_GET"}));
    EXPECT_EQ(rows(mon_db(), "SELECT a.string_value, f.function_name FROM {prefix}_function_args a JOIN {prefix}_functions f "
                             "ON f.id=a.function_id"),
              QStringList({"x|f"}));
    // Every child row names the event of request 500.
    EXPECT_EQ(rows(mon_db(), "SELECT (SELECT COUNT(*) FROM {prefix}_stacktrace_frames WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_functions WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_php_errors WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_custom_events WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_jobqueue_events WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_event_data WHERE event_id=e.id), "
                             "(SELECT COUNT(*) FROM {prefix}_actions WHERE event_id=e.id) "
                             "FROM {prefix}_events e WHERE e.request_id=500"),
              QStringList({"1|1|1|1|1|1|1"}));
    // The job-queue ids are those that the job-queue rows received.
    const QString jq_ids = rows(jq_db(), "SELECT t.id, j.id, q.id FROM {prefix}_tasks t JOIN {prefix}_jobs j ON "
                                         "j.id=t.job_id JOIN {prefix}_queues q ON q.id=t.queue_id")
                               .value(0);
    EXPECT_EQ(rows(mon_db(), "SELECT je.task_id, je.job_id, je.queue_id FROM {prefix}_jobqueue_events je"),
              QStringList({jq_ids}));
    EXPECT_EQ(rows(mon_db(), "SELECT t.url FROM {prefix}_jobqueue_events je JOIN {prefix}_targets t ON t.id=je.target_id"),
              QStringList({"u4"}));
    // The aggregation key is found by the text that the plug-in looks it up with.
    EXPECT_EQ(rows(mon_db(), "SELECT COUNT(*) FROM {prefix}_issues WHERE agg_key='agg|1'"), QStringList({"1"}));

    // Without the job-queue section, an event of the job queue names a task that no reader knows.
    OrreryTest::LogCapture alone(VLogger::Warning);
    ASSERT_TRUE(import(database("monitor", "2.3",
                                section("targets", "|4|'h4'|'u4'|\n") + section("issues", "|8|'k'|'r'|3|2|1|2|1|\n") +
                                    section("events", "|11||8|1|0||\n") +
                                    section("jobqueue_events", "|1|11|50|31|'j'|7|'q'|0|4|2|'r'|\n"))));
    EXPECT_TRUE(alone.contains("Job Queue monitoring event with unknown task ID 50 ignored"));
    EXPECT_EQ(rows(mon_db(), "SELECT COUNT(*) FROM {prefix}_jobqueue_events"), QStringList({"0"}));
}

TEST_P(ReaderTest, RequestInspectionRenumbersTheCounterAndNullableReferences)
{
    const std::string body =
        small_jobqueue() +
        database("k_ite", "2.1",
                 section("request_id", "|100|\n|101|\n") + section("nodes", "|6|'n6'|\n") +
                     section("targets", "|4|AAEC|'u4'|\n") +
                     section("requests", "|1|777|1|'POST'|4|6|42|'body'|200|'text/html'|'resp'|0.5|1|2|3|\n"
                                         "|2|778|1|'GET'|9|8||||||||||\n"
                                         "|3|779|1|'GET'|4|8||||||||||\n") +
                     section("function_stats", "|1|777|1|'f'|3|0.5|0.25|'/a.php'|1|2|\n") +
                     section("stacktraces", "|5|\n|6|\n") +
                     section("stacktrace_frames", "|7|5|0|'main'|'/a.php'|3|\n|8|9|0|'x'|'y'|1|\n") +
                     section("stacktrace_args", "|1|7|'a0'|'v'|||||\n|2|8|'a1'||||||\n") +
                     section("errors", "|1|777|6|1|1|2|'E'|'f'|3|||'m'|\n|2|777||1|1|2||||||'n'|\n"
                                       "|3|777|9|1|1|2||||||'x'|\n") +
                     section("user_data", "|1|777|'app'|'k'|'d'|\n") + section("request_headers", "|1|777|'Host: x'|\n") +
                     section("response_headers", "|1|777|'CT: y'|\n") + section("superglobals", "|3|777|'_POST'|\n") +
                     section("superglobal_values", "|1|3|'a'|'1'||||||||||\n|2|9|'b'|||||||||||\n") +
                     section("sql_connections", "|2|1|'dsn'|\n") +
                     // A parent after its child and a transaction naming itself are left out.
                     section("sql_transactions", "|10|12|1|0.5|\n|11|11|1|0.5|\n|12||3|0.5|\n|13|12|4|0.25|\n") +
                     section("sql_queries", "|1|777|2|13|5|0|1|0|'SELECT 1'|1|0.001||\n"
                                            "|2|777||||1|2||'BAD'|||'err'|\n"
                                            "|3|777|2|10|5|0|1|0|'in 10'|1|0.001||\n"
                                            "|4|777|9|13|5|0|1|0|'conn 9'|1|0.001||\n"
                                            "|5|777|2|13|9|0|1|0|'strace 9'|1|0.001||\n") +
                     section("jobqueue_jobs", "|1|777|31|\n|2|777|39|\n"));
    OrreryTest::LogCapture log(VLogger::Warning);
    ASSERT_TRUE(import(body));
    expect_logged(log, {"Kite request with unknown target ID 9 ignored", "Kite request with unknown node ID 8 ignored",
                        "Kite stacktrace frame with unknown stacktrace ID 9 ignored",
                        "Kite stacktrace arg with unknown stacktrace frame ID 8 ignored",
                        "Kite error with unknown stacktrace ID 9 ignored",
                        "Kite superglobal value with unknown superglobal ID 9 ignored",
                        "Kite SQL transaction with unknown parent ID 12 ignored",
                        "Kite SQL transaction with unknown parent ID 11 ignored",
                        "Kite SQL query with unknown transaction ID 10 ignored",
                        "Kite SQL query with unknown connection ID 9 ignored",
                        "Kite SQL query with unknown stacktrace ID 9 ignored",
                        "Kite Job Queue job with unknown job ID 39 ignored"});
    EXPECT_EQ(log.lines().filter("unknown node ID 8").size(), 1) << "a row names its first missing reference only";

    EXPECT_EQ(rows(kite_db(), "SELECT request_id FROM {prefix}_request_id"), QStringList({"101"}));
    EXPECT_EQ(rows(kite_db(), "SELECT r.request_id, n.name, t.url FROM {prefix}_requests r JOIN {prefix}_nodes n ON "
                              "n.id=r.node_id JOIN {prefix}_targets t ON t.id=r.target_id"),
              QStringList({"777|n6|u4"}));
    // Stack traces are rows of defaults; the frames and errors name the new ones.
    EXPECT_EQ(rows(kite_db(), "SELECT COUNT(*) FROM {prefix}_stacktraces"), QStringList({"2"}));
    EXPECT_EQ(rows(kite_db(), "SELECT f.function_name, a.{value_key} FROM {prefix}_stacktrace_args a JOIN "
                              "{prefix}_stacktrace_frames f ON f.id=a.frame_id JOIN {prefix}_stacktraces s ON s.id=f.strace_id "
                              "WHERE s.id=(SELECT MIN(id) FROM {prefix}_stacktraces)"),
              QStringList({"main|a0"}));
    EXPECT_EQ(rows(kite_db(), "SELECT e.message, CASE WHEN e.strace_id IS NULL THEN 'null' WHEN e.strace_id="
                              "(SELECT MAX(id) FROM {prefix}_stacktraces) THEN 'trace 6' ELSE 'other' END "
                              "FROM {prefix}_errors e ORDER BY e.message"),
              QStringList({"m|trace 6", "n|null"}));
    EXPECT_EQ(rows(kite_db(), "SELECT v.{value_key}, s.name FROM {prefix}_superglobal_values v JOIN {prefix}_superglobals s "
                              "ON s.id=v.superglobal_id"),
              QStringList({"a|_POST"}));
    EXPECT_EQ(rows(kite_db(), "SELECT t.{rows}, p.{rows} FROM {prefix}_sql_transactions t LEFT JOIN "
                              "{prefix}_sql_transactions p ON p.id=t.parent_id ORDER BY t.{rows}"),
              QStringList({"3|~", "4|3"}));
    EXPECT_EQ(rows(kite_db(), "SELECT q.sql_query, c.dsn, t.{rows}, CASE WHEN q.strace_id IS NULL THEN 'null' ELSE 'set' "
                              "END FROM {prefix}_sql_queries q LEFT JOIN {prefix}_sql_connections c ON c.id=q.connection_id "
                              "LEFT JOIN {prefix}_sql_transactions t ON t.id=q.transaction_id ORDER BY q.sql_query"),
              QStringList({"BAD|~|~|null", "SELECT 1|dsn|4|set"}));
    EXPECT_EQ(rows(kite_db(), "SELECT job_id FROM {prefix}_jobqueue_jobs"),
              rows(jq_db(), "SELECT id FROM {prefix}_jobs"));

    // A section without counter records leaves the counter as it is, while the other tables are replaced.
    ASSERT_TRUE(import(database("k_ite", "2.1", section("request_id", "") + section("nodes", "|1|'other'|\n"))));
    EXPECT_EQ(rows(kite_db(), "SELECT request_id FROM {prefix}_request_id"), QStringList({"101"}));
    EXPECT_EQ(rows(kite_db(), "SELECT name FROM {prefix}_nodes"), QStringList({"other"}));
    EXPECT_EQ(rows(kite_db(), "SELECT COUNT(*) FROM {prefix}_requests"), QStringList({"0"}));
}

// A row that names a left-out request by its request_id is not tested by the reader: SQLite stores it,
// the servers' foreign keys refuse it and the import ends there.
TEST_P(ReaderTest, ARowOfALeftOutRequestIsStoredUnlessTheDatabaseRefusesIt)
{
    const std::string body = database("k_ite", "2.1",
                                      section("nodes", "|6|'n6'|\n") + section("targets", "|4|AAEC|'u4'|\n") +
                                          section("requests", "|2|778|1|'GET'|9|6||||||||||\n") +
                                          section("request_headers", "|1|778|'Host: x'|\n"));
    DbCtlTest::plant_kite(*engine);
    const std::string before = DbCtlTest::export_body(*engine);
    OrreryTest::LogCapture log(VLogger::Warning);
    const bool imported = import(body);
    EXPECT_TRUE(log.contains("Kite request with unknown target ID 9 ignored"));
    if (GetParam() == VDb::Type::Sqlite) {
        EXPECT_TRUE(imported);
        EXPECT_EQ(rows(kite_db(), "SELECT request_id, header FROM {prefix}_request_headers"), QStringList({"778|Host: x"}));
    } else {
        EXPECT_FALSE(imported);
        EXPECT_TRUE(log.contains("Failed to store 'k_ite.request_headers' record: "));
        EXPECT_EQ(DbCtlTest::export_body(*engine), before);
    }
}

TEST_P(ReaderTest, RefusedRowsStopTheImportAndOtherOrdersOnlyWarn)
{
    DbCtlTest::plant_jobqueue(*engine);
    DbCtlTest::plant_kite(*engine);
    DbCtlTest::plant_monitor(*engine);
    std::string before = DbCtlTest::export_body(*engine);
    const std::string queues = section("queues", queue("7", "q7"));
    const std::string kite_nodes = section("nodes", "|6|'n6'|\n");
    // Superglobals name their request, which the servers' foreign keys require.
    const std::string mon_request = section("targets", "|4|'a'|'b'|\n") + section("nodes", "|6|'a'|\n") +
                                    section("requests", "|1|500|8|3|4|1|'GET'|4|6|42||\n");
    const std::string kite_request = kite_nodes + section("targets", "|4|AAEC|'u'|\n") +
                                     section("requests", "|1|777|1|'GET'|4|6||||||||||\n");
    const struct {
        std::string body;
        bool result;
        const char* logged;
    } cases[] = {
        // Job queue.
        {database("jobqueue", "2.5", section("queues", queue("7", "q7") + queue("7", "q8"))), false,
         "Duplicate queue ID 7"},
        {database("jobqueue", "2.5", section("vars", "|4|'a'|\n|4|'b'|\n")), false, "Duplicate variable ID 4"},
        {database("jobqueue", "2.5", queues + section("jobs", job("31", "7", "a") + job("31", "7", "b"))), false,
         "Duplicate job ID 31"},
        {database("jobqueue", "2.5",
                  queues + section("jobs", job("31", "7", "a")) + section("tasks", task("50", "31", "7") + task("50", "31", "7"))),
         false, "Duplicate task ID 50"},
        {database("jobqueue", "2.5", section("queues", queue("7", "q7", 15))), false,
         "Invalid number of fields 15 in the 'queues' table record; expected 14, 17 or 18"},
        {database("jobqueue", "2.5", queues + section("jobs", job("31", "7", "a", {}, 24))), false,
         "Invalid number of fields 24 in the 'jobs' table record; expected 23, 26 or 27"},
        {database("jobqueue", "2.5", queues + section("jobs", job("31", "7", "a")) + section("tasks", task("50", "31", "7", 17))),
         false, "Invalid number of fields 17 in the 'tasks' table record; expected 16 or 19"},
        {database("jobqueue", "2.5", section("Queues", queue("7", "q7"))), false, "Unknown table 'Queues'"},
        {database("jobqueue", "2.5", queues) + database("jobqueue", "2.5", queues), false,
         "Repeated database section 'jobqueue'"},
        // Values have no duplicate test; jobs before their queues are left out, and so are their tasks.
        {database("jobqueue", "2.5", section("vars", "|4|'a'|\n") +
                                         section("values", row({"1", "4", "'a'", "", "", "", "", ""}) +
                                                               row({"1", "4", "'b'", "", "", "", "", ""}))),
         true, nullptr},
        {database("jobqueue", "2.5", section("jobs", job("31", "7", "a")) + queues + section("tasks", task("50", "31", "7"))),
         true, "Job Queue task with unknown job ID 31 ignored"},
        // Monitoring.
        {database("monitor", "2.3", section("targets", "|4|'a'|'b'|\n|4|'a'|'b'|\n")), false, "Duplicate target ID 4"},
        {database("monitor", "2.3", section("nodes", "|6|'a'|\n|6|'a'|\n")), false, "Duplicate node ID 6"},
        {database("monitor", "2.3", mon_request + section("superglobals", "|5|500|'a'|\n|5|500|'a'|\n")), false,
         "Duplicate superglobal ID 5"},
        {database("monitor", "2.3", section("issues", "|8|'k'|'r'|3|2|1|2|1|\n|8|'k'|'r'|3|2|1|2|1|\n")), false,
         "Duplicate issue ID 8"},
        {database("monitor", "2.3", section("issues", "|8|'k'|'r'|3|2|1|2|1|\n") + section("events", "|11||8|1|0||\n|11||8|1|0||\n")),
         false, "Duplicate event ID 11"},
        // The duplicate test comes before the references.
        {database("monitor", "2.3", section("issues", "|8|'k'|'r'|3|2|1|2|1|\n") + section("events", "|11||8|1|0||\n") +
                                        section("functions", "|21|11|'f'|||\n|21|99|'f'|||\n")),
         false, "Duplicate function ID 21"},
        {database("monitor", "2.3", section("requests", "|1|500|8|3|4|1|'GET'|4|6|\n")), false,
         "Invalid number of fields 9 in the 'requests' table record; expected 10 or 11"},
        {database("monitor", "2.3", section("Targets", "|4|'a'|'b'|\n")), false, "Unknown table name 'Targets'"},
        {database("monitor", "2.3", section("events", "|11||8|1|0||\n") + section("issues", "|8|'k'|'r'|3|2|1|2|1|\n")),
         true, "Monitoring event with unknown issue ID 8 ignored"},
        // Request inspection.
        {database("k_ite", "2.1", section("targets", "|4|AAEC|'u'|\n|4|AAEC|'u'|\n")), false, "Duplicate target ID 4"},
        {database("k_ite", "2.1", section("nodes", "|6|'a'|\n|6|'a'|\n")), false, "Duplicate node ID 6"},
        {database("k_ite", "2.1", section("stacktraces", "|5|\n|5|\n")), false, "Duplicate stacktrace ID 5"},
        {database("k_ite", "2.1", section("stacktraces", "|5|\n") + section("stacktrace_frames", "|7|5|0|'m'|'f'|1|\n|7|9|0|'m'|'f'|1|\n")),
         false, "Duplicate stacktrace frame ID 7"},
        {database("k_ite", "2.1", kite_request + section("superglobals", "|3|777|'a'|\n|3|777|'a'|\n")), false,
         "Duplicate superglobal ID 3"},
        {database("k_ite", "2.1", section("sql_connections", "|2|1|'d'|\n|2|1|'d'|\n")), false,
         "Duplicate SQL connection ID 2"},
        {database("k_ite", "2.1", section("sql_transactions", "|12||3|0.5|\n|12|99|3|0.5|\n")), false,
         "Duplicate SQL transaction ID 12"},
        {database("k_ite", "2.1", section("request_id", "|1|2|\n")), false,
         "Invalid number of fields 2 in the 'request_id' table record; expected 1"},
        {database("k_ite", "2.1", section("Nodes", "|6|'a'|\n")), false, "Unknown table 'Nodes'"},
        {database("k_ite", "2.1", kite_nodes) + database("k_ite", "2.1", kite_nodes), false,
         "Repeated database section 'k_ite'"},
        // Two requests of one request_id meet the table's unique index.
        {database("k_ite", "2.1", kite_nodes + section("targets", "|4|AAEC|'u'|\n") +
                                      section("requests", "|1|777|1|'GET'|4|6||||||||||\n|2|777|1|'GET'|4|6||||||||||\n")),
         false, "Failed to store 'k_ite.requests' record: "},
        {database("k_ite", "2.1", section("stacktrace_frames", "|7|5|0|'m'|'f'|1|\n") + section("stacktraces", "|5|\n")),
         true, "Kite stacktrace frame with unknown stacktrace ID 5 ignored"},
    };
    for (const auto& c : cases) {
        OrreryTest::LogCapture log(VLogger::Warning);
        EXPECT_EQ(import(c.body), c.result) << c.body;
        if (c.logged) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << c.body << log.lines().join('\n').toStdString();
        }
        // A refused row leaves every database as it was; an import that succeeded is the new state.
        if (c.result)
            before = DbCtlTest::export_body(*engine);
        else
            EXPECT_EQ(DbCtlTest::export_body(*engine), before) << c.body;
    }
}

// Rows go to the database many per statement: more rows than one batch holds, referring to rows
// of earlier batches and of their own, map as they would one by one.
TEST_P(ReaderTest, RowsOfManyBatchesMapTheirReferencesWithinTheTable)
{
    std::string transactions;
    for (int i = 1; i <= 2500; ++i) {
        // Ids out of order and with gaps; every 100th row names the row before it as its parent.
        const std::string parent = i % 100 == 0 ? std::to_string(3 * (i - 1) + 7) : "";
        transactions += row({std::to_string(3 * i + 7), parent, std::to_string(i), "0.5"});
    }
    ASSERT_TRUE(import(database("k_ite", "2.1", section("sql_transactions", transactions))));
    EXPECT_EQ(rows(kite_db(), "SELECT COUNT(*) FROM {prefix}_sql_transactions"), QStringList{"2500"});
    EXPECT_EQ(rows(kite_db(), "SELECT COUNT(*) FROM {prefix}_sql_transactions c JOIN {prefix}_sql_transactions p "
                              "ON p.id=c.parent_id WHERE p.{rows}=c.{rows}-1"),
              QStringList{"25"});
    // Renumbered in the order of the file.
    EXPECT_EQ(rows(kite_db(), "SELECT COUNT(*) FROM {prefix}_sql_transactions c JOIN {prefix}_sql_transactions n "
                              "ON n.{rows}=c.{rows}+1 WHERE n.id<=c.id"),
              QStringList{"0"});
}

// A row that the database refuses in the middle of a batch is named by its line, and the rows of
// its batch and of those before it are gone with the rest.
TEST_P(ReaderTest, ARefusedRowInTheMiddleOfABatchIsNamedAndNothingChanges)
{
    DbCtlTest::plant_kite(*engine);
    const std::string before = DbCtlTest::export_body(*engine);
    std::string requests;
    for (int i = 1; i <= 2500; ++i) {
        // Row 1700 repeats the request_id of row 1699, which the table's unique index refuses.
        const int request_id = 1000 + (i == 1700 ? 1699 : i);
        requests += row({std::to_string(i), std::to_string(request_id), "1", "'GET'", "4", "6", "", "", "", "", "", "",
                         "", "", ""});
    }
    const std::string body = database("k_ite", "2.1",
                                      section("nodes", "|6|'n6'|\n") + section("targets", "|4|AAEC|'u4'|\n") +
                                          section("requests", requests));
    const QByteArray file = file_of(body.c_str());
    const qsizetype at = file.indexOf("\n|1700|");
    ASSERT_GT(at, 0);
    const qsizetype line = file.left(at + 1).count('\n') + 1;
    OrreryTest::LogCapture log(VLogger::Error);
    EXPECT_FALSE(DbCtlTest::import_text(*engine, file));
    expect_logged(log, {QStringLiteral("Failed to import requests table record '|1700|\u2026' at %1: Failed to store "
                                       "'k_ite.requests' record: ")
                            .arg(line)
                            .toUtf8()
                            .constData()});
    EXPECT_EQ(DbCtlTest::export_body(*engine), before);
}

// A table that the import does not know and that refers to one it empties: the rows are emptied
// all the same while nothing refers to them; a row that refers stops the import, which changes nothing.
TEST_P(ReaderTest, ATableOutsideTheImportThatRefersToAnEmptiedOneIsRespected)
{
    DbCtlTest::plant_kite(*engine);
    engine->sql("k_ite", "CREATE TABLE {prefix}_watch (request_id BIGINT NOT NULL, "
                         "FOREIGN KEY (request_id) REFERENCES {prefix}_requests (request_id))");
    const std::string body =
        database("k_ite", "2.1",
                 section("nodes", "|6|'n6'|\n") + section("targets", "|4|AAEC|'u4'|\n") +
                     section("requests", row({"1", "1001", "1", "'GET'", "4", "6", "", "", "", "", "", "", "", "", ""})));
    ASSERT_TRUE(import(body));
    EXPECT_EQ(rows(kite_db(), "SELECT request_id FROM {prefix}_requests"), QStringList{"1001"});
    // SQLite checks references only where a connection asks it to.
    if (engine->type() == VDb::Type::Sqlite)
        return;
    engine->sql("k_ite", "INSERT INTO {prefix}_watch (request_id) VALUES (?)", {1001});
    const std::string before = DbCtlTest::export_body(*engine);
    OrreryTest::LogCapture log(VLogger::Error);
    EXPECT_FALSE(import(body));
    expect_logged(log, {"Failed to cleanup 'k_ite.requests': "});
    EXPECT_EQ(DbCtlTest::export_body(*engine), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReaderTest, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         DbCtlTest::param_name);

// All six databases from SQLite to PostgreSQL to MariaDB and back to SQLite: each re-export equal to
// the first.
TEST(ImportAcrossEngines, SixDatabasesTravelSqlitePostgresqlMariadbSqlite)
{
    const VDb::Type road[] = {VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql, VDb::Type::Sqlite};
    std::vector<std::unique_ptr<Engine>> engines;
    for (const VDb::Type type : road) {
        engines.push_back(std::make_unique<Engine>(type));
        if (!engines.back()->available())
            GTEST_SKIP() << DbCtlTest::engine_name(type) << " test server not configured";
    }
    DbCtlTest::make_fresh(*engines[0]);
    DbCtlTest::plant_covered(*engines[0]);
    engines[0]->close_maker();
    const std::string expected = DbCtlTest::export_body(*engines[0]);
    QByteArray file = DbCtlTest::export_file(*engines[0]);
    for (size_t i = 1; i < engines.size(); ++i) {
        DbCtlTest::make_fresh(*engines[i]);
        engines[i]->close_maker();
        OrreryTest::LogCapture log(VLogger::Warning);
        ASSERT_TRUE(DbCtlTest::import_text(*engines[i], file)) << DbCtlTest::engine_name(road[i]);
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
        EXPECT_EQ(DbCtlTest::export_body(*engines[i]), expected) << DbCtlTest::engine_name(road[i]);
        file = DbCtlTest::export_file(*engines[i]);
    }
}

// PostgreSQL's text holds no NUL: a request body with one, exported from SQLite, is stored there in
// the form that the database library gives such texts, as request history stores them.
TEST(ImportAcrossEngines, ARequestBodyWithANulCharacterMovesFromSqliteToPostgresql)
{
    Engine sqlite(VDb::Type::Sqlite);
    Engine psql(VDb::Type::Psql);
    if (!psql.available())
        GTEST_SKIP() << "PostgreSQL test server not configured";
    const QString body = QStringLiteral("a=1") + QChar(0) + QStringLiteral("b\u00e9");
    DbCtlTest::make_fresh(sqlite);
    sqlite.sql("k_ite", "INSERT INTO {prefix}_nodes (id, name) VALUES (?, ?)", {1, "n"});
    sqlite.sql("k_ite", "INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (?, ?, ?)", {1, QByteArray("h"), "u"});
    sqlite.sql("k_ite", "INSERT INTO {prefix}_requests (id, request_id, time_usec, method, target_id, node_id, raw_post_data, "
                        "response_body) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {1, 777, 1, "POST", 1, 1, body, body});
    sqlite.close_maker();
    const std::string expected = DbCtlTest::export_body(sqlite);
    const QByteArray file = DbCtlTest::export_file(sqlite);

    DbCtlTest::make_fresh(psql);
    ASSERT_TRUE(DbCtlTest::import_text(psql, file));
    EXPECT_EQ(DbCtlTest::export_body(psql), expected);
    // Stored as the database library stores such a text for request history: behind the marker
    // U+FDD0 (shown here as '#'), with NUL as the marker and '0'.
    EXPECT_EQ(DbCtlTest::query_rows(psql, kite_db(), "SELECT replace(raw_post_data, chr(64976), '#') FROM {prefix}_requests"),
              QStringList({QStringLiteral("#a=1#0b\u00e9")}));
    EXPECT_EQ(DbCtlTest::query_rows(psql, kite_db(), "SELECT raw_post_data FROM {prefix}_requests"), QStringList({body}));
}
