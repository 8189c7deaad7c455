// The job methods end to end: the real orreryd with the sessions, the socket transports, the
// configuration store, monitoring and the job queue, and a real local HTTP server. A user adds an
// HTTP job due at once, the server receives it, a subscriber hears of the task and the job, the
// history lists the task; a job that keeps failing ends failed and monitoring stores its failure
// event and issue. CLI jobs keep their output and environment, need the execute bit, and follow
// the daemon's root setting, those stored before a restart without it too.

#include "jq_api_e2e_support.h"

#include <http_test_server.h>

#include <algorithm>

#include <unistd.h>

using namespace jqtest;

namespace {

class JqJobsE2E : public ApiDaemonFixture
{
protected:
    httptest::Server server;

    void SetUp() override
    {
        more_plugins << extension("ox_monitor");
        // CI runs as root: these CLI jobs may run.
        daemon.directives << "jobqueue.enable_cli_jobs_as_root=yes";
        ApiDaemonFixture::SetUp();
    }

    static QByteArray text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
};

TEST_P(JqJobsE2E, HttpJobsRunAndFailuresReachMonitoring)
{
    ASSERT_NE(server.port(), 0);
    server.route("/hook", httptest::Response{200, "done", {}, httptest::Response::Answer, 0});
    server.route("/broken", httptest::Response{500, "no", {}, httptest::Response::Answer, 0});
    auto admin = user("admin2");
    auto reader = user("reader");
    EXPECT_EQ(reader->call("jq.subscribe").value("result"), QJsonValue("OK"));

    const QJsonObject added = admin->call(
        "jq.add_job", QJsonObject{{"name", "hook"}, {"url", server.url("/hook")}, {"http_headers", QJsonObject{{"X-Test", "1"}}}});
    ASSERT_TRUE(added.value("result").isDouble()) << shown(added) << daemon.log().toStdString();
    const qint64 job_id = added.value("result").toInteger();
    ASSERT_TRUE(server.wait_for_requests(1, 15000, "/hook")) << daemon.log().toStdString();
    const httptest::Request request = server.requests("/hook").first();
    EXPECT_EQ(request.header("X-Vorn-Job-ID"), QByteArray::number(job_id));
    EXPECT_EQ(request.header("X-Test"), "1");
    const qint64 task_id = request.header("X-Vorn-Task-ID").toLongLong();
    EXPECT_GT(task_id, 0);

    const QJsonObject finished = reader->wait_event("jq.task_finished", 15000);
    EXPECT_EQ(finished.value("params").toObject().value("id").toInteger(), task_id) << shown(finished);
    EXPECT_EQ(finished.value("params").toObject().value("status"), QJsonValue("completed")) << shown(finished);
    const QJsonObject job_done = reader->wait_event("jq.job_finished", 15000);
    EXPECT_EQ(job_done.value("params").toObject().value("id").toInteger(), job_id) << shown(job_done);
    EXPECT_FALSE(reader->wait_event("jq.job_status", 5000).isEmpty());

    const QJsonArray history = reader->call("jq.get_job_history").value("result").toArray();
    ASSERT_EQ(history.size(), 1) << daemon.log().toStdString();
    EXPECT_EQ(history.first().toObject().value("id").toInteger(), task_id);
    const QJsonObject paged = reader->call("jq.get_job_history", json(R"({"cursor": null, "count": 1})")).value("result").toObject();
    EXPECT_EQ(paged.value("tasks").toArray().size(), 1);
    EXPECT_TRUE(paged.value("next_cursor").isString());
    const QJsonObject task =
        reader->call("jq.get_task", QJsonObject{{"id", task_id}}).value("result").toObject();
    EXPECT_EQ(task.value("url"), QJsonValue(server.url("/hook")));
    EXPECT_TRUE(task.value("http_headers").toString().contains("X-Test: 1")) << shown(task);

    // The job and its task keep only the job's own headers. The defaults go out with each request,
    // the timeout header with the timeout the job has at that moment.
    EXPECT_FALSE(task.value("http_headers").toString().contains("User-Agent")) << shown(task);
    EXPECT_TRUE(request.header("User-Agent").startsWith("Orrery Job Queue/"));
    server.route("/later", httptest::Response{200, "done", {}, httptest::Response::Answer, 0});
    const QJsonObject later = admin->call(
        "jq.add_job", QJsonObject{{"url", server.url("/later")}, {"http_headers", QJsonObject{{"X-Test", "2"}}},
                                  {"schedule", QJsonObject{{"unix_time", QDateTime::currentSecsSinceEpoch() + 86400}}}});
    ASSERT_TRUE(later.value("result").isDouble()) << shown(later);
    const qint64 later_id = later.value("result").toInteger();
    EXPECT_EQ(reader->call("jq.get_job", QJsonObject{{"id", later_id}}).value("result").toObject().value("http_headers"),
              QJsonValue(QJsonObject{{"X-Test", "2"}}));
    EXPECT_TRUE(admin->call("jq.update_job", QJsonObject{{"id", later_id}, {"timeout", 45}}).value("result").isDouble());
    EXPECT_EQ(admin->call("jq.run_now", QJsonObject{{"id", later_id}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(server.wait_for_requests(1, 15000, "/later")) << daemon.log().toStdString();
    EXPECT_EQ(server.requests("/later").first().header("X-Vorn-Job-Timeout"), "45");
    EXPECT_EQ(reader->call("jq.get_job", QJsonObject{{"id", later_id}}).value("result").toObject().value("http_headers"),
              QJsonValue(QJsonObject{{"X-Test", "2"}}));

    // Two attempts, both refused by the server: the job ends failed, monitoring keeps the failure.
    const QJsonObject failing = admin->call("jq.add_job", QJsonObject{{"name", "broken"}, {"url", server.url("/broken")},
                                                                      {"max_retry_count", 1}, {"retry_delay", 0}});
    ASSERT_TRUE(failing.value("result").isDouble()) << shown(failing);
    const qint64 failing_id = failing.value("result").toInteger();
    ASSERT_TRUE(waitFor(
        [&] {
            return reader->call("jq.get_job", QJsonObject{{"id", failing_id}}).value("result").toObject().value("status") ==
                   QJsonValue("failed-worker-error");
        },
        20000))
        << daemon.log().toStdString();
    EXPECT_EQ(server.requests("/broken").size(), 2);
    const QJsonArray failed = reader->call("jq.get_job_history",
                                           QJsonObject{{"filter", QJsonObject{{"status", "failed"}, {"job_id", failing_id}}}})
                                  .value("result")
                                  .toArray();
    // The retry belongs to the same task.
    ASSERT_EQ(failed.size(), 1) << daemon.log().toStdString();
    EXPECT_EQ(failed.first().toObject().value("retry_count"), QJsonValue(1)) << shown(failed.first().toObject());
    EXPECT_TRUE(waitFor(
        [&] {
            return monitor_scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_jobqueue_events WHERE job_id=%1").arg(failing_id))
                       .toInt() >= 1;
        },
        15000))
        << daemon.log().toStdString();
    EXPECT_EQ(monitor_scalar("SELECT rule_name FROM {prefix}_issues WHERE event_type=7").toString(), "Job Execution Failure");
    EXPECT_EQ(monitor_scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_jobqueue_events WHERE job_id=%1").arg(job_id)).toInt(), 0);
}

TEST_P(JqJobsE2E, CliJobsKeepOutputAndNeedTheExecuteBit)
{
    auto admin = user("admin2");
    auto reader = user("reader");
    auto writer = user("writer");
    const QJsonObject cli{{"type", "cli"},
                          {"script", "/bin/sh -c 'echo hello $GREETING'"},
                          {"env", QJsonObject{{"GREETING", "world"}, {"API_TOKEN", "s3cret"}}},
                          {"persist_output", "yes"}};
    EXPECT_EQ(error(reader->call("jq.add_job", cli)), "-32000 Not authorized");
    EXPECT_EQ(error(writer->call("jq.add_job", cli)), "-32000 Not authorized");
    EXPECT_EQ(error(writer->call("jq.import_jobs", QJsonObject{{"jobs", QJsonArray{cli}}})), "-32000 Not authorized");
    EXPECT_EQ(reader->call("jq.get_jobs").value("result").toArray().size(), 0);

    const QJsonObject added = admin->call("jq.add_job", cli);
    ASSERT_TRUE(added.value("result").isDouble()) << shown(added) << daemon.log().toStdString();
    const qint64 job_id = added.value("result").toInteger();
    QJsonArray history;
    ASSERT_TRUE(waitFor([&] {
        history = reader->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", job_id}}}})
                      .value("result")
                      .toArray();
        return !history.isEmpty();
    })) << daemon.log().toStdString();
    const QJsonObject task =
        reader->call("jq.get_task", QJsonObject{{"id", history.first().toObject().value("id")}}).value("result").toObject();
    EXPECT_EQ(task.value("status"), QJsonValue("completed")) << shown(task);
    EXPECT_EQ(task.value("output"), QJsonValue("hello world\n")) << shown(task);
    const QString env = task.value("env").toString();
    EXPECT_TRUE(env.contains("GREETING=world")) << env.toStdString();
    EXPECT_TRUE(env.contains("API_TOKEN=***")) << env.toStdString();
    EXPECT_FALSE(env.contains("s3cret"));

    // The writer may not change a CLI job, nor make an HTTP job one.
    const QJsonObject later = admin->call("jq.add_job", json(R"({"type": "cli", "script": "/bin/true", "schedule": {"date_time": "+3600"}})"));
    ASSERT_TRUE(later.value("result").isDouble()) << shown(later);
    EXPECT_EQ(error(writer->call("jq.update_job", QJsonObject{{"id", later.value("result")}, {"name", "x"}})),
              "-32000 Not authorized");
    const QJsonObject http = writer->call("jq.add_job", json(R"({"url": "http://127.0.0.1:9/", "schedule": {"date_time": "+3600"}})"));
    ASSERT_TRUE(http.value("result").isDouble()) << shown(http);
    EXPECT_EQ(error(writer->call("jq.update_job", QJsonObject{{"id", http.value("result")}, {"type", "cli"}, {"script", "/bin/true"}})),
              "-32000 Not authorized");
    EXPECT_EQ(writer->call("jq.update_job", QJsonObject{{"id", http.value("result")}, {"name", "renamed"}}).value("result"),
              http.value("result"));
}

INSTANTIATE_TEST_SUITE_P(Engines, JqJobsE2E, ::testing::Values(Type::Sqlite, Type::Psql), engine_name);

// Without the setting, a daemon that runs as root runs no CLI job.
class JqJobsAsRootE2E : public ApiDaemonFixture
{
};

TEST_P(JqJobsAsRootE2E, CliJobsNeedTheRootSetting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not running as root";
    auto admin = user("admin2");
    const QJsonObject reply = admin->call("jq.add_job", json(R"({"type": "cli", "script": "/bin/true"})"));
    const QString message = error(reply);
    if (reply.contains("result")) {
        // Stored, then refused by the runner: the task fails.
        const qint64 job_id = reply.value("result").toInteger();
        EXPECT_TRUE(waitFor([&] {
            return admin->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", job_id}, {"status", "failed"}}}})
                       .value("result")
                       .toArray()
                       .size() > 0;
        })) << daemon.log().toStdString();
    } else {
        EXPECT_EQ(message, "-32603 CLI runners are NOT available when running with root privileges");
    }
    EXPECT_TRUE(daemon.log().contains("CLI runners are NOT available when running with root privileges"))
        << daemon.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, JqJobsAsRootE2E, ::testing::Values(Type::Sqlite), engine_name);

// CLI jobs stored while the setting was on, after a restart as root without it: the jobs stay
// theirs to list, run and delete, and each of their tasks fails with failed-no-worker.
class JqCliJobsAfterRootRestartE2E : public ApiDaemonFixture
{
protected:
    void SetUp() override
    {
        daemon.directives << "jobqueue.enable_cli_jobs_as_root=yes";
        ApiDaemonFixture::SetUp();
    }

    // The ids that jq.get_jobs lists, in ascending order.
    static QList<qint64> job_ids(JsonLineClient& c)
    {
        QList<qint64> ids;
        for (const QJsonValue& job : c.call("jq.get_jobs").value("result").toArray())
            ids.append(job.toObject().value("id").toInteger());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The statuses of the job's ended tasks, oldest first.
    static QStringList task_statuses(JsonLineClient& c, qint64 job_id)
    {
        QStringList statuses;
        const QJsonArray tasks =
            c.call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", job_id}}}}).value("result").toArray();
        for (const QJsonValue& task : tasks)
            statuses.prepend(task.toObject().value("status").toString());
        return statuses;
    }
};

TEST_P(JqCliJobsAfterRootRestartE2E, StoredJobsStayAndTheirTasksFailWithoutAWorker)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not running as root";
    qint64 due_id = 0;
    qint64 later_id = 0;
    {
        auto admin = user("admin2");
        // A suspended queue holds the first job's task until the daemon runs without the setting.
        ASSERT_TRUE(admin->call("jq.add_queue", json(R"({"name": "held", "suspended": true})")).value("result").isDouble());
        const QJsonObject due = admin->call(
            "jq.add_job", json(R"({"queue": "held", "name": "due", "type": "cli", "script": "/bin/true", "schedule": {"date_time": "+1"}})"));
        const QJsonObject later = admin->call(
            "jq.add_job", json(R"({"queue": "held", "name": "later", "type": "cli", "script": "/bin/true", "schedule": {"date_time": "+86400"}})"));
        ASSERT_TRUE(due.value("result").isDouble()) << shown(due) << daemon.log().toStdString();
        ASSERT_TRUE(later.value("result").isDouble()) << shown(later);
        due_id = due.value("result").toInteger();
        later_id = later.value("result").toInteger();
    }
    EXPECT_EQ(daemon.stop(), 0);
    daemon.directives.removeAll("jobqueue.enable_cli_jobs_as_root=yes");
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return daemon.logCount("Job Queue jobs in") == 2; })) << daemon.log().toStdString();
    EXPECT_EQ(daemon.logCount("Reloaded 2 Job Queue jobs in 2 queues"), 1) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.log().contains("its tasks will fail with failed-no-worker until a runner is available"))
        << daemon.log().toStdString();
    auto admin = user("admin2");
    EXPECT_EQ(job_ids(*admin), (QList<qint64>{due_id, later_id})) << daemon.log().toStdString();

    // The due task fails once its queue runs; the one-time job ends with it.
    ASSERT_EQ(admin->call("jq.activate_queue", json(R"({"queue": "held"})")).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(waitFor([&] { return task_statuses(*admin, due_id) == QStringList{"failed-no-worker"}; }))
        << daemon.log().toStdString();
    EXPECT_EQ(admin->call("jq.get_job", QJsonObject{{"id", due_id}}).value("result").toObject().value("status"),
              QJsonValue("failed-no-worker"));

    // The other job runs now into the same failure, and stays until it is deleted.
    ASSERT_EQ(admin->call("jq.run_now", QJsonObject{{"id", later_id}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(waitFor([&] { return task_statuses(*admin, later_id) == QStringList{"failed-no-worker"}; }))
        << daemon.log().toStdString();
    EXPECT_EQ(job_ids(*admin), QList<qint64>{later_id});
    ASSERT_EQ(admin->call("jq.delete_job", QJsonObject{{"id", later_id}}).value("result"), QJsonValue("OK"));
    // The queue's worker thread takes the job out after the answer.
    EXPECT_TRUE(waitFor([&] { return job_ids(*admin).isEmpty(); }, 60000)) << daemon.log().toStdString();
    EXPECT_TRUE(waitFor(
        [&] {
            return admin->call("jq.get_job", QJsonObject{{"id", later_id}}).value("result").toObject().value("status") ==
                   QJsonValue("deleted");
        },
        60000));
}

INSTANTIATE_TEST_SUITE_P(Engines, JqCliJobsAfterRootRestartE2E, ::testing::Values(Type::Sqlite, Type::Psql), engine_name);

} // namespace
