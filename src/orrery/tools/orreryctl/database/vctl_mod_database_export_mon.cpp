/*
 * Describes one database to the shared export base and adds no behaviour of its own: no method is
 * overridden, and the constructor only passes the tables below on. A section names its get-
 * statement, and its type letters say how the columns of that SELECT are written, by position. The
 * store- and delete- statements cover the same tables for the import. Since ids are left to the
 * database on insert, rows that hold another row's id depend on that other row being stored first,
 * which is what fixes the order of the sections.
 */
#include "vctl_mod_database_export_base.h"

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement monitor_statements[] = {
    {"get-targets",
     "\nSELECT\n    id,\n    url_hash,\n    url\nFROM {prefix}_targets ORDER BY id\n"},
    {"get-nodes",
     "\nSELECT\n    id,\n    name\nFROM {prefix}_nodes ORDER BY id\n"},
    {"get-requests",
     "\nSELECT\n    id,\n    request_id,\n    php_major_version,\n    php_minor_version,\n"
     "    php_release,\n    time_usec,\n    method,\n    target_id,\n    node_id,\n    pid,\n"
     "    traceparent\nFROM {prefix}_requests ORDER BY id\n"},
    {"get-superglobals",
     "\nSELECT\n    id,\n    request_id,\n    name\nFROM {prefix}_superglobals ORDER BY id\n"},
    {"get-superglobal-values",
     "\nSELECT\n    id,\n    superglobal_id,\n    {value_key},\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value\n"
     "FROM {prefix}_superglobal_values ORDER BY id\n"},
    {"get-issues",
     "\nSELECT\n    id,\n    agg_key,\n    rule_name,\n    event_type,\n    severity,\n"
     "    first_time_usec,\n    last_time_usec,\n    count\nFROM {prefix}_issues ORDER BY id\n"},
    {"get-events",
     "\nSELECT\n    id,\n    request_id,\n    issue_id,\n    time_usec,\n    codetrace_status,\n"
     "    codetrace\nFROM {prefix}_events ORDER BY id\n"},
    {"get-stacktrace-frames",
     "\nSELECT\n    id,\n    event_id,\n    frame_id,\n    function_name,\n    file_name,\n    line_no\n"
     "FROM {prefix}_stacktrace_frames ORDER BY id\n"},
    {"get-functions",
     "\nSELECT\n    id,\n    event_id,\n    function_name,\n    file_name,\n    line_no\n"
     "FROM {prefix}_functions ORDER BY id\n"},
    {"get-function-args",
     "\nSELECT\n    id,\n    function_id,\n    string_value,\n    bool_value,\n    int_value,\n"
     "    double_value,\n    json_value\nFROM {prefix}_function_args ORDER BY id\n"},
    {"get-php-errors",
     "\nSELECT\n    id,\n    event_id,\n    error_type,\n    error_type_str,\n    file_name,\n"
     "    line_no,\n    message\nFROM {prefix}_php_errors ORDER BY id\n"},
    {"get-custom-events",
     "\nSELECT\n    id,\n    event_id,\n    type,\n    text,\n    string_user_data,\n"
     "    bool_user_data,\n    int_user_data,\n    double_user_data,\n    json_user_data\n"
     "FROM {prefix}_custom_events ORDER BY id\n"},
    {"get-jobqueue-events",
     "\nSELECT\n    id,\n    event_id,\n    task_id,\n    job_id,\n    job_name,\n    queue_id,\n"
     "    queue_name,\n    job_type,\n    target_id,\n    status,\n    reason\n"
     "FROM {prefix}_jobqueue_events ORDER BY id\n"},
    {"get-event-data",
     "\nSELECT\n    id,\n    event_id,\n    string_value,\n    bool_value,\n    int_value,\n"
     "    double_value,\n    json_value\nFROM {prefix}_event_data ORDER BY id\n"},
    {"get-actions",
     "\nSELECT\n    id,\n    event_id,\n    url,\n    email,\n    status\n"
     "FROM {prefix}_actions ORDER BY id\n"},
    {"delete-actions",
     "DELETE FROM {prefix}_actions"},
    {"delete-event-data",
     "DELETE FROM {prefix}_event_data"},
    {"delete-jobqueue-events",
     "DELETE FROM {prefix}_jobqueue_events"},
    {"delete-custom-events",
     "DELETE FROM {prefix}_custom_events"},
    {"delete-php-errors",
     "DELETE FROM {prefix}_php_errors"},
    {"delete-function-args",
     "DELETE FROM {prefix}_function_args"},
    {"delete-functions",
     "DELETE FROM {prefix}_functions"},
    {"delete-stacktrace-frames",
     "DELETE FROM {prefix}_stacktrace_frames"},
    {"delete-events",
     "DELETE FROM {prefix}_events"},
    {"delete-issues",
     "DELETE FROM {prefix}_issues"},
    {"delete-superglobal-values",
     "DELETE FROM {prefix}_superglobal_values"},
    {"delete-superglobals",
     "DELETE FROM {prefix}_superglobals"},
    {"delete-requests",
     "DELETE FROM {prefix}_requests"},
    {"delete-nodes",
     "DELETE FROM {prefix}_nodes"},
    {"delete-targets",
     "DELETE FROM {prefix}_targets"},
    {"store-target",
     "\nINSERT INTO {prefix}_targets (\n    url_hash,\n    url\n) VALUES (?,?)\n{returning id}"},
    {"store-node",
     "\nINSERT INTO {prefix}_nodes (\n    name\n) VALUES (?)\n{returning id}"},
    {"store-request",
     "\nINSERT INTO {prefix}_requests (\n    request_id,\n    php_major_version,\n"
     "    php_minor_version,\n    php_release,\n    time_usec,\n    method,\n    target_id,\n"
     "    node_id,\n    pid,\n    traceparent\n) VALUES (?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-superglobal",
     "\nINSERT INTO {prefix}_superglobals (\n    request_id,\n    name\n) VALUES (?,?)\n"
     "{returning id}"},
    {"store-superglobal-value",
     "\nINSERT INTO {prefix}_superglobal_values (\n    superglobal_id,\n    {value_key},\n"
     "    string_value,\n    bool_value,\n    int_value,\n    double_value,\n    json_value\n"
     ") VALUES (?,?,?,?,?,?,?)\n"},
    {"store-issue",
     "\nINSERT INTO {prefix}_issues (\n    agg_key,\n    rule_name,\n    event_type,\n    severity,\n"
     "    first_time_usec,\n    last_time_usec,\n    count\n) VALUES (?,?,?,?,?,?,?)\n"
     "{returning id}"},
    {"store-event",
     "\nINSERT INTO {prefix}_events (\n    request_id,\n    issue_id,\n    time_usec,\n"
     "    codetrace_status,\n    codetrace\n) VALUES (?,?,?,?,?)\n{returning id}"},
    {"store-stacktrace-frame",
     "\nINSERT INTO {prefix}_stacktrace_frames (\n    event_id,\n    frame_id,\n    function_name,\n"
     "    file_name,\n    line_no\n) VALUES (?,?,?,?,?)\n"},
    {"store-function",
     "\nINSERT INTO {prefix}_functions (\n    event_id,\n    function_name,\n    file_name,\n"
     "    line_no\n) VALUES (?,?,?,?)\n{returning id}"},
    {"store-function-arg",
     "\nINSERT INTO {prefix}_function_args (\n    function_id,\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value\n) VALUES (?,?,?,?,?,?)\n"},
    {"store-php-error",
     "\nINSERT INTO {prefix}_php_errors (\n    event_id,\n    error_type,\n    error_type_str,\n"
     "    file_name,\n    line_no,\n    message\n) VALUES (?,?,?,?,?,?)\n"},
    {"store-custom-event",
     "\nINSERT INTO {prefix}_custom_events (\n    event_id,\n    type,\n    text,\n"
     "    string_user_data,\n    bool_user_data,\n    int_user_data,\n    double_user_data,\n"
     "    json_user_data\n) VALUES (?,?,?,?,?,?,?,?)\n"},
    {"store-jobqueue-event",
     "\nINSERT INTO {prefix}_jobqueue_events (\n    event_id,\n    task_id,\n    job_id,\n"
     "    job_name,\n    queue_id,\n    queue_name,\n    job_type,\n    target_id,\n    status,\n"
     "    reason\n) VALUES (?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-event-data",
     "\nINSERT INTO {prefix}_event_data (\n    event_id,\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value\n) VALUES (?,?,?,?,?,?)\n"},
    {"store-action",
     "\nINSERT INTO {prefix}_actions (\n    event_id,\n    url,\n    email,\n    status\n"
     ") VALUES (?,?,?,?)\n"},
    {nullptr, nullptr},
};

// Every section comes after the sections whose ids its rows hold. On SQLite an event without a
// request holds -1, written as an empty field.
const ExportTable monitor_tables[] = {
    {"targets", "id,url_hash,url", "get-targets", "itt"},
    {"nodes", "id,name", "get-nodes", "it"},
    {"requests",
     "id,request_id,php_major_version,php_minor_version,php_release,time_usec,method,"
     "target_id,node_id,pid,traceparent",
     "get-requests", "iiiiiitiiit"},
    {"superglobals", "id,request_id,name", "get-superglobals", "iit"},
    {"superglobal_values",
     "id,superglobal_id,key,string_value,bool_value,int_value,double_value,json_value",
     "get-superglobal-values", "iittbidt"},
    {"issues",
     "id,agg_key,rule_name,event_type,severity,first_time_usec,last_time_usec,count",
     "get-issues", "ittiiiii"},
    {"events", "id,request_id,issue_id,time_usec,codetrace_status,codetrace", "get-events", "iniiit"},
    {"stacktrace_frames", "id,event_id,frame_id,function_name,file_name,line_no", "get-stacktrace-frames", "iiitti"},
    {"functions", "id,event_id,function_name,file_name,line_no", "get-functions", "iitti"},
    {"function_args",
     "id,function_id,string_value,bool_value,int_value,double_value,json_value",
     "get-function-args", "iitbidt"},
    {"php_errors", "id,event_id,error_type,error_type_str,file_name,line_no,message", "get-php-errors", "iiittit"},
    {"custom_events",
     "id,event_id,type,text,string_user_data,bool_user_data,int_user_data,double_user_data,"
     "json_user_data",
     "get-custom-events", "iitttbidt"},
    {"jobqueue_events",
     "id,event_id,task_id,job_id,job_name,queue_id,queue_name,job_type,target_id,status,"
     "reason",
     "get-jobqueue-events", "iiiititiiit"},
    {"event_data",
     "id,event_id,string_value,bool_value,int_value,double_value,json_value",
     "get-event-data", "iitbidt"},
    {"actions", "id,event_id,url,email,status", "get-actions", "iittt"},
};

} // namespace

// A new column has to be added in step in four places: the SELECT, the section's column list, its
// type letters and the insert. The requests table shows the count: eleven columns selected, eleven
// names, eleven letters, but ten placeholders in store-request, because id is left out. Letters
// are chosen per database and cannot be copied blindly: url_hash is t here, while the other export
// with a targets table uses x. The events section uses n for request_id, which is where the -1 of
// the comment above is handled.
const DatabaseInfo monitor_database{"monitor", "2.3", "monitor.database_prefix", "monitor", monitor_statements, true};

// The order of the sections passed here carries the dependencies. Seven tables hold an event_id
// and so follow events, and function_args follows functions. The jobqueue_events rows hold a
// target_id of their own, one more reason for targets to come early. The delete- statements are
// listed the other way round, from actions down to targets. Where a new table's ids are held by
// another table, its insert needs {returning id}, as with functions; store-stacktrace-frame does
// without it because no section here holds the id of a frame. Both arrays live as long as the
// program.
ExportMon::ExportMon(ExportFile* file) : ExportBase(file, monitor_database, monitor_tables) {}

} // namespace OrreryCtl::Database

