// The job queue end to end: the real orreryd with ox_jq on each engine. Its directives in print
// order, a refused start, the default queue stored at the first start and reloaded under the same
// ID by a restart and a SIGUSR1 restart, and the recorder plug-in reading IJobQueue.

#include "../ox_zmq/daemon_harness.h"
#include "jq_test_support.h"

#include <ijobqueue.h>

#include <QRegularExpression>

#include <csignal>

using namespace jqtest;
using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;

namespace {

QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

class JqE2E : public DbFixture
{
protected:
    DaemonRun daemon;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        daemon.directives << database_directives();
    }

    bool start_daemon() { return daemon.start({"-e", extension("ox_jq")}); }

    QStringList job_queue_lines() const
    {
        QStringList lines;
        for (const QString& line : daemon.record())
            if (line.startsWith("IJobQueue."))
                lines << line;
        return lines;
    }

    qint64 default_queue_id()
    {
        return scalar("SELECT id FROM {prefix}_queues WHERE name='__default__'").toLongLong();
    }
};

TEST_P(JqE2E, DefaultQueueIsStoredOnceAndReloadedByEveryRestart)
{
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return job_queue_lines().contains("IJobQueue.statistics 0 1 0"); }))
        << daemon.record().join('\n').toStdString();
    const qint64 id = default_queue_id();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(daemon.record().contains(QStringLiteral("found IJobQueue %1").arg(VornPHPX_IJobQueue_iid)));
    EXPECT_EQ(daemon.logCount("No IMonitor interface; Job Queue monitoring events disabled"), 1);
    EXPECT_EQ(daemon.logCount(QStringLiteral("Job Queue scheduler '__default__' (ID: %1) created and running").arg(id)), 1);

    // SIGUSR1: the whole daemon starts anew in the same process and reloads the queue.
    ::kill(pid_t(daemon.process.processId()), SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return daemon.logCount("Orrery Job Queue initialized") == 2; }))
        << daemon.log().toStdString();
    // The reload pauses and resumes the queue's worker; the recorder hears both, with statistics.
    ASSERT_TRUE(waitFor([&] {
        return job_queue_lines().filter(QRegularExpression(QStringLiteral("^IJobQueue.queue_status_changed %1 [01]$").arg(id))).size() == 2;
    })) << daemon.record().join('\n').toStdString();
    EXPECT_TRUE(job_queue_lines().contains("IJobQueue.statistics 0 1 0"));
    EXPECT_EQ(daemon.logCount(QStringLiteral("Job Queue scheduler '__default__' (ID: %1) created and running").arg(id)), 2);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_TRUE(daemon.log().contains("Orrery Job Queue finalized"));

    // A start of its own.
    ASSERT_TRUE(start_daemon()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return daemon.logCount("Reloaded 0 Job Queue jobs in 1 queues") >= 2; }));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(default_queue_id(), id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_queues").toInt(), 1);
    EXPECT_EQ(daemon.logCount("Created Job Queue queue '__default__'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqE2E, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

class JqE2ESqlite : public JqE2E
{
};

TEST_P(JqE2ESqlite, PrintsTheDirectivesInPrintOrder)
{
    daemon.directives << "jobqueue.max_queues=4"
                      << "jobqueue.validate_ssl=off";
    ASSERT_EQ(daemon.runToEnd({"-C", "-e", extension("ox_jq")}), 0) << daemon.output.toStdString();
    QStringList names;
    for (const QString& line : daemon.output.split('\n'))
        if (line.startsWith("orreryd.jobqueue."))
            names << line;
    EXPECT_EQ(names,
              (QStringList{"orreryd.jobqueue.database_prefix='jobqueue'",
                           "orreryd.jobqueue.default_queue_name='__default__'",
                           "orreryd.jobqueue.max_queues=4",
                           "orreryd.jobqueue.cleanup_frequency=10",
                           "orreryd.jobqueue.history_time=7",
                           "orreryd.jobqueue.history_time_failed=7",
                           "orreryd.jobqueue.enable_cli_jobs_as_root=no",
                           "orreryd.jobqueue.allowed_exec_delay=10",
                           "orreryd.jobqueue.job_type='http'",
                           "orreryd.jobqueue.job_timeout=120",
                           "orreryd.jobqueue.timezone='UTC'",
                           "orreryd.jobqueue.job_retry_count=2",
                           "orreryd.jobqueue.job_retry_delay_algo='fixed-delay'",
                           "orreryd.jobqueue.retry_mode='blocking'",
                           "orreryd.jobqueue.job_retry_delay=1",
                           "orreryd.jobqueue.job_retry_delay_cap=300",
                           "orreryd.jobqueue.http_content_type='json'",
                           "orreryd.jobqueue.http_method='post'",
                           "orreryd.jobqueue.persist=no",
                           "orreryd.jobqueue.persist_job_output='no'",
                           "orreryd.jobqueue.max_job_output_size=63",
                           "orreryd.jobqueue.validate_ssl=no"}));
}

TEST_P(JqE2ESqlite, ABadValueStopsTheStart)
{
    daemon.directives << "jobqueue.job_type=php-cli";
    EXPECT_NE(daemon.runToEnd({"-e", extension("ox_jq")}), 0);
    EXPECT_TRUE(daemon.log().contains("Unsupported value 'php-cli' for the directive 'jobqueue.job_type'"))
        << daemon.log().toStdString();
    EXPECT_FALSE(daemon.log().contains("Orrery Job Queue initialized"));
}

INSTANTIATE_TEST_SUITE_P(Engines, JqE2ESqlite, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
