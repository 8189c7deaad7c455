// The CLI runner with real processes: the job's own environment only, exit codes and signals,
// output kept to the limit, and a child that ignores TERM killed with its whole process group.

#include "jq_engine_support.h"

#include <ox_jq_cli_runner.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace jqtest;
using JQ::Job::Status;

namespace {

// Runs command lines as real child processes through JQ::CliRunner and checks what the finished
// task holds: status, error text and captured output. A test builds its job with make_job and
// hands it to run, which goes through validate, prepare, Task::create and exec in that order and
// then waits for one of the two end signals. The runner gets a pointer to the fixture's args, so a
// limit has to be set before run is called. Results are read from the task's job_copy.
class JqCliRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_app();
        // CI runs as root: CLI jobs then need the directive.
        args.enable_cli_jobs_as_root = true;
        args.max_job_output_size = 0;
    }

    JQ::JobDef make_job(const QString& target, QVariantMap env = {})
    {
        JQ::JobDef job = JQ::JobDef::create();
        // Fixed ids, here and for the task in run, let the environment test compare whole lines
        // such as X_VORN_JOB_ID=41.
        job->id = 41;
        job->name = QStringLiteral("cli");
        job->type = JQ::JobType::Cli;
        job->target = target;
        job->env_vars = std::move(env);
        job->max_retry_count = 0;
        job->timeout = 30;
        job->persist_output = JQ::PersistOutput::Yes;
        job->max_output_size = 0;
        job->status = Status::Scheduled;
        return job;
    }

    // Runs the job's one task to its end on this thread; the task afterwards.
    JQ::Task run(JQ::JobDef job)
    {
        JQ::CliRunner runner(&args);
        runner.validate(job);
        runner.prepare(job);
        JQ::Task task = JQ::Task::create(job);
        task->id = 77;
        // Both signals are connected before exec, so an end reported while exec is still running,
        // as a failed start may be, is not lost. If neither comes in 20 seconds the test fails,
        // but the task is still returned.
        bool ended = false;
        QObject::connect(&runner, &JQ::Runner::task_completed, [&](const JQ::Task&) { ended = true; });
        QObject::connect(&runner, &JQ::Runner::task_failed, [&](const JQ::Task&) { ended = true; });
        runner.exec(task);
        EXPECT_TRUE(wait_until([&] { return ended; }, 20000));
        return task;
    }

    static QString output(const JQ::Task& task) { return QString::fromUtf8(task->job_copy->output.value_or("")); }

    JQ::Args args;
    QTemporaryDir tmp;
};

TEST_F(JqCliRunner, ChildSeesOnlyItsOwnAndTheIdVariables)
{
    JQ::Task task = run(make_job(QStringLiteral("/usr/bin/env")));
    EXPECT_EQ(task->status, Status::Completed);
    // The order in which env prints is not fixed, hence the sort before comparing.
    QStringList lines = output(task).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"X_VORN_JOB_ID=41", "X_VORN_TASK_ID=77"}));

    // A job variable wins over the runner's variable of the same name: the child sees "mine", not
    // 77.
    JQ::JobDef own = make_job(QStringLiteral("/usr/bin/env"), {{"X_VORN_TASK_ID", "mine"}, {"API_TOKEN", "s3cret"}});
    task = run(own);
    lines = output(task).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"API_TOKEN=s3cret", "X_VORN_JOB_ID=41", "X_VORN_TASK_ID=mine"}));
    // The text kept with the task names the secret but does not show it.
    EXPECT_EQ(own->env.value_or(""), "API_TOKEN=***\r\nX_VORN_TASK_ID=mine");
}

TEST_F(JqCliRunner, ExitCodesSignalsAndStartFailures)
{
    struct Case {
        const char* target;
        Status status;
        const char* reason; // prefix
        const char* output; // contained
    };
    // Output and error stream must arrive in one text in the order written. An empty reason
    // matches any error text.
    const Case cases[] = {
        {"/bin/sh -c 'echo out; echo err >&2; exit 0'", Status::Completed, "", "out\nerr\n"},
        {"/bin/sh -c 'echo no; exit 3'", Status::FailedWorkerError, "Exit code 3", "no\n"},
        {"/bin/sh -c 'kill -KILL $$'", Status::FailedWorkerError, "Process crashed", " : exit code "},
        {"/nonexistent/program --x", Status::FailedWorkerError, "", "Failed to start: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const JQ::Task task = run(make_job(QString::fromUtf8(c.target)));
        EXPECT_EQ(task->status, c.status);
        EXPECT_TRUE(task->job_copy->error.value_or("").startsWith(QLatin1String(c.reason)))
            << task->job_copy->error.value_or("").toStdString();
        EXPECT_TRUE(output(task).contains(QString::fromUtf8(c.output))) << output(task).toStdString();
    }
}

TEST_F(JqCliRunner, OutputStopsAtTheLimitAndTheChildNeverBlocks)
{
    args.max_job_output_size = 10;
    // The 100 zero bytes become letters, then 4000000 more bytes follow, far beyond what a pipe
    // buffers: the child can exit only if the runner goes on reading past the limit. With a limit
    // of 10 it keeps 11 bytes, one more than allowed.
    JQ::JobDef job = make_job(QStringLiteral("/bin/sh -c 'head -c 100 /dev/zero | tr \"\\\\0\" a; head -c 4000000 /dev/zero'"));
    job->max_output_size = 0; // what the runner kept, uncut by the record
    const JQ::Task task = run(job);
    EXPECT_EQ(task->status, Status::Completed);
    EXPECT_EQ(output(task), QStringLiteral("aaaaaaaaaaa"));
}

TEST_F(JqCliRunner, ChildIgnoringTermIsKilledWithItsDescendants)
{
    const QString pid_file = tmp.filePath("grandchild");
    // An ignored signal stays ignored in child processes, so neither the shell nor its sleeps end
    // on TERM.
    JQ::JobDef job = make_job(
        QStringLiteral("/bin/sh -c 'trap \"\" TERM; sleep 60 & echo $! > %1; wait; sleep 60'").arg(pid_file));
    job->timeout = 1;
    const JQ::Task task = run(job);
    EXPECT_EQ(task->status, Status::Timeout);
    EXPECT_EQ(task->job_copy->error.value_or(""), "Job execution timeout after 1 seconds");
    QFile file(pid_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t grandchild = pid_t(file.readAll().trimmed().toInt());
    // Unreadable text would give 0, and kill(0, 0) asks about the test's own process group, which
    // always exists.
    ASSERT_GT(grandchild, 0);
    // Reaped by init shortly after the kill.
    EXPECT_TRUE(wait_until([&] { return ::kill(grandchild, 0) != 0; }, 5000));
}

TEST_F(JqCliRunner, TargetsThatCannotRun)
{
    JQ::CliRunner runner(&args);
    EXPECT_EQ(failure([&] { runner.validate(make_job(QString())); }), "CLI job MUST have a target script attribute");
    // Offsets count from 0: the quote follows the four letters and the space.
    EXPECT_EQ(failure([&] { runner.validate(make_job(QStringLiteral("prog 'open"))); }),
              "Invalid CLI job target script attribute: unterminated single quote at offset 5");
    // The quotes are closed, so validate accepts this target; the empty program name only shows
    // when the task runs.
    const JQ::Task task = run(make_job(QStringLiteral("''")));
    EXPECT_EQ(task->status, Status::FailedNoWorker);
}

} // namespace
