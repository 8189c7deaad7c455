// The monitoring database on every engine: tables, indexes and statements of a new database, the
// upgrades from every older schema, resuming a step that failed half-way, and the refusals.

#include "monitor_test_support.h"

#include <ox_monitor_statements.h>
#include <vdbstatements.h>

#include <QSqlDatabase>
#include <QSqlRecord>

using namespace montest;

namespace {

// Names without the prefix; table() adds it. The list checks a new database and also tells the
// SQLite branch of the older-schema test what to drop. A table added here also changes the count
// of 16 that own_tables() is compared with in several tests.
const char* const k_tables[] = {"properties", "targets", "nodes", "requests", "superglobals", "superglobal_values",
                                "issues", "events", "stacktrace_frames", "functions", "function_args", "php_errors",
                                "custom_events", "jobqueue_events", "event_data", "actions"};

// Also stored without the prefix. issues_agg_key_idx is the one that the old databases of schema
// 2.x already have, so the upgrade tests can watch it being dropped and rebuilt.
const char* const k_indexes[] = {
    "targets_url_hash_idx",      "nodes_name_idx",         "requests_request_idx",  "superglobals_request_idx",
    "superglobal_values_superglobal_idx", "issues_agg_key_idx", "issues_last_time_usec_idx", "issues_rule_name_idx",
    "events_issue_idx",          "events_request_idx",     "stacktrace_frames_event_idx", "functions_event_idx",
    "function_args_function_idx", "php_errors_event_idx",  "custom_events_event_idx", "jobqueue_events_event_idx",
    "data_event_idx",            "actions_event_idx",      "events_issue_codetrace_idx"};

class MonitorSchema : public DbFixture
{
protected:
    // Runs creation or upgrade, whichever the database needs. A refusal or a failed step comes
    // back as false with the reason in the log, which is why the assertions print log.all().
    bool init() { return Monitor::DbSchema::init(handler); }

    // Column of the properties table that holds the property name. The old databases must be built
    // with the same name, or the stored SCHEMA_VERSION could not be looked up by it.
    QString key_column() const { return is(Type::Sqlite) ? QStringLiteral("key") : QStringLiteral("prop_key"); }

    bool has_column(const QString& table_name, const QString& column)
    {
        // record() gives an empty record for a table that does not exist, so a missing table reads
        // as a missing column and not as an error.
        return connection()->database().record(table_name).contains(column);
    }

    // Looks the index up by name alone in the catalog of the engine; the table it belongs to is
    // not checked. The name must already carry the prefix.
    bool has_index(const QString& name)
    {
        VDb::Query q(connection());
        if (is(Type::Sqlite))
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=:name"));
        else if (is(Type::Psql))
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM pg_indexes WHERE schemaname=current_schema() AND indexname=:name"));
        else
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.statistics WHERE "
                                     "table_schema=DATABASE() AND index_name=:name"));
        q.bind(QStringLiteral(":name"), name).exec();
        // The test is for more than zero, not for one: MySQL lists an index once per indexed
        // column, so an index over two columns counts as 2.
        return q.next() && q.value(0).toLongLong() > 0;
    }

    // Counts the tables under the handler's prefix. On the servers the count is limited to the
    // current schema or database, so equal names elsewhere do not add to it.
    qint64 own_tables()
    {
        // Only %1 is replaced; the last percent sign stays as the LIKE wildcard. With the prefix
        // "monitor" the pattern becomes 'monitor_%', where the underscore also matches any single
        // character.
        const QString like = QStringLiteral("'%1_%'").arg(handler->prefix());
        if (is(Type::Sqlite))
            return count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE ") + like);
        return count(QStringLiteral("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%1 AND "
                                    "table_name LIKE %2")
                         .arg(is(Type::Psql) ? "current_schema()" : "DATABASE()", like));
    }

    // A database as an older release left it: the properties with the version and the tables that
    // the upgrade steps touch, with one request row. `prefix` is "monitor" for schema 1.x.
    void make_old_database(const QString& version, bool with_traceparent = false)
    {
        // Any version that starts with "1." takes the fixed prefix, whatever prefix the handler
        // has. A test that needs a 1.x version under the handler's own prefix has to rewrite the
        // version row afterwards.
        const QString p = version.startsWith(QLatin1String("1.")) ? QStringLiteral("monitor") : handler->prefix();
        exec(QStringLiteral("CREATE TABLE %1_properties (%2 VARCHAR(32) NOT NULL PRIMARY KEY, value TEXT)")
                 .arg(p, key_column()));
        exec(QStringLiteral("INSERT INTO %1_properties (%2, value) VALUES ('SCHEMA_VERSION', '%3')")
                 .arg(p, key_column(), version));
        // Long texts were TEXT before 2.1.
        exec(QStringLiteral("CREATE TABLE %1_targets (id {serial}, url_hash VARCHAR(255) NOT NULL, url TEXT NOT NULL)").arg(p));
        exec(QStringLiteral("CREATE TABLE %1_nodes (id {serial}, name VARCHAR(255) NOT NULL)").arg(p));
        // Without with_traceparent the table lacks the column that schema 2.3 requires. With it,
        // the table looks as if the step to 2.3 had already altered it.
        exec(QStringLiteral("CREATE TABLE %1_requests (id {serial}, request_id INTEGER NOT NULL, php_major_version "
                            "INTEGER, php_minor_version INTEGER, php_release INTEGER, time_usec {bigint} NOT NULL, "
                            "method VARCHAR(16), target_id {bigint} NOT NULL, node_id {bigint} NOT NULL, pid INTEGER%2)")
                 .arg(p, with_traceparent ? QStringLiteral(", traceparent VARCHAR(255)") : QString()));
        exec(QStringLiteral("CREATE TABLE %1_issues (id {serial}, agg_key VARCHAR(255), rule_name VARCHAR(255) NOT "
                            "NULL, event_type INTEGER NOT NULL, severity INTEGER NOT NULL, first_time_usec {bigint} "
                            "NOT NULL, last_time_usec {bigint} NOT NULL, count INTEGER NOT NULL)")
                 .arg(p));
        // The row has to survive the upgrade, and tests find it again by request_id 17. No foreign
        // keys are declared here, so target 1 and node 1 need not exist.
        exec(QStringLiteral("INSERT INTO %1_requests (request_id, time_usec, method, target_id, node_id) VALUES "
                            "(17, 1700000000000000, 'GET', 1, 1)")
                 .arg(p));
        // Only SQLite gets the true 1.x layout. SQLite keeps a blob as a blob even in a VARCHAR
        // column, so typeof() reports "blob" for these two values until the upgrade converts them.
        if (p == QLatin1String("monitor") && is(Type::Sqlite) && version.startsWith(QLatin1String("1."))) {
            // Schema 1.x: fixed index names, and texts that were stored as blobs.
            exec(QStringLiteral("INSERT INTO monitor_nodes (name) VALUES (CAST('web-1' AS BLOB))"));
            exec(QStringLiteral("INSERT INTO monitor_targets (url_hash, url) VALUES (CAST('00ff' AS BLOB), '/')"));
            for (const char* sql : {"CREATE INDEX idx_monitor_targets_url_hash ON monitor_targets (url_hash)",
                                    "CREATE INDEX idx_monitor_nodes_name ON monitor_nodes (name)",
                                    "CREATE INDEX idx_monitor_requests_id ON monitor_requests (request_id)",
                                    "CREATE INDEX idx_monitor_issuses_agg_key ON monitor_issues (agg_key)"})
                exec(QString::fromLatin1(sql));
        } else {
            // Gives the step to 2.2 an existing index to drop before it creates the new one.
            exec(QStringLiteral("CREATE INDEX %1_issues_agg_key_idx ON %1_issues (agg_key)").arg(p));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, MonitorSchema, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql),
                         engine_name);

TEST_P(MonitorSchema, NewDatabaseHasEveryTableAndIndexAtTheCurrentVersion)
{
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(own_tables(), 16);
    // A missing table yields a record with no fields, so a field count above zero proves that the
    // table exists.
    for (const char* name : k_tables)
        EXPECT_TRUE(connection()->database().record(table(name)).count() > 0) << name;
    for (const char* name : k_indexes)
        EXPECT_TRUE(has_index(table(name))) << name;
    EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
    EXPECT_TRUE(has_column(table("properties"), key_column()));
    EXPECT_TRUE(has_column(table("superglobal_values"), is(Type::Sqlite) ? "key" : "value_key"));
    EXPECT_TRUE(has_column(table("requests"), "traceparent"));
    EXPECT_TRUE(log.contains("Monitoring database schema version 2.3"));
    // A new database is created at the current version directly; it does not start from an old
    // schema and climb through the steps.
    EXPECT_FALSE(log.contains("Upgrading"));

    // A second start finds everything in place.
    restart();
    log.clear();
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(own_tables(), 16);
    EXPECT_FALSE(log.contains("Upgrading"));
}

// Prepares each named statement against the new schema, then runs a few whose results depend on
// the engine or on null handling.
TEST_P(MonitorSchema, EveryNamedStatementPreparesAndReadsAsNamed)
{
    ASSERT_TRUE(init()) << log.all();
    const VDb::Connection c = connection();
    // Both arrays end with an entry whose name is null, which stops the inner loop. Inside the
    // loop the variable hides the fixture's table() helper.
    for (const VDb::NamedStatement* table : {VDb::common_named_statements, Monitor::Statements::monitoring}) {
        for (const VDb::NamedStatement* s = table; s->name; ++s) {
            // A new query for each statement, so a failed preparation leaves nothing behind for
            // the next one. Nothing is executed here, so the tables stay empty for the inserts
            // below.
            VDb::Query q(c);
            // The per-call clauses: the `mon` namespace's filter and the cleanup's kept rows empty, and
            // a storage thread's list of requests with one.
            EXPECT_NO_THROW(q.prepare_named_query(s->name, {{QStringLiteral("{filter}"), QString()},
                                                            {QStringLiteral("{keep}"), QString()},
                                                            {QStringLiteral("{requests}"), QStringLiteral(":request_ids_1")}}))
                << s->name;
        }
    }

    // A request with one superglobal value, and a target that only a job-queue event uses.
    exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('a', 'https://a.example/')"));
    exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('b', 'https://b.example/')"));
    exec(QStringLiteral("INSERT INTO {prefix}_nodes (name) VALUES ('web-1')"));
    // The ids are selected rather than assumed. One target matches 'b' and there is one node, so
    // the cross join inserts exactly one request.
    exec(QStringLiteral("INSERT INTO {prefix}_requests (request_id, time_usec, target_id, node_id) SELECT 1, 10, t.id, "
                        "n.id FROM {prefix}_targets t, {prefix}_nodes n WHERE t.url_hash='b'"));
    exec(QStringLiteral("INSERT INTO {prefix}_superglobals (request_id, name) VALUES (1, '_SERVER')"));
    exec(QStringLiteral("INSERT INTO {prefix}_superglobal_values (superglobal_id, {value_key}, int_value) SELECT id, "
                        "'HOME', 1 FROM {prefix}_superglobals"));

    // The superglobal value key comes back as value_key on every engine.
    {
        // The block destroys the query and its open result before the next statements write to the
        // database.
        VDb::Query values(c);
        values.prepare_named_query("get-superglobal-values")
            .bind(":superglobal_id", scalar(QStringLiteral("SELECT id FROM {prefix}_superglobals")))
            .exec();
        // Stops the test when there is no row, since the value read below needs a current one.
        ASSERT_TRUE(values.next());
        EXPECT_EQ(values.value(QStringLiteral("value_key")).toString(), "HOME");
    }

    // A null key matches no issue, also one whose key is null.
    exec(QStringLiteral("INSERT INTO {prefix}_issues (agg_key, rule_name, event_type, severity, first_time_usec, "
                        "last_time_usec, count) VALUES (NULL, 'r', 2, 0, 10, 10, 1)"));
    {
        VDb::Query issues(c);
        // An empty QVariant is bound as NULL. In SQL a comparison NULL = NULL is not true, so a
        // plain equality does not find the issue inserted above.
        issues.prepare_named_query("get-issue-id-and-cnt-for-agg-key")
            .bind(":agg_key", QVariant())
            .bind(":time_usec", 0)
            .exec();
        EXPECT_FALSE(issues.next());
    }

    // The cleanup keeps the target of the request and the one of the job-queue event.
    exec(QStringLiteral("INSERT INTO {prefix}_targets (url_hash, url) VALUES ('c', 'https://c.example/')"));
    // There is one issue, so this adds one event, and the next insert joins it with target 'a'
    // alone.
    exec(QStringLiteral("INSERT INTO {prefix}_events (issue_id, time_usec, codetrace_status) SELECT id, 10, -1 FROM "
                        "{prefix}_issues"));
    exec(QStringLiteral("INSERT INTO {prefix}_jobqueue_events (event_id, task_id, job_id, queue_id, queue_name, "
                        "job_type, target_id) SELECT e.id, 1, 1, 1, 'q', 0, t.id FROM {prefix}_events e, "
                        "{prefix}_targets t WHERE t.url_hash='a'"));
    // Of the three targets, 'b' is used by the request, 'a' by the job-queue event and 'c' by
    // nothing, so only 'c' goes. An empty {keep} adds no further exception.
    VDb::Query(c).exec_named_query("delete-unused-targets", {{QStringLiteral("{keep}"), QString()}});
    EXPECT_EQ(rows(QStringLiteral("SELECT url_hash FROM {prefix}_targets ORDER BY url_hash")),
              (QList<QStringList>{{"a"}, {"b"}}));
}

TEST_P(MonitorSchema, OlderServerSchemasReachTheCurrentVersion)
{
    // Each version is a full pass of its own: drop what the last pass left, build the old schema,
    // start, check.
    for (const char* version : {"2.0", "2.1", "2.2"}) {
        SCOPED_TRACE(version);
        // IF EXISTS matters on SQLite, because in the first pass none of the tables is there yet.
        if (!is(Type::Sqlite))
            vdbtest::drop_tables(*manager, global_prefix);
        else
            for (const char* name : k_tables)
                exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table(name)));
        restart();
        make_old_database(QString::fromLatin1(version));
        // The log must hold this pass only. The passes from 2.0 and 2.1 report the step to 2.2,
        // and those lines would break the check that the pass from 2.2 does not.
        log.clear();
        ASSERT_TRUE(init()) << log.all();
        EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
        EXPECT_TRUE(has_column(table("requests"), "traceparent"));
        EXPECT_TRUE(has_index(table("issues_agg_key_idx")));
        // The old database had five tables, so the upgrade must also have created the other
        // eleven.
        EXPECT_EQ(own_tables(), 16);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_requests WHERE request_id=17")), 1);
        EXPECT_TRUE(log.contains(fmt::format("Upgrading Orrery Monitoring database schema from version {} to version 2.3", version)));
        EXPECT_TRUE(log.contains("Monitoring database schema version is upgraded to 2.3"));
        EXPECT_TRUE(log.contains("Upgraded Orrery Monitoring database schema to version 2.3"));
        // True for 2.0 and 2.1, which still pass through the step to 2.2 that rebuilds the index.
        // A database already at 2.2 skips it.
        const bool rebuilds_index = QLatin1String(version) != QLatin1String("2.2");
        EXPECT_EQ(log.contains("Upgraded Orrery Monitoring database schema to version 2.2"), rebuilds_index);
        if (is(Type::Mysql)) {
            // MySQL has no DROP INDEX IF EXISTS: the index is dropped only when the server lists it.
            EXPECT_FALSE(log.contains("DROP INDEX IF EXISTS")) << log.all();
            EXPECT_EQ(log.contains("DROP INDEX " + table("issues_agg_key_idx").toStdString() + " ON"), rebuilds_index);
            // The old url column is created as TEXT for every version, but only a start from 2.0
            // runs the step to 2.1 that widens it, so the type is checked in that pass alone.
            if (QLatin1String(version) == QLatin1String("2.0")) {
                EXPECT_EQ(scalar(QStringLiteral("SELECT DATA_TYPE FROM information_schema.columns WHERE "
                                                "table_schema=DATABASE() AND table_name='%1' AND column_name='url'")
                                     .arg(table("targets")))
                              .toString(),
                          "mediumtext");
            }
        }
    }
}

TEST_P(MonitorSchema, StepThatAddedItsColumnAndFailedIsFinishedAtTheNextStart)
{
    // A 2.2 database whose step to 2.3 added the column but never recorded the version.
    make_old_database(QStringLiteral("2.2"), true);
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
    EXPECT_TRUE(has_column(table("requests"), "traceparent"));
}

TEST_P(MonitorSchema, UnknownVersionsAndServerSchemasOf1xAreRefused)
{
    make_old_database(QStringLiteral("3.0"));
    EXPECT_FALSE(init());
    EXPECT_TRUE(log.contains("Failed to check/upgrade database schema for 'monitor': Unsupported database schema version 3.0"))
        << log.all();

    // SQLite can upgrade from 1.x, so the second refusal applies to the servers only.
    if (is(Type::Sqlite))
        return;
    restart();
    // Rewrites the version in the tables just made instead of building a 1.1 database, which would
    // go under the fixed prefix "monitor" and not the handler's.
    exec(QStringLiteral("UPDATE {prefix}_properties SET value='1.1' WHERE %1='SCHEMA_VERSION'").arg(key_column()));
    log.clear();
    EXPECT_FALSE(init());
    EXPECT_TRUE(log.contains(fmt::format("Failed to check/upgrade database schema for 'monitor': Unsupported database "
                                         "type {} for upgrading schema version from 1.1 to 2.0",
                                         VDb::type_name(GetParam()))))
        << log.all();
    // A refusal leaves the stored version as it was.
    EXPECT_EQ(schema_version(), QStringLiteral("1.1"));
}

// --- SQLite only: schema 1.x --------------------------------------------------------------------

class MonitorSchemaSqlite : public MonitorSchema
{
};

// A fixture of its own is needed because the engines of an instantiation apply to every TEST_P of
// its suite; these tests would otherwise run on the servers too.
INSTANTIATE_TEST_SUITE_P(Engines, MonitorSchemaSqlite, ::testing::Values(Type::Sqlite), engine_name);

TEST_P(MonitorSchemaSqlite, Schema1xDropsItsIndexesAndTurnsBlobsIntoText)
{
    make_old_database(QStringLiteral("1.0"));
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_monitor_%'")), 0);
    EXPECT_EQ(rows(QStringLiteral("SELECT typeof(name) FROM monitor_nodes")), QList<QStringList>{{"text"}});
    EXPECT_EQ(rows(QStringLiteral("SELECT typeof(url_hash) FROM monitor_targets")), QList<QStringList>{{"text"}});
    // The step 1.0 -> 1.1 reports itself, then the loop reports it again.
    EXPECT_EQ(log.count("Upgraded Orrery Monitoring database schema to version 1.1"), 2);
    EXPECT_TRUE(log.contains("Upgrading Orrery Monitoring database schema from version 1.1 to version 2.0"));

    // Sets the version back on a database that is already complete. The steps from 1.1 on run
    // again over converted texts, dropped indexes and an existing traceparent column, and must
    // still succeed.
    restart();
    exec(QStringLiteral("UPDATE monitor_properties SET value='1.1'"));
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
}

TEST_P(MonitorSchemaSqlite, FailedStepLeavesTheVersionBeforeItAndResumesThere)
{
    make_old_database(QStringLiteral("1.0"));
    // SQLite fires the trigger once per updated row, so the failure depends on the target row that
    // the 1.x database contains. RAISE(ABORT) fails the UPDATE with this message, which then shows
    // up in the log.
    exec(QStringLiteral("CREATE TRIGGER monitor_injected BEFORE UPDATE ON monitor_targets "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    EXPECT_FALSE(init());
    EXPECT_TRUE(log.contains("injected failure")) << log.all();
    // 1.0 -> 1.1 was done and recorded; 1.1 -> 2.0 failed and is not.
    EXPECT_EQ(schema_version(), QStringLiteral("1.1"));

    // The trigger has to go before the next start, or the same step would fail again.
    exec(QStringLiteral("DROP TRIGGER monitor_injected"));
    restart();
    ASSERT_TRUE(init()) << log.all();
    EXPECT_EQ(schema_version(), QStringLiteral("2.3"));
    // The resumed step does its whole work, including the removal of the old indexes, and the
    // later steps follow up to 2.3.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_monitor_%'")), 0);
}

} // namespace
