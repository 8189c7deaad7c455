// Upgrades of older job-queue schemas to 2.5 on SQLite, PostgreSQL and MariaDB.

#include "jq_test_support.h"

using namespace jqtest;

namespace {

class JqUpgrade : public DbFixture
{
protected:
    // A 2.5 schema with a queue, a one-time job and a recurring job, taken back to `version` by
    // dropping the columns that later versions added.
    void fixture(const char* version, std::initializer_list<std::pair<const char*, const char*>> drop)
    {
        open_schema();
        exec("INSERT INTO {prefix}_queues (name, status, priority) VALUES ('q', 0, 1)");
        // The fixed queue_id 1 relies on the queue just inserted getting id 1. %1 takes raw SQL,
        // so the caller passes NULL bare and a schedule with its quotes.
        const char* job = "INSERT INTO {prefix}_jobs (queue_id, type, status, priority, target, timeout_sec, "
                          "max_retry_count, retry_delay_algo, retry_delay_sec, persist, persist_output, "
                          "creation_time_usec, cron_schedule) VALUES (1, 0, 1, 1, 'https://example.test', 5, 0, 0, 1, "
                          "FALSE, 0, 0, %1)";
        exec(QString::fromLatin1(job).arg("NULL"));
        exec(QString::fromLatin1(job).arg("'0 0 * * * *'"));
        // One statement per column, because SQLite drops a single column in each ALTER TABLE.
        for (const auto& [table, column] : drop)
            exec(QStringLiteral("ALTER TABLE {prefix}_%1 DROP COLUMN %2").arg(QLatin1String(table), QLatin1String(column)));
        exec(QStringLiteral("UPDATE {prefix}_properties SET value='%1' WHERE {prop_key}='SCHEMA_VERSION'")
                 .arg(QLatin1String(version)));
        restart();
        log.clear();
    }

    QString version() { return scalar("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'").toString(); }

    void expect_time_zones()
    {
        EXPECT_EQ(scalar("SELECT job_timezone FROM {prefix}_queues").toString(), "UTC");
        // Job 1 was inserted without a cron schedule, job 2 with one; only the latter is given a
        // zone.
        EXPECT_TRUE(scalar("SELECT timezone FROM {prefix}_jobs WHERE id=1").isNull());
        EXPECT_EQ(scalar("SELECT timezone FROM {prefix}_jobs WHERE id=2").toString(), "UTC");
    }
};

TEST_P(JqUpgrade, From24)
{
    fixture("2.4", {{"queues", "job_timezone"}, {"jobs", "timezone"}});
    ASSERT_TRUE(JQ::Db::init_schema(handler)) << log.all();
    EXPECT_EQ(version(), "2.5");
    EXPECT_TRUE(log.contains("Upgrading Orrery Job Queue database schema from version 2.4 to version 2.5"));
    EXPECT_TRUE(log.contains("Orrery Job Queue database schema version is upgraded to 2.5"));
    expect_time_zones();
}

TEST_P(JqUpgrade, From20)
{
    fixture("2.0", {{"queues", "job_retry_delay_algo"},
                    {"queues", "job_retry_delay_cap_sec"},
                    {"queues", "retry_mode"},
                    {"queues", "job_timezone"},
                    {"jobs", "retry_delay_cap_sec"},
                    {"jobs", "traceparent"},
                    {"jobs", "timezone"},
                    {"tasks", "last_retry_delay_sec"},
                    {"tasks", "flags"},
                    {"tasks", "retry_time_usec"},
                    {"jobs", "retry_delay_algo"}});
    ASSERT_TRUE(JQ::Db::init_schema(handler)) << log.all();
    EXPECT_EQ(version(), "2.5");
    // One line per step: 2.1, 2.2, 2.3, 2.4 and 2.5.
    EXPECT_EQ(log.count("Upgraded Orrery Job Queue database schema to version"), 5);
    // The fixture dropped this column with its values, so the 0 in both rows comes from the
    // upgrade.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_jobs WHERE retry_delay_algo=0").toInt(), 2);
    for (const char* column : {"job_retry_delay_algo", "job_retry_delay_cap_sec", "retry_mode", "job_timezone"})
        EXPECT_TRUE(columns("queues").contains(column)) << column;
    EXPECT_TRUE(columns("tasks").contains("flags"));
    expect_time_zones();
}

TEST_P(JqUpgrade, StepStoppedHalfWayFinishesNextStart)
{
    // The step to 2.5 had added the queue's column when it stopped.
    fixture("2.4", {{"jobs", "timezone"}});
    // Only the jobs column is missing, so the step must get past the queue column it finds in
    // place and still add the other.
    ASSERT_TRUE(JQ::Db::init_schema(handler)) << log.all();
    EXPECT_EQ(version(), "2.5");
    EXPECT_TRUE(log.contains("exists already"));
    EXPECT_TRUE(columns("jobs").contains("timezone"));
}

TEST_P(JqUpgrade, From10)
{
    fixture("1.0", {{"queues", "job_timezone"}, {"jobs", "timezone"}, {"queues", "retry_mode"}});
    if (is(Type::Sqlite)) {
        // Indexes under their old names, which the upgrade has to remove and, for the queue name,
        // replace by one under the prefixed name.
        exec("CREATE INDEX idx_jobqueue_queues_name ON {prefix}_queues (name)");
        exec("CREATE INDEX idx_jobqueue_tasks_job_id ON {prefix}_tasks (job_id)");
        ASSERT_TRUE(JQ::Db::init_schema(handler)) << log.all();
        EXPECT_EQ(version(), "2.5");
        EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_jobqueue%'"), QStringList());
        EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name='" + table("queues_name_idx") + "'").size(), 1);
        expect_time_zones();
        return;
    }
    // The step from 1.0 is refused on PostgreSQL and MariaDB, and the stored version must stay as
    // it was.
    EXPECT_FALSE(JQ::Db::init_schema(handler));
    EXPECT_TRUE(log.contains(fmt::format("Unsupported database type {} for upgrading schema version from 1.0 to 2.0",
                                         VDb::type_name(GetParam()))));
    EXPECT_EQ(version(), "1.0");
}

INSTANTIATE_TEST_SUITE_P(Engines, JqUpgrade, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
