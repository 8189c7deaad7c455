/*
 * Holds the SQL of the monitoring store as two tables of name and text pairs: one creates the
 * tables and indexes, the other stores, looks up, deletes and reads back their rows. Each table
 * ends with a pair of null pointers, which marks its end, so new entries go before that pair. The
 * texts are templates: words in braces, such as {prefix} or {serial}, are not SQL and must be
 * replaced before a statement is run, while names after a colon are parameters to bind. A column
 * changed in the first table has to be followed through the statements of the second that name it.
 */
#include "ox_monitor_statements.h"

namespace Monitor::Statements {

// The entries must run in this order, because a foreign key needs its parent table first: targets
// and nodes, then requests, then what refers to them. Entry 06 must also precede 07 and 15, whose
// keys point at requests.request_id rather than at the primary key, and such a column has to be
// unique. Targets have a plain index on url_hash, so two URLs with the same hash can both be
// stored, whereas a node name exists once. IF NOT EXISTS leaves an existing table as it is, so a
// column added to a text here does not reach older databases.
const VDb::NamedStatement init_tables[] = {
    {"01", "CREATE TABLE IF NOT EXISTS {prefix}_targets ("
           "id {serial}, "
           "url_hash VARCHAR(255) NOT NULL, "
           "url {mediumtext} NOT NULL)"},
    {"02", "CREATE INDEX {if not exists} {prefix}_targets_url_hash_idx ON {prefix}_targets (url_hash)"},
    {"03", "CREATE TABLE IF NOT EXISTS {prefix}_nodes ("
           "id {serial}, "
           "name VARCHAR(255) NOT NULL)"},
    {"04", "CREATE UNIQUE INDEX {if not exists} {prefix}_nodes_name_idx ON {prefix}_nodes (name)"},
    {"05", "CREATE TABLE IF NOT EXISTS {prefix}_requests ("
           "id {serial}, "
           "request_id INTEGER NOT NULL, "
           "php_major_version INTEGER, "
           "php_minor_version INTEGER, "
           "php_release INTEGER, "
           "time_usec {bigint} NOT NULL, "
           "method VARCHAR(16), "
           "target_id {bigint} NOT NULL, "
           "node_id {bigint} NOT NULL, "
           "pid INTEGER, "
           "traceparent VARCHAR(255), "
           "CONSTRAINT {prefix}_requests_target_fk FOREIGN KEY(target_id) REFERENCES {prefix}_targets(id), "
           "CONSTRAINT {prefix}_requests_node_fk FOREIGN KEY(node_id) REFERENCES {prefix}_nodes(id))"},
    {"06", "CREATE UNIQUE INDEX {if not exists} {prefix}_requests_request_idx ON {prefix}_requests (request_id)"},
    {"07", "CREATE TABLE IF NOT EXISTS {prefix}_superglobals ("
           "id {serial}, "
           "request_id INTEGER NOT NULL, "
           "name VARCHAR(255) NOT NULL, "
           "CONSTRAINT {prefix}_superglobals_request_fk FOREIGN KEY(request_id) "
           "REFERENCES {prefix}_requests(request_id))"},
    {"08", "CREATE INDEX {if not exists} {prefix}_superglobals_request_idx ON {prefix}_superglobals (request_id)"},
    {"09", "CREATE TABLE IF NOT EXISTS {prefix}_superglobal_values ("
           "id {serial}, "
           "superglobal_id {bigint} NOT NULL, "
           "{value_key} VARCHAR(255) NOT NULL, "
           "string_value {mediumtext}, "
           "bool_value {boolean}, "
           "int_value {bigint}, "
           "double_value {double}, "
           "json_value {mediumtext}, "
           "CONSTRAINT {prefix}_superglobal_values_superglobal_fk FOREIGN KEY(superglobal_id) "
           "REFERENCES {prefix}_superglobals(id))"},
    {"10", "CREATE INDEX {if not exists} {prefix}_superglobal_values_superglobal_idx "
           "ON {prefix}_superglobal_values (superglobal_id)"},
    {"11", "CREATE TABLE IF NOT EXISTS {prefix}_issues ("
           "id {serial}, "
           "agg_key VARCHAR(255), "
           "rule_name VARCHAR(255) NOT NULL, "
           "event_type INTEGER NOT NULL, "
           "severity INTEGER NOT NULL, "
           "first_time_usec {bigint} NOT NULL, "
           "last_time_usec {bigint} NOT NULL, "
           "count INTEGER NOT NULL)"},
    {"12", "CREATE INDEX {if not exists} {prefix}_issues_agg_key_idx ON {prefix}_issues (agg_key)"},
    {"13", "CREATE INDEX {if not exists} {prefix}_issues_last_time_usec_idx ON {prefix}_issues (last_time_usec)"},
    {"14", "CREATE INDEX {if not exists} {prefix}_issues_rule_name_idx ON {prefix}_issues (rule_name)"},
    {"15", "CREATE TABLE IF NOT EXISTS {prefix}_events ("
           "id {serial}, "
           "request_id INTEGER, "
           "issue_id {bigint} NOT NULL, "
           "time_usec {bigint} NOT NULL, "
           "codetrace_status INTEGER NOT NULL, "
           "codetrace TEXT, "
           "CONSTRAINT {prefix}_events_issue_fk FOREIGN KEY(issue_id) REFERENCES {prefix}_issues(id), "
           "CONSTRAINT {prefix}_events_request_fk FOREIGN KEY(request_id) REFERENCES {prefix}_requests(request_id))"},
    {"16", "CREATE INDEX {if not exists} {prefix}_events_issue_idx ON {prefix}_events (issue_id)"},
    {"17", "CREATE INDEX {if not exists} {prefix}_events_request_idx ON {prefix}_events (request_id)"},
    {"18", "CREATE TABLE IF NOT EXISTS {prefix}_stacktrace_frames ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "frame_id INTEGER NOT NULL, "
           "function_name TEXT, "
           "file_name TEXT, "
           "line_no INTEGER, "
           "CONSTRAINT {prefix}_stacktrace_frames_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id))"},
    {"19", "CREATE INDEX {if not exists} {prefix}_stacktrace_frames_event_idx ON {prefix}_stacktrace_frames (event_id)"},
    {"20", "CREATE TABLE IF NOT EXISTS {prefix}_functions ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "function_name TEXT NOT NULL, "
           "file_name TEXT, "
           "line_no INTEGER)"},
    {"21", "CREATE INDEX {if not exists} {prefix}_functions_event_idx ON {prefix}_functions (event_id)"},
    {"22", "CREATE TABLE IF NOT EXISTS {prefix}_function_args ("
           "id {serial}, "
           "function_id {bigint} NOT NULL, "
           "string_value {mediumtext} NULL, "
           "bool_value {boolean} NULL, "
           "int_value {bigint} NULL, "
           "double_value {double} NULL, "
           "json_value {mediumtext} NULL, "
           "CONSTRAINT {prefix}_function_args_function_fk FOREIGN KEY(function_id) REFERENCES {prefix}_functions(id))"},
    {"23", "CREATE INDEX {if not exists} {prefix}_function_args_function_idx ON {prefix}_function_args (function_id)"},
    {"24", "CREATE TABLE IF NOT EXISTS {prefix}_php_errors ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "error_type INTEGER NOT NULL, "
           "error_type_str VARCHAR(255) NOT NULL, "
           "file_name TEXT, "
           "line_no INTEGER, "
           "message {mediumtext}, "
           "CONSTRAINT {prefix}_php_errors_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id))"},
    {"25", "CREATE INDEX {if not exists} {prefix}_php_errors_event_idx ON {prefix}_php_errors (event_id)"},
    {"26", "CREATE TABLE IF NOT EXISTS {prefix}_custom_events ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "type TEXT, "
           "text {mediumtext}, "
           "string_user_data {mediumtext} NULL, "
           "bool_user_data {boolean} NULL, "
           "int_user_data {bigint} NULL, "
           "double_user_data {double} NULL, "
           "json_user_data {mediumtext} NULL, "
           "CONSTRAINT {prefix}_custom_events_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id))"},
    {"27", "CREATE INDEX {if not exists} {prefix}_custom_events_event_idx ON {prefix}_custom_events (event_id)"},
    {"28", "CREATE TABLE IF NOT EXISTS {prefix}_jobqueue_events ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "task_id {bigint} NOT NULL, "
           "job_id {bigint} NOT NULL, "
           "job_name TEXT, "
           "queue_id {bigint} NOT NULL, "
           "queue_name TEXT NOT NULL, "
           "job_type INTEGER NOT NULL, "
           "target_id {bigint} NOT NULL, "
           "status INTEGER, "
           "reason TEXT, "
           "CONSTRAINT {prefix}_jobqueue_events_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id), "
           "CONSTRAINT {prefix}_jobqueue_events_target_fk FOREIGN KEY(target_id) REFERENCES {prefix}_targets(id))"},
    {"29", "CREATE INDEX {if not exists} {prefix}_jobqueue_events_event_idx ON {prefix}_jobqueue_events (event_id)"},
    {"30", "CREATE TABLE IF NOT EXISTS {prefix}_event_data ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "string_value {mediumtext} NULL, "
           "bool_value {boolean} NULL, "
           "int_value {bigint} NULL, "
           "double_value {double} NULL, "
           "json_value {mediumtext} NULL, "
           "CONSTRAINT {prefix}_event_data_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id))"},
    {"31", "CREATE INDEX {if not exists} {prefix}_data_event_idx ON {prefix}_event_data (event_id)"},
    {"32", "CREATE TABLE IF NOT EXISTS {prefix}_actions ("
           "id {serial}, "
           "event_id {bigint} NOT NULL, "
           "url {mediumtext}, "
           "email TEXT, "
           "status TEXT, "
           "CONSTRAINT {prefix}_actions_event_fk FOREIGN KEY(event_id) REFERENCES {prefix}_events(id))"},
    {"33", "CREATE INDEX {if not exists} {prefix}_actions_event_idx ON {prefix}_actions (event_id)"},
    // Answers the newest stored or processed code trace of an issue directly; made at every start,
    // so that older databases get it too.
    {"34", "CREATE INDEX {if not exists} {prefix}_events_issue_codetrace_idx ON {prefix}_events (issue_id, "
           "codetrace_status, id)"},
    {nullptr, nullptr},
};

// The column list of the event lists of the `mon` namespace.
#define MON_EVENT_COLUMNS                                                                                            \
    "SELECT e.id AS event_id, e.issue_id AS issue_id, e.request_id AS request_id, e.time_usec AS time_usec, "       \
    "i.rule_name AS rule_name, i.severity AS severity FROM {prefix}_events e "                                      \
    "INNER JOIN {prefix}_issues i ON i.id=e.issue_id "

// Deletion goes from child to parent or the foreign keys refuse it: function arguments before
// functions, an event's detail rows before the event, events before their issue, superglobal
// values before superglobals before the request. The unused-row deletes use NOT IN, which works
// because target_id and node_id are NOT NULL; one NULL in a subquery would make them match
// nothing. update-issue-time-and-count writes an absolute count, but add-issue-time-and-count
// adds: count 5 at time 500 with :cnt 2 and :time_usec 400 becomes 7, still at 500. MAX over no
// rows yields NULL, as for an issue without events, and last_time_usec does not accept that.
const VDb::NamedStatement monitoring[] = {
    // Storing.
    // {for share} makes the look-ups wait for a cleanup that deletes the row until it commits.
    {"get-target-id-for-hash", "SELECT id, url FROM {prefix}_targets WHERE url_hash=:hash{for share}"},
    {"store-target", "INSERT INTO {prefix}_targets (url_hash, url) VALUES (:hash, :url){returning id}"},
    {"get-node-id-for-name", "SELECT id FROM {prefix}_nodes WHERE name=:name{for share}"},
    {"store-node", "INSERT INTO {prefix}_nodes (name) VALUES (:name){returning id}"},
    {"store-request",
     "INSERT INTO {prefix}_requests (request_id, php_major_version, php_minor_version, php_release, time_usec, "
     "method, target_id, node_id, pid, traceparent) VALUES (:request_id, :php_major_version, :php_minor_version, "
     ":php_release, :time_usec, :method, :target_id, :node_id, :pid, :traceparent)"},
    {"store-superglobal",
     "INSERT INTO {prefix}_superglobals (request_id, name) VALUES (:request_id, :name){returning id}"},
    {"store-superglobal-value",
     "INSERT INTO {prefix}_superglobal_values (superglobal_id, {value_key}, bool_value, string_value, int_value, "
     "double_value, json_value) VALUES (:superglobal_id, :key, :bool_value, :string_value, :int_value, "
     ":double_value, :json_value)"},
    {"get-issue-id-and-cnt-for-agg-key",
     "SELECT id, count FROM {prefix}_issues WHERE agg_key = :agg_key AND last_time_usec >= :time_usec"},
    {"store-issue",
     "INSERT INTO {prefix}_issues (agg_key, rule_name, event_type, severity, first_time_usec, last_time_usec, "
     "count) VALUES (:agg_key, :rule_name, :event_type, :severity, :time_usec, :time_usec, :cnt){returning id}"},
    {"update-issue-time-and-count",
     "UPDATE {prefix}_issues SET last_time_usec=:time_usec, count=:cnt WHERE id=:issue_id;"},
    // For storage threads that count the same issue side by side.
    {"add-issue-time-and-count",
     "UPDATE {prefix}_issues SET count=count+:cnt, last_time_usec=CASE WHEN last_time_usec > :time_usec THEN "
     "last_time_usec ELSE :time_usec END WHERE id=:issue_id"},
    {"store-event",
     "INSERT INTO {prefix}_events (request_id, issue_id, time_usec, codetrace_status) VALUES (:request_id, "
     ":issue_id, :time_usec, :codetrace_status){returning id}"},
    {"store-stacktrace-frame",
     "INSERT INTO {prefix}_stacktrace_frames (event_id, frame_id, function_name, file_name, line_no) VALUES "
     "(:event_id, :frame_id, :function_name, :file_name, :line_no)"},
    {"store-function",
     "INSERT INTO {prefix}_functions (event_id, function_name, file_name, line_no) VALUES (:event_id, "
     ":function_name, :file_name, :line_no){returning id}"},
    {"store-function-arg",
     "INSERT INTO {prefix}_function_args (function_id, string_value, bool_value, int_value, double_value, "
     "json_value) VALUES (:function_id, :string_value, :bool_value, :int_value, :double_value, :json_value)"},
    {"store-php-error",
     "INSERT INTO {prefix}_php_errors (event_id, error_type, error_type_str, file_name, line_no, message) VALUES "
     "(:event_id, :error_type, :error_type_str, :file_name, :line_no, :message)"},
    {"store-custom-event",
     "INSERT INTO {prefix}_custom_events (event_id, type, text, string_user_data, bool_user_data, int_user_data, "
     "double_user_data, json_user_data) VALUES (:event_id, :type, :text, :string_value, :bool_value, :int_value, "
     ":double_value, :json_value)"},
    {"store-event-int-data", "INSERT INTO {prefix}_event_data (event_id, int_value) VALUES (:event_id, :value)"},
    {"store-event-double-data",
     "INSERT INTO {prefix}_event_data (event_id, double_value) VALUES (:event_id, :value)"},
    {"store-jobqueue-event",
     "INSERT INTO {prefix}_jobqueue_events (event_id, task_id, job_id, queue_id, queue_name, job_type, target_id, "
     "job_name, status, reason) VALUES (:event_id, :task_id, :job_id, :queue_id, :queue_name, :job_type, "
     ":target_id, :job_name, :status, :reason)"},
    {"store-action",
     "INSERT INTO {prefix}_actions (event_id, url, email) VALUES (:event_id, :url, :email){returning id}"},
    {"update-action-status", "UPDATE {prefix}_actions SET status=:status WHERE id=:action_id"},

    // Code-trace status and job-queue lookups.
    {"get-issue-ids-for-request",
     "SELECT i.id AS id FROM {prefix}_issues i INNER JOIN {prefix}_events e ON e.issue_id=i.id AND "
     "request_id=:request_id"},
    {"update-event-codetrace-status",
     "UPDATE {prefix}_events SET codetrace_status=:status WHERE request_id=:request_id"},
    // The same for many requests at a storage thread's batch end; {requests} lists their placeholders.
    {"get-issue-ids-for-requests",
     "SELECT DISTINCT issue_id FROM {prefix}_events WHERE request_id IN ({requests})"},
    {"update-codetrace-status-of-requests",
     "UPDATE {prefix}_events SET codetrace_status=:status WHERE request_id IN ({requests})"},
    {"get-last-code-trace-id-for-issue",
     // Two look-ups in the issue-and-status index instead of a walk over the events.
     "SELECT request_id FROM {prefix}_events WHERE id=(SELECT MAX(m.id) FROM (SELECT MAX(id) AS id FROM "
     "{prefix}_events WHERE issue_id=:issue_id AND codetrace_status=:stored UNION ALL SELECT MAX(id) AS id FROM "
     "{prefix}_events WHERE issue_id=:issue_id AND codetrace_status=:processed) m)"},
    {"get-last-jobqueue-event-for-issue",
     "SELECT task_id, job_id, queue_id FROM {prefix}_events e INNER JOIN {prefix}_jobqueue_events je ON "
     "je.event_id=e.id WHERE issue_id=:issue_id ORDER BY e.id DESC LIMIT 1"},
    {"get-jobqueue-event",
     "SELECT task_id, job_id, queue_id FROM {prefix}_events e INNER JOIN {prefix}_jobqueue_events je ON "
     "je.event_id=e.id WHERE e.id=:event_id"},

    // Cleanup and deletion.
    {"get-issues-older-than-time",
     "SELECT id FROM {prefix}_issues WHERE last_time_usec < :time_usec ORDER BY id ASC LIMIT :cnt"},
    {"has-issue", "SELECT TRUE FROM {prefix}_issues WHERE id=:issue_id"},
    {"has-event", "SELECT TRUE FROM {prefix}_events WHERE id=:event_id"},
    {"get-event-ids-for-issue", "SELECT id FROM {prefix}_events WHERE issue_id=:issue_id"},
    {"delete-issue", "DELETE FROM {prefix}_issues WHERE id=:issue_id"},
    {"get-issue-and-request-for-event", "SELECT issue_id, request_id FROM {prefix}_events WHERE id=:event_id"},
    {"delete-actions-for-event", "DELETE FROM {prefix}_actions WHERE event_id=:event_id"},
    {"delete-custom-events-for-event", "DELETE FROM {prefix}_custom_events WHERE event_id=:event_id"},
    {"delete-jobqueue-events-for-event", "DELETE FROM {prefix}_jobqueue_events WHERE event_id=:event_id"},
    {"delete-event-data-for-event", "DELETE FROM {prefix}_event_data WHERE event_id=:event_id"},
    {"delete-php-errors-for-event", "DELETE FROM {prefix}_php_errors WHERE event_id=:event_id"},
    {"get-function-ids-for-event", "SELECT id FROM {prefix}_functions WHERE event_id=:event_id"},
    {"delete-function-args-for-function", "DELETE FROM {prefix}_function_args WHERE function_id=:function_id"},
    {"delete-functions-for-event", "DELETE FROM {prefix}_functions WHERE event_id=:event_id"},
    {"delete-stacktrace-frames-for-event", "DELETE FROM {prefix}_stacktrace_frames WHERE event_id=:event_id"},
    {"delete-event", "DELETE FROM {prefix}_events WHERE id=:event_id"},
    {"count-events-for-request", "SELECT COUNT(*) FROM {prefix}_events WHERE request_id=:request_id"},
    {"get-event-count-and-last-time-for-issue",
     "SELECT COUNT(*), MAX(time_usec) FROM {prefix}_events WHERE issue_id=:issue_id"},
    {"update-issue-count-and-time",
     "UPDATE {prefix}_issues SET count=:cnt, last_time_usec=:time_usec WHERE id=:issue_id"},
    {"get-superglobal-ids-for-request", "SELECT id FROM {prefix}_superglobals WHERE request_id=:request_id"},
    {"delete-superglobal-values-for-superglobal",
     "DELETE FROM {prefix}_superglobal_values WHERE superglobal_id=:superglobal_id"},
    {"delete-superglobals-for-request", "DELETE FROM {prefix}_superglobals WHERE request_id=:request_id"},
    {"delete-request", "DELETE FROM {prefix}_requests WHERE request_id=:request_id"},
    // For the start of whatever hands out request ids (the unique index answers it).
    {"get-highest-request-id",
     "SELECT MAX(request_id) FROM {prefix}_requests WHERE request_id BETWEEN :from AND :to"},
    // {keep} is the cleanup's per-call clause that spares the rows an open batch refers to.
    {"delete-unused-targets",
     "DELETE FROM {prefix}_targets WHERE id NOT IN (SELECT target_id FROM {prefix}_requests) AND id NOT IN "
     "(SELECT target_id FROM {prefix}_jobqueue_events){keep}"},
    {"delete-unused-nodes", "DELETE FROM {prefix}_nodes WHERE id NOT IN (SELECT node_id FROM {prefix}_requests){keep}"},

    // Reading back for the `mon` namespace; {filter} is its per-call filter clause.
    {"get-issue",
     "SELECT rule_name, last_time_usec, severity, count, event_type FROM {prefix}_issues WHERE id=:issue_id"},
    {"get-last-issues",
     "SELECT id, rule_name, last_time_usec, severity, count, event_type FROM {prefix}_issues i {filter} ORDER BY "
     "i.id DESC LIMIT :cnt"},
    {"get-last-issues-for-request",
     // Each issue once, however many events of the request it has.
     "SELECT i.id AS id, rule_name, last_time_usec, severity, count, event_type FROM {prefix}_issues i INNER JOIN (SELECT "
     "DISTINCT issue_id FROM {prefix}_events WHERE request_id=:request_id) e ON e.issue_id=i.id {filter} ORDER BY "
     "i.id DESC LIMIT :cnt"},
    {"get-events-for-issue", MON_EVENT_COLUMNS "WHERE e.issue_id=:issue_id ORDER BY e.id DESC LIMIT :cnt"},
    {"get-events-for-request", MON_EVENT_COLUMNS "WHERE e.request_id=:request_id ORDER BY e.id DESC LIMIT :cnt"},
    {"get-events-for-issue-and-request",
     MON_EVENT_COLUMNS "WHERE e.issue_id=:issue_id AND e.request_id=:request_id ORDER BY e.id DESC LIMIT :cnt"},
    {"get-event-type-for-issue", "SELECT event_type FROM {prefix}_issues WHERE id=:issue_id"},
    {"get-issue-request-and-event-type-for-event",
     "SELECT issue_id, request_id, i.event_type AS event_type FROM {prefix}_events e INNER JOIN {prefix}_issues i "
     "ON i.id=e.issue_id WHERE e.id=:event_id"},
    {"get-issue-common-data",
     "SELECT rule_name, event_type, severity, first_time_usec, last_time_usec, count, e.id AS event_id, "
     "e.request_id AS request_id FROM {prefix}_issues i INNER JOIN {prefix}_events e ON e.issue_id=i.id WHERE "
     "i.id=:issue_id ORDER BY e.id DESC LIMIT 1"},
    {"get-event-common-data",
     "SELECT request_id, issue_id, time_usec, i.rule_name AS rule_name, i.event_type AS event_type, i.severity AS "
     "severity FROM {prefix}_events e INNER JOIN {prefix}_issues i ON i.id=e.issue_id WHERE e.id=:event_id"},
    {"get-event-action-data", "SELECT url, email, status FROM {prefix}_actions WHERE event_id=:event_id"},
    {"get-request-data",
     "SELECT php_major_version, php_minor_version, php_release, pid, t.url AS url, n.name AS node_name FROM "
     "{prefix}_requests r INNER JOIN {prefix}_targets t ON t.id=r.target_id INNER JOIN {prefix}_nodes n ON "
     "n.id=r.node_id WHERE request_id=:request_id"},
    {"get-superglobals-for-request", "SELECT id, name FROM {prefix}_superglobals WHERE request_id=:request_id"},
    {"get-superglobal-values",
     "SELECT {value_key} AS value_key, string_value, bool_value, int_value, double_value, json_value FROM "
     "{prefix}_superglobal_values WHERE superglobal_id=:superglobal_id"},
    {"get-event-function",
     "SELECT id, function_name, file_name, line_no FROM {prefix}_functions WHERE event_id=:event_id"},
    {"get-function-args",
     "SELECT string_value, bool_value, int_value, double_value, json_value FROM {prefix}_function_args WHERE "
     "function_id=:function_id"},
    {"get-stacktrace",
     "SELECT frame_id, function_name, file_name, line_no FROM {prefix}_stacktrace_frames WHERE event_id=:event_id "
     "ORDER BY frame_id"},
    {"get-php-error",
     "SELECT message, error_type, error_type_str, file_name, line_no FROM {prefix}_php_errors WHERE "
     "event_id=:event_id"},
    {"get-custom-event-data",
     "SELECT type, text, string_user_data, bool_user_data, int_user_data, double_user_data, json_user_data FROM "
     "{prefix}_custom_events WHERE event_id=:event_id"},
    {"get-event-data-int", "SELECT int_value FROM {prefix}_event_data WHERE event_id=:event_id"},
    {"get-event-data-double", "SELECT double_value FROM {prefix}_event_data WHERE event_id=:event_id"},
    {"get-jobqueue-event-data",
     "SELECT task_id, job_id, job_name, queue_id, queue_name, job_type, target_id FROM {prefix}_jobqueue_events "
     "WHERE event_id=:event_id"},
    {"get-jobqueue-exec-failure-data", "SELECT status, reason FROM {prefix}_jobqueue_events WHERE event_id=:event_id"},
    {"get-target", "SELECT url FROM {prefix}_targets WHERE id=:target_id"},
    {nullptr, nullptr},
};

#undef MON_EVENT_COLUMNS

} // namespace Monitor::Statements
