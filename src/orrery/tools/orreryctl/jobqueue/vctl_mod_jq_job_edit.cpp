/*
 * Builds a JSON object that describes a new job, or the changes to an existing one, from
 * command-line flags, shows it for confirmation and sends it to the daemon. Flags are read one per
 * call and write their keys into the object, while a state object carries what later steps need,
 * such as the job type and the timezone. The timezone is merged only after all flags are read,
 * because each schedule flag replaces the schedule as a whole. Adding runs in mode 1 and updating
 * in mode 2, which changes the meaning of '--now' and the demands on a timezone.
 */
#include "vctl_mod_jq_job_edit.h"

#include "orreryctl_app.h"
#include "orreryctl_console.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"
#include "vctl_mod_jq_rpc.h"

#include <CronSchedule.h>
#include <VLogger.h>
#include <VTime.h>
#include <jq_names.h>
#include <ox_utils.h>
#include <vexception.h>

#include <functional>
#include <limits>

namespace OrreryCtl::JQ {

namespace {

// The options of add and update after their first lines.
const char* const JOB_OPTIONS =
    "      [-y,--yes]\n"
    "      [-u,--utc]\n"
    "      [--name NAME]\n"
    "      [-n,--now|-c,--cron CRON|-t,--time TIME]\n"
    "      [-z,--timezone TIMEZONE]\n"
    "      [--priority PRIORITY]\n"
    "      [--timeout SECONDS]\n"
    "      [--max-retries COUNT]\n"
    "      [--retry-algo fixed-delay|linear-backoff|exponential-backoff|\n"
    "                    exponential-jitter|decorrelated-jitter]\n"
    "      [--retry-delay SECONDS]\n"
    "      [--max-retry-delay SECONDS]\n"
    "      [--[no-]persist]\n"
    "      [--persist-output yes|no|error]\n"
    "      [--[no-]validate-ssl]\n"
    "      [--[http-]method get|post|put]\n"
    "      [--[http-]content-type json|url-encoded|vorn-server]\n"
    "      [--[http-]raw-body BODY]\n"
    "      [--[http-]headers KEY=VALUE[,...]]\n"
    "      [--[http-]query-args KEY=VALUE[,...]]\n"
    "      [--[http-]body-vars KEY=VALUE[,...]]\n"
    "      [--env KEY=VALUE[,...]]\n";

// Kept apart from the other help texts because this one is a format string whose placeholders are
// filled in; the option list is printed as an argument, so its characters are not interpreted.
const char* const YES_UTC_FLAGS =
    "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
    "\n    Optionally display time values in UTC using the '--utc' flag.\n"
    "\n    Run '{0} {1} {2} --help-flags' for more information on flags.\n";

// The largest number of seconds whose milliseconds fit a signed 32-bit timer interval.
constexpr qint64 MAX_SECONDS = 2147483;

// Values of the job type in the state; the add command tests for 4 to find that neither type was
// given.
constexpr uint8_t TYPE_HTTP = 0;
constexpr uint8_t TYPE_CLI = 1;

const QString SCHEDULE = QStringLiteral("schedule");

// The last name filled in is that of the parent command, since '--help-flags' is a flag of the
// parent and not of add or update.
void print_job_help(const SubCommand& sub, const char* head, const char* paragraphs)
{
    const Module* module = sub.module();
    print_out("{}{}{}", head, JOB_OPTIONS, paragraphs);
    print_to(stdout, YES_UTC_FLAGS, module->app()->program_name(), module->name(), sub.parent_command()->name());
}

// An enumeration value: the parser's number for the text as Latin-1 bytes.
int enum_value(int (*parser)(std::string_view), const QString& text)
{
    // The bytes need a named variable because the view passed to the parser points into them.
    const QByteArray bytes = text.toLatin1();
    return parser(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// Both bounds are allowed values. Malformed text and a number out of range give the same empty
// result, so callers have one message for both.
std::optional<qint64> int_in(const QString& text, qint64 low, qint64 high)
{
    const std::optional<qint64> n = parse_int64(text);
    return n && *n >= low && *n <= high ? n : std::nullopt;
}

// Digits only, of at most 32 unsigned bits.
bool is_uint32(QStringView text)
{
    // The number parser accepts a sign, so the test of the first character is what refuses "+5"
    // and "-0". The largest accepted value is 4294967295.
    const std::optional<qint64> n = parse_int64(text);
    return n && !text.isEmpty() && text.front().isDigit() && *n <= qint64(std::numeric_limits<quint32>::max());
}

// '+[[HH:]mm:]ss': one to three pieces; the first (after its "+") a number, the others empty or numbers.
bool is_relative_time(const QString& text)
{
    // The first character is dropped unseen, so the caller must have checked that it is a plus.
    // "+1:30:" splits into "+1", "30" and an empty piece and is accepted; "+" and "+:30" are
    // refused because nothing follows the plus in the first piece.
    const QStringList pieces = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (pieces.size() > 3 || !is_uint32(QStringView(pieces[0]).mid(1)))
        return false;
    for (qsizetype i = 1; i < pieces.size(); ++i)
        if (!pieces[i].isEmpty() && !is_uint32(pieces[i]))
            return false;
    return true;
}

// A number written as a JSON writer writes it: "12", "-3", "1.5"; not "0012", "1e3", "1.50".
std::optional<double> plain_number(const QString& text)
{
    bool ok = false;
    // The number is written back and compared with the input, so text that a double cannot
    // reproduce stays text. A digit string such as "12345678901234567890" is therefore not rounded
    // silently.
    const double d = text.toDouble(&ok);
    if (!ok || json_text(QJsonValue(d)) != text)
        return std::nullopt;
    return d;
}

QJsonValue list_value(QStringView value, ValueTyping typing)
{
    if (value.isEmpty())
        return QJsonValue();
    // Quotes are tested before the typed forms, so "5" in quotes stays text where a bare 5 becomes
    // a number. The length test keeps a single quote character from counting as both ends.
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
        return unescape_text(value.mid(1, value.size() - 2));
    if (typing == ValueTyping::Typed) {
        if (value == u"true")
            return true;
        if (value == u"false")
            return false;
        if (const std::optional<double> n = plain_number(value.toString()))
            return *n;
    }
    return unescape_text(value);
}

QJsonObject masked_map(const QJsonObject& map)
{
    // Works on a copy and replaces only the values under secret names; the names themselves stay
    // visible.
    QJsonObject out = map;
    for (auto it = out.begin(); it != out.end(); ++it)
        if (::JQ::is_secret_name(it.key()))
            it.value() = QLatin1String(::JQ::MaskedValue);
    return out;
}

// One flag of the job: its names, whether it takes a value, and what it does with it.
struct JobFlag {
    const char* long_name;
    // Null when the flag has no short form.
    const char* short_name;
    bool takes_value;
    // Gets an empty value when the flag takes none; its result becomes the result of
    // parse_job_flags.
    std::function<Result(const QString& value)> apply;
};

} // namespace

// Cuts the text at separators that are neither quoted nor escaped. Quotes and backslashes stay in
// the pieces for a later step to remove, so a="x,y",b=1 gives a="x,y" and b=1 when cut at commas.
// The pieces are views into the caller's text and must not outlive it. An unclosed quote or a
// backslash at the very end gives no result.
std::optional<QList<QStringView>> split_outside_quotes(QStringView text, QChar separator)
{
    QList<QStringView> pieces;
    qsizetype start = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\\') {
            if (i + 1 >= text.size())
                return std::nullopt;
            // Steps over the escaped character so that it can neither open a quote nor separate.
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            pieces << text.mid(start, i - start);
            start = i + 1;
        }
    }
    if (quoted)
        return std::nullopt;
    // An empty last piece is dropped but empty ones before it are kept: "a,b," gives two pieces
    // and "a,,b" three.
    if (start < text.size())
        pieces << text.mid(start);
    return pieces;
}

// Turns a backslash with n or r into the control character; before any other character the
// backslash just disappears, so an escaped comma becomes a comma.
QString unescape_text(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\\') {
            out.append(c);
            continue;
        }
        // Moves on to the escaped character, so a doubled backslash is used up as one pair and
        // gives one backslash. A backslash with nothing after it is dropped.
        if (++i >= text.size())
            break;
        const QChar next = text.at(i);
        out.append(next == u'n' ? QChar(u'\n') : next == u'r' ? QChar(u'\r') : next);
    }
    return out;
}

// Reads a list such as a=1,b="x,y" into an object. The result is emptied first and assigned only
// at the end, so a refused text leaves an empty object and not half a list. An empty text is valid
// and gives an empty object. When a name occurs twice, the later value replaces the earlier one.
bool parse_key_values(const QString& text, QJsonObject& out, ValueTyping typing)
{
    out = QJsonObject();
    if (text.isEmpty())
        return true;
    const std::optional<QList<QStringView>> pieces = split_outside_quotes(text, QLatin1Char(','));
    if (!pieces)
        return false;
    QJsonObject result;
    for (const QStringView piece : *pieces) {
        const std::optional<QList<QStringView>> pair = split_outside_quotes(piece, QLatin1Char('='));
        // Exactly one separating equals sign is needed, so a=b=c is refused while a="b=c" is
        // accepted. Because an empty last piece is dropped, an empty value has to be written as
        // a="".
        if (!pair || pair->size() != 2)
            return false;
        result.insert(pair->at(0).toString(), list_value(pair->at(1), typing));
    }
    out = result;
    return true;
}

// Merges the timezone into the schedule already built from the flags. A fixed or relative time
// refuses it in both modes. Mode 1 also demands a cron expression, while mode 2 accepts a schedule
// without one, so an update can send the timezone alone.
bool apply_job_timezone(QJsonObject& job, const JobFlagState& state)
{
    QJsonObject schedule = job.value(SCHEDULE).toObject();
    if (schedule.contains(QStringLiteral("unix_time")) || schedule.contains(QStringLiteral("date_time")) ||
        (state.mode == 1 && !schedule.contains(QStringLiteral("cron")))) {
        print_err("\nThe '--timezone' flag requires a cron schedule ('--cron')\n");
        return false;
    }
    const QString zone = state.timezone.value_or(QString());
    // An empty timezone is stored as null and not left out, so that the key is still sent: an
    // update with an empty value yields a schedule holding only a null timezone.
    schedule.insert(QStringLiteral("timezone"), zone.isEmpty() ? QJsonValue() : QJsonValue(zone));
    job.insert(SCHEDULE, schedule);
    return true;
}

// Returns a changed copy for display; the caller's job keeps the real values, which are the ones
// to be sent.
QJsonObject masked_for_preview(const QJsonObject& job)
{
    QJsonObject out = job;
    for (const char* key : {"http_headers", "env"}) {
        const QString name = QLatin1String(key);
        // A key that was not given is no object and is skipped, so the preview gains no empty
        // entries.
        if (out.value(name).isObject())
            out.insert(name, masked_map(out.value(name).toObject()));
    }
    return out;
}

// Handles at most one flag, the one at the front of the list. STOP_SUCCESS here means that a flag
// was taken and applied, STOP_FAILURE that it was refused after a message, and CONTINUE that the
// front word is no job flag. Callers must therefore loop and must not pass STOP_SUCCESS on as
// their own result.
Result parse_job_flags(QStringList& args, QJsonObject& job, JobFlagState& state)
{
    // Returns success so that a handler can end with it. A repeated flag overwrites its earlier
    // value.
    const auto set = [&](const char* key, const QJsonValue& value) {
        job.insert(QLatin1String(key), value);
        return STOP_SUCCESS;
    };
    // The message is a format string and needs one placeholder for the refused value.
    const auto refuse = [](const char* format, const QString& value) {
        print_to(stdout, format, value);
        return STOP_FAILURE;
    };
    // A flag that only one job type takes, refused once the other type was given.
    const auto only_for = [&](uint8_t type, const char* long_name, const std::function<Result()>& apply) {
        // Compares with the opposite type and not with the wanted one, so the flag is accepted
        // while no type is known, as in an update that leaves the type alone.
        if (state.job_type == (type == TYPE_HTTP ? TYPE_CLI : TYPE_HTTP)) {
            print_out("\nOption '{}' is only valid for {} jobs\n", long_name, type == TYPE_HTTP ? "HTTP" : "CLI");
            return STOP_FAILURE;
        }
        return apply();
    };
    const auto enumeration = [&](const char* key, int (*parser)(std::string_view), int invalid, const char* message,
                                 const QString& value) {
        // The parser serves only as a check against its number for an unknown name, which differs
        // between enumerations and is passed in. What goes into the job is the text as typed.
        return enum_value(parser, value) == invalid ? refuse(message, value) : set(key, value);
    };
    const auto integer = [&](const char* key, qint64 low, qint64 high, const char* message, const QString& value) {
        const std::optional<qint64> n = int_in(value, low, high);
        return n ? set(key, *n) : refuse(message, value);
    };
    const auto key_values = [&](const char* key, ValueTyping typing, const char* message, const QString& value) {
        QJsonObject map;
        // The new map replaces one from an earlier use of the same flag; the two are not merged.
        return parse_key_values(value, map, typing) ? set(key, map) : refuse(message, value);
    };
    const auto http_method = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-method", [&] {
            const int method = enum_value(::JQ::http_method_from_name, value);
            if (method == 3)
                return refuse("\nInvalid HTTP method value '{}'\n", value);
            // The number is kept beside the text because the state is handed to the preview
            // together with the job.
            state.http_method = uint8_t(method);
            return set("http_method", value);
        });
    };
    const auto content_type = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-content-type", [&] {
            return enumeration("http_content_type", ::JQ::content_type_from_name, 3,
                               "\nInvalid HTTP content type value '{}'\n", value);
        });
    };
    const auto raw_body = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-raw-body", [&] { return set("http_raw_body", value); });
    };
    const auto headers = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-headers", [&] {
            return key_values("http_headers", ValueTyping::Texts, "\nInvalid HTTP headers value '{}'\n", value);
        });
    };
    const auto query_args = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-query-args", [&] {
            return key_values("http_query_args", ValueTyping::Texts, "\nInvalid HTTP query args value '{}'\n", value);
        });
    };
    const auto body_vars = [&](const QString& value) {
        return only_for(TYPE_HTTP, "--http-body-vars", [&] {
            return key_values("http_body_vars", ValueTyping::Typed, "\nInvalid HTTP body vars value '{}'\n", value);
        });
    };

    // The table is built anew for each call because its handlers refer to this call's job and
    // state. Spellings with and without the "http-" prefix are separate rows sharing one handler,
    // and a type refusal names the long spelling whichever was typed.
    const JobFlag flags[] = {
        {"--cli", nullptr, true,
         [&](const QString& v) {
             // The state needs the type as well as the job, since only_for checks the following
             // flags against the state.
             state.job_type = TYPE_CLI;
             set("type", QStringLiteral("cli"));
             return set("script", v);
         }},
        {"--http", nullptr, true,
         [&](const QString& v) {
             state.job_type = TYPE_HTTP;
             set("type", QStringLiteral("http"));
             return set("url", v);
         }},
        {"--name", nullptr, true, [&](const QString& v) { return set("name", v); }},
        {"--now", "-n", false,
         [&](const QString&) {
             // An update must send an explicit schedule, because a missing key would not ask for
             // any change; it uses a relative time of zero. A new job runs at once when it has no
             // schedule, so there the key is removed, which also undoes an earlier '--cron' or
             // '--time'.
             if (state.mode == 2)
                 return set("schedule", QJsonObject{{QStringLiteral("date_time"), QStringLiteral("+0")}});
             job.remove(SCHEDULE);
             return STOP_SUCCESS;
         }},
        {"--cron", "-c", true,
         [&](const QString& v) {
             const CronSchedule schedule(v.toLatin1().toStdString(), true);
             // An expression that is valid but has no next run after the present moment is refused
             // as well.
             if (!schedule.isValid() || schedule.next(VTime::now()).isZero()) {
                 print_out("\nInvalid cron expression '{}': {}\n", v, schedule.errorText());
                 return STOP_FAILURE;
             }
             // The whole schedule object is replaced, so the last of '--now', '--cron' and
             // '--time' wins.
             return set("schedule", QJsonObject{{QStringLiteral("cron"), v}});
         }},
        {"--time", "-t", true,
         [&](const QString& v) {
             // A relative time is only checked for its form and stored as text; it is not turned
             // into a point in time here.
             if (v.startsWith(QLatin1Char('+'))) {
                 if (!is_relative_time(v))
                     return refuse("\nInvalid date/time value '{}'\n", v);
                 return set("schedule", QJsonObject{{QStringLiteral("date_time"), v}});
             }
             // An absolute time is stored as seconds since the epoch: 1970-01-02T00:00:00Z becomes
             // 86400. Without an offset in the text, Qt reads it as local time of the machine
             // running the tool.
             const QDateTime time = QDateTime::fromString(v, Qt::ISODate);
             if (!time.isValid())
                 return refuse("\nInvalid date/time value '{}'\n", v);
             return set("schedule", QJsonObject{{QStringLiteral("unix_time"), time.toSecsSinceEpoch()}});
         }},
        {"--timezone", "-z", true,
         [&](const QString& v) {
             // An empty value skips the check, as it stands for no timezone of its own.
             if (!v.isEmpty() && !Orrery::is_known_timezone(v)) {
                 print_err("\nInvalid timezone value '{}'\nRun 'orreryctl jobqueue timezones' to list the accepted "
                           "identifiers\n",
                           v);
                 return STOP_FAILURE;
             }
             // Held in the state and not written to the job, because a '--cron' later on the line
             // would replace the schedule and lose it. An empty string still counts as given.
             state.timezone = v;
             return STOP_SUCCESS;
         }},
        {"--priority", nullptr, true,
         [&](const QString& v) {
             return enumeration("priority", ::JQ::priority_from_name, 4, "\nInvalid job priority value '{}'\n", v);
         }},
        {"--timeout", nullptr, true,
         [&](const QString& v) { return integer("timeout", 1, MAX_SECONDS, "\nInvalid timeout value '{}'\n", v); }},
        {"--max-retries", nullptr, true,
         [&](const QString& v) {
             return integer("max_retry_count", 0, std::numeric_limits<qint32>::max(), "\nInvalid max retries value '{}'\n", v);
         }},
        {"--retry-delay", nullptr, true,
         [&](const QString& v) { return integer("retry_delay", 0, MAX_SECONDS, "\nInvalid retry delay value '{}'\n", v); }},
        {"--retry-algo", nullptr, true,
         [&](const QString& v) {
             return enumeration("retry_delay_algo", ::JQ::retry_delay_algo_from_name, 5,
                                "\nInvalid retry delay algorithm value '{}'\n", v);
         }},
        {"--max-retry-delay", nullptr, true,
         [&](const QString& v) {
             return integer("retry_delay_cap", 1, MAX_SECONDS, "\nInvalid max retry delay value '{}'\n", v);
         }},
        {"--persist", nullptr, false, [&](const QString&) { return set("persist", true); }},
        {"--no-persist", nullptr, false, [&](const QString&) { return set("persist", false); }},
        {"--persist-output", nullptr, true,
         [&](const QString& v) {
             return enumeration("persist_output", ::JQ::persist_output_from_name, 3, "\nInvalid persist output value '{}'\n", v);
         }},
        {"--validate-ssl", nullptr, false,
         [&](const QString&) { return only_for(TYPE_HTTP, "--validate-ssl", [&] { return set("validate_ssl", true); }); }},
        {"--no-validate-ssl", nullptr, false,
         [&](const QString&) {
             return only_for(TYPE_HTTP, "--no-validate-ssl", [&] { return set("validate_ssl", false); });
         }},
        {"--http-method", nullptr, true, http_method},
        {"--method", nullptr, true, http_method},
        {"--http-content-type", nullptr, true, content_type},
        {"--content-type", nullptr, true, content_type},
        {"--http-raw-body", nullptr, true, raw_body},
        {"--raw-body", nullptr, true, raw_body},
        {"--http-headers", nullptr, true, headers},
        {"--headers", nullptr, true, headers},
        {"--http-query-args", nullptr, true, query_args},
        {"--query-args", nullptr, true, query_args},
        {"--http-body-vars", nullptr, true, body_vars},
        {"--body-vars", nullptr, true, body_vars},
        {"--env", nullptr, true,
         [&](const QString& v) {
             return only_for(TYPE_CLI, "--env",
                             [&] { return key_values("env", ValueTyping::Texts, "\nInvalid env value '{}'\n", v); });
         }},
    };

    for (const JobFlag& flag : flags) {
        QString value;
        // A null value pointer marks a flag that takes no value.
        const Result r = match_option_value(args, QLatin1String(flag.long_name),
                                            flag.short_name ? QLatin1String(flag.short_name) : QString(),
                                            flag.takes_value ? &value : nullptr);
        if (r == OPTION_NOT_MATCHED)
            continue;
        // The matcher has already printed its message for the missing value.
        if (r == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        // The first matching row decides, and the remaining rows are not tried.
        return flag.apply(value);
    }
    return CONTINUE;
}

// ---- add ----

JobAdd::JobAdd(Command* parent) : SubCommand(parent, QStringLiteral("add"), QStringLiteral("Add a job")) {}

void JobAdd::print_help()
{
    print_job_help(*this, "\n  add [QUEUE] --cli PATH-TO-SCRIPT|--http URL\n",
                   "\n    Add a new job to the default queue or to the specified queue.\n"
                   "\n    The job type must be given with '--cli' or '--http' followed by the script\n"
                   "    path or the request URL. The job runs immediately by default; '--cron' or\n"
                   "    '--time' schedule it otherwise.\n");
}

namespace {

// The flags of add and update: -y, -u, then the job flags, up to "--" or a word.
Result parse_edit_flags(QStringList& args, const QString& subcommand, QJsonObject& job, JobFlagState& state,
                        bool& yes, bool& utc)
{
    // Each round takes one flag off the front, in whatever order they were typed. A plain word or
    // "--" ends the loop and stays in the list.
    while (has_argument(args) && args.constFirst().startsWith(QLatin1Char('-'))) {
        if (match_option_value(args, QStringLiteral("--yes"), QStringLiteral("-y"), nullptr) == OPTION_MATCHED) {
            yes = true;
            continue;
        }
        if (match_option_value(args, QStringLiteral("--utc"), QStringLiteral("-u"), nullptr) == OPTION_MATCHED) {
            utc = true;
            continue;
        }
        const Result r = parse_job_flags(args, job, state);
        if (r == STOP_FAILURE)
            return r;
        // The front word belongs to neither set of flags and was left in place, so it can be named
        // in the message. STOP_SUCCESS falls through to the next round.
        if (r == CONTINUE) {
            print_err("\nInvalid flag '{}' for the subcommand '{}'\n", args.constFirst(), subcommand);
            return STOP_FAILURE;
        }
    }
    return CONTINUE;
}

// The preview with secret values masked, and the question; false for a no.
bool confirmed(const QJsonObject& job, const JobFlagState& state, bool utc, const QString& question)
{
    // Only the preview gets the masked copy.
    print_job_details(masked_for_preview(job), state, utc);
    print_out("{}", question);
    return confirm(true);
}

} // namespace

// Checks everything that can be checked locally before it contacts the daemon. A named queue is
// then looked up before the question, so nobody confirms a job for a queue that does not exist.
Result JobAdd::execute(QStringList& args)
{
    const std::optional<QVariant> taken = take_queue(args);
    if (!taken)
        return STOP_FAILURE;
    const QVariant queue = *taken;
    QJsonObject job;
    JobFlagState state;
    state.mode = 1;
    bool yes = false;
    bool utc = false;
    if (parse_edit_flags(args, name(), job, state, yes, utc) == STOP_FAILURE)
        return STOP_FAILURE;
    if (state.job_type == 4) {
        print_err("\nJob type must be specified using the '--cli' or '--http' flag\n");
        return STOP_FAILURE;
    }
    if (state.timezone && !apply_job_timezone(job, state))
        return STOP_FAILURE;
    // Without a named queue the key is left out and no lookup is made; the question then speaks of
    // the default queue.
    if (queue.isValid()) {
        job.insert(QStringLiteral("queue"), queue_id_to_json(queue));
        Rpc* rpc = client_of(*this, "JobQueue");
        if (!rpc)
            return STOP_FAILURE;
        try {
            if (!rpc->has_queue(queue)) {
                print_err("\nQueue with the {} does not exist\n", describe_queue_id(queue));
                return STOP_FAILURE;
            }
        } catch (const VException& e) {
            return failed(e);
        }
    }
    if (!yes) {
        // The queue's default timezone is fetched only for the preview, when a cron schedule came
        // without its own. A failure is merely logged because the job can be added without this
        // value, and it is not written into the job.
        if (!state.timezone && job.value(SCHEDULE).toObject().contains(QStringLiteral("cron"))) {
            if (Rpc* rpc = qobject_cast<Rpc*>(module()->interface(QStringLiteral("jobqueue")))) {
                try {
                    state.display_timezone = rpc->get_queue(queue)
                                                 .value(QStringLiteral("job_defaults"))
                                                 .toObject()
                                                 .value(QStringLiteral("timezone"))
                                                 .toString();
                } catch (const VException& e) {
                    VLOG(VLogger::Info, "Failed to read the default timezone of the queue: {}", e.what());
                }
            }
        }
        const QString question = queue.isValid() ? QStringLiteral("\nAdd the job to the queue with %1?").arg(describe_queue_id(queue))
                                                 : QStringLiteral("\nAdd the job to the default queue?");
        if (!confirmed(job, state, utc, question))
            return STOP_FAILURE;
    }
    return add_job(job);
}

Result JobAdd::add_job(const QJsonObject& job)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The call is evaluated before anything is printed, so a failed one leaves only the error
        // text.
        print_out("\nJob added with the ID value {}\n", rpc->add_job(job));
    } catch (const VException& e) {
        return failed(e);
    }
    return CONTINUE;
}

// ---- update ----

JobUpdate::JobUpdate(Command* parent) : SubCommand(parent, QStringLiteral("update"), QStringLiteral("Update a job"))
{
    add_alias(QStringLiteral("modify"));
    add_alias(QStringLiteral("edit"));
}

void JobUpdate::print_help()
{
    print_job_help(*this, "\n  update|modify|edit ID\n      [--cli PATH-TO-SCRIPT|--http URL]\n",
                   "\n    Update the job with the specified ID value.\n");
}

// Follows the same path as add but needs neither a job type nor a queue, and sends only the keys
// whose flags were given, together with the ID.
Result JobUpdate::execute(QStringList& args)
{
    const std::optional<qint64> id = take_job_id(args, name());
    if (!id)
        return STOP_FAILURE;
    QJsonObject job;
    JobFlagState state;
    state.mode = 2;
    bool yes = false;
    bool utc = false;
    if (parse_edit_flags(args, name(), job, state, yes, utc) == STOP_FAILURE)
        return STOP_FAILURE;
    // Must come before the test for an empty job, so that '--timezone' alone counts as a change.
    if (state.timezone && !apply_job_timezone(job, state))
        return STOP_FAILURE;
    if (job.isEmpty()) {
        print_err("\nNo changes specified for the job with ID {}\n", *id);
        return STOP_FAILURE;
    }
    // Added only after the test above, which could not find an empty job once the ID is in it.
    job.insert(QStringLiteral("id"), *id);
    if (!yes) {
        // The job's present timezone is read for the preview only. A missing client is passed over
        // here, since update_job tests for it again and fails there.
        if (!state.timezone) {
            if (Rpc* rpc = qobject_cast<Rpc*>(module()->interface(QStringLiteral("jobqueue")))) {
                try {
                    state.display_timezone =
                        rpc->get_job(*id).value(SCHEDULE).toObject().value(QStringLiteral("timezone")).toString();
                } catch (const VException& e) {
                    VLOG(VLogger::Info, "Failed to read the timezone of the job: {}", e.what());
                }
            }
        }
        if (!confirmed(job, state, utc, QStringLiteral("\nUpdate the job with ID value %1?").arg(*id)))
            return STOP_FAILURE;
    }
    return update_job(job);
}

Result JobUpdate::update_job(const QJsonObject& job)
{
    Rpc* rpc = client_of(*this, "JobQueue");
    if (!rpc)
        return STOP_FAILURE;
    try {
        // The ID in the line is the one returned by the call, not the one typed.
        print_out("\nJob with the ID value {} updated\n", rpc->update_job(job));
    } catch (const VException& e) {
        return failed(e);
    }
    return CONTINUE;
}

} // namespace OrreryCtl::JQ
