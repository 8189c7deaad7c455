/*
 * Loads Kite's recorded requests, stack traces, errors, superglobals and SQL activity into the
 * target database. Most of it is data: kite_tables gives the fields and the statement for each
 * table, and the reference lists tell which fields hold ids that must be translated to the ones
 * given in the target. Parents have to be read before the rows that name them, since an id is
 * known only once its own row has been read. The request_id counter is the exception, handled in
 * code by updating or creating a single value.
 */
#include "vctl_mod_database_import_base.h"

#include "vctl_mod_database_format.h"

#include <vexception.h>

#include <VLogger.h>

namespace OrreryCtl::Database {

namespace {

// Numbers the id maps of this reader. An entry in kite_tables names with .map the one that its own
// ids go into, and a reference names the one to search, so both must use the same enumerator.
enum Map { Targets, Nodes, StackTraces, Frames, Superglobals, Connections, Transactions };

// The leading number is a field position counted from 0: the target ID is the fifth field of a
// request record and the node ID the sixth.
const ImportReference request_references[] = {
    {4, Targets, nullptr, false, "Kite request with unknown target ID {} ignored"},
    {5, Nodes, nullptr, false, "Kite request with unknown node ID {} ignored"},
};

// Field 0 is the frame's own ID, which goes into the Frames map for the arguments to find; field 1
// is the stack trace it belongs to.
const ImportReference frame_references[] = {
    {1, StackTraces, nullptr, false, "Kite stacktrace frame with unknown stacktrace ID {} ignored"},
};

// Arguments hang from a frame, not from the stack trace, so they depend on two earlier sections:
// stacktraces, then stacktrace_frames.
const ImportReference arg_references[] = {
    {1, Frames, nullptr, false, "Kite stacktrace arg with unknown stacktrace frame ID {} ignored"},
};

const ImportReference error_references[] = {
    {2, StackTraces, nullptr, true, "Kite error with unknown stacktrace ID {} ignored"},
};

const ImportReference superglobal_value_references[] = {
    {1, Superglobals, nullptr, false, "Kite superglobal value with unknown superglobal ID {} ignored"},
};

// A parent is known only when it came first: one that names itself or a later row is left out.
const ImportReference transaction_references[] = {
    {1, Transactions, nullptr, true, "Kite SQL transaction with unknown parent ID {} ignored"},
};

// A query can point to three parents, so the sections for connections, transactions and stack
// traces all have to be read before sql_queries.
const ImportReference query_references[] = {
    {2, Connections, nullptr, true, "Kite SQL query with unknown connection ID {} ignored"},
    {3, Transactions, nullptr, true, "Kite SQL query with unknown transaction ID {} ignored"},
    {4, StackTraces, nullptr, true, "Kite SQL query with unknown stacktrace ID {} ignored"},
};

// The job belongs to the job queue database, so the entry carries a column name instead of a map
// of this reader; ImportJq::mapped_id answers for "job_id". The 0 beside it does not mean Targets
// here.
const ImportReference jobqueue_job_references[] = {
    {2, 0, "job_id", false, "Kite Job Queue job with unknown job ID {} ignored"},
};

// Requests have no map: rows refer to them by their request_id, stored as it is. The request_id
// counter has its own rule (ImportKite::import_request_id).
const ImportTable kite_tables[] = {
    {.table = "targets", .kinds = "ixt", .store = "store-target", .map = Targets, .duplicate = "Duplicate target ID {}"},
    {.table = "nodes", .kinds = "it", .store = "store-node", .map = Nodes, .duplicate = "Duplicate node ID {}"},
    {.table = "requests", .kinds = "iiitiiitittdiii", .store = "store-request", .references = request_references},
    {.table = "function_stats", .kinds = "iiitiddtii", .store = "store-function-stats"},
    {.table = "stacktraces", .kinds = "i", .store = "store-stacktrace", .map = StackTraces,
     .duplicate = "Duplicate stacktrace ID {}"},
    {.table = "stacktrace_frames", .kinds = "iiitti", .store = "store-stacktrace-frame", .references = frame_references,
     .map = Frames, .duplicate = "Duplicate stacktrace frame ID {}"},
    {.table = "stacktrace_args", .kinds = "iittbidt", .store = "store-stacktrace-arg", .references = arg_references},
    {.table = "errors", .kinds = "iiiiiittittt", .store = "store-error", .references = error_references},
    {.table = "user_data", .kinds = "iittt", .store = "store-user-data"},
    {.table = "request_headers", .kinds = "iit", .store = "store-request-header"},
    {.table = "response_headers", .kinds = "iit", .store = "store-response-header"},
    {.table = "superglobals", .kinds = "iit", .store = "store-superglobal", .map = Superglobals,
     .duplicate = "Duplicate superglobal ID {}"},
    {.table = "superglobal_values", .kinds = "iittbidtbtidt", .store = "store-superglobal-value",
     .references = superglobal_value_references},
    {.table = "sql_connections", .kinds = "iit", .store = "store-sql-connection", .map = Connections,
     .duplicate = "Duplicate SQL connection ID {}"},
    {.table = "sql_transactions", .kinds = "iiid", .store = "store-sql-transaction",
     .references = transaction_references, .map = Transactions, .duplicate = "Duplicate SQL transaction ID {}"},
    {.table = "sql_queries", .kinds = "iiiiiiiitidt", .store = "store-sql-query", .references = query_references},
    {.table = "jobqueue_jobs", .kinds = "iii", .store = "store-jobqueue-job", .references = jobqueue_job_references},
};

// The request_id counter is never emptied: only its section replaces it.
const char* const kite_clear_order[] = {
    "jobqueue_jobs", "sql_queries", "sql_transactions", "sql_connections", "superglobal_values", "superglobals",
    "response_headers", "request_headers", "user_data", "errors", "stacktrace_args", "stacktrace_frames",
    "stacktraces", "function_stats", "requests", "nodes", "targets"};

const ImportLayout kite_layout{kite_tables, kite_clear_order, "Failed to cleanup '{}.{}': {}", "Unknown table '{0}'", 7};

} // namespace

ImportKite::ImportKite(ImportFile* file) : ImportBase(file, kite_database, kite_layout) {}

// The counter has no entry in kite_tables, so its section is taken out here before the base class
// looks the table up.
void ImportKite::import_table(const QString& table, const QList<QStringView>& fields)
{
    require_connection();
    if (table == QLatin1StringView("request_id"))
        import_request_id(fields);
    else
        ImportBase::import_table(table, fields);
}

void ImportKite::import_request_id(const QList<QStringView>& fields)
{
    if (fields.size() != 1)
        throw VException(
            fmt::format("Invalid number of fields {} in the 'request_id' table record; expected 1", fields.size()));
    // Decoded before any query runs, so an exception from decoding leaves the stored counter
    // untouched.
    const QVariant value = decode_int(fields[0]);
    // Follows the progress of the work so that the one handler below can name what failed: "get",
    // "update" or "store".
    const char* step = "get";
    try {
        VDb::Query& get = statement("get-request-id");
        // Since clearing leaves the counter alone, the target may or may not have one already, and
        // the result of this query decides between updating and storing.
        get.exec();
        const bool stored = get.next();
        // The result is closed before the write starts; whether a row was there has already been
        // saved in stored.
        get.finish();
        step = stored ? "update" : "store";
        VDb::Query& set = statement(stored ? "update-request-id" : "store-request-id");
        // Both statements take the new value as their first parameter, so one binding serves
        // either choice.
        set.bind(0, value);
        set.exec();
    } catch (const VDb::Exception& e) {
        throw VException(fmt::format("Failed to {} '{}.request_id' record: {}", step, name(), e.what()));
    }
}

} // namespace OrreryCtl::Database
