/*
 * Turns the JSON objects of issues and events into terminal text. The row and details functions
 * build a std::string, and their print counterparts write it to stdout in one call. The details
 * are put together from section helpers that append to one shared string, so the order of the
 * calls is the order on the screen. Values of unknown shape go through three mutually recursive
 * JSON functions, whose depth argument sets the indentation.
 */
#include "vctl_mod_mon_format.h"

#include "orreryctl_console.h"
#include "orreryctl_text.h"

#include <jq_names.h>
#include <mon_names.h>

#include <VLogger.h>

#include <QDateTime>

#include <cstdio>
#include <iterator>

namespace OrreryCtl::Mon {

namespace {

using Out = std::back_insert_iterator<std::string>;

// A member that is absent or not a string gives an empty text, so a required line still appears
// with nothing after its label.
QString text_of(const QJsonObject& object, const char* member)
{
    return printable(object.value(QLatin1String(member)).toString());
}

qint64 int_of(const QJsonObject& object, const char* member)
{
    return json_to_int64(object.value(QLatin1String(member)));
}

// Tests presence only: a member that is there with a null value counts, and its line or section is
// printed.
bool has(const QJsonObject& object, const char* member)
{
    return object.contains(QLatin1String(member));
}

QString time_of(const QJsonObject& object, const char* member, bool utc)
{
    return format_epoch_seconds(int_of(object, member), utc);
}

// The values of these request variables are secrets: the daemon keeps them as they came.
bool is_secret_variable(const QString& name)
{
    return JQ::is_secret_name(name) || name == QLatin1String("PHP_AUTH_PW");
}

QString tabs(int count)
{
    return QString(count, QLatin1Char('\t'));
}

void write(const std::string& text)
{
    // Written by length and not as a format string, so percent signs and braces in the daemon's
    // texts come out unchanged.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void request_section(Out out, const QJsonObject& request)
{
    fmt::format_to(out, "\trequest url:\t{}\n", text_of(request, "url"));
    fmt::format_to(out, "\tPHP version:\t{}\n", text_of(request, "php_version"));
    fmt::format_to(out, "\tnode name:\t{}\n", text_of(request, "node_name"));
    fmt::format_to(out, "\tPHP PID:\t{}\n", int_of(request, "pid"));
}

void code_trace_line(Out out, const QJsonObject& object, qint64 request_id)
{
    // The state decides the line. With "yes" the object's own trace ID wins; without one the
    // request ID stands in, so request 42 prints "42". Any other state, or "yes" with neither ID,
    // prints nothing.
    const QString state = object.value(QLatin1String("has_code_trace")).toString();
    if (state == QLatin1String("pending"))
        fmt::format_to(out, "\tcode trace id:\tpending\n");
    else if (state == QLatin1String("yes") && has(object, "code_trace_id"))
        fmt::format_to(out, "\tcode trace id:\t{}\n", int_of(object, "code_trace_id"));
    else if (state == QLatin1String("yes") && request_id > 0)
        fmt::format_to(out, "\tcode trace id:\t{}\n", request_id);
}

void variables_section(Out out, const QJsonObject& variables)
{
    fmt::format_to(out, "\nVARIABLES:\n");
    // Each group is an object whose variables sit one level down in "values"; a group without that
    // member prints its heading alone. QJsonObject keeps its keys sorted, so groups and variables
    // come in key order and not in the order sent.
    for (auto group = variables.constBegin(); group != variables.constEnd(); ++group) {
        fmt::format_to(out, "\t{}\n", printable(group.key()));
        const QJsonObject values = group.value().toObject().value(QLatin1String("values")).toObject();
        for (auto v = values.constBegin(); v != values.constEnd(); ++v)
            fmt::format_to(out, "\t\t{}: {}\n", printable(v.key()),
                           is_secret_variable(v.key()) ? QString::fromLatin1(JQ::MaskedValue) : json_value_text(v.value(), 0));
    }
}

void function_section(Out out, const QJsonObject& function)
{
    fmt::format_to(out, "\nFUNCTION:\n\tname:\t\t{}(", text_of(function, "function_name"));
    // Arguments are joined as in a call, for example name("a", 5), and a missing array gives
    // name(). Depth 0 puts the members of an array argument at four tabs, clear of the labels.
    const QJsonArray args = function.value(QLatin1String("function_args")).toArray();
    for (qsizetype i = 0; i < args.size(); ++i)
        fmt::format_to(out, "{}{}", i > 0 ? ", " : "", json_value_text(args.at(i), 0));
    fmt::format_to(out, ")\n");
    if (has(function, "file_name"))
        fmt::format_to(out, "\tfile:\t\t{}:{}\n", text_of(function, "file_name"), int_of(function, "line_no"));
}

void error_section(Out out, const QJsonObject& error)
{
    fmt::format_to(out, "\nERROR:\n\tmessage:\t{}\n", text_of(error, "message"));
    if (has(error, "error_type_str"))
        fmt::format_to(out, "\ttype:\t\t{}\n", text_of(error, "error_type_str"));
    if (has(error, "file_name"))
        fmt::format_to(out, "\tfile:\t\t{}:{}\n", text_of(error, "file_name"), int_of(error, "line_no"));
}

void stack_trace_section(Out out, const QJsonArray& frames)
{
    fmt::format_to(out, "\nSTACK TRACE:\n");
    // One line per frame, in the order of the array. The line break is left to the two branches
    // because the file position is optional.
    for (const QJsonValue& value : frames) {
        const QJsonObject frame = value.toObject();
        fmt::format_to(out, "\t{}", text_of(frame, "function_name"));
        if (has(frame, "file_name"))
            fmt::format_to(out, " in {}:{}\n", text_of(frame, "file_name"), int_of(frame, "line_no"));
        else
            fmt::format_to(out, "\n");
    }
}

void custom_section(Out out, const QJsonObject& custom)
{
    fmt::format_to(out, "\nCUSTOM EVENT:\n");
    if (has(custom, "type"))
        fmt::format_to(out, "\ttype:\t\t{}\n", text_of(custom, "type"));
    if (has(custom, "text"))
        fmt::format_to(out, "\ttext:\t\t{}\n", text_of(custom, "text"));
    if (has(custom, "user_data"))
        fmt::format_to(out, "\tdata:\t\t{}\n", json_value_text(custom.value(QLatin1String("user_data")), 0));
}

// "task_id", "exec_delay_sec" and "exec_failure" belong to the event, the rest to its job.
void job_section(Out out, const QJsonObject& event)
{
    const QJsonObject job = event.value(QLatin1String("job")).toObject();
    // The line stays open until the task ID is known: job 7 with task 31 reads "7:31", and a job
    // without a task reads "7".
    fmt::format_to(out, "\nJOB:\n\tid:\t\t{}", int_of(job, "job_id"));
    if (has(event, "task_id"))
        fmt::format_to(out, ":{}\n", int_of(event, "task_id"));
    else
        fmt::format_to(out, "\n");
    if (has(job, "job_name"))
        fmt::format_to(out, "\tname:\t\t{}\n", text_of(job, "job_name"));
    fmt::format_to(out, "\tqueue:\t\t{}\n", text_of(job, "queue_name"));
    fmt::format_to(out, "\ttype:\t\t{}\n", text_of(job, "type"));
    if (has(job, "url"))
        fmt::format_to(out, "\turl:\t\t{}\n", text_of(job, "url"));
    if (has(job, "script"))
        fmt::format_to(out, "\tscript:\t{}\n", text_of(job, "script"));
    // The delay is read as a double so that fractions of a second survive; 90 shows as "1.5 min".
    if (has(event, "exec_delay_sec"))
        fmt::format_to(out, "\tdelay:\t\t{}\n", format_duration(event.value(QLatin1String("exec_delay_sec")).toDouble()));
    if (has(event, "exec_failure"))
        fmt::format_to(out, "\tfailure:\t{}\n", text_of(event, "exec_failure"));
    if (has(job, "reason"))
        fmt::format_to(out, "\treason:\t\t{}\n", text_of(job, "reason"));
}

void actions_section(Out out, const QJsonArray& actions)
{
    fmt::format_to(out, "\nACTIONS:\n");
    for (qsizetype i = 0; i < actions.size(); ++i) {
        // The blank line goes between actions, not before the first or after the last, since the
        // fields printed for one action vary and would otherwise run together.
        if (i > 0)
            fmt::format_to(out, "\n");
        const QJsonObject action = actions.at(i).toObject();
        if (has(action, "email"))
            fmt::format_to(out, "\temail:\t\t{}\n", text_of(action, "email"));
        if (has(action, "callback_url"))
            fmt::format_to(out, "\turl:\t\t{}\n", text_of(action, "callback_url"));
        if (has(action, "status"))
            fmt::format_to(out, "\tstatus:\t\t{}\n", text_of(action, "status"));
    }
}

} // namespace

fmt::text_style severity_style(const QString& severity)
{
    switch (Monitor::severity_from_string(severity.toStdString())) {
    case Monitor::Severity::Warning:
        return fmt::fg(fmt::rgb(0xFFFF00));
    case Monitor::Severity::Critical:
        return fmt::fg(fmt::rgb(0xFF0000));
    // Results other than the two above get an empty style, which adds no escape sequences to the
    // text.
    default:
        return fmt::text_style();
    }
}

std::string issue_header(bool utc)
{
    // The width is measured on a formatted current time because the rows use the same kind of text
    // and its length can depend on the utc flag. With a 19 character time, "Time" gets 15 blanks
    // after it. In the format string the nested braces take the argument that follows "Time" as
    // the width.
    const qsizetype width = format_date_time(QDateTime::currentDateTime(), utc).size();
    return fmt::format("{:>10}  {:{}}  {:8}  {:>5}  {}\n", "ID", "Time", width, "Severity", "Count", "Name");
}

std::string issue_row(const QJsonObject& issue, bool utc, bool colour)
{
    const QString severity = issue.value(QLatin1String("severity")).toString();
    // These widths repeat those of issue_header, so change both together. They are minimums: a
    // longer ID or count shifts the rest of its line and is not cut. The time needs no width, as
    // the header adapts to it.
    const std::string line = fmt::format("{:>10}  {}  {:8}  {:>5}  {}\n", int_of(issue, "issue_id"),
                                         time_of(issue, "time_sec", utc), printable(severity), int_of(issue, "count"),
                                         text_of(issue, "name"));
    // The style is chosen from the raw severity, not the printable one. The finished line is
    // passed as an argument, so braces in a rule name are not taken for format fields.
    return colour ? fmt::format(severity_style(severity), "{}", line) : line;
}

void print_issue_header(bool utc)
{
    write(issue_header(utc));
}

void print_issue_row(const QJsonObject& issue, bool utc, bool colour)
{
    write(issue_row(issue, utc, colour));
}

std::string event_row(const QJsonObject& event, bool utc, bool with_severity_and_name)
{
    // The issue ID is aligned right and the event ID left, which keeps the colons in one column.
    // Issue 12 with event 345 gives eight blanks, "12:345", seven blanks and then the tab.
    std::string row =
        fmt::format("{:>10}:{:<10}\t{}", int_of(event, "issue_id"), int_of(event, "event_id"), time_of(event, "time_sec", utc));
    if (with_severity_and_name)
        row += fmt::format("  {:>5}  {}", text_of(event, "severity"), text_of(event, "name"));
    row += '\n';
    return row;
}

void print_event_row(const QJsonObject& event, bool utc, bool with_severity_and_name)
{
    write(event_row(event, utc, with_severity_and_name));
}

std::string event_details(const QJsonObject& object, bool utc, bool full)
{
    std::string text;
    // A back insert iterator refers to the string itself, so the copies handed to the helpers
    // append to this same text. The string must therefore outlive them and stay in place until the
    // end.
    const Out out(text);
    fmt::format_to(out, "\nDETAILS:\n\tid:\t\t{}", int_of(object, "issue_id"));
    // Tells an event from an issue: with an event ID the line reads "12:345", without one just
    // "12".
    if (has(object, "event_id"))
        fmt::format_to(out, ":{}\n", int_of(object, "event_id"));
    else
        fmt::format_to(out, "\n");
    // Kept in a variable because code_trace_line needs it again as its fallback. Zero or less
    // counts as no request.
    const qint64 request_id = int_of(object, "request_id");
    if (request_id > 0)
        fmt::format_to(out, "\trequest id:\t{}\n", request_id);
    fmt::format_to(out, "\tname:\t\t{}\n\ttype:\t\t{}\n\tseverity:\t{}\n", text_of(object, "name"), text_of(object, "type"),
                   text_of(object, "severity"));
    fmt::format_to(out, "\ttime\t\t{}\n", time_of(object, "time_sec", utc));
    // The count and the first time appear from the second occurrence on; with a count of 1 both
    // lines are left out and the time above stands alone.
    if (has(object, "count") && int_of(object, "count") > 1) {
        fmt::format_to(out, "\tcount:\t\t{}\n", int_of(object, "count"));
        fmt::format_to(out, "\tfirst time\t{}\n", time_of(object, "time_first_sec", utc));
    }
    if (has(object, "request"))
        request_section(out, object.value(QLatin1String("request")).toObject());
    if (has(object, "has_code_trace"))
        code_trace_line(out, object, request_id);
    if (full && has(object, "variables"))
        variables_section(out, object.value(QLatin1String("variables")).toObject());
    if (has(object, "function"))
        function_section(out, object.value(QLatin1String("function")).toObject());
    if (has(object, "error"))
        error_section(out, object.value(QLatin1String("error")).toObject());
    if (has(object, "stack_trace"))
        stack_trace_section(out, object.value(QLatin1String("stack_trace")).toArray());
    if (has(object, "custom"))
        custom_section(out, object.value(QLatin1String("custom")).toObject());
    if (has(object, "exec_time_msec"))
        fmt::format_to(out, "\nEXECUTION TIME:\n\ttime:\t\t{} msec\n", object.value(QLatin1String("exec_time_msec")).toDouble());
    if (has(object, "memory_usage_bytes"))
        fmt::format_to(out, "\nMEMORY USAGE:\n\tpeak:\t\t{}\n",
                       format_size(object.value(QLatin1String("memory_usage_bytes")).toDouble()));
    // Gets the whole object and not just its "job" member, because the task ID, the delay and the
    // failure text are stored beside the job.
    if (has(object, "job"))
        job_section(out, object);
    if (has(object, "actions"))
        actions_section(out, object.value(QLatin1String("actions")).toArray());
    return text;
}

void print_event_details(const QJsonObject& object, bool utc, bool full)
{
    write(event_details(object, utc, full));
}

QString json_value_text(const QJsonValue& value, int depth)
{
    // The quotes keep a string such as "5" apart from the number 5. The depth matters only to
    // arrays and objects; the other types ignore it.
    switch (value.type()) {
    case QJsonValue::String:
        return QLatin1Char('"') + printable(value.toString()) + QLatin1Char('"');
    case QJsonValue::Array:
        return json_array_text(value.toArray(), depth);
    case QJsonValue::Object:
        return json_object_text(value.toObject(), depth);
    default:
        // null, true/false, numbers in their shortest form; nothing for undefined.
        return json_text(value);
    }
}

QString json_array_text(const QJsonArray& array, int depth)
{
    if (array.isEmpty())
        return QStringLiteral("[]");
    QString text = QStringLiteral("[");
    // At depth 0 members stand at four tabs and the closing bracket at three. For [1,[2]] the 1
    // and the inner bracket are at four tabs, the 2 at five, the inner closing bracket at four and
    // the outer one at three.
    const QString indent = tabs(depth + 4);
    for (qsizetype i = 0; i < array.size(); ++i) {
        // The separator is written before an element, so no comma follows the last one.
        text += i > 0 ? QStringLiteral(",\n") : QStringLiteral("\n");
        text += indent;
        text += json_value_text(array.at(i), depth + 1);
    }
    text += QLatin1Char('\n') + tabs(depth + 3) + QLatin1Char(']');
    return text;
}

QString json_object_text(const QJsonObject& object, int depth)
{
    if (object.isEmpty())
        return QStringLiteral("{}");
    QString text = QStringLiteral("{");
    const QString indent = tabs(depth + 4);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        text += it != object.constBegin() ? QStringLiteral(",\n") : QStringLiteral("\n");
        // Only the key is indented: a nested array or object opens on the key's line, and its own
        // members use the next depth.
        text += indent + printable(it.key()) + QStringLiteral(": ") + json_value_text(it.value(), depth + 1);
    }
    text += QLatin1Char('\n') + tabs(depth + 3) + QLatin1Char('}');
    return text;
}

QString format_size(double bytes)
{
    // The unit is chosen from the unrounded byte count and rounding comes after it, so 1048575
    // bytes read "1024.00 KiB" and one byte more reads "1.00 MiB".
    constexpr double KiB = 1024.0;
    if (bytes < KiB)
        return QStringLiteral("%1 B").arg(QString::number(bytes, 'g', 6));
    if (bytes < KiB * KiB)
        return QStringLiteral("%1 KiB").arg(QString::number(bytes / KiB, 'f', 2));
    if (bytes < KiB * KiB * KiB)
        return QStringLiteral("%1 MiB").arg(QString::number(bytes / (KiB * KiB), 'f', 2));
    // The largest unit: bigger values just grow, so 2048 GiB reads "2048.00 GiB".
    return QStringLiteral("%1 GiB").arg(QString::number(bytes / (KiB * KiB * KiB), 'f', 2));
}

QString format_duration(double seconds)
{
    // The limits apply before rounding: 59.96 reads "60.0 sec", while 60 reads "1.0 min". A
    // negative value also ends here, in seconds.
    if (seconds < 60)
        return QStringLiteral("%1 sec").arg(QString::number(seconds, 'f', 1));
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(QString::number(seconds / 60, 'f', 1));
    if (seconds < 86400)
        return QStringLiteral("%1 h").arg(QString::number(seconds / 3600, 'f', 1));
    return QStringLiteral("%1 days").arg(QString::number(seconds / 86400, 'f', 1));
}

} // namespace OrreryCtl::Mon
