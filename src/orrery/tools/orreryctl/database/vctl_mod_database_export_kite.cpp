/*
 * Supplies what the shared export base needs for one database: the SQL statements under their
 * names, the list of sections in file order, and a constructor that hands both over. Data goes
 * from a get- statement, through the type letters of its section, into rows of fields between
 * bars. Only the first section leaves that path, and only on SQLite, where the request counter may
 * be raised from a second database file before it is written. The section order, the SELECT column
 * order and the type letters depend on one another, so a change to one table touches several
 * places.
 */
#include "vctl_mod_database_export_base.h"

#include "vctl_mod_database_format.h"

#include <kite_db_id_blocks.h>
#include <vexception.h>

#include <QFileInfo>

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement kite_statements[] = {
    {"get-request-id",
     "\nSELECT\n    request_id\nFROM {prefix}_request_id WHERE id=1\n"},
    {"get-nodes",
     "\nSELECT\n    id,\n    name\nFROM {prefix}_nodes ORDER BY id\n"},
    {"get-targets",
     "\nSELECT\n    id,\n    url_hash,\n    url\nFROM {prefix}_targets ORDER BY id\n"},
    {"get-requests",
     "\nSELECT\n    id,\n    request_id,\n    time_usec,\n    method,\n    target_id,\n    node_id,\n"
     "    pid,\n    raw_post_data,\n    http_response_code,\n    content_type,\n    response_body,\n"
     "    total_time,\n    memory_usage,\n    memory_peak_usage,\n    memory_limit\n"
     "FROM {prefix}_requests ORDER BY id\n"},
    {"get-function-stats",
     "\nSELECT\n    id,\n    request_id,\n    function_type,\n    function_name,\n    times_called,\n"
     "    duration_inclusive,\n    duration_exclusive,\n    file_name,\n    line_start,\n"
     "    line_end\nFROM {prefix}_function_stats ORDER BY id\n"},
    {"get-stacktraces",
     "\nSELECT\n    id\nFROM {prefix}_stacktraces ORDER BY id\n"},
    {"get-stacktrace-frames",
     "\nSELECT\n    id,\n    strace_id,\n    frame_id,\n    function_name,\n    file_name,\n"
     "    line_no\nFROM {prefix}_stacktrace_frames ORDER BY id\n"},
    {"get-stacktrace-args",
     "\nSELECT\n    id,\n    frame_id,\n    {value_key},\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value\nFROM {prefix}_stacktrace_args ORDER BY id\n"},
    {"get-errors",
     "\nSELECT\n    id,\n    request_id,\n    strace_id,\n    time_usec,\n    severity,\n"
     "    error_type,\n    error_type_str,\n    file_name,\n    line_no,\n    class_name,\n    code,\n"
     "    message\nFROM {prefix}_errors ORDER BY id\n"},
    {"get-user-data",
     "\nSELECT\n    id,\n    request_id,\n    name_space,\n    {value_key},\n    data\n"
     "FROM {prefix}_user_data ORDER BY id\n"},
    {"get-request-headers",
     "\nSELECT\n    id,\n    request_id,\n    header\nFROM {prefix}_request_headers ORDER BY id\n"},
    {"get-response-headers",
     "\nSELECT\n    id,\n    request_id,\n    header\nFROM {prefix}_response_headers ORDER BY id\n"},
    {"get-superglobals",
     "\nSELECT\n    id,\n    request_id,\n    name\nFROM {prefix}_superglobals ORDER BY id\n"},
    {"get-superglobal-values",
     "\nSELECT\n    id,\n    superglobal_id,\n    {value_key},\n    string_value,\n    bool_value,\n"
     "    int_value,\n    double_value,\n    json_value,\n    old_bool_value,\n"
     "    old_string_value,\n    old_int_value,\n    old_double_value,\n    old_json_value\n"
     "FROM {prefix}_superglobal_values ORDER BY id\n"},
    {"get-sql-connections",
     "\nSELECT\n    id,\n    type,\n    dsn\nFROM {prefix}_sql_connections ORDER BY id\n"},
    {"get-sql-transactions",
     "\nSELECT\n    id,\n    parent_id,\n    {rows},\n    duration\n"
     "FROM {prefix}_sql_transactions ORDER BY id\n"},
    {"get-sql-queries",
     "\nSELECT\n    id,\n    request_id,\n    connection_id,\n    transaction_id,\n    strace_id,\n"
     "    type,\n    status,\n    flags,\n    sql_query,\n    {rows},\n    duration,\n    error\n"
     "FROM {prefix}_sql_queries ORDER BY id\n"},
    {"get-jobqueue-jobs",
     "\nSELECT\n    id,\n    request_id,\n    job_id\nFROM {prefix}_jobqueue_jobs ORDER BY id\n"},
    {"delete-jobqueue-jobs",
     "DELETE FROM {prefix}_jobqueue_jobs"},
    {"delete-sql-queries",
     "DELETE FROM {prefix}_sql_queries"},
    {"delete-sql-transactions",
     "DELETE FROM {prefix}_sql_transactions"},
    {"delete-sql-connections",
     "DELETE FROM {prefix}_sql_connections"},
    {"delete-superglobal-values",
     "DELETE FROM {prefix}_superglobal_values"},
    {"delete-superglobals",
     "DELETE FROM {prefix}_superglobals"},
    {"delete-response-headers",
     "DELETE FROM {prefix}_response_headers"},
    {"delete-request-headers",
     "DELETE FROM {prefix}_request_headers"},
    {"delete-user-data",
     "DELETE FROM {prefix}_user_data"},
    {"delete-errors",
     "DELETE FROM {prefix}_errors"},
    {"delete-stacktrace-args",
     "DELETE FROM {prefix}_stacktrace_args"},
    {"delete-stacktrace-frames",
     "DELETE FROM {prefix}_stacktrace_frames"},
    {"delete-stacktraces",
     "DELETE FROM {prefix}_stacktraces"},
    {"delete-function-stats",
     "DELETE FROM {prefix}_function_stats"},
    {"delete-requests",
     "DELETE FROM {prefix}_requests"},
    {"delete-nodes",
     "DELETE FROM {prefix}_nodes"},
    {"delete-targets",
     "DELETE FROM {prefix}_targets"},
    {"store-request-id",
     "\nINSERT INTO {prefix}_request_id (\n    id,\n    request_id\n) VALUES (1,?)\n"},
    {"update-request-id",
     "\nUPDATE {prefix}_request_id\nSET request_id=?\nWHERE id=1\n"},
    {"store-node",
     "\nINSERT INTO {prefix}_nodes (\n    name\n) VALUES (?)\n{returning id}"},
    {"store-target",
     "\nINSERT INTO {prefix}_targets (\n    url_hash,\n    url\n) VALUES (?,?)\n{returning id}"},
    {"store-request",
     "\nINSERT INTO {prefix}_requests (\n    request_id,\n    time_usec,\n    method,\n"
     "    target_id,\n    node_id,\n    pid,\n    raw_post_data,\n    http_response_code,\n"
     "    content_type,\n    response_body,\n    total_time,\n    memory_usage,\n"
     "    memory_peak_usage,\n    memory_limit\n) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-function-stats",
     "\nINSERT INTO {prefix}_function_stats (\n    request_id,\n    function_type,\n"
     "    function_name,\n    times_called,\n    duration_inclusive,\n    duration_exclusive,\n"
     "    file_name,\n    line_start,\n    line_end\n) VALUES (?,?,?,?,?,?,?,?,?)\n"},
    {"store-stacktrace",
     "\nINSERT INTO {prefix}_stacktraces {default values}\n{returning id}"},
    {"store-stacktrace-frame",
     "\nINSERT INTO {prefix}_stacktrace_frames (\n    strace_id,\n    frame_id,\n    function_name,\n"
     "    file_name,\n    line_no\n) VALUES (?,?,?,?,?)\n{returning id}"},
    {"store-stacktrace-arg",
     "\nINSERT INTO {prefix}_stacktrace_args (\n    frame_id,\n    {value_key},\n    string_value,\n"
     "    bool_value,\n    int_value,\n    double_value,\n    json_value\n) VALUES (?,?,?,?,?,?,?)\n"},
    {"store-error",
     "\nINSERT INTO {prefix}_errors (\n    request_id,\n    strace_id,\n    time_usec,\n"
     "    severity,\n    error_type,\n    error_type_str,\n    file_name,\n    line_no,\n"
     "    class_name,\n    code,\n    message\n) VALUES (?,?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-user-data",
     "\nINSERT INTO {prefix}_user_data (\n    request_id,\n    name_space,\n    {value_key},\n"
     "    data\n) VALUES (?,?,?,?)\n"},
    {"store-request-header",
     "\nINSERT INTO {prefix}_request_headers (\n    request_id,\n    header\n) VALUES (?,?)\n"},
    {"store-response-header",
     "\nINSERT INTO {prefix}_response_headers (\n    request_id,\n    header\n) VALUES (?,?)\n"},
    {"store-superglobal",
     "\nINSERT INTO {prefix}_superglobals (\n    request_id,\n    name\n) VALUES (?,?)\n"
     "{returning id}"},
    {"store-superglobal-value",
     "\nINSERT INTO {prefix}_superglobal_values (\n    superglobal_id,\n    {value_key},\n"
     "    string_value,\n    bool_value,\n    int_value,\n    double_value,\n    json_value,\n"
     "    old_bool_value,\n    old_string_value,\n    old_int_value,\n    old_double_value,\n"
     "    old_json_value\n) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-sql-connection",
     "\nINSERT INTO {prefix}_sql_connections (\n    type,\n    dsn\n) VALUES (?,?)\n{returning id}"},
    {"store-sql-transaction",
     "\nINSERT INTO {prefix}_sql_transactions (\n    parent_id,\n    {rows},\n    duration\n"
     ") VALUES (?,?,?)\n{returning id}"},
    {"store-sql-query",
     "\nINSERT INTO {prefix}_sql_queries (\n    request_id,\n    connection_id,\n"
     "    transaction_id,\n    strace_id,\n    type,\n    status,\n    flags,\n    sql_query,\n"
     "    {rows},\n    duration,\n    error\n) VALUES (?,?,?,?,?,?,?,?,?,?,?)\n"},
    {"store-jobqueue-job",
     "\nINSERT INTO {prefix}_jobqueue_jobs (\n    request_id,\n    job_id\n) VALUES (?,?)\n"},
    {nullptr, nullptr},
};

// Every section comes after the sections whose ids its rows hold. The request_id table's one row
// (id 1) is written as its counter alone.
const ExportTable kite_tables[] = {
    {"request_id", "id,request_id", "get-request-id", "i"},
    {"nodes", "id,name", "get-nodes", "it"},
    {"targets", "id,url_hash,url", "get-targets", "ixt"},
    {"requests",
     "id,request_id,time_usec,method,target_id,node_id,pid,raw_post_data,http_response_code,"
     "content_type,response_body,total_time,memory_usage,memory_peak_usage,memory_limit",
     "get-requests", "iiitiiitittdiii"},
    {"function_stats",
     "id,request_id,function_type,function_name,times_called,duration_inclusive,"
     "duration_exclusive,file_name,line_start,line_end",
     "get-function-stats", "iiitiddtii"},
    {"stacktraces", "id", "get-stacktraces", "i"},
    {"stacktrace_frames",
     "id,strace_id,frame_id,function_name,file_name,line_no",
     "get-stacktrace-frames", "iiitti", "stacktrace-frames"},
    {"stacktrace_args",
     "id,frame_id,key,string_value,bool_value,int_value,double_value,json_value",
     "get-stacktrace-args", "iittbidt", "stacktrace-args"},
    {"errors",
     "id,request_id,strace_id,time_usec,severity,error_type,error_type_str,file_name,line_no,"
     "class_name,code,message",
     "get-errors", "iiiiiittittt"},
    {"user_data", "id,request_id,name_space,key,data", "get-user-data", "iittt"},
    {"request_headers", "id,request_id,header", "get-request-headers", "iit"},
    {"response_headers", "id,request_id,header", "get-response-headers", "iit"},
    {"superglobals", "id,request_id,name", "get-superglobals", "iit"},
    {"superglobal_values",
     "id,superglobal_id,key,string_value,bool_value,int_value,double_value,json_value,"
     "old_bool_value,old_string_value,old_int_value,old_double_value,old_json_value",
     "get-superglobal-values", "iittbidtbtidt", "superglobal-values"},
    {"sql_connections", "id,type,dsn", "get-sql-connections", "iit"},
    {"sql_transactions", "id,parent_id,rows,duration", "get-sql-transactions", "iiid"},
    {"sql_queries",
     "id,request_id,connection_id,transaction_id,strace_id,type,status,flags,sql_query,rows,"
     "duration,error",
     "get-sql-queries", "iiiiiiiitidt"},
    {"jobqueue_jobs", "id,request_id,job_id", "get-jobqueue-jobs", "iii", "jobqueue-jobs"},
};

} // namespace

// Ties the statement list to this database. The list ends in a pair of nulls, so new statements go
// before it. The delete- statements are listed from the tables that hold ids down to the tables
// whose ids are held: stacktrace args, then frames, then stacktraces. The inserts leave out id and
// let the database give a new one, except store-request-id, which fixes it at 1. The request_id
// table has an update and no delete, so its single row is overwritten rather than cleared. The
// values here are set by position.
const DatabaseInfo kite_database{"k_ite", "2.1", "kite_db.database_prefix", "kite", kite_statements, true};

// Both arrays have static storage duration, so they outlive any export object that refers to them.
// The list is handed over as the array itself, which matters to write_table: it recognises the
// counter's section by its address in kite_tables.
ExportKite::ExportKite(ExportFile* file) : ExportBase(file, kite_database, kite_tables) {}

// Writes one section and returns false if the counter could not be read. The special case is
// picked by address, not by table name, so it needs the caller to pass a reference to the element
// of kite_tables and not to a copy, and it needs request_id to stay the first entry. A section put
// before it would be sent through the counter code instead, and the real counter would go out as
// stored. Other database types take the base path for all sections, the counter included.
bool ExportKite::write_table(QIODevice* device, const ExportTable& table)
{
    // On SQLite the ends of the later id blocks go to a file of their own, and the table's value
    // lags them after a crash: the counter is written as the daemon's start takes it, so that a
    // daemon given the file hands out none of the ids handed out already.
    if (&table != &kite_tables[0] || connection().type() != VDb::Type::Sqlite)
        return ExportBase::write_table(device, table);
    // The section is gathered in memory first, so a query or a block lookup that fails has put
    // nothing on the device yet. It stays empty when the table has no row with id 1.
    QByteArray rows;
    try {
        VDb::Query query(connection());
        query.exec_named_query(table.statement);
        // A single test is enough in place of a loop, because get-request-id selects WHERE id=1.
        // Without a row, the block file is not looked at and an empty section is written.
        if (query.next()) {
            // The statement selects request_id alone, so index 0 is the counter and not the id of
            // the row.
            QVariant value = query.value(0);
            // Zero means here that there is no counter to resume from. The block lookup is then
            // skipped, even if the file exists. The check comes first also because resume_from
            // needs the stored number as its starting point.
            const unsigned int stored = KiteDB::IdBlocks::usable(value);
            VDb::Manager& manager = handler()->manager();
            const QString blocks_name = KiteDB::IdBlocks::handler_name(name());
            // Opened only where it is: SQLite would make an empty one, and an earlier release's
            // history has none.
            if (stored != 0 && QFileInfo::exists(database_file_path(manager, blocks_name))) {
                // A handler already registered under this name is used again, and one is created
                // only if there is none. The name is derived from the name of this export's own
                // database, so the counter is matched with the blocks that belong to it. The
                // existence test above has to stay ahead of both calls.
                VDb::Handler* blocks = manager.handler(blocks_name);
                if (!blocks)
                    blocks = manager.create_handler(blocks_name, std::nullopt);
                // Going on without a handler would write the lagging counter as if it were
                // current. The throw leaves before the row is built, so no such value reaches the
                // file.
                if (!blocks)
                    throw VDb::Exception(QStringLiteral("No database handler %1").arg(blocks_name));
                // The value read from the table is replaced only when the blocks give another
                // number. For example, with 1000 stored and 1200 returned, the row holds 1200;
                // with 1000 returned, the value from the table is kept as it was read. The cast to
                // qlonglong holds the whole range of a 32-bit unsigned number, so a counter above
                // 2147483647 does not turn negative on its way to append_int_field.
                if (const unsigned int resumed = KiteDB::IdBlocks::resume_from(blocks->connection(QString()), stored);
                    resumed != stored)
                    value = qlonglong(resumed);
            }
            // Builds by hand the record form that split_record takes apart: a bar in front, then a
            // bar after the field. A counter of 1200 gives |1200| and a line end. A null value
            // would give ||, since append_int_field writes nothing for null.
            rows.append('|');
            append_int_field(rows, value);
            rows.append("|\n");
        }
    } catch (const VException& e) {
        // Only VException and the types derived from it end up here; other exceptions pass to the
        // caller. The table name goes into the log because the return value says no more than that
        // the section failed.
        VLOG(VLogger::Error, "Failed to query '{}' table: {}", table.table, e.what());
        return false;
    }
    // The view points into rows, which ends with this method, so the bytes have to be used before
    // write_section returns. It is called for an empty table too, with a view of length zero, so
    // the section still reaches the shared writer.
    return write_section(device, table, std::string_view(rows.constData(), size_t(rows.size())));
}

} // namespace OrreryCtl::Database

