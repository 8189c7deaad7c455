// The printing helpers that every listing shares, the queue row and detail block, and the
// module without its client.

#include "jobqueue/module_jobqueue.h"
#include "jq_test_support.h"
#include "log_capture.h"
#include "orreryctl_text.h"
#include "std_capture.h"
#include "jobqueue/vctl_mod_jq_queue_format.h"

using namespace OrreryCtl;
using namespace OrreryCtlTest;

// Feeds fixed inputs to the shared text and number helpers and to the job queue's queue
// formatters, and compares the results exactly, column padding included. The formatters print
// rather than return text, so row() and details() parse a JSON literal, run one of them under a
// StdCapture and hand back what reached standard output. The module tests build an App around a
// hand-made argv and call ModuleJobQueue::handle() directly, so they judge its status, its streams
// and the log without a daemon.
TEST(PrintingHelpers, PrintableEscapesControlsOnly)
{
    // The range 0x80 to 0x9F is escaped like the controls below 0x20, and U+00A0, the first code
    // point after it, passes through as its two UTF-8 bytes. Backslashes stay single, so a real
    // newline and a typed backslash followed by n print the same: the result is for reading, not
    // for decoding.
    const std::pair<QString, const char*> cases[] = {
        {QStringLiteral("plain 'text' \\ \"q\""), "plain 'text' \\ \"q\""},
        {QStringLiteral("a\nb\rc\td"), "a\\nb\\rc\\td"},
        {QString::fromUtf8("\x1b[31mred\x07"), "\\x1b[31mred\\x07"},
        {QString(QChar(0)) + QStringLiteral("x") + QChar(0x7F), "\\x00x\\x7f"},
        {QString(QChar(0x85)) + QChar(0x9B) + QChar(0x9F) + QChar(0xA0), "\\x85\\x9b\\x9f\xc2\xa0"},
        {QString::fromUtf8("Zürich ✓ 😀"), "Zürich ✓ 😀"},
        {QString(), ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(printable(in).toStdString(), out);
}

TEST(PrintingHelpers, CutTextJsonTextAndNumbers)
{
    EXPECT_EQ(cut_text(QStringLiteral("abcdef"), 6), QStringLiteral("abcdef"));
    // The marker counts towards the width: seven characters cut to six leave five and the '>'.
    EXPECT_EQ(cut_text(QStringLiteral("abcdefg"), 6), QStringLiteral("abcde>"));
    // Code points: a character outside the BMP is not split.
    EXPECT_EQ(cut_text(QString::fromUtf8("😀😀😀"), 3), QString::fromUtf8("😀😀😀"));
    // Three of these characters take six UTF-16 units, so a count in QChars would already have cut
    // the text above.
    EXPECT_EQ(cut_text(QString::fromUtf8("😀😀😀😀"), 3), QString::fromUtf8("😀😀>"));
    // A width of 0 still yields the marker, so the result is then one character longer than asked.
    EXPECT_EQ(cut_text(QStringLiteral("ab"), 0), QStringLiteral(">"));

    const std::pair<const char*, const char*> texts[] = {
        {R"("a\nb")", "a\\nb"}, {"7", "7"},         {"-2.5", "-2.5"},    {"1e300", "1e+300"},
        {"true", "true"},       {"null", "null"},   {R"([1,"x"])", R"([1,"x"])"}, {R"({"k":"\u001b"})", R"({"k":"\u001b"})"},
    };
    for (const auto& [in, out] : texts)
        EXPECT_EQ(json_text(json(in)).toStdString(), out) << in;

    // Fractions are dropped towards zero, so -17.9 gives -17 and not -18. Values that are not
    // numbers give 0, even the text "12". Numbers beyond the range stop at its ends; the check has
    // to come before the conversion, since casting an out-of-range double to an integer is
    // undefined.
    const std::pair<const char*, qint64> numbers[] = {
        {"17.9", 17}, {"-17.9", -17}, {"\"12\"", 0}, {"null", 0}, {"true", 0},
        {"1e300", std::numeric_limits<qint64>::max()}, {"-1e300", std::numeric_limits<qint64>::min()},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
    };
    for (const auto& [in, out] : numbers)
        EXPECT_EQ(json_to_int64(json(in)), out) << in;
    EXPECT_EQ(json_to_int(json("1e12")), std::numeric_limits<int>::max());
}

namespace {

std::string row(const char* queue)
{
    StdCapture capture;
    JQ::format_queue_row(json(queue).toObject());
    return capture.out();
}

std::string details(const char* queue)
{
    StdCapture capture;
    JQ::print_queue_details(json(queue).toObject());
    return capture.out();
}

} // namespace

TEST(QueueFormat, Rows)
{
    // name32 fills the name column exactly and must stay whole. name40 is eight over: its 31 a's
    // survive, the marker takes the last column and none of the b's show.
    const std::string name32(32, 'n');
    const std::string name40 = std::string(31, 'a') + std::string(9, 'b');
    // An empty object prints the column headings. The count is right-aligned under "jobs", and one
    // of seven digits runs past the column instead of being cut. A queue with a "suspended" member
    // shows "-" even when it has an ID, and jobs_count wins over the length of the jobs array, as
    // in the case with a count of 2 and one job.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "        ID  D  name                              status      jobs\n"},
        {R"({"id":0,"name":"default","default":true,"status":"running","jobs_count":3})",
         "         0  *  default                           running        3\n"},
        {R"({"id":12.9,"name":")" + name32 + R"(","status":"suspended","jobs_count":1234567})",
         "        12     " + name32 + "  suspended   1234567\n"},
        {R"({"id":1,"name":")" + name40 + R"(","default":false})",
         "         1     " + std::string(31, 'a') + ">" + std::string(17, ' ') + "0\n"},
        // An export file's queue: no id, jobs counted, status from "suspended".
        {R"({"id":5,"name":"x","suspended":true,"jobs":[{},{}]})",
         "         -     x                                 suspended      2\n"},
        {R"({"name":"x","suspended":false,"jobs_count":2,"jobs":[{}]})",
         "         -     x                                 running        2\n"},
        // Texts from the daemon are escaped before the cut.
        {R"({"id":2,"name":"a\u001b[2Jb\n","status":"run\tning"})",
         "         2     a\\x1b[2Jb\\n                       run\\tning      0\n"},
    };
    for (const auto& [queue, out] : cases)
        EXPECT_EQ(row(queue.c_str()), out) << queue;
}

TEST(QueueFormat, Details)
{
    // Seconds lose their fraction (30.7 becomes 30), and the "default" flag gets no line of its
    // own.
    EXPECT_EQ(details(R"({"id":3,"name":"web","priority":"high","retry_mode":"reschedule","status":"running",
        "jobs_count":4,"default":true,"job_defaults":{"type":"http","priority":"normal","timezone":"Europe/Tallinn",
        "timeout":30.7,"max_retry_count":2,"retry_delay_algo":"fixed-delay","retry_delay":5,"retry_delay_cap":60,
        "http_method":"post","http_content_type":"json","validate_ssl":false,"persist":true,"persist_output":"error"}})"),
              "\nDETAILS:\n\tid:\t\t3\n\tname:\t\t'web'\n\tpriority:\thigh\n\tretry mode:\treschedule\n"
              "\tstatus:\t\trunning\n\tjobs:\t\t4\n"
              "\nJOB DEFAULTS:\n\ttype:\t\thttp\n\tpriority:\tnormal\n\ttimezone:\tEurope/Tallinn\n\ttimeout:\t30 sec\n"
              "\tmax retries:\t2\n\tretry algo:\tfixed-delay\n\tretry delay:\t5 sec\n\tmax delay:\t60 sec\n"
              "\thttp method:\tpost\n\tcontent type:\tjson\n\tvalidate SSL:\tno\n\tpersist:\tyes\n\tpersist output:\terror\n");
    // A CLI default type has no HTTP lines; an empty zone is inherited; "suspended" of any value
    // reads as suspended.
    EXPECT_EQ(details(R"({"name":"a\nb","suspended":false,"job_defaults":{"type":"CLI","timezone":"","http_method":"get",
        "validate_ssl":true,"persist":false}})"),
              "\nDETAILS:\n\tname:\t\t'a\\nb'\n\tstatus:\t\tsuspended\n"
              "\nJOB DEFAULTS:\n\ttype:\t\tCLI\n\ttimezone:\t<inherited>\n\tpersist:\tno\n");
    // Without a type, or with an unknown one, the HTTP lines show; a zone that is no text is inherited.
    const std::pair<const char*, const char*> types[] = {{"", ""}, {R"("type":"shell",)", "\ttype:\t\tshell\n"},
                                                         {R"("type":"Http",)", "\ttype:\t\tHttp\n"}};
    // A member text that is not empty brings its own trailing comma, so the empty one still
    // splices into valid JSON.
    for (const auto& [member, line] : types)
        EXPECT_EQ(details((std::string(R"({"job_defaults":{)") + member + R"("timezone":null,"http_method":"put"}})").c_str()),
                  std::string("\nDETAILS:\n\nJOB DEFAULTS:\n") + line + "\ttimezone:\t<inherited>\n\thttp method:\tput\n")
            << member;
    EXPECT_EQ(details("{}"), "\nDETAILS:\n");
}

TEST(QueueFormat, JobsCount)
{
    // The stated count wins over the list's length, which serves when there is no count.
    EXPECT_EQ(JQ::queue_jobs_count(json(R"({"jobs_count":5,"jobs":[1]})").toObject()), 5);
    EXPECT_EQ(JQ::queue_jobs_count(json(R"({"jobs":[1,2,3]})").toObject()), 3);
    EXPECT_EQ(JQ::queue_jobs_count(json(R"({"jobs":{}})").toObject()), 0);
    EXPECT_EQ(JQ::queue_jobs_count(json(R"({})").toObject()), 0);
}

// Without the module's client every command stops at once, with its own wording in the log.
TEST(JqModule, MissingClientIsLogged)
{
    std::string program = "orreryctl";
    // argv needs writable characters and a closing null pointer. Both objects are declared before
    // the App, so they outlive it.
    std::vector<char*> argv{program.data(), nullptr};
    App app(1, argv.data());
    auto* module = new ModuleJobQueue(&app);
    app.add_module(module);
    // A bare QObject is registered under the interface's name, so the commands meet an object of
    // the wrong type.
    module->add_interface(QStringLiteral("jobqueue"), new QObject);
    const std::pair<QStringList, const char*> cases[] = {
        {{"queue", "list"}, "Failed to get the 'JobQueue' interface"},
        {{"queue", "print"}, "Failed to get the 'JobQueue' interface"},
        {{"queue", "suspend", "-a"}, "Failed to get the 'JobQueue' interface"},
        {{"queue", "activate"}, "Failed to get the 'JobQueue' interface"},
        {{"timezones"}, "Failed to get the 'jobqueue' interface"},
    };
    for (const auto& [args, text] : cases) {
        // The captures are made anew for each case, so the count of 1 below belongs to this
        // command alone. handle() gets a copy of the words, and args stays whole for the messages.
        const OrreryTest::LogCapture log;
        QStringList words = args;
        StdCapture capture;
        EXPECT_EQ(module->handle(words), STOP_FAILURE) << args.join(' ').toStdString();
        EXPECT_EQ(capture.out() + capture.err(), "") << args.join(' ').toStdString();
        EXPECT_EQ(log.count(QString::fromLatin1(text)), 1) << args.join(' ').toStdString();
    }
}

// The references are matched whole: a word that carries a value is an invalid flag. (From the
// command line the tool splits "--help-flags=x" into two words first.)
TEST(JqModule, ReferencesAreMatchedWhole)
{
    std::string program = "orreryctl";
    std::vector<char*> argv{program.data(), nullptr};
    App app(1, argv.data());
    auto* module = new ModuleJobQueue(&app);
    app.add_module(module);
    for (const char* word : {"--help-flags=x", "--help-cron=", "--help-flag"}) {
        QStringList words{"job", word};
        StdCapture capture;
        EXPECT_EQ(module->handle(words), STOP_FAILURE) << word;
        EXPECT_EQ(capture.out(), "") << word;
        EXPECT_EQ(capture.err(), std::string("\nInvalid flag '") + word + "' for the command 'job'\n");
    }
    QStringList words{"queue", "--help-flags=x"};
    StdCapture capture;
    EXPECT_EQ(module->handle(words), STOP_FAILURE);
    // For 'queue' the refusal comes on standard output, for 'job' above on standard error.
    EXPECT_EQ(capture.out(), "\nInvalid flag '--help-flags=x' for the command 'queue'\n");
}
