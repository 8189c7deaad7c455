/*
 * Sends the jobs of a single-queue export to one queue, after checks and confirmations. Control
 * runs from the command line through reading and validating the document to the import itself;
 * only the 'jobs' array goes past the validation, and the queue definition around it is not used.
 * Two questions can be asked, one when the version check is not fully met and one after the jobs
 * have been listed; '--yes' skips both, and the listing with them. The jobs then go out in one
 * call.
 */
#include "vctl_mod_jq_job_import.h"

#include "orreryctl_console.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_queue_transfer.h"
#include "vctl_mod_jq_rpc.h"

#include <vexception.h>

#include <QDateTime>

namespace OrreryCtl::JQ {

namespace {

// The message is passed as an argument and not as the format, so braces in it would be printed as
// they are.
Result refused(const char* message)
{
    print_err("{}", message);
    return STOP_FAILURE;
}

// Cron is looked for before a date and time, so a schedule that has both shows the cron text. The
// external texts are escaped in here, and the caller does not escape the result again.
QString schedule_text(const QJsonObject& job, bool utc)
{
    const QJsonObject schedule = job.value(QStringLiteral("schedule")).toObject();
    if (schedule.contains(QStringLiteral("cron"))) {
        const QString cron = printable(schedule.value(QStringLiteral("cron")).toString());
        const QString zone = schedule.value(QStringLiteral("timezone")).toString();
        // For example, '0 5 * * *' with the zone 'UTC' gives '0 5 * * * (UTC)'. Giving both texts
        // to one arg call replaces them in a single pass, so a '%2' inside the cron text stays as
        // it is.
        return zone.isEmpty() ? cron : QStringLiteral("%1 (%2)").arg(cron, printable(zone));
    }
    if (schedule.contains(QStringLiteral("date_time"))) {
        const QString text = schedule.value(QStringLiteral("date_time")).toString();
        const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
        // A text that is no date-time is shown as it came, not as an empty time.
        return time.isValid() ? format_date_time(time.toLocalTime(), utc) : printable(text);
    }
    return QStringLiteral("<undef>");
}

} // namespace

std::optional<QJsonObject> read_import_object(const std::optional<QString>& file)
{
    return read_json_object(
        file, ImportReading{"Reading Job Queue queue definition from standard input (Ctrl+D to finish, Ctrl+C to cancel)...\n",
                            stdout});
}

// The outline is tested from the outside in, so the message names the outermost problem. The jobs
// themselves are not looked at, and an empty 'jobs' array passes; import_jobs reports that case.
Result validate_job_import(const QJsonObject& document)
{
    const std::optional<bool> current = check_import_version(document);
    if (!current)
        return STOP_FAILURE;
    // Tested before 'queue', so that an export of several queues gets its own message rather than
    // one about a missing element.
    if (document.contains(QStringLiteral("queues")))
        return refused("ERROR: import file must contain one single queue definition\n");
    const QJsonValue queue = document.value(QStringLiteral("queue"));
    if (!queue.isObject())
        return refused("ERROR: missing or invalid 'queue' element\n");
    if (queue.toObject().isEmpty())
        return refused("ERROR: empty 'queue' object\n");
    if (!queue.toObject().value(QStringLiteral("jobs")).isArray())
        return refused("ERROR: missing or invalid 'jobs' array\n");
    // A false version result still lets the document through, but as SUCCESS, on which
    // import_input asks before it goes on.
    return *current ? STOP_SUCCESS : SUCCESS;
}

void format_import_row(const QJsonObject& job, bool utc, std::optional<int> columns)
{
    // The base widths and gaps add up to 16+2+56+2+1+2+32 = 111 columns, and three columns share
    // the rest. At 120 columns (120-111)/3 = 3 gives the widths 19, 59 and 35, which fill the
    // line; a remainder of one or two stays unused.
    const int extra = columns && *columns >= 112 ? (*columns - 111) / 3 : 0;
    const int name_width = 16 + extra;
    const int target_width = 56 + extra;
    const int schedule_width = 32 + extra;
    // Each '{:{}}' reads a text and then its width, so those arguments must stay in pairs; the R
    // column has a fixed width and takes one.
    static constexpr const char* ROW = "{:{}}  {:{}}  {:1}  {:{}}\n";
    if (job.isEmpty()) {
        print_to(stdout, ROW, "name", name_width, "target", target_width, "R", "schedule", schedule_width);
        return;
    }
    const bool cut = columns.has_value();
    const auto column = [&](const QString& text, int width) { return cut ? cut_text(text, width) : text; };
    const QString target =
        job.value(QStringLiteral("type")).toString() == QLatin1String("http")
            ? QStringLiteral("%1 %2").arg(job.value(QStringLiteral("http_method")).toString().toUpper(),
                                          job.value(QStringLiteral("url")).toString())
            : job.value(QStringLiteral("script")).toString();
    // Texts are escaped before they are cut, so the width is measured on what is printed.
    print_to(stdout, ROW, column(printable(job.value(QStringLiteral("name")).toString()), name_width), name_width,
             column(printable(target), target_width), target_width,
             job.value(QStringLiteral("recurring")).toBool() ? "R" : "",
             column(schedule_text(job, utc), schedule_width), schedule_width);
}

JobImport::JobImport(Command* parent) : SubCommand(parent, QStringLiteral("import"), QStringLiteral("Import jobs")) {}

void JobImport::print_help()
{
    print_out("\n  import [QUEUE] [-f,--file <filename>] [-u,--utc] [-y,--yes]\n"
              "\n    Import jobs to the default queue or the specified QUEUE.\n"
              "\n    The input must hold a single queue definition in the format of the output of\n"
              "    the 'queue export' subcommand. The queue definition itself is ignored: the jobs\n"
              "    go into the default queue or QUEUE.\n"
              "\n    With '--file' the jobs are read from the file, otherwise from standard input.\n"
              "\n    Optionally display time values in UTC using the '--utc' flag.\n"
              "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
              "    Required when reading from stdin (non-interactive import).\n");
}

Result JobImport::execute(QStringList& args)
{
    const std::optional<QVariant> queue = take_queue(args);
    if (!queue)
        return STOP_FAILURE;
    std::optional<QString> file;
    bool yes = false;
    bool utc = false;
    if (parse_file_flags(args, {{"--yes", "-y", &yes}, {"--utc", "-u", &utc}}, file, name(), stderr) == STOP_FAILURE)
        return STOP_FAILURE;
    // The document takes up standard input, which therefore cannot also answer the questions.
    if (!file && !yes)
        return refused("\nThe '--yes' flag is required when reading from standard input\n");
    return import_input(*queue, file, yes, utc);
}

Result JobImport::import_input(const QVariant& queue, const std::optional<QString>& file, bool yes, bool utc)
{
    const std::optional<QJsonObject> document = read_import_object(file);
    if (!document)
        return STOP_FAILURE;
    const Result checked = validate_job_import(*document);
    if (checked == STOP_FAILURE)
        return STOP_FAILURE;
    if (checked == SUCCESS && !yes) {
        print_out("\nInput data verification is not complete!\nAre you sure you want to continue? ");
        if (!confirm(true))
            return STOP_FAILURE;
    }
    // Validation has shown that 'queue' is an object and 'jobs' an array, so neither conversion
    // falls back to an empty value.
    return import_jobs(queue, document->value(QStringLiteral("queue")).toObject().value(QStringLiteral("jobs")).toArray(),
                       yes, utc);
}

Result JobImport::import_jobs(const QVariant& queue, const QJsonArray& jobs, bool yes, bool utc)
{
    if (jobs.isEmpty()) {
        print_err("\nNo jobs to import\n");
        return CONTINUE;
    }
    // Fetched before the question, so that a missing client ends the command before the user has
    // to answer.
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    const QString where = queue.isValid() ? QStringLiteral(" into the queue with %1").arg(describe_queue_id(queue))
                                          : QStringLiteral(" into the default queue");
    if (!yes) {
        print_out("\nAre you sure you want to import the following job(s){}?\n\n", where);
        const std::optional<int> columns = terminal_width();
        format_import_row(QJsonObject(), utc, columns);
        for (const QJsonValue& job : jobs)
            format_import_row(job.toObject(), utc, columns);
        print_out("\n");
        if (!confirm(false))
            return STOP_FAILURE;
    }
    try {
        rpc->import_jobs(queue, jobs);
    } catch (const VException& e) {
        return failed(e);
    }
    // The number is the size of the array that was sent.
    print_out("\n{} job(s) imported{}\n", jobs.size(), where);
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
