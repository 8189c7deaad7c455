// The job-queue schema and the queue rows on SQLite, PostgreSQL and MariaDB.

#include "jq_test_support.h"

using namespace jqtest;
using JQ::QueueAttr;
namespace Queue = JQ::Queue;

namespace {

// Checks the tables, indexes and keys that open_schema creates on each engine, and how queue
// records are stored, loaded, changed and renamed. Each test opens the schema first; most then go
// past the queue record with raw SQL to inspect or spoil a row and load it back through the named
// query get-queue. The log serves as a second result: its "Final query" lines tell which
// statements ran, so it is cleared just before the step under test. Placeholders such as {prefix}
// and {prop_key} let one SQL text serve all three engines.
class JqSchema : public DbFixture
{
protected:
    // Lists the indexes the schema names itself. Those an engine adds for its own use are filtered
    // out, namely SQLite's sqlite_ indexes, PostgreSQL's _pkey and MariaDB's PRIMARY, and so are
    // MariaDB's indexes named after foreign keys. That way one expected list fits all engines.
    QStringList index_names()
    {
        const QString like = handler->prefix() + "%";
        if (is(Type::Sqlite))
            return rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE '" + like +
                        "' AND name NOT LIKE 'sqlite_%'");
        if (is(Type::Psql))
            return rows("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE '" +
                        like + "' AND indexname NOT LIKE '%_pkey'");
        return rows("SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
                    "AND table_name LIKE '" + like + "' AND index_name != 'PRIMARY' AND index_name NOT LIKE '%_fk'");
    }

    // For the two servers only: SQLite has no information_schema, so the caller must skip this
    // query there.
    QStringList foreign_keys()
    {
        const QString schema = is(Type::Psql) ? "current_schema()" : "DATABASE()";
        return rows("SELECT constraint_name FROM information_schema.table_constraints WHERE constraint_type = "
                    "'FOREIGN KEY' AND table_schema = " + schema + " AND table_name LIKE '" + handler->prefix() + "%'");
    }

    // A queue stored through the record, as the engine does it.
    QueueAttr stored_queue(const QString& name)
    {
        // No attribute is given, so the row gets the values from_attributes leaves for absent
        // ones. The tests below count on these defaults, for instance a retry delay cap of 300 and
        // the time zone UTC.
        QueueAttr q = QueueAttr::create(nullptr, name);
        q->from_attributes({});
        VDb::Connection c = connection();
        q->store(c);
        return q;
    }

    // Builds a new record from the row, so nothing of the record that was stored can leak into the
    // result. The row check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    QueueAttr load_queue(qint64 id)
    {
        VDb::Query q(connection());
        q.prepare_named_query("get-queue").bind(":queue_id", id).exec();
        EXPECT_TRUE(q.next());
        QueueAttr queue = QueueAttr::create(nullptr);
        queue->load(q);
        return queue;
    }
};

TEST_P(JqSchema, FreshSchemaHasEveryTableIndexAndKeyColumn)
{
    open_schema();
    EXPECT_TRUE(log.contains("Orrery Job Queue database schema version 2.5"));
    EXPECT_FALSE(log.contains("Upgrading"));
    EXPECT_EQ(scalar("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'").toString(), "2.5");

    // KEY is a reserved word in MySQL and MariaDB. The servers therefore have prop_key here and
    // value_key in the values table, while SQLite has key in both.
    const QString key = is(Type::Sqlite) ? "key" : "prop_key";
    EXPECT_EQ(columns("properties"), (QStringList{key, "value"}));
    EXPECT_EQ(columns("queues"),
              (QStringList{"id", "name", "status", "priority", "retry_mode", "job_type", "job_priority",
                           "job_timeout_sec", "job_retry_count", "job_retry_delay_algo", "job_retry_delay_sec",
                           "job_retry_delay_cap_sec", "job_http_content_type", "job_http_method", "job_validate_ssl",
                           "job_persist", "job_persist_output", "job_timezone"}));
    EXPECT_EQ(columns("vars"), (QStringList{"id", "comment"}));
    EXPECT_EQ(columns("values"), (QStringList{"id", "var_id", is(Type::Sqlite) ? "key" : "value_key", "string_value",
                                              "bool_value", "int_value", "double_value", "json_value"}));
    EXPECT_EQ(columns("jobs"),
              (QStringList{"id", "predecessor_id", "queue_id", "type", "status", "priority", "name", "exec_time_usec",
                           "cron_schedule", "target", "timeout_sec", "max_retry_count", "retry_delay_algo",
                           "retry_delay_sec", "retry_delay_cap_sec", "http_method", "http_content_type",
                           "http_raw_body", "validate_ssl", "persist", "persist_output", "creation_time_usec",
                           "body_vars_id", "env_vars_id", "arg_vars_id", "traceparent", "timezone"}));
    EXPECT_EQ(columns("tasks"),
              (QStringList{"id", "job_id", "queue_id", "type", "status", "flags", "cron_schedule", "target", "env",
                           "args", "body", "http_method", "scheduled_time_usec", "retry_time_usec", "start_time_usec",
                           "completion_time_usec", "retry_count", "last_retry_delay_sec", "output"}));

    const QString p = handler->prefix();
    QStringList expected = {p + "_queues_name_idx", p + "_values_var_id_idx", p + "_jobs_queue_id_name_idx",
                            p + "_jobs_queue_id_idx", p + "_tasks_job_id_idx", p + "_tasks_completion_idx"};
    // Neither list query has an ORDER BY, so these comparisons rely on rows giving the names in
    // the order that sort gives them.
    expected.sort();
    EXPECT_EQ(index_names(), expected);
    if (!is(Type::Sqlite)) {
        QStringList fks = {p + "_values_var_fk", p + "_jobs_queue_fk", p + "_jobs_body_vars_fk",
                           p + "_jobs_env_vars_fk", p + "_arg_env_vars_fk", p + "_tasks_job_fk", p + "_tasks_queue_fk"};
        fks.sort();
        EXPECT_EQ(foreign_keys(), fks);
    }
    // Every named statement is there.
    for (const char* name : {"ping", "get-property", "update-schema-version", "get-job-history", "delete-queue"})
        EXPECT_NO_THROW(handler->named_statement(name)) << name;
    EXPECT_TRUE(handler->locking_enabled);
}

TEST_P(JqSchema, SecondStartWritesNothing)
{
    open_schema();
    // The schema stays in the database; only the start is repeated. Clearing the log after restart
    // makes the checks below judge the second open_schema alone.
    restart();
    log.clear();
    open_schema();
    EXPECT_TRUE(log.contains("Orrery Job Queue database schema version 2.5"));
    EXPECT_FALSE(log.contains("Final query: 'INSERT"));
    EXPECT_FALSE(log.contains("Final query: 'UPDATE"));
    EXPECT_FALSE(log.contains("Failed to initialize"));
    // Only on MariaDB does the second start run into indexes that are already there, and it must
    // go on after that error. The other engines must not log such a line at all.
    EXPECT_EQ(log.contains("Ignoring the error"), is(Type::Mysql)); // the existing indexes
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM {prefix}_properties").toInt(), 1);
}

TEST_P(JqSchema, UnknownVersionIsRefusedAndLeftAlone)
{
    open_schema();
    // A version the code does not know is planted behind its back; the restart makes init_schema
    // meet it as a new process would. It must return false and leave 2.6 in the table, because
    // writing 2.5 over it would mislabel the data.
    exec("UPDATE {prefix}_properties SET value='2.6' WHERE {prop_key}='SCHEMA_VERSION'");
    restart();
    EXPECT_FALSE(JQ::Db::init_schema(handler));
    EXPECT_TRUE(log.contains("Unsupported database schema version 2.6"));
    EXPECT_EQ(scalar("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'").toString(), "2.6");
}

TEST_P(JqSchema, QueueRowsRoundTrip)
{
    open_schema();
    QueueAttr q = QueueAttr::create(nullptr, "reports");
    // The values differ from the defaults where the tests show one: Cli instead of Http, a cap of
    // 44 instead of 300, Asia/Tokyo instead of UTC, no SSL validation instead of validation. A
    // column that load ignored would fall back to its default and be noticed.
    q->from_attributes(attrs({{Queue::suspended, true},
                              {Queue::priority, 2},
                              {Queue::job_type, 1},
                              {Queue::job_timeout, 33},
                              {Queue::job_retry_delay_cap, 44},
                              {Queue::job_timezone, "Asia/Tokyo"},
                              {Queue::job_validate_ssl, false},
                              {Queue::job_persist, true},
                              {Queue::job_persist_output, 2},
                              {Queue::retry_mode, 1}}));
    VDb::Connection c = connection();
    q->store(c);
    ASSERT_GT(q->id, 0);

    const QueueAttr back = load_queue(q->id);
    EXPECT_TRUE(back->valid);
    EXPECT_EQ(back->id, q->id);
    EXPECT_EQ(back->name, "reports");
    // The suspended attribute has no column of its own. It is stored as the queue's status, and
    // load sets both status and requested_status from it, so a loaded queue has no status change
    // pending.
    EXPECT_EQ(back->status, Queue::Suspended);
    EXPECT_EQ(back->requested_status, Queue::Suspended);
    EXPECT_EQ(back->priority, JQ::JobPriority::High);
    EXPECT_EQ(back->job_type, JQ::JobType::Cli);
    EXPECT_EQ(back->job_timeout_sec, 33);
    EXPECT_EQ(back->job_retry_delay_cap_sec, 44);
    EXPECT_EQ(back->job_timezone, "Asia/Tokyo");
    EXPECT_FALSE(back->job_validate_ssl); // a stored false stays false
    EXPECT_TRUE(back->job_persist);
    EXPECT_EQ(back->job_persist_output, JQ::PersistOutput::Error);
    EXPECT_EQ(back->retry_mode, JQ::RetryMode::Reschedule);

    // The unique name.
    QueueAttr twin = QueueAttr::create(nullptr, "reports");
    // A second capture takes the log lines of the failing store. The exception carries only the
    // general text "Database error"; the detail is in the log. After the failure the id must still
    // be -1, since callers take a positive id as proof that the row exists.
    vdbtest::LogCapture quiet;
    int kind = 0;
    EXPECT_EQ(failure([&] { twin->store(c); }, &kind), "Database error");
    EXPECT_EQ(kind, JQ::Exception::OperationFailed);
    EXPECT_EQ(twin->id, -1);
    EXPECT_TRUE(quiet.contains("Failed to store queue: "));
}

TEST_P(JqSchema, BadColumnsKeepTheDefaults)
{
    open_schema();
    const QueueAttr q = stored_queue("bad");
    const QString id = QString::number(q->id);
    // Each case spoils one or more columns and checks the loaded record. A null log_line means
    // that the log is not checked, not that it must be silent.
    struct Case {
        const char* set;
        const char* log_line;
        std::function<void(const QueueAttr&)> check;
    };
    // The numbers sit at edges. 257 cut to eight bits would be 1, a valid Cli, so the range has to
    // be checked on the full value. A cap of 0 means no cap. 2147484 seconds are 2147484000
    // milliseconds, just above the int maximum of 2147483647, so the default of 300 stays; 2147483
    // seconds would still fit.
    const std::vector<Case> cases = {
        {"job_type=2", "has an unsupported default job type 'php-cli'; using 'http' instead",
         [](const QueueAttr& b) { EXPECT_EQ(b->job_type, JQ::JobType::Http); }},
        {"job_type=257", "has an invalid default job type value '257'; using 'http' instead",
         [](const QueueAttr& b) { EXPECT_EQ(b->job_type, JQ::JobType::Http); }},
        {"job_retry_delay_cap_sec=0", nullptr, [](const QueueAttr& b) { EXPECT_FALSE(b->job_retry_delay_cap_sec); }},
        {"job_retry_delay_cap_sec=2147484", nullptr,
         [](const QueueAttr& b) { EXPECT_EQ(b->job_retry_delay_cap_sec, 300); }},
        {"job_timezone=''", nullptr, [](const QueueAttr& b) { EXPECT_EQ(b->job_timezone, "UTC"); }},
        {"job_timezone=NULL, job_priority=9, retry_mode=NULL, job_validate_ssl=NULL", nullptr,
         [](const QueueAttr& b) {
             EXPECT_EQ(b->job_timezone, "UTC");
             EXPECT_EQ(b->job_priority, JQ::JobPriority::Normal);
             EXPECT_TRUE(b->job_validate_ssl);
         }},
    };
    for (const auto& c : cases) {
        exec(QStringLiteral("UPDATE {prefix}_queues SET %1 WHERE id=%2").arg(QLatin1String(c.set), id));
        log.clear();
        const QueueAttr back = load_queue(q->id);
        if (c.log_line) {
            EXPECT_TRUE(log.contains(std::string("Queue ") + id.toStdString() + " ('bad') " + c.log_line)) << c.set;
        }
        c.check(back);
        // Puts back the two columns whose bad values would otherwise still be there in the next
        // case and add their own effects. The last case leaves its other columns spoiled, which
        // the checks below do not look at.
        exec(QStringLiteral("UPDATE {prefix}_queues SET job_type=0, job_retry_delay_cap_sec=300 WHERE id=%1").arg(id));
    }
    if (is(Type::Sqlite)) { // the servers refuse text in an integer column outright
        // SQLite keeps text in an integer column when it cannot be converted, so load can meet a
        // word where it expects a number.
        exec(QStringLiteral("UPDATE {prefix}_queues SET job_type='http' WHERE id=%1").arg(id));
        log.clear();
        load_queue(q->id);
        EXPECT_TRUE(log.contains("has an invalid default job type value 'http'"));
    }

    // Required columns fail the row.
    exec(QStringLiteral("UPDATE {prefix}_queues SET status=3 WHERE id=%1").arg(id));
    // Unlike the job defaults above, a bad status has no fallback: load throws, and the caller
    // gets no usable queue. Deleted is stored as 2, so 3 lies just past it.
    VDb::Query row(connection());
    row.prepare_named_query("get-queue").bind(":queue_id", q->id).exec();
    ASSERT_TRUE(row.next());
    int kind = 0;
    EXPECT_EQ(failure([&] { QueueAttr::create(nullptr)->load(row); }, &kind), "invalid status value");
    EXPECT_EQ(kind, JQ::Exception::OperationFailed);
    VDb::Query no_id(connection());
    // The row still has status 3, so getting the id message also shows that the id is checked
    // before the status.
    no_id.exec("SELECT name, status, priority FROM {prefix}_queues", handler->vars());
    ASSERT_TRUE(no_id.next());
    EXPECT_EQ(failure([&] { QueueAttr::create(nullptr)->load(no_id); }), "invalid id value");
    // A query that was never executed has no row to read. load must report that as an error
    // instead of returning a record full of defaults.
    VDb::Query not_run(connection());
    EXPECT_EQ(failure([&] { QueueAttr::create(nullptr)->load(not_run); }), "database error");
}

TEST_P(JqSchema, ModifyWritesOnlyWhatDiffers)
{
    open_schema();
    QueueAttr q = stored_queue("m");
    struct Case {
        int key;
        QVariant value;
        const char* column;
        QVariant stored;
    };
    // Every value must differ from what stored_queue wrote, or modify would find nothing to do and
    // the first check would fail. Booleans are expected as 0 and 1, the form in which all engines
    // store them here.
    const std::vector<Case> cases = {
        {Queue::name, "m2", "name", "m2"},
        {Queue::priority, 3, "priority", 3},
        {Queue::job_type, 1, "job_type", 1},
        {Queue::job_priority, 0, "job_priority", 0},
        {Queue::job_timeout, 77, "job_timeout_sec", 77},
        {Queue::job_retry_count, 6, "job_retry_count", 6},
        {Queue::job_retry_delay_algo, 2, "job_retry_delay_algo", 2},
        {Queue::retry_mode, 1, "retry_mode", 1},
        {Queue::job_retry_delay, 8, "job_retry_delay_sec", 8},
        {Queue::job_timezone, "Europe/Rome", "job_timezone", "Europe/Rome"},
        {Queue::job_retry_delay_cap, 12, "job_retry_delay_cap_sec", 12},
        {Queue::job_persist, true, "job_persist", 1},
        {Queue::job_persist_output, 1, "job_persist_output", 1},
        {Queue::job_http_method, 2, "job_http_method", 2},
        {Queue::job_http_content_type, 1, "job_http_content_type", 1},
        {Queue::job_validate_ssl, false, "job_validate_ssl", 0},
    };
    VDb::Connection c = connection();
    for (const auto& k : cases) {
        log.clear();
        const JQ::Attributes a = attrs({{k.key, k.value}});
        // modify has to come before apply_attributes. Once the record holds the new values there
        // is no difference left, and the change would never reach the table, which is just what
        // the second half of the loop shows.
        q->modify(c, a);
        const std::string update = "Final query: 'UPDATE " + handler->prefix().toStdString() + "_queues SET ";
        // The text runs from SET to WHERE, so it matches only if this column is the sole one in
        // the statement.
        EXPECT_TRUE(log.contains(update + k.column + "=:" + k.column + " WHERE")) << k.column;
        const QVariant stored = scalar(QStringLiteral("SELECT %1 FROM {prefix}_queues WHERE id=:id").arg(k.column),
                                       {{":id", q->id}});
        if (k.stored.typeId() == QMetaType::Int)
            EXPECT_EQ(stored.toInt(), k.stored.toInt()) << k.column;
        else
            EXPECT_EQ(stored.toString(), k.stored.toString()) << k.column;
        // Applied to the record, the same attributes differ no more: nothing is written.
        q->apply_attributes(a);
        log.clear();
        q->modify(c, a);
        EXPECT_FALSE(log.contains(update)) << k.column;
    }
    // Invalid values, the maps and the suspension are never written.
    log.clear();
    // Priority 9 is out of range, since 3 is already Urgent. Suspension goes through
    // update_status, and the variable maps have no column in the queues table. The search text
    // leaves out the prefix and so catches an UPDATE of any column.
    q->modify(c, attrs({{Queue::priority, 9}, {Queue::suspended, true}, {Queue::job_env_vars, QVariantMap{{"a", 1}}}}));
    EXPECT_FALSE(log.contains("_queues SET"));
}

TEST_P(JqSchema, DeletedQueueFreesItsName)
{
    open_schema();
    VDb::Connection c = connection();
    // The second name already has the greatest length, so the marks of a deleted queue cannot be
    // added without going past MaxNameLength. deleted_queue_name has to cope with that and still
    // give a name that can be stored.
    for (const QString& name : {QStringLiteral("reports"), QString(JQ::MaxNameLength, QChar(u'r'))}) {
        QueueAttr q = stored_queue(name);
        q->requested_status = Queue::Deleted;
        q->update_status(c);
        EXPECT_EQ(q->name, name); // only the row is renamed
        const QString stored = scalar("SELECT name FROM {prefix}_queues WHERE id=:id", {{":id", q->id}}).toString();
        EXPECT_EQ(stored, JQ::deleted_queue_name(name, q->id));
        EXPECT_EQ(scalar("SELECT status FROM {prefix}_queues WHERE id=:id", {{":id", q->id}}).toInt(), 2);
        // The name is unique in the table, so this store succeeds only because the deleted row has
        // given it up. The new queue is a new row with a higher id, not the old one revived.
        const QueueAttr again = stored_queue(name);
        EXPECT_GT(again->id, q->id);
    }
    // The id in the marker keeps deleted queues apart when the same name is used and deleted
    // several times.
    EXPECT_EQ(scalar("SELECT name FROM {prefix}_queues WHERE id=1").toString(), "#reports (deleted #1)");

    // Only deletion renames the row. A suspended queue will be used again, so it keeps its name
    // and just gets status 1.
    QueueAttr suspended = stored_queue("s");
    suspended->requested_status = Queue::Suspended;
    suspended->update_status(c);
    EXPECT_EQ(scalar("SELECT name FROM {prefix}_queues WHERE id=:id", {{":id", suspended->id}}).toString(), "s");
    EXPECT_EQ(scalar("SELECT status FROM {prefix}_queues WHERE id=:id", {{":id", suspended->id}}).toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqSchema, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
