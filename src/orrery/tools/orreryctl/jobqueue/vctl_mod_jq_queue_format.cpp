/*
 * Prints queues as table rows and as detail blocks, from JSON objects whose members differ with
 * their source. A row takes its status from queue_status() and its job count from
 * queue_jobs_count(); both try one member first and fall back to another, so daemon answers and
 * export documents share the same columns. The detail block hands "job_defaults" on to
 * print_job_defaults(). No state is kept between calls, so a caller that wants a table header has
 * to ask for it before the rows.
 */
#include "vctl_mod_jq_queue_format.h"

#include "orreryctl_output.h"
#include "orreryctl_text.h"

#include <jq_names.h>

#include <QJsonArray>

namespace OrreryCtl::JQ {

namespace {

// Must equal the width of the name column in ROW of format_queue_row(), or cut names no longer
// line up.
constexpr int NAME_WIDTH = 32;

const char* yes_no(const QJsonValue& value)
{
    return value.toBool() ? "yes" : "no";
}

// Without a type, or with one that is no job type, a job counts as HTTP.
bool is_http_type(const QJsonObject& defaults)
{
    const QJsonValue type = defaults.value(QStringLiteral("type"));
    if (type.isUndefined())
        return true;
    // The bytes stay in a named local because the string_view below only points into them. A type
    // that is not a string gives an empty name.
    const QByteArray name = type.toString().toLatin1();
    const int value = ::JQ::job_type_from_name(std::string_view(name.constData(), size_t(name.size())));
    return value == 0 || value == 4;
}

// "status" wins over "suspended" when both are present. With only "suspended": true the cell reads
// "suspended", with false "running"; with neither member the cell stays blank.
QString queue_status(const QJsonObject& queue)
{
    if (queue.contains(QStringLiteral("status")))
        return json_text(queue.value(QStringLiteral("status")));
    if (queue.contains(QStringLiteral("suspended")))
        return queue.value(QStringLiteral("suspended")).toBool() ? QStringLiteral("suspended") : QStringLiteral("running");
    return QString();
}

// The three helpers look a key up and print nothing when it is absent, so a sparse object gives a
// short block. A member that is present but null is not undefined and still gets its line. Each
// format must hold exactly one placeholder.
void print_job_defaults(const QJsonObject& d)
{
    print_out("\nJOB DEFAULTS:\n");
    const auto text = [&](const char* key, const char* format) {
        const QJsonValue v = d.value(QLatin1String(key));
        if (!v.isUndefined())
            print_to(stdout, format, json_text(v));
    };
    const auto integer = [&](const char* key, const char* format) {
        const QJsonValue v = d.value(QLatin1String(key));
        if (!v.isUndefined())
            print_to(stdout, format, json_to_int64(v));
    };
    const auto yes_no_line = [&](const char* key, const char* format) {
        const QJsonValue v = d.value(QLatin1String(key));
        if (!v.isUndefined())
            print_to(stdout, format, yes_no(v));
    };
    text("type", "\ttype:\t\t{}\n");
    text("priority", "\tpriority:\t{}\n");
    const QJsonValue zone = d.value(QStringLiteral("timezone"));
    if (!zone.isUndefined()) {
        // A timezone that is present but empty is shown as "<inherited>", unlike an absent one,
        // which gets no line.
        const QString id = zone.toString();
        print_out("\ttimezone:\t{}\n", id.isEmpty() ? QStringLiteral("<inherited>") : printable(id));
    }
    integer("timeout", "\ttimeout:\t{} sec\n");
    integer("max_retry_count", "\tmax retries:\t{}\n");
    text("retry_delay_algo", "\tretry algo:\t{}\n");
    integer("retry_delay", "\tretry delay:\t{} sec\n");
    integer("retry_delay_cap", "\tmax delay:\t{} sec\n");
    // HTTP members are left out for other job types even when the object carries them.
    if (is_http_type(d)) {
        text("http_method", "\thttp method:\t{}\n");
        text("http_content_type", "\tcontent type:\t{}\n");
        yes_no_line("validate_ssl", "\tvalidate SSL:\t{}\n");
    }
    yes_no_line("persist", "\tpersist:\t{}\n");
    text("persist_output", "\tpersist output:\t{}\n");
}

} // namespace

void format_queue_row(const QJsonObject& queue)
{
    // The widths are minimums: a job count of 12345 takes five places and pushes the row one
    // column wider. The header passes strings and the rows numbers, so the job column states its
    // right alignment explicitly.
    static constexpr const char* ROW = "{:>10}  {:1}  {:32}  {:10}  {:>4}\n";
    if (queue.isEmpty()) {
        print_to(stdout, ROW, "ID", "D", "name", "status", "jobs");
        return;
    }
    // A queue of an export file keeps no id.
    const QString id = queue.contains(QStringLiteral("jobs")) ? QStringLiteral("-")
                                                              : QString::number(json_to_int64(queue.value(QStringLiteral("id"))));
    const char* marker = queue.value(QStringLiteral("default")).toBool() ? "*" : "";
    // printable() runs before the cut, so the limit applies to the text that is really printed.
    const QString name = cut_text(printable(queue.value(QStringLiteral("name")).toString()), NAME_WIDTH);
    print_to(stdout, ROW, id, marker, name, queue_status(queue), queue_jobs_count(queue));
}

// Each line depends on contains() rather than on the value, so a preview holding just a few
// attributes shows only those. An empty object prints the heading alone.
void print_queue_details(const QJsonObject& queue)
{
    print_out("\nDETAILS:\n");
    if (queue.contains(QStringLiteral("id")))
        print_out("\tid:\t\t{}\n", json_to_int64(queue.value(QStringLiteral("id"))));
    if (queue.contains(QStringLiteral("name")))
        print_out("\tname:\t\t'{}'\n", json_text(queue.value(QStringLiteral("name"))));
    if (queue.contains(QStringLiteral("priority")))
        print_out("\tpriority:\t{}\n", json_text(queue.value(QStringLiteral("priority"))));
    if (queue.contains(QStringLiteral("retry_mode")))
        print_out("\tretry mode:\t{}\n", json_text(queue.value(QStringLiteral("retry_mode"))));
    if (queue.contains(QStringLiteral("status")))
        print_out("\tstatus:\t\t{}\n", json_text(queue.value(QStringLiteral("status"))));
    else if (queue.contains(QStringLiteral("suspended")))
        print_out("\tstatus:\t\tsuspended\n");
    if (queue.contains(QStringLiteral("jobs_count")))
        print_out("\tjobs:\t\t{}\n", json_to_int64(queue.value(QStringLiteral("jobs_count"))));
    if (queue.contains(QStringLiteral("job_defaults")))
        print_job_defaults(queue.value(QStringLiteral("job_defaults")).toObject());
}

// An explicit "jobs_count" is believed over the array: with "jobs_count": 7 and two entries in
// "jobs" the result is 7. A "jobs" member that is no array counts as 0.
int queue_jobs_count(const QJsonObject& queue)
{
    if (queue.contains(QStringLiteral("jobs_count")))
        return json_to_int(queue.value(QStringLiteral("jobs_count")));
    if (queue.contains(QStringLiteral("jobs")))
        return int(queue.value(QStringLiteral("jobs")).toArray().size());
    return 0;
}

} // namespace OrreryCtl::JQ
