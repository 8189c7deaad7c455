/*
 * Turns the JSON objects for jobs and runs into terminal text: table rows, detail blocks and a
 * preview of coming cron times. Detail printing wraps the object in a small helper that writes a
 * line just for members that are present, so the same code serves full and partly filled objects.
 * Values spanning several lines go through formatters that end their own last line, so their
 * labels are printed without a line feed. Tables are made one row per call, with an empty object
 * asking for the heading. Nothing is kept between calls; time display follows the utc flag passed
 * down, and the column count, when given, controls widths and cutting.
 */
#include "vctl_mod_jq_job_format.h"

#include "orreryctl_console.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"

#include <CronSchedule.h>
#include <jq_names.h>
#include <ox_utils.h>

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <vector>

namespace OrreryCtl::JQ {

namespace {

// The least width of the name and queue columns; the row functions widen both on a broad terminal.
constexpr int NAME_WIDTH = 16;
constexpr int STATUS_WIDTH = 19;
// Indent for the second and later lines of a value. With tab stops of eight it reaches column 24,
// where the values after labels such as "http headers:" begin.
const char* const TAB3 = "\t\t\t";

QString member_text(const QJsonObject& object, const char* key)
{
    return json_text(object.value(QLatin1String(key)));
}

// A text from the daemon for a column: escaped, and cut on a terminal.
QString column_text(const QJsonValue& value, int width, bool cut)
{
    // Escaping comes before cutting because it can lengthen the text; done the other way round, an
    // escaped text could outgrow its column.
    const QString text = printable(value.toString());
    return cut ? cut_text(text, width) : text;
}

// Indented JSON keeps its line feeds; DEL and C1 characters, which JSON leaves raw, are escaped.
QString indented_json(const QJsonDocument& document)
{
    // Split first, so that escaping works inside the lines and leaves the breaks alone. Indented
    // output ends in a line feed, which the join puts back, and format_json_map relies on that to
    // end the entry.
    QStringList lines = QString::fromUtf8(document.toJson(QJsonDocument::Indented)).split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = printable(line);
    return lines.join(QLatin1Char('\n'));
}

// The substitute is used only when the member is absent; a null or a value of another type still
// goes through json_to_int64.
qint64 int64_or(const QJsonObject& object, const char* key, qint64 missing)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isUndefined() ? missing : json_to_int64(value);
}

QString epoch_text(const QJsonValue& seconds, bool utc)
{
    return format_epoch_seconds(json_to_int64(seconds), utc);
}

// The job type's sections: HTTP for "http", CLI for "cli", both for a missing or unknown type,
// neither for the other known types.
struct Sections {
    bool http;
    bool cli;
};

Sections sections_of(const QJsonObject& object)
{
    // Kept in a named variable because the string view below points into its bytes. A missing type
    // becomes an empty name.
    const QByteArray type = object.value(QStringLiteral("type")).toString().toLatin1();
    const int value = ::JQ::job_type_from_name(std::string_view(type.constData(), size_t(type.size())));
    // Value 4 opens both sections, so 0 gives HTTP alone, 1 gives CLI alone, 4 gives both, and 2
    // or 3 gives neither.
    return Sections{value == 0 || value == 4, value == 1 || value == 4};
}

// A line for each member that is present.
class Lines
{
public:
    // Keeps a reference to the object, not a copy, so the object must outlive this helper; do not
    // pass a temporary.
    Lines(const QJsonObject& object, bool utc) : m_object(object), m_utc(utc) {}

    // Tests presence, not content: a member that is null still gets its line.
    bool has(const char* key) const { return m_object.contains(QLatin1String(key)); }
    QJsonValue value(const char* key) const { return m_object.value(QLatin1String(key)); }

    void text(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, json_text(value(key)));
    }
    void int64(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, json_to_int64(value(key)));
    }
    void int32(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, json_to_int(value(key)));
    }
    void time(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, epoch_text(value(key), m_utc));
    }
    void yes_no(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, value(key).toBool() ? "yes" : "no");
    }
    // The format must not end in a line feed, since format_json_map supplies it, even for an empty
    // map. The same holds for lines() and indent_lines.
    void map(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, format_json_map(value(key).toObject()));
    }
    void lines(const char* key, const char* format) const
    {
        if (has(key))
            print_to(stdout, format, indent_lines(value(key).toString()));
    }

private:
    const QJsonObject& m_object;
    bool m_utc;
};

// A schedule is shown by the first kind found, in the order cron, unix_time, date_time; with none
// of these only the time zone is shown. The zone is printed for the cron and zone-only cases
// alone.
void print_schedule(const QJsonObject& job, const JobFlagState& state, bool utc)
{
    if (!job.contains(QStringLiteral("schedule"))) {
        // Without a schedule the job is shown as running now, except in mode 2, where the absent
        // member prints nothing.
        if (state.mode != 2)
            print_out("\ttime:\t\tnow\n");
        return;
    }
    const QJsonObject schedule = job.value(QStringLiteral("schedule")).toObject();
    // The schedule's own zone wins over the display zone from the state. If both are empty the
    // label reads "<inherited>", and the run times below are left out because there is no zone to
    // reckon them in.
    const QString zone = schedule_timezone(schedule, state.display_timezone);
    const QString shown_zone = zone.isEmpty() ? QStringLiteral("<inherited>") : printable(zone);
    const bool cron = schedule.contains(QStringLiteral("cron"));
    if (cron)
        print_out("\tcron:\t\t{} ({})\n", member_text(schedule, "cron"), shown_zone);
    else if (schedule.contains(QStringLiteral("unix_time")))
        print_out("\ttime:\t\t{}\n", epoch_text(schedule.value(QStringLiteral("unix_time")), utc));
    else if (schedule.contains(QStringLiteral("date_time")))
        print_out("\ttime:\t\t {}\n", member_text(schedule, "date_time"));
    else
        print_out("\ttimezone:\t{}\n", shown_zone);
    if (!cron || zone.isEmpty())
        return;

    for (const QString& line : next_run_times(schedule.value(QStringLiteral("cron")).toString(), zone,
                                              QDateTime::currentDateTimeUtc(), utc))
        print_out("\t\t\t{}\n", line);
}

} // namespace

// Returns up to three lines, and a failure takes the place of a time. An unknown zone gives one
// line with the message; a search that finds nothing after one hit gives that time and then the
// reason, so callers can print the list as it is.
QStringList next_run_times(const QString& cron, const QString& zone, const QDateTime& after, bool utc)
{
    const QTimeZone tz = Orrery::timezone_from_id(zone);
    if (!tz.isValid())
        return {QStringLiteral("unknown time zone '%1'").arg(printable(zone))};
    CronSchedule schedule(cron.toUtf8().toStdString(), true);
    QStringList lines;
    QDateTime from = after;
    for (int i = 0; i < 3; ++i) {
        const std::optional<QDateTime> next = Orrery::cron_next_in_tz(schedule, from, tz);
        if (!next) {
            // An empty error text means the search simply found no later time; otherwise the
            // schedule's own message is the reason shown.
            const std::string& error = schedule.errorText();
            lines << (error.empty() ? QStringLiteral("no further occurrences") : printable(QString::fromStdString(error)));
            break;
        }
        // The zone decides when the schedule fires, not how the time is displayed: the result is
        // converted to local time and formatted by the utc flag like other times.
        lines << format_date_time(next->toLocalTime(), utc);
        // The time just found becomes the start of the next search, which is what makes the lines
        // successive runs.
        from = *next;
    }
    return lines;
}

// Options are bit flags. With both set, status is compared first and time breaks ties: (b, 5), (a,
// 9), (a, 3) becomes (a, 3), (a, 9), (b, 5). With neither set the array is returned unchanged.
QJsonArray sort_jobs(const QJsonArray& jobs, unsigned options)
{
    const bool by_status = options & LIST_SORT_STATUS;
    const bool by_time = options & LIST_SORT_TIME;
    if (!by_status && !by_time)
        return jobs;
    struct Keyed {
        QString status;
        qint64 time;
        QJsonValue job;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(jobs.size()));
    for (const QJsonValue& job : jobs) {
        const QJsonObject object = job.toObject();
        // The keys are read once here instead of at each comparison. A job without a scheduled
        // time counts as 0, and one without a status as an empty text, which sorts before other
        // statuses.
        keyed.push_back(Keyed{object.value(QStringLiteral("status")).toString(),
                              int64_or(object, "scheduled_time_sec", 0), job});
    }
    // Stable, so that equal keys keep the daemon's order and listings repeat.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (by_status) {
            const int c = QString::compare(a.status, b.status, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        }
        // When sorting by status alone this is false for equal statuses, so they count as ties and
        // the stable sort leaves their order as it was.
        return by_time && a.time < b.time;
    });
    QJsonArray out;
    for (const Keyed& k : keyed)
        out.append(k.job);
    return out;
}

// An empty object prints the heading. Without a column count the names, queues and statuses are
// printed whole at the least widths; with one they are cut to fit.
void format_job_row(const QJsonObject& job, bool utc, std::optional<int> columns)
{
    // Shared by heading and rows so that they line up. A nested {} takes its width from the
    // argument right after the text, so a text and its width must stay together in the calls.
    static constexpr const char* ROW = "{:>10}  {:{}}  {:{}}  {:6}  {:1}  {:{}}  {}\n";
    // The fixed parts and two 16-wide columns take 80 places, leaving 26 of the 106 for the time.
    // Extra places are halved between name and queue: 126 columns give 16 + 20 / 2 = 26 each.
    const int width = columns && *columns > 106 ? NAME_WIDTH + (*columns - 106) / 2 : NAME_WIDTH;
    if (job.isEmpty()) {
        print_to(stdout, ROW, "job ID", "name", width, "queue", width, "pri", "R", "status", STATUS_WIDTH, "scheduled");
        return;
    }
    const bool cut = columns.has_value();
    print_to(stdout, ROW, int64_or(job, "id", -1), column_text(job.value(QStringLiteral("name")), width, cut), width,
             column_text(job.value(QStringLiteral("queue")).toObject().value(QStringLiteral("name")), width, cut), width,
             printable(job.value(QStringLiteral("priority")).toString()),
             job.value(QStringLiteral("recurring")).toBool() ? "R" : "",
             column_text(job.value(QStringLiteral("status")), STATUS_WIDTH, cut), STATUS_WIDTH,
             format_epoch_seconds(int64_or(job, "scheduled_time_sec", 0), utc));
}

// Values are printed as the object holds them, so secrets must be masked in the object beforehand,
// as masked_for_preview does. The state matters only to the schedule part.
void print_job_details(const QJsonObject& job, const JobFlagState& state, bool utc)
{
    print_out("\nDETAILS:\n");
    const Lines l(job, utc);
    l.int64("id", "\tid:\t\t{}\n");
    l.text("name", "\tname:\t\t'{}'\n");
    if (l.has("queue"))
        print_out("\tqueue:\t\t{}\n", format_queue_label(l.value("queue").toObject()));
    l.text("priority", "\tpriority:\t{}\n");
    l.time("creation_time_sec", "\tcreated:\t{}\n");
    print_schedule(job, state, utc);
    l.text("status", "\tstatus:\t\t{}\n");
    l.time("scheduled_time_sec", "\tscheduled time:\t{}\n");
    l.int32("timeout", "\ttimeout:\t{} sec\n");
    l.int32("max_retry_count", "\tmax retries:\t{}\n");
    l.text("retry_mode", "\tretry mode:\t{}\n");
    l.text("retry_delay_algo", "\tretry algo:\t{}\n");
    l.int32("retry_delay", "\tretry delay:\t{} sec\n");
    l.int32("retry_delay_cap", "\tmax delay:\t{} sec\n");
    l.yes_no("persist", "\tpersist:\t{}\n");
    l.text("persist_output", "\tpersist output:\t{}\n");
    l.text("type", "\ttype:\t\t{}\n");
    // A job object without a type opens both sections, and the presence test on each member then
    // decides what appears.
    const Sections s = sections_of(job);
    if (s.http) {
        l.text("url", "\turl:\t\t{}\n");
        l.yes_no("validate_ssl", "\tvalidate SSL:\t{}\n");
        l.text("http_method", "\thttp method:\t{}\n");
        l.text("http_content_type", "\tcontent type:\t{}\n");
        l.text("http_raw_body", "\tbody:\t\t{}\n");
        l.map("http_headers", "\thttp headers:\t{}");
        l.map("http_query_args", "\tquery args:\t{}");
        l.map("http_body_vars", "\tbody vars:\t{}");
    }
    if (s.cli) {
        l.text("script", "\tcommand:\t{}\n");
        l.map("env", "\tenv:\t\t{}");
    }
}

// Unlike in a job, the headers, query arguments and environment of a run are read as plain texts,
// hence lines() where the job details use map(). A value there that is not a string reads as empty
// and leaves just the label.
void print_run_details(const QJsonObject& run, bool utc)
{
    print_out("\nDETAILS:\n");
    const Lines l(run, utc);
    l.int64("job_id", "\tjob id:\t\t{}\n");
    l.int64("id", "\trun id:\t\t{}\n");
    l.text("name", "\tname:\t\t'{}'\n");
    if (l.has("queue"))
        print_out("\tqueue:\t\t{}\n", format_queue_label(l.value("queue").toObject()));
    l.text("type", "\ttype:\t\t{}\n");
    const Sections s = sections_of(run);
    if (s.http) {
        l.text("url", "\turl:\t\t{}\n");
        l.text("http_method", "\thttp method:\t{}\n");
        l.lines("http_headers", "\thttp headers:\t{}");
        l.lines("http_query_args", "\tquery args:\t{}");
        l.lines("http_body", "\tbody:\t\t{}");
    }
    if (s.cli) {
        l.text("script", "\tcommand:\t{}\n");
        l.lines("env", "\tenv:\t\t{}");
    }
    l.time("creation_time_sec", "\tcreated:\t{}\n");
    l.time("scheduled_time_sec", "\tscheduled:\t{}\n");
    l.time("start_time_sec", "\tstarted:\t{}\n");
    l.time("completion_time_sec", "\tended:\t\t{}\n");
    if (l.has("flags"))
        print_out("\tflags:\t\t{}\n",
                  l.value("flags").toObject().value(QStringLiteral("run_now")).toBool() ? "run_now" : "");
    l.text("status", "\tstatus:\t\t{}\n");
    l.int32("retry_count", "\tretries:\t{}\n");
    l.lines("output", "\toutput:\t\t{}");
}

// Same conventions as format_job_row: an empty object prints the heading, and a missing column
// count turns cutting off.
void format_history_row(const QJsonObject& run, bool utc, std::optional<int> columns)
{
    // The part before the time is 79 places wide here, one less than in the job table, so widening
    // starts above 105.
    const int width = columns && *columns > 105 ? NAME_WIDTH + (*columns - 105) / 2 : NAME_WIDTH;
    if (run.isEmpty()) {
        print_to(stdout, " {:^19}  {:{}}  {:{}}  {:19}  {}\n", "job ID", "name", width, "queue", width, "status", "time");
        return;
    }
    const bool cut = columns.has_value();
    const bool run_now = run.value(QStringLiteral("flags")).toObject().value(QStringLiteral("run_now")).toBool();
    // The mark, the job id in 9 places, the colon and the run id in 9 make 20 places, matching the
    // heading's space and 19. Padding outward keeps the colons in one column; "!" marks a run with
    // the run_now flag.
    print_to(stdout, "{}{:>9}:{:<9}  {:{}}  {:{}}  {:19}  {}\n", run_now ? "!" : " ", int64_or(run, "job_id", -1),
             int64_or(run, "id", -1), column_text(run.value(QStringLiteral("name")), width, cut), width,
             column_text(run.value(QStringLiteral("queue")).toObject().value(QStringLiteral("name")), width, cut), width,
             printable(run.value(QStringLiteral("status")).toString()),
             epoch_text(run.value(QStringLiteral("completion_time_sec")), utc));
}

// The form depends on which members are present, not on their content: an object with only id 7
// gives "id: 7", and one with neither gives "<undef>".
QString format_queue_label(const QJsonObject& queue)
{
    const bool has_id = queue.contains(QStringLiteral("id"));
    const bool has_name = queue.contains(QStringLiteral("name"));
    const QString name = printable(queue.value(QStringLiteral("name")).toString());
    const qint64 id = json_to_int64(queue.value(QStringLiteral("id")));
    if (has_id && has_name)
        return QStringLiteral("'%1' (id: %2)").arg(name).arg(id);
    if (has_name)
        return QStringLiteral("'%1'").arg(name);
    if (has_id)
        return QStringLiteral("id: %1").arg(id);
    return QStringLiteral("<undef>");
}

QString schedule_timezone(const QJsonObject& schedule, const QString& fallback)
{
    const QJsonValue zone = schedule.value(QStringLiteral("timezone"));
    // A null, empty or non-string zone counts as not set, so a schedule whose zone was cleared
    // takes the fallback.
    return zone.isString() && !zone.toString().isEmpty() ? zone.toString() : fallback;
}

// The first entry follows the label on its line and later ones start with the three-tab indent:
// A=x and B=y give "A": "x", a line feed, the tabs, then "B": "y" and a line feed. Entries come in
// key order, as QJsonObject iterates.
QString format_json_map(const QJsonObject& map)
{
    if (map.isEmpty())
        return QStringLiteral("\n");
    QString out;
    bool first = true;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!first)
            out += QLatin1String(TAB3);
        first = false;
        out += QLatin1Char('"') + printable(it.key()) + QLatin1String("\": ");
        const QJsonValue value = it.value();
        if (value.isString())
            out += QLatin1Char('"') + printable(value.toString()) + QLatin1String("\"\n");
        else if (value.isObject())
            out += indented_json(QJsonDocument(value.toObject()));
        else if (value.isArray())
            out += indented_json(QJsonDocument(value.toArray()));
        else
            out += json_text(value) + QLatin1Char('\n');
    }
    return out;
}

QString indent_lines(const QString& text)
{
    // Empty parts are kept so that blank lines in output survive. An empty text still yields one
    // piece and so one line feed, which ends the label's line; a text ending in a line feed yields
    // a last line of tabs alone.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    QString out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += QLatin1String(TAB3);
        out += printable(lines[i]) + QLatin1Char('\n');
    }
    return out;
}

} // namespace OrreryCtl::JQ
