// The jobqueue directives: defaults in print order, each directive's range and message, names in
// any letter case, the resolved history time, the output limit in KiB and the obsolete path.

#include "jq_test_support.h"

#include <iappconfig.h>

#include <sstream>

using namespace jqtest;

namespace {

// The least that Args::load() needs from an application: a name and a configuration. The name
// becomes the first part of each printed directive, so changing it changes the expected texts
// below. The tests build a ConfigFile with config_of(), wrap it in this class, load an Args from
// it and read the outcome through the fields, printed() or the captured log.
class AppConfig : public VornPHPX::IAppConfig
{
public:
    explicit AppConfig(const VornPHPX::ConfigFile& config) : m_config(config) {}
    const QString& applicationName() const override { return m_name; }
    const VornPHPX::ConfigFile& configFile() const override { return m_config; }

private:
    QString m_name = QStringLiteral("orreryd");
    // A reference, not a copy: the ConfigFile must outlive this object, so each test keeps it in a
    // named variable declared before the AppConfig.
    const VornPHPX::ConfigFile& m_config;
};

// Builds a configuration in memory from short names; {"max_queues", "1"} is stored as
// jobqueue.max_queues. Directives that are not listed stay unset, which is how the tests reach the
// defaults.
VornPHPX::ConfigFile config_of(std::initializer_list<std::pair<const char*, const char*>> values)
{
    VornPHPX::ConfigFile config{QString(), QString()};
    for (const auto& [key, value] : values)
        config.add_value(QStringLiteral("jobqueue.") + QLatin1String(key), QString::fromUtf8(value));
    return config;
}

// Returns the whole printout as one string, so a comparison covers the order and the quoting of
// the directives as well as their values.
std::string printed(const JQ::Args& args)
{
    std::ostringstream out;
    args.print(out);
    return out.str();
}

TEST(JqArgs, DefaultsPrintInPrintOrder)
{
    // An empty configuration still goes through load(), so this checks what loading leaves in
    // place and not just the initial values of the fields.
    const VornPHPX::ConfigFile config = config_of({});
    AppConfig app(config);
    JQ::Args args;
    ASSERT_TRUE(args.load(&app));
    // Texts and named choices are printed in quotes, numbers bare and switches as yes or no.
    // persist_job_output is quoted although its value is no, because it is a choice that also
    // accepts values such as error.
    EXPECT_EQ(printed(args), "orreryd.jobqueue.database_prefix='jobqueue'\n"
                             "orreryd.jobqueue.default_queue_name='__default__'\n"
                             "orreryd.jobqueue.max_queues=12\n"
                             "orreryd.jobqueue.cleanup_frequency=10\n"
                             "orreryd.jobqueue.history_time=7\n"
                             "orreryd.jobqueue.history_time_failed=7\n"
                             "orreryd.jobqueue.enable_cli_jobs_as_root=no\n"
                             "orreryd.jobqueue.allowed_exec_delay=10\n"
                             "orreryd.jobqueue.job_type='http'\n"
                             "orreryd.jobqueue.job_timeout=120\n"
                             "orreryd.jobqueue.timezone='UTC'\n"
                             "orreryd.jobqueue.job_retry_count=2\n"
                             "orreryd.jobqueue.job_retry_delay_algo='fixed-delay'\n"
                             "orreryd.jobqueue.retry_mode='blocking'\n"
                             "orreryd.jobqueue.job_retry_delay=1\n"
                             "orreryd.jobqueue.job_retry_delay_cap=300\n"
                             "orreryd.jobqueue.http_content_type='json'\n"
                             "orreryd.jobqueue.http_method='post'\n"
                             "orreryd.jobqueue.persist=no\n"
                             "orreryd.jobqueue.persist_job_output='no'\n"
                             "orreryd.jobqueue.max_job_output_size=63\n"
                             "orreryd.jobqueue.validate_ssl=yes\n");
    // The directive and the printout count in KiB, the field in bytes: 63 * 1024 = 64512.
    EXPECT_EQ(args.max_job_output_size, 64512);
    EXPECT_TRUE(args.validate_ssl); // verified unless a directive says otherwise
}

// Gives nearly all directives a value other than the default, so one that is not read shows up in
// the printout. Several values sit on a limit of their range, and several are written in mixed
// case to show that they are printed in their standard form.
TEST(JqArgs, EveryDirectiveIsReadAndPrinted)
{
    const VornPHPX::ConfigFile config = config_of({
        {"database_prefix", "jq"},
        {"default_queue_name", "main"},
        {"max_queues", "1"},
        {"cleanup_frequency", "0"},
        {"history_time", "30"},
        {"enable_cli_jobs_as_root", "YES"},
        {"allowed_exec_delay", "0"},
        {"job_type", "CLI"},
        {"http_content_type", "Url-Encoded"},
        {"http_method", "PUT"},
        {"job_timeout", "2147483"},
        {"timezone", "utc"},
        {"job_retry_count", "0"},
        {"job_retry_delay_algo", "Decorrelated-Jitter"},
        {"retry_mode", "reschedule"},
        {"job_retry_delay", "0"},
        {"job_retry_delay_cap", "2147483"},
        {"persist", "on"},
        {"persist_job_output", "error"},
        {"max_job_output_size", "2097151"},
        {"validate_ssl", "Off"},
    });
    AppConfig app(config);
    JQ::Args args;
    ASSERT_TRUE(args.load(&app));
    // history_time_failed is not in the list above, so it follows history_time and becomes 30
    // instead of staying at the 7 of the defaults.
    EXPECT_EQ(args.history_time_failed, 30); // a negative value takes history_time
    EXPECT_EQ(args.job_type, JQ::JobType::Cli);
    // The zone was given as utc; the field holds the standard spelling, not the text from the
    // configuration.
    EXPECT_EQ(args.timezone, "UTC");
    // The largest size accepted: 2097151 * 1024 = 2147482624 still fits a signed 32-bit integer,
    // while one KiB more would make 2147483648 and overflow it.
    EXPECT_EQ(args.max_job_output_size, 2097151 * 1024);
    // The accepted spellings collapse into one: YES and on are printed as yes, Off as no. The size
    // is printed in KiB again, as it was given.
    EXPECT_EQ(printed(args), "orreryd.jobqueue.database_prefix='jq'\n"
                             "orreryd.jobqueue.default_queue_name='main'\n"
                             "orreryd.jobqueue.max_queues=1\n"
                             "orreryd.jobqueue.cleanup_frequency=0\n"
                             "orreryd.jobqueue.history_time=30\n"
                             "orreryd.jobqueue.history_time_failed=30\n"
                             "orreryd.jobqueue.enable_cli_jobs_as_root=yes\n"
                             "orreryd.jobqueue.allowed_exec_delay=0\n"
                             "orreryd.jobqueue.job_type='cli'\n"
                             "orreryd.jobqueue.job_timeout=2147483\n"
                             "orreryd.jobqueue.timezone='UTC'\n"
                             "orreryd.jobqueue.job_retry_count=0\n"
                             "orreryd.jobqueue.job_retry_delay_algo='decorrelated-jitter'\n"
                             "orreryd.jobqueue.retry_mode='reschedule'\n"
                             "orreryd.jobqueue.job_retry_delay=0\n"
                             "orreryd.jobqueue.job_retry_delay_cap=2147483\n"
                             "orreryd.jobqueue.http_content_type='url-encoded'\n"
                             "orreryd.jobqueue.http_method='put'\n"
                             "orreryd.jobqueue.persist=yes\n"
                             "orreryd.jobqueue.persist_job_output='error'\n"
                             "orreryd.jobqueue.max_job_output_size=2097151\n"
                             "orreryd.jobqueue.validate_ssl=no\n");

    // Explicit values of the limits that remain: the lowest accepted.
    const VornPHPX::ConfigFile low = config_of({{"history_time", "-1"}, {"history_time_failed", "0"},
                                                {"max_job_output_size", "0"}, {"timezone", "Europe/Berlin"}});
    AppConfig low_app(low);
    JQ::Args low_args;
    ASSERT_TRUE(low_args.load(&low_app));
    // -1 is a valid history_time and is kept as it is. The 0 for failed jobs is not negative, so
    // it stands on its own and does not take over the -1.
    EXPECT_EQ(low_args.history_time, -1);
    EXPECT_EQ(low_args.history_time_failed, 0);
    EXPECT_EQ(low_args.max_job_output_size, 0); // no limit
    EXPECT_EQ(low_args.timezone, "Europe/Berlin");
}

// Each case sets one directive to one bad value and expects load() to fail with exactly one
// matching log message.
TEST(JqArgs, BadValuesStopTheLoadWithTheirMessage)
{
    // Three forms of message occur. Numbers name the accepted range, and unknown words or switches
    // get the plain text. php-cli and ext are recognised as job types but refused as unsupported.
    // The value is quoted as it was written, so EXT stays in capitals.
    const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
        {{"max_queues", "0"},
         "Invalid value '0' for the directive 'jobqueue.max_queues': an integer from 1 to 2147483647 is expected"},
        {{"max_queues", "many"},
         "Invalid value 'many' for the directive 'jobqueue.max_queues': an integer from 1 to 2147483647 is expected"},
        {{"cleanup_frequency", "-1"},
         "Invalid value '-1' for the directive 'jobqueue.cleanup_frequency'"
         ": an integer from 0 to 2147483647 is expected"},
        {{"history_time", "-2"},
         "Invalid value '-2' for the directive 'jobqueue.history_time': an integer from -1 to 2147483647 is expected"},
        {{"history_time_failed", "-2"},
         "Invalid value '-2' for the directive 'jobqueue.history_time_failed'"
         ": an integer from -1 to 2147483647 is expected"},
        {{"enable_cli_jobs_as_root", "maybe"},
         "Invalid value 'maybe' for the directive 'jobqueue.enable_cli_jobs_as_root'"},
        {{"allowed_exec_delay", "-1"},
         "Invalid value '-1' for the directive 'jobqueue.allowed_exec_delay'"
         ": an integer from 0 to 2147483647 is expected"},
        {{"job_type", ""}, "Invalid value '' for the directive 'jobqueue.job_type'"},
        {{"job_type", "https"}, "Invalid value 'https' for the directive 'jobqueue.job_type'"},
        {{"job_type", "php-cli"}, "Unsupported value 'php-cli' for the directive 'jobqueue.job_type'"},
        {{"job_type", "EXT"}, "Unsupported value 'EXT' for the directive 'jobqueue.job_type'"},
        {{"http_content_type", "xml"}, "Invalid value 'xml' for the directive 'jobqueue.http_content_type'"},
        {{"http_method", "delete"}, "Invalid value 'delete' for the directive 'jobqueue.http_method'"},
        {{"job_timeout", "0"},
         "Invalid value '0' for the directive 'jobqueue.job_timeout': an integer from 1 to 2147483 is expected"},
        {{"job_timeout", "2147484"},
         "Invalid value '2147484' for the directive 'jobqueue.job_timeout': an integer from 1 to 2147483 is expected"},
        {{"timezone", "Mars/Olympus_Mons"}, "Invalid value 'Mars/Olympus_Mons' for the directive 'jobqueue.timezone'"},
        {{"job_retry_count", "-1"},
         "Invalid value '-1' for the directive 'jobqueue.job_retry_count'"
         ": an integer from 0 to 2147483647 is expected"},
        {{"job_retry_delay_algo", "random"},
         "Invalid value 'random' for the directive 'jobqueue.job_retry_delay_algo'"},
        {{"retry_mode", "never"}, "Invalid value 'never' for the directive 'jobqueue.retry_mode'"},
        {{"job_retry_delay", "2147484"},
         "Invalid value '2147484' for the directive 'jobqueue.job_retry_delay'"
         ": an integer from 0 to 2147483 is expected"},
        {{"job_retry_delay_cap", "0"},
         "Invalid value '0' for the directive 'jobqueue.job_retry_delay_cap'"
         ": an integer from 1 to 2147483 is expected"},
        {{"persist", ""}, "Invalid value '' for the directive 'jobqueue.persist'"},
        {{"persist_job_output", "always"}, "Invalid value 'always' for the directive 'jobqueue.persist_job_output'"},
        {{"max_job_output_size", "-1"},
         "Invalid value '-1' for the directive 'jobqueue.max_job_output_size'"
         ": an integer from 0 to 2097151 is expected"},
        // A byte count beyond the 32-bit limit is refused, not taken for "no limit".
        {{"max_job_output_size", "2097152"},
         "Invalid value '2097152' for the directive 'jobqueue.max_job_output_size'"
         ": an integer from 0 to 2097151 is expected"},
        {{"validate_ssl", "2"}, "Invalid value '2' for the directive 'jobqueue.validate_ssl'"},
    };
    for (const auto& [directive, message] : cases) {
        SCOPED_TRACE(directive.first);
        // A new capture for each case keeps the count below from including messages of the cases
        // before it.
        vdbtest::LogCapture log;
        // With a single directive set, the failure can come from nowhere else.
        const VornPHPX::ConfigFile config = config_of({directive});
        AppConfig app(config);
        JQ::Args args;
        // load() reports a bad value by returning false and writing to the log; the exception that
        // parse() throws, shown in the next test, does not reach its caller.
        EXPECT_FALSE(args.load(&app));
        EXPECT_EQ(log.count(message), 1) << log.all();
    }
}

// Two directives are bad here, job_timeout and job_type, and the configuration lists job_timeout
// first. The error names job_type, so the order of reading decides and not the order in which the
// values were added.
TEST(JqArgs, TheFirstBadValueEndsTheParse)
{
    // Read in table order: the queue limit before the job type, the job type before the timeout.
    const VornPHPX::ConfigFile config =
        config_of({{"job_timeout", "0"}, {"job_type", "nope"}, {"max_queues", "3"}, {"default_queue_name", "q"}});
    JQ::Args args;
    try {
        // Calls parse() directly because the exception carries the message and the half-filled
        // object can be looked at afterwards.
        args.parse(config);
        FAIL() << "parsed";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "Invalid value 'nope' for the directive 'jobqueue.job_type'");
    }
    // Nothing is rolled back. The values read before the error stay set, here max_queues and
    // default_queue_name, while job_timeout was not reached and keeps its default of 120. Code
    // that catches the exception therefore holds a mix of new and default values.
    EXPECT_EQ(args.max_queues, 3);
    EXPECT_EQ(args.default_queue_name, "q");
    EXPECT_EQ(args.job_timeout, 120);
}

// Covers a longer, a shorter and an empty text next to http, since a comparison that stopped at
// the shorter length would take https or htt for a match. hTtQ has the right length and differs
// only in its last letter. Nothing is checked about the sign of the result, so it must not be used
// for sorting.
TEST(JqArgs, CompareNocaseNeedsEqualLengths)
{
    EXPECT_EQ(JQ::compare_nocase("HTTP", "http"), 0);
    EXPECT_EQ(JQ::compare_nocase("Fixed-Delay", "fixed-delay"), 0);
    EXPECT_NE(JQ::compare_nocase("https", "http"), 0);
    EXPECT_NE(JQ::compare_nocase("htt", "http"), 0);
    EXPECT_NE(JQ::compare_nocase("", "http"), 0);
    EXPECT_NE(JQ::compare_nocase("hTtQ", "http"), 0);
}

// The obsolete directive is tolerated while it points to the file in use and refused when it
// points elsewhere, because the data there would go unread.
TEST(JqArgs, ObsoleteDatabasePath)
{
    QTemporaryDir dir;
    // Only the path is built; the database file is never created, so the comparison has to work
    // for a file that does not exist.
    const QString file = dir.filePath("jobqueue.db");
    vdbtest::LogCapture log;
    {
        // Not given: nothing to compare.
        JQ::Args args;
        EXPECT_TRUE(args.check_obsolete_db_path(file));
    }
    // The /./ makes the text differ from file while it names the same place, so a plain string
    // comparison would fail the check below. qPrintable() points into a temporary that lives until
    // the end of this statement, by which time config_of() has made its own copy.
    const VornPHPX::ConfigFile same = config_of({{"database_path", qPrintable(dir.path() + "/./jobqueue.db")}});
    AppConfig same_app(same);
    JQ::Args args;
    ASSERT_TRUE(args.load(&same_app));
    // The advice to remove the directive is logged by load() itself, even when the path is the
    // right one.
    EXPECT_EQ(log.count("The 'orreryd.jobqueue.database_path' directive is obsolete and should be removed"), 1);
    EXPECT_TRUE(args.check_obsolete_db_path(file));
    // The directive is read but left out of the printout, so it does not appear as a current
    // setting.
    EXPECT_EQ(printed(args).find("database_path"), std::string::npos);

    // Setting the field directly changes the path without a second load; check_obsolete_db_path()
    // works from the field and not from the configuration.
    args.database_path = dir.filePath("elsewhere.db");
    EXPECT_FALSE(args.check_obsolete_db_path(file));
    EXPECT_TRUE(log.contains("'orreryd.jobqueue.database_path' directive is obsolete and no more in use"));
    // The message names the configured path first and the path in use second, so the reader of the
    // log can tell which file to move where.
    EXPECT_TRUE(log.contains(("'" + args.database_path + "' to '" + file + "'").toStdString()));
}

} // namespace
