/*
 * Moves Job Queue configuration between the daemon and JSON documents. An export settles the
 * target file first, then fetches the document through Rpc and hands it to write_export(). An
 * import reads the input, checks its outline with validate_queue_import(), and goes on to
 * import_all() or import_one(), which check the queue objects, ask for confirmation, suspend on
 * request and then send the whole document. The checks and prompts come before the first daemon
 * call, so an input refused here changes nothing in the daemon. A VException from a call is turned
 * into the command's result by failed().
 */
#include "vctl_mod_jq_queue_transfer.h"

#include "orreryctl_console.h"
#include "orreryctl_line_check.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_private_file.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_queue_format.h"
#include "vctl_mod_jq_rpc.h"

#include <vexception.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace OrreryCtl::JQ {

namespace {

// Upper limit for each wait on suspension, in seconds; when it runs out the wait throws and the
// import is not sent.
constexpr int SUSPEND_WAIT_SECONDS = 300;
// Used by client_of() only in its log message; it plays no part in finding the interface.
const char* const CLIENT_LABEL = "JobQueue";
const char* const EXPECTED_VERSION = "1.0";

// stderr messages of the checks, with a result of 256 or false.
Result refuse(const char* message)
{
    print_err("{}", message);
    return STOP_FAILURE;
}

} // namespace

// Without a file the text goes to standard output and the result is true. With one, open(),
// write() and commit() must all succeed, in that order; commit() is what puts the new file in
// place of the older one.
bool write_export(const QJsonObject& document, const std::optional<QString>& file)
{
    const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Indented);
    if (!file) {
        print_out("{}\n", text);
        return true;
    }
    // The document holds the jobs' secrets in the clear: only its owner may read the file, and a
    // failed write leaves an older one as it was.
    PrivateFile out(*file);
    if (!out.open()) {
        print_err("\nFailed to open file '{}' for writing: {}\n", *file, out.error());
        return false;
    }
    // The short circuit matters: after a failed write commit() is not reached, so incomplete
    // content never replaces the older file.
    if (!out.write(text) || !out.commit()) {
        print_err("\nFailed to write file '{}': {}\n", *file, out.error());
        return false;
    }
    return true;
}

// Reads to the end of the input before parsing, so a terminal user has to finish with Ctrl+D.
// Unreadable input, empty input, a parse error and a top-level value that is no object each print
// their own message and give no value. A top-level array such as [] therefore parses but is still
// refused.
std::optional<QJsonObject> read_json_object(const std::optional<QString>& file, const ImportReading& reading)
{
    // Standard input or a FIFO is read once.
    LineCheck::work_begins();
    QByteArray bytes;
    if (file) {
        QFile in(*file);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
            print_err("\nERROR: failed to open file '{}' for reading: {}\n", *file, in.errorString());
            return std::nullopt;
        }
        bytes = in.readAll();
        // Caught here so that an empty file gets a message naming it rather than a JSON parse
        // error.
        if (bytes.isEmpty()) {
            print_err("\nERROR: file '{}' is empty\n", *file);
            return std::nullopt;
        }
    } else {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly | QIODevice::Text)) {
            print_err("\nERROR: failed to read from stdin: {}\n", in.errorString());
            return std::nullopt;
        }
        // The notice is for a person typing; piped input gets none. It is flushed because
        // readAll() then blocks until the end of the input, and the text could otherwise sit in
        // the buffer all that time.
        if (stdin_is_tty()) {
            print_out("{}", reading.terminal_notice);
            std::fflush(stdout);
        }
        bytes = in.readAll();
        if (bytes.isEmpty()) {
            print_err("ERROR: empty input!\n");
            return std::nullopt;
        }
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        // The stream is the caller's choice; the other errors of this function always go through
        // print_err(). The offset is the position in the input at which parsing stopped.
        print_to(reading.parse_errors, "ERROR: failed to parse JSON: {} at {}\n", error.errorString(), error.offset);
        return std::nullopt;
    }
    if (!document.isObject()) {
        print_err("ERROR: expected a JSON object\n");
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonObject> read_import_input(const std::optional<QString>& file)
{
    return read_json_object(
        file, ImportReading{"Reading Job Queue queue definitions from standard input (Ctrl+D to finish, Ctrl+C to cancel)...\n",
                            stderr});
}

// The three outcomes are kept apart because a differing version is no error by itself: the caller
// decides whether to go on. The text "1.0" gives true, while "2.0" or the JSON number 1.0 gives
// the warning and false.
std::optional<bool> check_import_version(const QJsonObject& document)
{
    if (!document.contains(QStringLiteral("metadata"))) {
        refuse("ERROR: missing 'metadata' object\n");
        return std::nullopt;
    }
    // A "metadata" that is no object turns into an empty one here, so it is reported as lacking
    // its version.
    const QJsonObject metadata = document.value(QStringLiteral("metadata")).toObject();
    if (!metadata.contains(QStringLiteral("version"))) {
        refuse("ERROR: missing 'version' info in metadata\n");
        return std::nullopt;
    }
    const QJsonValue version = metadata.value(QStringLiteral("version"));
    if (version.toString() == QLatin1String(EXPECTED_VERSION))
        return true;
    // A version that is no text is shown as JSON rather than as nothing.
    print_err("WARNING: expected import file version {}, got {}\n", EXPECTED_VERSION, json_text(version));
    return false;
}

// STOP_SUCCESS means that the outline is fully verified, not that the command is done; CONTINUE
// means that only the version differs. A document may hold both "queue" and "queues", and then
// both must have the right type. The contents of the queue objects are left to
// validate_import_queue().
Result validate_queue_import(const QJsonObject& document)
{
    const std::optional<bool> current = check_import_version(document);
    if (!current)
        return STOP_FAILURE;
    const bool has_queue = document.contains(QStringLiteral("queue"));
    const bool has_queues = document.contains(QStringLiteral("queues"));
    if (!has_queue && !has_queues)
        return refuse("ERROR: missing 'queue' or 'queues' element\n");
    if (has_queue && !document.value(QStringLiteral("queue")).isObject())
        return refuse("ERROR: 'queue' must be an object\n");
    if (has_queues && !document.value(QStringLiteral("queues")).isArray())
        return refuse("ERROR: 'queues' must be an array\n");
    return *current ? STOP_SUCCESS : CONTINUE;
}

// The tests run in order and the first one that fails gives the message. A queue marked default
// may omit its name, since it is addressed without one. "jobs" has to be present even for a queue
// without jobs, as an empty array.
bool validate_import_queue(const QJsonObject& queue)
{
    const char* problem = nullptr;
    if (queue.isEmpty())
        problem = "ERROR: empty or invalid 'queue' object\n";
    else if (!queue.value(QStringLiteral("default")).toBool() && !queue.contains(QStringLiteral("name")))
        problem = "ERROR: 'queue' object must contain 'name'\n";
    else if (!queue.value(QStringLiteral("jobs")).isArray())
        problem = "ERROR: 'queue' object must contain 'jobs' array\n";
    if (problem)
        refuse(problem);
    return !problem;
}

// The name is always wrapped as text, so a queue called "42" stays a name and is not taken for ID
// 42, as parse_queue_id() would do with the same text.
QVariant queue_id_from_export(const QJsonObject& queue)
{
    if (queue.value(QStringLiteral("default")).toBool())
        return QVariant();
    return QVariant(queue.value(QStringLiteral("name")).toString());
}

// ---- export ----

QueueExport::QueueExport(Command* parent) : SubCommand(parent, QStringLiteral("export"), QStringLiteral("Export queue")) {}

void QueueExport::print_help()
{
    print_out("\n  export [QUEUE] [-f,--file <filename>] [-y,--yes]\n"
              "\n    Export the configuration of all the Job Queue queues, or of the specified QUEUE,\n"
              "    to the standard output or to the specified file <filename> in JSON format.\n"
              "\n    The exported file can be used to import the queues later using the 'import'\n"
              "    sub-command.\n"
              "\n    With '--file' the queues are exported to the file, otherwise the output is\n"
              "    printed to the standard output.\n"
              "\n    Optionally answer 'yes' to the confirmation prompts by using the '--yes' flag.\n");
}

// The queue is taken from the arguments before the flags are parsed. No value from take_queue()
// ends the command; an invalid selector is a valid outcome and leads to an export of all queues.
Result QueueExport::execute(QStringList& args)
{
    const std::optional<QVariant> queue = take_queue(args);
    if (!queue)
        return STOP_FAILURE;
    std::optional<QString> file;
    bool yes = false;
    if (parse_file_flags(args, {{"--yes", "-y", &yes}}, file, name()) == STOP_FAILURE)
        return STOP_FAILURE;
    return run_export(*queue, file, yes);
}

Result QueueExport::run()
{
    return export_all(std::nullopt);
}

// An invalid selector stands for all queues here, whereas in most Rpc methods it stands for the
// default queue.
Result QueueExport::run_export(const QVariant& queue, const std::optional<QString>& file, bool yes)
{
    // Asked first, so the user is not made to confirm an overwrite, or wait for the daemon, for a
    // target that cannot be written anyway.
    if (file) {
        if (const std::optional<QString> why = PrivateFile::refusal(*file)) {
            print_err("\nFailed to open file '{}' for writing: {}\n", *file, *why);
            return STOP_FAILURE;
        }
    }
    // Only an existing file needs the question, and '--yes' skips it. Declining counts as a
    // failure because no export was produced.
    if (file && !yes && QFile::exists(*file)) {
        print_out("Are you sure you want to overwrite '{}'?", *file);
        if (!confirm(true))
            return STOP_FAILURE;
    }
    return queue.isValid() ? export_one(queue, file) : export_all(file);
}

// Needs a valid selector, which run_export() makes sure of.
Result QueueExport::export_one(const QVariant& queue, const std::optional<QString>& file)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The document is fetched in full before write_export() starts, so a failed call leaves
        // the target file untouched.
        return write_export(rpc->export_queue(queue), file) ? CONTINUE : STOP_FAILURE;
    } catch (const VException& e) {
        return failed(e);
    }
}

// Reached from run() without a file and from run_export() for an invalid selector; the overwrite
// question has been settled by then.
Result QueueExport::export_all(const std::optional<QString>& file)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        return write_export(rpc->export_queues(), file) ? CONTINUE : STOP_FAILURE;
    } catch (const VException& e) {
        return failed(e);
    }
}

// ---- import ----

QueueImport::QueueImport(Command* parent) : SubCommand(parent, QStringLiteral("import"), QStringLiteral("Import queue")) {}

void QueueImport::print_help()
{
    print_out("\n  import [-f,--file <filename>] [-S,--suspend] [-y,--yes]\n"
              "\n    Import the Job Queue configuration from a file or from the standard input. The\n"
              "    input may contain either a single queue definition or a full configuration\n"
              "    (multiple queues), in the format produced by the 'export' sub-command.\n"
              "\n    With '--file' the queues are imported from the file, otherwise from the\n"
              "    standard input.\n"
              "\n    Optionally answer 'yes' to the confirmation prompts by using the '--yes' flag.\n"
              "    Required when reading from stdin (non-interactive import).\n"
              "\n    A full configuration replaces all the existing queues with the imported queues;\n"
              "    a single queue definition adds or updates the queue, depending on whether a\n"
              "    queue with the same name already exists.\n"
              "\n    All the affected queues must be suspended before importing; the '--suspend'\n"
              "    flag suspends them automatically before importing.\n");
}

Result QueueImport::execute(QStringList& args)
{
    // Refused up front because the queue to import is named by the document, not by the command
    // line.
    if (has_argument(args) && !is_flag(args.constFirst())) {
        print_out("\nSubcommand '{}' does not take positional arguments\n", name());
        return STOP_FAILURE;
    }
    std::optional<QString> file;
    bool yes = false;
    bool suspend = false;
    if (parse_file_flags(args, {{"--yes", "-y", &yes}, {"--suspend", "-S", &suspend}}, file, name()) == STOP_FAILURE)
        return STOP_FAILURE;
    // Both flags together give 1 | 2 = 3; the later steps test the bits one by one.
    const unsigned flags = (yes ? YES : 0u) | (suspend ? SUSPEND : 0u);
    // The document itself occupies standard input, so the prompts further on could not be answered
    // from it.
    if (!file && !yes) {
        print_out("\nThe '--yes' flag is required when reading from standard input\n");
        return STOP_FAILURE;
    }
    return import(file, flags);
}

// Runs the shared checks and picks the kind of import. With the YES flag a differing version gives
// only the warning and the import goes on; without it the user is asked, and declining is a
// failure.
Result QueueImport::import(const std::optional<QString>& file, unsigned flags)
{
    const std::optional<QJsonObject> document = read_import_input(file);
    if (!document)
        return STOP_FAILURE;
    const Result checked = validate_queue_import(*document);
    if (checked == STOP_FAILURE)
        return STOP_FAILURE;
    if (checked == CONTINUE && !(flags & YES)) {
        print_out("\nInput data verification is not complete!\nAre you sure you want to continue?");
        if (!confirm(true))
            return STOP_FAILURE;
    }
    // "queues" decides: a document that holds both members is treated as a full configuration.
    return document->contains(QStringLiteral("queues")) ? import_all(*document, flags) : import_one(*document, flags);
}

// Replaces the whole configuration, so the array has to be complete: at least one queue, each of
// them valid, and exactly one marked default. The loop finishes before the interface is even
// looked up, so a bad third entry stops the import with the first two still unsent.
Result QueueImport::import_all(const QJsonObject& document, unsigned flags)
{
    const QJsonArray queues = document.value(QStringLiteral("queues")).toArray();
    if (queues.isEmpty())
        return refuse("ERROR: 'queues' array is empty\n");
    qint64 jobs = 0;
    bool has_default = false;
    for (const QJsonValue& value : queues) {
        if (!value.isObject())
            return refuse("ERROR: 'queues' array must contain objects\n");
        const QJsonObject queue = value.toObject();
        if (!validate_import_queue(queue))
            return STOP_FAILURE;
        if (queue.value(QStringLiteral("default")).toBool()) {
            if (has_default)
                return refuse("ERROR: multiple default queues found in 'queues' array\n");
            has_default = true;
        }
        // Totals the figures for the closing message: two queues with 3 and 2 jobs are reported as
        // 2 queue(s) and 5 job(s).
        jobs += queue_jobs_count(queue);
    }
    if (!has_default)
        return refuse("ERROR: no default queue found in 'queues' array\n");
    if (!(flags & YES)) {
        print_out("\nAre you sure you want to import the following queues?\nAll existing queues and jobs will be removed!\n\n");
        // The empty object prints the table header.
        format_queue_row(QJsonObject());
        for (const QJsonValue& queue : queues)
            format_queue_row(queue.toObject());
        print_out("\n");
        // Declining here is a regular end of the command and gives STOP_SUCCESS, unlike the
        // version question in import().
        if (!confirm(false))
            return STOP_SUCCESS;
    }
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The suspension must be finished, not just requested, before the import is sent. The
        // state is asked once first, so the waiting message appears only when there is something
        // to wait for. A timeout throws and skips import_queues().
        if (flags & SUSPEND) {
            rpc->suspend_queues();
            if (!rpc->are_queues_suspended()) {
                print_out("Waiting for all queues to be suspended...\n");
                std::fflush(stdout);
                rpc->wait_queues_suspended(SUSPEND_WAIT_SECONDS);
            }
        }
        rpc->import_queues(document);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nImported {} queue(s) with a total of {} job(s)\n", queues.size(), jobs);
    return CONTINUE;
}

// Adds or replaces the one queue in "queue". The checks and the selector use that inner object,
// but the whole document, metadata included, is what goes to the daemon.
Result QueueImport::import_one(const QJsonObject& document, unsigned flags)
{
    const QJsonObject queue = document.value(QStringLiteral("queue")).toObject();
    if (!validate_import_queue(queue))
        return STOP_FAILURE;
    const QVariant selector = queue_id_from_export(queue);
    if (!(flags & YES)) {
        print_out("\nAre you sure you want to import the following queue?\n"
                  "Existing queue and jobs will be removed! If the queue does not exist, it will be created.\n\n");
        format_queue_row(QJsonObject());
        format_queue_row(queue);
        print_out("\n");
        if (!confirm(false))
            return STOP_SUCCESS;
    }
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // A queue that does not exist yet has nothing to suspend and is simply created by the
        // import. For the default queue has_queue() answers true without a call.
        if ((flags & SUSPEND) && rpc->has_queue(selector)) {
            rpc->suspend_queue(selector);
            if (!rpc->is_queue_suspended(selector)) {
                print_out("Waiting for the queue to be suspended...\n");
                std::fflush(stdout);
                rpc->wait_queue_suspended(selector, SUSPEND_WAIT_SECONDS);
            }
        }
        rpc->import_queue(document);
    } catch (const VException& e) {
        return failed(e);
    }
    // An invalid selector means the default queue, which is reported without a name even if the
    // document gives one.
    if (selector.isValid())
        print_out("\nImported queue with the name {} and {} job(s)\n", printable(selector.toString()), queue_jobs_count(queue));
    else
        print_out("\nImported default queue with {} job(s)\n", queue_jobs_count(queue));
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
