/*
 * Turns the jobqueue.* directives into typed fields and prints them back in the same notation.
 * Each directive with a fixed set of words has one table, which parsing reads from word to value
 * and printing from value to word. load() runs parse() first and only then settles the value that
 * depends on another directive. The living objects form a chain through m_previous, whose head is
 * kept under a mutex; the fields themselves have no lock and rely on being left alone after
 * loading.
 */
#include "ox_jq_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_utils.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>

#include <QMutex>

#include <cctype>
#include <initializer_list>
#include <limits>
#include <utility>

namespace JQ {

namespace {

// Guards the head of the chain and the links made while objects come and go, not the directive
// values inside an object.
QMutex s_mutex;
Args* s_instance = nullptr;

// The largest KiB count whose byte count fits the signed 32-bit limit.
constexpr int k_max_output_kib = std::numeric_limits<int>::max() / 1024;

// Read in both directions, so a word and a value should each appear once; with duplicates the
// first entry wins.
template <typename E> using Names = std::initializer_list<std::pair<const char*, E>>;

// Holds "php-cli" and "ext" although parse() refuses them, so that they are reported as
// unsupported and not as unknown words.
const Names<JobType> k_job_types = {
    {"http", JobType::Http}, {"cli", JobType::Cli}, {"php-cli", JobType::PhpCli}, {"ext", JobType::Ext}};
const Names<HttpContentType> k_content_types = {{"json", HttpContentType::Json},
                                                {"url-encoded", HttpContentType::UrlEncoded},
                                                {"vorn-server", HttpContentType::VornServer}};
const Names<HttpMethod> k_methods = {{"get", HttpMethod::Get}, {"post", HttpMethod::Post}, {"put", HttpMethod::Put}};
const Names<RetryDelayAlgo> k_algorithms = {{"fixed-delay", RetryDelayAlgo::FixedDelay},
                                            {"linear-backoff", RetryDelayAlgo::LinearBackoff},
                                            {"exponential-backoff", RetryDelayAlgo::ExponentialBackoff},
                                            {"exponential-jitter", RetryDelayAlgo::ExponentialJitter},
                                            {"decorrelated-jitter", RetryDelayAlgo::DecorrelatedJitter}};
const Names<RetryMode> k_retry_modes = {{"blocking", RetryMode::Blocking}, {"reschedule", RetryMode::Reschedule}};
const Names<PersistOutput> k_persist_modes = {
    {"no", PersistOutput::No}, {"yes", PersistOutput::Yes}, {"error", PersistOutput::Error}};

// A value without an entry gives "undef", which no table accepts as input, so a new enumerator
// needs its table row before it can serve as a default.
template <typename E> const char* name_of(const Names<E>& names, E value)
{
    for (const auto& [name, v] : names)
        if (v == value)
            return name;
    return "undef";
}

QString key(const char* directive)
{
    return QStringLiteral("jobqueue.") + QLatin1String(directive);
}

// Does not return, which is why read_name() can end with this call. The text comes straight from
// the configuration file, so it is passed through log_escape() before it enters the message.
[[noreturn]] void invalid_name(const char* directive, const QString& value, const char* word = "Invalid")
{
    throw VException(fmt::format("{} value '{}' for the directive 'jobqueue.{}'", word,
                                 VUtils::log_escape(value.toStdString(), 256), directive));
}

// An integer directive within [low, high].
int read_int(const VornPHPX::ConfigFile& config, const char* directive, int current, int low, int high)
{
    return config.int_value(key(directive), current, low, high);
}

// The field's present value is handed over as fallback text under its own word. The fallback then
// takes the same way through the table as a written value and ends up as the value the field had
// before.
template <typename E>
E read_name(const VornPHPX::ConfigFile& config, const char* directive, E current, const Names<E>& names)
{
    const QString text = config.get_value(key(directive), QLatin1String(name_of(names, current)));
    for (const auto& [name, value] : names)
        if (compare_nocase(text, name) == 0)
            return value;
    invalid_name(directive, text);
}

const char* yes_no(bool value)
{
    return value ? "yes" : "no";
}

} // namespace

// Lengths are compared first, in UTF-8 bytes, so the sign is no alphabetical order: "b" against
// "aa" gives -1. Use it to test for equality, not for sorting.
int compare_nocase(const QString& text, const char* literal)
{
    const QByteArray bytes = text.toUtf8();
    const std::string_view other(literal);
    if (size_t(bytes.size()) != other.size())
        return bytes.size() < qsizetype(other.size()) ? -1 : 1;
    for (size_t i = 0; i < other.size(); ++i) {
        // The cast matters for bytes above 127: tolower() is undefined for negative values, which
        // a plain char may hold.
        const int a = std::tolower(static_cast<unsigned char>(bytes[qsizetype(i)]));
        const int b = std::tolower(static_cast<unsigned char>(other[i]));
        if (a != b)
            return a - b;
    }
    return 0;
}

// The new object becomes the head and remembers the one it hides, so instance() returns to that
// one when this object dies.
Args::Args()
{
    QMutexLocker lock(&s_mutex);
    m_previous = s_instance;
    s_instance = this;
}

// Expects objects to die in the reverse order of their construction. One that is not the head
// leaves the head as it is.
Args::~Args()
{
    QMutexLocker lock(&s_mutex);
    if (s_instance == this)
        s_instance = m_previous;
}

// The lock covers reading the pointer only; the caller must make sure that the object outlives its
// use.
Args* Args::instance()
{
    QMutexLocker lock(&s_mutex);
    return s_instance;
}

bool Args::load(VornPHPX::IAppConfig* config)
{
    // Set before parsing, because parse() already puts the name into its warning about the
    // obsolete path.
    application_name = config->applicationName();
    if (!VornPHPX::read_directives([&] { parse(config->configFile()); }))
        return false;
    // Must follow the whole parse, when history_time has its final value. With history_time=30 and
    // no limit for failed tasks, -1 becomes 30; an explicit 0 is not negative and stays 0, which
    // keeps failed tasks.
    if (history_time_failed < 0)
        history_time_failed = history_time;
    return true;
}

// Fields are assigned one by one, so an exception leaves the directives before the bad one changed
// and those after it untouched. Every read passes the field's present value as the fallback.
void Args::parse(const VornPHPX::ConfigFile& config)
{
    constexpr int most = std::numeric_limits<int>::max();
    database_prefix = config.get_value(key("database_prefix"), database_prefix);
    default_queue_name = config.get_value(key("default_queue_name"), default_queue_name);
    max_queues = read_int(config, "max_queues", max_queues, 1, most);
    cleanup_frequency = read_int(config, "cleanup_frequency", cleanup_frequency, 0, most);
    history_time = read_int(config, "history_time", history_time, -1, most);
    history_time_failed = read_int(config, "history_time_failed", history_time_failed, -1, most);
    enable_cli_jobs_as_root = config.value<bool>(key("enable_cli_jobs_as_root"), enable_cli_jobs_as_root);
    allowed_exec_delay = read_int(config, "allowed_exec_delay", allowed_exec_delay, 0, most);

    job_type = read_name(config, "job_type", job_type, k_job_types);
    // Both words are in the table, so read_name() lets them through and they have to be refused
    // here. The directive is read again to show the user's own spelling in the message.
    if (job_type == JobType::PhpCli || job_type == JobType::Ext)
        invalid_name("job_type", config.get_value(key("job_type"), QString()), "Unsupported");
    http_content_type = read_name(config, "http_content_type", http_content_type, k_content_types);
    http_method = read_name(config, "http_method", http_method, k_methods);
    // The upper bound keeps the milliseconds within a signed 32-bit number: 2147483 seconds are
    // 2147483000 ms, while one second more would pass the limit of 2147483647.
    job_timeout = read_int(config, "job_timeout", job_timeout, 1, MaxSeconds);

    // Checked as written, then stored under its canonical id, so print() may show another spelling
    // than the file has.
    const QString zone = config.get_value(key("timezone"), timezone);
    if (!Orrery::is_known_timezone(zone))
        invalid_name("timezone", zone);
    timezone = Orrery::canonical_timezone_id(zone);

    job_retry_count = read_int(config, "job_retry_count", job_retry_count, 0, most);
    job_retry_delay_algo = read_name(config, "job_retry_delay_algo", job_retry_delay_algo, k_algorithms);
    retry_mode = read_name(config, "retry_mode", retry_mode, k_retry_modes);
    job_retry_delay = read_int(config, "job_retry_delay", job_retry_delay, 0, MaxSeconds);
    job_retry_delay_cap = read_int(config, "job_retry_delay_cap", job_retry_delay_cap, 1, MaxSeconds);
    persist = config.value<bool>(key("persist"), persist);
    persist_job_output = read_name(config, "persist_job_output", persist_job_output, k_persist_modes);
    // Refused rather than turned into "no limit" when the byte count does not fit.
    max_job_output_size =
        read_int(config, "max_job_output_size", max_job_output_size / 1024, 0, k_max_output_kib) * 1024;
    validate_ssl = config.value<bool>(key("validate_ssl"), validate_ssl);

    // Asked for as an optional value so that the warning appears only when the directive is
    // present. The path is merely kept for check_obsolete_db_path().
    if (const auto path = config.opt_value(key("database_path"))) {
        VLOG(VLogger::Warning, "The '{}.jobqueue.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *path;
    }
}

// Shows the values in effect, so after load() history_time_failed appears already resolved. The
// output limit is divided back into KiB, the unit of the file: the default of 64512 bytes prints
// as 63. The obsolete database_path is left out.
void Args::print(std::ostream& out) const
{
    const QString& app = application_name;
    out << fmt::format("{}.jobqueue.database_prefix='{}'\n", app, database_prefix)
        << fmt::format("{}.jobqueue.default_queue_name='{}'\n", app, default_queue_name)
        << fmt::format("{}.jobqueue.max_queues={}\n", app, max_queues)
        << fmt::format("{}.jobqueue.cleanup_frequency={}\n", app, cleanup_frequency)
        << fmt::format("{}.jobqueue.history_time={}\n", app, history_time)
        << fmt::format("{}.jobqueue.history_time_failed={}\n", app, history_time_failed)
        << fmt::format("{}.jobqueue.enable_cli_jobs_as_root={}\n", app, yes_no(enable_cli_jobs_as_root))
        << fmt::format("{}.jobqueue.allowed_exec_delay={}\n", app, allowed_exec_delay)
        << fmt::format("{}.jobqueue.job_type='{}'\n", app, name_of(k_job_types, job_type))
        << fmt::format("{}.jobqueue.job_timeout={}\n", app, job_timeout)
        << fmt::format("{}.jobqueue.timezone='{}'\n", app, timezone)
        << fmt::format("{}.jobqueue.job_retry_count={}\n", app, job_retry_count)
        << fmt::format("{}.jobqueue.job_retry_delay_algo='{}'\n", app, name_of(k_algorithms, job_retry_delay_algo))
        << fmt::format("{}.jobqueue.retry_mode='{}'\n", app, name_of(k_retry_modes, retry_mode))
        << fmt::format("{}.jobqueue.job_retry_delay={}\n", app, job_retry_delay)
        << fmt::format("{}.jobqueue.job_retry_delay_cap={}\n", app, job_retry_delay_cap)
        << fmt::format("{}.jobqueue.http_content_type='{}'\n", app, name_of(k_content_types, http_content_type))
        << fmt::format("{}.jobqueue.http_method='{}'\n", app, name_of(k_methods, http_method))
        << fmt::format("{}.jobqueue.persist={}\n", app, yes_no(persist))
        << fmt::format("{}.jobqueue.persist_job_output='{}'\n", app, name_of(k_persist_modes, persist_job_output))
        << fmt::format("{}.jobqueue.max_job_output_size={}\n", app, max_job_output_size / 1024)
        << fmt::format("{}.jobqueue.validate_ssl={}\n", app, yes_no(validate_ssl));
}

// Separate from parse() because it needs the database file really in use, which the caller passes
// in.
bool Args::check_obsolete_db_path(const QString& database_file) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "jobqueue.database_path", database_path,
                                                       database_file);
}

} // namespace JQ
