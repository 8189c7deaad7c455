/*
 * Supplies the SQL and the section layout with which the base writer turns the jobqueue database
 * into five table sections. The base walks jobqueue_tables in order, runs the select each row
 * names and turns column number i into text by letter number i of the kinds string. A column added
 * to a select therefore needs its name in the header and its letter at the same position, and the
 * matching store- statement needs a column and a placeholder. Most store- statements leave out the
 * id, so rows get new ids on insert; store-queue-with-id keeps the old one, bound last as the
 * eighteenth value.
 */
#include "vctl_mod_database_export_base.h"

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement jobqueue_statements[] = {
    {"get-queues",
     "\nSELECT\n    id,\n    name,\n    status,\n    priority,\n    job_type,\n    job_priority,\n"
     "    job_timeout_sec,\n    job_retry_count,\n    job_retry_delay_sec,\n"
     "    job_http_content_type,\n    job_http_method,\n    job_validate_ssl,\n    job_persist,\n"
     "    job_persist_output,\n    retry_mode,\n    job_retry_delay_algo,\n"
     "    job_retry_delay_cap_sec,\n    job_timezone\nFROM {prefix}_queues ORDER BY id\n"},
    {"get-vars",
     "\nSELECT\n    id,\n    comment\nFROM {prefix}_vars ORDER BY id\n"},
    {"get-values",
     "\nSELECT\n    id,\n    var_id,\n    {value_key},\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value\nFROM {prefix}_values ORDER BY id\n"},
    {"get-jobs",
     "\nSELECT\n    id,\n    predecessor_id,\n    queue_id,\n    type,\n    status,\n    priority,\n"
     "    name,\n    exec_time_usec,\n    cron_schedule,\n    target,\n    timeout_sec,\n"
     "    max_retry_count,\n    retry_delay_sec,\n    http_method,\n    http_content_type,\n"
     "    http_raw_body,\n    validate_ssl,\n    persist,\n    persist_output,\n"
     "    creation_time_usec,\n    body_vars_id,\n    env_vars_id,\n    arg_vars_id,\n"
     "    retry_delay_algo,\n    retry_delay_cap_sec,\n    traceparent,\n    timezone\n"
     "FROM {prefix}_jobs ORDER BY id\n"},
    {"get-tasks",
     "\nSELECT\n    id,\n    job_id,\n    queue_id,\n    type,\n    status,\n    cron_schedule,\n"
     "    target,\n    env,\n    args,\n    body,\n    http_method,\n    scheduled_time_usec,\n"
     "    start_time_usec,\n    completion_time_usec,\n    retry_count,\n    output,\n    flags,\n"
     "    retry_time_usec,\n    last_retry_delay_sec\nFROM {prefix}_tasks ORDER BY id\n"},
    {"delete-tasks",
     "\nDELETE FROM {prefix}_tasks\n"},
    {"delete-jobs",
     "\nDELETE FROM {prefix}_jobs\n"},
    {"delete-values",
     "\nDELETE FROM {prefix}_values\n"},
    {"delete-vars",
     "\nDELETE FROM {prefix}_vars\n"},
    {"delete-queues",
     "\nDELETE FROM {prefix}_queues\n"},
    {"store-queue",
     "\nINSERT INTO {prefix}_queues (\n    name,\n    status,\n    priority,\n    job_type,\n"
     "    job_priority,\n    job_timeout_sec,\n    job_retry_count,\n    job_retry_delay_sec,\n"
     "    job_http_content_type,\n    job_http_method,\n    job_validate_ssl,\n    job_persist,\n"
     "    job_persist_output,\n    retry_mode,\n    job_retry_delay_algo,\n"
     "    job_retry_delay_cap_sec,\n    job_timezone\n"
     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n{returning id}"},
    {"store-queue-with-id",
     "\nINSERT INTO {prefix}_queues (\n    name,\n    status,\n    priority,\n    job_type,\n"
     "    job_priority,\n    job_timeout_sec,\n    job_retry_count,\n    job_retry_delay_sec,\n"
     "    job_http_content_type,\n    job_http_method,\n    job_validate_ssl,\n    job_persist,\n"
     "    job_persist_output,\n    retry_mode,\n    job_retry_delay_algo,\n"
     "    job_retry_delay_cap_sec,\n    job_timezone,\n    id\n"
     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-var",
     "\nINSERT INTO {prefix}_vars (\n    comment\n) VALUES (?)\n{returning id}"},
    {"store-value",
     "\nINSERT INTO {prefix}_values (\n    var_id,\n    {value_key},\n    string_value,\n"
     "    bool_value,\n    int_value,\n    double_value,\n    json_value\n) VALUES (?,?,?,?,?,?,?)\n"},
    {"store-job",
     "\nINSERT INTO {prefix}_jobs (\n    predecessor_id,\n    queue_id,\n    type,\n    status,\n"
     "    priority,\n    name,\n    exec_time_usec,\n    cron_schedule,\n    target,\n"
     "    timeout_sec,\n    max_retry_count,\n    retry_delay_sec,\n    http_method,\n"
     "    http_content_type,\n    http_raw_body,\n    validate_ssl,\n    persist,\n"
     "    persist_output,\n    creation_time_usec,\n    body_vars_id,\n    env_vars_id,\n"
     "    arg_vars_id,\n    retry_delay_algo,\n    retry_delay_cap_sec,\n    traceparent,\n"
     "    timezone\n) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
     "{returning id}"},
    {"store-task",
     "\nINSERT INTO {prefix}_tasks (\n    job_id,\n    queue_id,\n    type,\n    status,\n"
     "    cron_schedule,\n    target,\n    env,\n    args,\n    body,\n    http_method,\n"
     "    scheduled_time_usec,\n    start_time_usec,\n    completion_time_usec,\n    retry_count,\n"
     "    output,\n    flags,\n    retry_time_usec,\n    last_retry_delay_sec\n"
     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n{returning id}"},
    {nullptr, nullptr},
};

// Queues and variable sets come before the rows that refer to them.
const ExportTable jobqueue_tables[] = {
    {"queues", "id,name,status,priority,job_type,job_priority,job_timeout_sec,job_retry_count,job_retry_delay_sec,job_http_content_type,job_http_method,job_validate_ssl,job_persist,job_persist_output,retry_mode,job_retry_delay_algo,job_retry_delay_cap_sec,job_timezone", "get-queues", "itiiiiiiiiibbiiiit"},
    {"vars", "id,comment", "get-vars", "it"},
    {"values", "id,var_id,key,string_value,bool_value,int_value,double_value,json_value", "get-values", "iittbidt"},
    {"jobs", "id,predecessor_id,queue_id,type,status,priority,name,exec_time_usec,cron_schedule,target,timeout_sec,max_retry_count,retry_delay_sec,http_method,http_content_type,http_raw_body,validate_ssl,persist,persist_output,creation_time_usec,body_vars_id,env_vars_id,arg_vars_id,retry_delay_algo,retry_delay_cap_sec,traceparent,timezone", "get-jobs", "iiiiiitittiiiiitbbiiiiiiitt"},
    {"tasks", "id,job_id,queue_id,type,status,cron_schedule,target,env,args,body,http_method,scheduled_time_usec,start_time_usec,completion_time_usec,retry_count,output,flags,retry_time_usec,last_retry_delay_sec", "get-tasks", "iiiiitthhhiiiiihiii"},
};

} // namespace

// The name and 2.5 become the lines >>>DATABASE:jobqueue and SCHEMA:2.5, and 2.5 is also what the
// schema check gets after the connection opens. ExportFile::write opens every database first, so a
// failed check here ends the export before any output. A schema change that alters the selects has
// to move this string with them. The base copies the name and version but keeps a reference to the
// object itself, which init() reads later, so it must outlive the writer; namespace scope gives it
// that lifetime. New statements go above the null pair that ends the list.
const DatabaseInfo jobqueue_database{"jobqueue", "2.5", "jobqueue.database_prefix", "jobqueue", jobqueue_statements, false};

// Only stores pointers and views; the connection opens later, in open_database(). The table list
// is kept as a span, so the array must stay alive, and its order is the section order. On
// PostgreSQL the h letters for env, args, body and output send tasks through the cursor, while the
// other four tables use COPY when it is available. With 12000 tasks the cursor fetches 5000, 5000
// and 2000 rows, and the short batch ends the loop. Letters also fix the text: a COPY field t
// becomes true under b, as for job_persist, but 1 under i, as for job_persist_output.
ExportJq::ExportJq(ExportFile* file) : ExportBase(file, jobqueue_database, jobqueue_tables) {}

} // namespace OrreryCtl::Database
