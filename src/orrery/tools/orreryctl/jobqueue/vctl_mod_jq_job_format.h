#pragma once
// The printers of jobs and their runs that the job commands share: the job list row, the job and
// run detail listings, the history row and their helpers. Every text from the daemon goes through
// the printing helpers; the layout's own line feeds and tabs are the only control characters
// written.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace OrreryCtl::JQ {

// The state of one job add or update run, also read by the details printer.
struct JobFlagState {
    // 0 a job is only printed, 1 add, 2 update.
    uint8_t mode = 0;
    // The job-type parser's value: 0 HTTP, 1 CLI; 4 while no type was given.
    uint8_t job_type = 4;
    // 0 get, 1 post, 2 put; 3 while none was given.
    uint8_t http_method = 3;
    // Set by --timezone; an empty text is a valid value.
    std::optional<QString> timezone;
    // The zone that applies to a cron schedule without its own.
    QString display_timezone;
};

// The listing options of `job list`: a bit set.
enum JobListOption : unsigned {
    LIST_UTC = 1,
    LIST_ALL_QUEUES = 2,
    LIST_SORT_STATUS = 4,
    LIST_SORT_TIME = 8,
};

// By status, by scheduled time, or by both (status first); equal keys keep the daemon's order.
QJsonArray sort_jobs(const QJsonArray& jobs, unsigned options);

// One row of the job table, or its header for an empty object. On a terminal (`columns` given)
// wider than 106 columns the name and queue columns share the extra width, and long names, queue
// names and statuses are cut; elsewhere nothing is cut.
void format_job_row(const QJsonObject& job, bool utc, std::optional<int> columns);

// The "DETAILS:" listing of a job (from the daemon, or built by add and update).
void print_job_details(const QJsonObject& job, const JobFlagState& state, bool utc);
// The "DETAILS:" listing of one run.
void print_run_details(const QJsonObject& run, bool utc);
// One row of a history table ("!" marks a run started now), or its header for an empty object.
// Threshold 105 columns.
void format_history_row(const QJsonObject& run, bool utc, std::optional<int> columns);

// The next three runs of a cron text in a zone after a time, as the details print them; an unknown
// zone, or a schedule without a further run, gives one line that says so.
QStringList next_run_times(const QString& cron, const QString& zone, const QDateTime& after, bool utc);

// "'name' (id: 7)", "'name'", "id: 7" or "<undef>".
QString format_queue_label(const QJsonObject& queue);
// The schedule's own non-empty "timezone" text, else the fallback.
QString schedule_timezone(const QJsonObject& schedule, const QString& fallback);
// One line per member in key order, every line after the first behind three tabs; nested values
// as indented JSON, which ends the line itself; "\n" for an empty object.
QString format_json_map(const QJsonObject& map);
// The text's lines (split at line feeds), every line after the first behind three tabs, each
// ended by a line feed; the lines' own control characters escaped.
QString indent_lines(const QString& text);

} // namespace OrreryCtl::JQ
