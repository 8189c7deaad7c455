// The job-queue database object on SQLite, PostgreSQL and MariaDB: queues, jobs with their
// variable sets and tasks round-trip; changes write only what differs; failures roll back.

#include "jq_test_support.h"

#include <QTimeZone>

#include <atomic>
#include <thread>

using namespace jqtest;
using JQ::JobDef;
using JQ::Task;
namespace Job = JQ::Job;
namespace Queue = JQ::Queue;

namespace {

// Stores queues, jobs and tasks through the db object and reads them back, turning to raw SQL
// where the records alone could hide a mistake. Rows depend on each other: a queue comes first,
// then a job in it, then that job's tasks, and the helpers queue, job and task store one row each
// and return a record with its id. The log is cleared before a step whose statements matter. In
// failing cases the helper failure returns the exception's text and kind, and the tests then check
// that no half-done change, lock or transaction is left.
class JqDb : public StorageFixture
{
protected:
    // Takes the table name without its prefix. It is put into the SQL text because a table name
    // cannot be a bound parameter.
    int count(const char* table)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1").arg(QLatin1String(table))).toInt();
    }
};

TEST_P(JqDb, QueuesRoundTrip)
{
    JQ::QueueAttr a = queue("a");
    JQ::QueueAttr b = queue("b");
    EXPECT_GT(b->id, a->id);
    EXPECT_EQ(db->get_queue(a->id)->name, "a");

    db->modify_queue(a, attrs({{Queue::job_timeout, 99}}));
    EXPECT_EQ(db->get_queue(a->id)->job_timeout_sec, 99);

    // The wish goes into requested_status first; update_queue_status then carries it out. The row
    // itself stays in the table as deleted, and the list of live queues must leave it out.
    b->requested_status = Queue::Deleted;
    db->update_queue_status(b);
    const auto live = db->get_running_or_suspended_queues();
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0]->name, "a");

    int kind = 0;
    // An unknown id is the caller's mistake, hence InvalidArgument and not OperationFailed. The
    // same text has to reach the log as well.
    EXPECT_EQ(failure([&] { db->get_queue(4242); }, &kind), "No queue with the ID 4242");
    EXPECT_EQ(kind, JQ::Exception::InvalidArgument);
    EXPECT_TRUE(log.contains("No queue with the ID 4242"));
}

TEST_P(JqDb, JobsRoundTripWithTheirTasks)
{
    const JQ::QueueAttr q = queue("jobs");
    // Only the length is that of a real traceparent; the test is about the column, not the format.
    const QString tp = QString(55, QChar(u'0'));
    // An HTTP job with a raw body and headers.
    JobDef http = job(q, attrs({{Job::target, "https://example.test/a"},
                                {Job::name, "http"},
                                {Job::http_method, 2},
                                {Job::http_raw_body, "{\"raw\":true}"},
                                {Job::env_vars, QVariantMap{{"X-Token", "t"}, {"Accept", "json"}}},
                                {Job::arg_vars, QVariantMap{{"page", 2}}},
                                {Job::retry_delay_cap, 30},
                                {Job::traceparent, tp},
                                {Job::exec_time, QDateTime::fromMSecsSinceEpoch(1'800'000'000'123, Qt::UTC)}}));
    // A CLI job, and a recurring one with a time zone and a predecessor.
    JobDef cli = job(q, attrs({{Job::type, 1}, {Job::target, "/bin/true"}, {Job::env_vars, QVariantMap{{"A", "1"}}}}));
    JobDef cron = job(q, attrs({{Job::target, "https://example.test/c"},
                                {Job::cron_schedule, "0 0 3 * * *"},
                                {Job::timezone, "Europe/Berlin"},
                                {Job::predecessor, cli->id},
                                {Job::body_vars, QVariantMap{{"n", 1.5}, {"list", QVariantList{1, "x"}}}}}));
    // Every job gets one finished and one open task. This gives the scheduled job a previous run
    // whose end can be shown, and get_job has to look past the newest task to find it.
    for (const JobDef& j : {http, cli, cron}) {
        ASSERT_GT(j->id, 0);
        task(j, 1'700'000'001'000);
        task(j); // the newest task, still scheduled
    }

    const JobDef h = db->get_job(http->id, q->id, true);
    EXPECT_TRUE(h->valid);
    EXPECT_EQ(h->name, "http");
    EXPECT_EQ(h->queue_name, "jobs");
    EXPECT_EQ(h->http_method, JQ::HttpMethod::Put);
    EXPECT_EQ(h->http_raw_body, "{\"raw\":true}");
    // The job was given a raw body only, so its variable map has to stay empty after loading.
    EXPECT_TRUE(h->body_vars.isEmpty());
    EXPECT_EQ(h->env_vars, (QVariantMap{{"X-Token", "t"}, {"Accept", "json"}}));
    EXPECT_EQ(h->arg_vars, (QVariantMap{{"page", qint64(2)}}));
    EXPECT_EQ(h->retry_delay_cap, 30);
    EXPECT_EQ(h->traceparent, tp.toStdString());
    // The odd 123 milliseconds would be lost if the time were stored in whole seconds.
    EXPECT_EQ(h->exec_time->toMSecsSinceEpoch(), 1'800'000'000'123);
    EXPECT_FALSE(h->timezone);
    EXPECT_TRUE(h->validate_ssl);
    EXPECT_EQ(h->creation_time.toMSecsSinceEpoch(), http->creation_time.toMSecsSinceEpoch());
    // A scheduled job shows the end of its previous run.
    ASSERT_TRUE(h->completion_time);
    EXPECT_EQ(h->completion_time->toMSecsSinceEpoch(), 1'700'000'001'000);

    // Queue id 0 means that the job is looked up by its own id alone.
    const JobDef c = db->get_job(cli->id, 0, false);
    EXPECT_EQ(c->type, JQ::JobType::Cli);
    EXPECT_EQ(c->env_vars, (QVariantMap{{"A", "1"}}));
    // -1 stands for no predecessor; a real one is the id of another job.
    EXPECT_EQ(c->predecessor_id, -1);

    const JobDef r = db->get_job(cron->id, q->id, true);
    ASSERT_TRUE(r->cron_schedule);
    EXPECT_EQ(r->cron_schedule->expression(), "0 0 3 * * *");
    EXPECT_EQ(r->timezone, "Europe/Berlin");
    EXPECT_EQ(r->predecessor_id, cli->id); // kept across a reload
    EXPECT_EQ(r->body_vars, (QVariantMap{{"n", 1.5}, {"list", QVariantList{qint64(1), "x"}}}));

    // Jobs come back in the order they were stored, so the recurring job, stored third, is at
    // index 2.
    const auto reloaded = db->reload_jobs_in_queue(q->id);
    ASSERT_EQ(reloaded.size(), 3);
    EXPECT_EQ(reloaded[2]->predecessor_id, cli->id);
    // An empty status list sets no filter and returns all three jobs. Running and Suspended match
    // none of them.
    EXPECT_EQ(db->get_jobs_in_queue(q->id, {Job::Running, Job::Suspended}).size(), 0);
    EXPECT_EQ(db->get_jobs_in_queue(q->id, {}).size(), 3);

    int kind = 0;
    // The job exists but in another queue. With a queue id given, this counts as not found, and
    // the message names the queue so that the two cases can be told apart.
    EXPECT_EQ(failure([&] { db->get_job(http->id, q->id + 100, true); }, &kind),
              fmt::format("No job with the ID value {} in the queue {}", http->id, q->id + 100));
    EXPECT_EQ(kind, JQ::Exception::InvalidArgument);
    EXPECT_EQ(failure([&] { db->get_job(9999, 0, false); }), "No job with the ID value 9999");
}

TEST_P(JqDb, VariableValuesByType)
{
    const JQ::QueueAttr q = queue("vars");
    // One value for each kind of type. 4000000000 does not fit a signed 32-bit integer, so it
    // shows that integers are stored in 64 bits. The byte array comes back as text.
    const QVariantMap given = {{"b", true},
                               {"i", 7},
                               {"u", 4000000000u},
                               {"d", 2.5},
                               {"s", "text"},
                               {"bytes", QByteArray("raw")},
                               {"m", QVariantMap{{"k", QVariantList{1}}}},
                               {"l", QVariantList{1, "a"}},
                               {"null", QVariant()},
                               {"strings", QStringList{"x"}},
                               {"float", 1.5f}};
    JobDef j = job(q, attrs({{Job::target, "https://example.test"}, {Job::arg_vars, given}}));
    task(j);
    // The pattern picks the row of the map; the list is stored as JSON too, but begins with a
    // square bracket.
    EXPECT_EQ(scalar("SELECT json_value FROM {prefix}_values WHERE json_value LIKE '{%'").toString(), "{\"k\":[1]}");
    // Of the eleven values given, eight are stored. The null, the QStringList and the float have
    // no supported form and are left out without failing the job, so they are missing from the
    // expected map too.
    EXPECT_EQ(count("values"), 8);
    const QVariantMap back = db->get_job(j->id, q->id, true)->arg_vars;
    const QVariantMap expected = {{"b", true},
                                  {"i", qint64(7)},
                                  {"u", qint64(4000000000)},
                                  {"d", 2.5},
                                  {"s", "text"},
                                  {"bytes", "raw"},
                                  {"m", QVariantMap{{"k", QVariantList{qint64(1)}}}},
                                  {"l", QVariantList{qint64(1), "a"}}};
    EXPECT_EQ(back, expected);
}

TEST_P(JqDb, ModifyWritesOnlyWhatDiffers)
{
    const JQ::QueueAttr q = queue("mod");
    JobDef j = job(q, attrs({{Job::target, "https://example.test"}, {Job::env_vars, QVariantMap{{"a", 1}}}}));
    task(j);
    // Remembered so that the test can tell a refilled set from a new one: the id in the job row
    // must not change.
    const qint64 set_id = scalar("SELECT env_vars_id FROM {prefix}_jobs WHERE id=:id", {{":id", j->id}}).toLongLong();

    // A changed stored map refills its set in place: no UPDATE of the job row.
    JobDef changed = j;
    // The assignment shares the record's data, so detach has to come before the change. Without it
    // j would change as well, and modify_job would see two equal jobs and write nothing.
    changed.detach();
    changed->apply_attributes(attrs({{Job::env_vars, QVariantMap{{"b", 2}}}}));
    log.clear();
    db->modify_job(j, changed);
    EXPECT_FALSE(log.contains("_jobs SET"));
    EXPECT_EQ(scalar("SELECT env_vars_id FROM {prefix}_jobs WHERE id=:id", {{":id", j->id}}).toLongLong(), set_id);
    EXPECT_EQ(db->get_job(j->id, q->id, true)->env_vars, (QVariantMap{{"b", qint64(2)}}));
    // Brings j level with the database. The next comparison then starts from what is really
    // stored, and env_vars does not show up as a difference again.
    j->copy_values(*changed);

    // A new map makes a set; priority and timeout go in table order; an empty name is NULL.
    changed = j;
    changed.detach();
    changed->apply_attributes(attrs({{Job::timeout, 9}, {Job::priority, 3}, {Job::name, ""},
                                     {Job::body_vars, QVariantMap{{"x", 1}}}}));
    log.clear();
    db->modify_job(j, changed);
    // The attributes were given in another order, and the whole SET list is compared. That
    // env_vars_id is absent matters too: the map is the same in both records.
    EXPECT_TRUE(log.contains("SET name=:name, priority=:priority, timeout_sec=:timeout_sec, body_vars_id=:body_vars_id "
                             "WHERE"));
    const JobDef back = db->get_job(j->id, q->id, true);
    EXPECT_FALSE(back->name);
    EXPECT_EQ(back->timeout, 9);
    EXPECT_EQ(back->priority, JQ::JobPriority::Urgent);
    EXPECT_EQ(back->body_vars, (QVariantMap{{"x", qint64(1)}}));

    // Nothing differs: nothing runs.
    log.clear();
    // The same record serves as old and new state, so no difference can exist.
    db->modify_job(back, back);
    EXPECT_FALSE(log.contains("Final query: 'UPDATE"));
}

TEST_P(JqDb, TasksRoundTripAndStatusUpdates)
{
    const JQ::QueueAttr q = queue("tasks");
    JobDef j = job(q, attrs({{Job::target, "https://example.test"}, {Job::name, "nightly"}, {Job::persist_output, 1}}));
    Task t = task(j);
    EXPECT_EQ(t.to_string(), QStringLiteral("%1:%2 ('nightly')").arg(j->id).arg(t->id));

    // Output with a zero byte: stored without it on every engine; the record keeps it.
    const QByteArray out("line one\0line two", 17);
    t->status = Job::Completed;
    t->job_copy->status = Job::Completed;
    t->job_copy->start_time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'500, Qt::UTC);
    t->job_copy->completion_time = QDateTime::fromMSecsSinceEpoch(1'700'000'002'000, Qt::UTC);
    t->job_copy->retry_count = 2;
    t->job_copy->last_retry_delay = 4;
    t->job_copy->keep_output(out, false);
    // The task and its job copy have a status each, and both were set above. sync_job_status has
    // to carry the result over to the job before the update, whose second argument true has the
    // job row written along with the task.
    ASSERT_TRUE(t.sync_job_status());
    db->update_task_status(t, true);
    EXPECT_EQ(*t->job_copy->output, out);

    const Task back = db->get_task(t->id);
    EXPECT_EQ(back->status, Job::Completed);
    EXPECT_EQ(*back->job_copy->output, QByteArray("line oneline two"));
    EXPECT_EQ(back->job->name, "nightly");
    EXPECT_EQ(back->job->queue_name, "tasks");
    EXPECT_EQ(back->job_copy->start_time->toMSecsSinceEpoch(), 1'700'000'000'500);
    EXPECT_EQ(back->job_copy->retry_count, 2);
    EXPECT_EQ(scalar("SELECT status FROM {prefix}_jobs WHERE id=:id", {{":id", j->id}}).toInt(), int(Job::Completed));

    // No output kept: the column is cleared.
    t->job_copy->clear_output();
    t->job_copy->retry_count = 0;
    // With false only the task row is written; the job row keeps the status from the update
    // before.
    db->update_task_status(t, false);
    EXPECT_FALSE(db->get_task(t->id)->job_copy->output);
    EXPECT_EQ(db->get_task(t->id)->job_copy->retry_count, 2); // 0 leaves the column alone

    const Task last = db->get_last_task_for_job(j);
    EXPECT_EQ(last->id, t->id);
    // This task is newer and has the higher id, so only its flag can keep it from being taken as
    // the job's last task.
    Task now = task(j, std::nullopt, Job::Running, JQ::TaskFlagRunNow);
    now->status = Job::Running;
    db->update_task_status(now, false);
    EXPECT_EQ(db->get_last_task_for_job(j)->id, t->id); // run-now tasks are not the job's last
    // A run-now task whose row still says Running counts as interrupted. The finished ordinary
    // task of the same job must not be in the list.
    const auto interrupted = db->get_interrupted_run_now_tasks(j);
    ASSERT_EQ(interrupted.size(), 1);
    EXPECT_EQ(interrupted[0]->id, now->id);

    now->job_copy->target = "https://example.test/other";
    db->modify_task(now);
    EXPECT_EQ(db->get_task(now->id)->job->target, "https://example.test/other");

    int kind = 0;
    EXPECT_EQ(failure([&] { db->get_task(123456); }, &kind), "No such task");
    EXPECT_EQ(kind, JQ::Exception::InvalidArgument);
    // A job that exists but has never had a task gives the same error as an unknown task id.
    JobDef lonely = job(q, attrs({{Job::target, "https://example.test"}}));
    EXPECT_EQ(failure([&] { db->get_last_task_for_job(lonely); }), "No such task");
}

// Texts that begin with backslash and x read back as written, not hex-decoded.
TEST_P(JqDb, TextsBeginningWithBackslashXReadBackAsWritten)
{
    const JQ::QueueAttr q = queue("hex");
    // PostgreSQL writes binary values as \x followed by hex digits, so a loader that goes by the
    // look of a text would turn these into other bytes. The target, the raw body, a variable and
    // the output are tried because they are stored in different columns.
    JobDef j = job(q, attrs({{Job::target, "\\x68747470"},
                             {Job::http_raw_body, "\\x7b7d"},
                             {Job::env_vars, QVariantMap{{"X-Sig", "\\x6869"}}},
                             {Job::persist_output, 1}}));
    Task t = task(j);
    t->status = Job::Completed;
    t->job_copy->status = Job::Completed;
    t->job_copy->keep_output("\\x6f6b", false);
    ASSERT_TRUE(t.sync_job_status());
    db->update_task_status(t, true);

    const JobDef back = db->get_job(j->id, q->id, true);
    EXPECT_EQ(back->target, "\\x68747470");
    EXPECT_EQ(back->http_raw_body, "\\x7b7d");
    EXPECT_EQ(back->env_vars, (QVariantMap{{"X-Sig", "\\x6869"}}));
    const Task task_back = db->get_task(t->id);
    EXPECT_EQ(task_back->job->target, "\\x68747470");
    EXPECT_EQ(*task_back->job_copy->output, QByteArray("\\x6f6b"));
}

// Any character reaches the database and comes back, also where the server's default is latin1.
TEST_P(JqDb, TextsOutsideLatin1AreStored)
{
    // The first character takes three bytes in UTF-8, the second four. MySQL's older utf8
    // character set ends at three, so the second one is stored only with utf8mb4 on both the table
    // and the connection.
    const QString check = QString::fromUtf8("\u2713 \U0001F600");
    const JQ::QueueAttr q = queue("chars");
    JobDef j = job(q, attrs({{Job::target, "https://example.test/" + check}, {Job::name, check}, {Job::persist_output, 1}}));
    Task t = task(j);
    t->status = Job::Completed;
    t->job_copy->status = Job::Completed;
    t->job_copy->keep_output(check.toUtf8(), false);
    ASSERT_TRUE(t.sync_job_status());
    db->update_task_status(t, true);

    const JobDef back = db->get_job(j->id, q->id, true);
    EXPECT_EQ(back->name, check);
    EXPECT_EQ(back->target, "https://example.test/" + check);
    EXPECT_EQ(*db->get_task(t->id)->job_copy->output, check.toUtf8());
}

TEST_P(JqDb, FailingJobUpdateRollsBackTheTask)
{
    const JQ::QueueAttr q = queue("rb");
    JobDef j = http_job(q);
    Task t = task(j);
    // The update writes the task first and the job second. Renaming this column breaks only the
    // second statement, so the first has already succeeded when the error comes.
    exec("ALTER TABLE {prefix}_jobs RENAME COLUMN status TO status_gone");
    t->status = Job::Running;
    log.clear();
    int kind = 0;
    EXPECT_EQ(failure([&] { db->update_task_status(t, true); }, &kind), "Database error");
    EXPECT_EQ(kind, JQ::Exception::OperationFailed);
    EXPECT_TRUE(log.contains("Failed to update job: "));
    EXPECT_FALSE(log.contains("in DB"));
    // Still Scheduled: the task's change to Running was undone together with the failed job
    // update. Otherwise the two rows would disagree about the same run.
    EXPECT_EQ(scalar("SELECT status FROM {prefix}_tasks WHERE id=:id", {{":id", t->id}}).toInt(), int(Job::Scheduled));
    // No lock and no transaction are left behind.
    exec("ALTER TABLE {prefix}_jobs RENAME COLUMN status_gone TO status");
    // A lock that was still held would block this call, and an open transaction would make it
    // fail. Its success shows that the error path released both.
    db->update_task_status(t, true);
    EXPECT_EQ(scalar("SELECT status FROM {prefix}_tasks WHERE id=:id", {{":id", t->id}}).toInt(), int(Job::Running));
}

TEST_P(JqDb, FailingCommitGivesDatabaseErrorAndNoId)
{
    if (is(Type::Mysql))
        GTEST_SKIP() << "MySQL checks foreign keys per statement; its COMMIT cannot fail this way";
    const JQ::QueueAttr q = queue("commit");
    JobDef j = http_job(q);
    // Defer the task's job key to the commit, then store a task of a job that does not exist.
    VDb::Connection own = handler->connection(QString());
    if (is(Type::Sqlite)) {
        // SQLite checks foreign keys only when told to, and both settings belong to a single
        // connection. The test depends on store_task using this same connection, the one of the
        // current thread.
        VDb::Query(own).exec("PRAGMA foreign_keys=ON");
        VDb::Query(own).exec("PRAGMA defer_foreign_keys=ON");
    } else {
        // From here on PostgreSQL checks this key at COMMIT, so the INSERT passes and the error
        // comes at the last possible moment.
        exec("ALTER TABLE {prefix}_tasks ALTER CONSTRAINT {prefix}_tasks_job_fk DEFERRABLE INITIALLY DEFERRED");
    }
    JobDef ghost = j;
    // Without its own copy of the data, the made-up id would also be set on j, which is needed for
    // the valid task at the end.
    ghost.detach();
    ghost->id = 999999;
    Task t = Task::create(ghost);
    log.clear();
    int kind = 0;
    EXPECT_EQ(failure([&] { db->store_task(t); }, &kind), "Database error");
    EXPECT_EQ(kind, JQ::Exception::OperationFailed);
    EXPECT_TRUE(log.contains("Failed to store task in DB: "));
    // The INSERT had succeeded, so an id had been given out by then. It must not reach the record
    // before the commit has, or the caller would go on with a task that has no row.
    EXPECT_EQ(t->id, -1);
    EXPECT_EQ(count("tasks"), 0);
    if (is(Type::Sqlite))
        VDb::Query(own).exec("PRAGMA defer_foreign_keys=OFF");
    // The lock is free and the connection usable.
    Task good = task(j);
    EXPECT_GT(good->id, 0);
}

TEST_P(JqDb, BadJobRowsAreSkipped)
{
    const JQ::QueueAttr q = queue("bad");
    QList<JobDef> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.append(http_job(q));
        task(jobs.last());
    }
    // The middle row is spoiled, so the test sees both that the bad job is left out and that
    // loading goes on after it.
    exec(QStringLiteral("UPDATE {prefix}_jobs SET type=9 WHERE id=%1").arg(jobs[1]->id));
    log.clear();
    const auto reloaded = db->reload_jobs_in_queue(q->id);
    ASSERT_EQ(reloaded.size(), 2);
    EXPECT_EQ(reloaded[0]->id, jobs[0]->id);
    EXPECT_EQ(reloaded[1]->id, jobs[2]->id);
    // Exactly one line for the bad row; one line more would mean that it was read or reported
    // twice.
    EXPECT_EQ(log.count(fmt::format("Failed to load job: job {} ('hook') in queue 'bad' has an invalid type value '9'",
                                    jobs[1]->id)),
              1);
    // Type 2 is a known type that is not supported, with a message of its own. Asking for this one
    // job throws, whereas loading the whole queue only skips it.
    exec(QStringLiteral("UPDATE {prefix}_jobs SET type=2 WHERE id=%1").arg(jobs[1]->id));
    EXPECT_EQ(failure([&] { db->get_job(jobs[1]->id, q->id, true); }),
              fmt::format("job {} ('hook') in queue 'bad' has an unsupported type 'php-cli'", jobs[1]->id));
}

TEST_P(JqDb, ThreadsStoreTasksOfDifferentQueuesAtOnce)
{
    constexpr int threads = 3;
    constexpr int per_thread = 15;
    QList<JobDef> jobs;
    for (int i = 0; i < threads; ++i)
        jobs.append(http_job(queue(QStringLiteral("q%1").arg(i))));
    // Failures are only counted in the threads and are judged after the join, on the main thread.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    QSet<QString> connections;
    std::mutex mutex;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value, because the loop changes i while the threads are already
        // running.
        workers.emplace_back([&, i] {
            try {
                {
                    // The mutex guards the shared set only. It is released before the loop below,
                    // since holding it longer would make the threads store one after another and
                    // the test would prove nothing.
                    std::lock_guard lock(mutex);
                    connections.insert(handler->connection(QString())->name());
                }
                for (int k = 0; k < per_thread; ++k) {
                    // Each round stores a task, updates it together with its job and reads it
                    // back, so reads and transactions of the three threads mix.
                    Task t = Task::create(jobs[i]);
                    db->store_task(t);
                    t->status = Job::Running;
                    db->update_task_status(t, true);
                    db->get_task(t->id);
                }
            } catch (const std::exception&) {
                // An exception that leaves a thread's function ends the whole program, so it has
                // to be caught here and turned into a count.
                ++failures;
            }
            // Each thread gives its connection back before it ends.
            VDb::Connection c = handler->connection(QString());
            // A connection belongs to the thread that opened it, so the main thread could not
            // close it later.
            c.close();
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0) << log.all();
    // 3 threads with 15 tasks each make 45 rows; fewer would mean that a store was lost without an
    // error.
    EXPECT_EQ(count("tasks"), threads * per_thread);
    // Three different names show that no two threads were given the same connection.
    EXPECT_EQ(connections.size(), threads);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqDb, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
