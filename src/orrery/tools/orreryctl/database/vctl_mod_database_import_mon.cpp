/*
 * Describes how monitoring issues, events and their details are loaded into the target database.
 * The work is done by ImportBase from the tables below, with no import code of its own here. Ids
 * form a chain: an event names its issue, the detail rows name their event, and function arguments
 * name a function of that event. Each parent therefore has to be read before its children. Job
 * queue ids are the exception, as they are looked up by column name in another reader's maps.
 */
#include "vctl_mod_database_import_base.h"

namespace OrreryCtl::Database {

namespace {

// Numbers the id maps. The value after .map in monitor_tables and the second member of a reference
// must agree, or rows would be matched against the ids of another table.
enum Map { Targets, Nodes, Superglobals, Issues, Events, Functions };

// Positions count from 0, so 7 and 8 are the eighth and ninth fields. Both lie within the first
// ten, so they also hold for the older records of 10 fields.
const ImportReference request_references[] = {
    {7, Targets, nullptr, false, "Monitoring request with unknown target ID {} ignored"},
    {8, Nodes, nullptr, false, "Monitoring request with unknown node ID {} ignored"},
};

// Field 0 is the value's own ID and field 1 the superglobal it belongs to.
const ImportReference superglobal_value_references[] = {
    {1, Superglobals, nullptr, false, "Monitoring superglobal value with unknown superglobal ID {} ignored"},
};

// Field 1 is the request, which is stored without translation, so the issue at position 2 is the
// one reference an event has here.
const ImportReference event_references[] = {
    {2, Issues, nullptr, false, "Monitoring event with unknown issue ID {} ignored"},
};

// Frames belong directly to an event here, unlike in Kite, where they belong to a stack trace. No
// table below refers to a frame, so the frames have no map.
const ImportReference frame_references[] = {
    {1, Events, nullptr, false, "Monitoring stacktrace frame with unknown event ID {} ignored"},
};

// A function also puts its own ID into the Functions map, because its arguments refer to it.
const ImportReference function_references[] = {
    {1, Events, nullptr, false, "Monitoring function with unknown event ID {} ignored"},
};

// Looked up among functions, not events: the link from an argument to its event goes through the
// function.
const ImportReference function_arg_references[] = {
    {1, Functions, nullptr, false, "Monitoring function argument with unknown function ID {} ignored"},
};

// The error's own ID is field 0, and the event that it describes is field 1.
const ImportReference php_error_references[] = {
    {1, Events, nullptr, false, "Monitoring PHP error with unknown event ID {} ignored"},
};

const ImportReference custom_event_references[] = {
    {1, Events, nullptr, false, "Monitoring custom event with unknown event ID {} ignored"},
};

// Task, job and queue ids are the job-queue reader's, asked of it as the rows come.
const ImportReference jobqueue_event_references[] = {
    {1, Events, nullptr, false, "Job Queue monitoring event with unknown event ID {} ignored"},
    {8, Targets, nullptr, false, "Job Queue monitoring event with unknown target ID {} ignored"},
    {2, 0, "task_id", false, "Job Queue monitoring event with unknown task ID {} ignored"},
    {3, 0, "job_id", false, "Job Queue monitoring event with unknown job ID {} ignored"},
    {5, 0, "queue_id", false, "Job Queue monitoring event with unknown queue ID {} ignored"},
};

// Any new table that refers to events needs an entry like this one, and a place ahead of "events"
// in monitor_clear_order.
const ImportReference event_data_references[] = {
    {1, Events, nullptr, false, "Monitoring event data with unknown event ID {} ignored"},
};

const ImportReference action_references[] = {
    {1, Events, nullptr, false, "Monitoring action with unknown event ID {} ignored"},
};

// Requests have no map: rows refer to them by their request_id, stored as it is. An event without
// a request is stored as -1 on SQLite, which is how the plug-in keeps it there. An issue's
// aggregation key is bound as text, as the plug-in binds it when it looks the key up: bytes would
// be a BLOB on SQLite, which never equals a text, and their escaped form on PostgreSQL.
const ImportTable monitor_tables[] = {
    {.table = "targets", .kinds = "itt", .store = "store-target", .map = Targets, .duplicate = "Duplicate target ID {}"},
    {.table = "nodes", .kinds = "it", .store = "store-node", .map = Nodes, .duplicate = "Duplicate node ID {}"},
    {.table = "requests", .kinds = "iiiiiitiiit", .store = "store-request", .references = request_references,
     .older_counts = {10}},
    {.table = "superglobals", .kinds = "iit", .store = "store-superglobal", .map = Superglobals,
     .duplicate = "Duplicate superglobal ID {}"},
    {.table = "superglobal_values", .kinds = "iittbidt", .store = "store-superglobal-value",
     .references = superglobal_value_references},
    {.table = "issues", .kinds = "ittiiiii", .store = "store-issue", .map = Issues, .duplicate = "Duplicate issue ID {}"},
    {.table = "events", .kinds = "iniiit", .store = "store-event", .references = event_references, .map = Events,
     .duplicate = "Duplicate event ID {}"},
    {.table = "stacktrace_frames", .kinds = "iiitti", .store = "store-stacktrace-frame", .references = frame_references},
    {.table = "functions", .kinds = "iitti", .store = "store-function", .references = function_references,
     .map = Functions, .duplicate = "Duplicate function ID {}"},
    {.table = "function_args", .kinds = "iitbidt", .store = "store-function-arg",
     .references = function_arg_references},
    {.table = "php_errors", .kinds = "iiittit", .store = "store-php-error", .references = php_error_references},
    {.table = "custom_events", .kinds = "iitttbidt", .store = "store-custom-event",
     .references = custom_event_references},
    {.table = "jobqueue_events", .kinds = "iiiititiiit", .store = "store-jobqueue-event",
     .references = jobqueue_event_references},
    {.table = "event_data", .kinds = "iitbidt", .store = "store-event-data", .references = event_data_references},
    {.table = "actions", .kinds = "iittt", .store = "store-action", .references = action_references},
};

// Children are emptied before their parents: function_args before functions, the detail tables
// before events, and events before issues. Targets and nodes come last because requests and job
// queue events still refer to them until those are gone.
const char* const monitor_clear_order[] = {
    "actions", "event_data", "jobqueue_events", "custom_events", "php_errors", "function_args", "functions",
    "stacktrace_frames", "events", "issues", "superglobal_values", "superglobals", "requests", "nodes", "targets"};

const ImportLayout monitor_layout{monitor_tables, monitor_clear_order, "Failed to cleanup '{}.{}': {}",
                                  "Unknown table name '{0}'", 6};

} // namespace

ImportMon::ImportMon(ImportFile* file) : ImportBase(file, monitor_database, monitor_layout) {}

} // namespace OrreryCtl::Database
