// The export writer over databases that the plug-ins made, on SQLite and the test servers: the
// sections of the user, configuration and job-queue databases, the file's frame, the refusals
// before any byte, and an output device that fails at a chosen write.

#include "database/vctl_mod_database_export_base.h"
#include "database_test_support.h"

#include <kite_db_php_request.h>

#include <log_capture.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>

using namespace OrreryCtl::Database;
using DbCtlTest::Engine;
using DbCtlTest::section;

namespace {

// Accepts everything but the one write that begins with `marker` (its first `occurrence`), of which
// it takes only `accepted` bytes; the writes after it are taken again.
class FailingDevice : public QIODevice
{
public:
    FailingDevice(QByteArray marker, int occurrence = 1, qint64 accepted = 0)
        : m_marker(std::move(marker)), m_occurrence(occurrence), m_accepted(accepted)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    QByteArray data;
    bool failed = false;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* bytes, qint64 size) override
    {
        const QByteArray chunk(bytes, size);
        // Rows go out many to a write: the write that holds the marker fails.
        if (chunk.contains(m_marker) && --m_occurrence == 0) {
            failed = true;
            setErrorString(QStringLiteral("disk full"));
            data.append(chunk.left(m_accepted));
            return m_accepted > 0 ? m_accepted : -1;
        }
        data.append(chunk);
        return size;
    }

private:
    QByteArray m_marker;
    int m_occurrence;
    qint64 m_accepted;
};

class ExportTest : public ::testing::TestWithParam<VDb::Type>
{
protected:
    void SetUp() override
    {
        engine = std::make_unique<Engine>(GetParam());
        if (!engine->available())
            GTEST_SKIP() << DbCtlTest::engine_name(GetParam()) << " test server not configured";
    }

    void TearDown() override
    {
        manager.reset();
        engine.reset();
    }

    bool export_to(QIODevice* device)
    {
        // A manager of its own each time, as every run of the command has.
        manager.reset();
        manager = std::make_unique<VDb::Manager>(engine->config(), QStringLiteral("EXPORT"));
        if (!manager->init())
            return false;
        ExportFile file(manager.get(), &engine->config());
        add_writers(file);
        return file.write(device);
    }

    std::string export_text(bool* ok = nullptr)
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        const bool written = export_to(&buffer);
        if (ok)
            *ok = written;
        else
            EXPECT_TRUE(written);
        return buffer.data().toStdString();
    }

    void plant_user()
    {
        engine->empty("user", {"permissions", "user_groups", "users", "groups", "services"});
        const QString services = "INSERT INTO {prefix}_services (id, name, comment) VALUES (?, ?, ?)";
        engine->sql("user", services, {1, "kiteh", "Request history"});
        engine->sql("user", services, {2, "conf", DbCtlTest::null_text()});
        const QString groups = "INSERT INTO {prefix}_groups (id, is_default, is_disabled, name, comment) VALUES (?, ?, ?, ?, ?)";
        engine->sql("user", groups, {1, true, false, "admin", ""});
        engine->sql("user", groups, {2, false, true, "ops|x", DbCtlTest::null_text()});
        const QString users = "INSERT INTO {prefix}_users (id, is_default, is_disabled, name, hash, comment, is_locked, "
                              "last_failed_login_sec, failed_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
        engine->sql("user", users, {1, true, false, "admin", "$pbkdf2$abc", "", false, DbCtlTest::null_int(), 0});
        engine->sql("user", users, {2, false, true, "bob", DbCtlTest::null_text(), "line1\r\nline2", true,
                                    qlonglong(1700000000), 3});
        for (const auto& [u, g] : {std::pair{1, 1}, {2, 2}, {2, 1}})
            engine->sql("user", "INSERT INTO {prefix}_user_groups (user_id, group_id) VALUES (?, ?)", {u, g});
        for (const auto& [g, s, p] : {std::tuple{1, 1, 7}, {1, 2, 6}, {2, 1, 4}})
            engine->sql("user", "INSERT INTO {prefix}_permissions (group_id, service_id, permissions) VALUES (?, ?, ?)",
                        {g, s, p});
    }

    void plant_conf()
    {
        engine->empty("conf", {"values", "namespaces"});
        engine->sql("conf", "DELETE FROM {prefix}_properties WHERE {prop_key} != 'SCHEMA_VERSION'");
        const QString property = "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES (?, ?)";
        engine->sql("conf", property, {"id", "7"});
        engine->sql("conf", property, {"system_uuid", "u-1"});
        engine->sql("conf", property, {"note", DbCtlTest::null_text()});
        engine->sql("conf", property, {"blank", ""});
        const QString ns = "INSERT INTO {prefix}_namespaces (id, namespace) VALUES (?, ?)";
        engine->sql("conf", ns, {1, "monitor"});
        engine->sql("conf", ns, {2, "a|b;c"});
        const QString value = "INSERT INTO {prefix}_values (id, namespace_id, {value_key}, value, json_value) VALUES (?, ?, ?, ?, ?)";
        engine->sql("conf", value, {1, 1, "k1", QByteArray("\x00\xff\x41", 3), "{\"a\":\"it's\"}"});
        engine->sql("conf", value, {2, 2, "k2", QVariant(QMetaType::fromType<QByteArray>()), DbCtlTest::null_text()});
        engine->sql("conf", value, {3, 1, "multi\nline", QByteArray(""), ""});
    }

    void plant_jobqueue() { DbCtlTest::plant_jobqueue(*engine); }

    void plant_codetracing()
    {
        engine->empty("codetracing", {"traces", "nodes", "targets"});
        const QString target = "INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (?, ?, ?)";
        engine->sql("codetracing", target, {1, "abc123hash", "https://example.test/a?b=1"});
        engine->sql("codetracing", target, {2, "h2", "/x|y"});
        const QString node = "INSERT INTO {prefix}_nodes (id, name) VALUES (?, ?)";
        engine->sql("codetracing", node, {1, "web-1"});
        engine->sql("codetracing", node, {2, "it's"});
        const QString trace = "INSERT INTO {prefix}_traces (id, request_id, dump_reason, php_major_version, "
                              "php_minor_version, php_release, php_api_version, time_usec, method, target_id, node_id, "
                              "status, filename, size, processed_filename, processed_size) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        const QVariant ni = DbCtlTest::null_int(), nt = DbCtlTest::null_text();
        engine->sql("codetracing", trace, {1, 100, 1, 8, 3, 4, 20230831, qlonglong(1700000000000000), "GET", 1, 1, 2,
                                           "100.dump", 4096, "100.json", 2048});
        // Not processed yet: no processed file.
        engine->sql("codetracing", trace, {2, 101, 2, ni, ni, ni, ni, qlonglong(1700000000000001), nt, 2, 2, 0,
                                           "101.dump", 10, nt, 0});
    }

    void plant_monitor() { DbCtlTest::plant_monitor(*engine); }

    void plant_kite() { DbCtlTest::plant_kite(*engine); }

    void make_and_plant()
    {
        engine->make();
        plant_user();
        plant_conf();
        plant_jobqueue();
    }

    std::unique_ptr<Engine> engine;
    std::unique_ptr<VDb::Manager> manager;
};

} // namespace

TEST_P(ExportTest, SectionsOfTheUserConfigurationAndJobQueueDatabases)
{
    make_and_plant();
    const std::string file = export_text();

    EXPECT_EQ(section(file, "user", "services"),
              ">>>TABLE:services\n;id,name,comment\n|1|'kiteh'|'Request history'|\n|2|'conf'||\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "user", "groups"),
              ">>>TABLE:groups\n;id,is_default,is_disabled,name,comment\n|1|true|false|'admin'|''|\n"
              "|2|false|true|'ops|x'||\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "user", "users"),
              ">>>TABLE:users\n;id,is_default,is_disabled,name,hash,comment,is_locked,last_failed_login_sec,failed_count\n"
              "|1|true|false|'admin'|'$pbkdf2$abc'|''|false||0|\n"
              "|2|false|true|'bob'||'line1\\r\\nline2'|true|1700000000|3|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "user", "user_groups", true),
              ">>>TABLE:user_groups\n;user_id,group_id\n|1|1|\n|2|1|\n|2|2|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "user", "permissions", true),
              ">>>TABLE:permissions\n;group_id,service_id,permissions\n|1|1|7|\n|1|2|6|\n|2|1|4|\n<<<END:TABLE\n");

    EXPECT_EQ(section(file, "conf", "properties", true),
              ">>>TABLE:properties\n;key,value\n|'blank'|''|\n|'id'|'7'|\n|'note'||\n|'system_uuid'|'u-1'|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "conf", "namespaces"),
              ">>>TABLE:namespaces\n;id,namespace\n|1|'monitor'|\n|2|'a|b;c'|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "conf", "values"),
              ">>>TABLE:values\n;id,namespace_id,key,value,json_value\n|1|1|'k1'|AP9B|'{\"a\":\"it\\'s\"}'|\n"
              "|2|2|'k2'|||\n|3|1|'multi\\nline'||''|\n<<<END:TABLE\n");

    EXPECT_EQ(section(file, "jobqueue", "queues"),
              ">>>TABLE:queues\n;id,name,status,priority,job_type,job_priority,job_timeout_sec,job_retry_count,"
              "job_retry_delay_sec,job_http_content_type,job_http_method,job_validate_ssl,job_persist,"
              "job_persist_output,retry_mode,job_retry_delay_algo,job_retry_delay_cap_sec,job_timezone\n"
              "|1|'default'|1|5|0|5|30|3|10|1|2|true|false|1|0|1|600|'Europe/Prague'|\n"
              "|2|'it\\'s'|0|1|||||||||||||||\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "jobqueue", "vars"), ">>>TABLE:vars\n;id,comment\n|1|'env vars'|\n|2||\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "jobqueue", "values"),
              ">>>TABLE:values\n;id,var_id,key,string_value,bool_value,int_value,double_value,json_value\n"
              "|1|1|'PATH'|'/usr/bin'|||||\n|2|1|'flag'||false||||\n|3|2|'n'|||-42|0.1||\n"
              "|4|2|'big'||||1e+20|'{\"x\":[1,2]}'|\n|5|2|'tiny'||||1e-05|''|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "jobqueue", "jobs"),
              ">>>TABLE:jobs\n;id,predecessor_id,queue_id,type,status,priority,name,exec_time_usec,cron_schedule,target,"
              "timeout_sec,max_retry_count,retry_delay_sec,http_method,http_content_type,http_raw_body,validate_ssl,"
              "persist,persist_output,creation_time_usec,body_vars_id,env_vars_id,arg_vars_id,retry_delay_algo,"
              "retry_delay_cap_sec,traceparent,timezone\n"
              "|1||1|0|2|5|'nightly'|1700000000000000|'0 3 * * *'|'/bin/true'|60|3|10|||||true|0|1690000000000000||1||0||||\n"
              "|2|1|2|1|0|1||||'https://example.test/a?b=c|d'|5|0|0|1|2|'{\"k\":\"v\"}'|false|false|1|1690000000000001|2||1|1|300|"
              "'00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01'|'UTC'|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "jobqueue", "tasks"),
              ">>>TABLE:tasks\n;id,job_id,queue_id,type,status,cron_schedule,target,env,args,body,http_method,"
              "scheduled_time_usec,start_time_usec,completion_time_usec,retry_count,output,flags,retry_time_usec,"
              "last_retry_delay_sec\n"
              "|1|1|1|0|3|'0 3 * * *'|'/bin/true'|'A=1\\nB=2'|'[\"-v\"]'|||1700000000000000|1700000000000001|"
              "1700000000000002|0|'done\\r\\n'|0|||\n"
              "|2|2|2|1|1||'https://x'|||'body ;x'|1|1700000000000003||||'\\\\x41'|4|1700000000000004|30|\n"
              "<<<END:TABLE\n");
}

TEST_P(ExportTest, SectionsOfTheCodeTracingDatabase)
{
    engine->make();
    plant_codetracing();
    const std::string file = export_text();
    EXPECT_EQ(section(file, "codetracing", "targets"),
              ">>>TABLE:targets\n;id,url_hash,url\n" +
                  DbCtlTest::rows({{"1", "'abc123hash'", "'https://example.test/a?b=1'"}, {"2", "'h2'", "'/x|y'"}}) +
                  "<<<END:TABLE\n");
    EXPECT_EQ(section(file, "codetracing", "nodes"),
              ">>>TABLE:nodes\n;id,name\n" + DbCtlTest::rows({{"1", "'web-1'"}, {"2", "'it\\'s'"}}) + "<<<END:TABLE\n");
    EXPECT_EQ(section(file, "codetracing", "traces"),
              ">>>TABLE:traces\n;id,request_id,dump_reason,php_major_version,php_minor_version,php_release,"
              "php_api_version,time_usec,method,target_id,node_id,status,filename,size,processed_filename,processed_size\n" +
                  DbCtlTest::rows({{"1", "100", "1", "8", "3", "4", "20230831", "1700000000000000", "'GET'", "1", "1", "2",
                                    "'100.dump'", "4096", "'100.json'", "2048"},
                                   {"2", "101", "2", "", "", "", "", "1700000000000001", "", "2", "2", "0", "'101.dump'",
                                    "10", "", "0"}}) +
                  "<<<END:TABLE\n");
}

TEST_P(ExportTest, SectionsOfTheMonitoringDatabase)
{
    engine->make();
    plant_monitor();
    const std::string file = export_text();
    const auto expect = [&](const char* table, const char* columns, const std::string& rows) {
        EXPECT_EQ(section(file, "monitor", table),
                  std::string(">>>TABLE:") + table + "\n;" + columns + "\n" + rows + "<<<END:TABLE\n");
    };
    using DbCtlTest::rows;
    expect("targets", "id,url_hash,url", rows({{"1", "'5d41402abc'", "'https://shop.test/cart'"}}));
    expect("nodes", "id,name", rows({{"1", "'web-1'"}}));
    expect("requests", "id,request_id,php_major_version,php_minor_version,php_release,time_usec,method,target_id,node_id,pid,"
                       "traceparent",
           rows({{"1", "500", "8", "3", "4", "1700000000000000", "'POST'", "1", "1", "4242", "'00-abc-01'"},
                 {"2", "-1", "", "", "", "1700000000000001", "", "1", "1", "", ""}}));
    expect("superglobals", "id,request_id,name", rows({{"1", "500", "'_GET'"}}));
    expect("superglobal_values", "id,superglobal_id,key,string_value,bool_value,int_value,double_value,json_value",
           rows({{"1", "1", "'q'", "'a|b'", "", "", "", ""}, {"2", "1", "'n'", "", "false", "7", "0.25", "'[1]'"}}));
    expect("issues", "id,agg_key,rule_name,event_type,severity,first_time_usec,last_time_usec,count",
           rows({{"1", "'agg|1'", "'Slow request'", "3", "2", "1700000000000000", "1700000000000009", "2"}}));
    // SQLite stores -1 for an event without request and the file says none; the servers keep -1.
    const char* minus_one = GetParam() == VDb::Type::Sqlite ? "" : "-1";
    expect("events", "id,request_id,issue_id,time_usec,codetrace_status,codetrace",
           rows({{"1", "500", "1", "1700000000000000", "0", ""},
                 {"2", minus_one, "1", "1700000000000001", "1", "'100.json'"},
                 {"3", "", "1", "1700000000000002", "2", "''"}}));
    expect("stacktrace_frames", "id,event_id,frame_id,function_name,file_name,line_no",
           rows({{"1", "1", "0", "'main'", "'/var/www/index.php'", "12"}}));
    expect("functions", "id,event_id,function_name,file_name,line_no", rows({{"1", "1", "'strlen'", "", ""}}));
    expect("function_args", "id,function_id,string_value,bool_value,int_value,double_value,json_value",
           rows({{"1", "1", "'x'", "", "", "", ""}, {"2", "1", "", "true", "", "1e+20", ""}}));
    expect("php_errors", "id,event_id,error_type,error_type_str,file_name,line_no,message",
           rows({{"1", "1", "2", "'E_WARNING'", "'/a.php'", "3", "'Division by zero\\nat line 3'"}}));
    expect("custom_events",
           "id,event_id,type,text,string_user_data,bool_user_data,int_user_data,double_user_data,json_user_data",
           rows({{"1", "1", "'deploy'", "'v1.2'", "", "", "", "", "'{\"k\":1}'"}}));
    expect("jobqueue_events", "id,event_id,task_id,job_id,job_name,queue_id,queue_name,job_type,target_id,status,reason",
           rows({{"1", "1", "1", "1", "'nightly'", "1", "'default'", "0", "1", "2", "'timeout'"}}));
    expect("event_data", "id,event_id,string_value,bool_value,int_value,double_value,json_value",
           rows({{"1", "1", "", "", "-5", "", ""}}));
    expect("actions", "id,event_id,url,email,status", rows({{"1", "1", "'https://hook.test/x'", "", "'200'"}}));
}

TEST_P(ExportTest, SectionsOfTheRequestInspectionDatabase)
{
    engine->make();
    plant_kite();
    using DbCtlTest::rows;
    // No counter yet: an empty section.
    EXPECT_EQ(section(export_text(), "k_ite", "request_id"), ">>>TABLE:request_id\n;id,request_id\n<<<END:TABLE\n");
    engine->sql("k_ite", "INSERT INTO {prefix}_request_id (id, request_id) VALUES (?, ?)", {1, 12345});
    const std::string file = export_text();
    const auto expect = [&](const char* table, const char* columns, const std::string& rows) {
        EXPECT_EQ(section(file, "k_ite", table),
                  std::string(">>>TABLE:") + table + "\n;" + columns + "\n" + rows + "<<<END:TABLE\n");
    };
    // Two columns named, the counter alone written.
    expect("request_id", "id,request_id", rows({{"12345"}}));
    expect("nodes", "id,name", rows({{"1", "'web-1'"}}));
    // The hash is the one bytes column: 20 bytes, 28 characters of Base64.
    expect("targets", "id,url_hash,url", rows({{"1", "ABEiM0RVZneImaq7zN3u/wD+Af8=", "'https://shop.test/'"}}));
    expect("requests",
           "id,request_id,time_usec,method,target_id,node_id,pid,raw_post_data,http_response_code,content_type,"
           "response_body,total_time,memory_usage,memory_peak_usage,memory_limit",
           rows({{"1", "777", "1700000000000000", "'POST'", "1", "1", "4242", "'a=1&b=\\'x\\''", "200",
                  "'text/html; charset=utf-8'", "'<html>\\n|</html>'", "0.125", "2097152", "4194304", "134217728"},
                 {"2", "778", "1700000000000001", "'GET'", "1", "1", "", "", "", "", "", "", "", "", ""}}));
    expect("function_stats",
           "id,request_id,function_type,function_name,times_called,duration_inclusive,duration_exclusive,file_name,"
           "line_start,line_end",
           rows({{"1", "777", "1", "'strlen'", "3", "0.5", "0.25", "'/a.php'", "1", "2"}}));
    expect("stacktraces", "id", rows({{"1"}, {"2"}}));
    expect("stacktrace_frames", "id,strace_id,frame_id,function_name,file_name,line_no",
           rows({{"1", "1", "0", "'main'", "'/a.php'", "3"}}));
    expect("stacktrace_args", "id,frame_id,key,string_value,bool_value,int_value,double_value,json_value",
           rows({{"1", "1", "'arg0'", "'v'", "", "", "", ""}, {"2", "1", "'arg1'", "", "false", "", "", ""}}));
    expect("errors",
           "id,request_id,strace_id,time_usec,severity,error_type,error_type_str,file_name,line_no,class_name,code,message",
           rows({{"1", "777", "1", "1700000000000002", "1", "2", "'E_WARNING'", "'/a.php'", "3", "", "", "'msg'"},
                 {"2", "777", "", "1700000000000003", "0", "1", "", "", "", "'Ex'", "'42'", ""}}));
    expect("user_data", "id,request_id,name_space,key,data", rows({{"1", "777", "'app'", "'user'", "'{\"id\":5}'"}}));
    expect("request_headers", "id,request_id,header",
           rows({{"1", "777", "'Host: shop.test'"}, {"2", "777", "'Cookie: sid=abc'"}}));
    expect("response_headers", "id,request_id,header", rows({{"1", "777", "'Content-Type: text/html'"}}));
    expect("superglobals", "id,request_id,name", rows({{"1", "777", "'_POST'"}}));
    expect("superglobal_values",
           "id,superglobal_id,key,string_value,bool_value,int_value,double_value,json_value,old_bool_value,"
           "old_string_value,old_int_value,old_double_value,old_json_value",
           rows({{"1", "1", "'a'", "'1'", "", "", "", "", "true", "'0'", "", "1e-05", ""}}));
    expect("sql_connections", "id,type,dsn", rows({{"1", "1", "'mysql:host=db'"}}));
    expect("sql_transactions", "id,parent_id,rows,duration", rows({{"1", "", "3", "0.5"}, {"2", "1", "", ""}}));
    expect("sql_queries",
           "id,request_id,connection_id,transaction_id,strace_id,type,status,flags,sql_query,rows,duration,error",
           rows({{"1", "777", "1", "2", "1", "0", "1", "0", "'SELECT 1'", "1", "0.001", ""},
                 {"2", "777", "", "", "", "1", "2", "", "'BAD'", "", "", "'syntax error'"}}));
    expect("jobqueue_jobs", "id,request_id,job_id", rows({{"1", "777", "2"}}));
}

TEST_P(ExportTest, TextOutsideAsciiAndEmptyTablesAreWrittenAsStored)
{
    engine->make();
    engine->empty("jobqueue", {"tasks", "jobs", "values", "vars", "queues"});
    engine->sql("jobqueue", "INSERT INTO {prefix}_vars (id, comment) VALUES (?, ?)",
                {7, QStringLiteral("caf\u00e9 \u65e5\u672c \U0001F600 \\ '|' ;")});
    const std::string file = export_text();
    EXPECT_EQ(section(file, "jobqueue", "vars"),
              ">>>TABLE:vars\n;id,comment\n|7|'caf\u00e9 \u65e5\u672c \U0001F600 \\\\ \\'|\\' ;'|\n<<<END:TABLE\n");
    EXPECT_EQ(section(file, "jobqueue", "tasks"),
              ">>>TABLE:tasks\n;id,job_id,queue_id,type,status,cron_schedule,target,env,args,body,http_method,"
              "scheduled_time_usec,start_time_usec,completion_time_usec,retry_count,output,flags,retry_time_usec,"
              "last_retry_delay_sec\n<<<END:TABLE\n");
}

TEST_P(ExportTest, FileFrame)
{
    engine->make();
    const std::string file = export_text();
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');

    const QStringList lines = QString::fromStdString(file).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 10);
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    const QString created = lines[0].mid(QStringLiteral(";Orrery database export file created on ").size());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral(";Orrery database export file created on ")));
    EXPECT_TRUE(stamp.match(created).hasMatch()) << created.toStdString();
    VDb::Manager dsn(engine->config(), QStringLiteral("DSN"));
    ASSERT_TRUE(dsn.init());
    EXPECT_EQ(lines[1], QStringLiteral(";From database '%1'").arg(dsn.get_dsn()));
    EXPECT_FALSE(lines[1].contains(vdbtest::env("ORRERY_TEST_PG_PASSWORD")) && GetParam() == VDb::Type::Psql);
    // SQLite runs without a global prefix, the servers with one of the test's own.
    EXPECT_EQ(lines[2], engine->global_prefix().isEmpty() ? QStringLiteral(";With global prefix <none>")
                                                          : QStringLiteral(";With global prefix '%1'").arg(engine->global_prefix()));
    EXPECT_EQ(lines[3], QStringLiteral(";DO NOT MODIFY THIS FILE MANUALLY!!!"));
    EXPECT_EQ(lines.mid(4, 5), QStringList({">>>HEADER", "VERSION:1.0", "TIME:" + created,
                                            QStringLiteral("DBTYPE:%1").arg(DbCtlTest::engine_name(GetParam())),
                                            "<<<END:HEADER"}));
    EXPECT_EQ(lines.mid(9, 2), QStringList({">>>DATABASE:user", "SCHEMA:2.1"}));

    QStringList framing;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String(">>>DATABASE:")) || line.startsWith(QLatin1String("SCHEMA:")) ||
            line.startsWith(QLatin1String("<<<END:D")) || line.startsWith(QLatin1String("<<<END:F")))
            framing << line;
    }
    EXPECT_EQ(framing, QStringList({">>>DATABASE:user", "SCHEMA:2.1", "<<<END:DATABASE", ">>>DATABASE:conf", "SCHEMA:2.1",
                                    "<<<END:DATABASE", ">>>DATABASE:jobqueue", "SCHEMA:2.5", "<<<END:DATABASE",
                                    ">>>DATABASE:k_ite", "SCHEMA:2.1", "<<<END:DATABASE", ">>>DATABASE:codetracing",
                                    "SCHEMA:2.1", "<<<END:DATABASE", ">>>DATABASE:monitor", "SCHEMA:2.3",
                                    "<<<END:DATABASE", "<<<END:FILE"}));
    EXPECT_EQ(lines.last(), QString());
}

TEST_P(ExportTest, ServerHandlersShareOneConnection)
{
    engine->make();
    manager = std::make_unique<VDb::Manager>(engine->config(), QStringLiteral("EXPORT"));
    ASSERT_TRUE(manager->init());
    ExportFile file(manager.get(), &engine->config());
    add_writers(file);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(file.write(&buffer));
    const QString stem = QStringLiteral("VDb_EXPORT_%1_").arg(manager->driver()->qt_driver_name());
    int connections = 0;
    for (const QString& name : QSqlDatabase::connectionNames())
        connections += name.startsWith(stem) && QSqlDatabase::database(name, false).isOpen() ? 1 : 0;
    EXPECT_EQ(connections, GetParam() == VDb::Type::Sqlite ? 6 : 1);
}

TEST_P(ExportTest, RefusesAnUnexpectedSchemaVersionBeforeAnyByte)
{
    engine->make();
    const struct {
        const char* database;
        const char* change;
        const char* undo;
        QString message;
    } cases[] = {
        {"user", "UPDATE {prefix}_properties SET value='2.0' WHERE {prop_key}='SCHEMA_VERSION'",
         "UPDATE {prefix}_properties SET value='2.1' WHERE {prop_key}='SCHEMA_VERSION'",
         QStringLiteral("Database 'user' schema version mismatch: expected '2.1', got '2.0'.")},
        {"conf", "DELETE FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'",
         "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES ('SCHEMA_VERSION', '2.1')",
         QStringLiteral("Failed to get 'conf' database schema version.\nIs the database initialized?")},
    };
    for (const auto& c : cases) {
        engine->sql(c.database, QString::fromLatin1(c.change));
        OrreryTest::LogCapture log(VLogger::Error);
        bool ok = true;
        EXPECT_EQ(export_text(&ok), "") << c.database;
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.contains(c.message)) << log.lines().join('\n').toStdString();
        engine->sql(c.database, QString::fromLatin1(c.undo));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportTest, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         DbCtlTest::param_name);

// SQLite's file test: nothing is created and nothing written.
class ExportSqliteTest : public ExportTest
{
};

TEST_P(ExportSqliteTest, RefusesAMissingOrUnreadableDatabaseFileWithoutCreatingIt)
{
    engine->make({DbCtlTest::plugin_databases()[0], DbCtlTest::plugin_databases()[1]});
    engine->close_maker();
    const QString path = engine->dir() + QStringLiteral("/jobqueue.db");
    for (const bool present : {false, true}) {
        // As root every file reads; a folder in the file's place does not.
        if (present) {
            ASSERT_TRUE(QDir().mkdir(path));
        }
        OrreryTest::LogCapture log(VLogger::Error);
        bool ok = true;
        EXPECT_EQ(export_text(&ok), "");
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.contains(present ? QStringLiteral("Database file '%1' cannot be opened for reading").arg(path)
                                         : QStringLiteral("Database file '%1' does not exist").arg(path)));
        EXPECT_EQ(QFileInfo(path).isDir(), present);
        EXPECT_EQ(QFileInfo::exists(path), present);
    }
}

TEST_P(ExportSqliteTest, AFailedWriteFailsTheExportWithoutEndLine)
{
    make_and_plant();
    const struct {
        const char* marker;
        int occurrence;
        qint64 accepted;
    } cases[] = {
        {";Orrery database export file", 1, 0},
        {">>>HEADER", 1, 0},
        {">>>DATABASE:conf", 1, 0},
        {"SCHEMA:2.5", 1, 0},
        {"<<<END:DATABASE", 2, 0},
        {">>>TABLE:namespaces", 1, 0},
        {"|2|2|'k2'", 1, 5}, // amid the rows: part of the write is taken
        {"<<<END:TABLE", 4, 0},
        {"<<<END:FILE", 1, 3},
    };
    for (const auto& c : cases) {
        FailingDevice device(c.marker, c.occurrence, c.accepted);
        OrreryTest::LogCapture log(VLogger::Error);
        EXPECT_FALSE(export_to(&device)) << c.marker;
        EXPECT_TRUE(device.failed) << c.marker;
        EXPECT_FALSE(device.data.contains("<<<END:FILE")) << c.marker;
        EXPECT_TRUE(log.contains(QStringLiteral("Failed to write to file device: disk full"))) << c.marker;
    }
}

// On SQLite the ends of the later id blocks go to a file of their own, which the daemon's reservation
// writes against the history table's value: after a crash that value lags the newest block. The
// export takes what the daemon's start takes, so that a daemon given the file hands out none of the
// ids used: the newest block's end, unless the table's value was set since (an import, an earlier
// release), and the table's value alone where there is no such file, which it does not create.
TEST_P(ExportSqliteTest, TheRequestIdCounterIsTheOneTheDaemonsStartTakes)
{
    using KiteDB::PhpRequest;
    engine->make();
    engine->close_maker();
    VDb::Manager daemon(engine->config(), QStringLiteral("DAEMON"));
    ASSERT_TRUE(daemon.init());
    VDb::Handler* history = daemon.create_handler(QStringLiteral("k_ite"), QStringLiteral("kite"));
    ASSERT_TRUE(history && KiteDB::Schema::create(history));
    VDb::Connection connection = history->connection(QString());
    const auto counter = [&] { return section(export_text(), "k_ite", "request_id"); };
    const auto written = [](unsigned int value) {
        return ">>>TABLE:request_id\n;id,request_id\n" + DbCtlTest::rows({{std::to_string(value).c_str()}}) +
               "<<<END:TABLE\n";
    };
    const auto set_counter = [&](int value) {
        VDb::Query query(connection);
        query.prepare(QStringLiteral("UPDATE {prefix}_request_id SET request_id=? WHERE id=1"), history->vars());
        query.bindValue(0, value);
        query.exec();
    };
    // What a start on the files as they are now hands out first (it reserves a block of its own).
    const auto start = [&] {
        PhpRequest ids;
        EXPECT_TRUE(ids.load_request_id(connection));
        return ids.next_id();
    };

    PhpRequest ids;
    ASSERT_TRUE(ids.load_request_id(connection));
    // A later block written as the reservation writes it, then a crash: the table keeps the start's.
    const unsigned int later = PhpRequest::advance(ids.reserved_end(), 4 * PhpRequest::BlockSize);
    VDb::Connection blocks = PhpRequest::blocks_handler(*history)->connection(QString());
    PhpRequest::write_block_end(blocks, later, ids.stored_value());
    EXPECT_EQ(counter(), written(later));
    EXPECT_EQ(start(), later);

    // Set since the block was written.
    set_counter(12345);
    EXPECT_EQ(counter(), written(12345));
    EXPECT_EQ(start(), 12345u);

    const QString ids_file = engine->dir() + QStringLiteral("/k_ite_ids.db");
    ASSERT_TRUE(QFile::remove(ids_file));
    set_counter(777);
    EXPECT_EQ(counter(), written(777));
    EXPECT_FALSE(QFileInfo::exists(ids_file));
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportSqliteTest, ::testing::Values(VDb::Type::Sqlite), DbCtlTest::param_name);

namespace {

// A writer over a table of the test's own, for failures that the real tables cannot show.
const VDb::NamedStatement probe_statements[] = {
    // PostgreSQL hands rows over one by one and fails at the third.
    {"get-numbers", "SELECT g, 10 / (3 - g) FROM generate_series(1, 5) AS g"},
    {nullptr, nullptr},
};
const DatabaseInfo probe_database{"probe", "1.0", "probe.database_prefix", "probe", probe_statements, false};
const ExportTable probe_tables[] = {{"numbers", "g,q", "get-numbers", "ii"}};

class ExportProbe : public ExportBase
{
public:
    explicit ExportProbe(ExportFile* file) : ExportBase(file, probe_database, probe_tables) {}
};

bool make_probe(VDb::Handler* handler)
{
    handler->add_vars(statement_vars(handler->type(), false));
    handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    handler->init(QString());
    VDb::stored_schema_version(handler->connection(QString()), QStringLiteral("1.0"));
    return true;
}

} // namespace

// PostgreSQL streams the rows of a forward-only query, so a statement can fail after some of them.
class ExportPsqlTest : public ExportTest
{
};

TEST_P(ExportPsqlTest, AFetchThatFailsAfterSomeRowsFailsTheTable)
{
    engine->make({{"probe", "probe.database_prefix", "probe", make_probe}});
    manager = std::make_unique<VDb::Manager>(engine->config(), QStringLiteral("EXPORT"));
    ASSERT_TRUE(manager->init());
    ExportFile file(manager.get(), &engine->config());
    file.add(std::make_unique<ExportProbe>(&file));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    OrreryTest::LogCapture log(VLogger::Error);
    EXPECT_FALSE(file.write(&buffer));
    EXPECT_FALSE(buffer.data().contains("<<<END:TABLE")) << buffer.data().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to query 'numbers' table: "))) << log.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportPsqlTest, ::testing::Values(VDb::Type::Psql), DbCtlTest::param_name);
