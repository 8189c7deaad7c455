#include "vctl_mod_database_import_base.h"

namespace OrreryCtl::Database {

namespace {

enum Map { Queues, Vars, Jobs, Tasks };

const ImportReference value_references[] = {
    {1, Vars, nullptr, false, "Job Queue value with unknown variable ID {} ignored"},
};

const ImportReference job_references[] = {
    {1, Jobs, nullptr, true, "Job Queue job with unknown predecessor job ID {} ignored"},
    {2, Queues, nullptr, false, "Job Queue job with unknown queue ID {} ignored"},
    {20, Vars, nullptr, true, "Job Queue job with unknown body vars ID {} ignored"},
    {21, Vars, nullptr, true, "Job Queue job with unknown env vars ID {} ignored"},
    {22, Vars, nullptr, true, "Job Queue job with unknown arg vars ID {} ignored"},
};

const ImportReference task_references[] = {
    {1, Jobs, nullptr, false, "Job Queue task with unknown job ID {} ignored"},
    {2, Queues, nullptr, false, "Job Queue task with unknown queue ID {} ignored"},
};

// Older layouts lack the last columns: the retry delay algorithm (queues and jobs) and the task
// flags are stored as 0 there, the rest as NULL. Only queues keep their ids when ids are retained;
// a job is stored only after its predecessor, so one that names a later job is left out.
const ImportTable jobqueue_tables[] = {
    {.table = "queues", .kinds = "itiiiiiiiiibbiiiit", .store = "store-queue", .map = Queues,
     .duplicate = "Duplicate queue ID {}", .retainable = true, .older_counts = {14, 17}, .zero_fill = 15},
    {.table = "vars", .kinds = "it", .store = "store-var", .map = Vars, .duplicate = "Duplicate variable ID {}"},
    {.table = "values", .kinds = "iittbidt", .store = "store-value", .references = value_references},
    {.table = "jobs", .kinds = "iiiiiitittiiiiitbbiiiiiiitt", .store = "store-job", .references = job_references,
     .map = Jobs, .duplicate = "Duplicate job ID {}", .older_counts = {23, 26}, .zero_fill = 23},
    {.table = "tasks", .kinds = "iiiiitttttiiiiitiii", .store = "store-task", .references = task_references,
     .map = Tasks, .duplicate = "Duplicate task ID {}", .older_counts = {16}, .zero_fill = 16},
};

const char* const jobqueue_clear_order[] = {"tasks", "jobs", "values", "vars", "queues"};

const ImportLayout jobqueue_layout{jobqueue_tables, jobqueue_clear_order, "Failed to cleanup '{}.{}': {}",
                                   "Unknown table '{0}'", 4};

} // namespace

ImportJq::ImportJq(ImportFile* file) : ImportBase(file, jobqueue_database, jobqueue_layout) {}

QVariant ImportJq::mapped_id(const QString& column, qint64 id) const
{
    // Variable sets are the job queue's own.
    if (column == QLatin1StringView("queue_id"))
        return map_lookup(Queues, id);
    if (column == QLatin1StringView("job_id"))
        return map_lookup(Jobs, id);
    if (column == QLatin1StringView("task_id"))
        return map_lookup(Tasks, id);
    return QVariant();
}

} // namespace OrreryCtl::Database
