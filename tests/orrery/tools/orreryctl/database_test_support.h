/*
 * Gives a test one database engine with the plug-ins' databases on it, fixed rows for three of
 * them, and the means to check one table of an export text. An Engine holds the configuration;
 * make() opens a manager on it and runs the schema code, and sql() and empty() work through that
 * same manager, so they need make() first. The plant functions clear their tables and insert rows
 * with fixed ids, which lets a test spell out the expected lines with rows() and compare them with
 * what section() cuts out. On a server the Engine's destructor drops the tables again.
 */
#pragma once
// The database commands' tests on each engine: a configuration for SQLite (a folder of its own) or
// a test server (a global table prefix of its own), the databases made by the plug-ins' own schema
// code, rows planted by SQL through bound values, and the sections of an export file.

#include "../../libs/vdb/vdb_test_support.h"

#include <kite_db_schema.h>
#include <ox_conf_db.h>
#include <ox_ct_db_schema.h>
#include <ox_jq_db.h>
#include <ox_monitor_db.h>
#include <ox_sess_db.h>

#include <QBuffer>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace DbCtlTest {

inline const char* engine_name(VDb::Type type)
{
    return VDb::type_name(type);
}

// GoogleTest appends the result to the name of a parameterised test, so it has to differ between
// engines and hold only letters, digits and underscores.
inline std::string param_name(const ::testing::TestParamInfo<VDb::Type>& info)
{
    return engine_name(info.param);
}

// A schema made by its plug-in: the handler is prepared and its tables created.
using SchemaMaker = std::function<bool(VDb::Handler*)>;

// The texts are plain pointers that are not copied, so an entry must be built from literals or
// from strings that outlive it.
struct PluginDatabase {
    // The key under which make() creates the handler and sql() finds it again; it need not equal
    // the table prefix.
    const char* name;
    // Looked up in the configuration at each make(); default_prefix applies when the directive is
    // not set.
    const char* prefix_directive;
    const char* default_prefix;
    SchemaMaker make;
};

// The list is built at the first call and lives until the process ends, so the reference stays
// valid as the default argument of make().
inline const std::vector<PluginDatabase>& plugin_databases()
{
    // The name, the directive and the default prefix may all differ: the handler "k_ite" reads
    // kite_db.database_prefix and falls back to "kite".
    static const std::vector<PluginDatabase> databases{
        {"user", "session.database_prefix", "user", Session::UserDbSchema::create},
        {"conf", "conf.database_prefix", "conf", Conf::DbSchema::upgrade},
        {"jobqueue", "jobqueue.database_prefix", "jobqueue", JQ::Db::init_schema},
        {"k_ite", "kite_db.database_prefix", "kite", KiteDB::Schema::create},
        {"codetracing", "codetracing.database_prefix", "codetracing", CT::DbSchema::init},
        {"monitor", "monitor.database_prefix", "monitor", Monitor::DbSchema::init},
    };
    return databases;
}

// One engine's configuration and the databases on it. On a server every table of the test starts
// with a global prefix of its own, and all of them are dropped at the end.
class Engine
{
public:
    // Only puts the configuration together and opens no manager. Without a configured test server
    // available() stays false, and a test has to check that before it calls make().
    explicit Engine(VDb::Type type) : m_type(type), m_config(vdbtest::make_config({}))
    {
        vdbtest::ensure_app();
        m_available = vdbtest::add_engine_directives(m_config, type, m_dir.path());
        // SQLite needs no global prefix because its files lie in this object's own folder, so
        // m_global_prefix stays empty there.
        if (m_available && type != VDb::Type::Sqlite) {
            m_global_prefix = vdbtest::unique_name("ctl");
            // Written into the configuration itself, so the manager that creates the tables and
            // the one that drops them work with the same prefix.
            m_config.add_value(QStringLiteral("database_prefix"), m_global_prefix);
        }
    }

    ~Engine()
    {
        // The kept server connections go first, since a session that still holds a lock on a table
        // would make the drop wait.
        close_maker();
        // Nothing is dropped on SQLite: the files vanish with the temporary folder when m_dir is
        // destroyed.
        if (m_available && m_type != VDb::Type::Sqlite) {
            VDb::Manager manager(m_config, QStringLiteral("CLEANUP"));
            // A new manager is needed because the maker has just been closed. If it can't start,
            // the drop is skipped and the test's result stays as it was.
            if (manager.init())
                vdbtest::drop_tables(manager, m_global_prefix + QLatin1Char('_'));
        }
    }

    bool available() const { return m_available; }
    VDb::Type type() const { return m_type; }
    // Open to changes by the test: a prefix directive set here counts for the databases made
    // afterwards, because make() looks it up for each database at each call.
    VornPHPX::ConfigFile& config() { return m_config; }
    const QString& global_prefix() const { return m_global_prefix; }
    QString dir() const { return m_dir.path(); }

    // Creates the databases through the plug-ins' schema code, on a manager of their own that stays
    // open for planting rows.
    void make(const std::vector<PluginDatabase>& databases = plugin_databases())
    {
        // Further calls add databases to the same manager; only after close_maker() does a call
        // build a new one.
        if (!m_maker) {
            m_maker = std::make_unique<VDb::Manager>(m_config, QStringLiteral("MAKE"));
            // A failed ASSERT leaves make() alone, not the test that called it. A test that can't
            // go on without the databases has to wrap the call in ASSERT_NO_FATAL_FAILURE or ask
            // HasFatalFailure().
            ASSERT_TRUE(m_maker->init());
        }
        for (const PluginDatabase& db : databases) {
            const QString prefix = m_config.get_value(QString::fromLatin1(db.prefix_directive),
                                                      QString::fromLatin1(db.default_prefix));
            VDb::Handler* handler = m_maker->create_handler(QString::fromLatin1(db.name), prefix);
            ASSERT_NE(handler, nullptr) << db.name;
            // The first schema that fails ends the loop, so the databases after it in the list are
            // not created.
            ASSERT_TRUE(db.make(handler)) << db.name;
        }
    }

    // Runs SQL with the handler's variables ({prefix}, {value_key}, ...) and positional values.
    void sql(const char* database, const QString& text, const QVariantList& values = {})
    {
        // Fails before the first make() and again after close_maker(), as both leave no manager to
        // ask for a handler.
        ASSERT_TRUE(m_maker);
        VDb::Handler* handler = m_maker->handler(QString::fromLatin1(database));
        ASSERT_NE(handler, nullptr) << database;
        try {
            VDb::Query query(maker_connection(database, handler));
            // PostgreSQL prepares no schema statement: without values the text runs as it is.
            if (values.isEmpty()) {
                // The handler's variables are filled in on this path too, but nothing is bound, so
                // a text with question marks must come with values.
                query.exec(text, handler->vars());
                return;
            }
            query.prepare(text, handler->vars());
            // Positions count from 0 in the order of the question marks, so each list of values
            // has to follow the column list of its statement exactly.
            for (int i = 0; i < values.size(); ++i)
                query.bindValue(i, values[i]);
            query.exec();
        } catch (const VDb::Exception& e) {
            // Reports the statement along with the error, since a plant function runs dozens of
            // them. FAIL() leaves only sql(), so the caller's next statements still run.
            FAIL() << database << ": " << e.what() << "\n" << text.toStdString();
        }
    }

    // Empties the tables that the plug-ins seed, so that only planted rows remain.
    void empty(const char* database, const QStringList& tables)
    {
        // The tables are emptied one by one in the order given. A table that others refer to must
        // come after them, or a foreign key may refuse the DELETE.
        for (const QString& table : tables)
            sql(database, QStringLiteral("DELETE FROM {prefix}_%1").arg(table));
    }

    // Closes the maker's connections (SQLite files stay as they are).
    void close_maker()
    {
        // The connections came from the manager's handlers, so they are released while it still
        // exists. A second call finds both empty and does nothing, which lets a test close early
        // and the destructor close again.
        m_connections.clear();
        m_maker.reset();
    }

private:
    // A server login costs tens of milliseconds (SCRAM on PostgreSQL) and planting runs hundreds of
    // statements: the maker keeps its server connections open. SQLite opens a file each time, so
    // that tests can replace the files between two statements.
    VDb::Connection maker_connection(const char* database, VDb::Handler* handler)
    {
        if (m_type == VDb::Type::Sqlite)
            return handler->connection(QString());
        // The first use of a name puts an empty Connection into the map, which the test below then
        // replaces by an open one. The key is a std::string, so names match by content and not by
        // pointer.
        VDb::Connection& kept = m_connections[database];
        if (!kept)
            kept = handler->connection(QString());
        // The caller gets a copy that ends with its statement, while the one in the map stays
        // until close_maker().
        return kept;
    }

    VDb::Type m_type;
    // Declared before the configuration and the manager and so destroyed after them: the folder
    // with the SQLite files is removed last.
    QTemporaryDir m_dir;
    VornPHPX::ConfigFile m_config;
    bool m_available = false;
    QString m_global_prefix;
    std::unique_ptr<VDb::Manager> m_maker;
    // Filled on servers only, with one connection for each database name.
    std::map<std::string, VDb::Connection> m_connections;
};

// A typed null, as a driver hands back a NULL column.
inline QVariant null_text()
{
    // A null of a known type, which is not the same as an empty string. The planted rows hold
    // both: the job-queue value "tiny" has "" in json_value where "PATH" has NULL.
    return QVariant(QMetaType::fromType<QString>());
}
inline QVariant null_int()
{
    return QVariant(QMetaType::fromType<qlonglong>());
}
inline QVariant null_bool()
{
    return QVariant(QMetaType::fromType<bool>());
}
inline QVariant null_double()
{
    return QVariant(QMetaType::fromType<double>());
}

// Row lines of a section: "|" and each field followed by "|".
inline std::string rows(std::initializer_list<std::initializer_list<const char*>> lines)
{
    // For example {{"1", "web-1"}, {"2", ""}} gives "|1|web-1|\n|2||\n".
    std::string text;
    for (const auto& fields : lines) {
        text += '|';
        // Fields are copied as they are, without escaping: a value with a "|" or a line break has
        // to be passed in the form in which the export writes it. A null pointer is not allowed.
        for (const char* field : fields)
            text += std::string(field) + '|';
        text += '\n';
    }
    return text;
}

// The text of one table section of one database, rows sorted when asked (for the sections that
// carry no order); empty when the section is missing.
inline std::string section(const std::string& file, const std::string& database, const std::string& table,
                           bool sort_rows = false)
{
    // The newline belongs to the search text, so that a name doesn't match a longer one that
    // merely begins with it.
    const std::string db_start = ">>>DATABASE:" + database + "\n";
    const size_t db = file.find(db_start);
    if (db == std::string::npos)
        return std::string();
    // When the end line is missing this is npos, the largest size_t, and the comparison below then
    // holds back no table.
    const size_t db_end = file.find("<<<END:DATABASE\n", db);
    const std::string start = ">>>TABLE:" + table + "\n";
    const size_t begin = file.find(start, db);
    // The search runs on past the end of the database. Both "monitor" and "k_ite" have a
    // "requests" table, so a hit beyond db_end belongs to another database and counts as missing.
    if (begin == std::string::npos || begin > db_end)
        return std::string();
    const size_t end = file.find("<<<END:TABLE\n", begin);
    if (end == std::string::npos)
        return std::string();
    // 13 is the length of "<<<END:TABLE" with its newline, so the text runs from the start line
    // through the whole end line.
    std::string text = file.substr(begin, end + 13 - begin);
    if (!sort_rows)
        return text;
    // Skipping empty parts removes the piece after the last newline, so the last element is the
    // end line, as the sort below needs.
    QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The first two lines and the end line keep their places, which takes at least one line
    // between the two markers. Rows compare as text, so "|10|" sorts before "|2|", and the
    // expected rows must be in that order too.
    std::sort(lines.begin() + 2, lines.end() - 1);
    return lines.join(QLatin1Char('\n')).toStdString() + "\n";
}

// The tables of the job-queue, request-inspection and monitoring databases, children first.
inline QStringList jobqueue_tables()
{
    // Tasks name jobs and queues, jobs name vars and queues, and values name vars, which fixes
    // this order.
    return {"tasks", "jobs", "values", "vars", "queues"};
}
inline QStringList kite_tables()
{
    // Errors and queries name stack traces and so precede them; nodes and targets come last
    // because requests name them. plant_kite() adds one more table to this list.
    return {"jobqueue_jobs",    "sql_queries",       "sql_transactions", "sql_connections", "superglobal_values",
            "superglobals",     "response_headers",  "request_headers",  "user_data",       "errors",
            "stacktrace_args",  "stacktrace_frames", "stacktraces",      "function_stats",  "requests",
            "nodes",            "targets"};
}
inline QStringList monitor_tables()
{
    // The tables that carry an event_id come before "events", and "events" before "issues".
    return {"actions",   "event_data",        "jobqueue_events", "custom_events", "php_errors",
            "function_args", "functions",     "stacktrace_frames", "events",      "issues",
            "superglobal_values", "superglobals", "requests",      "nodes",         "targets"};
}

// Rows of the job-queue, monitoring and request-inspection databases, with ids from 1 up; the
// monitoring and request-inspection rows name job-queue rows that the first one plants.
inline void plant_jobqueue(Engine& e)
{
    // Clears what the schema code may have seeded, as the fixed ids below would collide with
    // existing rows.
    e.empty("jobqueue", jobqueue_tables());
    const QVariant ni = DbCtlTest::null_int(), nt = DbCtlTest::null_text(), nb = DbCtlTest::null_bool(),
                   nd = DbCtlTest::null_double();
    const QString queue = "INSERT INTO {prefix}_queues (id, name, status, priority, job_type, job_priority, "
                          "job_timeout_sec, job_retry_count, job_retry_delay_sec, job_http_content_type, "
                          "job_http_method, job_validate_ssl, job_persist, job_persist_output, retry_mode, "
                          "job_retry_delay_algo, job_retry_delay_cap_sec, job_timezone) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("jobqueue", queue, {1, "default", 1, 5, 0, 5, 30, 3, 10, 1, 2, true, false, 1, 0, 1, 600, "Europe/Prague"});
    // The counterpart of queue 1: every column after the priority is NULL. The quote in the name
    // needs no escaping because the value is bound.
    e.sql("jobqueue", queue, {2, "it's", 0, 1, ni, ni, ni, ni, ni, ni, ni, nb, nb, ni, ni, ni, ni, nt});
    const QString var = "INSERT INTO {prefix}_vars (id, comment) VALUES (?, ?)";
    e.sql("jobqueue", var, {1, "env vars"});
    e.sql("jobqueue", var, {2, nt});
    const QString value = "INSERT INTO {prefix}_values (id, var_id, {value_key}, string_value, bool_value, int_value, "
                          "double_value, json_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("jobqueue", value, {1, 1, "PATH", "/usr/bin", nb, ni, nd, nt});
    // A false that must not turn into NULL: the other typed columns of this row are NULL.
    e.sql("jobqueue", value, {2, 1, "flag", nt, false, ni, nd, nt});
    // 0.1 has no exact binary form, so the digits written for it depend on how a double is
    // printed.
    e.sql("jobqueue", value, {3, 2, "n", nt, nb, -42, 0.1, nt});
    // 1e20 is a whole number beyond the range of a 64-bit integer, so it can only be handled as a
    // double.
    e.sql("jobqueue", value, {4, 2, "big", nt, nb, ni, 1e20, "{\"x\":[1,2]}"});
    e.sql("jobqueue", value, {5, 2, "tiny", nt, nb, ni, 1e-05, ""});
    const QString job = "INSERT INTO {prefix}_jobs (id, predecessor_id, queue_id, type, status, priority, name, "
                        "exec_time_usec, cron_schedule, target, timeout_sec, max_retry_count, retry_delay_sec, "
                        "http_method, http_content_type, http_raw_body, validate_ssl, persist, persist_output, "
                        "creation_time_usec, body_vars_id, env_vars_id, arg_vars_id, retry_delay_algo, "
                        "retry_delay_cap_sec, traceparent, timezone) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Times are in microseconds. A bare literal of this size is a long on 64-bit Linux, which
    // QVariant can't take without ambiguity, hence the qlonglong.
    e.sql("jobqueue", job, {1, ni, 1, 0, 2, 5, "nightly", qlonglong(1700000000000000), "0 3 * * *", "/bin/true",
                                  60, 3, 10, ni, ni, nt, nb, true, 0, qlonglong(1690000000000000), ni, 1, ni, 0, ni,
                                  nt, nt});
    // Names job 1 as its predecessor and so has to follow it. The "|" in the target is also the
    // separator between the fields of an exported row.
    e.sql("jobqueue", job, {2, 1, 2, 1, 0, 1, nt, ni, nt, "https://example.test/a?b=c|d", 5, 0, 0, 1, 2,
                                  "{\"k\":\"v\"}", false, false, 1, qlonglong(1690000000000001), 2, ni, 1, 1, 300,
                                  "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "UTC"});
    const QString task = "INSERT INTO {prefix}_tasks (id, job_id, queue_id, type, status, cron_schedule, target, env, "
                         "args, body, http_method, scheduled_time_usec, start_time_usec, completion_time_usec, "
                         "retry_count, output, flags, retry_time_usec, last_retry_delay_sec) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The line breaks in env and output matter because an exported row takes a single line.
    e.sql("jobqueue", task, {1, 1, 1, 0, 3, "0 3 * * *", "/bin/true", "A=1\nB=2", "[\"-v\"]", nt, ni,
                                   qlonglong(1700000000000000), qlonglong(1700000000000001),
                                   qlonglong(1700000000000002), 0, "done\r\n", 0, ni, ni});
    // An output that merely begins like PostgreSQL's hexadecimal byte form stays as it is.
    e.sql("jobqueue", task, {2, 2, 2, 1, 1, nt, "https://x", nt, nt, "body ;x", 1, qlonglong(1700000000000003),
                                   ni, ni, ni, "\\x41", 4, qlonglong(1700000000000004), 30});
}

// Requests 500 and -1; events of request 500, of -1 (SQLite's "no request") and of none.
inline void plant_monitor(Engine& e)
{
    e.empty("monitor", monitor_tables());
    const QVariant ni = DbCtlTest::null_int(), nt = DbCtlTest::null_text(), nb = DbCtlTest::null_bool(),
                   nd = DbCtlTest::null_double();
    e.sql("monitor", "INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (?, ?, ?)",
                {1, "5d41402abc", "https://shop.test/cart"});
    e.sql("monitor", "INSERT INTO {prefix}_nodes (id, name) VALUES (?, ?)", {1, "web-1"});
    const QString request = "INSERT INTO {prefix}_requests (id, request_id, php_major_version, php_minor_version, "
                            "php_release, time_usec, method, target_id, node_id, pid, traceparent) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Events and superglobals refer to the request_id, here 500, and not to the row's own id 1.
    e.sql("monitor", request, {1, 500, 8, 3, 4, qlonglong(1700000000000000), "POST", 1, 1, 4242, "00-abc-01"});
    e.sql("monitor", request, {2, -1, ni, ni, ni, qlonglong(1700000000000001), nt, 1, 1, ni, nt});
    e.sql("monitor", "INSERT INTO {prefix}_superglobals (id, request_id, name) VALUES (?, ?, ?)", {1, 500, "_GET"});
    const QString sgv = "INSERT INTO {prefix}_superglobal_values (id, superglobal_id, {value_key}, string_value, "
                        "bool_value, int_value, double_value, json_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("monitor", sgv, {1, 1, "q", "a|b", nb, ni, nd, nt});
    e.sql("monitor", sgv, {2, 1, "n", nt, false, 7, 0.25, "[1]"});
    // Fills the bool, int, double and JSON columns at once, where the row before has only a
    // string; the false and the 7 must both survive.
    e.sql("monitor", "INSERT INTO {prefix}_issues (id, agg_key, rule_name, event_type, severity, first_time_usec, "
                           "last_time_usec, count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {1, "agg|1", "Slow request", 3, 2, qlonglong(1700000000000000), qlonglong(1700000000000009), 2});
    const QString event = "INSERT INTO {prefix}_events (id, request_id, issue_id, time_usec, codetrace_status, codetrace) "
                          "VALUES (?, ?, ?, ?, ?, ?)";
    e.sql("monitor", event, {1, 500, 1, qlonglong(1700000000000000), 0, nt});
    e.sql("monitor", event, {2, -1, 1, qlonglong(1700000000000001), 1, "100.json"});
    // Has no request at all and an empty codetrace, against the NULL codetrace of event 1 and the
    // file name of event 2.
    e.sql("monitor", event, {3, ni, 1, qlonglong(1700000000000002), 2, ""});
    e.sql("monitor", "INSERT INTO {prefix}_stacktrace_frames (id, event_id, frame_id, function_name, file_name, "
                           "line_no) VALUES (?, ?, ?, ?, ?, ?)",
                {1, 1, 0, "main", "/var/www/index.php", 12});
    e.sql("monitor", "INSERT INTO {prefix}_functions (id, event_id, function_name, file_name, line_no) "
                           "VALUES (?, ?, ?, ?, ?)",
                {1, 1, "strlen", nt, ni});
    const QString arg = "INSERT INTO {prefix}_function_args (id, function_id, string_value, bool_value, int_value, "
                        "double_value, json_value) VALUES (?, ?, ?, ?, ?, ?, ?)";
    e.sql("monitor", arg, {1, 1, "x", nb, ni, nd, nt});
    e.sql("monitor", arg, {2, 1, nt, true, ni, 1e20, nt});
    e.sql("monitor", "INSERT INTO {prefix}_php_errors (id, event_id, error_type, error_type_str, file_name, "
                           "line_no, message) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {1, 1, 2, "E_WARNING", "/a.php", 3, "Division by zero\nat line 3"});
    e.sql("monitor", "INSERT INTO {prefix}_custom_events (id, event_id, type, text, string_user_data, "
                           "bool_user_data, int_user_data, double_user_data, json_user_data) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {1, 1, "deploy", "v1.2", nt, nb, ni, nd, "{\"k\":1}"});
    // Task 1, job 1 "nightly" and queue 1 "default" repeat what plant_jobqueue() stores in the
    // other database; change them together.
    e.sql("monitor", "INSERT INTO {prefix}_jobqueue_events (id, event_id, task_id, job_id, job_name, queue_id, "
                           "queue_name, job_type, target_id, status, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {1, 1, 1, 1, "nightly", 1, "default", 0, 1, 2, "timeout"});
    e.sql("monitor", "INSERT INTO {prefix}_event_data (id, event_id, string_value, bool_value, int_value, "
                           "double_value, json_value) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {1, 1, nt, nb, -5, nd, nt});
    e.sql("monitor", "INSERT INTO {prefix}_actions (id, event_id, url, email, status) VALUES (?, ?, ?, ?, ?)",
                {1, 1, "https://hook.test/x", nt, "200"});
}

inline void plant_kite(Engine& e)
{
    // "request_id" is a table here, not a column. It is not part of kite_tables() and is emptied
    // after the rest.
    e.empty("k_ite", kite_tables() << "request_id");
    const QVariant ni = DbCtlTest::null_int(), nt = DbCtlTest::null_text(), nb = DbCtlTest::null_bool(),
                   nd = DbCtlTest::null_double();
    e.sql("k_ite", "INSERT INTO {prefix}_nodes (id, name) VALUES (?, ?)", {1, "web-1"});
    // The hash is bound as 20 raw bytes, with zeros and with fe and ff, which never occur in
    // UTF-8, so it can't pass through as text. The monitoring database gets a short text in its
    // url_hash instead.
    e.sql("k_ite", "INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (?, ?, ?)",
                {1, QByteArray::fromHex("00112233445566778899aabbccddeeff00fe01ff"), "https://shop.test/"});
    const QString request = "INSERT INTO {prefix}_requests (id, request_id, time_usec, method, target_id, node_id, pid, "
                            "raw_post_data, http_response_code, content_type, response_body, total_time, memory_usage, "
                            "memory_peak_usage, memory_limit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The body holds both a line break and the field separator, and the posted data holds quotes.
    e.sql("k_ite", request, {1, 777, qlonglong(1700000000000000), "POST", 1, 1, 4242, "a=1&b='x'", 200,
                                   "text/html; charset=utf-8", "<html>\n|</html>", 0.125, 2097152, 4194304,
                                   134217728});
    // The bare request: the pid and every column from the posted data on are NULL.
    e.sql("k_ite", request, {2, 778, qlonglong(1700000000000001), "GET", 1, 1, ni, nt, ni, nt, nt, nd, ni, ni, ni});
    e.sql("k_ite", "INSERT INTO {prefix}_function_stats (id, request_id, function_type, function_name, "
                         "times_called, duration_inclusive, duration_exclusive, file_name, line_start, line_end) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {1, 777, 1, "strlen", 3, 0.5, 0.25, "/a.php", 1, 2});
    // Trace 1 gets a frame below and trace 2 stays without one, so both cases are present.
    for (const int id : {1, 2})
        e.sql("k_ite", "INSERT INTO {prefix}_stacktraces (id) VALUES (?)", {id});
    e.sql("k_ite", "INSERT INTO {prefix}_stacktrace_frames (id, strace_id, frame_id, function_name, file_name, "
                         "line_no) VALUES (?, ?, ?, ?, ?, ?)",
                {1, 1, 0, "main", "/a.php", 3});
    const QString arg = "INSERT INTO {prefix}_stacktrace_args (id, frame_id, {value_key}, string_value, bool_value, "
                        "int_value, double_value, json_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("k_ite", arg, {1, 1, "arg0", "v", nb, ni, nd, nt});
    e.sql("k_ite", arg, {2, 1, "arg1", nt, false, ni, nd, nt});
    const QString error = "INSERT INTO {prefix}_errors (id, request_id, strace_id, time_usec, severity, error_type, "
                          "error_type_str, file_name, line_no, class_name, code, message) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("k_ite", error, {1, 777, 1, qlonglong(1700000000000002), 1, 2, "E_WARNING", "/a.php", 3, nt, nt, "msg"});
    // An error without a stack trace, file or line; it has a class name and a code where error 1
    // has the type string and a message.
    e.sql("k_ite", error, {2, 777, ni, qlonglong(1700000000000003), 0, 1, nt, nt, ni, "Ex", "42", nt});
    e.sql("k_ite", "INSERT INTO {prefix}_user_data (id, request_id, name_space, {value_key}, data) "
                         "VALUES (?, ?, ?, ?, ?)",
                {1, 777, "app", "user", "{\"id\":5}"});
    e.sql("k_ite", "INSERT INTO {prefix}_request_headers (id, request_id, header) VALUES (?, ?, ?)",
                {1, 777, "Host: shop.test"});
    e.sql("k_ite", "INSERT INTO {prefix}_request_headers (id, request_id, header) VALUES (?, ?, ?)",
                {2, 777, "Cookie: sid=abc"});
    e.sql("k_ite", "INSERT INTO {prefix}_response_headers (id, request_id, header) VALUES (?, ?, ?)",
                {1, 777, "Content-Type: text/html"});
    e.sql("k_ite", "INSERT INTO {prefix}_superglobals (id, request_id, name) VALUES (?, ?, ?)", {1, 777, "_POST"});
    // The new value is a string only, while the old one fills the bool, string and double columns
    // together.
    e.sql("k_ite", "INSERT INTO {prefix}_superglobal_values (id, superglobal_id, {value_key}, string_value, "
                         "bool_value, int_value, double_value, json_value, old_bool_value, old_string_value, "
                         "old_int_value, old_double_value, old_json_value) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {1, 1, "a", "1", nb, ni, nd, nt, true, "0", ni, 1e-05, nt});
    e.sql("k_ite", "INSERT INTO {prefix}_sql_connections (id, type, dsn) VALUES (?, ?, ?)", {1, 1, "mysql:host=db"});
    // {rows} is a column name that the handler's variables supply, like {value_key}.
    const QString transaction = "INSERT INTO {prefix}_sql_transactions (id, parent_id, {rows}, duration) VALUES (?, ?, ?, ?)";
    e.sql("k_ite", transaction, {1, ni, 3, 0.5});
    // Nested in transaction 1, which therefore has to exist first; query 1 below runs inside this
    // inner one.
    e.sql("k_ite", transaction, {2, 1, ni, nd});
    const QString query = "INSERT INTO {prefix}_sql_queries (id, request_id, connection_id, transaction_id, strace_id, "
                          "type, status, flags, sql_query, {rows}, duration, error) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("k_ite", query, {1, 777, 1, 2, 1, 0, 1, 0, "SELECT 1", 1, 0.001, nt});
    // A failed query with no connection, transaction or trace: only the type, the status, the text
    // and the error are set.
    e.sql("k_ite", query, {2, 777, ni, ni, ni, 1, 2, ni, "BAD", ni, nd, "syntax error"});
    // Job 2 is the one that plant_jobqueue() stores, so a lookup across the databases finds it
    // only when that function has run as well.
    e.sql("k_ite", "INSERT INTO {prefix}_jobqueue_jobs (id, request_id, job_id) VALUES (?, ?, ?)", {1, 777, 2});
}

} // namespace DbCtlTest
