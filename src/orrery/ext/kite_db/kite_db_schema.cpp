/*
 * Builds the database of collected requests and brings an older one up to the schema version in
 * k_version. Schema::create gives the handler the placeholder values and the named statements,
 * makes the properties table, reads the stored version from it and lets that version decide what
 * runs next. A new or current database gets its tables and indexes together; an older one gets its
 * absent tables first, then upgrade() step by step, then its indexes. The version is written only
 * after the work it stands for has succeeded, so a failed start is taken up again at the next one.
 * The statement tables end in a pair of null pointers, and their names and placeholders hide the
 * differences between SQLite, PostgreSQL and MySQL.
 */
#include "kite_db_schema.h"

#include <vdb.h>

#include <QHash>
#include <QSet>

#include <VLogger.h>
#include <fmt/format.h>

namespace KiteDB {

namespace {

// The numbers run on across this list and k_init_indexes and follow the dependencies: a table
// comes after the tables it refers to. Index 07, the unique one on request_id, stands between
// requests (06) and function_stats (10), the first table with a foreign key to that column;
// PostgreSQL accepts such a key only once the column has a unique index. No key cascades, so child
// rows must be deleted before their request. IF NOT EXISTS leaves an existing table as it is: a
// column added or changed here also needs an upgrade step.
const VDb::NamedStatement k_init_tables[] = {
    {"01", "CREATE TABLE IF NOT EXISTS {prefix}_request_id (\n    id {serial},\n    request_id {bigint} NOT NULL)"},
    {"02", "CREATE TABLE IF NOT EXISTS {prefix}_targets (\n    id {serial},\n    url_hash {tinyblob} NOT NULL,\n"
           "    url {mediumtext} NOT NULL)"},
    {"04", "CREATE TABLE IF NOT EXISTS {prefix}_nodes (\n    id {serial},\n    name VARCHAR(255) NOT NULL)"},
    {"06", "CREATE TABLE IF NOT EXISTS {prefix}_requests (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    time_usec {bigint} NOT NULL,\n    method VARCHAR(16) NOT NULL,\n    target_id {bigint} NOT NULL,\n"
           "    node_id {bigint} NOT NULL,\n    pid INTEGER,\n    raw_post_data {mediumtext},\n"
           "    http_response_code INTEGER,\n    content_type VARCHAR(255),\n    response_body {mediumtext},\n"
           "    total_time {double},\n    memory_usage {bigint},\n    memory_peak_usage {bigint},\n"
           "    memory_limit {bigint},\n"
           "    CONSTRAINT {prefix}_request_target_fk FOREIGN KEY (target_id) REFERENCES {prefix}_targets(id),\n"
           "    CONSTRAINT {prefix}_request_node_fk FOREIGN KEY (node_id) REFERENCES {prefix}_nodes(id))"},
    {"10", "CREATE TABLE IF NOT EXISTS {prefix}_function_stats (\n    id {serial},\n"
           "    request_id {bigint} NOT NULL,\n    function_type INTEGER NOT NULL,\n    function_name TEXT NOT NULL,\n"
           "    times_called INTEGER NOT NULL,\n    duration_inclusive {double} NOT NULL,\n"
           "    duration_exclusive {double} NOT NULL,\n    file_name TEXT,\n    line_start INTEGER,\n"
           "    line_end INTEGER,\n    CONSTRAINT {prefix}_function_stats_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id))"},
    {"12", "CREATE TABLE IF NOT EXISTS {prefix}_stacktraces (\n    id {serial})"},
    {"13", "CREATE TABLE IF NOT EXISTS {prefix}_stacktrace_frames (\n    id {serial},\n    strace_id {bigint} NOT NULL,\n"
           "    frame_id INTEGER NOT NULL,\n    function_name TEXT,\n    file_name TEXT,\n    line_no INTEGER,\n"
           "    CONSTRAINT {prefix}_stacktrace_frames_strace_fk FOREIGN KEY (strace_id)\n"
           "        REFERENCES {prefix}_stacktraces(id))"},
    {"15", "CREATE TABLE IF NOT EXISTS {prefix}_stacktrace_args (\n    id {serial},\n    frame_id {bigint} NOT NULL,\n"
           "    {value_key} TEXT,\n    string_value {mediumtext},\n    bool_value {boolean},\n    int_value {bigint},\n"
           "    double_value {double},\n    json_value {mediumtext},\n"
           "    CONSTRAINT {prefix}_stacktrace_args_frame_fk FOREIGN KEY (frame_id)\n"
           "        REFERENCES {prefix}_stacktrace_frames(id))"},
    {"17", "CREATE TABLE IF NOT EXISTS {prefix}_errors (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    strace_id {bigint},\n    time_usec {bigint} NOT NULL,\n    severity INTEGER NOT NULL,\n"
           "    error_type INTEGER NOT NULL,\n    error_type_str VARCHAR(255),\n    file_name TEXT,\n    line_no INTEGER,\n"
           "    class_name TEXT,\n    code TEXT,\n    message {mediumtext},\n"
           "    CONSTRAINT {prefix}_errors_request_fk FOREIGN KEY (request_id) REFERENCES {prefix}_requests(request_id),\n"
           "    CONSTRAINT {prefix}_errors_strace_fk FOREIGN KEY (strace_id) REFERENCES {prefix}_stacktraces(id))"},
    {"19", "CREATE TABLE IF NOT EXISTS {prefix}_user_data (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    name_space VARCHAR(255) NOT NULL,\n    {value_key} VARCHAR(255) NOT NULL,\n    data {mediumtext} NOT NULL,\n"
           "    CONSTRAINT {prefix}_user_data_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id))"},
    {"21", "CREATE TABLE IF NOT EXISTS {prefix}_request_headers (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    header {mediumtext} NOT NULL,\n    CONSTRAINT {prefix}_request_headers_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id))"},
    {"23", "CREATE TABLE IF NOT EXISTS {prefix}_response_headers (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    header {mediumtext} NOT NULL,\n    CONSTRAINT {prefix}_response_headers_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id))"},
    {"25", "CREATE TABLE IF NOT EXISTS {prefix}_superglobals (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    name TEXT NOT NULL,\n    CONSTRAINT {prefix}_superglobals_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id))"},
    {"27", "CREATE TABLE IF NOT EXISTS {prefix}_superglobal_values (\n    id {serial},\n"
           "    superglobal_id {bigint} NOT NULL,\n    {value_key} VARCHAR(255) NOT NULL,\n"
           "    string_value {mediumtext},\n    bool_value {boolean},\n    int_value {bigint},\n    double_value {double},\n"
           "    json_value {mediumtext},\n    old_bool_value {boolean},\n    old_string_value {mediumtext},\n"
           "    old_int_value {bigint},\n    old_double_value {double},\n    old_json_value {mediumtext},\n"
           "    CONSTRAINT {prefix}_superglobal_values_superglobal_fk FOREIGN KEY (superglobal_id)\n"
           "        REFERENCES {prefix}_superglobals(id))"},
    {"29", "CREATE TABLE IF NOT EXISTS {prefix}_sql_connections (\n    id {serial},\n    type INTEGER NOT NULL,\n"
           "    dsn TEXT NOT NULL)"},
    {"30", "CREATE TABLE IF NOT EXISTS {prefix}_sql_transactions (\n    id {serial},\n    parent_id {bigint},\n"
           "    {rows} INTEGER,\n    duration {double})"},
    {"31", "CREATE TABLE IF NOT EXISTS {prefix}_sql_queries (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    connection_id {bigint},\n    transaction_id {bigint},\n    strace_id {bigint},\n"
           "    type INTEGER NOT NULL,\n    status INTEGER NOT NULL,\n    flags INTEGER,\n    sql_query {mediumtext},\n"
           "    {rows} INTEGER,\n    duration {double},\n    error {mediumtext},\n"
           "    CONSTRAINT {prefix}_sql_queries_request_fk FOREIGN KEY (request_id)\n"
           "        REFERENCES {prefix}_requests(request_id),\n"
           "    CONSTRAINT {prefix}_sql_queries_connection_fk FOREIGN KEY (connection_id)\n"
           "        REFERENCES {prefix}_sql_connections(id),\n"
           "    CONSTRAINT {prefix}_sql_queries_transaction_fk FOREIGN KEY (transaction_id)\n"
           "        REFERENCES {prefix}_sql_transactions(id),\n"
           "    CONSTRAINT {prefix}_sql_queries_strace_fk FOREIGN KEY (strace_id) REFERENCES {prefix}_stacktraces(id))"},
    {"33", "CREATE TABLE IF NOT EXISTS {prefix}_jobqueue_jobs (\n    id {serial},\n    request_id {bigint} NOT NULL,\n"
           "    job_id {bigint} NOT NULL)"},
    {nullptr, nullptr},
};

// Kept apart from the tables because create() holds these back for an older database until
// upgrade() has added the columns they name. The index on url_hash is not unique: get-target-id
// reads the url along with the id, so two urls with one hash can both be stored and told apart.
// The names of nodes and the request ids are unique, so a second row with the same value fails.
// The child tables are indexed by their parent's id because reading and deleting a request both
// look them up that way.
const VDb::NamedStatement k_init_indexes[] = {
    {"03", "CREATE INDEX {if not exists} {prefix}_targets_url_hash_idx ON {prefix}_targets (url_hash)"},
    {"05", "CREATE UNIQUE INDEX {if not exists} {prefix}_nodes_name_idx ON {prefix}_nodes (name)"},
    {"07", "CREATE UNIQUE INDEX {if not exists} {prefix}_requests_idx ON {prefix}_requests (request_id)"},
    {"08", "CREATE INDEX {if not exists} {prefix}_requests_target_idx ON {prefix}_requests (target_id)"},
    {"09", "CREATE INDEX {if not exists} {prefix}_requests_time_idx ON {prefix}_requests (time_usec)"},
    {"11", "CREATE INDEX {if not exists} {prefix}_function_stats_request_idx ON {prefix}_function_stats (request_id)"},
    {"14", "CREATE INDEX {if not exists} {prefix}_stacktrace_frames_strace_idx ON {prefix}_stacktrace_frames (strace_id)"},
    {"16", "CREATE INDEX {if not exists} {prefix}_stacktrace_args_frame_idx ON {prefix}_stacktrace_args (frame_id)"},
    {"18", "CREATE INDEX {if not exists} {prefix}_errors_request_idx ON {prefix}_errors (request_id)"},
    {"20", "CREATE INDEX {if not exists} {prefix}_user_data_request_idx ON {prefix}_user_data (request_id)"},
    {"22", "CREATE INDEX {if not exists} {prefix}_request_headers_request_idx ON {prefix}_request_headers (request_id)"},
    {"24", "CREATE INDEX {if not exists} {prefix}_response_headers_request_idx ON {prefix}_response_headers (request_id)"},
    {"26", "CREATE INDEX {if not exists} {prefix}_superglobals_request_idx ON {prefix}_superglobals (request_id)"},
    {"28", "CREATE INDEX {if not exists} {prefix}_superglobal_values_superglobal_idx\n"
           "    ON {prefix}_superglobal_values (superglobal_id)"},
    {"32", "CREATE INDEX {if not exists} {prefix}_sql_queries_request_idx ON {prefix}_sql_queries (request_id)"},
    {"34", "CREATE INDEX {if not exists} {prefix}_jobqueue_jobs_request_idx ON {prefix}_jobqueue_jobs (request_id)"},
    // The look-ups of the retention: unused nodes, and rows that no request owns. A stored database
    // gains them at its next start, since these statements run on every start.
    {"35", "CREATE INDEX {if not exists} {prefix}_requests_node_idx ON {prefix}_requests (node_id)"},
    {"36", "CREATE INDEX {if not exists} {prefix}_errors_strace_idx ON {prefix}_errors (strace_id)"},
    {"37", "CREATE INDEX {if not exists} {prefix}_sql_queries_connection_idx ON {prefix}_sql_queries (connection_id)"},
    {"38", "CREATE INDEX {if not exists} {prefix}_sql_queries_transaction_idx ON {prefix}_sql_queries (transaction_id)"},
    {"39", "CREATE INDEX {if not exists} {prefix}_sql_queries_strace_idx ON {prefix}_sql_queries (strace_id)"},
    {"40", "CREATE INDEX {if not exists} {prefix}_sql_transactions_parent_idx ON {prefix}_sql_transactions (parent_id)"},
    {nullptr, nullptr},
};

// MySQL indexes a blob only over a given length: the whole 20-byte hash.
const VDb::NamedStatement k_init_mysql[] = {
    {"03", "CREATE INDEX {prefix}_targets_url_hash_idx ON {prefix}_targets (url_hash(20))"},
    {nullptr, nullptr},
};

// Inserts whose new row id is read end in {returning id}.
const VDb::NamedStatement k_statements[] = {
    // Storing a request.
    {"get-target-id", "SELECT id, url FROM {prefix}_targets WHERE url_hash=:hash"},
    {"store-target", "INSERT INTO {prefix}_targets (url_hash, url) VALUES (:hash, :url){returning id}"},
    {"get-node-id", "SELECT id FROM {prefix}_nodes WHERE name=:name"},
    {"store-node", "INSERT INTO {prefix}_nodes (name) VALUES (:name){returning id}"},
    {"store-request", "INSERT INTO {prefix}_requests (request_id, time_usec, method, target_id, node_id, pid)\n"
                      "    VALUES (:request_id, :time_usec, :method, :target_id, :node_id, :pid)"},
    // The same with what the request's end brings, in one row (a later request of a batch).
    {"store-whole-request",
     "INSERT INTO {prefix}_requests (request_id, time_usec, method, target_id, node_id, pid, raw_post_data,\n"
     "    content_type, response_body, http_response_code, total_time, memory_usage, memory_peak_usage,\n"
     "    memory_limit)\n"
     "    VALUES (:request_id, :time_usec, :method, :target_id, :node_id, :pid, :raw_post_data, :content_type,\n"
     "    :response_body, :http_response_code, :total_time, :memory_usage, :memory_peak_usage, :memory_limit)"},
    {"store-request-rshutdown",
     "UPDATE {prefix}_requests SET http_response_code=:http_response_code, total_time=:total_time,\n"
     "    memory_usage=:memory_usage, memory_peak_usage=:memory_peak_usage, memory_limit=:memory_limit\n"
     "    WHERE request_id=:request_id"},
    {"store-raw-post-data", "UPDATE {prefix}_requests SET raw_post_data=:raw_post_data WHERE request_id=:request_id"},
    {"store-response-body", "UPDATE {prefix}_requests SET response_body=:response_body, content_type=:content_type\n"
                            "    WHERE request_id=:request_id"},
    {"store-function-stats",
     "INSERT INTO {prefix}_function_stats (request_id, function_type, function_name, times_called,\n"
     "    duration_inclusive, duration_exclusive, file_name, line_start, line_end)\n"
     "    VALUES (:request_id, :function_type, :function_name, :times_called, :duration_inclusive,\n"
     "    :duration_exclusive, :file_name, :line_start, :line_end)"},
    {"store-stacktrace", "INSERT INTO {prefix}_stacktraces {default values}{returning id}"},
    {"store-stacktrace-frame", "INSERT INTO {prefix}_stacktrace_frames (strace_id, frame_id, function_name, file_name, line_no)\n"
                               "    VALUES (:strace_id, :frame_id, :function_name, :file_name, :line_no){returning id}"},
    {"store-stacktrace-args",
     "INSERT INTO {prefix}_stacktrace_args (frame_id, {value_key}, string_value, bool_value, int_value,\n"
     "    double_value, json_value)\n"
     "    VALUES (:frame_id, :key, :string_value, :bool_value, :int_value, :double_value, :json_value)"},
    {"store-error", "INSERT INTO {prefix}_errors (request_id, strace_id, time_usec, severity, error_type,\n"
                    "    error_type_str, file_name, line_no, class_name, code, message)\n"
                    "    VALUES (:request_id, :strace_id, :time_usec, :severity, :error_type, :error_type_str,\n"
                    "    :file_name, :line_no, :class_name, :code, :message)"},
    {"store-user-data", "INSERT INTO {prefix}_user_data (request_id, name_space, {value_key}, data)\n"
                        "    VALUES (:request_id, :name_space, :key, :data)"},
    {"store-request-header", "INSERT INTO {prefix}_request_headers (request_id, header) VALUES (:request_id, :header)"},
    {"store-response-header", "INSERT INTO {prefix}_response_headers (request_id, header) VALUES (:request_id, :header)"},
    {"store-superglobal", "INSERT INTO {prefix}_superglobals (request_id, name) VALUES (:request_id, :name){returning id}"},
    {"store-superglobal-value",
     "INSERT INTO {prefix}_superglobal_values (superglobal_id, {value_key}, string_value, bool_value, int_value,\n"
     "    double_value, json_value, old_bool_value, old_string_value, old_int_value, old_double_value, old_json_value)\n"
     "    VALUES (:superglobal_id, :key, :string_value, :bool_value, :int_value, :double_value, :json_value,\n"
     "    :old_bool_value, :old_string_value, :old_int_value, :old_double_value, :old_json_value)"},
    {"store-sql-connection", "INSERT INTO {prefix}_sql_connections (type, dsn) VALUES (:type, :dsn){returning id}"},
    {"store-sql-transaction", "INSERT INTO {prefix}_sql_transactions (parent_id, {rows}, duration)\n"
                              "    VALUES (:parent_id, :rows, :duration){returning id}"},
    {"store-sql-query", "INSERT INTO {prefix}_sql_queries (request_id, connection_id, transaction_id, strace_id, type,\n"
                        "    status, flags, sql_query, {rows}, duration, error)\n"
                        "    VALUES (:request_id, :connection_id, :transaction_id, :strace_id, :type, :status, :flags,\n"
                        "    :sql_query, :rows, :duration, :error)"},
    // The same rows with their ids taken ahead (PostgreSQL, in a batch).
    {"store-stacktrace-with-id", "INSERT INTO {prefix}_stacktraces (id) VALUES (:id)"},
    {"store-stacktrace-frame-with-id",
     "INSERT INTO {prefix}_stacktrace_frames (id, strace_id, frame_id, function_name, file_name, line_no)\n"
     "    VALUES (:id, :strace_id, :frame_id, :function_name, :file_name, :line_no)"},
    {"store-superglobal-with-id", "INSERT INTO {prefix}_superglobals (id, request_id, name) VALUES (:id, :request_id, :name)"},
    {"store-sql-connection-with-id", "INSERT INTO {prefix}_sql_connections (id, type, dsn) VALUES (:id, :type, :dsn)"},
    {"store-sql-transaction-with-id", "INSERT INTO {prefix}_sql_transactions (id, parent_id, {rows}, duration)\n"
                                      "    VALUES (:id, :parent_id, :rows, :duration)"},
    {"store-job-id-value", "INSERT INTO {prefix}_jobqueue_jobs (request_id, job_id) VALUES (:request_id, :job_id)"},
    {"has-request", "SELECT TRUE FROM {prefix}_requests WHERE request_id=:request_id"},

    // Request ids. The newest stored request tells where ids stand when stores were lost.
    {"get-request-id", "SELECT request_id FROM {prefix}_request_id WHERE id=1"},
    // Only where the row is absent: run again after a lost connection, it finds the lost run's row.
    {"init-request-id", "INSERT INTO {prefix}_request_id (id, request_id) SELECT 1, 1 FROM (SELECT 1 AS one) o\n"
                        "    WHERE NOT EXISTS (SELECT 1 FROM {prefix}_request_id WHERE id=1)"},
    {"store-request-id", "UPDATE {prefix}_request_id SET request_id=:request_id WHERE id=1"},
    {"get-request-ids-between",
     "SELECT request_id FROM {prefix}_requests WHERE request_id>=:from AND request_id<:to"},

    // Retention.
    {"count-requests-older-than", "SELECT COUNT(id) FROM {prefix}_requests WHERE time_usec < :time_usec"},
    // Requests in the order in which they go: by time, and by arrival among those of the same time.
    // The count rule reads the newest requests up to the first beyond the limit, then counts those
    // up to it: neither reads the whole history.
    {"get-request-beyond-limit",
     "SELECT time_usec, id FROM {prefix}_requests ORDER BY time_usec DESC, id DESC LIMIT 1 OFFSET :limit"},
    {"count-requests-up-to",
     "SELECT COUNT(id) FROM {prefix}_requests WHERE time_usec < :before OR (time_usec = :at AND id <= :id)"},
    // The ids from the time index alone, then their rows: MariaDB reads the whole table and sorts
    // it for a plain ORDER BY ... LIMIT of columns that the index lacks.
    {"get-oldest-request-ids",
     "SELECT r.request_id, r.target_id, r.node_id FROM {prefix}_requests r\n"
     "    JOIN (SELECT id FROM {prefix}_requests ORDER BY time_usec, id LIMIT :cnt) o ON r.id=o.id"},
    // Deleting a set of requests: each statement names the ids of many rows through the list
    // placeholder ":ids" ({ids}), so that a batch costs a few statements, not a few per request.
    {"get-request-refs-of", "SELECT target_id, node_id FROM {prefix}_requests WHERE request_id IN ({ids})"},
    // Rows two steps away go by a subquery over the ids (MariaDB: a join, below).
    {"delete-superglobal-values-of",
     "DELETE FROM {prefix}_superglobal_values WHERE superglobal_id IN\n"
     "    (SELECT id FROM {prefix}_superglobals WHERE request_id IN ({ids}))"},
    {"delete-superglobals-of", "DELETE FROM {prefix}_superglobals WHERE request_id IN ({ids})"},
    {"delete-response-headers-of", "DELETE FROM {prefix}_response_headers WHERE request_id IN ({ids})"},
    {"delete-request-headers-of", "DELETE FROM {prefix}_request_headers WHERE request_id IN ({ids})"},
    {"delete-user-data-of", "DELETE FROM {prefix}_user_data WHERE request_id IN ({ids})"},
    // The rows that the deleted ones refer to come back with the deletion: no read before it.
    {"delete-errors-of", "DELETE FROM {prefix}_errors WHERE request_id IN ({ids}) RETURNING strace_id"},
    {"delete-function-stats-of", "DELETE FROM {prefix}_function_stats WHERE request_id IN ({ids})"},
    {"delete-sql-queries-of", "DELETE FROM {prefix}_sql_queries WHERE request_id IN ({ids})\n"
                              "    RETURNING connection_id, transaction_id, strace_id"},
    {"delete-job-queue-jobs-of", "DELETE FROM {prefix}_jobqueue_jobs WHERE request_id IN ({ids})"},
    {"delete-requests-of", "DELETE FROM {prefix}_requests WHERE request_id IN ({ids})"},
    {"delete-stacktrace-args-of",
     "DELETE FROM {prefix}_stacktrace_args WHERE frame_id IN\n"
     "    (SELECT id FROM {prefix}_stacktrace_frames WHERE strace_id IN ({ids}))"},
    {"delete-stacktrace-frames-of", "DELETE FROM {prefix}_stacktrace_frames WHERE strace_id IN ({ids})"},
    {"delete-stacktraces-of", "DELETE FROM {prefix}_stacktraces WHERE id IN ({ids})"},
    {"delete-sql-connections-of", "DELETE FROM {prefix}_sql_connections WHERE id IN ({ids})"},
    // Each level of nesting names the next: the enclosing transactions belong to the requests too.
    {"delete-sql-transactions-of", "DELETE FROM {prefix}_sql_transactions WHERE id IN ({ids}) RETURNING parent_id"},
    // Of the given targets and nodes, those that no stored request uses any more: read first, so
    // that the delete locks no row in use, which the storage's next request may need (MariaDB).
    {"get-unused-targets-of",
     "SELECT t.id FROM {prefix}_targets t WHERE t.id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_requests r WHERE r.target_id=t.id)"},
    {"get-unused-nodes-of",
     "SELECT n.id FROM {prefix}_nodes n WHERE n.id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_requests r WHERE r.node_id=n.id)"},
    {"delete-unused-targets-of",
     "DELETE FROM {prefix}_targets WHERE id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_requests r WHERE r.target_id={prefix}_targets.id)"},
    {"delete-unused-nodes-of",
     "DELETE FROM {prefix}_nodes WHERE id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_requests r WHERE r.node_id={prefix}_nodes.id)"},
    // Rows that no stored request owns (left by a writer that failed half-way) are looked for in a
    // window of ids that moves on from run to run, so that a run reads a bounded number of rows
    // whatever the size of the tables.
    // The same between the rows a pass deleted and those of the pass before: rows that a failed
    // writer left among those of the requests that went.
    {"get-stacktrace-ids-between", "SELECT id FROM {prefix}_stacktraces WHERE id > :from AND id <= :to"},
    {"get-sql-connection-ids-between", "SELECT id FROM {prefix}_sql_connections WHERE id > :from AND id <= :to"},
    {"get-sql-transaction-ids-between", "SELECT id FROM {prefix}_sql_transactions WHERE id > :from AND id <= :to"},
    {"get-stacktrace-window", "SELECT id FROM {prefix}_stacktraces WHERE id > :from ORDER BY id LIMIT :cnt"},
    {"get-sql-connection-window", "SELECT id FROM {prefix}_sql_connections WHERE id > :from ORDER BY id LIMIT :cnt"},
    {"get-sql-transaction-window",
     "SELECT id FROM {prefix}_sql_transactions WHERE id > :from ORDER BY id LIMIT :cnt"},
    {"get-target-window", "SELECT id FROM {prefix}_targets WHERE id > :from ORDER BY id LIMIT :cnt"},
    {"get-node-window", "SELECT id FROM {prefix}_nodes WHERE id > :from ORDER BY id LIMIT :cnt"},
    {"get-unowned-stacktraces-of",
     "SELECT t.id FROM {prefix}_stacktraces t WHERE t.id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_errors e WHERE e.strace_id=t.id)\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_sql_queries q WHERE q.strace_id=t.id)"},
    {"delete-unowned-sql-connections-of",
     "DELETE FROM {prefix}_sql_connections WHERE id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_sql_queries q WHERE q.connection_id={prefix}_sql_connections.id)"},
    // A transaction is owned by a query that names it or by a transaction nested in it.
    {"get-unowned-sql-transactions-of",
     "SELECT t.id, t.parent_id FROM {prefix}_sql_transactions t WHERE t.id IN ({ids})\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_sql_queries q WHERE q.transaction_id=t.id)\n"
     "    AND NOT EXISTS (SELECT 1 FROM {prefix}_sql_transactions c WHERE c.parent_id=t.id)"},

    // Reading stored requests.
    {"get-latest-requests",
     "SELECT r.request_id, r.time_usec, r.method, t.url AS url, r.http_response_code, r.total_time\n"
     "    FROM {prefix}_requests r INNER JOIN {prefix}_targets t ON r.target_id=t.id\n"
     // Requests of the same time by their arrival: their ids may have wrapped in between.
     "    {filter}\n    ORDER BY r.time_usec DESC, r.id DESC LIMIT :cnt"},
    {"has-errors", "SELECT TRUE FROM {prefix}_errors WHERE request_id=:request_id AND severity=:severity"},
    {"get-request",
     "SELECT r.time_usec, r.method, t.url AS url, n.name AS node, r.pid, r.raw_post_data, r.http_response_code,\n"
     "    r.content_type, r.response_body, r.total_time, r.memory_usage, r.memory_peak_usage, r.memory_limit\n"
     "    FROM {prefix}_requests r INNER JOIN {prefix}_targets t ON r.target_id=t.id\n"
     "    INNER JOIN {prefix}_nodes n ON r.node_id=n.id\n    WHERE r.request_id=:request_id"},
    {"get-errors", "SELECT id, strace_id, time_usec, severity, error_type, error_type_str, class_name, file_name,\n"
                   "    line_no, code, message FROM {prefix}_errors WHERE request_id=:request_id"},
    {"get-stacktrace-frames",
     "SELECT id, frame_id, function_name, file_name, line_no FROM {prefix}_stacktrace_frames WHERE strace_id=:strace_id"},
    {"get-stacktrace-args", "SELECT string_value, bool_value, int_value, double_value, json_value\n"
                            "    FROM {prefix}_stacktrace_args WHERE frame_id=:frame_id"},
    {"get-sql-queries", "SELECT connection_id, transaction_id, strace_id, type, status, flags, sql_query,\n"
                        "    {rows} AS row_count, duration, error FROM {prefix}_sql_queries WHERE request_id=:request_id"},
    {"get-sql-connection", "SELECT type, dsn FROM {prefix}_sql_connections WHERE id=:connection_id"},
    {"get-sql-transaction",
     "SELECT parent_id, {rows} AS row_count, duration FROM {prefix}_sql_transactions WHERE id=:transaction_id"},
    {"get-job-queue-jobs", "SELECT job_id FROM {prefix}_jobqueue_jobs WHERE request_id=:request_id"},
    {"get-superglobals", "SELECT id, name FROM {prefix}_superglobals WHERE request_id=:request_id"},
    {"get-superglobal-values",
     "SELECT {value_key} AS value_key, string_value, bool_value, int_value, double_value, json_value,\n"
     "    old_string_value, old_bool_value, old_int_value, old_double_value, old_json_value\n"
     "    FROM {prefix}_superglobal_values WHERE superglobal_id=:superglobal_id"},
    {"get-function-stats", "SELECT function_type, function_name, times_called, duration_inclusive, duration_exclusive,\n"
                           "    file_name, line_start, line_end FROM {prefix}_function_stats WHERE request_id=:request_id"},
    {"get-user-data",
     "SELECT name_space, {value_key} AS value_key, data FROM {prefix}_user_data WHERE request_id=:request_id"},
    {"get-request-headers", "SELECT header FROM {prefix}_request_headers WHERE request_id=:request_id"},
    {"get-response-headers", "SELECT header FROM {prefix}_response_headers WHERE request_id=:request_id"},

    // Targets and nodes that no stored request uses.
    {"delete-unused-targets",
     "DELETE FROM {prefix}_targets WHERE id NOT IN (SELECT target_id FROM {prefix}_requests)"},
    {"delete-unused-nodes", "DELETE FROM {prefix}_nodes WHERE id NOT IN (SELECT node_id FROM {prefix}_requests)"},
    {nullptr, nullptr},
};

// MariaDB runs a single-table delete with an IN subquery row by row over the outer table: a join,
// in a fixed order along the indexes, as the optimizer's choice can turn to a scan of the larger
// table. A NOT EXISTS it may turn into a scan of the whole other table too: whether a row is still
// used is a lookup of one row, from the newest end of the index, past what the pass just deleted.
//
// A deletion by a list of ids and ranges is told its index too: once its ranges cover a good share of
// the table (a third or so), the optimizer takes a scan of the whole table for cheaper, and the
// deletion then locks every row, those that the storage thread writes meanwhile included. A
// single-table DELETE takes no index hint: these are deletions of one table in the multi-table form,
// which returns no rows, so the rows that a deletion names go by a locking read through the same
// index first ("lock-...").
const VDb::NamedStatement k_mysql_statements[] = {
    {"get-request-refs-of",
     "SELECT r.target_id, r.node_id FROM {prefix}_requests r FORCE INDEX ({prefix}_requests_idx)\n"
     "    WHERE r.request_id IN ({ids})"},
    {"delete-superglobals-of",
     "DELETE s FROM {prefix}_superglobals s FORCE INDEX ({prefix}_superglobals_request_idx) WHERE s.request_id IN ({ids})"},
    {"delete-response-headers-of",
     "DELETE h FROM {prefix}_response_headers h FORCE INDEX ({prefix}_response_headers_request_idx)\n"
     "    WHERE h.request_id IN ({ids})"},
    {"delete-request-headers-of",
     "DELETE h FROM {prefix}_request_headers h FORCE INDEX ({prefix}_request_headers_request_idx)\n"
     "    WHERE h.request_id IN ({ids})"},
    {"delete-user-data-of",
     "DELETE u FROM {prefix}_user_data u FORCE INDEX ({prefix}_user_data_request_idx) WHERE u.request_id IN ({ids})"},
    {"lock-errors-of",
     "SELECT e.strace_id FROM {prefix}_errors e FORCE INDEX ({prefix}_errors_request_idx)\n"
     "    WHERE e.request_id IN ({ids}) FOR UPDATE"},
    {"delete-errors-of",
     "DELETE e FROM {prefix}_errors e FORCE INDEX ({prefix}_errors_request_idx) WHERE e.request_id IN ({ids})"},
    {"delete-function-stats-of",
     "DELETE f FROM {prefix}_function_stats f FORCE INDEX ({prefix}_function_stats_request_idx)\n"
     "    WHERE f.request_id IN ({ids})"},
    {"lock-sql-queries-of",
     "SELECT q.connection_id, q.transaction_id, q.strace_id FROM {prefix}_sql_queries q\n"
     "    FORCE INDEX ({prefix}_sql_queries_request_idx) WHERE q.request_id IN ({ids}) FOR UPDATE"},
    {"delete-sql-queries-of",
     "DELETE q FROM {prefix}_sql_queries q FORCE INDEX ({prefix}_sql_queries_request_idx) WHERE q.request_id IN ({ids})"},
    {"delete-job-queue-jobs-of",
     "DELETE j FROM {prefix}_jobqueue_jobs j FORCE INDEX ({prefix}_jobqueue_jobs_request_idx)\n"
     "    WHERE j.request_id IN ({ids})"},
    {"delete-requests-of",
     "DELETE r FROM {prefix}_requests r FORCE INDEX ({prefix}_requests_idx) WHERE r.request_id IN ({ids})"},
    {"delete-stacktrace-frames-of",
     "DELETE f FROM {prefix}_stacktrace_frames f FORCE INDEX ({prefix}_stacktrace_frames_strace_idx)\n"
     "    WHERE f.strace_id IN ({ids})"},
    {"delete-stacktraces-of", "DELETE t FROM {prefix}_stacktraces t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})"},
    {"delete-sql-connections-of",
     "DELETE c FROM {prefix}_sql_connections c FORCE INDEX (PRIMARY) WHERE c.id IN ({ids})"},
    {"lock-sql-transactions-of",
     "SELECT t.parent_id FROM {prefix}_sql_transactions t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids}) FOR UPDATE"},
    {"delete-sql-transactions-of",
     "DELETE t FROM {prefix}_sql_transactions t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})"},
    {"delete-superglobal-values-of",
     "DELETE v FROM {prefix}_superglobals s FORCE INDEX ({prefix}_superglobals_request_idx)\n"
     "    STRAIGHT_JOIN {prefix}_superglobal_values v FORCE INDEX ({prefix}_superglobal_values_superglobal_idx)\n"
     "    ON v.superglobal_id=s.id WHERE s.request_id IN ({ids})"},
    {"delete-stacktrace-args-of",
     "DELETE a FROM {prefix}_stacktrace_frames f FORCE INDEX ({prefix}_stacktrace_frames_strace_idx)\n"
     "    STRAIGHT_JOIN {prefix}_stacktrace_args a FORCE INDEX ({prefix}_stacktrace_args_frame_idx)\n"
     "    ON a.frame_id=f.id WHERE f.strace_id IN ({ids})"},
    {"get-unused-targets-of",
     "SELECT t.id FROM {prefix}_targets t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})\n"
     "    AND (SELECT r.id FROM {prefix}_requests r WHERE r.target_id=t.id ORDER BY r.id DESC LIMIT 1) IS NULL"},
    {"get-unused-nodes-of",
     "SELECT n.id FROM {prefix}_nodes n FORCE INDEX (PRIMARY) WHERE n.id IN ({ids})\n"
     "    AND (SELECT r.id FROM {prefix}_requests r WHERE r.node_id=n.id ORDER BY r.id DESC LIMIT 1) IS NULL"},
    {"delete-unused-targets-of",
     "DELETE t FROM {prefix}_targets t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})\n"
     "    AND (SELECT r.id FROM {prefix}_requests r WHERE r.target_id=t.id ORDER BY r.id DESC LIMIT 1) IS NULL"},
    {"delete-unused-nodes-of",
     "DELETE n FROM {prefix}_nodes n FORCE INDEX (PRIMARY) WHERE n.id IN ({ids})\n"
     "    AND (SELECT r.id FROM {prefix}_requests r WHERE r.node_id=n.id ORDER BY r.id DESC LIMIT 1) IS NULL"},
    {"get-unowned-stacktraces-of",
     "SELECT t.id FROM {prefix}_stacktraces t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})\n"
     "    AND (SELECT e.id FROM {prefix}_errors e WHERE e.strace_id=t.id LIMIT 1) IS NULL\n"
     "    AND (SELECT q.id FROM {prefix}_sql_queries q WHERE q.strace_id=t.id LIMIT 1) IS NULL"},
    {"delete-unowned-sql-connections-of",
     "DELETE c FROM {prefix}_sql_connections c FORCE INDEX (PRIMARY) WHERE c.id IN ({ids})\n"
     "    AND (SELECT q.id FROM {prefix}_sql_queries q WHERE q.connection_id=c.id LIMIT 1) IS NULL"},
    {"get-unowned-sql-transactions-of",
     "SELECT t.id, t.parent_id FROM {prefix}_sql_transactions t FORCE INDEX (PRIMARY) WHERE t.id IN ({ids})\n"
     "    AND (SELECT q.id FROM {prefix}_sql_queries q WHERE q.transaction_id=t.id LIMIT 1) IS NULL\n"
     "    AND (SELECT c.id FROM {prefix}_sql_transactions c WHERE c.parent_id=t.id LIMIT 1) IS NULL"},
    {nullptr, nullptr},
};

// Column names that differ by engine, put into the statements as placeholders. KEY and ROWS are
// reserved words in MySQL, so the server engines use longer names while SQLite has the short ones.
// The bound names :key and :rows stay the same everywhere, so code that binds values need not know
// the engine.
QHash<QString, QString> schema_vars(VDb::Type type)
{
    // The upgrade steps for SQLite alter existing tables and do not rename these columns, so the
    // short names must stay for SQLite or the statements would miss the columns of databases
    // already on disk.
    const bool sqlite = type == VDb::Type::Sqlite;
    // For example, "{rows} AS row_count" in get-sql-queries becomes "rows AS row_count" on SQLite
    // and "row_count AS row_count" elsewhere: the reader finds the column under one name in both
    // cases. A statement that selects one of these columns needs such an alias for the same
    // reason.
    return {
        {QStringLiteral("{prop_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("prop_key")},
        {QStringLiteral("{value_key}"), sqlite ? QStringLiteral("key") : QStringLiteral("value_key")},
        {QStringLiteral("{rows}"), sqlite ? QStringLiteral("rows") : QStringLiteral("row_count")},
    };
}

// The stored version, or a null text when the database has none yet.
QString stored_version(VDb::Connection& connection)
{
    // Needs the common named statements to be added and the properties table to exist, so create()
    // calls it only after its first init().
    VDb::Query query(connection);
    query.prepare_named_query("get-schema-version").exec();
    // No row gives a null text, and so does a row whose value is NULL. An empty but stored text is
    // not null: create() then counts the database as older, and upgrade() refuses it as an
    // unexpected version.
    return query.next() ? query.value(0).toString() : QString();
}

// Upgrade statements that run one by one, outside any transaction.
void exec_all(VDb::Connection& connection, std::initializer_list<const char*> statements)
{
    // The texts run in the order given, without the handler's variables, so they must hold full
    // table names and no {placeholders}. An exception stops the list where it is, and the
    // statements before it stay in effect. An order such as dropping an index before its column
    // therefore has to be right in the list itself.
    VDb::Query query(connection);
    for (const char* sql : statements)
        query.exec(QString::fromUtf8(sql));
}

// Guards the steps from 1.0 to 1.3, whose statements are written in SQLite's dialect and with the
// table prefix kite_ spelled out. It must be called before a step's first statement, so that a
// database of another type is refused while still unchanged. `from` serves only the message.
void require_sqlite(VDb::Connection& connection, const char* from)
{
    if (connection.type() != VDb::Type::Sqlite)
        throw VDb::Exception(fmt::format("Unsupported database type {} for upgrading schema version from {} to 2.0",
                                         VDb::type_name(connection.type()), from));
}

} // namespace

// Returns false as soon as a stage fails, after logging it, and the caller must not use the
// handler's tables then. The stages depend on each other in this order: variables and statements,
// properties table, connection, stored version, tables, version or upgrade, and late indexes. Each
// has a try block of its own, so that the log tells which one failed. Running it again on a
// database that is already current adds what is absent and leaves the stored version alone.
bool Schema::create(VDb::Handler* handler)
{
    const VDb::Type type = handler->type();
    // The variables come before the first init(), since the statements registered below are full
    // of placeholders that need them.
    handler->add_vars(schema_vars(type));
    handler->add_named_statements(VDb::common_named_statements, VDb::Type::Any);
    // The general wording comes first, for all engines. Code elsewhere asks for a statement by its
    // name, so a name changed here must change with its users and, where it has one, with its twin
    // in k_mysql_statements.
    handler->add_named_statements(k_statements, VDb::Type::Any);
    // Repeats names from k_statements with MySQL's own wording. The three "lock-" statements exist
    // only here: they read the ids that the other engines get from RETURNING, so on MySQL they
    // have to run before their deletion and in the same transaction, or the row locks end between
    // the two.
    handler->add_named_statements(k_mysql_statements, VDb::Type::Mysql);

    // The properties table first: an older database is upgraded before the indexes of today's
    // tables are created, since those name columns that an old table lacks.
    VDb::Connection connection;
    // Stays null for a database that has no version yet, and that null is what marks a new
    // database through the rest of the method.
    QString version;
    try {
        // Only the properties table is registered at this point. If the tables and indexes were
        // added here too, they would run before the version is known, and index 14 would name
        // stacktrace_frames.strace_id, a column that a database of version 1.0 gets only in
        // upgrade_1_0().
        handler->add_init_statements(VDb::properties_init_statement, VDb::Type::Any);
        handler->init(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", handler->name(), e.what());
        return false;
    }
    try {
        // Opened after the first init(), and used for reading the version, storing it and
        // upgrading. It is declared outside the try block because those later stages share it.
        connection = handler->connection(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return false;
    }

    try {
        VLOG(VLogger::Info, "Checking Kite database schema version");
        version = stored_version(connection);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to check/upgrade database schema for '{}': {}", handler->name(), e.what());
        return false;
    }
    // Older means any stored version that differs from k_version. A null version is not older:
    // there is nothing to upgrade. A version that the program does not know, such as one newer
    // than k_version, also counts as older here; its indexes are then left alone and upgrade()
    // refuses it with an exception.
    const bool older = !version.isNull() && version != QLatin1String(k_version);

    try {
        // The tables are wanted in both cases. For an older database this makes those that came
        // with later versions, which the upgrade steps may need: upgrade_1_0() inserts into the
        // stack trace table, for one. Tables that exist keep their old columns until their step
        // changes them.
        handler->add_init_statements(k_init_tables, VDb::Type::Any);
        // A new or current database has the columns that the indexes name, so the indexes can go
        // with the tables in one init(). This branch also completes a database whose upgrade
        // succeeded but whose late indexes failed: its version is current by then, so the next
        // start comes through here.
        if (!older) {
            handler->add_init_statements(k_init_indexes, VDb::Type::Any);
            // Has the key "03" in common with the general list, for the same index on url_hash. It
            // belongs with k_init_indexes wherever that list is added, as in the branch for older
            // databases below.
            handler->add_init_statements(k_init_mysql, VDb::Type::Mysql);
        }
        handler->init(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", handler->name(), e.what());
        return false;
    }

    try {
        // A new database gets today's version at once, with no upgrade steps, because the tables
        // were just made in their present form. This comes after init() on purpose: had the
        // version been stored first, a failure while making the tables would leave a database that
        // claims to be complete.
        if (version.isNull()) {
            VDb::Query store(connection);
            // This is the statement for a database without a version; upgrade() uses
            // "update-schema-version" instead, as a version is stored there already.
            store.prepare_named_query("store-schema-version")
                .bind(QStringLiteral(":version"), QString::fromLatin1(k_version))
                .exec(VDb::ExecPolicy::RunTwiceSafe);
            version = QString::fromLatin1(k_version);
        }
        // For an older database this tells the version found, before the upgrade; upgrade() logs
        // the one reached.
        VLOG(VLogger::Notice, "Orrery Kite historical data database schema version {}", version);
        if (older)
            upgrade(connection, version);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to check/upgrade database schema for '{}': {}", handler->name(), e.what());
        return false;
    }

    // Reached only when upgrade() returned, so the tables now have the columns that the indexes
    // name. On SQLite the step from 1.3 dropped the indexes with the old names, and this init()
    // makes their successors. A failure here returns false although the new version is already
    // stored; the next start makes the indexes on the ordinary path.
    if (older) {
        try {
            handler->add_init_statements(k_init_indexes, VDb::Type::Any);
            handler->add_init_statements(k_init_mysql, VDb::Type::Mysql);
            handler->init(QString());
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to initialize database handler for '{}': {}", handler->name(), e.what());
            return false;
        }
    }
    return true;
}

// Takes one step per pass and stores the version reached after each, until it equals k_version.
// With k_version at 2.1, a database at 1.2 goes through 1.3 and 2.0 to 2.1, which makes three
// steps and three writes of the version. If the step from 1.3 fails, 1.3 remains stored and the
// next start begins there. `version` is a copy, so the caller's text does not change. Runs between
// the creation of the tables and that of the indexes.
void Schema::upgrade(VDb::Connection& connection, QString version)
{
    VLOG(VLogger::Info, "Upgrading Orrery Kite historical data database schema from version {} to version {}",
         version, k_version);
    for (;;) {
        // The only way out without an exception. When k_version is raised, a branch that leads to
        // it must be added below: without one, the loop comes to the last known version, finds no
        // step for it and throws.
        if (version == QLatin1String(k_version)) {
            VLOG(VLogger::Notice, "Orrery Kite historical data database schema version is upgraded to {}", version);
            return;
        }
        // Each branch pairs a step with the version it leads to. The text set here is both what
        // gets stored and what selects the next branch, so it has to match a later comparison, or
        // k_version, letter for letter.
        if (version == QLatin1String("1.0")) {
            upgrade_1_0(connection);
            version = QStringLiteral("1.1");
        } else if (version == QLatin1String("1.1")) {
            upgrade_1_1(connection);
            version = QStringLiteral("1.2");
        } else if (version == QLatin1String("1.2")) {
            upgrade_1_2(connection);
            version = QStringLiteral("1.3");
        } else if (version == QLatin1String("1.3")) {
            upgrade_1_3(connection);
            // There is no 1.4: this step leads from the last 1.x version to 2.0. It is also the
            // last one restricted to SQLite, so a database on a server engine can be upgraded only
            // if it starts at 2.0 or later.
            version = QStringLiteral("2.0");
        } else if (version == QLatin1String("2.0")) {
            upgrade_2_0(connection);
            version = QStringLiteral("2.1");
        } else {
            // Catches versions with no step, among them newer and malformed ones. Throwing here
            // leaves the stored version as it was and keeps the loop from going round without
            // progress.
            throw VDb::Exception(fmt::format("Unexpected database schema eversion {}", version));
        }
        // After the step, never before it: the step's exception skips this write, so the database
        // does not claim a version whose changes were not made. The step and this write are not
        // one transaction.
        VDb::Query store(connection);
        store.prepare_named_query("update-schema-version")
            .bind(QStringLiteral(":version"), version)
            .exec(VDb::ExecPolicy::RunTwiceSafe);
        VLOG(VLogger::Info, "Upgraded Orrery Kite historical data database schema to version {}", version);
    }
}

// Moves stack traces from belonging to an error to being rows of their own, so that other records
// can refer to one too. Before, a frame named its error in error_id; afterwards the frame and the
// error both name a trace in strace_id. For example, error 7 with three frames gets a new trace,
// say 12: the three frames and the error are set to 12. An error without frames keeps a NULL
// strace_id.
void Schema::upgrade_1_0(VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Kite historical data database schema from version 1.0 to version 1.1");
    require_sqlite(connection, "1.0");
    // Both columns have to exist before the updates below are prepared, since those name them.
    // They start as NULL in the rows already stored.
    exec_all(connection, {"ALTER TABLE kite_errors ADD COLUMN strace_id INTEGER",
                          "ALTER TABLE kite_stacktrace_frames ADD COLUMN strace_id INTEGER"});
    {
        // One transaction for the whole conversion: the links of all errors are committed together
        // or not at all, and SQLite is spared a commit per row. The old error_id column is dropped
        // only after that commit, as it is the sole source of the links.
        VDb::Connection::Transaction transaction(connection);
        VDb::Query errors(connection);
        errors.exec(QStringLiteral("SELECT id FROM kite_errors"));
        // The statements are prepared once, outside the loop, and get new values for each error.
        // Counting has a statement of its own so that a trace is inserted only when there are
        // frames to put in it.
        VDb::Query count(connection);
        count.prepare(QStringLiteral("SELECT COUNT(id) FROM kite_stacktrace_frames WHERE error_id=:error_id"));
        VDb::Query frames(connection);
        frames.prepare(QStringLiteral("SELECT id FROM kite_stacktrace_frames WHERE error_id=:error_id"));
        VDb::Query trace(connection);
        // A trace has no data besides its id, and DEFAULT VALUES is how SQLite inserts a row
        // without naming a column. The frames hold the content and point to this id.
        trace.prepare(QStringLiteral("INSERT INTO kite_stacktraces DEFAULT VALUES"));
        VDb::Query frame_update(connection);
        frame_update.prepare(QStringLiteral("UPDATE kite_stacktrace_frames   SET strace_id = :strace_id   WHERE id = :id"));
        VDb::Query error_update(connection);
        error_update.prepare(QStringLiteral("UPDATE kite_errors   SET strace_id = :strace_id   WHERE id = :id"));
        while (errors.next()) {
            const QVariant error_id = errors.value(0);
            count.bind(QStringLiteral(":error_id"), error_id).exec();
            bool ok = false;
            // No row, or a count that is not a number, leaves `ok` false or the count at 0. The
            // error is then skipped, and no empty trace is made for it.
            const int n = count.next() ? count.value(0).toInt(&ok) : 0;
            if (!ok || n <= 0)
                continue;
            trace.exec();
            // Must be read straight after the insert, before another insert on this connection
            // changes it. The frames and the error both get this value, which is what ties them
            // together.
            const qint64 strace_id = trace.last_insert_id();
            frames.bind(QStringLiteral(":error_id"), error_id).exec();
            while (frames.next())
                frame_update.bind(QStringLiteral(":strace_id"), strace_id).bind(QStringLiteral(":id"), frames.value(0)).exec();
            error_update.bind(QStringLiteral(":strace_id"), strace_id).bind(QStringLiteral(":id"), error_id).exec();
        }
        // Reached only when the loop went through all errors; an exception in between leaves the
        // block without a commit.
        transaction.commit();
    }
    // The index goes first because SQLite refuses to drop a column that an index still uses. By
    // now strace_id carries the link, so error_id is no longer needed.
    exec_all(connection, {"DROP INDEX IF EXISTS idx_kite_stacktrace_frames_error",
                          "ALTER TABLE kite_stacktrace_frames DROP COLUMN error_id"});
}

// Gives SQL queries a status and flags, and turns the stored POST data into Base64. The two
// conversions run in separate transactions, each going over a whole table by row id.
void Schema::upgrade_1_1(VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Kite historical data database schema from version 1.1 to version 1.2");
    require_sqlite(connection, "1.1");
    VLOG(VLogger::Info, "Adding the kite_sql_queries.status column");
    // SQLite adds a NOT NULL column to a table only with a default that is not NULL, hence the -1.
    // It is a passing value for the stored rows: the loop below replaces it in every one of them.
    // `flags` may be NULL and stays so for old queries.
    exec_all(connection, {"ALTER TABLE kite_sql_queries ADD COLUMN status INTEGER DEFAULT -1 NOT NULL",
                          "ALTER TABLE kite_sql_queries ADD COLUMN flags INTEGER DEFAULT NULL"});

    VLOG(VLogger::Info, "Populating the kite_sql_queries.status column");
    {
        VDb::Connection::Transaction transaction(connection);
        VDb::Query rows(connection);
        rows.exec(QStringLiteral("SELECT id,error FROM kite_sql_queries"));
        VDb::Query update(connection);
        update.prepare(QStringLiteral("UPDATE kite_sql_queries SET status=:status WHERE id=:id"));
        while (rows.next()) {
            // The status is derived from the error text, the one trace of the outcome that old
            // rows have. A NULL and an empty text both read as an empty string and give 0; a text
            // such as "no such table" gives 1.
            const int status = rows.value(1).toString().isEmpty() ? 0 : 1;
            update.bind(QStringLiteral(":status"), status).bind(QStringLiteral(":id"), rows.value(0)).exec();
        }
        transaction.commit();
    }

    VLOG(VLogger::Info, "Base64-encoding the kite_requests.raw_post_data column");
    {
        // All rows are encoded in one transaction, because encoded and plain values look alike in
        // the column: after a conversion stopped half-way, nothing would tell which rows were
        // done, and a second run would encode some of them twice.
        VDb::Connection::Transaction transaction(connection);
        VDb::Query rows(connection);
        rows.exec(QStringLiteral("SELECT id,raw_post_data FROM kite_requests"));
        VDb::Query update(connection);
        update.prepare(QStringLiteral("UPDATE kite_requests SET raw_post_data=:data WHERE id=:id"));
        while (rows.next()) {
            const QVariant data = rows.value(1);
            // NULL means that a request has no POST data, and it must stay NULL. Encoding it would
            // give an empty text, which reads as data that was present but empty.
            if (data.isNull())
                continue;
            // Works on the bytes, so binary data survives in a text column. The POST data "a=1",
            // for example, becomes "YT0x". The result is plain ASCII, which fromLatin1 takes over
            // without loss. Code that reads the column has to decode it.
            update.bind(QStringLiteral(":data"), QString::fromLatin1(data.toByteArray().toBase64()))
                .bind(QStringLiteral(":id"), rows.value(0))
                .exec();
        }
        transaction.commit();
    }
}

// Changes no table: the step only checks the engine, and upgrade() then stores 1.3. It has to stay
// in the chain, since a database at 1.2 has no other way to the later versions.
void Schema::upgrade_1_2(VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Kite historical data database schema from version 1.2 to version 1.3");
    require_sqlite(connection, "1.2");
}

// Prepares a SQLite database for the index names of today's schema and makes the node names text.
// It creates no index itself: between this step and the last init() of create() the tables are
// without those indexes.
void Schema::upgrade_1_3(VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Kite historical data database schema from version 1.3 to version 2.0");
    require_sqlite(connection, "1.3");
    // SQLite keeps a type with each value, and a blob never equals a text, even with the same
    // bytes. A node name stored as a blob would not be found by a look-up with a text, and the
    // node would be stored a second time. The old indexes are dropped because k_init_indexes uses
    // other names: IF NOT EXISTS goes by the name, so the old ones would stay beside the new and
    // slow down each insert.
    exec_all(connection, {"UPDATE kite_nodes SET name = CAST(name AS TEXT) WHERE typeof(name) != 'text'",
                          "DROP INDEX IF EXISTS idx_kite_requests_request_id",
                          "DROP INDEX IF EXISTS idx_kite_requests_target_id",
                          "DROP INDEX IF EXISTS idx_kite_targets_hash",
                          "DROP INDEX IF EXISTS idx_kite_nodes_name",
                          "DROP INDEX IF EXISTS idx_kite_function_stats_request",
                          "DROP INDEX IF EXISTS idx_kite_stacktrace_frames_strace",
                          "DROP INDEX IF EXISTS idx_kite_stacktrace_args_frame",
                          "DROP INDEX IF EXISTS idx_kite_errors_request",
                          "DROP INDEX IF EXISTS idx_kite_user_data_request",
                          "DROP INDEX IF EXISTS idx_kite_request_headers_request",
                          "DROP INDEX IF EXISTS idx_kite_response_headers_request",
                          "DROP INDEX IF EXISTS idx_kite_superglobals_request",
                          "DROP INDEX IF EXISTS idx_kite_superglobal_values_superglobal",
                          "DROP INDEX IF EXISTS idx_kite_job_queue_jobs_request_id"});
}

// The first step open to every engine, so its statements use {prefix} and the other placeholders
// and pass the handler's variables along, unlike the 1.x steps with their fixed names. On MySQL it
// sets the type of the long text columns; on all engines it puts the index on
// stacktrace_args.frame_id in place.
void Schema::upgrade_2_0(VDb::Connection& connection)
{
    VLOG(VLogger::Notice, "Upgrading Orrery Kite historical data database schema from version 2.0 to version 2.1");
    VDb::Query query(connection);
    if (connection.type() == VDb::Type::Mysql) {
        // These pairs of table and column are the ones that k_init_tables declares as
        // {mediumtext}. CREATE TABLE IF NOT EXISTS does not touch a table that is there, so the
        // type has to be set column by column.
        static const char* const columns[][2] = {
            {"targets", "url"},
            {"requests", "raw_post_data"},
            {"requests", "response_body"},
            {"stacktrace_args", "string_value"},
            {"stacktrace_args", "json_value"},
            {"errors", "message"},
            {"user_data", "data"},
            {"request_headers", "header"},
            {"response_headers", "header"},
            {"superglobal_values", "string_value"},
            {"superglobal_values", "json_value"},
            {"superglobal_values", "old_string_value"},
            {"superglobal_values", "old_json_value"},
            {"sql_queries", "sql_query"},
            {"sql_queries", "error"},
        };
        // Two rounds of replacement: arg() puts in the table and column, then the handler's
        // variables fill the braces. The pair errors and message gives "ALTER TABLE
        // {prefix}_errors MODIFY COLUMN message {mediumtext}" after the first round. MySQL commits
        // each ALTER TABLE by itself, so no transaction could hold them together; a repeated run
        // sets the same types again.
        for (const auto& c : columns)
            query.exec(QStringLiteral("ALTER TABLE {prefix}_%1 MODIFY COLUMN %2 {mediumtext}")
                           .arg(QLatin1String(c[0]), QLatin1String(c[1])),
                       connection.handler()->vars());
        // MySQL's index names belong to a table, so the statement has to say which: here
        // stacktrace_frames, where an index of this name may exist although it is meant for
        // stacktrace_args. The policy lets the step go on when there is no such index.
        query.exec(QStringLiteral("DROP INDEX {prefix}_stacktrace_args_frame_idx ON {prefix}_stacktrace_frames"),
                   connection.handler()->vars(), VDb::ExecPolicy::IgnoreCantDropFieldOrKey);
    } else {
        // On SQLite and PostgreSQL an index name is unique across the tables of a schema, so no
        // table is named. The drop has to come before the creation below: with an index of this
        // name on another table, IF NOT EXISTS would find the name taken and skip the new one
        // without an error.
        query.exec(QStringLiteral("DROP INDEX IF EXISTS {prefix}_stacktrace_args_frame_idx"), connection.handler()->vars());
    }
    // The index serves the look-up of a frame's arguments, and the deletion of them by frame. An
    // index of this name already on the right table is accepted, by the placeholder or by the
    // policy for duplicate names. The last init() in create() asks for the same index again under
    // key 16 and finds it there.
    query.exec(QStringLiteral("CREATE INDEX {if not exists} {prefix}_stacktrace_args_frame_idx ON {prefix}_stacktrace_args(frame_id)"),
               connection.handler()->vars(), VDb::ExecPolicy::IgnoreDupKeyName);
}

} // namespace KiteDB
