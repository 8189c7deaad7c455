// The task record: creation from a job, the short text, and the dump with its secrets masked.

#include "jq_test_support.h"

using namespace jqtest;
using JQ::JobDef;
using JQ::Task;
namespace Job = JQ::Job;

namespace {

// Shared starting point for both tests: a scheduled job with id 12 on queue 3. Target, env, args
// and body are left as create() makes them, so a test sets just the ones it checks.
JobDef job_with(JQ::JobType type, JQ::HttpMethod method)
{
    JobDef j = JobDef::create();
    j->id = 12;
    j->name = "nightly";
    j->queue_id = 3;
    j->queue_name = "q";
    j->type = type;
    j->http_method = method;
    j->status = Job::Scheduled;
    j->scheduled_time = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    return j;
}

TEST(JqTask, CreatedFromItsJob)
{
    JobDef j = job_with(JQ::JobType::Http, JQ::HttpMethod::Post);
    // Traces of an earlier run are planted here. Without them, the checks that the task's copy
    // starts clean would prove nothing.
    j->output = "old";
    j->retry_count = 3;
    j->start_time = QDateTime::currentDateTimeUtc();
    const Task t = Task::create(j);
    EXPECT_EQ(t->id, -1);
    EXPECT_EQ(t->status, Job::Scheduled);
    EXPECT_EQ(t->job_status, Job::Scheduled);
    // same() tells handles apart by identity: the task keeps the caller's own job and also a
    // separate copy, whose run results are reset while the name carries over.
    EXPECT_TRUE(t->job.same(j));
    EXPECT_FALSE(t->job_copy.same(j));
    EXPECT_FALSE(t->job_copy->output);
    EXPECT_EQ(t->job_copy->retry_count, 0);
    EXPECT_FALSE(t->job_copy->start_time);
    EXPECT_EQ(t->job_copy->name, "nightly");

    t->id = 57;
    // The short text is job id, colon, task id; the quoted name is dropped when the copy has none.
    EXPECT_EQ(t.to_string(), "12:57 ('nightly')");
    t->job_copy->name.reset();
    EXPECT_EQ(t.to_string(), "12:57");

    // Status flows from the copy to the job. The first call changes Scheduled to Running and
    // returns true; the second finds them equal and returns false. sync_job() below carries the
    // target the other way.
    t->job_copy->status = Job::Running;
    EXPECT_TRUE(t.sync_job_status());
    EXPECT_FALSE(t.sync_job_status());
    EXPECT_EQ(j->status, Job::Running);
    j->target = "changed";
    t.sync_job();
    EXPECT_EQ(t->job_copy->target, "changed");
    // Lookup by name finds the type only once it is registered with Qt's meta-type system.
    EXPECT_EQ(QMetaType::fromName("JQ::Task"), QMetaType::fromType<Task>());
}

TEST(JqTask, DumpMasksSecrets)
{
    JobDef j = job_with(JQ::JobType::Http, JQ::HttpMethod::Post);
    j->target = "https://user:pw@example.test/hook?x=1";
    j->env = R"({"Authorization":"Bearer abc","X-Api-Key":"k1","Accept":"json","Cookie":"s=1"})";
    j->args = "x=1";
    j->body = "{\"a\":1}";
    j->retry_count = 1;
    Task t = Task::create(j);
    t->id = 57;
    // The job still says 1, so the 2 expected below shows that the dump reads the copy.
    t->job_copy->retry_count = 2;
    const QString text = t.describe();
    EXPECT_TRUE(text.startsWith("task 57, job 12 ('nightly'):\n\tqueue: 3 - 'q'\n\tstatus: scheduled\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\turl: https://example.test/hook?x=1\n")) << text.toStdString();
    EXPECT_FALSE(text.contains("pw"));
    EXPECT_FALSE(text.contains("Bearer"));
    EXPECT_FALSE(text.contains("k1"));
    EXPECT_FALSE(text.contains("s=1"));
    EXPECT_TRUE(text.contains(R"(\"Accept\":\"json\")")); // quotes escaped for the log
    EXPECT_TRUE(text.contains("\thttp_content_type: json\n\thttp_body: {\\\"a\\\":1}\n"));
    EXPECT_TRUE(text.contains("\tretry_count: 2\n"));
    EXPECT_TRUE(text.contains("\tretry_mode: blocking\n"));

    // A get job has no content type and no body line; a CLI job's environment is masked as lines.
    JobDef get = job_with(JQ::JobType::Http, JQ::HttpMethod::Get);
    // With a body set, its absence from the dump must come from the Get method.
    get->body = "secret body";
    const QString get_text = Task::create(get).describe();
    EXPECT_FALSE(get_text.contains("http_content_type"));
    EXPECT_FALSE(get_text.contains("http_body"));

    JobDef cli = job_with(JQ::JobType::Cli, JQ::HttpMethod::Post);
    cli->target = "/usr/bin/backup";
    cli->env = "DB_PASSWORD=hunter2\nHOME=/root";
    const QString cli_text = Task::create(cli).describe();
    EXPECT_TRUE(cli_text.contains("\tscript: /usr/bin/backup\n"));
    EXPECT_FALSE(cli_text.contains("hunter2"));
    EXPECT_TRUE(cli_text.contains("HOME=/root"));

    vdbtest::LogCapture log;
    // Raised before dumping, so that a Debug message is not filtered out before the capture sees
    // it.
    VLogger::setMaxVerbosity(VLogger::Debug);
    t.dump(VLogger::Debug, __FILE__, __LINE__);
    EXPECT_TRUE(log.contains("task 57, job 12"));
    EXPECT_FALSE(log.contains("Bearer"));
}

} // namespace
