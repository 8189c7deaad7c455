// The fleet and monitoring printers on the core library: the node table and details, the issue
// rows with their colours, the details block's sections, and the texts of JSON values, sizes,
// durations and IDs.

#include "fleet/vctl_mod_fleet_list.h"
#include "fleet/vctl_mod_fleet_print.h"
#include "jq_test_support.h"
#include "monitoring/vctl_mod_mon_format.h"
#include "monitoring/vctl_mod_mon_history_print.h"
#include "orreryctl_console.h"

using namespace OrreryCtl;
using namespace OrreryCtlTest;

namespace {

// Checks the printers without a daemon: nodes, issues and events are written as JSON literals,
// parsed by this helper and passed to the formatting functions, and the text that comes back is
// mostly compared in full, blanks, tabs and escape sequences included. Tables of cases carry the
// input next to the expected text and print the input when a case fails. Times are requested in
// UTC wherever an expected text contains one, so the results do not depend on the machine's time
// zone.
QJsonObject object(const char* text)
{
    return json(text).toObject();
}

// The result is UTF-8, while the padding was worked out in UTF-16 units, so rows with other than
// ASCII characters differ in their number of bytes.
std::string table(const QList<QJsonObject>& nodes)
{
    return Fleet::node_table(nodes).toStdString();
}

} // namespace

TEST(FleetFormat, NodeTable)
{
    // No node: the headers at their own widths, the last one padded too.
    EXPECT_EQ(table({}), "NODE-ID  NAME  STATUS  PHP  SAPI  ORRERY  HOST  OS\n");

    // A 21-character id widens its column for the header and every row; a node without a name has
    // a NAME cell of blanks; widths count UTF-16 units (the rocket is two, each CJK letter one);
    // control characters are escaped before they are measured; rows keep the given order.
    const QList<QJsonObject> nodes = {
        object(R"({"name":"shop-eu/php-8.2/fpm-x","node_name":"Zürich","status":"active","php_version":"8.2.1",
                   "sapi":"fpm-fcgi","orrery_version":"1.4.0","host_name":"東京","os":"Linux"})"),
        object(R"({"name":"a","status":"idle","php_version":"8.3.0","orrery_version":"1.4.0","host_name":"🚀",
                   "os":"Linux\u001b[2J","sapi":7})"),
    };
    // NAME is 6 wide because of "Zürich", and both host names take 2 of the 4 units of HOST. The
    // escape character becomes the four characters \x1b, so the last cell is 5 + 4 + 3 = 12 wide
    // and the other OS cells are padded to that. The numeric sapi leaves its cell blank, unlike in
    // the node's details, where numbers are printed.
    EXPECT_EQ(table(nodes), "NODE-ID                NAME    STATUS  PHP    SAPI      ORRERY  HOST  OS          \n"
                            "shop-eu/php-8.2/fpm-x  Zürich  active  8.2.1  fpm-fcgi  1.4.0   東京    Linux       \n"
                            "a                              idle    8.3.0            1.4.0   🚀    Linux\\x1b[2J\n");
}

TEST(FleetFormat, NodeDetails)
{
    // The lists are deliberately out of order and mix upper and lower case. One extension has only
    // a name, one setting has no value, and the fraction in last_active_sec shows whether seconds
    // are cut or rounded.
    const QJsonObject node = object(R"({"name":"web/php-8.2/fpm","status":"active","php_version":"8.2.1","sapi":"fpm-fcgi",
        "orrery_version":"1.4.0","node_name":"web","host_name":"host1","os":"Linux","arch":"x86_64",
        "last_seen_sec":1700000000,"last_active_sec":1700000060.9,"vornrpc_api_version":20250603,
        "extensions":[{"name":"zlib","version":"8.2.1","type":"php-module","kind":"builtin"},
                      {"name":"Core","version":"8.2.1","type":"php-module","kind":"builtin"},
                      {"name":"apcu","version":"5.1.22","type":"php-module","kind":"shared"},{"name":"odd"}],
        "ini_settings":[{"name":"memory_limit","value":"128M"},{"name":"opcache.enable"},{"name":"Display_errors","value":"Off"}],
        "reason":"added"})");
    // The second argument selects UTC, the third the daemon's order. Sorting ignores case: "apcu"
    // comes before "Core", which a plain byte comparison would reverse. The extension with only a
    // name keeps its empty punctuation, while a setting without a value loses the equals sign.
    // 1700000060.9 is cut to 22:14:20, and "reason" is not printed.
    EXPECT_EQ(Fleet::Print::node_details(node, true, false).toStdString(),
              "  Node ID:                web/php-8.2/fpm\n"
              "  Status:                 active\n"
              "  PHP version:            8.2.1\n"
              "  SAPI:                   fpm-fcgi\n"
              "  Orrery version:         1.4.0\n"
              "  Node name:              web\n"
              "  Host name:              host1\n"
              "  OS:                     Linux\n"
              "  Arch:                   x86_64\n"
              "  Last seen:              2023-11-14 22:13:20Z\n"
              "  Last active:            2023-11-14 22:14:20Z\n"
              "  vorn-rpc API version:   20250603\n"
              "\nEXTENSIONS:\n"
              "  apcu 5.1.22 (php-module, shared)\n"
              "  Core 8.2.1 (php-module, builtin)\n"
              "  odd  (, )\n"
              "  zlib 8.2.1 (php-module, builtin)\n"
              "\nINI SETTINGS:\n"
              "  Display_errors = Off\n"
              "  memory_limit = 128M\n"
              "  opcache.enable\n");
    // The daemon's order on request.
    const std::string native = Fleet::Print::node_details(node, true, true).toStdString();
    // The last name is left unfinished on purpose: the order is what counts here, and the full
    // lines are compared above.
    EXPECT_NE(native.find("  zlib 8.2.1 (php-module, builtin)\n  Core 8.2.1 (php-module, builtin)\n  apcu"), std::string::npos);
    EXPECT_NE(native.find("  memory_limit = 128M\n  opcache.enable\n  Display_errors = Off\n"), std::string::npos);

    // Absent, null and zero values print no line; numbers and booleans print their text; a
    // string value's control characters are escaped; empty lists have no heading.
    EXPECT_EQ(Fleet::Print::node_details(object(R"({"name":"n\u0007","status":null,"php_version":8.2,"sapi":true,
        "orrery_version":[1],"last_seen_sec":0,"last_active_sec":-5,"extensions":[],"ini_settings":{}})"), false, false)
                  .toStdString(),
              "  Node ID:                n\\x07\n"
              "  PHP version:            8.2\n"
              "  SAPI:                   true\n"
              "  Orrery version:         \n");
}

TEST(MonFormat, IssueRowsAndTheirColours)
{
    EXPECT_EQ(Mon::issue_header(true), "        ID  Time                  Severity  Count  Name\n");
    const std::string local = Mon::issue_header(false);
    // A UTC time such as "2023-11-14 22:13:20Z" has 20 characters. The local form can be longer or
    // shorter, and the header must change by the same difference to stay above its column. The
    // width is measured at run time, since it depends on the machine's time zone.
    EXPECT_EQ(local.size(), Mon::issue_header(true).size() + (format_date_time(QDateTime::currentDateTime(), false).size() - 20));

    struct Case {
        const char* issue;
        bool colour;
        const char* row;
    };
    // The colour sequence wraps the whole row, and its reset comes after the line break. The
    // severity is matched without regard to case, so "CRITICAL" is red, and "notice" stays plain
    // even with colour switched on. A count of 100000 is wider than its 5-character column and
    // pushes the name one place to the right instead of being cut.
    const Case cases[] = {
        {R"({"issue_id":12,"time_sec":1700000000.7,"severity":"warning","count":3,"name":"Slow Request"})", false,
         "        12  2023-11-14 22:13:20Z  warning       3  Slow Request\n"},
        {R"({"issue_id":12,"time_sec":1700000000,"severity":"warning","count":3,"name":"Slow Request"})", true,
         "\x1b[38;2;255;255;000m        12  2023-11-14 22:13:20Z  warning       3  Slow Request\n\x1b[0m"},
        {R"({"issue_id":7,"time_sec":1700000000,"severity":"CRITICAL","count":100000,"name":"PHP Error"})", true,
         "\x1b[38;2;255;000;000m         7  2023-11-14 22:13:20Z  CRITICAL  100000  PHP Error\n\x1b[0m"},
        {R"({"issue_id":7,"time_sec":1700000000,"severity":"notice","count":1,"name":"n"})", true,
         "         7  2023-11-14 22:13:20Z  notice        1  n\n"},
        // Missing members: zeros, the epoch and empty texts; the daemon's texts made printable.
        {R"({"name":"a\u001b[31mb"})", true, "         0  1970-01-01 00:00:00Z                0  a\\x1b[31mb\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mon::issue_row(object(c.issue), true, c.colour), c.row) << c.issue;
}

TEST(MonFormat, EventRows)
{
    const QJsonObject event = object(R"({"event_id":345,"issue_id":12,"request_id":7,"time_sec":1700000000,
                                        "name":"PHP Error","severity":"critical"})");
    // The last argument adds the severity and the name to the row. The IDs are padded outwards
    // from the colon to 10 characters on either side, the same layout that the daemon test expects
    // under its EVENT heading.
    EXPECT_EQ(Mon::event_row(event, true, false), "        12:345       \t2023-11-14 22:13:20Z\n");
    EXPECT_EQ(Mon::event_row(event, true, true), "        12:345       \t2023-11-14 22:13:20Z  critical  PHP Error\n");
}

TEST(MonFormat, DetailSections)
{
    // The part common to all cases: they give the issue's ID but no event ID, name, type, severity
    // or time. Those texts print as empty and the time as the epoch, and the ID stands without a
    // colon. The "time" label has no colon either.
    const char* const head = "\nDETAILS:\n\tid:\t\t12\n\tname:\t\t\n\ttype:\t\t\n\tseverity:\t\n\ttime\t\t1970-01-01 00:00:00Z\n";
    struct Case {
        const char* object;
        bool full;
        const char* after_head; // what follows the head lines
    };
    // Each case sets the members of one section, so a stray line from another section fails the
    // comparison. Variables are listed in code unit order, which puts "argc" after "REQUEST_URI".
    // A "_GET" without a "values" object still prints its name. A job's name line appears for an
    // empty name but not for an absent one, as the two job cases with "job_name":"" and "job":{}
    // show. The job's ID is followed by the event's task_id, as in 8:71, and stands alone without
    // one.
    const Case cases[] = {
        // A code trace: its id, else the request's, else nothing; pending as such.
        {R"({"issue_id":12,"request_id":0,"has_code_trace":"yes"})", false, ""},
        {R"({"issue_id":12,"has_code_trace":"yes","code_trace_id":40})", false, "\tcode trace id:\t40\n"},
        {R"({"issue_id":12,"has_code_trace":"pending","code_trace_id":40})", false, "\tcode trace id:\tpending\n"},
        {R"({"issue_id":12,"has_code_trace":"no","code_trace_id":40})", false, ""},
        // Variables only with --full; an empty object shows the heading alone; secrets masked.
        {R"({"issue_id":12,"variables":{"_SERVER":{"values":{"REQUEST_URI":"/a"}}}})", false, ""},
        {R"({"issue_id":12,"variables":{}})", true, "\nVARIABLES:\n"},
        {R"({"issue_id":12,"variables":{"_SERVER":{"values":{"REQUEST_URI":"/a\nb","PHP_AUTH_PW":"hunter2",
            "HTTP_AUTHORIZATION":"Basic eDp5","DB_PASSWORD":"pw","HTTP_COOKIE":"s=1","PHP_AUTH_USER":"bob","argc":2,
            "argv":["a",{"k":null}]}},"_GET":[1],"_POST":{"values":{}}}})",
         true,
         "\nVARIABLES:\n"
         "\t_GET\n"
         "\t_POST\n"
         "\t_SERVER\n"
         "\t\tDB_PASSWORD: ***\n"
         "\t\tHTTP_AUTHORIZATION: ***\n"
         "\t\tHTTP_COOKIE: ***\n"
         "\t\tPHP_AUTH_PW: ***\n"
         "\t\tPHP_AUTH_USER: \"bob\"\n"
         "\t\tREQUEST_URI: \"/a\\nb\"\n"
         "\t\targc: 2\n"
         "\t\targv: [\n\t\t\t\t\"a\",\n\t\t\t\t{\n\t\t\t\t\tk: null\n\t\t\t\t}\n\t\t\t]\n"},
        // Function arguments of every kind; an error message's line break stays on one line.
        {R"({"issue_id":12,"function":{"function_name":"f","function_args":[1,true,null,"a",2.5]}})", false,
         "\nFUNCTION:\n\tname:\t\tf(1, true, null, \"a\", 2.5)\n"},
        {R"({"issue_id":12,"error":{"message":"Division\nby zero\r\t!","error_type":2}})", false,
         "\nERROR:\n\tmessage:\tDivision\\nby zero\\r\\t!\n"},
        {R"({"issue_id":12,"stack_trace":[{"function_name":"a","file_name":"/x.php","line_no":3},{"function_name":"b"}]})",
         false, "\nSTACK TRACE:\n\ta in /x.php:3\n\tb\n"},
        {R"({"issue_id":12,"custom":{"user_data":{"b":[],"a":"x"}}})", false,
         "\nCUSTOM EVENT:\n\tdata:\t\t{\n\t\t\t\ta: \"x\",\n\t\t\t\tb: []\n\t\t\t}\n"},
        {R"({"issue_id":12,"exec_time_msec":12.5})", false, "\nEXECUTION TIME:\n\ttime:\t\t12.5 msec\n"},
        {R"({"issue_id":12,"exec_time_msec":1234})", false, "\nEXECUTION TIME:\n\ttime:\t\t1234 msec\n"},
        {R"({"issue_id":12,"memory_usage_bytes":1536})", false, "\nMEMORY USAGE:\n\tpeak:\t\t1.50 KiB\n"},
        // A job event's ids: the job's and the event's task; a CLI job's script.
        {R"({"issue_id":12,"task_id":71,"exec_failure":"timeout","job":{"job_id":8,"job_name":"","queue_name":"q",
            "type":"cli","script":"/bin/x\u001b","reason":"killed"}})",
         false,
         "\nJOB:\n\tid:\t\t8:71\n\tname:\t\t\n\tqueue:\t\tq\n\ttype:\t\tcli\n\tscript:\t/bin/x\\x1b\n\tfailure:\ttimeout\n"
         "\treason:\t\tkilled\n"},
        {R"({"issue_id":12,"exec_delay_sec":90,"job":{}})", false,
         "\nJOB:\n\tid:\t\t0\n\tqueue:\t\t\n\ttype:\t\t\n\tdelay:\t\t1.5 min\n"},
        {R"({"issue_id":12,"actions":[{"email":"ops@example.org","status":"sent"},{"callback_url":"https://h/x","status":"failed"}]})",
         false, "\nACTIONS:\n\temail:\t\tops@example.org\n\tstatus:\t\tsent\n\n\turl:\t\thttps://h/x\n\tstatus:\t\tfailed\n"},
    };
    // The comparison covers the whole text, so a case that expects "" proves that nothing follows
    // the head.
    for (const Case& c : cases)
        EXPECT_EQ(Mon::event_details(object(c.object), true, c.full), std::string(head) + c.after_head) << c.object;

    // The head: the event's id after the issue's, the request id above 0, the count and first time
    // above 1, the request section with all four lines.
    EXPECT_EQ(Mon::event_details(object(R"({"issue_id":12,"event_id":345,"request_id":7,"name":"N","type":"custom",
        "severity":"notice","time_sec":1700000000,"time_first_sec":1699999000,"count":2,
        "request":{"url":"/cart?x=1","pid":4242.9},"has_code_trace":"yes"})"), true, false),
              "\nDETAILS:\n\tid:\t\t12:345\n\trequest id:\t7\n\tname:\t\tN\n\ttype:\t\tcustom\n\tseverity:\tnotice\n"
              "\ttime\t\t2023-11-14 22:13:20Z\n\tcount:\t\t2\n\tfirst time\t2023-11-14 21:56:40Z\n"
              "\trequest url:\t/cart?x=1\n\tPHP version:\t\n\tnode name:\t\n\tPHP PID:\t4242\n\tcode trace id:\t7\n");
}

TEST(MonFormat, JsonValueTexts)
{
    // The depth sets the indentation of nested lines: members stand at depth + 4 tabs and the
    // closing bracket at depth + 3.
    struct Case {
        const char* value;
        int depth;
        const char* text;
    };
    // At depth 0 the members get four tabs and the bracket three; the nested array is one level
    // deeper, with five and four. Empty arrays and objects stay on one line at any depth. Control
    // characters are escaped in keys as well as in strings, but quotes inside a string are left as
    // they are, so the text is for reading and cannot be parsed back as JSON.
    const Case cases[] = {
        {"null", 0, "null"},
        {"true", 0, "true"},
        {"1", 0, "1"},
        {"-2.5", 0, "-2.5"},
        {"1e21", 0, "1e+21"},
        {R"("say \"hi\"\u0000")", 0, "\"say \"hi\"\\x00\""},
        {"[]", 0, "[]"},
        {"{}", 3, "{}"},
        {R"(["a",["b"]])", 0, "[\n\t\t\t\t\"a\",\n\t\t\t\t[\n\t\t\t\t\t\"b\"\n\t\t\t\t]\n\t\t\t]"},
        {R"({"x\ty":1})", 1, "{\n\t\t\t\t\tx\\ty: 1\n\t\t\t\t}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mon::json_value_text(json(c.value), c.depth).toStdString(), c.text) << c.value;
    // An undefined value gives an empty text, unlike null, which prints as "null".
    EXPECT_EQ(Mon::json_value_text(QJsonValue(QJsonValue::Undefined), 0).toStdString(), "");
}

TEST(MonFormat, SizesAndDurations)
{
    // Sizes below 1024 are whole bytes, larger ones have two decimals: 1536 / 1024 = 1.50 KiB. GiB
    // is the largest unit, so 2048 GiB is not turned into TiB. The factors are doubles because 5 *
    // 1073741824 does not fit a 32-bit int.
    const std::pair<double, const char*> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {1536, "1.50 KiB"}, {1048576, "1.00 MiB"},
        {5.0 * 1073741824, "5.00 GiB"}, {2048.0 * 1073741824, "2048.00 GiB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(Mon::format_size(bytes).toStdString(), text) << bytes;
    // A unit starts at its exact limit: 59 is still in seconds and 60 is already 1.0 min. There is
    // one decimal throughout, so 90 / 60 gives 1.5 min and 0.24 is rounded to 0.2 sec.
    const std::pair<double, const char*> durations[] = {
        {0.24, "0.2 sec"}, {59, "59.0 sec"}, {60, "1.0 min"}, {90, "1.5 min"}, {3600, "1.0 h"}, {86400, "1.0 days"},
    };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(Mon::format_duration(seconds).toStdString(), text) << seconds;
}

TEST(MonFormat, IssueAndEventIds)
{
    // -1 stands for a part that is missing or not a number. A bad issue part leaves the event
    // usable, as in "x:5", but a bad or empty event part, as in "12:x" and "12:", discards the
    // issue too, so a mistyped event ID is not taken for a whole issue. Blanks are not trimmed, a
    // minus sign is accepted, and the last value is one above the largest qint64.
    const std::tuple<const char*, qint64, qint64> cases[] = {
        {"12", 12, -1}, {"12:345", 12, 345}, {":345", -1, 345}, {"12:0", 12, 0}, {"x:5", -1, 5},
        {"12:", -1, -1}, {"12:x", -1, -1}, {"1:2:3", -1, -1}, {"x", -1, -1}, {"", -1, -1}, {"0", 0, -1},
        {" 12", -1, -1}, {"-3", -3, -1}, {"9223372036854775808", -1, -1},
    };
    for (const auto& [text, issue, event] : cases)
        EXPECT_EQ(Mon::parse_issue_event_id(QString::fromLatin1(text)), std::make_pair(issue, event)) << text;
}
