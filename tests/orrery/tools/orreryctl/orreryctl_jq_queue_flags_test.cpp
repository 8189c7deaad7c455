// The job-default flags and the import checks on whole words, as a caller of the core passes
// them (the tool's own splitting of "--flag=value" never shows these forms), and the results
// that the commands branch on.

#include "jobqueue/vctl_mod_jq_job_import.h"
#include "jobqueue/vctl_mod_jq_queue_edit.h"
#include "jobqueue/vctl_mod_jq_queue_transfer.h"
#include "jq_test_support.h"
#include "std_capture.h"

using namespace OrreryCtl;
using namespace OrreryCtlTest;

TEST(QueueFlags, WholeWordsOfTheJobDefaultParser)
{
    const struct {
        QStringList args;
        Result result;
        const char* defaults;
        const char* out;
        int left;
    } cases[] = {
        // The joined value reaches the range check.
        {{"--job-timeout=-5"}, STOP_FAILURE, "{}", "\nInvalid job timeout value -5\n", 0},
        {{"--job-max-retries=-1"}, STOP_FAILURE, "{}", "\nInvalid job max retries value -1\n", 0},
        {{"--job-timezone=", "-y"}, STOP_SUCCESS, R"({"timezone":null})", "", 1},
        {{"--job-retry-delay=0"}, STOP_SUCCESS, R"({"retry_delay":0})", "", 0},
        // The bare flags match only bare: "=value" is none of them, and nothing is taken.
        {{"--job-persist=yes"}, CONTINUE, "{}", "", 1},
        {{"--job-no-validate-ssl=1"}, CONTINUE, "{}", "", 1},
        {{"--job-persist", "x"}, STOP_SUCCESS, R"({"persist":true})", "", 1},
        {{"--job-Type", "cli"}, CONTINUE, "{}", "", 2},
        {{"-y"}, CONTINUE, "{}", "", 1},
    };
    for (const auto& c : cases) {
        QStringList args = c.args;
        QJsonObject defaults;
        StdCapture capture;
        const Result r = JQ::parse_job_default_flags(args, defaults);
        const std::string out = capture.out();
        EXPECT_EQ(r, c.result) << c.args.join(' ').toStdString();
        EXPECT_EQ(compact(defaults), c.defaults) << c.args.join(' ').toStdString();
        EXPECT_EQ(out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(args.size(), c.left) << c.args.join(' ').toStdString();
    }

    EXPECT_EQ(JQ::parse_queue_priority("Urgent"), 3);
    EXPECT_EQ(JQ::parse_queue_priority(""), 4);
    EXPECT_EQ(JQ::parse_queue_priority("low "), 4);
    EXPECT_EQ(JQ::parse_retry_mode("RESCHEDULE"), 1);
    EXPECT_EQ(JQ::parse_retry_mode(""), 2);
}

TEST(QueueFlags, ImportChecksTellAnotherVersionApart)
{
    StdCapture capture;
    EXPECT_EQ(JQ::validate_queue_import(json(R"({"metadata":{"version":"1.0"},"queues":[]})").toObject()), STOP_SUCCESS);
    EXPECT_EQ(JQ::validate_queue_import(json(R"({"metadata":{"version":"1.1"},"queue":{}})").toObject()), CONTINUE);
    EXPECT_EQ(JQ::validate_queue_import(json(R"({"metadata":{"version":1},"queue":{}})").toObject()), CONTINUE);
    EXPECT_EQ(JQ::validate_job_import(json(R"({"metadata":{"version":"1.0"},"queue":{"jobs":[]}})").toObject()), STOP_SUCCESS);
    EXPECT_EQ(JQ::validate_job_import(json(R"({"metadata":{"version":"0.9"},"queue":{"jobs":[]}})").toObject()), SUCCESS);
    EXPECT_EQ(JQ::validate_job_import(json(R"({"metadata":{"version":"0.9"},"queue":{"jobs":{}}})").toObject()), STOP_FAILURE);
    // The selector of a single-queue import: the default queue, else the name (also an empty one).
    EXPECT_FALSE(JQ::queue_id_from_export(json(R"({"default":true,"name":"x"})").toObject()).isValid());
    EXPECT_EQ(JQ::queue_id_from_export(json(R"({"name":""})").toObject()), QVariant(QString()));
    EXPECT_EQ(JQ::queue_id_from_export(json(R"({"name":"7"})").toObject()), QVariant(QStringLiteral("7")));
    EXPECT_EQ(capture.err(), "WARNING: expected import file version 1.0, got 1.1\nWARNING: expected import file version 1.0, got 1\n"
                             "WARNING: expected import file version 1.0, got 0.9\nWARNING: expected import file version 1.0, got 0.9\n"
                             "ERROR: missing or invalid 'jobs' array\n");
}

TEST(QueueFlags, AnImportRowShowsATimeItCannotReadAsItCame)
{
    StdCapture capture;
    JQ::format_import_row(json(R"({"name":"n","script":"/s","schedule":{"date_time":"soon\u001b"}})").toObject(), true, std::nullopt);
    EXPECT_EQ(capture.out(), "n                 /s" + std::string(54, ' ') + "     soon\\x1b" + std::string(24, ' ') + "\n");
}
