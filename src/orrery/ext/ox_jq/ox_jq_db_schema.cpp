// The job-queue schema: tables, indexes, named statements and the start-up routine.

#include "ox_jq_db.h"

#include <vdb.h>

#include <QSqlDatabase>
#include <QSqlRecord>

#include <VLogger.h>
#include <fmt/format.h>

namespace JQ {

namespace {

// Tables are listed so that a foreign key only points at a table created before it: queues and
// vars come before jobs, jobs before tasks. Because of IF NOT EXISTS, an existing table keeps its
// old shape here. A new column therefore has to be added twice, in the CREATE TABLE for fresh
// databases and in an upgrade step for old ones. Names in braces are placeholders, filled from the
// handler's variables, which lets one text serve several database types. Index 11 matches the
// order of the history's cursor paging, completion time and then id.
const VDb::NamedStatement jq_init_statements[] = {
    {"01", "CREATE TABLE IF NOT EXISTS {prefix}_queues ("
           "id {serial}, "
           "name VARCHAR(255) NOT NULL, "
           "status INTEGER NOT NULL, "
           "priority INTEGER NOT NULL, "
           "retry_mode INTEGER, "
           "job_type INTEGER, "
           "job_priority INTEGER, "
           "job_timeout_sec INTEGER, "
           "job_retry_count INTEGER, "
           "job_retry_delay_algo INTEGER, "
           "job_retry_delay_sec INTEGER, "
           "job_retry_delay_cap_sec INTEGER, "
           "job_http_content_type INTEGER, "
           "job_http_method INTEGER, "
           "job_validate_ssl {boolean}, "
           "job_persist {boolean}, "
           "job_persist_output INTEGER, "
           "job_timezone VARCHAR(64))"},
    {"02", "CREATE UNIQUE INDEX {if not exists} {prefix}_queues_name_idx ON {prefix}_queues (name)"},
    {"03", "CREATE TABLE IF NOT EXISTS {prefix}_vars ("
           "id {serial}, "
           "comment TEXT)"},
    {"04", "CREATE TABLE IF NOT EXISTS {prefix}_values ("
           "id {serial}, "
           "var_id {bigint} NOT NULL, "
           "{value_key} VARCHAR(255) NOT NULL, "
           "string_value {mediumtext}, "
           "bool_value {boolean}, "
           "int_value {bigint}, "
           "double_value {double}, "
           "json_value {mediumtext}, "
           "CONSTRAINT {prefix}_values_var_fk FOREIGN KEY (var_id) REFERENCES {prefix}_vars (id))"},
    {"05", "CREATE INDEX {if not exists} {prefix}_values_var_id_idx ON {prefix}_values (var_id)"},
    {"06", "CREATE TABLE IF NOT EXISTS {prefix}_jobs ("
           "id {serial}, "
           "predecessor_id {bigint}, "
           "queue_id {bigint} NOT NULL, "
           "type INTEGER NOT NULL, "
           "status INTEGER NOT NULL, "
           "priority INTEGER NOT NULL, "
           "name VARCHAR(255), "
           "exec_time_usec {bigint}, "
           "cron_schedule VARCHAR(255), "
           "target {mediumtext} NOT NULL, "
           "timeout_sec INTEGER NOT NULL, "
           "max_retry_count INTEGER NOT NULL, "
           "retry_delay_algo INTEGER NOT NULL, "
           "retry_delay_sec INTEGER NOT NULL, "
           "retry_delay_cap_sec INTEGER, "
           "http_method INTEGER, "
           "http_content_type INTEGER, "
           "http_raw_body {mediumtext}, "
           "validate_ssl {boolean}, "
           "persist {boolean} NOT NULL, "
           "persist_output INTEGER NOT NULL, "
           "creation_time_usec {bigint} NOT NULL, "
           "body_vars_id {bigint}, "
           "env_vars_id {bigint}, "
           "arg_vars_id {bigint}, "
           "traceparent VARCHAR(255), "
           "timezone VARCHAR(64), "
           "CONSTRAINT {prefix}_jobs_queue_fk FOREIGN KEY (queue_id) REFERENCES {prefix}_queues (id), "
           "CONSTRAINT {prefix}_jobs_body_vars_fk FOREIGN KEY (body_vars_id) REFERENCES {prefix}_vars (id), "
           "CONSTRAINT {prefix}_jobs_env_vars_fk FOREIGN KEY (env_vars_id) REFERENCES {prefix}_vars (id), "
           "CONSTRAINT {prefix}_arg_env_vars_fk FOREIGN KEY (arg_vars_id) REFERENCES {prefix}_vars (id))"},
    {"07", "CREATE INDEX {if not exists} {prefix}_jobs_queue_id_name_idx ON {prefix}_jobs (queue_id, name)"},
    {"08", "CREATE INDEX {if not exists} {prefix}_jobs_queue_id_idx ON {prefix}_jobs (queue_id)"},
    {"09", "CREATE TABLE IF NOT EXISTS {prefix}_tasks ("
           "id {serial}, "
           "job_id {bigint} NOT NULL, "
           "queue_id {bigint} NOT NULL, "
           "type INTEGER NOT NULL, "
           "status INTEGER NOT NULL, "
           "flags {bigint} NOT NULL DEFAULT 0, "
           "cron_schedule VARCHAR(255), "
           "target {mediumtext} NOT NULL, "
           "env {mediumtext}, "
           "args {mediumtext}, "
           "body {mediumtext}, "
           "http_method INTEGER, "
           "scheduled_time_usec {bigint} NOT NULL, "
           "retry_time_usec {bigint}, "
           "start_time_usec {bigint}, "
           "completion_time_usec {bigint}, "
           "retry_count INTEGER, "
           "last_retry_delay_sec INTEGER, "
           "output {mediumtext}, "
           "CONSTRAINT {prefix}_tasks_job_fk FOREIGN KEY (job_id) REFERENCES {prefix}_jobs (id), "
           "CONSTRAINT {prefix}_tasks_queue_fk FOREIGN KEY (queue_id) REFERENCES {prefix}_queues (id))"},
    {"10", "CREATE INDEX {if not exists} {prefix}_tasks_job_id_idx ON {prefix}_tasks (job_id)"},
    {"11", "CREATE INDEX {if not exists} {prefix}_tasks_completion_idx ON {prefix}_tasks (completion_time_usec, id)"},
    {nullptr, nullptr},
};

// The columns of one task of a job, and its queue's name, that the three job reads add to j.*.
#define JQ_JOB_TASK_COLUMNS                                                                                          \
    "SELECT j.*, t.scheduled_time_usec AS scheduled_time_usec, t.retry_count AS retry_count, "                      \
    "t.last_retry_delay_sec AS last_retry_delay_sec, t.completion_time_usec AS completion_time_usec, "              \
    "t.env AS env, t.args AS args, t.body AS body, t.output AS output, t.id AS task_id, q.name AS queue_name "
// A task row with its job's name, times, zone and trace context and its queue's name.
#define JQ_TASK_WITH_JOB                                                                                             \
    "SELECT t.*, j.name AS name, j.creation_time_usec AS creation_time_usec, j.exec_time_usec AS exec_time_usec, "  \
    "j.timezone AS timezone, j.traceparent AS traceparent, q.name AS queue_name "                                  \
    "FROM {prefix}_tasks t INNER JOIN {prefix}_jobs j ON j.id=t.job_id INNER JOIN {prefix}_queues q ON q.id=t.queue_id "

// Besides the handler's variables, some texts hold slots that the caller fills. Where {fields},
// {values} or {name} follows a finished list, the inserted text must start with a comma, as in
// store-job; in "SET {values}" it must not. A {filter} after a condition must start with AND. The
// inner joins drop jobs without an ordinary task, while reload-jobs-in-queue keeps them with null
// task columns. In get-live-jobs-with-two-tasks, tasks 3, 5 (run-now) and 9 give rank 1 to task 9
// and rank 2 to task 3, so one job yields two rows.
const VDb::NamedStatement jq_named_statements[] = {
    // Queues
    {"get-running-or-suspended-queues",
     "SELECT * FROM {prefix}_queues WHERE status IN (:running, :suspended) ORDER BY id"},
    {"get-queue", "SELECT * FROM {prefix}_queues WHERE id=:queue_id"},
    {"store-queue",
     "INSERT INTO {prefix}_queues ( name, status, priority, retry_mode, job_type, job_priority, job_timeout_sec, "
     "job_retry_count, job_retry_delay_algo, job_retry_delay_sec, job_retry_delay_cap_sec, job_timezone, "
     "job_http_content_type, job_http_method, job_validate_ssl, job_persist, job_persist_output ) VALUES ( :name, "
     ":status, :priority, :retry_mode, :job_type, :job_priority, :job_timeout_sec, :job_retry_count, "
     ":job_retry_delay_algo, :job_retry_delay_sec, :job_retry_delay_cap_sec, :job_timezone, :job_http_content_type, "
     ":job_http_method, :job_validate_ssl, :job_persist, :job_persist_output ){returning id}"},
    {"modify-queue", "UPDATE {prefix}_queues SET {values} WHERE id=:queue_id"},
    {"update-queue-status", "UPDATE {prefix}_queues SET status=:status {name} WHERE id=:queue_id"},
    // Jobs
    {"reload-jobs-in-queue",
     JQ_JOB_TASK_COLUMNS
     "FROM {prefix}_jobs j LEFT OUTER JOIN {prefix}_tasks t ON t.id = ( SELECT id FROM {prefix}_tasks t "
     "WHERE t.job_id = j.id AND (t.flags & :flag_run_now) = 0 ORDER BY id DESC LIMIT 1 ) "
     "INNER JOIN {prefix}_queues q ON q.id = j.queue_id WHERE j.queue_id = :queue_id AND j.status != :status_deleted "
     "AND ( j.cron_schedule IS NOT NULL OR j.status IN (:status_created, :status_scheduled, :status_running, "
     ":status_suspended, :status_waiting) ) ORDER BY j.id"},
    {"get-jobs-in-queue",
     JQ_JOB_TASK_COLUMNS
     "FROM {prefix}_jobs j INNER JOIN {prefix}_tasks t ON t.id=( SELECT id FROM {prefix}_tasks t "
     "WHERE t.job_id=j.id AND (t.flags & :flag_run_now) = 0 ORDER BY id DESC LIMIT 1 ) "
     "INNER JOIN {prefix}_queues q ON q.id=j.queue_id WHERE j.queue_id=:queue_id {filter} ORDER BY j.id"},
    // The live jobs of a queue (those a reload takes back) with their two newest tasks each, for a
    // listing or an export in one read.
    {"get-live-jobs-with-two-tasks",
     "WITH live AS ( SELECT id FROM {prefix}_jobs WHERE queue_id = :queue_id AND status != :status_deleted "
     "AND ( cron_schedule IS NOT NULL OR status IN (:status_created, :status_scheduled, :status_running, "
     ":status_suspended, :status_waiting) ) ) "
     JQ_JOB_TASK_COLUMNS
     "FROM {prefix}_jobs j INNER JOIN ( SELECT tt.*, ROW_NUMBER() OVER ( PARTITION BY tt.job_id ORDER BY tt.id DESC ) "
     "AS task_rank FROM {prefix}_tasks tt WHERE tt.job_id IN ( SELECT id FROM live ) "
     "AND (tt.flags & :flag_run_now) = 0 ) t ON t.job_id = j.id AND t.task_rank <= 2 "
     "INNER JOIN {prefix}_queues q ON q.id = j.queue_id WHERE j.id IN ( SELECT id FROM live ) "
     "ORDER BY j.id, t.id DESC"},
    {"get-job-with-two-tasks",
     JQ_JOB_TASK_COLUMNS
     "FROM {prefix}_jobs j INNER JOIN {prefix}_tasks t ON t.job_id=j.id AND (t.flags & :flag_run_now) = 0 "
     "INNER JOIN {prefix}_queues q ON q.id=j.queue_id WHERE j.id=:job_id {filter} ORDER BY t.id DESC LIMIT 2"},
    {"store-job",
     "INSERT INTO {prefix}_jobs ( queue_id, type, status, priority, target, timeout_sec, max_retry_count, "
     "retry_delay_algo, retry_delay_sec, persist, persist_output, creation_time_usec {fields} ) VALUES ( :queue_id, "
     ":type, :status, :priority, :target, :timeout_sec, :max_retry_count, :retry_delay_algo, :retry_delay_sec, "
     ":persist, :persist_output, :creation_time_usec {values} ){returning id}"},
    {"modify-job", "UPDATE {prefix}_jobs SET {values} WHERE id=:job_id"},
    {"update-job-status", "UPDATE {prefix}_jobs SET status=:status WHERE id=:job_id"},
    // Job variables
    {"store-var", "INSERT INTO {prefix}_vars ( comment ) VALUES ( :comment ){returning id}"},
    {"get-env-vars-id-for-job", "SELECT env_vars_id FROM {prefix}_jobs WHERE id=:job_id"},
    {"get-arg-vars-id-for-job", "SELECT arg_vars_id FROM {prefix}_jobs WHERE id=:job_id"},
    {"get-body-vars-id-for-job", "SELECT body_vars_id FROM {prefix}_jobs WHERE id=:job_id"},
    {"store-value", "INSERT INTO {prefix}_values ( var_id, {value_key}, {field} ) VALUES ( :var_id, :key, :value )"},
    {"get-values-for-var",
     "SELECT {value_key} AS value_key, string_value, bool_value, int_value, double_value, json_value "
     "FROM {prefix}_vars INNER JOIN {prefix}_values ON {prefix}_values.var_id={prefix}_vars.id "
     "WHERE {prefix}_vars.id=:var_id"},
    {"delete-values-for-var", "DELETE FROM {prefix}_values WHERE var_id=:var_id"},
    {"delete-var", "DELETE FROM {prefix}_vars WHERE id=:var_id"},
    // Tasks
    {"get-task", JQ_TASK_WITH_JOB "WHERE t.id=:task_id"},
    {"get-last-task-for-job",
     "SELECT * FROM {prefix}_tasks WHERE job_id=:job_id AND (flags & :flag_run_now) = 0 ORDER BY id DESC LIMIT 1"},
    {"get-interrupted-run-now-tasks",
     "SELECT * FROM {prefix}_tasks WHERE job_id = :job_id AND (flags & :flag_run_now) = :flag_run_now "
     "AND status = :status_running"},
    {"store-task",
     "INSERT INTO {prefix}_tasks ( job_id, queue_id, type, status, flags, target, scheduled_time_usec {fields} ) "
     "VALUES ( :job_id, :queue_id, :type, :status, :flags, :target, :scheduled_time {values} ){returning id}"},
    {"modify-task",
     "UPDATE {prefix}_tasks SET type=:type, target=:target, scheduled_time_usec=:scheduled_time_usec, "
     "cron_schedule=:cron_schedule, http_method=:http_method, env=:env, args=:args, body=:body WHERE id=:task_id"},
    {"update-task-status", "UPDATE {prefix}_tasks SET status=:status, flags=:flags {values} WHERE id=:task_id"},
    // History
    {"get-job-history",
     JQ_TASK_WITH_JOB "WHERE completion_time_usec IS NOT NULL {filter-task} {filter-schedule} {filter-queue} "
                      "{filter-job} {filter-status} {filter-time-from} {filter-time-to} ORDER BY {order} LIMIT :cnt"},
    // Cleanup
    {"get-deletable-tasks-older-than",
     "SELECT t.id AS task_id FROM {prefix}_tasks t INNER JOIN {prefix}_jobs j ON j.id=t.job_id "
     "WHERE completion_time_usec < :time_usec AND NOT j.persist {filter}"},
    {"get-deletable-jobs-without-tasks",
     "SELECT id AS job_id, body_vars_id, env_vars_id, arg_vars_id FROM {prefix}_jobs j WHERE NOT persist "
     "AND (SELECT COUNT(*) FROM {prefix}_tasks t WHERE t.job_id=j.id) = 0 {filter}"},
    {"get-deletable-queues-without-jobs",
     "SELECT id AS queue_id FROM {prefix}_queues q WHERE (SELECT COUNT(*) FROM {prefix}_jobs j WHERE j.queue_id=q.id) "
     "= 0 {filter}"},
    {"delete-task", "DELETE FROM {prefix}_tasks WHERE id=:task_id"},
    {"delete-job", "DELETE FROM {prefix}_jobs WHERE id=:job_id"},
    {"delete-queue", "DELETE FROM {prefix}_queues WHERE id=:queue_id"},
    {nullptr, nullptr},
};

#undef JQ_JOB_TASK_COLUMNS
#undef JQ_TASK_WITH_JOB

// The key column has its own name per database, since KEY is a reserved word in MySQL. Statements
// write {value_key}, and get-values-for-var selects it AS value_key, so its readers see the same
// name on every database.
QHash<QString, QString> schema_vars(VDb::Type type)
{
    const bool sqlite = type == VDb::Type::Sqlite;
    return {
        {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
        {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
    };
}

// Runs one statement that has no bound values. Placeholders such as {prefix} or {bigint} in the
// text are filled from vars, so callers may leave them in.
void run(const VDb::Connection& conn, const QString& sql, const VDb::Query::Vars& vars)
{
    VDb::Query(conn).exec(sql, vars);
}

// Adds a column unless it is there already, so that a step stopped half-way can run again.
void add_column(const VDb::Connection& conn, const VDb::Query::Vars& vars, const char* table, const char* column,
                const char* type)
{
    // QSqlDatabase::record needs the real table name, so the prefix is put in by hand here: prefix
    // "abc" and table "jobs" give "abc_jobs". The ALTER TABLE below leaves {prefix} to run.
    const QString name = vars.value(QStringLiteral("{prefix}")) + QLatin1Char('_') + QLatin1String(table);
    // The column can also be there because the whole table was missing and the init statements
    // have just created it in its current shape. For an unknown table record() is empty, so the
    // ALTER TABLE is tried and the database reports the problem.
    if (conn->database().record(name).contains(QLatin1String(column))) {
        VLOG(VLogger::Info, "Column {}.{} exists already", name, column);
        return;
    }
    // The type may itself hold placeholders: "{bigint} NOT NULL DEFAULT 0" passes through arg()
    // unchanged and is only resolved by run.
    run(conn,
        QStringLiteral("ALTER TABLE {prefix}_%1 ADD COLUMN %2 %3")
            .arg(QLatin1String(table), QLatin1String(column), QLatin1String(type)),
        vars);
}

// Only removes the old indexes. Their prefixed successors are among the init statements, which are
// registered for every start, so nothing has to be created here. IF EXISTS lets the step run again
// after a stop half-way.
void upgrade_1_0_to_2_0(const VDb::Connection& conn, const VDb::Query::Vars& vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 1.0 to version 2.0");
    // Version 1.0 is accepted on SQLite alone. On another database the exception ends the upgrade
    // before anything is changed, the stored version stays at 1.0 and init_schema returns false.
    if (conn.type() != VDb::Type::Sqlite)
        throw VDb::Exception(fmt::format("Unsupported database type {} for upgrading schema version from {} to 2.0",
                                         VDb::type_name(conn.type()), "1.0"));
    // The indexes of 1.0 had fixed names, whatever the table prefix.
    for (const char* index : {"idx_jobqueue_queues_name", "idx_jobqueue_jobs_queue_id_name", "idx_jobqueue_jobs_queue_id",
                              "idx_jobqueue_tasks_job_id", "jobqueue_values_var_id"})
        run(conn, QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(index)), vars);
}

// Changes the long text columns to {mediumtext} on MySQL. Repeating the change on a column that
// already has the type does no harm, so the step needs no check of its own.
void upgrade_2_0_to_2_1(const VDb::Connection& conn, const VDb::Query::Vars& vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 2.0 to version 2.1");
    // For the other databases the step is empty, but it must still be in the chain: upgrade stores
    // 2.1 after it, and the next step looks for exactly that version.
    if (conn.type() != VDb::Type::Mysql)
        return;
    // Each entry is a table name without its prefix, one space and a column name.
    for (const char* table_column : {"values string_value", "values json_value", "jobs target", "jobs http_raw_body",
                                     "tasks target", "tasks env", "tasks args", "tasks body", "tasks output"}) {
        // "jobs http_raw_body" splits into "jobs" and "http_raw_body" and becomes ALTER TABLE
        // {prefix}_jobs MODIFY COLUMN http_raw_body {mediumtext}.
        const QStringList parts = QString::fromLatin1(table_column).split(QLatin1Char(' '));
        run(conn, QStringLiteral("ALTER TABLE {prefix}_%1 MODIFY COLUMN %2 {mediumtext}").arg(parts[0], parts[1]), vars);
    }
}

// Takes the variables by value, because it adds one that only this step knows. The signature thus
// differs from the other steps, which is why k_steps wraps it in a lambda.
void upgrade_2_1_to_2_2(const VDb::Connection& conn, VDb::Query::Vars vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 2.1 to version 2.2");
    // The placeholder stands inside the column type given to add_column below and is resolved by
    // run like the handler's own variables. Without this entry the text {def_algo} would reach the
    // database.
    vars.insert(QStringLiteral("{def_algo}"), QStringLiteral("0"));
    // The queue columns accept null, so existing queues simply have no value of their own for
    // them.
    add_column(conn, vars, "queues", "job_retry_delay_algo", "INTEGER");
    add_column(conn, vars, "queues", "job_retry_delay_cap_sec", "INTEGER");
    // A NOT NULL column added to a table with rows needs a default, and existing jobs receive 0.
    // The CREATE TABLE for fresh databases has no default here, so an insert must always name the
    // column, as store-job does.
    add_column(conn, vars, "jobs", "retry_delay_algo", "INTEGER NOT NULL DEFAULT {def_algo}");
    add_column(conn, vars, "jobs", "retry_delay_cap_sec", "INTEGER");
    add_column(conn, vars, "tasks", "last_retry_delay_sec", "INTEGER");
}

// Adds the trace context of jobs and the flags of tasks. The two columns are independent, and each
// is checked by itself, so a stop between them is made good by the next run.
void upgrade_2_2_to_2_3(const VDb::Connection& conn, const VDb::Query::Vars& vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 2.2 to version 2.3");
    add_column(conn, vars, "jobs", "traceparent", "VARCHAR(255)");
    // The default matters to the reads: they pick ordinary tasks with (flags & :flag_run_now) = 0.
    // An old task with 0 passes that test, whereas null would make the comparison null and hide
    // the task from every such query.
    add_column(conn, vars, "tasks", "flags", "{bigint} NOT NULL DEFAULT 0");
}

// Both columns accept null, and existing rows are left without a value.
void upgrade_2_3_to_2_4(const VDb::Connection& conn, const VDb::Query::Vars& vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 2.3 to version 2.4");
    add_column(conn, vars, "queues", "retry_mode", "INTEGER");
    add_column(conn, vars, "tasks", "retry_time_usec", "{bigint}");
}

// Adds the time zones and then gives existing rows one. The columns have to come first, since both
// updates name them.
void upgrade_2_4_to_2_5(const VDb::Connection& conn, const VDb::Query::Vars& vars)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Job Queue database schema from version 2.4 to version 2.5");
    add_column(conn, vars, "queues", "job_timezone", "VARCHAR(64)");
    add_column(conn, vars, "jobs", "timezone", "VARCHAR(64)");
    // IS NULL limits the update to queues without a zone, so a repeated run leaves a zone that is
    // already set as it is.
    VDb::Query queues(conn);
    queues.prepare(QStringLiteral("UPDATE {prefix}_queues SET job_timezone=:timezone WHERE job_timezone IS NULL"), vars)
        .bind(QStringLiteral(":timezone"), QStringLiteral("UTC"))
        .exec();
    // Only jobs with a cron schedule get a zone, as their times are worked out from the schedule's
    // text. A job without a schedule keeps null.
    VDb::Query jobs(conn);
    jobs.prepare(QStringLiteral("UPDATE {prefix}_jobs SET timezone=:timezone WHERE timezone IS NULL AND cron_schedule IS "
                                "NOT NULL"),
                 vars)
        .bind(QStringLiteral(":timezone"), QStringLiteral("UTC"))
        .exec();
}

// One link of the upgrade chain: run turns a schema of version from into one of version to. It
// does not store the version, which is left to upgrade.
struct UpgradeStep {
    const char* from;
    const char* to;
    // A plain function pointer, so a step has to match this signature exactly or be a lambda
    // without captures.
    void (*run)(const VDb::Connection&, const VDb::Query::Vars&);
};

// The to of each entry is the from of the next, and the last to must equal Db::SchemaVersion;
// otherwise upgrade finds no further step and throws. A new version thus needs an entry here, the
// new constant and the changed CREATE TABLE text together.
const UpgradeStep k_steps[] = {
    {"1.0", "2.0", upgrade_1_0_to_2_0},
    {"2.0", "2.1", upgrade_2_0_to_2_1},
    {"2.1", "2.2", [](const VDb::Connection& c, const VDb::Query::Vars& v) { upgrade_2_1_to_2_2(c, v); }},
    {"2.2", "2.3", upgrade_2_2_to_2_3},
    {"2.3", "2.4", upgrade_2_3_to_2_4},
    {"2.4", "2.5", upgrade_2_4_to_2_5},
};

// Brings the schema from `version` to the current one, one step at a time; the version is stored
// after each step, so a failed step runs again on the next start.
void upgrade(VDb::Handler* handler, const VDb::Connection& conn, QString version)
{
    const QString current = QString::fromLatin1(Db::SchemaVersion);
    // Leaves only by the return or by an exception. From "2.3" the first round runs the step to
    // 2.4, the second the step to 2.5, and the third finds the current version and returns.
    for (;;) {
        if (version == current) {
            VLOG(VLogger::Notice, "Orrery Job Queue database schema version is upgraded to {}", version);
            return;
        }
        // Stays null when no entry starts at this version.
        const UpgradeStep* step = nullptr;
        // The search has no break, which makes no difference while each from occurs once in the
        // table; with duplicates the last one would win.
        for (const UpgradeStep& s : k_steps) {
            if (version == QLatin1String(s.from))
                step = &s;
        }
        // Also reached by a version newer than this build knows. A stored "3.0" matches no from,
        // so the start is refused rather than the data used with statements that may not fit.
        if (!step)
            throw VDb::Exception(fmt::format("Unsupported database schema version {}", version));
        // An exception from the step skips the update below, so the stored version still names the
        // last step that finished.
        step->run(conn, handler->vars());
        version = QLatin1String(step->to);
        // If the program stops after the step but before this write, the same step runs a second
        // time. Every step must therefore be repeatable, which the existing ones achieve with IF
        // EXISTS, the column check in add_column and the IS NULL conditions. Writing the same
        // version twice gives the same result, hence the policy.
        VDb::Query(conn).prepare_named_query("update-schema-version")
            .bind(QStringLiteral(":version"), version)
            .exec(VDb::ExecPolicy::RunTwiceSafe);
        VLOG(VLogger::Info, "Upgraded Orrery Job Queue database schema to version {}", version);
    }
}

} // namespace

// Works in a fixed order: variables and statements are registered first, then the handler
// initialises the database and connects, and only then is the version read and, if need be,
// upgraded. An init statement therefore meets old tables before their upgrade, so it must not rely
// on a column that only an upgrade step adds.
bool Db::init_schema(VDb::Handler* handler)
{
    const VDb::Manager* manager = VDb::Manager::instance();
    // The manager's database type wins when there is a manager; otherwise the handler's own type
    // decides the column names.
    const VDb::Type type = manager ? manager->type() : handler->type();
    handler->locking_enabled = true;
    // Supplies {prop_key} and {value_key}, which have to be known before a statement that contains
    // them is run.
    handler->add_vars(schema_vars(type));
    handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
    handler->add_init_statements(jq_init_statements, VDb::Type::Any);
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->add_named_statements(jq_named_statements, VDb::Type::Any);

    // A connection that tests false ends the start-up here, before any version is read.
    VDb::Connection conn = handler->init_and_connect();
    if (!conn)
        return false;

    try {
        const QString current = QString::fromLatin1(SchemaVersion);
        QString version;
        // With no version stored, the current one is stored and returned. That fits a fresh
        // database, whose tables the init statements create in the current shape, so it skips
        // every upgrade step. It also means that tables without a stored version are taken to be
        // current.
        get_schema_version(conn, current, version);
        VLOG(VLogger::Notice, "Orrery Job Queue database schema version {}", version);
        // The versions are compared as text for equality only. Whether a different one is older or
        // unknown is decided by the step table in upgrade.
        if (version == current)
            return true;
        VLOG(VLogger::Info, "Upgrading Orrery Job Queue database schema from version {} to version {}", version,
             current);
        // Returns normally only once the current version has been reached and stored.
        upgrade(handler, conn, version);
        return true;
    } catch (const VDb::Exception& e) {
        // Only the database layer's exceptions become a false result; other types pass through to
        // the caller.
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
}

void Db::get_schema_version(const VDb::Connection& conn, const QString& initial, QString& version)
{
    // version is assigned only when the call returns, so after an exception the caller's string
    // still has its former value.
    version = VDb::stored_schema_version(conn, initial);
}

} // namespace JQ
