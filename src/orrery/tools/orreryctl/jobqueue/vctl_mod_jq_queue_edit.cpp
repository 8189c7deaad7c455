/*
 * Adds, removes and updates queues, and parses the flags that describe a queue and the defaults of
 * its jobs. For add and update, take_edit_flags() consumes the arguments one flag at a time into a
 * JSON object of attributes, with the job defaults collected apart and nested under "job_defaults"
 * once they have been checked together. The parsers share one protocol: STOP_SUCCESS means a flag
 * was taken, STOP_FAILURE that it was refused, and CONTINUE that it belongs to someone else. Only
 * after the whole command line has been accepted is the daemon contacted, and add and update ask
 * for confirmation after checking whether the queue exists.
 */
#include "vctl_mod_jq_queue_edit.h"

#include "orreryctl_console.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_queue_format.h"
#include "vctl_mod_jq_rpc.h"

#include <jq_names.h>
#include <ox_utils.h>
#include <vexception.h>

#include <functional>
#include <limits>

namespace OrreryCtl::JQ {

namespace {

// Given in seconds to the wait that QueueRemove::remove() makes when it has to suspend the queue
// first.
constexpr int SUSPEND_WAIT_SECONDS = 300;
// The largest number of seconds whose milliseconds fit a signed 32-bit timer interval.
constexpr qint64 MAX_SECONDS = 2147483;
const char* const CLIENT_LABEL = "JobQueue";

// The job-default lines of the add and update usages, after the queue's own.
const char* const DEFAULT_OPTIONS_HELP =
    "{0}[-p,--priority urgent|high|normal|low]\n"
    "{0}[--retry-mode blocking|reschedule]\n"
    "{0}[--job-type http|cli]\n"
    "{0}[--job-priority urgent|high|normal|low]\n"
    "{0}[--job-timeout <seconds>]\n"
    "{0}[--job-timezone <timezone>]\n"
    "{0}[--job-max-retries <count>]\n"
    "{0}[--job-retry-delay <seconds>]\n"
    "{0}[--job-retry-algo fixed-delay|linear-backoff|exponential-backoff|\n"
    "{0}                  exponential-jitter|decorrelated-jitter]\n"
    "{0}[--job-max-retry-delay <seconds>]\n"
    "{0}[--job-http-method get|post|put]\n"
    "{0}[--job-http-content-type json|url-encoded|vorn-server]\n"
    "{0}[--job[-no]-validate-ssl]\n"
    "{0}[--job[-no]-persist]\n"
    "{0}[--job-persist-output yes|no|error]\n";

// Returns what the given name parser returns, including the number it uses for an unknown name.
// That number differs between parsers, so each caller compares with its own.
int enum_value(int (*parser)(std::string_view), const QString& text)
{
    // The bytes need a named local variable because the string_view does not own them and would
    // otherwise point into a destroyed temporary.
    const QByteArray bytes = text.toLatin1();
    return parser(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// The queue's own options of add and update: 257 taken, 256 refused, 0 none of them.
Result parse_queue_option(QStringList& args, QJsonObject& attributes)
{
    QString value;
    // An option without its value counts as refused and not as unknown; returning CONTINUE would
    // send it on to the other parsers.
    Result r = match_option_value(args, QStringLiteral("--priority"), QStringLiteral("-p"), &value);
    if (r == OPTION_MISSING_VALUE)
        return STOP_FAILURE;
    if (r == OPTION_MATCHED) {
        // 4 is what the priority parser returns for a name it does not know. The number serves
        // only for this check, as the attribute stores the text that was typed.
        if (parse_queue_priority(value) == 4) {
            print_out("\nInvalid queue priority value '{}'\n", value);
            return STOP_FAILURE;
        }
        attributes.insert(QStringLiteral("priority"), value);
        return STOP_SUCCESS;
    }
    // The retry mode has no short form, hence match_flag() and not match_option_value(). Its
    // parser reports an unknown name with 2, not 4.
    r = match_flag(args, QStringLiteral("--retry-mode"), &value);
    if (r == OPTION_MISSING_VALUE)
        return STOP_FAILURE;
    if (r == OPTION_MATCHED) {
        if (parse_retry_mode(value) == 2) {
            print_out("\nInvalid queue retry mode value '{}'\n", value);
            return STOP_FAILURE;
        }
        attributes.insert(QStringLiteral("retry_mode"), value);
        return STOP_SUCCESS;
    }
    return CONTINUE;
}

// The preview and the question, asked with the default yes; false for a no.
bool confirmed(const QJsonObject& attributes, const QString& question)
{
    // The user sees the collected attributes before the question, so a mistyped setting can still
    // be stopped with a no.
    print_queue_details(attributes);
    print_out("{}", question);
    return confirm(true);
}

// The QUEUE that update and remove need first: no value after "requires a QUEUE" or the
// invalid-identifier message.
std::optional<QVariant> take_required_queue(QStringList& args, const QString& subcommand)
{
    // The selector is mandatory here, unlike in print or suspend: falling back to the default
    // queue would let a forgotten name change the wrong queue. A leading flag counts as a missing
    // selector.
    if (!has_argument(args) || is_flag(args.constFirst())) {
        print_out("\nSubcommand '{}' requires a QUEUE\n", subcommand);
        return std::nullopt;
    }
    return take_queue(args);
}

// After the subcommand's own flags: a queue option or a job default, else the invalid-flag refusal.
// STOP_SUCCESS taken, STOP_FAILURE refused.
Result take_queue_attribute(QStringList& args, QJsonObject& attributes, QJsonObject& defaults, const QString& subcommand)
{
    Result r = parse_queue_option(args, attributes);
    if (r == CONTINUE)
        r = parse_job_default_flags(args, defaults);
    // When both parsers answer CONTINUE they have consumed nothing, so the first argument is still
    // the unknown flag and can be named in the refusal.
    return r == CONTINUE ? invalid_subcommand_flag(args.constFirst(), subcommand) : r;
}

// The job defaults given, checked and stored in the attributes; false when they are refused.
bool store_job_defaults(QJsonObject& attributes, const QJsonObject& defaults)
{
    // Without any job default the "job_defaults" key is left out entirely. QueueUpdate::execute()
    // relies on this to recognize a command without changes.
    if (defaults.isEmpty())
        return true;
    if (!check_job_defaults(defaults))
        return false;
    attributes.insert(QStringLiteral("job_defaults"), defaults);
    return true;
}

// The flags of add and update after the queue: --yes, then the subcommand's own (`own`: 257
// taken, 256 refused, 0 not its own), then the queue options and job defaults, which end checked
// in the attributes. False after a refusal.
bool take_edit_flags(QStringList& args, const QString& subcommand, QJsonObject& attributes, bool& yes,
                     const std::function<Result(QStringList&)>& own)
{
    // Collected apart from the attributes so that rules between flags are checked once, after the
    // last one. '--job-http-method get --job-type cli' is therefore refused just like the same
    // flags in reverse order.
    QJsonObject defaults;
    while (has_argument(args)) {
        // Each pass must either consume an argument or leave the function, or else the loop would
        // not end. CONTINUE from `own` is the one answer that passes the same argument on to the
        // shared parsers.
        if (match_option_value(args, QStringLiteral("--yes"), QStringLiteral("-y"), nullptr) == OPTION_MATCHED) {
            yes = true;
            continue;
        }
        const Result r = own(args);
        if (r == STOP_FAILURE)
            return false;
        if (r == STOP_SUCCESS)
            continue;
        if (take_queue_attribute(args, attributes, defaults, subcommand) == STOP_FAILURE)
            return false;
    }
    // Reached only when all arguments were accepted, so an early refusal leaves no "job_defaults"
    // in the attributes.
    return store_job_defaults(attributes, defaults);
}

} // namespace

int parse_queue_priority(const QString& text)
{
    return enum_value(::JQ::priority_from_name, text);
}

int parse_retry_mode(const QString& text)
{
    return enum_value(::JQ::retry_mode_from_name, text);
}

// Takes at most one flag from the front of the list per call, and the caller repeats it. The flags
// are tried one after another until one gives an answer other than CONTINUE, and the accepted
// value goes into `d` under its JSON key.
Result parse_job_default_flags(QStringList& args, QJsonObject& d)
{
    QString value;
    // The value of an option: STOP_SUCCESS with it, STOP_FAILURE without, CONTINUE when not this one.
    const auto valued = [&](const char* flag) {
        // Translates the option matcher's results into the parser protocol and leaves the text in
        // the shared `value`, which `refuse` and the handlers below read.
        const Result r = match_flag(args, QLatin1String(flag), &value);
        return r == OPTION_MISSING_VALUE ? STOP_FAILURE : r == OPTION_MATCHED ? STOP_SUCCESS : CONTINUE;
    };
    const auto set = [&](const char* key, const QJsonValue& v) {
        // Inserting replaces an earlier value of the same key, so the last flag wins:
        // '--job-persist --job-no-persist' stores false.
        d.insert(QLatin1String(key), v);
        return STOP_SUCCESS;
    };
    const auto refuse = [&](const char* format) {
        print_to(stdout, format, value);
        return STOP_FAILURE;
    };
    // An option whose value is one of a fixed set of names. `invalid` must equal the number that
    // `parser` returns for an unknown name, otherwise bad names would be accepted or a good one
    // refused.
    struct Named {
        const char* flag;
        const char* key;
        int (*parser)(std::string_view);
        int invalid;
        const char* message;
    };
    // An option with a whole number as its value; `low` and `high` are both still accepted.
    struct Numeric {
        const char* flag;
        const char* key;
        qint64 low;
        qint64 high;
        const char* message;
    };
    // A switch without a value of its own. Two entries can share a key with opposite values, which
    // is how the '-no-' forms work.
    struct Bare {
        const char* flag;
        const char* key;
        bool value;
    };
    static const Named type{"--job-type", "type", ::JQ::job_type_from_name, 4, "\nInvalid job type value '{}'\n"};
    static const Named priority{"--job-priority", "priority", ::JQ::priority_from_name, 4, "\nInvalid job priority value '{}'\n"};
    // The lower bounds differ on purpose of meaning: '--job-timeout 0' is refused, while 0 is
    // accepted for the retry count and the retry delay.
    static const Numeric numerics[] = {
        {"--job-timeout", "timeout", 1, MAX_SECONDS, "\nInvalid job timeout value {}\n"},
        {"--job-max-retries", "max_retry_count", 0, std::numeric_limits<qint32>::max(), "\nInvalid job max retries value {}\n"},
        {"--job-retry-delay", "retry_delay", 0, MAX_SECONDS, "\nInvalid job retry delay value {}\n"},
    };
    static const Named later_named[] = {
        {"--job-retry-algo", "retry_delay_algo", ::JQ::retry_delay_algo_from_name, 5, "\nInvalid job retry delay algorithm value '{}'\n"},
    };
    static const Numeric cap{"--job-max-retry-delay", "retry_delay_cap", 1, MAX_SECONDS, "\nInvalid job max retry delay value {}\n"};
    static const Named http[] = {
        {"--job-http-method", "http_method", ::JQ::http_method_from_name, 3, "\nInvalid job http method value '{}'\n"},
        {"--job-http-content-type", "http_content_type", ::JQ::content_type_from_name, 3, "\nInvalid job http content type value '{}'\n"},
    };
    static const Bare switches[] = {
        {"--job-validate-ssl", "validate_ssl", true},
        {"--job-no-validate-ssl", "validate_ssl", false},
        {"--job-persist", "persist", true},
        {"--job-no-persist", "persist", false},
    };
    static const Named persist_output{"--job-persist-output", "persist_output", ::JQ::persist_output_from_name, 3,
                                      "\nInvalid job persist output value '{}'\n"};

    const auto named = [&](const Named& n) {
        const Result r = valued(n.flag);
        if (r != STOP_SUCCESS)
            return r;
        // The typed name is stored, not the number from the parser, so the numbers stay a local
        // matter of this check.
        return enum_value(n.parser, value) == n.invalid ? refuse(n.message) : set(n.key, value);
    };
    const auto numeric = [&](const Numeric& n) {
        const Result r = valued(n.flag);
        if (r != STOP_SUCCESS)
            return r;
        bool ok = false;
        // Text that is not a number, or one too large for an int such as 3000000000, clears `ok`
        // and is refused. For a limit in seconds, 2147483 passes and 2147484 does not.
        const int number = value.toInt(&ok, 10);
        return ok && number >= n.low && number <= n.high ? set(n.key, number) : refuse(n.message);
    };

    if (const Result r = named(type); r != CONTINUE)
        return r;
    if (const Result r = named(priority); r != CONTINUE)
        return r;
    // Handled by itself because its value is neither a listed name nor a number, and because an
    // empty value is allowed.
    if (const Result r = valued("--job-timezone"); r != CONTINUE) {
        if (r == STOP_FAILURE)
            return r;
        // '--job-timezone=' stores a JSON null. The key is then present, so the reset counts as a
        // change, whereas leaving the flag out adds no key at all.
        if (value.isEmpty())
            return set("timezone", QJsonValue());
        // The identifier is checked on the machine where this tool runs. This refusal goes to
        // standard error, while the others in this function go to standard output.
        if (!Orrery::is_known_timezone(value)) {
            print_err("\nInvalid job timezone value '{}'\nRun 'orreryctl jobqueue timezones' to list the accepted identifiers\n",
                      value);
            return STOP_FAILURE;
        }
        return set("timezone", value);
    }
    for (const Numeric& n : numerics)
        if (const Result r = numeric(n); r != CONTINUE)
            return r;
    for (const Named& n : later_named)
        if (const Result r = named(n); r != CONTINUE)
            return r;
    if (const Result r = numeric(cap); r != CONTINUE)
        return r;
    for (const Named& n : http)
        if (const Result r = named(n); r != CONTINUE)
            return r;
    for (const Bare& s : switches)
        if (match_flag(args, QLatin1String(s.flag), nullptr) == OPTION_MATCHED)
            return set(s.key, s.value);
    // The last candidate, so its CONTINUE becomes the answer of the whole function: the argument
    // is not a job default.
    return named(persist_output);
}

bool check_job_defaults(const QJsonObject& d)
{
    // Without a type among the given flags there is nothing to compare with, so an update that
    // sets only '--job-http-method' passes this check.
    if (!d.contains(QStringLiteral("type")))
        return true;
    const int type = enum_value(::JQ::job_type_from_name, d.value(QStringLiteral("type")).toString());
    // 0 is the type for which the HTTP settings are allowed, and 4 is the parser's answer for an
    // unknown name, which parse_job_default_flags() has already refused.
    if (type == 0 || type == 4)
        return true;
    static const std::pair<const char*, const char*> http_only[] = {
        {"http_method", "Job http method is only valid for job type {}\n"},
        {"http_content_type", "Job http content type is only valid for job type {}\n"},
        {"validate_ssl", "Job validate ssl is only valid for job type {}\n"},
    };
    for (const auto& [key, message] : http_only) {
        // The presence of the key decides, not its value: '--job-type cli --job-no-validate-ssl'
        // is refused although it stores false. Only the first conflict in table order is reported.
        if (d.contains(QLatin1String(key))) {
            print_to(stdout, message, "http");
            return false;
        }
    }
    return true;
}

// ---- add ----

QueueAdd::QueueAdd(Command* parent) : SubCommand(parent, QStringLiteral("add"), QStringLiteral("Add queue")) {}

void QueueAdd::print_help()
{
    print_out("\n  add NAME [-y,--yes]\n           [-s,--suspended]\n");
    print_to(stdout, DEFAULT_OPTIONS_HELP, "           ");
    print_out("\n    Add a new queue with the specified NAME.\n"
              "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
              "\n    The queue is created as active unless '--suspended' is specified, and with the\n"
              "    default job settings unless they are overridden by the corresponding flags.\n");
}

Result QueueAdd::execute(QStringList& args)
{
    if (!has_argument(args) || is_flag(args.constFirst())) {
        print_out("\nSubcommand '{}' requires a NAME\n", name());
        return STOP_FAILURE;
    }
    const QString queue_name = args.takeFirst();
    // An empty argument such as '' is present and is not a flag, so it passes the check above and
    // has to be caught separately.
    if (queue_name.isEmpty()) {
        print_out("\nInvalid queue name '{}'\n", queue_name);
        return STOP_FAILURE;
    }
    QJsonObject attributes{{QStringLiteral("name"), queue_name}};
    bool yes = false;
    // The only flag that add has beyond the shared ones. The key is inserted only when the flag is
    // given, so an active queue is created without it.
    const auto suspended = [&attributes](QStringList& rest) {
        if (match_option_value(rest, QStringLiteral("--suspended"), QStringLiteral("-s"), nullptr) != OPTION_MATCHED)
            return CONTINUE;
        attributes.insert(QStringLiteral("suspended"), true);
        return STOP_SUCCESS;
    };
    if (!take_edit_flags(args, name(), attributes, yes, suspended))
        return STOP_FAILURE;
    return add(queue_name, attributes, yes);
}

Result QueueAdd::add(const QString& queue_name, const QJsonObject& attributes, bool yes)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // Checked before the question, so the user is not asked to confirm an addition that would
        // then be turned down.
        if (rpc->has_queue(queue_name)) {
            print_err("\nQueue with the name '{}' already exists\n", queue_name);
            return STOP_FAILURE;
        }
        if (!yes && !confirmed(attributes, QStringLiteral("\nAdd the queue '%1'?").arg(queue_name)))
            return STOP_FAILURE;
        // The arguments are evaluated before the call, so the queue is added first and the
        // message, with the ID returned, appears only if that did not throw.
        print_out("\nAdded queue with the name '{}' and ID {}.\n", queue_name, rpc->add_queue(attributes));
    } catch (const VException& e) {
        return failed(e);
    }
    return CONTINUE;
}

// ---- remove ----

QueueRemove::QueueRemove(Command* parent) : SubCommand(parent, QStringLiteral("remove"), QStringLiteral("Remove queue"))
{
    add_alias(QStringLiteral("delete"));
}

void QueueRemove::print_help()
{
    print_out("\n  remove|delete QUEUE [-S,--suspend] [-y,--yes]\n\n    Remove the specified queue.\n\n"
              "    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n\n"
              "    Notice that the queue must be suspended before it can be removed. You can\n"
              "    use the '--suspend' flag to automatically suspend the queue before removing.\n\n"
              "    The default queue cannot be removed.\n");
}

Result QueueRemove::execute(QStringList& args)
{
    const std::optional<QVariant> queue = take_required_queue(args, name());
    if (!queue)
        return STOP_FAILURE;
    bool suspend = false;
    bool yes = false;
    // All flags are read before the question is asked, so an unknown flag after '--yes' or
    // '--suspend' still stops the command with nothing removed.
    while (has_argument(args)) {
        if (match_option_value(args, QStringLiteral("--suspend"), QStringLiteral("-S"), nullptr) == OPTION_MATCHED)
            suspend = true;
        else if (match_option_value(args, QStringLiteral("--yes"), QStringLiteral("-y"), nullptr) == OPTION_MATCHED)
            yes = true;
        else
            return invalid_subcommand_flag(args.constFirst(), name());
    }
    if (!yes) {
        print_out("\nRemove the queue with {}?", describe_queue_id(*queue));
        // Here the default answer is no, in contrast to add and update.
        if (!confirm(false))
            return STOP_FAILURE;
    }
    return remove(*queue, suspend);
}

Result QueueRemove::remove(const QVariant& queue, bool suspend)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The suspension has to be complete before the deletion, since a queue must be suspended
        // to be removed. Without the flag the deletion is tried directly, and an error from the
        // daemon is reported through failed().
        if (suspend) {
            rpc->suspend_queue(queue);
            if (!rpc->is_queue_suspended(queue)) {
                print_out("Waiting for the queue to be suspended...\n");
                std::fflush(stdout);
                rpc->wait_queue_suspended(queue, SUSPEND_WAIT_SECONDS);
            }
        }
        rpc->delete_queue(queue);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nQueue with the {} removed.\n", describe_queue_id(queue));
    return CONTINUE;
}

// ---- update ----

QueueUpdate::QueueUpdate(Command* parent) : SubCommand(parent, QStringLiteral("update"), QStringLiteral("Update queue"))
{
    add_alias(QStringLiteral("modify"));
    add_alias(QStringLiteral("edit"));
}

void QueueUpdate::print_help()
{
    print_out("\n  update|modify|edit QUEUE [-y,--yes]\n               [-n,--name <name>]\n");
    print_to(stdout, DEFAULT_OPTIONS_HELP, "               ");
    print_out("\n    Update the specified queue.\n"
              "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
              "\n    Notice that changing default job settings will not affect the existing jobs.\n"
              "\n    It is not possible to rename the default queue.\n");
}

Result QueueUpdate::execute(QStringList& args)
{
    const std::optional<QVariant> queue = take_required_queue(args, name());
    if (!queue)
        return STOP_FAILURE;
    QJsonObject attributes;
    bool yes = false;
    // Handles the rename flag for take_edit_flags(). A missing or empty name is refused, so an
    // update cannot carry a blank name.
    const auto renamed = [&attributes](QStringList& rest) {
        QString value;
        const Result named = match_option_value(rest, QStringLiteral("--name"), QStringLiteral("-n"), &value);
        if (named == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (named != OPTION_MATCHED)
            return CONTINUE;
        if (value.isEmpty()) {
            print_out("\nInvalid queue name '{}'\n", value);
            return STOP_FAILURE;
        }
        attributes.insert(QStringLiteral("name"), value);
        return STOP_SUCCESS;
    };
    if (!take_edit_flags(args, name(), attributes, yes, renamed))
        return STOP_FAILURE;
    // This test must come before the selector is inserted below, because after that the object is
    // never empty.
    if (attributes.isEmpty()) {
        print_out("\nNo changes specified for the queue with {}\n", describe_queue_id(*queue));
        return STOP_FAILURE;
    }
    // The selector travels inside the same object as the changes, since update_queue() receives
    // nothing else that tells which queue is meant.
    attributes.insert(QStringLiteral("queue"), queue_id_to_json(*queue));
    return update(*queue, attributes, yes);
}

Result QueueUpdate::update(const QVariant& queue, const QJsonObject& attributes, bool yes)
{
    Rpc* rpc = client_of(*this, CLIENT_LABEL);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // A queue that does not exist is reported before the preview and the question.
        if (!rpc->has_queue(queue)) {
            print_err("\nQueue with {} does not exist\n", describe_queue_id(queue));
            return STOP_FAILURE;
        }
        if (!yes && !confirmed(attributes, QStringLiteral("\nUpdate the queue with %1?").arg(describe_queue_id(queue))))
            return STOP_FAILURE;
        // Only the attributes given on the command line are sent, together with the selector, so
        // settings that were not mentioned do not appear in the request.
        rpc->update_queue(attributes);
    } catch (const VException& e) {
        return failed(e);
    }
    print_out("\nQueue with the {} updated.\n", describe_queue_id(queue));
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
